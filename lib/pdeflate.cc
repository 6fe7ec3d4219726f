#include "pdeflate.h"

#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace pm {

namespace {

// A chunk's parse stops this far before its input's end: up to there zlib
// decides with its full lookahead (MAX_MATCH + MIN_MATCH + 1 bytes).
constexpr uint32_t kTailGuard = 1024;
// zlib's window: two halves, slid by one when the position gets within
// MIN_LOOKAHEAD of its end.
constexpr uint64_t kWindowSize = 2 * uint64_t(kDeflateWindow);
constexpr uint64_t kMinLookahead = kDeflateMaxMatch + 3 + 1;
constexpr uint64_t kSlideAt = kDeflateWindow + kDeflateWindow - kMinLookahead;

// What one thread costs at most with the default chunks: its stack and
// parser, and two chunks in flight (bytes and symbols).
constexpr uint64_t kThreadCost = 3u << 20;

// Threads that fit in a sixteenth of a data or address space limit (a
// process run under one keeps its memory for its own work).
int threads_within_limits() {
  uint64_t limit = UINT64_MAX;
  for (int r : {RLIMIT_DATA, RLIMIT_AS}) {
    struct rlimit rl;
    if (getrlimit(r, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) limit = std::min<uint64_t>(limit, rl.rlim_cur);
  }
  return int(std::min<uint64_t>(limit / 16 / kThreadCost, pdeflate::kMaxThreads));
}

int default_threads() { return std::min({pdeflate::kMaxThreads, allowed_processors(), threads_within_limits()}); }

}  // namespace

struct pdeflate::Chunk {
  uint64_t base = 0;    // stream position of data[0]
  uint64_t start = 0;   // first position parsed
  uint64_t end = 0;     // end of the input it has
  bool at_end = false;  // end is the stream's end
  std::vector<uint8_t> data;
  std::vector<deflate_symbol> syms;  // the parse from start
  uint64_t syms_end = 0;
  bool taken = false;  // a thread has begun parsing it
  bool done = false;
  bool failed = false;  // out of memory
};

pdeflate::pdeflate(int level, const pdeflate_options& o) : level_(level), opt_(o), own_parser_(level) {
  opt_.margin = std::clamp<uint32_t>(opt_.margin, 4096, 1u << 20);
  opt_.chunk = std::max(opt_.chunk, opt_.margin);
  nthreads_ = opt_.threads > 0 ? opt_.threads : default_threads();
}

pdeflate::~pdeflate() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  work_cv_.notify_all();
  workers_.clear();
}

void pdeflate::run_chunk(Chunk& c, deflate_parser& parser) {
  uint32_t s = uint32_t(c.start - c.base), e = uint32_t(c.end - c.base);
  c.syms.clear();
  c.syms.reserve((e - s) / 3);
  c.syms_end = c.base + parser.parse(c.data.data(), s, e, c.at_end ? e : e - kTailGuard, c.at_end, c.syms);
}

void pdeflate::worker_loop() {
  deflate_parser parser(level_);
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    Chunk* c = queue_.front();
    queue_.pop_front();
    c->taken = true;
    lock.unlock();
    try {
      run_chunk(*c, parser);
    } catch (const std::bad_alloc&) {
      c->failed = true;
    }
    lock.lock();
    c->done = true;
    done_cv_.notify_all();
    lock.unlock();
    stitch_aside();
    lock.lock();
  }
}

void pdeflate::stitch_aside() {
  std::unique_lock<std::mutex> sl(stitch_mu_, std::try_to_lock);
  if (!sl.owns_lock() || stitch_failed_) return;
  try {
    stitch_parsed();
  } catch (const std::bad_alloc&) {
    stitch_failed_ = true;
  }
}

void pdeflate::stitch_parsed() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (chunks_.empty() || !chunks_.front()->done) return;
      if (chunks_.front()->failed) throw std::bad_alloc();
    }
    std::unique_ptr<Chunk> c = std::move(chunks_.front());
    chunks_.pop_front();
    stitch(std::move(c));
  }
}

void pdeflate::put(const uint8_t* p, size_t n) {
  std::lock_guard<std::mutex> sl(stitch_mu_);
  if (stitch_failed_) throw std::bad_alloc();
  // A chunk's worth at a time, so that a long piece is not all in flight.
  while (n > opt_.chunk) {
    put_chunk(p, opt_.chunk);
    p += opt_.chunk;
    n -= opt_.chunk;
  }
  put_chunk(p, n);
}

