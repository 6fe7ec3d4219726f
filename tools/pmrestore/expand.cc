#include "expand.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fatal.h"
#include "job_pool.h"
#include "pakmorph_ext.h"
#include "recomp.h"
#include "worker.h"

namespace pm {

// Compressed bytes go to a decoder in small pieces, so that what one piece
// expands to stays small whatever the stream claims.
constexpr size_t kDecodePiece = 1024;
// The inner store only passes blocks on.
constexpr int kInnerPages = 8;

class expander;

struct expand_state {
  blockstore canonical;
  const pakmorph* pm = nullptr;
  uint64_t canonical_len = 0;
  uint64_t pos = 0;       // in the canonical source
  size_t next = 0;        // the member at or after pos
  std::unique_ptr<member_decoder> decoder;  // of member `next` while inside it
  std::vector<unsigned char> out;           // expanded bytes not yet placed
  size_t out_at = 0;
  // Set while the source is expanded ahead (expand_ahead); declared last,
  // so that it stops before the rest goes.
  std::unique_ptr<expander> ahead;
};

namespace {

// Expanded ahead: members of at most kJobMax expanded bytes on kMaxWorkers
// workers, at most kAhead bytes held (stored and expanded) in all; plain
// bytes pass in pieces that grow from one block to kPlainPiece (the first
// copy waits for the first piece).
constexpr uint32_t kJobMax = 4u << 20;
constexpr uint64_t kAhead = 16u << 20;
constexpr size_t kPlainPiece = 64u << 10;
constexpr int kMaxWorkers = 3;
// With fewer stored bytes of members in all, the source is expanded in line
// (threads take about a millisecond to get going).
constexpr uint64_t kAheadMin = 256u << 10;

std::string bad_member_message(const expand_state& s, const srcmember& m) {
  return s.pm->name + ": corrupt delta: the old file at " + std::to_string(m.offset) +
         " does not expand to the " + std::to_string(m.explen) + " bytes the delta says\n";
}

[[noreturn]] void bad_member(const expand_state& s, const srcmember& m) {
  fatal("%s", bad_member_message(s, m).c_str());
}

// The piece of member m's stored bytes at `at` that the decoder takes in one
// step: at most kDecodePiece, within one block of the canonical source.
size_t decode_piece(const srcmember& m, uint64_t at) {
  uint64_t pos = uint64_t(m.offset) + at;
  return size_t(std::min<uint64_t>({kDecodePiece, kBlockSize - pos % kBlockSize, m.complen - at}));
}

// Moves the next piece of the canonical source on: plain bytes straight
// into out, member bytes through the member's decoder.
void advance(expand_state& s, std::span<const seqentry> entries, const fileinfo& files,
             std::vector<unsigned char>& out) {
  const std::vector<srcmember>& ms = s.pm->srcmembers;
  page* cp = block_lookup(s.canonical, int(s.pos / kBlockSize), entries, files, INT_MAX);
  size_t inblock = size_t(s.pos % kBlockSize);
  uint64_t avail = std::min<uint64_t>(kBlockSize - inblock, s.canonical_len - s.pos);
  const unsigned char* src = cp->data + inblock;
  if (s.next < ms.size() && s.pos >= ms[s.next].offset) {
    const srcmember& m = ms[s.next];
    if (!s.decoder) {
      s.decoder = member_decoder::make(m.kind, m.explen);
      if (!s.decoder) fatal("out of memory\n");
    }
    uint64_t n = std::min<uint64_t>(avail, decode_piece(m, s.pos - m.offset));
    if (!s.decoder->put({src, size_t(n)}, out)) bad_member(s, m);
    s.pos += n;
    if (s.pos == uint64_t(m.offset) + m.complen) {
      if (!s.decoder->finish(out) || s.decoder->produced() != m.explen) bad_member(s, m);
      s.decoder.reset();
      s.next++;
    }
    return;
  }
  uint64_t n = avail;
  if (s.next < ms.size()) n = std::min<uint64_t>(n, ms[s.next].offset - s.pos);
  out.insert(out.end(), src, src + n);
  s.pos += n;
}

}  // namespace

// The expanded source made ahead of the program's thread. One thread walks
// the canonical source as advance() does; the members it meets go whole to
// workers, except large ones, which it expands itself. Nothing is reported
// there: a failure is kept with the bytes made before it and reported by
// take() when the program's thread wants more than those, so that it meets
// each failure where expanding in line would have.
class expander {
 public:
  expander(expand_state& s, std::span<const seqentry> entries, const fileinfo& files)
      : s_(s), entries_(entries), files_(files) {
    workers_.start(pool_threads(kMaxWorkers), true);
    walker_ = std::make_unique<worker_thread>([this] { walk(); }, true);
    if (!walker_->started()) {
      walker_.reset();
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;  // nothing made ahead: take() says so and the caller goes in line
      in_line_ = true;
      return;
    }
  }

