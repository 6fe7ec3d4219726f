// zlib's deflate_slow parse and trees.c block coder, as zlib 1.2.13 runs
// them for deflateInit2(level 4-9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY).
//
// Derived from zlib's deflate.c and trees.c:
//   Copyright (C) 1995-2022 Jean-loup Gailly and Mark Adler
//   This software is provided 'as-is', without any express or implied
//   warranty. In no event will the authors be held liable for any damages
//   arising from the use of this software. Permission is granted to anyone
//   to use this software for any purpose, including commercial applications,
//   and to alter it and redistribute it freely, subject to the following
//   restrictions: 1. The origin of this software must not be misrepresented;
//   you must not claim that you wrote the original software. If you use this
//   software in a product, an acknowledgment in the product documentation
//   would be appreciated but is not required. 2. Altered source versions must
//   be plainly marked as such, and must not be misrepresented as being the
//   original software. 3. This notice may not be removed or altered from any
//   source distribution.
//
// Altered: the parse works on one buffer with positions into it instead of
// a sliding window (zlib's slides never change its parse when all input is
// at hand), and hands its symbols out instead of tallying them; the block
// coder takes a block's symbols and writes them as _tr_flush_block does.
#include "deflate_port.h"

#include <algorithm>
#include <cstring>

namespace pm {

namespace {

constexpr uint32_t kMinMatch = 3;
constexpr uint32_t kMinLookahead = kDeflateMaxMatch + kMinMatch + 1;
constexpr uint32_t kMaxDist = kDeflateWindow - kMinLookahead;
constexpr uint32_t kTooFar = 4096;
constexpr uint32_t kWindowMask = kDeflateWindow - 1;
constexpr uint32_t kHashSize = 1u << 15;  // hash_bits = memLevel + 7

// good, lazy, nice, chain of configuration_table.
struct Config {
  int good, lazy, nice, chain;
};
constexpr Config kConfig[10] = {{0, 0, 0, 0},       {4, 4, 8, 4},       {4, 5, 16, 8},        {4, 6, 32, 32},
                                {4, 4, 16, 16},     {8, 16, 32, 32},    {8, 16, 128, 128},    {8, 32, 128, 256},
                                {32, 128, 258, 1024}, {32, 258, 258, 4096}};

// zlib's rolling hash of three bytes (hash_shift 5, 15 bits).
inline uint32_t hash3(const uint8_t* p) { return ((uint32_t(p[0]) << 10) ^ (uint32_t(p[1]) << 5) ^ p[2]) & (kHashSize - 1); }

// The length of the common prefix of a and b from index 3 on (the first
// three bytes known equal), at most kDeflateMaxMatch.
inline uint32_t match_len(const uint8_t* a, const uint8_t* b) {
  uint32_t n = 3;
  while (n + 8 <= kDeflateMaxMatch) {
    uint64_t x, y;
    std::memcpy(&x, a + n, 8);
    std::memcpy(&y, b + n, 8);
    if (x != y) return n + uint32_t(__builtin_ctzll(x ^ y) >> 3);
    n += 8;
  }
  while (n < kDeflateMaxMatch && a[n] == b[n]) n++;
  return n;
}

}  // namespace

deflate_parser::deflate_parser(int level)
    : good_(kConfig[level].good),
      lazy_(kConfig[level].lazy),
      nice_(kConfig[level].nice),
      chain_(kConfig[level].chain),
      head_(kHashSize),
      prev_(kDeflateWindow) {}

uint32_t deflate_parser::longest_match(const uint8_t* data, uint32_t pos, uint32_t cur, uint32_t prev_length,
                                       uint32_t lookahead) {
  unsigned chain = unsigned(chain_);
  const uint8_t* scan = data + pos;
  uint32_t best_len = prev_length;
  uint32_t nice = uint32_t(nice_);
  uint32_t limit = pos > kMaxDist ? pos - kMaxDist : 0;
  uint8_t scan_end1 = scan[best_len - 1];
  uint8_t scan_end = scan[best_len];
  if (prev_length >= uint32_t(good_)) chain >>= 2;
  if (nice > lookahead) nice = lookahead;
  do {
    const uint8_t* m = data + cur;
    if (m[best_len] != scan_end || m[best_len - 1] != scan_end1 || m[0] != scan[0] || m[1] != scan[1]) continue;
    uint32_t len = match_len(scan, m);
    if (len > best_len) {
      match_start_ = cur;
      best_len = len;
      if (len >= nice) break;
      scan_end1 = scan[best_len - 1];
      scan_end = scan[best_len];
    }
  } while ((cur = prev_[cur & kWindowMask]) > limit && --chain != 0);
  return std::min(best_len, lookahead);
}

uint32_t deflate_parser::parse(const uint8_t* data, uint32_t start, uint32_t end, uint32_t stop, bool at_end,
                               std::vector<deflate_symbol>& out) {
  std::fill(head_.begin(), head_.end(), 0u);
  auto insert = [&](uint32_t p) {
    uint32_t h = hash3(data + p);
    uint32_t old = head_[h];
    prev_[p & kWindowMask] = old;
    head_[h] = p;
    return old;
  };
  // The history, as deflateSetDictionary and the first fill_window insert
  // it (position 0 doubles as zlib's NIL, as its window index 0 does).
  for (uint32_t p = start > kDeflateWindow ? start - kDeflateWindow : 0; p < start; p++) insert(p);

  uint32_t pos = start;
  uint32_t prev_length, match_length = kMinMatch - 1;
  uint32_t prev_match;
  bool match_available = false;
  match_start_ = 0;
  uint32_t limit = at_end ? end : stop;
  while (pos < limit) {
    uint32_t lookahead = end - pos;
    uint32_t hash_head = lookahead >= kMinMatch ? insert(pos) : 0;
    prev_length = match_length;
    prev_match = match_start_;
    match_length = kMinMatch - 1;
    if (hash_head != 0 && prev_length < uint32_t(lazy_) && pos - hash_head <= kMaxDist) {
      match_length = longest_match(data, pos, hash_head, prev_length, lookahead);
      if (match_length == kMinMatch && pos - match_start_ > kTooFar) match_length = kMinMatch - 1;
    }
    if (prev_length >= kMinMatch && match_length <= prev_length) {
      out.push_back({uint16_t(pos - 1 - prev_match), uint16_t(prev_length)});
      uint32_t max_insert = end - kMinMatch;
      uint32_t last = pos + prev_length - 2;
      for (uint32_t p = pos + 1; p <= last; p++)
        if (p <= max_insert) insert(p);
      pos += prev_length - 1;
      match_available = false;
      match_length = kMinMatch - 1;
    } else if (match_available) {
      out.push_back({0, data[pos - 1]});
      pos++;
    } else {
      match_available = true;
      pos++;
    }
  }
  if (at_end && match_available) {
    out.push_back({0, data[pos - 1]});
    return pos;
  }
  return match_available ? pos - 1 : pos;
}

void deflate_bits::windup() {
  while (fill_ > 0) {
    out_.push_back(uint8_t(acc_));
    acc_ >>= 8;
    fill_ -= 8;
  }
  acc_ = 0;
  fill_ = 0;
}

namespace {

constexpr int kLengthCodes = 29;
constexpr int kLiterals = 256;
constexpr int kLCodes = kLiterals + 1 + kLengthCodes;
constexpr int kDCodes = 30;
constexpr int kBlCodes = 19;
constexpr int kHeapSize = 2 * kLCodes + 1;
constexpr int kMaxBits = 15;
constexpr int kMaxBlBits = 7;
constexpr int kEndBlock = 256;
constexpr int kRep3_6 = 16;
constexpr int kRepz3_10 = 17;
constexpr int kRepz11_138 = 18;
constexpr int kStoredBlock = 0;
constexpr int kStaticTrees = 1;
constexpr int kDynTrees = 2;

constexpr int kExtraLbits[kLengthCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr int kExtraDbits[kDCodes] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                      6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr int kExtraBlbits[kBlCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
constexpr uint8_t kBlOrder[kBlCodes] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A tree entry: fc is the frequency, later the code; dl the parent, later
// the code length (zlib's ct_data union).
struct Ct {
  uint16_t fc = 0;
  uint16_t dl = 0;
};

uint32_t bi_reverse(uint32_t code, int len) {
  uint32_t res = 0;
  do {
    res |= code & 1;
    code >>= 1;
    res <<= 1;
  } while (--len > 0);
  return res >> 1;
}

void gen_codes(Ct* tree, int max_code, const uint16_t* bl_count) {
  uint16_t next_code[kMaxBits + 1];
  uint32_t code = 0;
  for (int bits = 1; bits <= kMaxBits; bits++) {
    code = (code + bl_count[bits - 1]) << 1;
    next_code[bits] = uint16_t(code);
  }
  for (int n = 0; n <= max_code; n++) {
    int len = tree[n].dl;
    if (len == 0) continue;
    tree[n].fc = uint16_t(bi_reverse(next_code[len]++, len));
  }
}

// tr_static_init's tables.
struct Static {
  Ct ltree[kLCodes + 2];
  Ct dtree[kDCodes];
  uint8_t dist_code[512];
  uint8_t length_code[256];
  int base_length[kLengthCodes];
  int base_dist[kDCodes];

  Static() {
    int length = 0, code;
    for (code = 0; code < kLengthCodes - 1; code++) {
      base_length[code] = length;
      for (int n = 0; n < (1 << kExtraLbits[code]); n++) length_code[length++] = uint8_t(code);
    }
    base_length[kLengthCodes - 1] = 0;
    length_code[length - 1] = uint8_t(code);
    int dist = 0;
    for (code = 0; code < 16; code++) {
      base_dist[code] = dist;
      for (int n = 0; n < (1 << kExtraDbits[code]); n++) dist_code[dist++] = uint8_t(code);
    }
    dist >>= 7;
    for (; code < kDCodes; code++) {
      base_dist[code] = dist << 7;
      for (int n = 0; n < (1 << (kExtraDbits[code] - 7)); n++) dist_code[256 + dist++] = uint8_t(code);
    }
    uint16_t bl_count[kMaxBits + 1] = {};
    int n = 0;
    while (n <= 143) ltree[n++].dl = 8, bl_count[8]++;
    while (n <= 255) ltree[n++].dl = 9, bl_count[9]++;
    while (n <= 279) ltree[n++].dl = 7, bl_count[7]++;
    while (n <= 287) ltree[n++].dl = 8, bl_count[8]++;
    gen_codes(ltree, kLCodes + 1, bl_count);
    for (n = 0; n < kDCodes; n++) {
      dtree[n].dl = 5;
      dtree[n].fc = uint16_t(bi_reverse(uint32_t(n), 5));
    }
  }
  int d_code(uint32_t dist) const { return dist < 256 ? dist_code[dist] : dist_code[256 + (dist >> 7)]; }
};

const Static& tables() {
  static const Static s;
  return s;
}

struct StaticDesc {
  const Ct* static_tree;
  const int* extra_bits;
  int extra_base;
  int elems;
  int max_length;
};

// One block's trees and lengths (the part of deflate_state trees.c uses).
class BlockCoder {
 public:
  BlockCoder(std::span<const deflate_symbol> syms, deflate_bits& out) : syms_(syms), out_(out), t_(tables()) {}
  void flush(const uint8_t* stored, uint32_t stored_len, bool last);

 private:
  void pqdownheap(Ct* tree, int k);
  void gen_bitlen(Ct* tree, int max_code, const StaticDesc& d);
  int build_tree(Ct* tree, const StaticDesc& d);
  void scan_tree(Ct* tree, int max_code);
  void send_tree(const Ct* tree, int max_code);
  int build_bl_tree();
  void send_code(int c, const Ct* tree) { out_.put(tree[c].fc, tree[c].dl); }
  void compress_block(const Ct* ltree, const Ct* dtree);

  std::span<const deflate_symbol> syms_;
  deflate_bits& out_;
  const Static& t_;
  Ct dyn_ltree_[kHeapSize];
  Ct dyn_dtree_[2 * kDCodes + 1];
  Ct bl_tree_[2 * kBlCodes + 1];
  int heap_[2 * kLCodes + 1];
  int heap_len_ = 0, heap_max_ = 0;
  uint8_t depth_[2 * kLCodes + 1];
  uint16_t bl_count_[kMaxBits + 1];
  uint64_t opt_len_ = 0, static_len_ = 0;
  int l_max_ = 0, d_max_ = 0;
};

void BlockCoder::pqdownheap(Ct* tree, int k) {
  auto smaller = [&](int n, int m) {
    return tree[n].fc < tree[m].fc || (tree[n].fc == tree[m].fc && depth_[n] <= depth_[m]);
  };
  int v = heap_[k];
  int j = k << 1;
  while (j <= heap_len_) {
    if (j < heap_len_ && smaller(heap_[j + 1], heap_[j])) j++;
    if (smaller(v, heap_[j])) break;
    heap_[k] = heap_[j];
    k = j;
    j <<= 1;
  }
  heap_[k] = v;
}

void BlockCoder::gen_bitlen(Ct* tree, int max_code, const StaticDesc& d) {
  int h, n, m, bits, xbits;
  int overflow = 0;
  for (bits = 0; bits <= kMaxBits; bits++) bl_count_[bits] = 0;
  tree[heap_[heap_max_]].dl = 0;
  for (h = heap_max_ + 1; h < kHeapSize; h++) {
    n = heap_[h];
    bits = tree[tree[n].dl].dl + 1;
    if (bits > d.max_length) bits = d.max_length, overflow++;
    tree[n].dl = uint16_t(bits);
    if (n > max_code) continue;
    bl_count_[bits]++;
    xbits = 0;
    if (n >= d.extra_base) xbits = d.extra_bits[n - d.extra_base];
    uint16_t f = tree[n].fc;
    opt_len_ += uint64_t(f) * unsigned(bits + xbits);
    if (d.static_tree) static_len_ += uint64_t(f) * unsigned(d.static_tree[n].dl + xbits);
  }
  if (overflow == 0) return;
  do {
    bits = d.max_length - 1;
    while (bl_count_[bits] == 0) bits--;
    bl_count_[bits]--;
    bl_count_[bits + 1] += 2;
    bl_count_[d.max_length]--;
    overflow -= 2;
  } while (overflow > 0);
  for (bits = d.max_length; bits != 0; bits--) {
    n = bl_count_[bits];
    while (n != 0) {
      m = heap_[--h];
      if (m > max_code) continue;
      if (unsigned(tree[m].dl) != unsigned(bits)) {
        opt_len_ += (uint64_t(bits) - tree[m].dl) * tree[m].fc;
        tree[m].dl = uint16_t(bits);
      }
      n--;
    }
  }
}

int BlockCoder::build_tree(Ct* tree, const StaticDesc& d) {
  int n, m, max_code = -1, node;
  heap_len_ = 0;
  heap_max_ = kHeapSize;
  for (n = 0; n < d.elems; n++) {
    if (tree[n].fc != 0) {
      heap_[++heap_len_] = max_code = n;
      depth_[n] = 0;
    } else {
      tree[n].dl = 0;
    }
  }
  while (heap_len_ < 2) {
    node = heap_[++heap_len_] = (max_code < 2 ? ++max_code : 0);
    tree[node].fc = 1;
    depth_[node] = 0;
    opt_len_--;
    if (d.static_tree) static_len_ -= d.static_tree[node].dl;
  }
  for (n = heap_len_ / 2; n >= 1; n--) pqdownheap(tree, n);
  node = d.elems;
  do {
    n = heap_[1];
    heap_[1] = heap_[heap_len_--];
    pqdownheap(tree, 1);
    m = heap_[1];
    heap_[--heap_max_] = n;
    heap_[--heap_max_] = m;
    tree[node].fc = uint16_t(tree[n].fc + tree[m].fc);
    depth_[node] = uint8_t((depth_[n] >= depth_[m] ? depth_[n] : depth_[m]) + 1);
    tree[n].dl = tree[m].dl = uint16_t(node);
    heap_[1] = node++;
    pqdownheap(tree, 1);
  } while (heap_len_ >= 2);
  heap_[--heap_max_] = heap_[1];
  gen_bitlen(tree, max_code, d);
  gen_codes(tree, max_code, bl_count_);
  return max_code;
}

// The repeat limits of scan_tree and send_tree for the run after curlen.
void run_limits(int curlen, int nextlen, int& max_count, int& min_count) {
  if (nextlen == 0) {
    max_count = 138, min_count = 3;
  } else if (curlen == nextlen) {
    max_count = 6, min_count = 3;
  } else {
    max_count = 7, min_count = 4;
  }
}

// The code lengths of tree[0..max_code] as the bit length codes that send
// them: emit(code, extra value, extra bits) for each (scan_tree counts what
// send_tree sends).
template <class Emit>
void walk_lengths(const Ct* tree, int max_code, Emit emit) {
  int prevlen = -1, curlen, nextlen = tree[0].dl, count = 0, max_count, min_count;
  run_limits(-1, nextlen, max_count, min_count);
  for (int n = 0; n <= max_code; n++) {
    curlen = nextlen;
    nextlen = tree[n + 1].dl;
    if (++count < max_count && curlen == nextlen) {
      continue;
    } else if (count < min_count) {
      do emit(curlen, 0, 0);
      while (--count != 0);
    } else if (curlen != 0) {
      if (curlen != prevlen) {
        emit(curlen, 0, 0);
        count--;
      }
      emit(kRep3_6, count - 3, 2);
    } else if (count <= 10) {
      emit(kRepz3_10, count - 3, 3);
    } else {
      emit(kRepz11_138, count - 11, 7);
    }
    count = 0;
    prevlen = curlen;
    run_limits(curlen, nextlen, max_count, min_count);
  }
}

void BlockCoder::scan_tree(Ct* tree, int max_code) {
  tree[max_code + 1].dl = 0xffff;  // guard
  walk_lengths(tree, max_code, [&](int code, int, int) { bl_tree_[code].fc++; });
}

void BlockCoder::send_tree(const Ct* tree, int max_code) {
  walk_lengths(tree, max_code, [&](int code, int extra, int bits) {
    send_code(code, bl_tree_);
    if (bits) out_.put(uint32_t(extra), bits);
  });
}

int BlockCoder::build_bl_tree() {
  scan_tree(dyn_ltree_, l_max_);
  scan_tree(dyn_dtree_, d_max_);
  build_tree(bl_tree_, StaticDesc{nullptr, kExtraBlbits, 0, kBlCodes, kMaxBlBits});
  int max_blindex;
  for (max_blindex = kBlCodes - 1; max_blindex >= 3; max_blindex--)
    if (bl_tree_[kBlOrder[max_blindex]].dl != 0) break;
  opt_len_ += 3 * (uint64_t(max_blindex) + 1) + 5 + 5 + 4;
  return max_blindex;
}

void BlockCoder::compress_block(const Ct* ltree, const Ct* dtree) {
  for (const deflate_symbol& s : syms_) {
    if (!s.match()) {
      send_code(s.lc, ltree);
      continue;
    }
    uint32_t lc = s.lc - kMinMatch;
    int code = t_.length_code[lc];
    send_code(code + kLiterals + 1, ltree);
    int extra = kExtraLbits[code];
    if (extra != 0) out_.put(lc - uint32_t(t_.base_length[code]), extra);
    uint32_t dist = s.dist - 1u;
    code = t_.d_code(dist);
    send_code(code, dtree);
    extra = kExtraDbits[code];
    if (extra != 0) out_.put(dist - uint32_t(t_.base_dist[code]), extra);
  }
  send_code(kEndBlock, ltree);
}

void BlockCoder::flush(const uint8_t* stored, uint32_t stored_len, bool last) {
  // init_block and the tallies of _tr_tally.
  dyn_ltree_[kEndBlock].fc = 1;
  for (const deflate_symbol& s : syms_) {
    if (!s.match()) {
      dyn_ltree_[s.lc].fc++;
    } else {
      dyn_ltree_[t_.length_code[s.lc - kMinMatch] + kLiterals + 1].fc++;
      dyn_dtree_[t_.d_code(s.dist - 1u)].fc++;
    }
  }
  l_max_ = build_tree(dyn_ltree_, StaticDesc{t_.ltree, kExtraLbits, kLiterals + 1, kLCodes, kMaxBits});
  d_max_ = build_tree(dyn_dtree_, StaticDesc{t_.dtree, kExtraDbits, 0, kDCodes, kMaxBits});
  int max_blindex = build_bl_tree();
  uint64_t opt_lenb = (opt_len_ + 3 + 7) >> 3;
  uint64_t static_lenb = (static_len_ + 3 + 7) >> 3;
  if (static_lenb <= opt_lenb) opt_lenb = static_lenb;
  if (uint64_t(stored_len) + 4 <= opt_lenb && stored) {
    out_.put(uint32_t(kStoredBlock << 1) + last, 3);
    out_.windup();
    uint16_t len = uint16_t(stored_len), nlen = uint16_t(~stored_len);
    uint8_t h[4] = {uint8_t(len), uint8_t(len >> 8), uint8_t(nlen), uint8_t(nlen >> 8)};
    out_.bytes(h, 4);
    out_.bytes(stored, stored_len);
  } else if (static_lenb == opt_lenb) {
    out_.put(uint32_t(kStaticTrees << 1) + last, 3);
    compress_block(t_.ltree, t_.dtree);
  } else {
    out_.put(uint32_t(kDynTrees << 1) + last, 3);
    int lcodes = l_max_ + 1, dcodes = d_max_ + 1, blcodes = max_blindex + 1;
    out_.put(uint32_t(lcodes - 257), 5);
    out_.put(uint32_t(dcodes - 1), 5);
    out_.put(uint32_t(blcodes - 4), 4);
    for (int rank = 0; rank < blcodes; rank++) out_.put(bl_tree_[kBlOrder[rank]].dl, 3);
    send_tree(dyn_ltree_, lcodes - 1);
    send_tree(dyn_dtree_, dcodes - 1);
    compress_block(dyn_ltree_, dyn_dtree_);
  }
  if (last) out_.windup();
}

}  // namespace

void deflate_block(std::span<const deflate_symbol> syms, const uint8_t* stored, uint32_t stored_len, bool last,
                   deflate_bits& out) {
  BlockCoder(syms, out).flush(stored, stored_len, last);
}

}  // namespace pm
