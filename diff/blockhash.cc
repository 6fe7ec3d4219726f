// Block hash match search: an index of the old string's 16-byte blocks at
// multiples of 16, probed with a rolling hash at every position of the new
// string.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "mkdiff.h"

namespace pm {

const uint32_t blockhash_sizes[26] = {
    65537,     98317,     147481,    221227,    331841,     497771,     746659,
    1120001,   1680013,   2520031,   3780053,   5670089,    8505137,    12757739,
    19136609,  28704913,  43057369,  64586087,  96879131,   145318741,  217978121,
    326967209, 490450837, 735676303, 1103514463, 1655271719,
};

constexpr uint32_t blockhash_bytetab[256] = {
    0x9be502a4, 0xba7180ea, 0x324e474f, 0x0aab8451, 0x0ced3810, 0x2158a968, 0x6bbd3771, 0x75a02529,
    0x41f05c14, 0xc2264b87, 0x1f67b359, 0xcd2d031d, 0x49dc0c04, 0xa04ae45c, 0x6ade28a7, 0x2d0254ff,
    0xdec60c7c, 0xdef5c084, 0x0f77ffc8, 0x112021f6, 0x5f6d581e, 0xe35ea3df, 0x3216bfb4, 0xd5a3083d,
    0x7e63e9cd, 0xaa9208f6, 0xda3f3978, 0xfe0e2547, 0x09dfb020, 0xd97472c5, 0xbbce2ede, 0x121aebd2,
    0x0e9fdbeb, 0x7b6f5d9c, 0x84938e43, 0x30694f2d, 0x86b7a7f8, 0xefaf5876, 0x263812e6, 0xb6e48ddf,
    0xce8ed980, 0x4df591e1, 0x75257b35, 0x2f88dcff, 0xa461fe44, 0xca613b4d, 0xd9803f73, 0xea056205,
    0xccca7a89, 0x0f2dbb07, 0xc53e359e, 0xe80d0137, 0x2b2d2a5d, 0xcfc1391a, 0x2bb3b6c5, 0xb66aea3c,
    0x00ea419e, 0xce5ada84, 0xae1d6712, 0x12f576ba, 0x117fcbc4, 0xa9d4c775, 0x25b3d616, 0xefda65a8,
    0xaff3ef5b, 0x00627e68, 0x668d1e99, 0x088d0eef, 0xf8fac24d, 0xe77457c7, 0x68d3beb4, 0x921d2acb,
    0x9410eac9, 0xd7f24399, 0xcbdec497, 0x98c99ae1, 0x65802b2c, 0x81e1c3c4, 0xa130bb09, 0x17a87bad,
    0xa70367d6, 0x148658d4, 0x02f33377, 0x8620d8b6, 0xbdac25bd, 0xb0a6de51, 0xd64c4571, 0xa4185ba0,
    0xa342d70f, 0x3f1dc4c1, 0x042dc3ce, 0x0de89f43, 0xa69b1867, 0x3c064e11, 0xad1e2c3e, 0x9660e8cd,
    0xd36b09ca, 0x4888f228, 0x61a9ac3c, 0xd9561118, 0x3532797e, 0x71a35c22, 0xecc1376c, 0xab31e656,
    0x88bd0d35, 0x423b20dd, 0x38e4651c, 0x3c6397a4, 0x4a7b12d9, 0x08b1cf33, 0xd0604137, 0xb035fdb8,
    0x4916da23, 0xa9349493, 0xd83daa9b, 0x145f7d95, 0x868531d6, 0xacb18f17, 0x9cd33b6f, 0x193e42b9,
    0x26dfdc42, 0x5069d8fa, 0x5bee24ee, 0x5475d4c6, 0x315b2c0c, 0xf764ef45, 0x01b6f4eb, 0x60ba3225,
    0x8a16777c, 0x4c05cd28, 0x53e8c1d2, 0xc8a76ce5, 0x8045c1e6, 0x61328752, 0x2ebad322, 0x3444f3e2,
    0x91b8af11, 0xb0cee675, 0x55dbff5a, 0xf7061ee0, 0x27d7d639, 0xa4aef8c9, 0x42ff0e4f, 0x62755468,
    0x1c6ca3f3, 0xe4f522d1, 0x2765fcb3, 0xe20c8a95, 0x3a69aea7, 0x56ab2c4f, 0x8551e688, 0xe0bc14c2,
    0x278676bf, 0x893b6102, 0xb4f0ab3b, 0xb55ddda9, 0xa04c521f, 0xc980088e, 0x912aeac1, 0x08519bad,
    0x991302d3, 0x5b91a25b, 0x696d9854, 0x9ad8b4bf, 0x41cb7e21, 0xa65d1e03, 0x85791d29, 0x89478aa7,
    0x4581e337, 0x59bae0b1, 0xe0fc9df3, 0x45d9002c, 0x7837464f, 0xda22de3a, 0x1dc544bd, 0x601d8bad,
    0x668b0abc, 0x7a5ebfb1, 0x3ac0b624, 0x5ee16d7d, 0x9bfac387, 0xbe8ef20c, 0x8d2ae384, 0x819dc7d5,
    0x7c4951e7, 0xe60da716, 0x0c5b0073, 0xb43b3d97, 0xce9974ed, 0x0f691da9, 0x4b616d60, 0x8fa9e819,
    0x3f390333, 0x6f62fad6, 0x5a32b67c, 0x3be6f1c3, 0x05851103, 0xff28828d, 0xaa43a56a, 0x075d7dd5,
    0x248c4b7e, 0x52fde3eb, 0xf72e2eda, 0x5da6f75f, 0x2f5148d9, 0xcae2aeae, 0xfda6f3e5, 0xff60d8ff,
    0x2adc02d2, 0x1dbdbd4c, 0xd410ad7c, 0x8c284aae, 0x392ef8e0, 0x37d48b3a, 0x6792fe9d, 0xad32ddfa,
    0x1545f24e, 0x3a260f73, 0xb724ca36, 0xc510d751, 0x4f8df992, 0x000b8b37, 0x292e9b3d, 0xa32f250f,
    0x8263d144, 0xfcae0516, 0x1eae2183, 0xd4af2027, 0xc64afae3, 0xe7b34fe4, 0xdf864aea, 0x80cc71c5,
    0x0e814df3, 0x66cc5f41, 0x853a497a, 0xa2886213, 0x5e34a2ea, 0x0f53ba47, 0x718c484a, 0xfa0f0b12,
    0x33cc59ff, 0x72b48e07, 0x8b6f57bc, 0x29cf886d, 0x1950955b, 0xcd52910c, 0x4cecef65, 0x05c2cbfe,
    0x49df4f6a, 0x1f4c3f34, 0xfadc1a09, 0xf2d65a24, 0x117f5594, 0xde3a84e6, 0x48db3024, 0xd10ca9b5,
};

namespace {

constexpr uint32_t kBlock = 16;
constexpr uint32_t kMinGain = 32;
constexpr uint32_t kHashStart = 0x83d31df4;
// kHashStart ^ rotl1(kHashStart): cancels the start value's extra rotation
// when the window rolls, so the rolled hash equals the hash of the window.
constexpr uint32_t kRollConst = 0x8475261d;

constexpr uint32_t rotl1(uint32_t x) { return (x << 1) | (x >> 31); }
constexpr uint32_t rotl16(uint32_t x) { return (x << 16) | (x >> 16); }
static_assert((kHashStart ^ rotl1(kHashStart)) == kRollConst);

// Contribution of the byte leaving the window: rotl16(T[b] ^ kRollConst).
struct OutTable {
  uint32_t v[256];
  constexpr OutTable() : v() {
    for (int b = 0; b < 256; b++) v[b] = rotl16(blockhash_bytetab[b] ^ kRollConst);
  }
};
constexpr OutTable kOutTab;

inline uint32_t hash16(const unsigned char* p) {
  uint32_t h = kHashStart;
  for (uint32_t i = 0; i < kBlock; i++) h = rotl1(h) ^ blockhash_bytetab[p[i]];
  return h;
}

inline uint32_t roll(uint32_t h, unsigned char out, unsigned char in) {
  return rotl1(h) ^ blockhash_bytetab[in] ^ kOutTab.v[out];
}

// x mod d without a division (exact for every 32-bit x and d > 0).
class FastMod {
 public:
  explicit FastMod(uint32_t d) : d_(d), m_(~uint64_t{0} / d + 1) {}
  uint32_t operator()(uint32_t x) const {
    uint64_t low = m_ * x;
    return static_cast<uint32_t>((static_cast<unsigned __int128>(low) * d_) >> 64);
  }

