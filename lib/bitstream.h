// LLVM bitcode files as a byte-aligned token stream, and back.
//
// A bitcode file ("BC" 0xC0DE, then blocks of records packed at bit
// granularity) shifts every later bit when one field changes width, so a
// byte-wise diff of two builds of one file finds little. The token form
// holds the same fields one per byte boundary:
//
//   the 4 magic bytes;
//   per top-level item a marker byte: 1 a block follows, 0 the rest of the
//   file follows as `length (varint) | bytes` and the stream ends;
//   in a block, per entry its abbreviation id, then
//     0 END_BLOCK:        nothing (the padding to 32 bits is implied);
//     1 ENTER_SUBBLOCK:   block id, abbreviation width, then the block
//                         (its length word and padding are implied);
//     2 DEFINE_ABBREV:    operand count, then per operand the literal flag
//                         and the literal value or the encoding and, for
//                         fixed and VBR, the width;
//     3 UNABBREV_RECORD:  code, operand count, the operands;
//     4 and up:           the abbreviation's non-literal operands: fixed and
//                         VBR fields as values, char6 as its character,
//                         arrays as a count and the elements, blobs as a
//                         length and the raw bytes.
// Every value is an unsigned LEB128 varint of at most 64 bits.
//
// The re-encoder writes VBR fields in their shortest form, zero padding and
// the true block lengths; an expansion that it does not turn back into the
// same bytes is refused by the caller (bitcode_reproduces). The abbreviation
// rules followed are the bitstream container's own (BLOCKINFO with SETBID,
// a BLOCKINFO block starting a new table); no IR is interpreted.
#ifndef PAKMORPH_LIB_BITSTREAM_H_
#define PAKMORPH_LIB_BITSTREAM_H_

#include <cstdint>
#include <span>
#include <vector>

namespace pm {

// Whether the file starts with the raw bitcode magic ("BC" 0xC0DE). Wrapped
// files (0x0B17C0DE) are not taken.
bool bitcode_sniff(std::span<const unsigned char> file);

// Appends the token form of `file` to out. False (out then holds a partial
// expansion) when the file is not bitcode this expander follows (no block, a bad
// abbreviation, a width out of range, a block running past its length or
// nested deeper than kMaxBitcodeDepth) or the tokens would pass maxlen.
// A top-level block that cannot be read ends the blocks: the file's rest is
// the tail.
bool bitcode_expand(std::span<const unsigned char> file, std::vector<unsigned char>& out,
                    uint64_t maxlen);

// Appends the bitcode file that `tokens` describe to out. The tokens come
// from a delta, so everything is checked: on a malformed stream, or output
// that would pass maxout, returns false and sets *why to a short phrase
// (static storage).
bool bitcode_encode(std::span<const unsigned char> tokens, std::vector<unsigned char>& out,
                    uint64_t maxout, const char** why);

// Whether the expansion of file re-encodes to exactly file; tokens then
// holds the expansion.
bool bitcode_reproduces(std::span<const unsigned char> file, std::vector<unsigned char>& tokens,
                        uint64_t maxlen);

constexpr int kMaxBitcodeDepth = 64;
// Operands of all abbreviation definitions in one file, together.
constexpr uint64_t kMaxBitcodeAbbrevOps = uint64_t(1) << 20;

}  // namespace pm

#endif  // PAKMORPH_LIB_BITSTREAM_H_
