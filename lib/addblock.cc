/*
 * Compresses the same raw add data with several settings and keeps the shortest result. The
 * caller's fill function writes the raw bytes into a compressing stream and runs once per setting,
 * so it must produce the same bytes each time. With side_by_side set, those runs overlap on
 * several threads, and fill must then tolerate concurrent calls.
 */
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

// The dictionary doubles from 4 KiB until it covers rawlen or reaches the cap: 5000 raw bytes give
// dictlog 13, cap permitting, as 4096 is too small and 8192 is enough.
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
  // Released first so that cfile_ptr does not close the stream a second time; the explicit close
  // is needed for its result, the compressed length or a negative value on failure.
  cfile* raw = f.release();
  int len = raw->close(raw);
  std::unique_ptr<unsigned char, decltype(&free)> owned(block, &free);
  if (len < 0) fatal("%s", kFailed);
  return std::vector<unsigned char>(block, block + len);
}

namespace {

using encoding = std::function<std::vector<unsigned char>()>;

// Runs the encodings (the last on this thread, the others beside it when
// side_by_side) and returns the smallest result, the first of equals.
std::vector<unsigned char> smallest_of(const std::vector<encoding>& encodings, bool side_by_side) {
  const size_t n = encodings.size();
  std::vector<std::vector<unsigned char>> got(n);
  if (!side_by_side) {
    for (size_t i = 0; i < n; i++) got[i] = encodings[i]();
  } else {
    std::vector<std::exception_ptr> errors(n);
    std::vector<std::thread> threads;
    auto run = [&](size_t i) {
      try {
        got[i] = encodings[i]();
      } catch (...) {
        // An exception leaving a thread's function would end the process, so it is kept here and
        // rethrown after the joins.
        errors[i] = std::current_exception();
      }
    };
    for (size_t i = 0; i + 1 < n; i++) threads.emplace_back(run, i);
    run(n - 1);
    for (std::thread& t : threads) t.join();
    for (const std::exception_ptr& e : errors)
      if (e) std::rethrow_exception(e);
  }
  size_t best = 0;
  for (size_t i = 1; i < n; i++)
    if (got[i].size() < got[best].size()) best = i;
  return std::move(got[best]);
}

std::vector<encoding> bzip2_encodings(const addfill_fn& fill) {
  std::vector<encoding> v;
  // fill is captured by reference and must outlive the encodings; level is copied.
  for (int level : kAddBzip2Levels)
    v.push_back([&fill, level] { return addblock_compress(cfile_withlevel(CFILE_Z_BZIP2, level), fill); });
  return v;
}

}  // namespace

std::vector<unsigned char> addblock_bzip2_best(const addfill_fn& fill, bool side_by_side) {
  return smallest_of(bzip2_encodings(fill), side_by_side);
}

std::vector<unsigned char> addblock_smallest(uint64_t rawlen, const addfill_fn& fill,
                                             bool side_by_side) {
  // xz, the slowest, runs on this thread; bzip2 wins a tie.
  std::vector<encoding> v = bzip2_encodings(fill);
  v.push_back([&] { return addblock_compress(addblock_xz_code(rawlen), fill); });
  return smallest_of(v, side_by_side);
}

}  // namespace pm
