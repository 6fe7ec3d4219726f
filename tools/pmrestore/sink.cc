/*
 * Counts and digests each byte of the new package on its way to the file. raw() writes directly,
 * while payload() fills pieces that the worker compresses, and the compressor reports its output
 * back through written(). The limit has to be set before start_payload(), because the compressor's
 * own limit is derived when it is opened. From then until finish_payload() has joined the worker,
 * total_ and the digest belong to that thread. The worker only sets failure flags; the program's
 * thread reads them and stops the run.
 */
#include "sink.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>

#include "fatal.h"

namespace pm {

[[noreturn]] void package_sink::too_large() const {
  fatal("%s: rebuilt package larger than the %llu bytes the delta declares\n", name_,
        static_cast<unsigned long long>(limit_));
}

// Compares with the room left, not with total_ + len, which could wrap. With limit_ 100 and total_
// 90, a len of 10 passes and 11 stops. This relies on total_ never being above limit_.
void package_sink::count(size_t len) {
  if (len > limit_ - total_) too_large();
  total_ += len;
}

void package_sink::written(void* self, const void* data, size_t len) {
  auto* s = static_cast<package_sink*>(self);
  if (s->threaded_) {
    // In the worker: the failure is raised by the program's thread.
    if (len > s->limit_ - s->total_) {
      s->overflow_ = true;
      return;
    }
    s->total_ += len;
  } else {
    s->count(len);
  }
  md5_update(s->md5_, data, len);
  s->start_writeback(len);
}

void package_sink::set_limit(uint64_t limit, bool exact, const char* name) {
  limit_ = limit;
  exact_ = exact;
  name_ = name;
}

// Call after finish_payload(): closing the compressor can still add bytes, and until the join the
// worker may be changing total_.
void package_sink::check_size() const {
  if (exact_ && total_ != limit_)
    fatal("%s: rebuilt package is %llu bytes, not the %llu the delta declares\n", name_,
          static_cast<unsigned long long>(total_), static_cast<unsigned long long>(limit_));
}

void package_sink::raw(const void* buf, size_t len, bool digest) {
  count(len);  // before the bytes go out
  // fwrite returns 0 for an empty item, so a len of 0 must not reach it and be taken for an error.
  if (len > 0 && fwrite(buf, len, 1, out_) != 1) fatal("write error\n");
  if (digest) md5_update(md5_, buf, len);
}

void package_sink::start_writeback(size_t len) {
  // The count restarts from zero, not from the excess: writes of 40 KiB and 30 KiB reach 70 KiB,
  // trigger one start and leave unsynced_ at 0.
  if (writeback_fd_ < 0 || (unsynced_ += len) < kWriteback) return;
  unsynced_ = 0;
  // Only a hint: a failure changes nothing (the final flush and sync report
  // what matters).
  if (sync_file_range(writeback_fd_, 0, 0, SYNC_FILE_RANGE_WRITE) != 0) writeback_fd_ = -1;
}

void package_sink::start_payload(int comp, uint32_t rawlen) {
  comp_ = comp;
  rawleft_ = rawlen;
  struct stat st;
  int fd = fileno(out_);
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) writeback_fd_ = fd;
  if (rawleft_ == 0) open_compressor("payload write error\n");
}

void package_sink::open_compressor(const char* failed) {
  // The compressor itself refuses to write past the limit, so that not a
  // byte beyond it reaches the file.
  uint64_t room = std::min<uint64_t>(limit_ - total_, uint64_t(CFILE_NOLIMIT) - 1);
  // A finite room is capped at CFILE_NOLIMIT - 1 so that it cannot be read as "no limit";
  // written() still checks the full 64-bit count.
  uint32_t limit = limit_ == UINT64_MAX ? CFILE_NOLIMIT : uint32_t(room);
  open_failed_msg_ = failed;
  if ((comp_ & 0xff) != CFILE_Z_NONE) {
    // The worker sets the encoder up itself (its tables take a while to
    // map), while this thread goes on rebuilding the first bytes.
    threaded_ = true;
    // This thread rebuilds far faster than the worker compresses; while it
    // does, the two must not share a processor.
    worker_ = std::make_unique<worker_thread>([this, limit] { work(limit); }, true);
    if (worker_->started()) return;
    worker_.reset();
    threaded_ = false;
  }
  if (!open_writer(limit)) fatal("%s", failed);
}

bool package_sink::open_writer(uint32_t limit) {
  writer_.reset(cfile_open('w', CFILE_SRC_STDIO, out_, comp_, limit, written, this));
  return writer_ != nullptr;
}

