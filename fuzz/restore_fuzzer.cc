// Applying a delta with -r against the fixed old package (fuzz/data/old.rpm):
// the input is the delta file. pmrestore runs in-process on in-memory files:
// first its info report, then the application. A run that ends with status
// 0 must have written a package whose MD5 is the delta's target MD5.
#include <cstring>
#include <string>

#include "fatal.h"
#include "fuzz_util.h"
#include "old_package.h"
#include "pakmorph.h"
#include "restore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pm;
  fuzz::init_quiet();
  const std::string& old = fuzz::fixed_old_package().path;
  fuzz::MemFile delta({data, size});
  fuzz::MemFile out;
  const int fds = fuzz::next_fd();

  fuzz::run_main(restore_main, {"pmrestore", "-i", delta.path()});
  // The last byte picks the verbose and progress output as well, which has
  // arithmetic of its own.
  std::vector<std::string> args = {"pmrestore"};
  if (size && (data[size - 1] & 1)) args.insert(args.end(), {"-v", "-v", "-p"});
  args.insert(args.end(), {"-r", old, delta.path(), out.path()});
  int status = fuzz::run_main(restore_main, args);
  // restore_main keeps the delta's descriptor open after the delta stream is
  // closed (pakmorph_read hands it over with the stream); in the program the
  // exit closes it. Close what the runs left so that the fuzzer does not run
  // out of descriptors.
  fuzz::close_fds_from(fds);

  if (status == 0) {
    pakmorph pm;
    fuzz::read_delta_head(delta.path(), pm);
    static const unsigned char kNone[16] = {};
    if (memcmp(pm.targetmd5, kNone, 16) != 0)
      fuzz::check(fuzz::md5_is(out.contents(), pm.targetmd5), "status 0 with a wrong package");
  }
  return 0;
}