 private:
  uint64_t d_;
  uint64_t m_;
};

inline uint64_t load64(const unsigned char* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

inline bool eq16(const unsigned char* a, const unsigned char* b) {
  return ((load64(a) ^ load64(b)) | (load64(a + 8) ^ load64(b + 8))) == 0;
}

// Number of leading equal bytes of a and b, at most n.
inline uint32_t match_len(const unsigned char* a, const unsigned char* b, uint32_t n) {
  uint32_t i = 0;
  for (; n - i >= 8; i += 8) {
    uint64_t x = load64(a + i) ^ load64(b + i);
    if (x) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      return i + static_cast<uint32_t>(__builtin_ctzll(x)) / 8;
#else
      return i + static_cast<uint32_t>(__builtin_clzll(x)) / 8;
#endif
    }
  }
  while (i < n && a[i] == b[i]) i++;
  return i;
}

// Number of positions k < n with a[k] == b[k].
inline uint32_t count_equal(const unsigned char* a, const unsigned char* b, uint32_t n) {
  constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
  uint32_t count = 0, i = 0;
  for (; n - i >= 8; i += 8) {
    uint64_t x = load64(a + i) ^ load64(b + i);
    // High bit of each byte set exactly where that byte of x is zero.
    uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
    count += static_cast<uint32_t>(__builtin_popcountll(zero));
  }
  for (; i < n; i++) count += a[i] == b[i];
  return count;
}

// The bytes of new in [from, to) that the alignment old[i + lastoffset]
// (offsets modulo 2^32, only where they fall inside old) reproduces.
uint32_t alignment_agrees(const unsigned char* old, uint32_t oldlen, const unsigned char* nw,
                          uint32_t lastoffset, uint32_t from, uint32_t to) {
  // i + lastoffset lands in [0, oldlen) for i in [-lastoffset, oldlen - lastoffset)
  // and, after wrapping, for i in [2^32 - lastoffset, 2^32 + oldlen - lastoffset).
  const int64_t lo = lastoffset;
  const int64_t ranges[2][2] = {{-lo, oldlen - lo},
                                {(int64_t{1} << 32) - lo, (int64_t{1} << 32) + oldlen - lo}};
  uint32_t count = 0;
  for (const auto& r : ranges) {
    int64_t a = std::max<int64_t>(r[0], from);
    int64_t b = std::min<int64_t>(r[1], to);
    if (a >= b) continue;
    uint32_t i = static_cast<uint32_t>(a);
    count += count_equal(old + static_cast<uint32_t>(i + lastoffset), nw + i,
                         static_cast<uint32_t>(b - a));
  }
  return count;
}

// The probe window over new: its position p and bucket. The slot table is
// far larger than the cache, so what a probe costs is fetching its slot and
// the old block the slot names; both are fetched ahead: the slot of the
// window kFar bytes on, and the old block of the window kNear bytes on
// (whose slot came in kFar - kNear bytes ago). The rolling hash runs kFar
// bytes ahead of p and the buckets it gives wait in a ring until p gets
// there.
class Window {
 public:
  static constexpr uint32_t kNear = 32;
  static constexpr uint32_t kFar = 64;

