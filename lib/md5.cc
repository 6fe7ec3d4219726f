// MD5 message digest (RFC 1321).
#include <cstring>

#include "util.h"

namespace pm {

namespace {

// Looks at the lowest-addressed byte of the value 1, which is 1 on a little-endian host and 0 on a
// big-endian one.
bool host_is_big_endian() {
  const uint32_t one = 1;
  unsigned char b;
  memcpy(&b, &one, 1);
  return b == 0;
}

// s must stay within 1 to 31, because a shift by 32 is undefined; the rounds below use 4 to 23.
inline uint32_t rol(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// Takes y's bits where x is 1 and z's where x is 0. With x = 0xf0, y = 0xaa and z = 0x55 the
// result is 0xa5.
inline uint32_t F1(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t F2(uint32_t x, uint32_t y, uint32_t z) { return F1(z, x, y); }
inline uint32_t F3(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t F4(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// The round function is a template argument, so each call names it at compile time and it can be
// inlined. Only w changes.
template <uint32_t (*F)(uint32_t, uint32_t, uint32_t)>
inline void step(uint32_t& w, uint32_t x, uint32_t y, uint32_t z, uint32_t data, int s) {
  w += F(x, y, z) + data;
  w = rol(w, s) + x;
}

// One compression of the 64-byte block in host word order.
void transform(uint32_t buf[4], const uint32_t in[16]) {
  // Works on copies because the old state is still needed for the additions at the end.
  uint32_t a = buf[0], b = buf[1], c = buf[2], d = buf[3];

  // The variables change roles instead of moving values: the word just updated is passed as x to
  // the next step, so the order of these calls matters.
  step<F1>(a, b, c, d, in[0] + 0xd76aa478, 7);
  step<F1>(d, a, b, c, in[1] + 0xe8c7b756, 12);
  step<F1>(c, d, a, b, in[2] + 0x242070db, 17);
  step<F1>(b, c, d, a, in[3] + 0xc1bdceee, 22);
  step<F1>(a, b, c, d, in[4] + 0xf57c0faf, 7);
  step<F1>(d, a, b, c, in[5] + 0x4787c62a, 12);
  step<F1>(c, d, a, b, in[6] + 0xa8304613, 17);
  step<F1>(b, c, d, a, in[7] + 0xfd469501, 22);
  step<F1>(a, b, c, d, in[8] + 0x698098d8, 7);
  step<F1>(d, a, b, c, in[9] + 0x8b44f7af, 12);
  step<F1>(c, d, a, b, in[10] + 0xffff5bb1, 17);
  step<F1>(b, c, d, a, in[11] + 0x895cd7be, 22);
  step<F1>(a, b, c, d, in[12] + 0x6b901122, 7);
  step<F1>(d, a, b, c, in[13] + 0xfd987193, 12);
  step<F1>(c, d, a, b, in[14] + 0xa679438e, 17);
  step<F1>(b, c, d, a, in[15] + 0x49b40821, 22);

  // Each later round reads all 16 words once in its own order: the index grows by 5 modulo 16 here
  // (1, 6, 11, 0), then by 3, then by 7.
  step<F2>(a, b, c, d, in[1] + 0xf61e2562, 5);
  step<F2>(d, a, b, c, in[6] + 0xc040b340, 9);
  step<F2>(c, d, a, b, in[11] + 0x265e5a51, 14);
  step<F2>(b, c, d, a, in[0] + 0xe9b6c7aa, 20);
  step<F2>(a, b, c, d, in[5] + 0xd62f105d, 5);
  step<F2>(d, a, b, c, in[10] + 0x02441453, 9);
  step<F2>(c, d, a, b, in[15] + 0xd8a1e681, 14);
  step<F2>(b, c, d, a, in[4] + 0xe7d3fbc8, 20);
  step<F2>(a, b, c, d, in[9] + 0x21e1cde6, 5);
  step<F2>(d, a, b, c, in[14] + 0xc33707d6, 9);
  step<F2>(c, d, a, b, in[3] + 0xf4d50d87, 14);
  step<F2>(b, c, d, a, in[8] + 0x455a14ed, 20);
  step<F2>(a, b, c, d, in[13] + 0xa9e3e905, 5);
  step<F2>(d, a, b, c, in[2] + 0xfcefa3f8, 9);
  step<F2>(c, d, a, b, in[7] + 0x676f02d9, 14);
  step<F2>(b, c, d, a, in[12] + 0x8d2a4c8a, 20);

  step<F3>(a, b, c, d, in[5] + 0xfffa3942, 4);
  step<F3>(d, a, b, c, in[8] + 0x8771f681, 11);
  step<F3>(c, d, a, b, in[11] + 0x6d9d6122, 16);
  step<F3>(b, c, d, a, in[14] + 0xfde5380c, 23);
  step<F3>(a, b, c, d, in[1] + 0xa4beea44, 4);
  step<F3>(d, a, b, c, in[4] + 0x4bdecfa9, 11);
  step<F3>(c, d, a, b, in[7] + 0xf6bb4b60, 16);
  step<F3>(b, c, d, a, in[10] + 0xbebfbc70, 23);
  step<F3>(a, b, c, d, in[13] + 0x289b7ec6, 4);
  step<F3>(d, a, b, c, in[0] + 0xeaa127fa, 11);
  step<F3>(c, d, a, b, in[3] + 0xd4ef3085, 16);
  step<F3>(b, c, d, a, in[6] + 0x04881d05, 23);
  step<F3>(a, b, c, d, in[9] + 0xd9d4d039, 4);
  step<F3>(d, a, b, c, in[12] + 0xe6db99e5, 11);
  step<F3>(c, d, a, b, in[15] + 0x1fa27cf8, 16);
  step<F3>(b, c, d, a, in[2] + 0xc4ac5665, 23);

  step<F4>(a, b, c, d, in[0] + 0xf4292244, 6);
  step<F4>(d, a, b, c, in[7] + 0x432aff97, 10);
  step<F4>(c, d, a, b, in[14] + 0xab9423a7, 15);
  step<F4>(b, c, d, a, in[5] + 0xfc93a039, 21);
  step<F4>(a, b, c, d, in[12] + 0x655b59c3, 6);
  step<F4>(d, a, b, c, in[3] + 0x8f0ccc92, 10);
  step<F4>(c, d, a, b, in[10] + 0xffeff47d, 15);
  step<F4>(b, c, d, a, in[1] + 0x85845dd1, 21);
  step<F4>(a, b, c, d, in[8] + 0x6fa87e4f, 6);
  step<F4>(d, a, b, c, in[15] + 0xfe2ce6e0, 10);
  step<F4>(c, d, a, b, in[6] + 0xa3014314, 15);
  step<F4>(b, c, d, a, in[13] + 0x4e0811a1, 21);
  step<F4>(a, b, c, d, in[4] + 0xf7537e82, 6);
  step<F4>(d, a, b, c, in[11] + 0xbd3af235, 10);
  step<F4>(c, d, a, b, in[2] + 0x2ad7d2bb, 15);
  step<F4>(b, c, d, a, in[9] + 0xeb86d391, 21);

  // Adding the previous state chains this block to those before it; the sums wrap modulo 2^32 as
  // intended.
  buf[0] += a;
  buf[1] += b;
  buf[2] += c;
  buf[3] += d;
}

// Compresses the context's block buffer. The block holds little-endian words;
// a big-endian host swaps them on the way.
void transform_block(md5_ctx* ctx) {
  uint32_t words[16];
  if (ctx->doByteReverse) {
    for (int i = 0; i < 16; i++) words[i] = get_le32(ctx->in + 4 * i);
  } else {
    memcpy(words, ctx->in, 64);
  }
  transform(ctx->buf, words);
}

}  // namespace

void md5_init(md5_ctx* ctx) {
  ctx->buf[0] = 0x67452301;
  ctx->buf[1] = 0xefcdab89;
  ctx->buf[2] = 0x98badcfe;
  ctx->buf[3] = 0x10325476;
  ctx->bits[0] = 0;
  ctx->bits[1] = 0;
  ctx->doByteReverse = host_is_big_endian() ? 1 : 0;
}

void md5_update(md5_ctx* ctx, const void* data, size_t len) {
  if (len == 0) return;  // data may be null then
  const unsigned char* p = static_cast<const unsigned char*>(data);
  // Must be read before the count is raised. After 70 bytes bits[0] is 560, which gives 70 and,
  // modulo 64, 6 bytes waiting in the block.
  uint32_t used = (ctx->bits[0] >> 3) & 0x3f;  // bytes already in the block
  // Joins both halves so that a carry out of the low word reaches the high one.
  uint64_t bits = (uint64_t(ctx->bits[1]) << 32 | ctx->bits[0]) + (uint64_t(len) << 3);
  ctx->bits[0] = uint32_t(bits);
  ctx->bits[1] = uint32_t(bits >> 32);

  if (used) {
    size_t room = 64 - used;
    // When len equals room the block is full and is compressed below, so between calls the buffer
    // holds at most 63 bytes. md5_final relies on that for its 0x80 byte.
    if (len < room) {
      memcpy(ctx->in + used, p, len);
      return;
    }
    memcpy(ctx->in + used, p, room);
    transform_block(ctx);
    p += room;
    len -= room;
  }
  while (len >= 64) {
    memcpy(ctx->in, p, 64);
    transform_block(ctx);
    p += 64;
    len -= 64;
  }
  // Keeps the remaining 0 to 63 bytes for the next call; the bit count already includes them.
  memcpy(ctx->in, p, len);
}

// Hashes v as four big-endian bytes, so the digest is the same on every host.
void md5_update32(md5_ctx* ctx, uint32_t v) {
  unsigned char b[4];
  put_be32(b, v);
  md5_update(ctx, b, 4);
}

void md5_final(unsigned char digest[16], md5_ctx* ctx) {
  uint32_t used = (ctx->bits[0] >> 3) & 0x3f;
  unsigned char* p = ctx->in + used;
  *p++ = 0x80;
  uint32_t room = 64 - 1 - used;
  // The bit count needs the block's last 8 bytes. With 55 bytes used room is 8 and it just fits;
  // with 56 room is 7, so this block is zero-filled and compressed, and the count goes into
  // another.
  if (room < 8) {
    memset(p, 0, room);
    transform_block(ctx);
    memset(ctx->in, 0, 56);
  } else {
    memset(p, 0, room - 8);
  }
  // The bit count, low word first, each word little-endian.
  for (int i = 0; i < 2; i++)
    for (int k = 0; k < 4; k++) ctx->in[56 + 4 * i + k] = static_cast<unsigned char>(ctx->bits[i] >> (8 * k));
  transform_block(ctx);
  for (int i = 0; i < 4; i++)
    for (int k = 0; k < 4; k++) digest[4 * i + k] = static_cast<unsigned char>(ctx->buf[i] >> (8 * k));
  // The context must pass through md5_init before it is used again, since zeros are not the
  // starting state.
  memset(ctx, 0, sizeof *ctx);
}

// Takes the context as void*, so ctx must really point to an initialised md5_ctx.
void md5_progress(void* ctx, const void* data, size_t len) {
  md5_update(static_cast<md5_ctx*>(ctx), data, len);
}

}  // namespace pm