package_sink::~package_sink() {
  if (!worker_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before the join so that a piece the worker has already taken is skipped if its
    // compression has not begun.
    worker_failed_ = true;  // nothing more is compressed
    queue_.clear();
    ending_ = true;
  }
  more_.notify_one();
  room_.notify_all();
  worker_->join();
}

void package_sink::compress(const unsigned char* p, size_t len) {
  while (len > 0) {
    int n = int(std::min<size_t>(len, INT_MAX));
    if (writer_->write(writer_.get(), p, n) != n) {
      if (threaded_) {
        worker_failed_ = true;
        return;
      }
      write_failed();
    }
    p += n;
    len -= size_t(n);
  }
}

void package_sink::hand_over(std::vector<unsigned char> piece) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Blocks while 16 pieces wait, which bounds memory when compression is the slower side.
    room_.wait(lock, [&] { return queue_.size() < kQueueDepth; });
    queue_.push_back(std::move(piece));
  }
  more_.notify_one();
  check_worker();
}

// Joins the worker before each fatal(), so that it is no longer writing and total_ is stable when
// the message is chosen.
void package_sink::check_worker() {
  if (open_failed_) {
    end_worker();
    fatal("%s", open_failed_msg_);
  }
  if (worker_failed_) {
    end_worker();
    write_failed();
  }
  if (overflow_) {
    end_worker();
    too_large();
  }
}

std::vector<unsigned char> package_sink::take_spare() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (spare_.empty()) return {};
  std::vector<unsigned char> piece = std::move(spare_.back());
  spare_.pop_back();
  return piece;
}

void package_sink::work(uint32_t limit) {
  if (!open_writer(limit)) open_failed_ = true;
  for (;;) {
    std::vector<unsigned char> piece;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      more_.wait(lock, [&] { return !queue_.empty() || ending_; });
      if (queue_.empty()) break;
      piece = std::move(queue_.front());
      queue_.pop_front();
    }
    room_.notify_one();
    // After a failure the loop keeps emptying the queue without compressing; if it stopped,
    // hand_over() could wait for room forever.
    if (!open_failed_ && !worker_failed_ && !overflow_) compress(piece.data(), piece.size());
    piece.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    spare_.push_back(std::move(piece));
  }
  // finishing_ was set with ending_, under the lock taken above.
  if (!finishing_ || open_failed_ || worker_failed_ || overflow_) return;
  cfile* w = writer_.release();
  if (w->close(w) == -1) worker_failed_ = true;
}

void package_sink::end_worker(bool finish) {
  if (!worker_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!filling_.empty()) queue_.push_back(std::move(filling_));
    filling_ = {};
    ending_ = true;
    finishing_ = finish;
  }
  more_.notify_one();
  worker_->allow_all_cpus();  // this thread now only waits
  worker_->join();
  worker_.reset();
  threaded_ = false;
  std::lock_guard<std::mutex> lock(mutex_);
  spare_.clear();
}

// The compressor reports hitting its limit as a plain failed write, before total_ gets there.
// Little room left is therefore taken as the sign of an oversized package.
void package_sink::write_failed() const {
  if (limit_ != UINT64_MAX && limit_ - total_ < uint64_t(CFILE_BUFLEN) * 2) too_large();
  fatal("write error\n");
}

// With rawlen 100 and two calls of 60 bytes, the first is written raw; the second gives 40 raw
// bytes, opens the compressor and passes on 20.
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
  if (!worker_) return compress(p, len);
  while (len > 0) {
    if (filling_.capacity() < piece_size_) filling_.reserve(piece_size_);
    size_t n = std::min(len, piece_size_ - filling_.size());
    filling_.insert(filling_.end(), p, p + n);
    p += n;
    len -= n;
    if (filling_.size() == piece_size_) {
      hand_over(std::move(filling_));
      filling_ = take_spare();
      // Piece sizes run 4, 8, 16 and so on up to 256 KiB, then stay there.
      piece_size_ = std::min(piece_size_ * 2, kPiece);
    }
  }
}

void package_sink::finish_payload() {
  if (worker_) {
    end_worker(true);
    if (open_failed_) fatal("%s", open_failed_msg_);
    if (worker_failed_) write_failed();
    if (overflow_) too_large();
    return;  // the worker ended the stream
  }
  if (!writer_) return;
  cfile* w = writer_.release();
  if (w->close(w) == -1) write_failed();
}

}  // namespace pm
