#include "sink.h"

#include <algorithm>
#include <climits>

#include "fatal.h"

namespace pm {

[[noreturn]] void package_sink::too_large() const {
  fatal("%s: rebuilt package larger than the %llu bytes the delta declares\n", name_,
        static_cast<unsigned long long>(limit_));
}

void package_sink::count(size_t len) {
  if (len > limit_ - total_) too_large();
  total_ += len;
}

void package_sink::written(void* self, const void* data, size_t len) {
  auto* s = static_cast<package_sink*>(self);
  s->count(len);
  md5_update(s->md5_, data, len);
}

void package_sink::set_limit(uint64_t limit, bool exact, const char* name) {
  limit_ = limit;
  exact_ = exact;
  name_ = name;
}

void package_sink::check_size() const {
  if (exact_ && total_ != limit_)
    fatal("%s: rebuilt package is %llu bytes, not the %llu the delta declares\n", name_,
          static_cast<unsigned long long>(total_), static_cast<unsigned long long>(limit_));
}

void package_sink::raw(const void* buf, size_t len, bool digest) {
  count(len);  // before the bytes go out
  if (len > 0 && fwrite(buf, len, 1, out_) != 1) fatal("write error\n");
  if (digest) md5_update(md5_, buf, len);
}

void package_sink::start_payload(int comp, uint32_t rawlen) {
  comp_ = comp;
  rawleft_ = rawlen;
  if (rawleft_ == 0) open_compressor("payload write error\n");
}

void package_sink::open_compressor(const char* failed) {
  // The compressor itself refuses to write past the limit, so that not a
  // byte beyond it reaches the file.
  uint64_t room = std::min<uint64_t>(limit_ - total_, uint64_t(CFILE_NOLIMIT) - 1);
  writer_.reset(cfile_open('w', CFILE_SRC_STDIO, out_, comp_,
                           limit_ == UINT64_MAX ? CFILE_NOLIMIT : uint32_t(room), written, this));
  if (!writer_) fatal("%s", failed);
}

void package_sink::write_failed() const {
  if (limit_ != UINT64_MAX && limit_ - total_ < uint64_t(CFILE_BUFLEN) * 2) too_large();
  fatal("write error\n");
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
    if (writer_->write(writer_.get(), p, n) != n) write_failed();
    p += n;
    len -= size_t(n);
  }
}

void package_sink::finish_payload() {
  if (!writer_) return;
  cfile* w = writer_.release();
  if (w->close(w) == -1) write_failed();
}

}  // namespace pm
