// gzip (RFC 1952) through zlib's raw deflate: the member header and trailer
// are read and written here, the deflate data by zlib.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "cfile_internal.h"
#include "codec.h"
#include "pdeflate.h"

namespace pm {

namespace {

constexpr unsigned char kGzipMagic0 = 0x1f;
constexpr unsigned char kGzipMagic1 = 0x8b;
constexpr unsigned char kGzipDeflate = 0x08;
constexpr int kGzipHeaderLen = 10;
constexpr int kGzipTrailerLen = 8;
constexpr unsigned kGzipFhcrc = 0x02;
constexpr unsigned kGzipFextra = 0x04;
constexpr unsigned kGzipFname = 0x08;
constexpr unsigned kGzipFcomment = 0x10;
constexpr unsigned kGzipFreserved = 0xe0;
constexpr unsigned char kGzipOsUnix = 3;

class GzipStream : public codec_stream {
 public:
  explicit GzipStream(bool decoding) : decoding_(decoding) {}
  ~GzipStream() override {
    if (!live_) return;
    if (decoding_)
      inflateEnd(&z_);
    else
      deflateEnd(&z_);
  }

  bool start(int level) {
    if (decoding_) {
      live_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK;
    } else {
      live_ = deflateInit2(&z_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
      level_ = level;
      holding_ = pdeflate_writer().enabled && pdeflate_usable(level);
    }
    return live_;
  }

  CodecStep step(bool finish) override {
    if (!decoding_ && (holding_ || engine_ || replaying_)) {
      try {
        return engine_ ? engine_step(finish) : holding_step(finish);
      } catch (const std::bad_alloc&) {
        return CodecStep::kError;
      }
    }
    z_.next_in = const_cast<Bytef*>(in);
    z_.avail_in = static_cast<uInt>(in_len);
    z_.next_out = out;
    z_.avail_out = static_cast<uInt>(out_len);
    CodecStep s;
    if (decoding_) {
      int r = inflate(&z_, Z_NO_FLUSH);
      s = r == Z_STREAM_END ? CodecStep::kEnd : r == Z_OK ? CodecStep::kOk : CodecStep::kError;
    } else {
      int r = deflate(&z_, finish ? Z_FINISH : Z_NO_FLUSH);
      s = finish && r == Z_STREAM_END ? CodecStep::kEnd : r == Z_OK ? CodecStep::kOk : CodecStep::kError;
    }
    in = z_.next_in;
    in_len = z_.avail_in;
    out = z_.next_out;
    out_len = z_.avail_out;
    return s;
  }

  // The 8-byte trailer, from the decoder's remaining input and, for what is
  // missing, from the source; it is left in the first bytes of f->buf.
  bool read_trailer(cfile* f) override {
    unsigned char t[kGzipTrailerLen];
    size_t have = std::min<size_t>(in_len, kGzipTrailerLen);
    std::memcpy(t, in, have);
    in += have;
    in_len -= have;
    while (have < kGzipTrailerLen) {
      int n = cfile_rawread(f, t + have, kGzipTrailerLen - int(have));
      if (n <= 0) return false;
      have += size_t(n);
    }
    std::memcpy(f->buf, t, sizeof t);
    cfile_pass(f, f->buf, sizeof t);
    // CRC-32 and length (mod 2^32) of what was decoded, little-endian.
    uint32_t crc = 0, isize = 0;
    for (int i = 3; i >= 0; i--) {
      crc = crc << 8 | t[i];
      isize = isize << 8 | t[4 + i];
    }
    return crc == crc_ && isize == isize_;
  }

  void took(const unsigned char* p, size_t n) override {
    isize_ += static_cast<uint32_t>(n);
    crc_ = static_cast<uint32_t>(crc32(crc_, p, uInt(n)));
  }

  bool write_trailer(cfile* f) override {
    unsigned char t[kGzipTrailerLen];
    for (int i = 0; i < 4; i++) {
      t[i] = static_cast<unsigned char>(crc_ >> (8 * i));
      t[4 + i] = static_cast<unsigned char>(isize_ >> (8 * i));
    }
    return cfile_rawwrite(f, t, kGzipTrailerLen) == kGzipTrailerLen;
  }

 private:
  // The multithreaded engine takes a stream once it has proved long
  // enough; until then its first bytes are held, and a shorter stream goes
  // to zlib at its end in the pieces it came in.
  CodecStep holding_step(bool finish) {
    if (holding_ && !finish) {
      held_.insert(held_.end(), in, in + in_len);
      pieces_.push_back(in_len);
      in += in_len;
      in_len = 0;
      const pdeflate_writer_settings& w = pdeflate_writer();
      if (held_.size() >= std::max<size_t>(w.threshold, 1)) {
        engine_ = std::make_unique<pdeflate>(level_, w.engine);
        pdeflate_count_stream();
        engine_->put(held_.data(), held_.size());
        std::vector<unsigned char>().swap(held_);
        holding_ = false;
        return engine_step(false);
      }
      return CodecStep::kOk;
    }
    holding_ = false;
    replaying_ = true;
    z_.next_out = out;
    z_.avail_out = static_cast<uInt>(out_len);
    CodecStep s = CodecStep::kOk;
    while (z_.avail_out > 0) {
      if (piece_ == pieces_.size()) {
        int r = deflate(&z_, Z_FINISH);
        s = r == Z_STREAM_END ? CodecStep::kEnd : r == Z_OK ? CodecStep::kOk : CodecStep::kError;
        break;
      }
      if (!piece_started_) {
        z_.next_in = held_.data() + held_at_;
        z_.avail_in = static_cast<uInt>(pieces_[piece_]);
        held_at_ += pieces_[piece_];
        piece_started_ = true;
      }
      if (deflate(&z_, Z_NO_FLUSH) != Z_OK) {
        s = CodecStep::kError;
        break;
      }
      if (z_.avail_in > 0) continue;  // out is full
      piece_++;
      piece_started_ = false;
    }
    out = z_.next_out;
    out_len = z_.avail_out;
    return s;
  }

  // Output first: new input waits until what is ready has gone out.
  CodecStep engine_step(bool finish) {
    auto drain = [&] {
      size_t n = engine_->take(out, out_len);
      out += n;
      out_len -= n;
    };
    drain();
    if (engine_->ready() > 0) return CodecStep::kOk;
    if (!finish) {
      engine_->put(in, in_len);
      in += in_len;
      in_len = 0;
      drain();
      return CodecStep::kOk;
    }
    engine_->finish();
    drain();
    return engine_->done() ? CodecStep::kEnd : CodecStep::kOk;
  }

  bool decoding_;
  bool live_ = false;
  int level_ = 0;
  bool holding_ = false;
  bool replaying_ = false;
  std::vector<unsigned char> held_;
  std::vector<size_t> pieces_;
  size_t piece_ = 0;
  size_t held_at_ = 0;
  bool piece_started_ = false;
  std::unique_ptr<pdeflate> engine_;
  z_stream z_{};
  uint32_t crc_ = static_cast<uint32_t>(crc32(0, nullptr, 0));
  uint32_t isize_ = 0;
};

// gzip header fields after the fixed part: a cursor over buf, refilled from
// the source, passing every byte to the progress callback.
class HeaderCursor {
 public:
  HeaderCursor(cfile* f, int pos) : f_(f), pos_(pos) {}
  int pos() const { return pos_; }

