// From diff instructions to the delta's records: copies become out pairs
// (signed step from the end of the previous copy, length), literal runs
// become in pairs (out pairs to run first, literal length). Every value must
// fit 31 bits, so longer steps and runs are split.
#ifndef PAKMORPH_TOOLS_PMCREATE_CONVERT_H_
#define PAKMORPH_TOOLS_PMCREATE_CONVERT_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mkdiff.h"
#include "pakmorph.h"

namespace pm {

struct convresult {
  std::vector<inpair> in;
  std::vector<outpair> out;
  // For each in pair, the offset in the new data where its literal bytes
  // start (the writer takes them from there).
  std::vector<size_t> inoff;
  uint32_t inlen = 0;  // literal bytes in all
};

void convert_instructions(const std::vector<diffinstr>& instr, convresult& r);

// The add data of the instructions, (new - old) mod 256 over every copied
// byte in order, compressed with comp (or kAddSmallest, kAddBzip2Best)
// into a heap block. Stops with "could not create compressed
// add block\n" when the stream cannot be written or an instruction lies
// outside the data.
std::vector<unsigned char> make_addblock(const std::vector<diffinstr>& instr,
                                         const unsigned char* old, size_t oldlen,
                                         const unsigned char* new_, size_t newlen, int comp);

}  // namespace pm

#endif  // PAKMORPH_TOOLS_PMCREATE_CONVERT_H_