  ~expander() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    room_.notify_all();
    walker_.reset();
    workers_.stop();
  }

  expander(const expander&) = delete;
  expander& operator=(const expander&) = delete;

  // No thread could be started: the caller expands in line.
  bool in_line() const { return in_line_; }

  // Up to n next bytes of the expanded source into out; 0 at its end.
  // Stops the program where the work ahead failed.
  size_t take(unsigned char* out, size_t n) {
    for (;;) {
      if (cur_) {
        if (cur_at_ < cur_->good) {
          size_t k = std::min(n, cur_->good - cur_at_);
          memcpy(out, cur_->out.data() + cur_at_, k);
          cur_at_ += k;
          return k;
        }
        if (cur_->failure) fatal_again(*cur_->failure);
        release();
      }
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [this] { return !queue_.empty() || ended_; });
      if (queue_.empty()) {
        if (failure_) fatal_again(*failure_);
        return 0;
      }
      cur_ = std::move(queue_.front());
      queue_.pop_front();
      cur_at_ = 0;
      item* it = cur_.get();
      ready_.wait(lock, [it] { return it->done; });
    }
  }

 private:
  // A stretch of the expanded source: plain bytes (m null), or member m's
  // expansion from its stored bytes.
  struct item {
    const srcmember* m = nullptr;
    std::vector<unsigned char> in;   // m's stored bytes (fewer when the source failed inside it)
    std::vector<unsigned char> out;  // the bytes
    size_t good = 0;                 // of out, those before the failure
    std::optional<FatalError> failure;
    uint64_t weight = 0;             // counted in held_
    bool done = false;               // good and failure are final
  };

  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ -= cur_->weight;
    }
    room_.notify_one();
    cur_.reset();
  }

  // Queues it (its expansion to the workers when pooled), once there is
  // room; false when stopping.
  bool push(std::unique_ptr<item> it, bool pooled) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [&] { return stopping_ || held_ == 0 || held_ + it->weight <= kAhead; });
    if (stopping_) return false;
    held_ += it->weight;
    item* job = it.get();
    queue_.push_back(std::move(it));
    lock.unlock();
    if (pooled) workers_.push(job);
    ready_.notify_one();
    return true;
  }

  bool push_plain() {
    if (plain_.empty()) return true;
    auto it = std::make_unique<item>();
    it->out = std::move(plain_);
    plain_ = {};
    it->good = it->out.size();
    it->weight = it->out.size();
    it->done = true;
    return push(std::move(it), false);
  }

  void walk() {
    ScopedFatalCapture capture;
    std::optional<FatalError> failure;
    try {
      walk_source();
    } catch (const FatalError& e) {
      failure = e;
    }
    push_plain();
    std::lock_guard<std::mutex> lock(mutex_);
    failure_ = std::move(failure);
    ended_ = true;
    ready_.notify_all();
  }

  void walk_source() {
    const std::vector<srcmember>& ms = s_.pm->srcmembers;
    while (s_.pos < s_.canonical_len && !stopped()) {
      if (s_.next < ms.size() && s_.pos == ms[s_.next].offset && !s_.decoder &&
          ms[s_.next].explen <= kJobMax && workers_.size() > 0) {
        if (!push_plain() || !gather(ms[s_.next++])) return;
        continue;
      }
      // What a failing step made is not the source's: in line it is never
      // placed either.
      size_t before = plain_.size();
      try {
        advance(s_, entries_, files_, plain_);
      } catch (const FatalError&) {
        plain_.resize(before);
        throw;
      }
      if (plain_.size() >= plain_piece_) {
        if (!push_plain()) return;
        plain_piece_ = std::min(plain_piece_ * 2, kPlainPiece);
      }
    }
  }

  // Reads member m's stored bytes and queues them for a worker; false when
  // the source failed inside them (the member's item then carries that
  // failure behind what its bytes expand to) or when stopping.
  bool gather(const srcmember& m) {
    auto it = std::make_unique<item>();
    it->m = &m;
    it->weight = uint64_t(m.complen) + m.explen;
    it->in.reserve(m.complen);
    bool whole = true;
    try {
      while (s_.pos < uint64_t(m.offset) + m.complen) {
        page* cp = block_lookup(s_.canonical, int(s_.pos / kBlockSize), entries_, files_, INT_MAX);
        size_t inblock = size_t(s_.pos % kBlockSize);
        size_t n = size_t(std::min<uint64_t>(kBlockSize - inblock, uint64_t(m.offset) + m.complen - s_.pos));
        it->in.insert(it->in.end(), cp->data + inblock, cp->data + inblock + n);
        s_.pos += n;
      }
    } catch (const FatalError& e) {
      it->failure = e;
      whole = false;
    }
    return push(std::move(it), true) && whole;
  }

  bool stopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
  }

  // A worker's job: expands it and tells take().
  void expand_job(item& it) {
    ScopedFatalCapture capture;
    expand(it);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      it.done = true;
    }
    ready_.notify_all();
  }

  // Expands a gathered member in the pieces that advance() would feed: a
  // piece that fails, and the last with the end's check, yields nothing.
  void expand(item& it) {
    const srcmember& m = *it.m;
    std::optional<FatalError> cut = std::move(it.failure);  // the source's, behind the bytes
    it.failure.reset();
    try {
      std::unique_ptr<member_decoder> dec = member_decoder::make(m.kind, m.explen);
      if (!dec) {
        it.failure = FatalError("out of memory\n");
        return;
      }
      for (size_t at = 0; at < it.in.size();) {
        size_t n = decode_piece(m, at);
        size_t before = it.out.size();
        bool last = at + n == m.complen;
        if (!dec->put({it.in.data() + at, n}, it.out) ||
            (last && (!dec->finish(it.out) || dec->produced() != m.explen))) {
          it.out.resize(before);
          it.failure = FatalError(bad_member_message(s_, m));
          break;
        }
        at += n;
      }
    } catch (const FatalError& e) {
      it.failure = e;
    }
    if (!it.failure) it.failure = std::move(cut);
    it.good = it.out.size();
    std::vector<unsigned char>().swap(it.in);
  }

  expand_state& s_;
  std::span<const seqentry> entries_;
  const fileinfo& files_;
  std::vector<unsigned char> plain_;  // the walker's plain bytes not queued yet
  size_t plain_piece_ = kBlockSize;   // the size at which they are

  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<std::unique_ptr<item>> queue_;  // in source order
  uint64_t held_ = 0;
  bool ended_ = false;
  bool stopping_ = false;
  bool in_line_ = false;
  std::optional<FatalError> failure_;  // the walker's, behind the last item

  std::unique_ptr<item> cur_;  // the item take() reads
  size_t cur_at_ = 0;
  job_pool<item> workers_{[this](item& it) { expand_job(it); }};
  std::unique_ptr<worker_thread> walker_;
};

