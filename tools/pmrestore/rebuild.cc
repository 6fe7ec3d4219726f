/*
 * Splits a stream of expanded payload at the target members' offsets, compresses the member ranges
 * and passes everything to the sink in file order. payload() sends a member either through enc_
 * straight to the sink, or into an item that work() compresses on a pool thread. Items wait in
 * held_, along with plain bytes that follow them, until drain() emits them from the front. Workers
 * only record errors in their item; emit_item() acts on them on the calling thread. finish() must
 * follow the last payload().
 */
#include "rebuild.h"

#include <algorithm>

#include "fatal.h"

namespace pm {

namespace {
// A worker feeds its encoder in pieces of this size, so that an output
// growing past the member's length is seen early.
constexpr size_t kEncodePiece = 64u << 10;
constexpr int kMaxWorkers = 3;
}  // namespace

member_rebuilder::member_rebuilder(package_sink& sink, const pakmorph& pm, int workers)
    : sink_(sink), pm_(pm), want_workers_(workers) {
  if (want_workers_ < 0) want_workers_ = pool_threads(kMaxWorkers);
}

// held_ owns the items that workers hold by pointer, so the threads end before it is destroyed.
member_rebuilder::~member_rebuilder() { workers_.stop(); }

bool member_rebuilder::pooled(const tgtmember& m) {
  uint32_t kind = method_kind(m.method);
  if ((kind != kMemberGzip && kind != kMemberBzip2) || m.explen > kJobMax) return false;
  // Threads start at the first member that can use them, and just one attempt is made: if none
  // came up, size() stays 0 and members are compressed in line.
  if (want_workers_ > 0) {
    workers_.start(want_workers_);
    want_workers_ = 0;
  }
  return workers_.size() > 0;
}

void member_rebuilder::work(std::span<item* const> batch) {
  bool together = false;
  if (batch.size() > 1) {
    std::vector<member_batch_job> jobs;
    for (item* it : batch) jobs.push_back({it->m->method, it->m->params, it->m->complen, it->in, &it->out});
    together = member_encode_batch(jobs);
  }
  for (item* it : batch) {
    // A shared run leaves the length unchecked here; emit_item() compares it with complen.
    if (together) std::vector<unsigned char>().swap(it->in);
    else compress_item(*it);
  }
  {
    // Set last, under the mutex: once drain() has seen done, emit_item() can read the item's
    // output and flags without a lock.
    std::lock_guard<std::mutex> lock(mutex_);
    for (item* it : batch) it->done = true;
  }
  done_.notify_all();
}

void member_rebuilder::compress_item(item& it) {
  const tgtmember& m = *it.m;
  std::unique_ptr<member_encoder> enc = member_encoder::make(m.method, m.params, m.complen);
  if (!enc) {
    it.no_encoder = true;
    return;
  }
  auto fail = [&] {
    it.failed = true;
    if (const char* why = enc->error()) it.why = why;
  };
  size_t at = 0;
  // Contents of 150 KiB go in as 64, 64 and 22 KiB. Empty contents still make one put of 0 bytes
  // before finish().
  do {
    size_t n = std::min(kEncodePiece, it.in.size() - at);
    if (!enc->put({it.in.data() + at, n}, it.out)) return fail();
    if (it.out.size() > m.complen) {
      it.overflow = true;
      return;
    }
    at += n;
  } while (at < it.in.size());
  if (!enc->finish(it.out)) return fail();
  if (it.out.size() > m.complen) it.overflow = true;
  std::vector<unsigned char>().swap(it.in);
}

void member_rebuilder::cannot_start(const tgtmember& m) const {
  fatal("%s: cannot start the compressor of the file at %u (%s)\n", pm_.name.c_str(), m.offset,
        method_kind(m.method) == kMemberGzip && method_engine(m.method) == kEngineGzip
            ? "the gzip program is missing"
            : "out of memory");
}

void member_rebuilder::failed(const tgtmember& m, const char* why) const {
  if (why)
    fatal("%s: corrupt delta: the file at %u cannot be rebuilt (%s)\n", pm_.name.c_str(), m.offset, why);
  fatal("%s: compressing the file at %u failed\n", pm_.name.c_str(), m.offset);
}

void member_rebuilder::too_large(const tgtmember& m) const {
  fatal("%s: the compressed file rebuilt at %u is larger than the %u bytes the delta says\n",
        pm_.name.c_str(), m.offset, m.complen);
}

void member_rebuilder::check_length(const tgtmember& m, uint64_t produced) const {
  if (produced != m.complen)
    fatal("%s: the compressed file rebuilt at %u is %llu bytes, the delta says %u\n", pm_.name.c_str(),
          m.offset, static_cast<unsigned long long>(produced), m.complen);
}

void member_rebuilder::emit(const tgtmember& m) {
  produced_ += out_.size();
  // Checked before the sink gets the bytes, so output past the recorded length is not passed on.
  if (produced_ > m.complen) too_large(m);
  sink_.payload(out_.data(), out_.size());
  out_.clear();
}

void member_rebuilder::emit_item(item& it) {
  if (!it.m) return sink_.payload(it.in.data(), it.in.size());
  const tgtmember& m = *it.m;
  if (it.no_encoder) cannot_start(m);
  if (it.failed) failed(m, it.why.empty() ? nullptr : it.why.c_str());
  if (it.overflow) too_large(m);
  check_length(m, it.out.size());
  sink_.payload(it.out.data(), it.out.size());
}

void member_rebuilder::drain(bool all, uint64_t more) {
  while (!held_.empty()) {
    item& front = *held_.front();
    if (front.m) {
      if (!front.queued) break;  // still taking its contents (the last one)
      std::unique_lock<std::mutex> lock(mutex_);
      if (!front.done) {
        // With 12 MiB held, a 3 MiB member asks for 6 more; 18 exceeds the limit of 16, so the
        // front is waited for. Items already done are emitted whatever the total.
        if (!all && held_bytes_ + more <= kInFlight) break;
        done_.wait(lock, [&front] { return front.done; });
      }
    }
    emit_item(front);
    held_bytes_ -= front.weight;
    held_.pop_front();
  }
}

void member_rebuilder::plain(const unsigned char* p, size_t n) {
  // With nothing held there is no order to keep, so the bytes skip the copy. Otherwise they join
  // the plain item at the back, or start one behind a member.
  if (held_.empty()) return sink_.payload(p, n);
  if (held_.back()->m) {
    held_.push_back(std::make_unique<item>());
    held_.back()->done = true;
  }
  item& it = *held_.back();
  it.in.insert(it.in.end(), p, p + n);
  it.weight += n;
  held_bytes_ += n;
  drain(false);
}

void member_rebuilder::payload(const void* buf, size_t len) {
  const auto* p = static_cast<const unsigned char*>(buf);
  const std::vector<tgtmember>& ms = pm_.tgtmembers;
  while (len > 0) {
    // Calls may split the stream anywhere. For a member at 100 with 50 expanded bytes, a first
    // call of 200 bytes yields 100 plain, 50 member and 50 plain. next_ only moves forward, so
    // members must be sorted by offset and must not overlap.
    if (next_ == ms.size() || pos_ < ms[next_].offset) {
      size_t n = len;
      if (next_ < ms.size()) n = size_t(std::min<uint64_t>(n, ms[next_].offset - pos_));
      plain(p, n);
      p += n, len -= n, pos_ += n;
      continue;
    }
    const tgtmember& m = ms[next_];
    if (!enc_ && !gathering_) {
      if (pooled(m)) {
        // Room is made before the item is added, counting its full weight although its contents
        // are yet to come.
        drain(false, 2 * uint64_t(m.explen));
        held_.push_back(std::make_unique<item>());
        gathering_ = held_.back().get();
        gathering_->m = &m;
        gathering_->in.reserve(m.explen);
        gathering_->weight = 2 * uint64_t(m.explen);
        held_bytes_ += gathering_->weight;
      } else {
        // The in-line encoder writes directly to the sink, so everything held before this member
        // has to be out first.
        drain(true);
        enc_ = member_encoder::make(m.method, m.params, m.complen);
        if (!enc_) cannot_start(m);
        produced_ = 0;
      }
    }
    // The end is computed in 64 bits, so that an offset near the 32-bit limit cannot wrap.
    size_t n = size_t(std::min<uint64_t>(len, uint64_t(m.offset) + m.explen - pos_));
    if (gathering_) {
      gathering_->in.insert(gathering_->in.end(), p, p + n);
    } else {
      if (!enc_->put({p, n}, out_)) failed(m, enc_->error());
      emit(m);
    }
    p += n, len -= n, pos_ += n;
    if (pos_ == uint64_t(m.offset) + m.explen) {
      if (gathering_) {
        // From the push until done is set, the item's contents and output belong to the worker;
        // this thread must not touch them.
        gathering_->queued = true;
        workers_.push(gathering_);
        gathering_ = nullptr;
      } else {
        if (!enc_->finish(out_)) failed(m, enc_->error());
        emit(m);
        check_length(m, produced_);
        enc_.reset();
      }
      next_++;
    }
  }
  drain(false);
}

void member_rebuilder::finish() {
  drain(true);
  // A payload that stops inside a member, or before one, leaves next_ short of the end and is
  // caught here; drain() leaves a half-gathered member unsent.
  if (next_ != pm_.tgtmembers.size()) fatal("%s: corrupt delta: target member out of range\n", pm_.name.c_str());
}

}  // namespace pm
