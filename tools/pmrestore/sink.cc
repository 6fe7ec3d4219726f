#include "sink.h"

#include <algorithm>
#include <climits>

#include "fatal.h"

namespace pm {

void package_sink::raw(const void* buf, size_t len, bool digest) {
  if (len > 0 && fwrite(buf, len, 1, out_) != 1) fatal("write error\n");
  if (digest) md5_update(md5_, buf, len);
}

void package_sink::start_payload(int comp, uint32_t rawlen) {
  comp_ = comp;
  rawleft_ = rawlen;
  if (rawleft_ == 0) open_compressor("payload write error\n");
}

void package_sink::open_compressor(const char* failed) {
  writer_.reset(cfile_open('w', CFILE_SRC_STDIO, out_, comp_, CFILE_NOLIMIT, md5_progress, md5_));
  if (!writer_) fatal("%s", failed);
}

void package_sink::payload(const void* buf, size_t len) {
  const auto* p = static_cast<const unsigned char*>(buf);
  if (rawleft_ > 0) {
    size_t n = std::min<size_t>(len, rawleft_);
    raw(p, n);
    p += n;
    len -= n;
    rawleft_ -= uint32_t(n);
    if (rawleft_ > 0) return;
    open_compressor("payload re-open error\n");
  }
  while (len > 0) {
    int n = int(std::min<size_t>(len, INT_MAX));
    if (writer_->write(writer_.get(), p, n) != n) fatal("write error\n");
    p += n;
    len -= size_t(n);
  }
}

void package_sink::finish_payload() {
  if (!writer_) return;
  cfile* w = writer_.release();
  if (w->close(w) == -1) fatal("write error\n");
}

}  // namespace pm
