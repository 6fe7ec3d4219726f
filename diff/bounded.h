// A diff of two long byte strings in bounded memory.
//
// The old data is pushed in (feed) and kept in a page file on disk; the new
// data is pulled from a reader. Both are cut into regions: the entries of a
// cpio archive when they look like one, a leading part of a given length
// (a package header), and whatever follows an archive's trailer or does
// not parse. Each new region is paired with an old one: by name, by equal
// content, by base name, or by name with its digits set aside. The new data
// is then diffed a chunk at a time against the old bytes that the chunk's
// pairs point to, gathered from the page file into one buffer together with
// their neighbourhood; a chunk without pairs is diffed against the old bytes
// around where the last copy left off. The instructions carry absolute
// offsets, so the result is an ordinary delta whatever was gathered.
//
// Memory: one chunk of new data, one buffer of gathered old data (together
// about the budget), the index of the gathered buffer, the region tables,
// the instructions, the in-data and the compressed add data.
#ifndef PAKMORPH_DIFF_BOUNDED_H_
#define PAKMORPH_DIFF_BOUNDED_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "cfile.h"
#include "mkdiff.h"
#include "util.h"

namespace pm {

// The smallest budget taken; smaller ones are raised to it.
constexpr uint64_t kBoundedMinBudget = 4096;
// The budget taken without an option when the in-memory diff would not fit.
constexpr uint64_t kDefaultBudget = uint64_t(256) << 20;

// A size: decimal digits with an optional K, M or G (powers of 1024).
// Stops with "illegal memory size: %s\n" on anything else, on 0 and on
// sizes beyond 2^40.
uint64_t parse_memsize(const char* arg);

// The bytes that this process may allocate: physical memory, bounded by the
// address space and data limits.
uint64_t memory_available();

// The budget for a diff of old and new strings of about these sizes when
// no option chose one: 0 (in memory) unless three times the old and twice
// the new size (the strings, the index, the literal bytes) exceed half of
// `available`; then kDefaultBudget, or a quarter of `available` when less.
uint64_t bounded_default(uint64_t oldsize, uint64_t newsize, uint64_t available);

// One region of a byte string. Regions tile the string in order.
struct boundedregion {
  uint64_t start = 0;
  uint64_t end = UINT64_MAX;  // UINT64_MAX while not yet known
  uint64_t datastart = 0;     // the entry's file data (cpio entries only)
  uint64_t datalen = 0;
  std::string name;  // the entry name; "\1head", "\1tail" or "\1rest" otherwise
};

// Cuts a byte string, given piece by piece, into regions: first `prefix`
// bytes as one region ("\1head"), then cpio newc entries up to the trailer,
// then the rest ("\1tail" after a trailer, "\1rest" where no entry header
// could be read). Never fails: what does not parse is one region, and so
// is everything after the first max_regions regions.
class regionscan {
 public:
  regionscan(uint64_t prefix, size_t max_regions);
  void take(const unsigned char* p, size_t n);
  // The string ended: the last region's end becomes the length.
  void finish();

  const std::vector<boundedregion>& regions() const { return regions_; }
  // Bytes taken so far.
  uint64_t pos() const { return pos_; }

  // The entry whose header starts at `start` (not taken yet; in increasing
  // order) carries `by` bytes more data than its header says (fewer when
  // negative): a compressed file that is diffed by its contents. Its
  // padding stays that of the stored length, and later entries follow.
  void grows(uint64_t start, int64_t by);

 private:
  void header_done();
  void to_rest(const char* name);

  std::deque<std::pair<uint64_t, int64_t>> grows_;  // entry start, growth
  int64_t shift_ = 0;  // growth of the entries before next_

  std::vector<boundedregion> regions_;
  uint64_t prefix_;
  uint64_t pos_ = 0;
  uint64_t next_ = 0;  // offset of the next entry header
  bool blob_ = false;  // no more headers
  std::vector<unsigned char> hdr_;
  size_t need_ = 0;
  size_t max_regions_;
};

struct boundedresult {
  std::vector<diffinstr> instr;       // absolute offsets
  std::vector<unsigned char> addblk;  // compressed add data; empty in exact mode
  malloc_bytes indata;                // inlen literal bytes in instruction order
  uint32_t inlen = 0;
  uint64_t newlen = 0;  // new bytes diffed
};

class boundeddiff {
 public:
  // budget: bytes of old and new data held at a time (at least
  // kBoundedMinBudget). New data comes first from the pendinglen bytes at
  // pending (valid until finish), then from newsrc (open until finish).
  // oldprefix and newprefix: lengths of a leading part of each string that
  // is not archive data. mode is mkdiff's mode word (method, exact); each
  // chunk is diffed with that method against the gathered old data, or
  // with method 0 with the suffix sort where its index fits in half the
  // budget and with the block hash elsewhere. Without
  // MKDIFF_EXACT the add data is compressed with addcomp. Stops the program
  // when the page file or a writer cannot be made, or the mode names no
  // method ("mkdiff: unknown diff method\n").
  boundeddiff(uint64_t budget, cfile* newsrc, const unsigned char* pending, size_t pendinglen,
              uint64_t oldprefix, uint64_t newprefix, int mode, int addcomp);
  ~boundeddiff();
  boundeddiff(const boundeddiff&) = delete;
  boundeddiff& operator=(const boundeddiff&) = delete;

  // The next len bytes of old data.
  void feed(const unsigned char* bytes, size_t len);
  // regionscan::grows for the entry at `start` of the old or the new data.
  void old_entry_grows(uint64_t start, int64_t by);
  void new_entry_grows(uint64_t start, int64_t by);

  // Diffs all new data against the old data fed so far. Stops the program
  // with "payload read failed\n", "could not create indata block\n", "could
  // not create compressed add block\n", "cpio archive to big\n" or the
  // page file's perror tag.
  void finish(boundedresult& r);

  struct impl;

 private:
  std::unique_ptr<impl> d_;
};

}  // namespace pm

#endif  // PAKMORPH_DIFF_BOUNDED_H_
