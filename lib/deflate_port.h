// zlib 1.2.13's deflate at levels 4-9 (memLevel 8, default strategy, raw),
// in two pieces that can run apart: the parse of deflate_slow (literals and
// matches) started at any position with the 32 KiB before it as history,
// and the block coder of trees.c that turns a parse into the bits zlib
// writes. pdeflate.h joins them into zlib's exact stream on several threads.
#ifndef PAKMORPH_LIB_DEFLATE_PORT_H_
#define PAKMORPH_LIB_DEFLATE_PORT_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pm {

// One symbol of a parse: dist 0 is the literal byte lc; otherwise a match
// of length lc (3-258) at distance dist (1-32768).
struct deflate_symbol {
  uint16_t dist;
  uint16_t lc;
  uint32_t size() const { return dist ? lc : 1; }
  bool match() const { return dist != 0; }
};

// zlib's window and the lengths its parse and blocks depend on.
constexpr uint32_t kDeflateWindow = 32768;
constexpr uint32_t kDeflateMaxMatch = 258;
// The bytes a parse may read past its input's end (kept readable, any value).
constexpr uint32_t kDeflatePad = kDeflateMaxMatch + 8;
// zlib ends a block after this many symbols (lit_bufsize - 1 at memLevel 8).
constexpr uint32_t kDeflateBlockSymbols = 16383;

// The parse of deflate_slow at `level` (4-9) over data[start, end), data[0,
// start) being the history (at most kDeflateWindow bytes matter; data[0] is
// the stream's first byte or lies beyond the window). data must stay
// readable kDeflatePad bytes past end. With at_end, end is the stream's end
// and the parse is zlib's to the last byte; otherwise it stops at the first
// position >= stop (stop + 1024 <= end) with every symbol it gave exact, the
// one pending there left out. Appends to out; returns the position where
// the symbols end.
class deflate_parser {
 public:
  explicit deflate_parser(int level);
  uint32_t parse(const uint8_t* data, uint32_t start, uint32_t end, uint32_t stop, bool at_end,
                 std::vector<deflate_symbol>& out);

 private:
  uint32_t longest_match(const uint8_t* data, uint32_t pos, uint32_t cur, uint32_t prev_length,
                         uint32_t lookahead);
  int good_, lazy_, nice_, chain_;
  uint32_t match_start_ = 0;
  std::vector<uint32_t> head_, prev_;
};

// A bit stream written as deflate packs it (first bit in the lowest bit).
class deflate_bits {
 public:
  void put(uint32_t value, int n) {
    acc_ |= uint64_t(value) << fill_;
    fill_ += n;
    if (fill_ >= 32) {
      uint32_t w = uint32_t(acc_);
      out_.insert(out_.end(), {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)});
      acc_ >>= 32;
      fill_ -= 32;
    }
  }
  // Pads with zero bits to a byte boundary (zlib's bi_windup).
  void windup();
  void bytes(const uint8_t* p, size_t n) { out_.insert(out_.end(), p, p + n); }
  // The whole bytes written so far (the owner may take them away).
  std::vector<uint8_t>& whole() { return out_; }
  const std::vector<uint8_t>& whole() const { return out_; }

 private:
  std::vector<uint8_t> out_;
  uint64_t acc_ = 0;
  int fill_ = 0;
};

// Writes one block of a parse as zlib's _tr_flush_block does: syms are the
// block's symbols; stored points at the block's input bytes when zlib would
// still have them in its window (null when not), stored_len their count.
void deflate_block(std::span<const deflate_symbol> syms, const uint8_t* stored, uint32_t stored_len, bool last,
                   deflate_bits& out);

}  // namespace pm

#endif  // PAKMORPH_LIB_DEFLATE_PORT_H_
