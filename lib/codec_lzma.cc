// The legacy lzma format and xz, both through liblzma. Either reader takes
// either format (liblzma's automatic decoder).
#include <lzma.h>

#include <cstring>

#include "codec.h"

namespace pm {

namespace {

// Memory limit of the decoder. Packages compressed at preset 9 (and 9e) use
// a 64 MiB dictionary, which needs about 65 MiB to decode, so the limit
// leaves room for those while still refusing absurd dictionaries.
constexpr uint64_t kMemlimit = 128u << 20;

class LzmaStream : public codec_stream {
 public:
  ~LzmaStream() override { lzma_end(&lz_); }

  lzma_stream* raw() { return &lz_; }

  CodecStep step(bool finish) override {
    lz_.next_in = in;
    lz_.avail_in = in_len;
    lz_.next_out = out;
    lz_.avail_out = out_len;
    lzma_ret r = lzma_code(&lz_, finish ? LZMA_FINISH : LZMA_RUN);
    in = lz_.next_in;
    in_len = lz_.avail_in;
    out = lz_.next_out;
    out_len = lz_.avail_out;
    return r == LZMA_STREAM_END ? CodecStep::kEnd : r == LZMA_OK ? CodecStep::kOk : CodecStep::kError;
  }

 private:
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
  auto s = std::make_unique<LzmaStream>();
  lzma_options_lzma opt;
  if (lzma_lzma_preset(&opt, uint32_t(f->level)) || lzma_alone_encoder(s->raw(), &opt) != LZMA_OK)
    return nullptr;
  return s;
}

codec_stream_ptr open_xz_writer(cfile* f) {
  auto s = std::make_unique<LzmaStream>();
  if (lzma_easy_encoder(s->raw(), uint32_t(f->level), LZMA_CHECK_SHA256) != LZMA_OK) return nullptr;
  return s;
}

// The legacy format has no magic: "\xff" "LZ" is what some old tools wrote,
// 5d 00 00 the properties byte of the default settings and the start of the
// dictionary size.
bool lzma_magic(const unsigned char* b, size_t n) {
  return n >= 3 && ((b[0] == 0xff && b[1] == 'L' && b[2] == 'Z') || (b[0] == 0x5d && b[1] == 0 && b[2] == 0));
}

bool xz_magic(const unsigned char* b, size_t n) { return n >= 5 && std::memcmp(b, "\xfd" "7zXZ", 5) == 0; }

}  // namespace

const codec_kind codec_lzma_row = {CFILE_Z_LZMA, "lzma", "lzma", 0, 2, lzma_magic, 4, open_reader,
                                   open_lzma_writer};
const codec_kind codec_xz_row = {CFILE_Z_XZ, "xz", "xz", 0, 3, xz_magic, 7, open_reader, open_xz_writer};

}  // namespace pm