void pdeflate::put_chunk(const uint8_t* p, size_t n) {
  if (in_skip_ > in_.size() / 2) {
    in_.erase(in_.begin(), in_.begin() + ptrdiff_t(in_skip_));
    in_base_ += in_skip_;
    in_skip_ = 0;
  }
  in_.insert(in_.end(), p, p + n);
  total_ += n;
  while (total_ >= next_start_ + next_chunk() + opt_.margin) dispatch(false);
  // Stitch what is parsed; wait for the oldest while too many are in flight.
  for (;;) {
    bool ready;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ready = !chunks_.empty() && chunks_.front()->done;
    }
    if (!ready && chunks_.size() <= size_t(2 * nthreads_)) break;
    wait_front();
    std::unique_ptr<Chunk> c = std::move(chunks_.front());
    chunks_.pop_front();
    stitch(std::move(c));
  }
}

void pdeflate::finish() {
  std::lock_guard<std::mutex> sl(stitch_mu_);
  if (stitch_failed_) throw std::bad_alloc();
  if (finished_) return;
  finishing_ = true;
  while (total_ >= next_start_ + next_chunk() + opt_.margin) dispatch(false);
  dispatch(true);
  while (!chunks_.empty()) {
    wait_front();
    std::unique_ptr<Chunk> c = std::move(chunks_.front());
    chunks_.pop_front();
    stitch(std::move(c));
  }
  finished_ = true;
  in_.clear();
  in_.shrink_to_fit();
}

size_t pdeflate::take(uint8_t* out, size_t cap) {
  std::lock_guard<std::mutex> sl(stitch_mu_);
  std::vector<uint8_t>& w = bits_.whole();
  size_t n = std::min(cap, w.size() - taken_);
  if (n == 0) return 0;
  std::memcpy(out, w.data() + taken_, n);
  taken_ += n;
  if (taken_ == w.size()) {
    w.clear();
    taken_ = 0;
  }
  return n;
}

// The first chunks are a quarter of the size, so that every thread has work
// early in the stream and a shorter stream is cut as finely.
uint32_t pdeflate::next_chunk() const {
  // What is left at the end is cut finer still: nothing is behind it to
  // keep the threads busy while it is parsed.
  if (finishing_) return std::max(2 * opt_.margin, opt_.chunk / 8);
  return dispatched_ < uint64_t(2 * nthreads_) ? std::max(opt_.margin, opt_.chunk / 4) : opt_.chunk;
}

void pdeflate::dispatch(bool at_end) {
  auto c = std::make_unique<Chunk>();
  c->start = next_start_;
  c->base = c->start - std::min<uint64_t>(c->start, kDeflateWindow);
  uint32_t size = next_chunk();
  c->end = at_end ? total_ : c->start + size + opt_.margin;
  c->at_end = at_end;
  const uint8_t* from = in_.data() + (c->base - in_base_);
  c->data.reserve(size_t(c->end - c->base) + kDeflatePad);
  c->data.assign(from, from + (c->end - c->base));
  c->data.resize(c->data.size() + kDeflatePad, 0);
  next_start_ += size;
  dispatched_++;
  // Keep the history of the next chunk.
  uint64_t keep = next_start_ - std::min<uint64_t>(next_start_, kDeflateWindow);
  if (!at_end && keep > in_base_ + in_skip_) in_skip_ = size_t(keep - in_base_);
  Chunk* raw = c.get();
  chunks_.push_back(std::move(c));
  if (nthreads_ <= 1) return;  // parsed by the caller when it is needed
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(raw);
  }
  work_cv_.notify_one();
  // One more worker while there is work no running one has taken.
  if (int(workers_.size()) < nthreads_ && workers_.size() < chunks_.size()) {
    auto w = std::make_unique<worker_thread>([this] { worker_loop(); });
    if (w->started()) workers_.push_back(std::move(w));
  }
}

pdeflate::Chunk& pdeflate::wait_front() {
  Chunk& c = *chunks_.front();
  std::unique_lock<std::mutex> lock(mu_);
  if (!c.taken) {
    // Nobody has begun it: parse it here rather than wait.
    auto it = std::find(queue_.begin(), queue_.end(), &c);
    if (it != queue_.end()) queue_.erase(it);
    c.taken = true;
    c.done = true;
    lock.unlock();
    run_chunk(c, own_parser_);
    return c;
  }
  done_cv_.wait(lock, [&] { return c.done; });
  if (c.failed) throw std::bad_alloc();
  return c;
}

