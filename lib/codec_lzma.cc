// The legacy lzma format and xz, both through liblzma. Either reader takes
// either format (liblzma's automatic decoder).
#include <lzma.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "codec.h"
#include "worker.h"

namespace pm {

namespace {

// Memory limit of the decoder. Packages compressed at preset 9 (and 9e) use
// a 64 MiB dictionary, which needs about 65 MiB to decode, so the limit
// leaves room for those while still refusing absurd dictionaries.
constexpr uint64_t kMemlimit = 128u << 20;
// Memory the multithreaded encoder may take; fewer threads when all cores
// would need more.
constexpr uint64_t kMtMemBudget = 2ull << 30;
constexpr uint32_t kMaxThreads = 64;

void* table_alloc(void*, size_t nmemb, size_t size) {
  if (size && nmemb > SIZE_MAX / size) return nullptr;
  return codec_table_alloc(nmemb * size);
}
void table_free(void*, void* p) { codec_table_free(p); }
const lzma_allocator kTableAllocator = {table_alloc, table_free, nullptr};

class LzmaStream : public codec_stream {
 public:
  // An encoder's tables go to huge pages (codec.h).
  explicit LzmaStream(bool encoder = false) {
    if (encoder && codec_huge_tables()) lz_.allocator = &kTableAllocator;
  }
  ~LzmaStream() override { lzma_end(&lz_); }

  lzma_stream* raw() { return &lz_; }

  CodecStep step(bool finish) override { return code(finish ? LZMA_FINISH : LZMA_RUN, in_len); }

 private:
  // One call with at most n of the waiting input bytes and all the output room.
  CodecStep code(lzma_action action, size_t n) {
    lz_.next_in = in;
    lz_.avail_in = std::min(n, in_len);
    lz_.next_out = out;
    lz_.avail_out = out_len;
    lzma_ret r = lzma_code(&lz_, action);
    in_len -= size_t(lz_.next_in - in);
    in = lz_.next_in;
    out = lz_.next_out;
    out_len = lz_.avail_out;
    return r == LZMA_STREAM_END ? CodecStep::kEnd : r == LZMA_OK ? CodecStep::kOk : CodecStep::kError;
  }

  lzma_stream lz_ = LZMA_STREAM_INIT;
};

codec_stream_ptr open_reader(cfile* f) {
  auto s = std::make_unique<LzmaStream>();
  if (lzma_auto_decoder(s->raw(), kMemlimit, 0) != LZMA_OK) return nullptr;
  s->in = f->buf;
  s->in_len = f->buffill > 0 ? size_t(f->buffill) : 0;
  return s;
}

codec_stream_ptr open_lzma_writer(cfile* f) {
  auto s = std::make_unique<LzmaStream>(true);
  lzma_options_lzma opt;
  if (lzma_lzma_preset(&opt, uint32_t(f->level)) || lzma_alone_encoder(s->raw(), &opt) != LZMA_OK)
    return nullptr;
  return s;
}

// rpm's multithreaded xz stream (liblzma's multithreaded encoder with its
// default block size for the preset, no flush timeout, SHA-256 check), made
// with block threads of this unit's own. Blocks are cut at fixed input sizes,
// so the bytes are the same for every thread count: the stream header; each
// block with a header that records both its sizes (padded to the length it
// takes with the largest ones), its data and its check; the index and the
// footer. A block whose compressed data would reach the largest size
// liblzma allows for it is stored instead, as liblzma does.
//
// liblzma's own encoder (5.4) lets the thread of the block being filled take
// one 16 KiB step each time more input arrives and sleep in between, so a
// payload that comes in pieces, as a rebuilt one does, was mostly
// compressed after its end. Here each block's thread goes through whatever
// input it has and waits only when it has used all of it.
class XzMtStream : public codec_stream {
 public:
  ~XzMtStream() override {
    for (auto& b : blocks_) b->cancel();
    blocks_.clear();  // joins their threads
    lzma_index_end(index_, nullptr);
  }

