// The header of a gzip member (RFC 1952), as stored ahead of its deflate data.
#ifndef PAKMORPH_LIB_GZIP_HEADER_H_
#define PAKMORPH_LIB_GZIP_HEADER_H_

#include <cstddef>
#include <cstring>
#include <initializer_list>

namespace pm {

// The length of the gzip member header at the start of p[0..len): magic,
// deflate method, flags without reserved bits, and the optional extra field,
// name, comment and header CRC that the flags announce. 0 when p does not
// start with a whole header.
inline size_t gzip_header_len(const unsigned char* p, size_t len) {
  constexpr unsigned char kHcrc = 2, kExtra = 4, kName = 8, kComment = 16;
  if (len < 10 || p[0] != 0x1f || p[1] != 0x8b || p[2] != 8 || (p[3] & 0xe0)) return 0;
  const unsigned char flags = p[3];
  size_t at = 10;
  if (flags & kExtra) {
    if (len - at < 2) return 0;
    size_t xlen = size_t(p[at]) | size_t(p[at + 1]) << 8;
    if (len - at - 2 < xlen) return 0;
    at += 2 + xlen;
  }
  for (unsigned char f : {kName, kComment}) {
    if (!(flags & f)) continue;
    const void* z = memchr(p + at, 0, len - at);
    if (!z) return 0;
    at = size_t(static_cast<const unsigned char*>(z) - p) + 1;
  }
  if (flags & kHcrc) {
    if (len - at < 2) return 0;
    at += 2;
  }
  return at;
}

}  // namespace pm

#endif  // PAKMORPH_LIB_GZIP_HEADER_H_
