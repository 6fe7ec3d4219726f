// Delta ISO application against a fixed old image (fuzz/data/old.iso.gz, a
// small real image made by make_seeds.sh): the input is the delta ISO,
// applied in-process on in-memory files.
#include <cstring>

#include "cfile.h"
#include "fatal.h"
#include "fuzz_util.h"
#include "isorestore.h"

namespace {

using namespace pm;

const fuzz::MemFile& old_image() {
  static fuzz::MemFile* image = [] {
    std::vector<uint8_t> gz = fuzz::read_file(fuzz::data_path("old.iso.gz"));
    cfile* f = cfile_open('r', CFILE_SRC_MEMORY, gz.data(), CFILE_Z_DETECT, uint32_t(gz.size()),
                          nullptr, nullptr);
    fuzz::check(f != nullptr, "old image");
    std::vector<uint8_t> bytes;
    unsigned char buf[65536];
    int r;
    while ((r = f->read(f, buf, sizeof buf)) > 0) bytes.insert(bytes.end(), buf, buf + r);
    fuzz::check(r == 0, "old image");
    f->close(f);
    return new fuzz::MemFile(bytes);
  }();
  return *image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init_quiet();
  const fuzz::MemFile& old = old_image();
  fuzz::MemFile delta({data, size});
  fuzz::MemFile out;
  const int fds = fuzz::next_fd();
  try {
    isorestore(old.path(), delta.path(), out.path());
  } catch (const FatalError&) {
  }
  fuzz::check(fuzz::next_fd() == fds, "descriptor left open");
  return 0;
}
