/*
 * Feeds bytes through a compressing stream into a malloc'd buffer and gives that buffer to the
 * caller once the stream is closed. Finishing releases the stream, so a later write or second
 * finish stops with the stored message.
 */
#include "growbuf.h"

#include <climits>
#include <cstdlib>

#include "fatal.h"

namespace pm {

growbuf_writer::growbuf_writer(int comp, const char* failed) : failed_(failed) {
  f_.reset(cfile_open('w', CFILE_SRC_GROWBUF, &block_, comp, CFILE_NOLIMIT, nullptr, nullptr));
  if (!f_) fatal("%s", failed_);
}

growbuf_writer::~growbuf_writer() {
  f_.reset();
  free(block_);
}

void growbuf_writer::write(const unsigned char* p, size_t n) {
  while (n > 0) {
    int k = int(n < size_t(INT_MAX) ? n : size_t(INT_MAX));
    if (!f_ || f_->write(f_.get(), p, k) != k) fatal("%s", failed_);
    p += k;
    n -= size_t(k);
  }
}

malloc_bytes growbuf_writer::finish(uint32_t* len) {
  if (!f_) fatal("%s", failed_);
  cfile* f = f_.release();
  int n = f->close(f);
  malloc_bytes out(block_);
  // The buffer now belongs to out, so the destructor frees null, and a throwing fatal below still
  // releases it.
  block_ = nullptr;
  if (n < 0) fatal("%s", failed_);
  *len = uint32_t(n);
  return out;
}

std::vector<unsigned char> growbuf_writer::finish_vector() {
  uint32_t len = 0;
  malloc_bytes b = finish(&len);
  return std::vector<unsigned char>(b.get(), b.get() + len);
}

}  // namespace pm
