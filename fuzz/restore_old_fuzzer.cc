// Applying a fixed standard delta (fuzz/data/std.pm, made from
// fuzz/data/old.rpm) with -r against an old package whose payload is the
// input: the lead and headers are the real old package's, so the sequence
// matches and the canonical archive is rebuilt from whatever the payload
// holds (compressed or not; its kind is detected). A run that ends with
// status 0 must have written the real new package.
#include <unistd.h>

#include <cstring>
#include <string>

#include "fatal.h"
#include "fuzz_util.h"
#include "old_package.h"
#include "pakmorph.h"
#include "restore.h"
#include "util.h"

namespace {

using namespace pm;

const std::string& delta_path() {
  static const std::string path = fuzz::data_path("std.pm");
  return path;
}

// The target MD5 that the fixed delta stores.
const unsigned char* target_md5() {
  static unsigned char md5[16];
  static bool done = [] {
    pakmorph pm;
    cfile* stream = nullptr;
    pakmorph_read(delta_path().c_str(), pm, &stream);
    int fd = stream->src;
    stream->close(stream);
    close(fd);
    memcpy(md5, pm.targetmd5, 16);
    return true;
  }();
  (void)done;
  return md5;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init_quiet();
  const fuzz::old_package& pkg = fuzz::fixed_old_package();
  const unsigned char* want = target_md5();
  std::vector<uint8_t> old(pkg.bytes.begin(), pkg.bytes.begin() + ptrdiff_t(pkg.payload_off));
  old.insert(old.end(), data, data + size);
  fuzz::MemFile oldfile(old);
  fuzz::MemFile out;
  const int fds = fuzz::next_fd();

  std::vector<std::string> args = {"pmrestore", "-r", oldfile.path(), delta_path(), out.path()};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int status = 1;
  try {
    status = restore_main(int(args.size()), argv.data());
  } catch (const FatalError&) {
  }
  fuzz::close_fds_from(fds);  // the delta's descriptor, as in the restore target

  if (status == 0) {
    std::vector<uint8_t> result = out.contents();
    md5_ctx md5;
    md5_init(&md5);
    md5_update(&md5, result.data(), result.size());
    unsigned char digest[16];
    md5_final(digest, &md5);
    fuzz::check(memcmp(digest, want, 16) == 0, "status 0 with a wrong package");
  }
  return 0;
}
