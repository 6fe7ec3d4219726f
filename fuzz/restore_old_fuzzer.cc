// Applying a fixed standard delta (fuzz/data/std.pm, made from
// fuzz/data/old.rpm) with -r against an old package whose payload is the
// input: the lead and headers are the real old package's, so the sequence
// matches and the canonical archive is rebuilt from whatever the payload
// holds (compressed or not; its kind is detected). A run that ends with
// status 0 must have written the real new package.
#include <string>

#include "fatal.h"
#include "fuzz_util.h"
#include "old_package.h"
#include "pakmorph.h"
#include "restore.h"

namespace {

using namespace pm;

const std::string& delta_path() {
  static const std::string path = fuzz::data_path("std.pm");
  return path;
}

// The target MD5 that the fixed delta stores.
const unsigned char* target_md5() {
  static const pakmorph* pm = [] {
    auto* p = new pakmorph;
    fuzz::read_delta_head(delta_path().c_str(), *p);
    return p;
  }();
  return pm->targetmd5;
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

  int status =
      fuzz::run_main(restore_main, {"pmrestore", "-r", oldfile.path(), delta_path(), out.path()});
  fuzz::close_fds_from(fds);  // the delta's descriptor, as in the restore target
  if (status == 0) fuzz::check(fuzz::md5_is(out.contents(), want), "status 0 with a wrong package");
  return 0;
}