  Window(const unsigned char* nw, uint32_t plimit, const unsigned char* old,
         const uint32_t* slots, const FastMod& mod)
      : nw_(nw), old_(old), slots_(slots), plimit_(plimit), mod_(mod) {}

  uint32_t p() const { return p_; }
  // The bucket of the window at p (p < plimit).
  uint32_t bucket() const { return ring_[p_ % kRing]; }

  // Starts at p afresh, fetching the slots of the next kFar windows.
  void reset(uint32_t p) {
    p_ = p;
    if (p >= plimit_) return;
    hfar_ = hash16(nw_ + p);
    uint32_t end = plimit_ - p > kFar ? p + kFar : plimit_;
    for (uint32_t q = p; q < end; q++) {
      uint32_t b = mod_(hfar_);
      __builtin_prefetch(slots_ + b);
      ring_[q % kRing] = b;
      if (q + 1 < plimit_) hfar_ = roll(hfar_, nw_[q], nw_[q + kBlock]);
    }
  }

  // Moves one byte on; only while p < plimit.
  void advance() {
    if (plimit_ - p_ > kFar) {
      uint32_t b = mod_(hfar_);
      __builtin_prefetch(slots_ + b);
      ring_[(p_ + kFar) % kRing] = b;
      hfar_ = roll(hfar_, nw_[p_ + kFar], nw_[p_ + kFar + kBlock]);
    }
    if (plimit_ - p_ > kNear) {
      uint32_t v = slots_[ring_[(p_ + kNear) % kRing]];
      __builtin_prefetch(old_ + (v ? v - 1 : 0));
    }
    p_++;
  }

