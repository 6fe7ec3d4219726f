/*
 * Checks on a worker thread that recompressing plain bytes yields a given compressed stream.
 * Callers append chunks of both streams to one queue under mutex_; the worker takes them in order,
 * collects stored bytes in stored_ and feeds plain ones to a compressor, whose output comes back
 * through compressed_progress into made_. Both buffers meet in compare(), on the worker's side, so
 * no lock guards them. The first failure sets failed_, which turns later input away. Input must be
 * complete before result(), which ends the queue.
 */
#include "payload_proof.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace pm {

namespace {

constexpr size_t kPiece = 1u << 20;  // largest piece handed to the compressor

std::string with_number(const char* fmt, unsigned long long v) {
  char line[160];
  snprintf(line, sizeof line, fmt, v);
  return line;
}

}  // namespace

payload_proof::payload_proof(int comp, size_t max_queued, bool stored_unbounded)
    : comp_(comp), max_queued_(max_queued), stored_unbounded_(stored_unbounded) {
  worker_ = std::make_unique<worker_thread>([this] { work(); });
  // Without a thread nobody else would set done_, and result() would wait forever; failed_ makes
  // later input return at once.
  if (!worker_->started()) {
    why_ = "no thread could be started for recompressing";
    failed_ = true;
    done_ = true;
  }
}

payload_proof::~payload_proof() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    failed_ = true;  // the worker drops what is left
  }
  more_.notify_all();
  worker_->join();
}

void payload_proof::stored_progress(void* proof, const void* buf, size_t len) {
  static_cast<payload_proof*>(proof)->stored(buf, len);
}

void payload_proof::plain_progress(void* proof, const void* buf, size_t len) {
  static_cast<payload_proof*>(proof)->plain(buf, len);
}

void payload_proof::stored(const void* buf, size_t len) { put(true, buf, len); }
void payload_proof::plain(const void* buf, size_t len) { put(false, buf, len); }

// Held chunks neither wait for room nor add to queued_, so max_queued does not bound them.
void payload_proof::plain_held(const unsigned char* buf, size_t len) {
  if (len == 0 || failed_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    chunk c;
    c.stored = false;
    c.held = buf;
    c.heldlen = len;
    queue_.push_back(std::move(c));
  }
  more_.notify_one();
}

void payload_proof::put(bool stored, const void* buf, size_t len) {
  if (len == 0 || failed_) return;
  const auto* p = static_cast<const unsigned char*>(buf);
  std::unique_lock<std::mutex> lock(mutex_);
  const bool counted = !(stored && stored_unbounded_);
  // The limit is tested before the piece is added, so one call may overshoot it: with 1 MiB
  // allowed and one byte less queued, a 3 MiB piece still goes in whole.
  if (counted) room_.wait(lock, [&] { return queued_ < max_queued_ || failed_; });
  if (failed_) return;
  // Small pieces in a row of the same side go into one chunk.
  if (!queue_.empty() && queue_.back().stored == stored && !queue_.back().held &&
      queue_.back().bytes.size() < kPiece) {
    queue_.back().bytes.insert(queue_.back().bytes.end(), p, p + len);
  } else {
    queue_.push_back(chunk{stored, std::vector<unsigned char>(p, p + len)});
  }
  if (counted) queued_ += len;
  lock.unlock();
  more_.notify_one();
}

std::string payload_proof::result() {
  std::unique_lock<std::mutex> lock(mutex_);
  ended_ = true;
  more_.notify_all();
  // done_ stays set, so a repeated call returns the same text without waiting.
  room_.wait(lock, [&] { return done_; });
  return why_;
}

