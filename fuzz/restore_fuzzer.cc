// Applying a delta with -r against the fixed old package (fuzz/data/old.rpm):
// the input is the delta file. pmrestore runs in-process on in-memory files:
// first its info report, then the application. A run that ends with status
// 0 must have written a package whose MD5 is the delta's target MD5.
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

int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  try {
    return restore_main(int(args.size()), argv.data());
  } catch (const FatalError&) {
    return 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init_quiet();
  const std::string& old = fuzz::fixed_old_package().path;
  fuzz::MemFile delta({data, size});
  fuzz::MemFile out;
  const int fds = fuzz::next_fd();

  run({"pmrestore", "-i", delta.path()});
  // The last byte picks the verbose and progress output as well, which has
  // arithmetic of its own.
  std::vector<std::string> args = {"pmrestore"};
  if (size && (data[size - 1] & 1)) args.insert(args.end(), {"-v", "-v", "-p"});
  args.insert(args.end(), {"-r", old, delta.path(), out.path()});
  int status = run(args);
  // restore_main keeps the delta's descriptor open after the delta stream is
  // closed (pakmorph_read hands it over with the stream); in the program the
  // exit closes it. Close what the runs left so that the fuzzer does not run
  // out of descriptors.
  fuzz::close_fds_from(fds);

  if (status == 0) {
    // Read as pmrestore reads it: the indata may be longer than the records
    // use, which only a read of the whole indata refuses.
    pakmorph pm;
    cfile* stream = nullptr;
    pakmorph_read(delta.path(), pm, &stream);
    int fd = stream->src;
    stream->close(stream);
    close(fd);
    static const unsigned char kNone[16] = {};
    if (memcmp(pm.targetmd5, kNone, 16) != 0) {
      std::vector<uint8_t> result = out.contents();
      md5_ctx md5;
      md5_init(&md5);
      md5_update(&md5, result.data(), result.size());
      unsigned char digest[16];
      md5_final(digest, &md5);
      fuzz::check(memcmp(digest, pm.targetmd5, 16) == 0, "status 0 with a wrong package");
    }
  }
  return 0;
}