 private:
  static constexpr uint32_t kRing = 128;
  static_assert(kRing > kFar && kNear < kFar && (kRing & (kRing - 1)) == 0);

  const unsigned char* nw_;
  const unsigned char* old_;
  const uint32_t* slots_;
  uint32_t plimit_;
  const FastMod& mod_;
  uint32_t p_ = 0;
  uint32_t hfar_ = 0;  // hash of the window at p + kFar
  uint32_t ring_[kRing];
};

}  // namespace

blockhash* blockhash_create(const unsigned char* old, uint32_t oldlen) {
  const uint64_t need = (uint64_t{oldlen} + kBlock - 1) / kBlock * 4;
  const uint32_t* end = blockhash_sizes + std::size(blockhash_sizes);
  const uint32_t* sz = std::upper_bound(blockhash_sizes, end, need,
                                        [](uint64_t n, uint32_t s) { return n < s; });
  if (sz == end) return nullptr;

  std::unique_ptr<blockhash> bh;
  try {
    bh = std::make_unique<blockhash>();
    bh->slots.assign(*sz, 0);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  bh->size = *sz;

  uint32_t* slots = bh->slots.data();
  const uint32_t size = bh->size;
  const FastMod mod(size);
  // Blocks go in in batches whose buckets are computed (and their slots
  // fetched) first; the order of insertion stays that of the blocks.
  constexpr uint32_t kBatch = 32;
  const uint32_t nblocks = oldlen / kBlock;
  uint32_t buckets[kBatch];
  for (uint32_t first = 0; first < nblocks; first += kBatch) {
    const uint32_t count = std::min(kBatch, nblocks - first);
    for (uint32_t i = 0; i < count; i++) {
      buckets[i] = mod(hash16(old + (first + i) * kBlock));
      __builtin_prefetch(slots + buckets[i]);
    }
    for (uint32_t i = 0; i < count; i++) {
      const uint32_t off = (first + i) * kBlock, b = buckets[i];
      if (!slots[b]) {
        slots[b] = off + 1;
        continue;
      }
      uint32_t n = b + 1 == size ? 0 : b + 1;
      if (!slots[n] && !eq16(old + slots[b] - 1, old + off)) slots[n] = off + 1;
    }
  }
  return bh.release();
}

void blockhash_free(blockhash* bh) { std::unique_ptr<blockhash> owned(bh); }

uint32_t blockhash_findnext(blockhash* bh, const unsigned char* old, uint32_t oldlen,
                            const unsigned char* nw, uint32_t newlen, uint32_t lastoffset,
                            uint32_t scan, uint32_t* posp, uint32_t* lenp) {
  const uint32_t* slots = bh->slots.data();
  const uint32_t size = bh->size;
  const FastMod mod(size);
  auto next_slot = [size](uint32_t b) { return b + 1 == size ? 0 : b + 1; };

  // A window at p is probed while p + 16 < newlen.
  const uint32_t plimit = newlen > kBlock ? newlen - kBlock : 0;
  Window win(nw, plimit, old, slots, mod);
  win.reset(scan);
  uint32_t origin = scan;
  uint32_t bestlen = 0, bestpos = 0, bestscan = 0;
  // The last oldscore computed, for the incremental update.
  uint32_t prevstart = 0, prevlen = 0, prevscore = 0;

  for (;;) {
    const uint32_t p = win.p();
    if (p < plimit) {
      uint32_t b = win.bucket();
      uint32_t v = slots[b];
      if (v) {
        if (!eq16(old + v - 1, nw + p)) {
          v = slots[next_slot(b)];
          if (v && !eq16(old + v - 1, nw + p)) v = 0;
        }
      }
      if (v) {
        uint32_t c = v - 1;
        uint32_t len = kBlock + match_len(old + c + kBlock, nw + p + kBlock,
                                          std::min(oldlen - c, newlen - p) - kBlock);
        if (newlen - p >= 64) {
          // The block 48 bytes ahead may belong to a longer match that
          // starts here at another old offset.
          const unsigned char* ahead = nw + p + 48;
          uint32_t b2 = mod(hash16(ahead));
          uint32_t v2 = slots[b2];
          if (v2) {
            if (!eq16(old + v2 - 1, ahead)) v2 = slots[next_slot(b2)];
            if (v2 > 49) {
              uint32_t c2 = v2 - 49;
              if (c2 != c) {
                uint32_t len2 = match_len(old + c2, nw + p, std::min(oldlen - c2, newlen - p));
                if (len2 > len) {
                  c = c2;
                  len = len2;
                }
              }
            }
          }
        }
        if (len > bestlen) {
          bestlen = len;
          bestpos = c;
          bestscan = p;
          win.advance();
          continue;
        }
      }
      if (bestlen < kMinGain || p - bestscan < kBlock) {
        win.advance();
        continue;
      }
    } else if (bestlen < kMinGain) {
      *posp = 0;
      *lenp = 0;
      return newlen;
    }

    // Judge the pending match.
    uint32_t restart;
    if (bestpos == bestscan + lastoffset) {
      // It only continues the caller's alignment.
      restart = bestscan + bestlen;
    } else {
      uint32_t start = bestscan, pos = bestpos, len = bestlen;
      while (start > origin && pos > 0 && old[pos - 1] == nw[start - 1]) {
        start--;
        pos--;
        len++;
      }
      uint32_t oldscore;
      if (start == prevstart + 1 && prevlen != 0 && prevlen - 1 <= len) {
        oldscore = prevscore -
                   alignment_agrees(old, oldlen, nw, lastoffset, prevstart, prevstart + 1) +
                   alignment_agrees(old, oldlen, nw, lastoffset, prevstart + prevlen, start + len);
      } else {
        oldscore = alignment_agrees(old, oldlen, nw, lastoffset, start, start + len);
      }
      prevstart = start;
      prevlen = len;
      prevscore = oldscore;
      if (len - oldscore >= kMinGain) {
        *posp = pos;
        *lenp = len;
        return start;
      }
      // Not worth a copy: look again just before its end.
      restart = len > 80 ? start + len - 80 : start;
      if (restart <= bestscan) restart = bestscan + 1;
    }
    origin = restart;
    bestlen = 0;
    win.reset(restart);
  }
}

constinit const diffmethod diffmethod_blockhash =
    make_diffmethod<blockhash, blockhash_create, blockhash_findnext, blockhash_free>(MKDIFF_HASH);

}  // namespace pm