void expand_state_free::operator()(expand_state* s) const { std::default_delete<expand_state>()(s); }

blockstore& expand_setup(blockstore& bs, const pakmorph& pm) {
  bs.expand = expand_state_ptr(std::make_unique<expand_state>().release());
  expand_state* s = bs.expand.get();
  s->pm = &pm;
  s->canonical_len = canonical_source_len(pm);
  blockstore_init(s->canonical, uint32_t(s->canonical_len), {});
  s->canonical.core_limit = kInnerPages;
  bs.fill = fillblock_expand;
  return s->canonical;
}

blockstore& canonical_store(blockstore& bs) { return bs.expand ? bs.expand->canonical : bs; }

void expand_ahead(blockstore& bs, std::span<const seqentry> entries, const fileinfo& files) {
  expand_state* s = bs.expand.get();
  if (!s || s->ahead) return;
  uint64_t stored = 0;
  for (const srcmember& m : s->pm->srcmembers) stored += m.complen;
  if (stored < kAheadMin && !bs.ahead_always) return;
  s->ahead = std::make_unique<expander>(*s, entries, files);
  if (s->ahead->in_line()) s->ahead.reset();
}

void expand_stop(blockstore& bs) {
  if (bs.expand) bs.expand->ahead.reset();
}

void fillblock_expand(blockstore& bs, page* p, int b, std::span<const seqentry> entries,
                      const fileinfo& files, int c) {
  expand_state& s = *bs.expand;
  for (;;) {
    size_t filled = 0;
    while (filled < size_t(kBlockSize)) {
      if (s.ahead) {
        size_t got = s.ahead->take(p->data + filled, kBlockSize - filled);
        if (got == 0) {
          memset(p->data + filled, 0, kBlockSize - filled);  // behind the source's end
          break;
        }
        filled += got;
        continue;
      }
      if (s.out_at == s.out.size()) {
        s.out.clear();
        s.out_at = 0;
        if (s.pos == s.canonical_len) {
          memset(p->data + filled, 0, kBlockSize - filled);  // behind the source's end
          break;
        }
        advance(s, entries, files, s.out);
        continue;
      }
      size_t n = std::min(s.out.size() - s.out_at, kBlockSize - filled);
      memcpy(p->data + filled, s.out.data() + s.out_at, n);
      s.out_at += n;
      filled += n;
    }
    if (finish_sequential_page(bs, p, b, c)) return;
  }
}

}  // namespace pm
