#include "rebuild.h"

#include <algorithm>

#include "fatal.h"

namespace pm {

void member_rebuilder::emit(const tgtmember& m) {
  produced_ += out_.size();
  if (produced_ > m.complen)
    fatal("%s: the compressed file rebuilt at %u is larger than the %u bytes the delta says\n",
          pm_.name.c_str(), m.offset, m.complen);
  sink_.payload(out_.data(), out_.size());
  out_.clear();
}

void member_rebuilder::failed(const tgtmember& m) const {
  if (const char* why = enc_->error())
    fatal("%s: corrupt delta: the file at %u cannot be rebuilt (%s)\n", pm_.name.c_str(), m.offset, why);
  fatal("%s: compressing the file at %u failed\n", pm_.name.c_str(), m.offset);
}

void member_rebuilder::payload(const void* buf, size_t len) {
  const auto* p = static_cast<const unsigned char*>(buf);
  const std::vector<tgtmember>& ms = pm_.tgtmembers;
  while (len > 0) {
    if (next_ == ms.size() || pos_ < ms[next_].offset) {
      size_t n = len;
      if (next_ < ms.size()) n = size_t(std::min<uint64_t>(n, ms[next_].offset - pos_));
      sink_.payload(p, n);
      p += n, len -= n, pos_ += n;
      continue;
    }
    const tgtmember& m = ms[next_];
    if (!enc_) {
      enc_ = member_encoder::make(m.method, m.params, m.complen);
      if (!enc_)
        fatal("%s: cannot start the compressor of the file at %u (%s)\n", pm_.name.c_str(),
              m.offset, method_kind(m.method) == kMemberGzip && method_engine(m.method) == kEngineGzip
                            ? "the gzip program is missing"
                            : "out of memory");
      produced_ = 0;
    }
    size_t n = size_t(std::min<uint64_t>(len, uint64_t(m.offset) + m.explen - pos_));
    if (!enc_->put({p, n}, out_)) failed(m);
    emit(m);
    p += n, len -= n, pos_ += n;
    if (pos_ == uint64_t(m.offset) + m.explen) {
      if (!enc_->finish(out_)) failed(m);
      emit(m);
      if (produced_ != m.complen)
        fatal("%s: the compressed file rebuilt at %u is %llu bytes, the delta says %u\n",
              pm_.name.c_str(), m.offset, static_cast<unsigned long long>(produced_), m.complen);
      enc_.reset();
      next_++;
    }
  }
}

void member_rebuilder::finish() const {
  if (next_ != pm_.tgtmembers.size()) fatal("%s: corrupt delta: target member out of range\n", pm_.name.c_str());
}

}  // namespace pm