void pdeflate::stitch(std::unique_ptr<Chunk> c) {
  uint64_t join = c->start;
  if (prev_) {
    // Match ends of the true parse at or past c's start.
    std::vector<uint64_t> ends;
    uint64_t p = prev_->start;
    for (const deflate_symbol& s : prev_->syms) {
      p += s.size();
      if (s.match() && p >= c->start && p >= join_) ends.push_back(p);
    }
    bool met = false;
    if (!opt_.force_rerun && !ends.empty()) {
      // c's parse is canonical at its start and after each of its matches.
      size_t i = 0;
      auto meets = [&](uint64_t q) {
        while (i < ends.size() && ends[i] < q) i++;
        return i < ends.size() && ends[i] == q;
      };
      met = meets(c->start);
      uint64_t q = c->start;
      for (size_t k = 0; !met && k < c->syms.size() && q <= ends.back(); k++) {
        q += c->syms[k].size();
        if (c->syms[k].match()) met = meets(q);
      }
      join = q;
    }
    if (!met) {
      join = ends.empty() ? join_ : ends.back();
      if (ends.empty()) {
        // The last match end at or past join_, wherever it lies.
        p = prev_->start;
        for (const deflate_symbol& s : prev_->syms) {
          p += s.size();
          if (s.match() && p >= join_) join = p;
        }
      }
      rerun_from(*c, join);
    }
    commit(*prev_, join_, join, false);
  }
  prev_ = std::move(c);
  join_ = join;
  if (prev_->at_end) {
    commit(*prev_, join_, prev_->syms_end, true);
    flush_block(true);
    prev_.reset();
  }
}

void pdeflate::rerun_from(Chunk& c, uint64_t from) {
  reruns_++;
  uint64_t base = from - std::min<uint64_t>(from, kDeflateWindow);
  std::vector<uint8_t> data;
  data.reserve(size_t(c.end - base) + kDeflatePad);
  if (base < c.base) {
    const uint8_t* p = prev_->data.data() + (base - prev_->base);
    data.assign(p, p + (c.base - base));
    data.insert(data.end(), c.data.begin(), c.data.end());
  } else {
    data.assign(c.data.begin() + ptrdiff_t(base - c.base), c.data.end());
  }
  c.data = std::move(data);
  c.base = base;
  c.start = from;
  run_chunk(c, own_parser_);
}

void pdeflate::commit(const Chunk& c, uint64_t from, uint64_t to, bool last) {
  if (recent_.size() > 4 * kWindowSize) {
    size_t drop = recent_.size() - 2 * kWindowSize;
    recent_.erase(recent_.begin(), recent_.begin() + ptrdiff_t(drop));
    recent_base_ += drop;
  }
  const uint8_t* bytes = c.data.data() + (from - c.base);
  recent_.insert(recent_.end(), bytes, bytes + (to - from));
  uint64_t p = c.start;
  size_t n = c.syms.size();
  for (size_t k = 0; k < n && p < to; k++) {
    const deflate_symbol& s = c.syms[k];
    if (p >= from) add_symbol(s, p, last && k + 1 == n);
    p += s.size();
  }
}

// A position where zlib's deflate_slow begins a round: it fills the window
// when the lookahead is short, and slides it when the position is far
// enough in.
void pdeflate::top(uint64_t pos) {
  // Before the stream's end is known, positions given here lie far enough
  // before the input's end for the window to be full.
  uint64_t window_end = std::min(window_base_ + kWindowSize, total_);
  if (pos - window_base_ >= kSlideAt && window_end - pos < kMinLookahead) window_base_ += kDeflateWindow;
}

void pdeflate::add_symbol(deflate_symbol s, uint64_t pos, bool stream_last) {
  top(pos);
  if (s.match()) top(pos + 1);
  block_.push_back(s);
  pos_ = pos + s.size();
  // The last literal of the stream is tallied without the check.
  if (block_.size() == kDeflateBlockSymbols && !(stream_last && !s.match())) {
    // The round that emitted it began one past its start.
    top(pos + 1);
    flush_block(false);
  }
}

void pdeflate::flush_block(bool last) {
  if (last) top(total_);
  const uint8_t* stored = nullptr;
  if (block_start_ >= window_base_ && block_start_ >= recent_base_) stored = recent_.data() + (block_start_ - recent_base_);
  deflate_block(block_, stored, uint32_t(pos_ - block_start_), last, bits_);
  block_.clear();
  block_start_ = pos_;
}

namespace {

std::atomic<uint64_t> writer_streams{0};

}  // namespace

pdeflate_writer_settings& pdeflate_writer() {
  static pdeflate_writer_settings s;
  return s;
}

uint64_t pdeflate_writer_streams() { return writer_streams.load(); }
void pdeflate_count_stream() { writer_streams++; }

bool pdeflate_usable(int level) {
  static const bool zlib_ok = std::strcmp(zlibVersion(), "1.2.13") == 0;
  return zlib_ok && level >= 4 && level <= 9 && default_threads() > 1;
}

}  // namespace pm
