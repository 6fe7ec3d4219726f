#include "databuf.h"

#include <algorithm>

#include "fatal.h"

namespace pm {

void bufappend(databuf& b, const void* p, size_t len) {
  if (len == 0) return;
  if (len > UINT32_MAX || b.len + len > UINT32_MAX) fatal("cpio archive to big\n");
  const unsigned char* bytes = static_cast<const unsigned char*>(p);
  b.len += len;
  if (b.feed) {
    b.feed(bytes, len);
    return;
  }
  size_t need = b.data.size() + len;
  if (need > b.data.capacity()) {
    // Whole steps, and at least doubling, so that filling a buffer of n
    // bytes copies O(n) bytes rather than O(n^2 / step).
    size_t want = (need + kDataBufStep - 1) / kDataBufStep * kDataBufStep;
    b.data.reserve(std::max(want, 2 * b.data.capacity()));
  }
  b.data.insert(b.data.end(), bytes, bytes + len);
}

void bufappend_zeros(databuf& b, size_t n) {
  static const unsigned char kZeros[4] = {};
  while (n > 0) {
    size_t k = n < sizeof kZeros ? n : sizeof kZeros;
    bufappend(b, kZeros, k);
    n -= k;
  }
}

}  // namespace pm
