#include "addblock.h"

#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include "fatal.h"

namespace pm {

namespace {

constexpr const char* kFailed = "could not create compressed add block\n";

}  // namespace

int addblock_xz_code(uint64_t rawlen) {
  int dictlog = 12;  // liblzma's smallest dictionary is 4 KiB
  while (dictlog < kAddXzMaxDictLog && (uint64_t(1) << dictlog) < rawlen) dictlog++;
  return cfile_withlevel(CFILE_Z_XZ, 6) | CFILE_P_XZ_DIFF | dictlog << CFILE_P_XZ_DICT_SHIFT |
         (rawlen <= kAddXzExtremeMax ? CFILE_P_XZ_EXTREME : 0);
}

std::vector<unsigned char> addblock_compress(int comp, const addfill_fn& fill) {
  unsigned char* block = nullptr;
  cfile_ptr f(cfile_open('w', CFILE_SRC_GROWBUF, &block, comp, CFILE_NOLIMIT, nullptr, nullptr));
  if (!f) fatal("%s", kFailed);
  fill(f.get());
  cfile* raw = f.release();
  int len = raw->close(raw);
  std::unique_ptr<unsigned char, decltype(&free)> owned(block, &free);
  if (len < 0) fatal("%s", kFailed);
  return std::vector<unsigned char>(block, block + len);
}

std::vector<unsigned char> addblock_smallest(uint64_t rawlen, const addfill_fn& fill,
                                             bool side_by_side) {
  std::vector<unsigned char> bz, xz;
  if (!side_by_side) {
    bz = addblock_compress(CFILE_Z_BZIP2, fill);
    xz = addblock_compress(addblock_xz_code(rawlen), fill);
  } else {
    std::exception_ptr bzerr;
    // bzip2 is the quicker of the two: it runs beside xz rather than after it.
    std::thread t([&] {
      try {
        bz = addblock_compress(CFILE_Z_BZIP2, fill);
      } catch (...) {
        bzerr = std::current_exception();
      }
    });
    try {
      xz = addblock_compress(addblock_xz_code(rawlen), fill);
    } catch (...) {
      t.join();
      throw;
    }
    t.join();
    if (bzerr) std::rethrow_exception(bzerr);
  }
  return xz.size() < bz.size() ? std::move(xz) : std::move(bz);
}

}  // namespace pm
