// Suffix-sort match search: the suffix array of the old string (built by
// libdivsufsort) is searched at every new position for the longest exact
// match. A match is taken when it brings more than kMinGain bytes that the
// caller's current alignment does not already reproduce (kMinGainDense in
// new data that does not compress, where every literal byte costs a byte);
// a match that the alignment reproduces entirely is stepped over. Between matches the driver
// extends copies approximately (with add data), so this finds the same kind
// of instructions as the block hash, only from a complete index.
#include <divsufsort.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "mkdiff.h"

namespace pm {

namespace {

constexpr uint32_t kMinGain = 8;
constexpr uint32_t kMinGainDense = 3;
// A block is dense when deflate leaves at least this share (in percent).
constexpr uint64_t kDensePercent = 95;
constexpr uint32_t kBuckets = 65536;
constexpr uint32_t kLongMatch = 64;

inline uint32_t prefix2(const unsigned char* p) { return uint32_t{p[0]} << 8 | p[1]; }

inline uint32_t match_len(const unsigned char* a, const unsigned char* b, uint32_t n) {
  uint32_t i = 0;
  while (n - i >= 8) {
    uint64_t x, y;
    memcpy(&x, a + i, 8);
    memcpy(&y, b + i, 8);
    if (x != y) return i + static_cast<uint32_t>(__builtin_ctzll(x ^ y) / 8);
    i += 8;
  }
  while (i < n && a[i] == b[i]) i++;
  return i;
}

// Whether the alignment old[i + lastoffset] (modulo 2^32) reproduces new[i].
inline bool agrees(const unsigned char* old, uint32_t oldlen, const unsigned char* nw,
                   uint32_t lastoffset, uint32_t i) {
  uint32_t o = i + lastoffset;
  return o < oldlen && old[o] == nw[i];
}

// A deflate stream at level 1, ended with its owner.
class Deflater {
 public:
  Deflater() { ok_ = deflateInit(&z_, 1) == Z_OK; }
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // The compressed size of n bytes at p, or 0 when it cannot be had (the
  // block then counts as compressible, as before the classes existed).
  uint64_t size(const unsigned char* p, uint32_t n, std::vector<unsigned char>& out) {
    if (!ok_ || deflateReset(&z_) != Z_OK) return 0;
    out.resize(deflateBound(&z_, n));
    z_.next_in = const_cast<unsigned char*>(p);
    z_.avail_in = n;
    z_.next_out = out.data();
    z_.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z_, Z_FINISH) != Z_STREAM_END) return 0;
    return z_.total_out;
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

// Which blocks of the new string do not compress.
void classify_new(sufindex* ix, const unsigned char* nw, uint32_t newlen) {
  if (ix->dense_of == nw && ix->dense_len == newlen && !ix->dense.empty()) return;
  ix->dense_of = nw;
  ix->dense_len = newlen;
  uint32_t blocks = std::max<uint32_t>(1, newlen / kDenseBlock);
  ix->dense.assign(blocks, false);
  Deflater z;
  std::vector<unsigned char> out;
  for (uint32_t b = 0; b < blocks; b++) {
    uint32_t at = b * kDenseBlock;
    uint32_t n = b + 1 == blocks ? newlen - at : kDenseBlock;
    if (n > 0) ix->dense[b] = z.size(nw + at, n, out) * 100 >= uint64_t{n} * kDensePercent;
  }
}

uint32_t min_gain(const sufindex* ix, uint32_t scan) {
  size_t b = std::min<size_t>(scan / kDenseBlock, ix->dense.size() - 1);
  return ix->dense[b] ? kMinGainDense : kMinGain;
}

}  // namespace

sufindex* sufindex_create(const unsigned char* old, uint32_t oldlen) {
  if (oldlen > static_cast<uint32_t>(INT32_MAX)) return nullptr;
  std::unique_ptr<sufindex> ix;
  try {
    ix = std::make_unique<sufindex>();
    ix->sa.resize(oldlen);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (oldlen > 0 && divsufsort(old, ix->sa.data(), static_cast<saidx_t>(oldlen)) != 0)
    return nullptr;
  try {
    ix->first.assign(kBuckets, 0);
    ix->last.assign(kBuckets, 0);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  // Suffixes of two bytes or more come in prefix order.
  for (uint32_t i = 0; i < oldlen; i++) {
    uint32_t s = static_cast<uint32_t>(ix->sa[i]);
    if (s + 1 >= oldlen) continue;
    uint32_t b = prefix2(old + s);
    if (ix->first[b] == ix->last[b]) ix->first[b] = i;
    ix->last[b] = i + 1;
  }
  return ix.release();
}

void sufindex_free(sufindex* ix) { std::unique_ptr<sufindex> owned(ix); }

uint32_t sufindex_longest(const sufindex* ix, const unsigned char* old, uint32_t oldlen,
                          const unsigned char* pat, uint32_t patlen, uint32_t* pos) {
  *pos = 0;
  if (oldlen == 0 || patlen == 0) return 0;
  const int32_t* sa = ix->sa.data();
  auto common = [&](uint32_t k, uint32_t skip) {
    uint32_t s = static_cast<uint32_t>(sa[k]);
    uint32_t n = std::min(oldlen - s, patlen);
    return skip + match_len(old + s + skip, pat + skip, n - skip);
  };
  // Binary search keeping lo's suffix below the pattern and hi's at or
  // above; every suffix between them shares min(llo, lhi) bytes with it.
  // Where some suffix starts with the pattern's first two bytes, the search
  // is confined to those.
  uint32_t lo = 0, hi = oldlen - 1, known = 0;
  if (patlen >= 2) {
    uint32_t b = prefix2(pat);
    if (ix->first[b] != ix->last[b]) {
      lo = ix->first[b];
      hi = ix->last[b] - 1;
      known = 2;
    }
  }
  uint32_t llo = common(lo, known), lhi = common(hi, known);
  while (hi - lo >= 2) {
    uint32_t mid = lo + (hi - lo) / 2;
    __builtin_prefetch(sa + lo + (mid - lo) / 2);
    __builtin_prefetch(sa + mid + (hi - mid) / 2);
    uint32_t l = common(mid, std::min(llo, lhi));
    uint32_t s = static_cast<uint32_t>(sa[mid]);
    if (l == patlen) {  // nothing is longer than the whole pattern
      *pos = s;
      return l;
    }
    // A suffix that ends inside the pattern sorts below it.
    if (l == oldlen - s || old[s + l] < pat[l]) {
      lo = mid;
      llo = l;
    } else {
      hi = mid;
      lhi = l;
    }
  }
  if (llo > lhi) {
    *pos = static_cast<uint32_t>(sa[lo]);
    return llo;
  }
  *pos = static_cast<uint32_t>(sa[hi]);
  return lhi;
}

uint32_t sufindex_findnext(sufindex* ix, const unsigned char* old, uint32_t oldlen,
                           const unsigned char* nw, uint32_t newlen, uint32_t lastoffset,
                           uint32_t scan, uint32_t* pos, uint32_t* len) {
  // oldscore counts the bytes in [scan, scsc) that the current alignment
  // reproduces; scsc is the furthest end of a match seen since the last
  // restart.
  uint32_t scsc = scan, oldscore = 0;
  if (scan < newlen) classify_new(ix, nw, newlen);
  while (scan < newlen) {
    uint32_t p = 0;
    uint32_t l = sufindex_longest(ix, old, oldlen, nw + scan, newlen - scan, &p);
    for (; scsc < scan + l; scsc++) oldscore += agrees(old, oldlen, nw, lastoffset, scsc);
    if (l != 0 && l == oldscore) {
      // The alignment already gives all of it: go on after it.
      scan += l;
      scsc = scan;
      oldscore = 0;
      continue;
    }
    if (l > oldscore + min_gain(ix, scan)) {
      *pos = p;
      *len = l;
      return scan;
    }
    // Not worth a copy. A long match is looked at again only near its end:
    // every position before would search as far and find it again.
    uint32_t next = l >= kLongMatch ? scan + l - kLongMatch / 2 : scan + 1;
    for (; scan < next; scan++)
      if (scsc > scan) oldscore -= agrees(old, oldlen, nw, lastoffset, scan);
    if (scsc < scan) scsc = scan;
  }
  *pos = 0;
  *len = 0;
  return newlen;
}

constinit const diffmethod diffmethod_sufsort =
    make_diffmethod<sufindex, sufindex_create, sufindex_findnext, sufindex_free>(MKDIFF_SUFSORT);

}  // namespace pm
