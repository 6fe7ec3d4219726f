/*
 * Moves a reader's bytes from one thread to another through a bounded queue, with one mutex and
 * two condition variables: ready_ wakes the consumer, room_ the producer. work() opens the reader
 * and fills queue_; read() copies out of cur_ and has next_chunk() swap in the next chunk. Emptied
 * buffers return through spare_ for reuse. Without a running worker, read() calls the reader
 * directly.
 */
#include "readahead.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace pm {

// chunk_ must stay declared before most_chunks_, which divides by it. It is capped at INT_MAX
// because work() passes it as an int. A chunk of 4 with most 10 allows 2 queued chunks; most 3
// still allows 1.
read_ahead::read_ahead(std::function<cfile*()> open, size_t chunk, size_t most, bool threaded)
    : open_(std::move(open)), chunk_(std::clamp<size_t>(chunk, 1, INT_MAX)),
      most_chunks_(std::max<size_t>(1, most / chunk_)) {
  parent_.src = CFILE_SRC_DISCARD;
  parent_.handle = this;
  parent_.read = parent_read;
  parent_.unread = [](cfile*, const void*, int) { return -1; };
  stream_.reset(cfile_open('r', CFILE_SRC_STREAM, &parent_, CFILE_Z_NONE, CFILE_NOLIMIT, nullptr,
                           nullptr));
  // Off this thread's processor from the start: it reads at once, and so
  // does this thread.
  if (threaded) worker_ = std::make_unique<worker_thread>([this] { work(); }, true);
  if (worker_ && worker_->started()) return;
  worker_.reset();
  reader_.reset(open_());
  open_done_ = true;
}

read_ahead::~read_ahead() {
  {
    // Set under the mutex, so that a worker about to sleep on room_ cannot miss it. The worker
    // must be gone before the members it uses are destroyed.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  room_.notify_all();
  worker_.reset();
  stream_.reset();
}

int read_ahead::parent_read(cfile* f, void* buf, int len) {
  return static_cast<read_ahead*>(f->handle)->read(buf, len);
}

void read_ahead::work() {
  cfile* r = open_();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reader_.reset(r);
    open_done_ = true;
    ended_ = !r;
  }
  ready_.notify_all();
  if (!r) return;
  for (;;) {
    std::vector<unsigned char> piece;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      room_.wait(lock, [this] { return stopping_ || queue_.size() < most_chunks_; });
      if (stopping_) return;
      if (!spare_.empty()) {
        piece = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    // A spare buffer may have been shrunk to a short read's length, so it is brought back to full
    // size.
    piece.resize(chunk_);
    // A reader may return less than asked before its end: a chunk is
    // handed over as it comes.
    int n = r->read(r, piece.data(), int(chunk_));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (n > 0) {
        piece.resize(size_t(n));
        queue_.push_back(std::move(piece));
      } else {
        ended_ = true;
        failed_ = n < 0;
      }
    }
    ready_.notify_one();
    if (n <= 0) return;
  }
}

bool read_ahead::opened() {
  std::unique_lock<std::mutex> lock(mutex_);
  ready_.wait(lock, [this] { return open_done_; });
  return reader_ != nullptr;
}

bool read_ahead::next_chunk() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!cur_.empty()) spare_.push_back(std::move(cur_));
  cur_ = {};
  cur_at_ = 0;
  // Queued chunks win over ended_, so bytes read before a failure are still delivered first.
  ready_.wait(lock, [this] { return !queue_.empty() || ended_; });
  if (queue_.empty()) return false;
  cur_ = std::move(queue_.front());
  queue_.pop_front();
  lock.unlock();
  room_.notify_one();
  return true;
}

int read_ahead::read(void* buf, int len) {
  if (len < 0) return -1;
  if (!worker_) {
    if (!reader_) return -1;
    return reader_->read(reader_.get(), buf, len);
  }
  auto* out = static_cast<unsigned char*>(buf);
  int got = 0;
  while (got < len) {
    if (cur_at_ == cur_.size() && !next_chunk()) {
      std::lock_guard<std::mutex> lock(mutex_);
      // With chunks of 4 and 2 bytes, a read of 8 gives 6 and the next gives 0. A failed open()
      // sets ended_ but not failed_, hence the test of reader_.
      return failed_ || !reader_ ? -1 : got;
    }
    size_t n = std::min(cur_.size() - cur_at_, size_t(len - got));
    memcpy(out + got, cur_.data() + cur_at_, n);
    cur_at_ += n;
    got += int(n);
  }
  return got;
}

}  // namespace pm