  bool skip(uint32_t n) {
    while (n > 0) {
      if (!fill()) return false;
      int k = static_cast<int>(std::min<uint32_t>(n, uint32_t(f_->buffill - pos_)));
      take(k);
      n -= uint32_t(k);
    }
    return true;
  }
  bool get(unsigned& c) {
    if (!fill()) return false;
    c = f_->buf[pos_];
    take(1);
    return true;
  }
  // Up to and including a zero byte.
  bool skip_string() {
    for (;;) {
      if (!fill()) return false;
      auto* start = f_->buf + pos_;
      auto* z = static_cast<unsigned char*>(std::memchr(start, 0, size_t(f_->buffill - pos_)));
      if (z) {
        take(static_cast<int>(z - start) + 1);
        return true;
      }
      take(f_->buffill - pos_);
    }
  }

 private:
  bool fill() {
    if (pos_ < f_->buffill) return true;
    if (cfile_rawread(f_, f_->buf, CFILE_BUFLEN) <= 0) return false;
    pos_ = 0;
    return true;
  }
  void take(int n) {
    cfile_pass(f_, f_->buf + pos_, size_t(n));
    pos_ += n;
  }
  cfile* f_;
  int pos_;
};

// Reads the gzip header; returns the offset in buf of the first deflate byte,
// or -1 for a bad, short or unreadable header.
int read_header(cfile* f) {
  if (f->buffill < 0 && cfile_rawread(f, f->buf, CFILE_BUFLEN) < 0) return -1;
  const unsigned char* h = f->buf;
  if (f->buffill < kGzipHeaderLen || h[0] != kGzipMagic0 || h[1] != kGzipMagic1 ||
      h[2] != kGzipDeflate || (h[3] & kGzipFreserved))
    return -1;
  unsigned flags = h[3];
  cfile_pass(f, h, kGzipHeaderLen);
  HeaderCursor cur(f, kGzipHeaderLen);
  if (flags & kGzipFextra) {
    unsigned lo, hi;
    if (!cur.get(lo) || !cur.get(hi) || !cur.skip(lo | (hi << 8))) return -1;
  }
  if ((flags & kGzipFname) && !cur.skip_string()) return -1;
  if ((flags & kGzipFcomment) && !cur.skip_string()) return -1;
  if ((flags & kGzipFhcrc) && !cur.skip(2)) return -1;
  return cur.pos();
}

codec_stream_ptr open_reader(cfile* f) {
  int pos = read_header(f);
  if (pos < 0) return nullptr;
  auto s = std::make_unique<GzipStream>(true);
  if (!s->start(0)) return nullptr;
  s->in = f->buf + pos;
  s->in_len = size_t(f->buffill - pos);
  return s;
}

codec_stream_ptr open_writer(cfile* f) {
  auto s = std::make_unique<GzipStream>(false);
  if (!s->start(f->level)) return nullptr;
  // The extra flags tell the level as zlib's own header does: 2 for the
  // best, 4 for the fastest compression (and for storing).
  unsigned char h[kGzipHeaderLen] = {kGzipMagic0, kGzipMagic1, kGzipDeflate, 0, 0, 0, 0, 0,
                                     static_cast<unsigned char>(f->level == 9 ? 2 : f->level < 2 ? 4 : 0),
                                     kGzipOsUnix};
  if (cfile_rawwrite(f, h, kGzipHeaderLen) != kGzipHeaderLen) return nullptr;
  return s;
}

codec_stream_ptr no_writer(cfile*) { return nullptr; }

bool magic(const unsigned char* b, size_t n) { return n >= 2 && b[0] == kGzipMagic0 && b[1] == kGzipMagic1; }

// zlib's gzopen: level digits; 6 (Z_DEFAULT_COMPRESSION) without one.
int payloadflags(int kind, const char* flags) { return codec_digit_flags(kind, flags, 6, 0, 0); }

}  // namespace

const codec_kind codec_gzip_row = {CFILE_Z_GZIP, "gzip", "gzip", 9, 9, magic, kGzipHeaderLen, 9, payloadflags,
                                   open_reader, open_writer};

// Read exactly like gzip; recompressing it cannot reproduce the stored bytes,
// so it has no writer.
const codec_kind codec_gzip_rsync_row = {CFILE_Z_GZIP_RSYNC, "gzip rsyncable", "gzip rsyncable", 9, 0, nullptr, 0, 9,
                                         payloadflags, open_reader, no_writer};

}  // namespace pm