  bool start(uint32_t preset) {
    if (lzma_lzma_preset(&opt_, preset)) return false;
    lzma_mt mt{};
    mt.preset = preset;
    mt.check = LZMA_CHECK_SHA256;
    mt.threads = std::clamp<uint32_t>(std::thread::hardware_concurrency(), 1, kMaxThreads);
    while (mt.threads > 1 && lzma_stream_encoder_mt_memusage(&mt) > kMtMemBudget) mt.threads--;
    threads_ = mt.threads;
    block_size_ = std::max<uint64_t>(uint64_t(opt_.dict_size) * 3, uint64_t(1) << 20);
    bound_ = lzma_block_buffer_bound(size_t(block_size_));
    index_ = lzma_index_init(nullptr);
    lzma_stream_flags flags{};
    flags.check = LZMA_CHECK_SHA256;
    pending_.resize(LZMA_STREAM_HEADER_SIZE);
    if (bound_ == 0 || !index_ || lzma_stream_header_encode(&flags, pending_.data()) != LZMA_OK) return false;
    // The first block's thread sets its encoder up (its tables take a few
    // milliseconds to map) before the input comes.
    open_block();
    return true;
  }

  CodecStep step(bool finish) override {
    for (;;) {
      if (!put_pending()) return CodecStep::kOk;
      if (ended_) return CodecStep::kEnd;
      // Finished blocks go out in order.
      while (!blocks_.empty() && blocks_.front()->finished()) {
        block& f = *blocks_.front();
        if (f.failed) return CodecStep::kError;
        size_t n = std::min(out_len, f.out.size() - f.written);
        std::memcpy(out, f.out.data() + f.written, n);
        out += n, out_len -= n, f.written += n;
        if (f.written < f.out.size()) return CodecStep::kOk;
        if (lzma_index_append(index_, nullptr, f.unpadded, f.uncompressed) != LZMA_OK) return CodecStep::kError;
        blocks_.pop_front();
      }
      if (in_len > 0) {
        if (!filling_) {
          if (blocks_.size() >= threads_) {
            blocks_.front()->wait();  // every thread has a block
            continue;
          }
          open_block();
        }
        size_t n = size_t(std::min<uint64_t>(in_len, block_size_ - filling_->size()));
        filling_->add(in, n);
        in += n, in_len -= n;
        if (filling_->size() == block_size_) close_filling();
        continue;
      }
      if (!finish) return CodecStep::kOk;
      if (filling_ && filling_->size() == 0) {
        // No input came after the last full block (or none at all).
        filling_ = nullptr;
        blocks_.back()->cancel();
        blocks_.pop_back();
      }
      if (filling_) close_filling();
      if (!blocks_.empty()) {
        blocks_.front()->wait();
        continue;
      }
      // The index and the footer.
      lzma_stream_flags flags{};
      flags.check = LZMA_CHECK_SHA256;
      flags.backward_size = lzma_index_size(index_);
      size_t pos = 0;
      pending_.resize(size_t(flags.backward_size) + LZMA_STREAM_HEADER_SIZE);
      if (lzma_index_buffer_encode(index_, pending_.data(), &pos, pending_.size()) != LZMA_OK ||
          lzma_stream_footer_encode(&flags, pending_.data() + pos) != LZMA_OK)
        return CodecStep::kError;
      pending_pos_ = 0;
      ended_ = true;
    }
  }

 private:
  static constexpr size_t kChunk = 1u << 20;  // a block's input is kept in pieces of this size

  // One block: the input as it comes, in chunks that never move, and the
  // thread that compresses it.
  class block {
   public:
    explicit block(const XzMtStream& s) : s_(s) {
      thread_ = std::make_unique<worker_thread>([this] { run(); });
      if (!thread_->started()) thread_.reset();  // compressed in line once closed
    }
    ~block() { thread_.reset(); }

    size_t size() const { return size_; }  // the feeding thread's view

    // More input (the feeding thread).
    void add(const unsigned char* p, size_t n) {
      while (n > 0) {
        size_t at = size_ % kChunk, k = std::min(n, kChunk - at);
        if (at == 0) {
          auto c = std::make_unique_for_overwrite<unsigned char[]>(kChunk);
          std::lock_guard<std::mutex> lock(mutex_);
          chunks_.push_back(std::move(c));
        }
        // Bytes past size_ are not read by the block's thread.
        std::memcpy(chunks_.back().get() + at, p, k);
        p += k, n -= k, size_ += k;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        shared_size_ = size_;
      }
      cond_.notify_all();
    }

    // No more input; without a thread the block is compressed now.
    void close() {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
      }
      cond_.notify_all();
      if (!thread_) run();
    }

