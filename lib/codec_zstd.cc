// zstd through libzstd's streaming interface. The writer makes the stream
// rpm's payload writer makes: ZSTD_compressStream2 at the level, without
// checksum and content size, with worker threads and long-distance matching
// as the settings say.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_createCCtx_advanced
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <thread>

#include "codec.h"

namespace pm {

namespace {

// Largest window the decoder accepts (128 MiB, rpm's long-distance default).
constexpr int kMaxWindowLog = 27;
constexpr int kDefaultLevel = 3;
constexpr int kDefaultLdmWindowLog = 27;
constexpr unsigned char kMagic[4] = {0x28, 0xb5, 0x2f, 0xfd};

void* table_alloc(void*, size_t size) { return codec_table_alloc(size); }
void table_free(void*, void* p) { codec_table_free(p); }

class ZstdStream : public codec_stream {
 public:
  ~ZstdStream() override {
    ZSTD_freeDCtx(d_);
    ZSTD_freeCCtx(c_);
  }

  bool start_decoder() {
    d_ = ZSTD_createDCtx();
    return d_ && !ZSTD_isError(ZSTD_DCtx_setParameter(d_, ZSTD_d_windowLogMax, kMaxWindowLog));
  }

  bool start_encoder(int level, int params) {
    // The tables go to huge pages (codec.h); the workers' contexts too.
    c_ = codec_huge_tables() ? ZSTD_createCCtx_advanced({table_alloc, table_free, nullptr}) : ZSTD_createCCtx();
    if (!c_ || !set(ZSTD_c_compressionLevel, level) || !set(ZSTD_c_checksumFlag, 0) ||
        !set(ZSTD_c_contentSizeFlag, 0))
      return false;
    if (int wlog = (params & CFILE_P_LDM_MASK) >> CFILE_P_LDM_SHIFT) {
      if (!set(ZSTD_c_enableLongDistanceMatching, 1) || !set(ZSTD_c_windowLog, wlog)) return false;
    }
    // With one worker or more the frame is cut into the same jobs whatever
    // their number; without, it is compressed in one piece.
    if (params & CFILE_P_THREADS) {
      int workers = int(std::max(1u, std::thread::hardware_concurrency()));
      if (!set(ZSTD_c_nbWorkers, workers)) return false;
    }
    return true;
  }

  CodecStep step(bool finish) override {
    ZSTD_inBuffer ib = {in, in_len, 0};
    ZSTD_outBuffer ob = {out, out_len, 0};
    size_t r = d_ ? ZSTD_decompressStream(d_, &ob, &ib)
                  : ZSTD_compressStream2(c_, &ob, &ib, finish ? ZSTD_e_end : ZSTD_e_continue);
    in += ib.pos;
    in_len -= ib.pos;
    out += ob.pos;
    out_len -= ob.pos;
    if (ZSTD_isError(r)) return CodecStep::kError;
    // 0: the decoder finished a frame, the encoder flushed the whole frame.
    if (r == 0 && (d_ || finish)) return CodecStep::kEnd;
    return CodecStep::kOk;
  }

 private:
  bool set(ZSTD_cParameter p, int v) { return !ZSTD_isError(ZSTD_CCtx_setParameter(c_, p, v)); }

  ZSTD_DCtx* d_ = nullptr;
  ZSTD_CCtx* c_ = nullptr;
};

codec_stream_ptr open_reader(cfile* f) {
  auto s = std::make_unique<ZstdStream>();
  if (!s->start_decoder()) return nullptr;
  s->in = f->buf;
  s->in_len = f->buffill > 0 ? size_t(f->buffill) : 0;
  return s;
}

codec_stream_ptr open_writer(cfile* f) {
  auto s = std::make_unique<ZstdStream>();
  if (!s->start_encoder(f->level, f->params)) return nullptr;
  return s;
}

bool magic(const unsigned char* b, size_t n) {
  return n >= 4 && b[0] == kMagic[0] && b[1] == kMagic[1] && b[2] == kMagic[2] && b[3] == kMagic[3];
}

// A decimal number of at most two digits at *p (advanced past all digits);
// -1 for a longer one.
int number(const char*& p) {
  int v = 0, digits = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); p++, digits++)
    if (digits < 2) v = v * 10 + (*p - '0');
  return digits > 2 ? -1 : v;
}

// rpm's zstd mode: the level as a number (3 without one; 0 is zstd's
// default, which is 3 as well), "T<n>" worker threads (a bare "T" asks for
// none, "T0" for one per core), "L" or "L<n>" long-distance matching with
// window log n (27 without a number; the letter after a bare "L" is taken
// with it, as rpm does). Levels above 22 and window logs outside 10-31 are
// clamped to the bounds as rpm does.
int payloadflags(int kind, const char* flags) {
  int level = kDefaultLevel, params = 0;
  for (const char* p = flags; *p;) {
    char c = *p++;
    if (c == '.') continue;
    if (c == 'T') {
      if (std::isdigit(static_cast<unsigned char>(*p))) {
        if (number(p) < 0) return -1;
        params |= CFILE_P_THREADS;
      }
    } else if (c == 'L') {
      int wlog = kDefaultLdmWindowLog;
      if (std::isdigit(static_cast<unsigned char>(*p))) {
        wlog = number(p);
        if (wlog < 0) return -1;
        ZSTD_bounds b = ZSTD_cParam_getBounds(ZSTD_c_windowLog);
        wlog = std::clamp(wlog, b.lowerBound, b.upperBound);
      } else if (*p) {
        p++;
      }
      params = (params & ~CFILE_P_LDM_MASK) | wlog << CFILE_P_LDM_SHIFT;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      p--;
      level = number(p);
      if (level < 0) return -1;
      level = std::min(level, ZSTD_maxCLevel());
    } else {
      return -1;
    }
  }
  if (level == 0) level = kDefaultLevel;
  return cfile_withlevel(kind, level) | params;
}

}  // namespace

const codec_kind codec_zstd_row = {CFILE_Z_ZSTD, "zstd", "zstd", 0, kDefaultLevel, magic, 4, 22, payloadflags,
                                   open_reader, open_writer};

}  // namespace pm
