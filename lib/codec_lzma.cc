// The legacy lzma format and xz, both through liblzma. Either reader takes
// either format (liblzma's automatic decoder).
#include <lzma.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "codec.h"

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

  // The multithreaded encoder, whose first block holds first_block bytes.
  void pace(uint64_t first_block) { first_block_ = first_block; }

  CodecStep step(bool finish) override {
    if (finish || lz_.total_in >= first_block_ || in_len <= kHeldBack)
      return code(finish ? LZMA_FINISH : LZMA_RUN, in_len);
    // liblzma's block thread takes one step of 16 KiB each time more input
    // arrives and sleeps in between, until its block is complete or the
    // stream is finished: input that comes in pieces, as a rebuilt payload
    // does, would mostly wait for the end. A few bytes are kept back and
    // handed over one at a time while the thread is behind, so that it
    // keeps working. The output does not depend on how the input arrives.
    CodecStep r = code(LZMA_RUN, in_len - kHeldBack);
    for (size_t held = kHeldBack; r == CodecStep::kOk && held > 1; held--) {
      uint64_t done = 0, out_done = 0;
      lzma_get_progress(&lz_, &done, &out_done);
      if (done + kStep >= lz_.total_in || lz_.total_in >= first_block_) break;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      r = code(LZMA_RUN, 1);
    }
    return r == CodecStep::kOk ? code(LZMA_RUN, in_len) : r;
  }

 private:
  static constexpr size_t kHeldBack = 4096;
  static constexpr uint64_t kStep = 16384;  // the block thread's step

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
  uint64_t first_block_ = 0;  // 0: not the multithreaded encoder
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

// rpm's multithreaded xz encoder: liblzma's default block size for the
// preset, no flush timeout, SHA-256 check. Blocks are cut at fixed input
// sizes, so the output is the same for every thread count.
bool start_mt(lzma_stream* lz, uint32_t preset) {
  lzma_mt mt{};
  mt.flags = 0;
  mt.block_size = 0;
  mt.timeout = 0;
  mt.preset = preset;
  mt.filters = nullptr;
  mt.check = LZMA_CHECK_SHA256;
  mt.threads = std::clamp<uint32_t>(std::thread::hardware_concurrency(), 1, kMaxThreads);
  while (mt.threads > 1 && lzma_stream_encoder_mt_memusage(&mt) > kMtMemBudget) mt.threads--;
  return lzma_stream_encoder_mt(lz, &mt) == LZMA_OK;
}

// liblzma's block size for a preset when none is asked for: three times the
// dictionary, at least 1 MiB.
uint64_t default_block_size(uint32_t preset) {
  lzma_options_lzma opt;
  if (lzma_lzma_preset(&opt, preset)) return 0;
  return std::max<uint64_t>(uint64_t(opt.dict_size) * 3, uint64_t(1) << 20);
}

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
    if (!start_mt(s->raw(), uint32_t(f->level))) return nullptr;
    s->pace(default_block_size(uint32_t(f->level)));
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