    void cancel() {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
      }
      cond_.notify_all();
    }

    bool finished() {
      std::lock_guard<std::mutex> lock(mutex_);
      return done_;
    }
    void wait() {
      std::unique_lock<std::mutex> lock(mutex_);
      cond_.wait(lock, [this] { return done_; });
    }

    // Set once finished() (read by the feeding thread only then).
    std::vector<unsigned char> out;  // header, data, padding and check
    lzma_vli unpadded = 0, uncompressed = 0;
    bool failed = false;
    size_t written = 0;  // of out, by the stream

   private:
    void run() {
      bool ok = encode();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        failed = !ok;
        done_ = true;
      }
      cond_.notify_all();
    }

    // Waits for input beyond `pos` or the close; false when cancelled.
    // Hands out the longest run of input in one chunk (n is 0 at the end).
    bool next(size_t pos, const unsigned char** p, size_t* n) {
      std::unique_lock<std::mutex> lock(mutex_);
      cond_.wait(lock, [&] { return cancelled_ || closed_ || shared_size_ > pos; });
      if (cancelled_) return false;
      *n = std::min(shared_size_ - pos, kChunk - pos % kChunk);
      *p = *n ? chunks_[pos / kChunk].get() + pos % kChunk : nullptr;
      return true;
    }

    bool encode() {
      lzma_options_lzma opt = s_.opt_;
      const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
      lzma_block blk{};
      blk.version = 0;
      blk.check = LZMA_CHECK_SHA256;
      blk.compressed_size = s_.bound_;  // the largest sizes, for the header's room
      blk.uncompressed_size = s_.block_size_;
      blk.filters = const_cast<lzma_filter*>(filters);
      if (lzma_block_header_size(&blk) != LZMA_OK) return false;
      LzmaStream enc(true);
      lzma_stream* lz = enc.raw();
      if (lzma_block_encoder(lz, &blk) != LZMA_OK) return false;
      size_t out_pos = blk.header_size;
      out.resize(std::min<size_t>(s_.bound_, out_pos + kOutStep));
      for (size_t pos = 0;;) {
        const unsigned char* p;
        size_t n;
        if (!next(pos, &p, &n)) return false;
        const lzma_action action = n ? LZMA_RUN : LZMA_FINISH;
        lz->next_in = p;
        lz->avail_in = n;
        do {
          // Output that reaches the bound means a stored block (liblzma
          // gives up on the same condition).
          if (out_pos == s_.bound_) return stored(blk);
          if (out_pos == out.size()) out.resize(std::min<size_t>(s_.bound_, out.size() * 2));
          lz->next_out = out.data() + out_pos;
          lz->avail_out = out.size() - out_pos;
          lzma_ret r = lzma_code(lz, action);
          out_pos = out.size() - lz->avail_out;
          if (r == LZMA_STREAM_END) {
            out.resize(out_pos);
            if (lzma_block_header_encode(&blk, out.data()) != LZMA_OK) return false;
            unpadded = lzma_block_unpadded_size(&blk);
            uncompressed = blk.uncompressed_size;
            return unpadded != 0;
          }
          if (r != LZMA_OK) return false;
        } while (action == LZMA_FINISH || lz->avail_in > 0);
        pos += n;
      }
    }

