// The compression of a delta's add data when the writer may choose it
// (version 4 deltas, whose readers detect the kind by its first bytes).
#ifndef PAKMORPH_LIB_ADDBLOCK_H_
#define PAKMORPH_LIB_ADDBLOCK_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "cfile.h"

namespace pm {

// The add-data compression "the smaller of bzip2 and xz" of pmcreate and
// pmmerge (never a compression code of a file).
constexpr int kAddSmallest = -3;

// bzip2 at the block size that gives the smallest add data (what version 3
// readers decode). Mostly zeros, add data often compress best in blocks of
// 100 kB, whose first block also decodes in a third of the time.
constexpr int kAddBzip2Best = -4;

// The bzip2 block sizes kAddBzip2Best tries, smallest first.
constexpr int kAddBzip2Levels[] = {1, 5, 9};

// Dictionary of the add data's xz: the add data's length rounded up to a
// power of two, at most this (the decoder holds the dictionary; a larger
// one made postgresql's add data 0.1 % smaller).
constexpr int kAddXzMaxDictLog = 23;

// Add data up to this length get xz's extreme preset; longer ones (most of
// them zeros, where the extreme search is slowest) the quicker search.
constexpr uint64_t kAddXzExtremeMax = uint64_t(8) << 20;

// The xz code for rawlen bytes of add data (CFILE_P_XZ_DIFF, preset 6).
int addblock_xz_code(uint64_t rawlen);

// Writes the add data into the stream it is given; stops the program on a
// failed write. Runs once for each encoding, possibly on another thread.
using addfill_fn = std::function<void(cfile* out)>;

// The rawlen bytes of add data that fill writes, compressed as
// kAddBzip2Best and with addblock_xz_code(rawlen), side by side on threads
// (in turn when fill must not run twice at once); returns the smallest
// block (bzip2 when they are equal, and then the smaller bzip2 block size).
// Stops with "could not create compressed add block\n" when a stream
// cannot be written.
std::vector<unsigned char> addblock_smallest(uint64_t rawlen, const addfill_fn& fill,
                                             bool side_by_side = true);

// The same with bzip2 only (kAddBzip2Best).
std::vector<unsigned char> addblock_bzip2_best(const addfill_fn& fill, bool side_by_side = true);

// The same with one compression code: the block fill's bytes make.
std::vector<unsigned char> addblock_compress(int comp, const addfill_fn& fill);

}  // namespace pm

#endif  // PAKMORPH_LIB_ADDBLOCK_H_