// Called from the worker's side only, so the unlocked test is enough to keep the first reason. It
// takes mutex_ itself and must not be called with that held.
void payload_proof::fail(std::string why) {
  if (failed_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  why_ = std::move(why);
  failed_ = true;
  room_.notify_all();
}

void payload_proof::compressed_progress(void* proof, const void* buf, size_t len) {
  auto* self = static_cast<payload_proof*>(proof);
  if (self->failed_) return;
  const auto* p = static_cast<const unsigned char*>(buf);
  self->made_.insert(self->made_.end(), p, p + len);
  self->compare();
}

// Compares what both sides have, drops it, and fails on the first byte that
// differs or when one side runs too far ahead.
void payload_proof::compare() {
  size_t n = std::min(stored_.size() - stored_pos_, made_.size() - made_pos_);
  const unsigned char* a = stored_.data() + stored_pos_;
  const unsigned char* b = made_.data() + made_pos_;
  if (n > 0 && memcmp(a, b, n) != 0) {
    // The reported position counts from zero over the whole payload: 100 bytes matched earlier and
    // a difference at index 3 give byte 103.
    size_t at = size_t(std::mismatch(a, a + n, b).first - a);
    return fail(with_number("recompressing gives other bytes from byte %llu of the payload on",
                            static_cast<unsigned long long>(matched_ + at)));
  }
  matched_ += n;
  stored_pos_ += n;
  made_pos_ += n;
  // Erasing at the front moves the remaining bytes, so it is put off until more than kPiece bytes
  // have been compared.
  auto compact = [](std::vector<unsigned char>& v, size_t& pos) {
    if (pos == v.size()) {
      v.clear();
      pos = 0;
    } else if (pos > kPiece) {
      v.erase(v.begin(), v.begin() + ptrdiff_t(pos));
      pos = 0;
    }
  };
  compact(stored_, stored_pos_);
  compact(made_, made_pos_);
  if (stored_.size() - stored_pos_ > kMaxLag || made_.size() - made_pos_ > kMaxLag)
    fail(with_number("recompressing does not keep pace with the stored payload (byte %llu)",
                     static_cast<unsigned long long>(matched_)));
}

void payload_proof::work() {
  writer_.reset(cfile_open('w', CFILE_SRC_DISCARD, nullptr, comp_, CFILE_NOLIMIT,
                           compressed_progress, this));
  // The loop still runs after this failure, to empty the queue; its failed_ test keeps the null
  // writer_ from being used.
  if (!writer_) fail("its compression cannot be set up for recompressing");
  for (;;) {
    chunk c;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      more_.wait(lock, [&] { return !queue_.empty() || ended_; });
      // An empty queue here means ended_ is set, so everything queued before result() is still
      // worked through.
      if (queue_.empty()) break;
      c = std::move(queue_.front());
      queue_.pop_front();
      // Mirrors the count in put(); a held chunk subtracts 0, as its bytes vector is empty.
      if (!(c.stored && stored_unbounded_)) queued_ -= c.bytes.size();
    }
    room_.notify_one();
    if (failed_) continue;
    if (c.stored) {
      stored_.insert(stored_.end(), c.bytes.begin(), c.bytes.end());
      compare();
      continue;
    }
    const unsigned char* p = c.held ? c.held : c.bytes.data();
    const size_t len = c.held ? c.heldlen : c.bytes.size();
    for (size_t off = 0; off < len && !failed_;) {
      int n = int(std::min(len - off, kPiece));
      if (writer_->write(writer_.get(), p + off, n) != n)
        fail("recompressing the payload failed");
      off += size_t(n);
    }
  }
  if (!failed_) {
    // Closing flushes the compressor's last output through the callback, so leftovers can be
    // judged only afterwards. writer_ gives up the handle first because close() ends it.
    cfile* w = writer_.release();
    if (w->close(w) == -1) fail("recompressing the payload failed");
  }
  writer_.reset();
  if (!failed_) {
    compare();
    // At most one side has a remainder, since compare() has just dropped the length they share.
    size_t extra_stored = stored_.size() - stored_pos_, extra_made = made_.size() - made_pos_;
    if (extra_stored > 0)
      fail(with_number("recompressing gives %llu bytes fewer than stored",
                       static_cast<unsigned long long>(extra_stored)));
    else if (extra_made > 0)
      fail(with_number("recompressing gives %llu bytes more than stored",
                       static_cast<unsigned long long>(extra_made)));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  done_ = true;
  room_.notify_all();
}

std::string prove_payload(int comp, const unsigned char* stored, size_t storedlen,
                          const unsigned char* plain, size_t plainlen) {
  payload_proof proof(comp);
  // The stored bytes go along with the uncompressed ones in proportion, so
  // that neither side waits far ahead of the other.
  size_t sent = 0;
  for (size_t off = 0; off < plainlen && !proof.failed(); off += kPiece) {
    size_t n = std::min(kPiece, plainlen - off);
    // Stored bytes run up to one piece ahead of their share: for 2 MiB stored and 4 MiB plain, the
    // first round sends 0.5 + 1 = 1.5 MiB and the second reaches the cap of 2 MiB.
    size_t due = std::min(storedlen, size_t((off + n) * double(storedlen) / double(plainlen)) + kPiece);
    if (due > sent) proof.stored(stored + sent, due - sent);
    sent = std::max(sent, due);
    proof.plain(plain + off, n);
  }
  // With no plain bytes the loop never runs, and all the stored bytes are sent here.
  if (sent < storedlen && !proof.failed()) proof.stored(stored + sent, storedlen - sent);
  return proof.result();
}

}  // namespace pm