    // The block's input as uncompressed chunks, once all of it is in.
    bool stored(lzma_block& blk) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [this] { return cancelled_ || closed_; });
        if (cancelled_) return false;
      }
      std::vector<unsigned char> in(shared_size_);
      for (size_t at = 0; at < in.size(); at += kChunk)
        std::memcpy(in.data() + at, chunks_[at / kChunk].get(), std::min(kChunk, in.size() - at));
      size_t pos = 0;
      out.resize(s_.bound_);
      if (lzma_block_uncomp_encode(&blk, in.data(), in.size(), out.data(), &pos, out.size()) != LZMA_OK)
        return false;
      out.resize(pos);
      unpadded = lzma_block_unpadded_size(&blk);
      uncompressed = blk.uncompressed_size;
      return unpadded != 0;
    }

    static constexpr size_t kOutStep = 64u << 10;

    const XzMtStream& s_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<std::unique_ptr<unsigned char[]>> chunks_;  // changed under mutex_
    size_t size_ = 0;         // input bytes added (the feeding thread's)
    size_t shared_size_ = 0;  // what the block's thread may read (under mutex_)
    bool closed_ = false, cancelled_ = false, done_ = false;
    std::unique_ptr<worker_thread> thread_;
  };

  void open_block() {
    blocks_.push_back(std::make_unique<block>(*this));
    filling_ = blocks_.back().get();
  }

  void close_filling() {
    block* b = filling_;
    filling_ = nullptr;
    b->close();
  }

  // Writes what is pending of the header or the trailer; false while some is left.
  bool put_pending() {
    size_t n = std::min(out_len, pending_.size() - pending_pos_);
    std::memcpy(out, pending_.data() + pending_pos_, n);
    out += n, out_len -= n, pending_pos_ += n;
    return pending_pos_ == pending_.size();
  }

  lzma_options_lzma opt_{};
  uint32_t threads_ = 1;
  uint64_t block_size_ = 0;
  size_t bound_ = 0;  // the largest block liblzma makes, header included
  lzma_index* index_ = nullptr;
  std::vector<unsigned char> pending_;  // header or trailer bytes
  size_t pending_pos_ = 0;
  bool ended_ = false;
  std::deque<std::unique_ptr<block>> blocks_;  // in order, not yet written out
  block* filling_ = nullptr;                    // the last one while it takes input
};

// The settings of CFILE_P_XZ_DIFF: the bytes are differences, mostly zero,
// whose position and neighbours predict nothing.
bool start_diff(lzma_stream* lz, uint32_t preset, int params) {
  lzma_options_lzma opt;
  const bool extreme = (params & CFILE_P_XZ_EXTREME) != 0;
  if (lzma_lzma_preset(&opt, preset | (extreme ? LZMA_PRESET_EXTREME : 0))) return false;
  if (!extreme) opt.nice_len = 128;
  opt.lc = 0;
  opt.lp = 0;
  opt.pb = 0;
  if (int dictlog = (params & CFILE_P_XZ_DICT_MASK) >> CFILE_P_XZ_DICT_SHIFT)
    opt.dict_size = std::max<uint32_t>(uint32_t(1) << dictlog, LZMA_DICT_SIZE_MIN);
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  return lzma_stream_encoder(lz, filters, LZMA_CHECK_CRC32) == LZMA_OK;
}

codec_stream_ptr open_xz_writer(cfile* f) {
  auto s = std::make_unique<LzmaStream>(true);
  if (f->params & CFILE_P_XZ_DIFF) {
    if (!start_diff(s->raw(), uint32_t(f->level), f->params)) return nullptr;
  } else if (f->params & CFILE_P_THREADS) {
    auto mt = std::make_unique<XzMtStream>();
    if (!mt->start(uint32_t(f->level))) return nullptr;
    return mt;
  } else if (lzma_easy_encoder(s->raw(), uint32_t(f->level), LZMA_CHECK_SHA256) != LZMA_OK) {
    return nullptr;
  }
  return s;
}

// The legacy format has no magic: "\xff" "LZ" is what some old tools wrote,
// 5d 00 00 the properties byte of the default settings and the start of the
// dictionary size.
bool lzma_magic(const unsigned char* b, size_t n) {
  return n >= 3 && ((b[0] == 0xff && b[1] == 'L' && b[2] == 'Z') || (b[0] == 0x5d && b[1] == 0 && b[2] == 0));
}

bool xz_magic(const unsigned char* b, size_t n) { return n >= 5 && std::memcmp(b, "\xfd" "7zXZ", 5) == 0; }

// rpm's liblzma modes: level digits (preset 6 without one); "T" threads the
// xz encoder and does nothing to the legacy one.
int lzma_flags(int kind, const char* flags) { return codec_digit_flags(kind, flags, 6, 0, 1); }
int xz_flags(int kind, const char* flags) { return codec_digit_flags(kind, flags, 6, 0, 2); }

}  // namespace

const codec_kind codec_lzma_row = {CFILE_Z_LZMA, "lzma", "lzma", 0, 2, lzma_magic, 4, 9, lzma_flags, open_reader,
                                   open_lzma_writer};
const codec_kind codec_xz_row = {CFILE_Z_XZ, "xz", "xz", 0, 3, xz_magic, 7, 9, xz_flags, open_reader,
                                 open_xz_writer};

}  // namespace pm
