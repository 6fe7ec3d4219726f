// SHA-256 message digest (FIPS 180-2).
#include <cstring>

#include "util.h"

namespace pm {

namespace {

// Eight rows of eight words, one word for each pass of the round loop in transform, which adds
// kRound[i] together with w[i].
constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

inline uint32_t ror(uint32_t x, int s) { return (x >> s) | (x << (32 - s)); }

// Folds one 64-byte block into state. Nothing else is kept between calls, so blocks must come in
// message order, each starting from the state the last one left.
void transform(uint32_t state[8], const unsigned char* block) {
  uint32_t w[64];
  for (int i = 0; i < 16; i++) w[i] = get_be32(block + 4 * i);
  for (int i = 16; i < 64; i++) {
    uint32_t s0 = ror(w[i - 15], 7) ^ ror(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = ror(w[i - 2], 17) ^ ror(w[i - 2], 19) ^ (w[i - 2] >> 10);
    // Reads only entries already filled: w[16] comes from w[0], w[1], w[9] and w[14]. Sums wrap
    // modulo 2^32, as the algorithm wants.
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; i++) {
    uint32_t t1 = h + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    uint32_t t2 = (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

// Joins the two halves so that a carry out of the low word reaches the high one: 0xfffffff8 bits
// plus 1 byte gives bits[0] = 0 and bits[1] = 1.
void add_bits(sha256_ctx* ctx, uint64_t nbytes) {
  uint64_t bits = (uint64_t(ctx->bits[1]) << 32 | ctx->bits[0]) + (nbytes << 3);
  ctx->bits[0] = uint32_t(bits);
  ctx->bits[1] = uint32_t(bits >> 32);
}

}  // namespace

void sha256_init(sha256_ctx* ctx) {
  static constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  memcpy(ctx->state, kInit, sizeof kInit);
  ctx->bits[0] = 0;
  ctx->bits[1] = 0;
  ctx->blocklen = 0;
}

void sha256_update(sha256_ctx* ctx, const void* data, size_t len) {
  if (len == 0) return;  // data may be null then
  const unsigned char* p = static_cast<const unsigned char*>(data);
  add_bits(ctx, len);
  if (ctx->blocklen) {
    // room is at least 1, as blocklen stays below 64 between calls. With 60 bytes held and 10
    // arriving, 4 complete the block and 6 go on to the code below.
    size_t room = 64 - ctx->blocklen;
    if (len < room) {
      memcpy(ctx->block + ctx->blocklen, p, len);
      ctx->blocklen += unsigned(len);
      return;
    }
    memcpy(ctx->block + ctx->blocklen, p, room);
    transform(ctx->state, ctx->block);
    p += room;
    len -= room;
    ctx->blocklen = 0;
  }
  for (; len >= 64; p += 64, len -= 64) transform(ctx->state, p);
  // Fewer than 64 bytes remain, which leaves sha256_final a place for its 0x80 byte.
  memcpy(ctx->block, p, len);
  ctx->blocklen = unsigned(len);
}

void sha256_final(sha256_ctx* ctx, unsigned char digest[32]) {
  unsigned int n = ctx->blocklen;
  ctx->block[n++] = 0x80;
  // The length needs the last 8 bytes of a block. After 55 held bytes n is 56 and it still fits;
  // after 56, n is 57, so this block is zero-filled and hashed and the length goes into another.
  if (n > 56) {
    memset(ctx->block + n, 0, 64 - n);
    transform(ctx->state, ctx->block);
    n = 0;
  }
  memset(ctx->block + n, 0, 56 - n);
  put_be32(ctx->block + 56, ctx->bits[1]);
  put_be32(ctx->block + 60, ctx->bits[0]);
  transform(ctx->state, ctx->block);
  for (int i = 0; i < 8; i++) put_be32(digest + 4 * i, ctx->state[i]);
  // Clears the state too, so the context needs sha256_init before another message.
  memset(ctx, 0, sizeof *ctx);
}

}  // namespace pm
