// bzip2 through libbz2.
#include <bzlib.h>

#include "codec.h"

namespace pm {

namespace {

// Work factor of the encoder (libbz2's default).
constexpr int kWorkFactor = 30;

// Covers both directions with one bz_stream. libbz2 handles the format's header and checksums
// itself, so took and the trailer hooks keep their defaults.
class Bzip2Stream : public codec_stream {
 public:
  explicit Bzip2Stream(bool decoding) : decoding_(decoding) {}
  ~Bzip2Stream() override {
    if (!live_) return;
    if (decoding_)
      BZ2_bzDecompressEnd(&bz_);
    else
      BZ2_bzCompressEnd(&bz_);
  }

  bool start(int level) {
    if (decoding_)
      live_ = BZ2_bzDecompressInit(&bz_, 0, 0) == BZ_OK;
    else
      live_ = BZ2_bzCompressInit(&bz_, level, 0, kWorkFactor) == BZ_OK;
    // True only after a successful init, so the destructor never ends a stream that libbz2 did not
    // set up.
    return live_;
  }

  CodecStep step(bool finish) override {
    bz_.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(in));
    bz_.avail_in = static_cast<unsigned>(in_len);
    bz_.next_out = reinterpret_cast<char*>(out);
    bz_.avail_out = static_cast<unsigned>(out_len);
    CodecStep s;
    if (decoding_) {
      int r = BZ2_bzDecompress(&bz_);
      // Running out of input also gives BZ_OK, so a truncated stream shows up as kOk without
      // progress, not as kError.
      s = r == BZ_STREAM_END ? CodecStep::kEnd : r == BZ_OK ? CodecStep::kOk : CodecStep::kError;
    } else if (finish) {
      // Once finishing has begun, libbz2 expects the same remaining input on each repeat until
      // BZ_STREAM_END.
      int r = BZ2_bzCompress(&bz_, BZ_FINISH);
      s = r == BZ_STREAM_END ? CodecStep::kEnd : r == BZ_FINISH_OK ? CodecStep::kOk : CodecStep::kError;
    } else {
      // BZ_RUN fails when it can neither take input nor deliver output, so an idle call gives
      // kError.
      s = BZ2_bzCompress(&bz_, BZ_RUN) == BZ_RUN_OK ? CodecStep::kOk : CodecStep::kError;
    }
    in = reinterpret_cast<const unsigned char*>(bz_.next_in);
    in_len = bz_.avail_in;
    out = reinterpret_cast<unsigned char*>(bz_.next_out);
    out_len = bz_.avail_out;
    return s;
  }

 private:
  bool decoding_;
  bool live_ = false;
  bz_stream bz_{};
};

codec_stream_ptr open_reader(cfile* f) {
  auto s = std::make_unique<Bzip2Stream>(true);
  if (!s->start(0)) return nullptr;
  s->in = f->buf;
  // A buffill of -1 (nothing read) or 0 (source at its end) both start the decoder with empty
  // input.
  s->in_len = f->buffill > 0 ? size_t(f->buffill) : 0;
  return s;
}

codec_stream_ptr open_writer(cfile* f) {
  auto s = std::make_unique<Bzip2Stream>(false);
  // libbz2 accepts levels 1 to 9 (blocks of 100 kB to 900 kB); others yield null.
  if (!s->start(f->level)) return nullptr;
  return s;
}

bool magic(const unsigned char* b, size_t n) { return n >= 2 && b[0] == 'B' && b[1] == 'Z'; }

// libbz2's bzopen: a level digit (block size), 9 without one.
int payloadflags(int kind, const char* flags) { return codec_digit_flags(kind, flags, 9, 1, 0); }

}  // namespace

const codec_kind codec_bzip2_row = {CFILE_Z_BZIP2, "bzip", "bzip2", 9, 9, magic, 0, 9, payloadflags, open_reader,
                                    open_writer};

}  // namespace pm
