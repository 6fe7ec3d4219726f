// Add data pages: the pool's core pages and page area, the stores kept whole
// and the stream of the chain's last delta.
#include "addstore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "fatal.h"
#include "reader.h"

namespace pm {

namespace {

// Comparing the range with itself shifted by one byte shows that each byte equals the next, so a
// zero first byte proves the whole range zero.
bool all_zero(const unsigned char* p, size_t n) {
  return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

// Sums wrap modulo 256, so the add bytes of several deltas can be applied one after the other in
// any order.
void add_bytes_to(unsigned char* buf, const unsigned char* add, size_t n) {
  for (size_t i = 0; i < n; i++) buf[i] = static_cast<unsigned char>(buf[i] + add[i]);
}

}  // namespace

// At least one frame, because take() must have a page to evict once the budget is used up.
addpool::addpool(size_t core_pages) : limit_(std::max<size_t>(core_pages, 1)) {}

// The frame may still hold an earlier page's bytes, so the caller has to fill all kAddPage of
// them.
size_t addpool::take(addstore* owner, size_t page) {
  size_t f = frames_.size();
  for (size_t i = 0; i < frames_.size(); i++) {
    if (!frames_[i].owner) {
      f = i;
      break;
    }
  }
  if (f == frames_.size()) {
    if (frames_.size() < limit_) {
      frames_.emplace_back().data.resize(kAddPage);
    } else {
      // No frame is free here, so each has an owner. The one with the smallest tick loses its
      // page, and evicted() must run before owner and bytes are overwritten.
      f = 0;
      for (size_t i = 1; i < frames_.size(); i++)
        if (frames_[i].used < frames_[f].used) f = i;
      frame& old = frames_[f];
      old.owner->evicted(old.page, old.data.data());
    }
  }
  frames_[f].owner = owner;
  frames_[f].page = page;
  touch(f);
  return f;
}

uint64_t addpool::new_slot() {
  if (!free_slots_.empty()) {
    uint64_t s = free_slots_.back();
    free_slots_.pop_back();
    return s;
  }
  return slots_++;
}

void addpool::write_slot(uint64_t slot, const unsigned char* data) {
  if (!fd_) {
    std::string tmpl = std::string(tmpdir()) + "/pakmorphaddXXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0) fatal("could not create add data page area\n");
    // The open descriptor keeps the unlinked file alive; its space goes back to the system once
    // that closes, even if the program stops early.
    unlink(tmpl.c_str());
    fd_.reset(fd);
  }
  if (pwrite(fd_.get(), data, kAddPage, off_t(slot * kAddPage)) != ssize_t(kAddPage))
    fatal_perror("add data page area write");
  slots_written_++;
}

void addpool::read_slot(uint64_t slot, unsigned char* data) {
  if (pread(fd_.get(), data, kAddPage, off_t(slot * kAddPage)) != ssize_t(kAddPage))
    fatal_perror("add data page area read");
}

addstore::~addstore() {
  // Frames must go back as well as slots: take() would otherwise call evicted() on a store that is
  // gone.
  for (const pageref& r : pages_) {
    if (r.frame != kNone) pool_.release(size_t(r.frame));
    if (r.slot != kNone) pool_.free_slot(uint64_t(r.slot));
  }
}

void addstore::append(const unsigned char* bytes, size_t n) {
  if (finished_) fatal("internal error\n");
  size_ += n;
  while (n > 0) {
    // Appending 100000 bytes to an empty store commits one page of 65536 and leaves 34464 in the
    // tail for the next call or finish().
    size_t k = std::min(n, kAddPage - tail_.size());
    tail_.insert(tail_.end(), bytes, bytes + k);
    bytes += k;
    n -= k;
    if (tail_.size() == kAddPage) commit_tail();
  }
}

void addstore::finish() {
  if (!tail_.empty()) commit_tail();
  tail_ = std::vector<unsigned char>();
  finished_ = true;
}

void addstore::commit_tail() {
  const size_t idx = pages_.size();
  pages_.emplace_back();
  if (all_zero(tail_.data(), tail_.size())) {
    pages_[idx].zero = true;
  } else {
    // Taking a frame may park another page of this store: index, not reference.
    size_t f = pool_.take(this, idx);
    unsigned char* d = pool_.frames_[f].data.data();
    std::memcpy(d, tail_.data(), tail_.size());
    // Only the last page can be short; the padding clears what the frame held before.
    std::memset(d + tail_.size(), 0, kAddPage - tail_.size());
    pages_[idx].frame = int64_t(f);
  }
  tail_.clear();
}

void addstore::evicted(size_t page, const unsigned char* data) {
  pageref& r = pages_[page];
  r.frame = kNone;
  // Pages never change once committed: one written to the area stays valid.
  if (r.slot == kNone) {
    r.slot = int64_t(pool_.new_slot());
    pool_.write_slot(uint64_t(r.slot), data);
  }
}

// The pointer holds only until the next take(), which may give this frame to another page.
const unsigned char* addstore::page_data(size_t page) {
  if (pages_[page].frame != kNone) {
    size_t f = size_t(pages_[page].frame);
    pool_.touch(f);
    return pool_.frames_[f].data.data();
  }
  if (pages_[page].slot == kNone) fatal("internal error\n");
  size_t f = pool_.take(this, page);
  unsigned char* d = pool_.frames_[f].data.data();
  pool_.read_slot(uint64_t(pages_[page].slot), d);
  pages_[page].frame = int64_t(f);
  return d;
}

void addstore::add_to(uint64_t off, unsigned char* buf, size_t n) {
  if (!finished_ || off > size_ || n > size_ - off) fatal("internal error\n");
  while (n > 0) {
    const size_t page = size_t(off / kAddPage);
    const size_t in = size_t(off % kAddPage);
    // Offset 65530 with n = 10 takes 6 bytes from page 0 and 4 from page 1. Zero pages have
    // neither frame nor slot, so page_data() must not be asked for them.
    const size_t k = std::min(n, kAddPage - in);
    if (!pages_[page].zero) add_bytes_to(buf, page_data(page) + in, k);
    buf += k;
    off += k;
    n -= k;
  }
}

addstream::addstream(const std::vector<unsigned char>& block, uint64_t total, const std::string& name)
    : total_(total), name_(name), window_(kAddPage) {
  f_.reset(cfile_open('r', CFILE_SRC_MEMORY, const_cast<unsigned char*>(block.data()), CFILE_Z_DETECT,
                      uint32_t(block.size()), nullptr, nullptr));
  if (!f_) fatal("%s: expandaddblk open error\n", name_.c_str());
}

void addstream::add_to(uint64_t off, unsigned char* buf, size_t n) {
  if (off < base_ || off > total_ || n > total_ - off || n > window_.size()) fatal("internal error\n");
  // With a full window at base_ 0, a request for 4096 bytes at 65000 moves the last 536 bytes to
  // the front and reads up to 65000 more. What lay before off is then lost to later calls.
  if (off + n > base_ + len_) {
    const uint64_t end = base_ + len_;
    if (off < end) {
      // Keep the window's bytes from off on.
      const size_t keep = size_t(end - off);
      std::memmove(window_.data(), window_.data() + (off - base_), keep);
      len_ = keep;
    } else {
      if (Reader(f_.get()).skip(off - end) != ReadStatus::kOk)
        fatal("%s: expandaddblk read error\n", name_.c_str());
      len_ = 0;
    }
    base_ = off;
    const size_t want = size_t(std::min<uint64_t>(window_.size() - len_, total_ - (base_ + len_)));
    if (Reader(f_.get()).exact(window_.data() + len_, want) != ReadStatus::kOk)
      fatal("%s: expandaddblk read error\n", name_.c_str());
    len_ += want;
  }
  add_bytes_to(buf, window_.data() + (off - base_), n);
}

}  // namespace pm
