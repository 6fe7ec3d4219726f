// The compressed-stream layer: opening, the raw transfers under every object,
// the codec readers and writers, push-back and closing.
#include "cfile.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cfile_internal.h"

namespace pm {

namespace {

constexpr size_t kGrowStep = 8192;
// Memory limit of the lzma/xz decoder. Packages compressed at preset 9 (and
// 9e) use a 64 MiB dictionary, which needs about 65 MiB to decode, so the
// limit leaves room for those while still refusing absurd dictionaries.
constexpr uint32_t kLzmaMemlimit = 128u << 20;

// gzip framing (RFC 1952).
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

bool is_gzip(int kind) { return kind == CFILE_Z_GZIP || kind == CFILE_Z_GZIP_RSYNC; }
bool is_lzma(int kind) { return kind == CFILE_Z_LZMA || kind == CFILE_Z_XZ; }

// Passes raw bytes that crossed the object to the progress callback and the count.
void pass(cfile* f, const void* p, size_t n) {
  if (n == 0) return;
  if (f->progress) f->progress(f->progressdata, p, n);
  f->count += static_cast<uint32_t>(n);
}

void cut_limit(cfile* f, size_t n) {
  if (f->limit != CFILE_NOLIMIT) f->limit -= static_cast<uint32_t>(n);
}

// ---- codec streams: one view over zlib, libbz2 and liblzma ----

enum class Step { kOk, kEnd, kError };

void codec_set_in(cfile* f, const unsigned char* p, size_t n) {
  if (is_gzip(f->kind)) {
    f->strm.gz.next_in = const_cast<Bytef*>(p);
    f->strm.gz.avail_in = static_cast<uInt>(n);
  } else if (f->kind == CFILE_Z_BZIP2) {
    f->strm.bz.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(p));
    f->strm.bz.avail_in = static_cast<unsigned>(n);
  } else {
    f->strm.lz.next_in = p;
    f->strm.lz.avail_in = n;
  }
}

const unsigned char* codec_next_in(const cfile* f) {
  if (is_gzip(f->kind)) return f->strm.gz.next_in;
  if (f->kind == CFILE_Z_BZIP2) return reinterpret_cast<const unsigned char*>(f->strm.bz.next_in);
  return f->strm.lz.next_in;
}

size_t codec_avail_in(const cfile* f) {
  if (is_gzip(f->kind)) return f->strm.gz.avail_in;
  if (f->kind == CFILE_Z_BZIP2) return f->strm.bz.avail_in;
  return f->strm.lz.avail_in;
}

void codec_set_out(cfile* f, unsigned char* p, size_t n) {
  if (is_gzip(f->kind)) {
    f->strm.gz.next_out = p;
    f->strm.gz.avail_out = static_cast<uInt>(n);
  } else if (f->kind == CFILE_Z_BZIP2) {
    f->strm.bz.next_out = reinterpret_cast<char*>(p);
    f->strm.bz.avail_out = static_cast<unsigned>(n);
  } else {
    f->strm.lz.next_out = p;
    f->strm.lz.avail_out = n;
  }
}

size_t codec_avail_out(const cfile* f) {
  if (is_gzip(f->kind)) return f->strm.gz.avail_out;
  if (f->kind == CFILE_Z_BZIP2) return f->strm.bz.avail_out;
  return f->strm.lz.avail_out;
}

Step codec_decode(cfile* f) {
  if (is_gzip(f->kind)) {
    int r = inflate(&f->strm.gz, Z_NO_FLUSH);
    return r == Z_STREAM_END ? Step::kEnd : r == Z_OK ? Step::kOk : Step::kError;
  }
  if (f->kind == CFILE_Z_BZIP2) {
    int r = BZ2_bzDecompress(&f->strm.bz);
    return r == BZ_STREAM_END ? Step::kEnd : r == BZ_OK ? Step::kOk : Step::kError;
  }
  lzma_ret r = lzma_code(&f->strm.lz, LZMA_RUN);
  return r == LZMA_STREAM_END ? Step::kEnd : r == LZMA_OK ? Step::kOk : Step::kError;
}

Step codec_encode(cfile* f, bool finish) {
  if (is_gzip(f->kind)) {
    int r = deflate(&f->strm.gz, finish ? Z_FINISH : Z_NO_FLUSH);
    if (finish && r == Z_STREAM_END) return Step::kEnd;
    return r == Z_OK ? Step::kOk : Step::kError;
  }
  if (f->kind == CFILE_Z_BZIP2) {
    int r = BZ2_bzCompress(&f->strm.bz, finish ? BZ_FINISH : BZ_RUN);
    if (finish) return r == BZ_STREAM_END ? Step::kEnd : r == BZ_FINISH_OK ? Step::kOk : Step::kError;
    return r == BZ_RUN_OK ? Step::kOk : Step::kError;
  }
  lzma_ret r = lzma_code(&f->strm.lz, finish ? LZMA_FINISH : LZMA_RUN);
  if (finish && r == LZMA_STREAM_END) return Step::kEnd;
  return r == LZMA_OK ? Step::kOk : Step::kError;
}

void codec_end(cfile* f) {
  if (!f->codec_live) return;
  f->codec_live = 0;
  if (is_gzip(f->kind)) {
    if (f->mode == 'r')
      inflateEnd(&f->strm.gz);
    else
      deflateEnd(&f->strm.gz);
  } else if (f->kind == CFILE_Z_BZIP2) {
    if (f->mode == 'r')
      BZ2_bzDecompressEnd(&f->strm.bz);
    else
      BZ2_bzCompressEnd(&f->strm.bz);
  } else if (is_lzma(f->kind)) {
    lzma_end(&f->strm.lz);
  }
}

// Frees the object and its heap push-back block.
void destroy(cfile* f) {
  std::unique_ptr<cfile> owner(f);
  std::free(f->backbase);
}

// ---- raw transfers ----

int rawwrite(cfile* f, const void* buf, int len) {
  if (len == 0) return 0;
  if (len < 0) return -1;
  if (f->limit != CFILE_NOLIMIT && f->limit < static_cast<uint32_t>(len)) return 0;
  ssize_t n;
  if (f->src >= 0) {
    do n = ::write(f->src, buf, size_t(len));
    while (n < 0 && errno == EINTR);
  } else {
    switch (f->src) {
      case CFILE_SRC_STDIO:
        n = fwrite(buf, 1, size_t(len), static_cast<FILE*>(f->handle)) == size_t(len) ? len : -1;
        break;
      case CFILE_SRC_STREAM: {
        cfile* parent = static_cast<cfile*>(f->handle);
        n = parent->write(parent, buf, len);
        break;
      }
      case CFILE_SRC_MEMORY: {
        auto* cur = static_cast<unsigned char*>(f->handle);
        std::memcpy(cur, buf, size_t(len));
        f->handle = cur + len;
        n = len;
        break;
      }
      case CFILE_SRC_DISCARD:
        n = len;
        break;
      case CFILE_SRC_GROWBUF: {
        auto** block = static_cast<unsigned char**>(f->handle);
        if (f->growlen > UINT32_MAX - size_t(len)) return -1;
        size_t need = f->growlen + size_t(len);
        if (need > f->growcap || !*block) {
          size_t cap = (need + kGrowStep - 1) / kGrowStep * kGrowStep;
          void* p = std::realloc(*block, cap);
          if (!p) return -1;
          *block = static_cast<unsigned char*>(p);
          f->growcap = cap;
        }
        std::memcpy(*block + f->growlen, buf, size_t(len));
        f->growlen = need;
        n = len;
        break;
      }
      default:
        return -1;
    }
  }
  if (n < 0) return -1;
  cut_limit(f, size_t(n));
  pass(f, buf, size_t(n));
  return static_cast<int>(n);
}

}  // namespace

int cfile_rawread(cfile* f, void* buf, int len) {
  if (len < 0) return -1;
  if (f->limit != CFILE_NOLIMIT && static_cast<uint32_t>(len) > f->limit) len = static_cast<int>(f->limit);
  if (len == 0) {
    f->buffill = 0;
    return 0;
  }
  ssize_t n;
  if (f->src >= 0) {
    do n = ::read(f->src, buf, size_t(len));
    while (n < 0 && errno == EINTR);
  } else {
    switch (f->src) {
      case CFILE_SRC_STDIO: {
        FILE* fp = static_cast<FILE*>(f->handle);
        size_t got = fread(buf, 1, size_t(len), fp);
        if (f->limit != CFILE_NOLIMIT)
          n = got == size_t(len) ? len : -1;
        else
          n = got == 0 && ferror(fp) ? -1 : ssize_t(got);
        break;
      }
      case CFILE_SRC_STREAM: {
        cfile* parent = static_cast<cfile*>(f->handle);
        n = parent->read(parent, buf, len);
        break;
      }
      case CFILE_SRC_MEMORY: {
        auto* cur = static_cast<unsigned char*>(f->handle);
        std::memcpy(buf, cur, size_t(len));
        f->handle = cur + len;
        n = len;
        break;
      }
      case CFILE_SRC_DISCARD:
        n = 0;
        break;
      case CFILE_SRC_CHAIN: {
        // The detection chain: its push-back buffer holds the bytes examined
        // ahead; once they are drained the source is read directly again.
        cfile* chain = static_cast<cfile*>(f->handle);
        n = chain->read(chain, buf, len);
        if (n >= 0 && chain->backlen == 0) {
          f->src = chain->src;
          f->handle = chain->handle;
          chain->close(chain);
        }
        break;
      }
      default:  // the growing buffer and anything unknown cannot be read
        return -1;
    }
  }
  if (n < 0) return -1;
  cut_limit(f, size_t(n));
  f->buffill = static_cast<int>(n);
  return static_cast<int>(n);
}

namespace {

// ---- push-back ----

void free_backbuf(cfile* f) {
  std::free(f->backbase);
  f->backbase = nullptr;
  f->backbuf = nullptr;
  f->backcap = 0;
  f->backlen = 0;
}

int pushback_read(cfile* f, void* out, int len) {
  if (len < 0) return -1;
  int n = std::min(len, f->backlen);
  std::memcpy(out, f->backbuf, size_t(n));
  pass(f, out, size_t(n));
  f->backlen -= n;
  if (f->backbuf == f->buf)
    std::memmove(f->buf, f->buf + n, size_t(f->backlen));
  else
    f->backbuf += n;
  if (f->backlen > 0) return n;
  free_backbuf(f);
  f->read = f->savedread;
  f->savedread = nullptr;
  if (n == len) return n;
  int r = f->read(f, static_cast<unsigned char*>(out) + n, len - n);
  return r < 0 ? -1 : n + r;
}

void install_pushback(cfile* f) {
  if (f->read == pushback_read) return;
  f->savedread = f->read;
  f->read = pushback_read;
}

int cfile_unread(cfile* f, const void* data, int len) {
  if (!data && len == -2) return f->backlen;
  if (len == 0) return 0;
  if (len < 0 || !data || len > INT_MAX - f->backlen) return -1;
  int total = f->backlen + len;
  if (f->kind == CFILE_Z_NONE && !f->backbase && total <= CFILE_BUFLEN) {
    // An uncompressed reader's own buffer is idle after opening.
    std::memmove(f->buf + len, f->buf, size_t(f->backlen));
    std::memmove(f->buf, data, size_t(len));
    f->backbuf = f->buf;
  } else if (f->backbase && f->backbuf - f->backbase >= len) {
    f->backbuf -= len;
    std::memmove(f->backbuf, data, size_t(len));
  } else if (f->backbase) {
    size_t front = size_t(f->backbuf - f->backbase);
    if (total > f->backcap) {
      void* p = std::realloc(f->backbase, size_t(total));
      if (!p) return -1;
      f->backbase = static_cast<unsigned char*>(p);
      f->backcap = total;
    }
    std::memmove(f->backbase + len, f->backbase + front, size_t(f->backlen));
    std::memmove(f->backbase, data, size_t(len));
    f->backbuf = f->backbase;
  } else {
    auto* block = static_cast<unsigned char*>(std::malloc(size_t(total)));
    if (!block) return -1;
    std::memcpy(block, data, size_t(len));
    if (f->backlen) std::memcpy(block + len, f->backbuf, size_t(f->backlen));
    f->backbase = f->backbuf = block;
    f->backcap = total;
  }
  f->backlen = total;
  install_pushback(f);
  return 0;
}

// ---- readers ----

int plain_read(cfile* f, void* out, int len) {
  int n = cfile_rawread(f, out, len);
  if (n > 0) pass(f, out, size_t(n));
  return n;
}

// Takes the 8-byte gzip trailer from the codec's remaining input and, for
// what is missing, from the source; leaves it in the first bytes of buf.
bool gzip_trailer(cfile* f) {
  unsigned char t[kGzipTrailerLen];
  int have = static_cast<int>(std::min<size_t>(codec_avail_in(f), kGzipTrailerLen));
  const unsigned char* in = codec_next_in(f);
  std::memcpy(t, in, size_t(have));
  codec_set_in(f, in + have, codec_avail_in(f) - size_t(have));
  while (have < kGzipTrailerLen) {
    int n = cfile_rawread(f, t + have, kGzipTrailerLen - have);
    if (n <= 0) return false;
    have += n;
  }
  std::memcpy(f->buf, t, sizeof t);
  pass(f, f->buf, sizeof t);
  return true;
}

int codec_read(cfile* f, void* out, int len) {
  if (len < 0) return -1;
  if (f->ended || len == 0) return 0;
  codec_set_out(f, static_cast<unsigned char*>(out), size_t(len));
  for (;;) {
    if (codec_avail_in(f) == 0 && f->buffill != 0) {
      int n = cfile_rawread(f, f->buf, CFILE_BUFLEN);
      if (n < 0) return -1;
      codec_set_in(f, f->buf, size_t(n));
    }
    const unsigned char* in = codec_next_in(f);
    size_t before = codec_avail_in(f);
    Step s = codec_decode(f);
    pass(f, in, before - codec_avail_in(f));
    int produced = len - static_cast<int>(codec_avail_out(f));
    if (s == Step::kEnd) {
      if (is_gzip(f->kind) && !gzip_trailer(f)) return -1;
      f->ended = 1;
      return produced;
    }
    if (s == Step::kError) return -1;
    if (produced == len) return len;
    if (f->buffill == 0) return -1;  // the source ended inside the stream
  }
}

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
    pass(f_, f_->buf + pos_, size_t(n));
    pos_ += n;
  }
  cfile* f_;
  int pos_;
};

// Reads the gzip header; returns the offset in buf of the first deflate byte,
// or -1 for a bad, short or unreadable header.
int read_gzip_header(cfile* f) {
  if (f->buffill < 0 && cfile_rawread(f, f->buf, CFILE_BUFLEN) < 0) return -1;
  const unsigned char* h = f->buf;
  if (f->buffill < kGzipHeaderLen || h[0] != kGzipMagic0 || h[1] != kGzipMagic1 ||
      h[2] != kGzipDeflate || (h[3] & kGzipFreserved))
    return -1;
  unsigned flags = h[3];
  pass(f, h, kGzipHeaderLen);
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

int reader_close(cfile* f) {
  size_t buffered = 0;
  const unsigned char* rest = nullptr;
  if (f->kind != CFILE_Z_NONE) {
    buffered = codec_avail_in(f);
    rest = codec_next_in(f);
  }
  codec_end(f);
  if (buffered && f->src == CFILE_SRC_STREAM) {
    cfile* parent = static_cast<cfile*>(f->handle);
    if (parent->unread(parent, rest, static_cast<int>(buffered)) == 0) buffered = 0;
  }
  if (f->src == CFILE_SRC_CHAIN) {
    cfile* chain = static_cast<cfile*>(f->handle);
    chain->close(chain);
  }
  uint64_t left = (f->limit == CFILE_NOLIMIT ? 0 : f->limit) + uint64_t(buffered);
  destroy(f);
  return static_cast<int>(std::min<uint64_t>(left, INT_MAX));
}

// ---- writers ----

int plain_write(cfile* f, const void* data, int len) { return rawwrite(f, data, len); }

// Writes what the encoder put into buf; false on a short raw write.
bool flush_out(cfile* f) {
  int produced = CFILE_BUFLEN - static_cast<int>(codec_avail_out(f));
  return produced == 0 || rawwrite(f, f->buf, produced) == produced;
}

int codec_write(cfile* f, const void* data, int len) {
  if (len < 0) return -1;
  if (len == 0) return 0;
  codec_set_in(f, static_cast<const unsigned char*>(data), size_t(len));
  do {
    codec_set_out(f, f->buf, CFILE_BUFLEN);
    if (codec_encode(f, false) != Step::kOk || !flush_out(f)) return -1;
  } while (codec_avail_in(f) > 0);
  if (is_gzip(f->kind)) {
    f->isize += static_cast<uint32_t>(len);
    f->crc = static_cast<uint32_t>(crc32(f->crc, static_cast<const Bytef*>(data), uInt(len)));
  }
  return len;
}

bool finish_encoder(cfile* f) {
  for (;;) {
    codec_set_out(f, f->buf, CFILE_BUFLEN);
    Step s = codec_encode(f, true);
    if (s == Step::kError || !flush_out(f)) return false;
    if (s == Step::kEnd) return true;
  }
}

int writer_close(cfile* f) {
  bool ok = true;
  if (f->kind != CFILE_Z_NONE) {
    ok = finish_encoder(f);
    codec_end(f);
    if (ok && is_gzip(f->kind)) {
      unsigned char t[kGzipTrailerLen];
      for (int i = 0; i < 4; i++) {
        t[i] = static_cast<unsigned char>(f->crc >> (8 * i));
        t[4 + i] = static_cast<unsigned char>(f->isize >> (8 * i));
      }
      ok = rawwrite(f, t, kGzipTrailerLen) == kGzipTrailerLen;
    }
  }
  if (ok && f->src == CFILE_SRC_GROWBUF) {
    auto** block = static_cast<unsigned char**>(f->handle);
    if (*block && f->growlen == 0) {
      std::free(*block);
      *block = nullptr;
    } else if (*block && f->growlen < f->growcap) {
      if (void* p = std::realloc(*block, f->growlen)) *block = static_cast<unsigned char*>(p);
    }
  }
  int result = ok ? static_cast<int>(f->count) : -1;
  destroy(f);
  return result;
}

// ---- opening ----

bool valid_source(int src, void* handle) {
  if (src >= 0 || src == CFILE_SRC_DISCARD) return true;
  switch (src) {
    case CFILE_SRC_STDIO:
    case CFILE_SRC_STREAM:
    case CFILE_SRC_MEMORY:
    case CFILE_SRC_GROWBUF:
      return handle != nullptr;
    default:
      return false;
  }
}

// The kind from the first bytes of the source, which stay in buf.
bool detect_kind(cfile* f) {
  f->level = 0;
  f->kind = CFILE_Z_NONE;
  if (f->limit == 0 || f->limit == 1) return true;
  int n = cfile_rawread(f, f->buf, CFILE_BUFLEN);
  if (n < 0) return false;
  const unsigned char* b = f->buf;
  if (n >= 2 && b[0] == 'B' && b[1] == 'Z')
    f->kind = CFILE_Z_BZIP2;
  else if (n >= 2 && b[0] == kGzipMagic0 && b[1] == kGzipMagic1)
    f->kind = CFILE_Z_GZIP;
  else if (n >= 3 && b[0] == 0xff && b[1] == 'L' && b[2] == 'Z')
    f->kind = CFILE_Z_LZMA;
  else if (n >= 3 && b[0] == 0x5d && b[1] == 0 && b[2] == 0)
    f->kind = CFILE_Z_LZMA;
  else if (n >= 5 && std::memcmp(b, "\xfd" "7zXZ", 5) == 0)
    f->kind = CFILE_Z_XZ;
  return true;
}

// Raw input that detection left in buf (none without detection).
size_t held_input(const cfile* f) { return f->buffill > 0 ? size_t(f->buffill) : 0; }

bool setup_reader(cfile* f) {
  f->read = codec_read;
  f->unread = cfile_unread;
  f->close = reader_close;
  switch (f->kind) {
    case CFILE_Z_NONE:
      f->read = plain_read;
      if (held_input(f)) {
        f->backbuf = f->buf;
        f->backlen = f->buffill;
        install_pushback(f);
      }
      return true;
    case CFILE_Z_GZIP:
    case CFILE_Z_GZIP_RSYNC: {
      int pos = read_gzip_header(f);
      if (pos < 0 || inflateInit2(&f->strm.gz, -MAX_WBITS) != Z_OK) return false;
      codec_set_in(f, f->buf + pos, size_t(f->buffill - pos));
      break;
    }
    case CFILE_Z_BZIP2:
      if (BZ2_bzDecompressInit(&f->strm.bz, 0, 0) != BZ_OK) return false;
      codec_set_in(f, f->buf, held_input(f));
      break;
    default:
      if (lzma_auto_decoder(&f->strm.lz, kLzmaMemlimit, 0) != LZMA_OK) return false;
      codec_set_in(f, f->buf, held_input(f));
      break;
  }
  f->codec_live = 1;
  return true;
}

bool setup_writer(cfile* f) {
  f->write = codec_write;
  f->close = writer_close;
  switch (f->kind) {
    case CFILE_Z_NONE:
      f->write = plain_write;
      return true;
    case CFILE_Z_GZIP: {
      if (f->level == 0) f->level = 9;
      if (deflateInit2(&f->strm.gz, f->level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
      f->codec_live = 1;
      f->crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
      f->isize = 0;
      unsigned char h[kGzipHeaderLen] = {kGzipMagic0, kGzipMagic1, kGzipDeflate, 0, 0, 0, 0, 0,
                                         static_cast<unsigned char>(f->level == 9 ? 2 : f->level == 1 ? 4 : 0),
                                         kGzipOsUnix};
      if (rawwrite(f, h, kGzipHeaderLen) != kGzipHeaderLen) {
        codec_end(f);
        return false;
      }
      return true;
    }
    case CFILE_Z_BZIP2:
      if (f->level == 0) f->level = 9;
      if (BZ2_bzCompressInit(&f->strm.bz, f->level, 0, 30) != BZ_OK) return false;
      break;
    case CFILE_Z_LZMA: {
      if (f->level == 0) f->level = 2;
      lzma_options_lzma opt;
      if (lzma_lzma_preset(&opt, uint32_t(f->level)) || lzma_alone_encoder(&f->strm.lz, &opt) != LZMA_OK)
        return false;
      break;
    }
    case CFILE_Z_XZ:
      if (f->level == 0) f->level = 3;
      if (lzma_easy_encoder(&f->strm.lz, uint32_t(f->level), LZMA_CHECK_SHA256) != LZMA_OK) return false;
      break;
    default:  // the rsync-friendly gzip variant cannot be produced
      return false;
  }
  f->codec_live = 1;
  return true;
}

// Sets up f (src and handle already in place) for mode and code.
bool setup(cfile* f, int mode, int comp, uint32_t limit, cfile_progress_fn progress, void* progressdata) {
  f->mode = mode;
  f->count = 0;
  f->limit = limit;
  f->progress = progress;
  f->progressdata = progressdata;
  f->buffill = -1;
  f->ended = 0;
  f->backlen = 0;
  f->backbuf = nullptr;
  f->savedread = nullptr;
  f->read = nullptr;
  f->write = nullptr;
  f->unread = nullptr;
  f->crc = 0;
  f->isize = 0;
  std::memset(&f->strm, 0, sizeof f->strm);
  if (comp == CFILE_Z_DETECT) {
    if (!detect_kind(f)) return false;
  } else {
    f->kind = comp & 0xff;
    f->level = (comp >> 8) & 0xff;
    if (f->kind == 4 || f->kind > CFILE_Z_XZ) return false;
  }
  return mode == 'r' ? setup_reader(f) : setup_writer(f);
}

}  // namespace

void cfile_adoptback(cfile* f, unsigned char* block, int len, int cap) {
  f->backbase = f->backbuf = block;
  f->backlen = len;
  f->backcap = cap;
  install_pushback(f);
}

cfile* cfile_open(int mode, int src, void* handle, int comp, uint32_t limit, cfile_progress_fn progress,
                  void* progressdata) {
  if (mode != 'r' && mode != 'w') return nullptr;
  if (comp == CFILE_Z_DETECT && mode != 'r') return nullptr;
  if (src == CFILE_SRC_REUSE) {
    // In place: the object keeps its source. It must hold nothing that
    // would have to be released; a failed re-open leaves it as it was.
    auto* f = static_cast<cfile*>(handle);
    if (!f || f->codec_live || f->backbase) return nullptr;
    cfile saved = *f;
    if (setup(f, mode, comp, limit, progress, progressdata)) return f;
    *f = saved;
    return nullptr;
  }
  if (!valid_source(src, handle)) return nullptr;
  std::unique_ptr<cfile> f;
  try {
    f = std::make_unique<cfile>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  f->src = src;
  f->handle = handle;
  if (src == CFILE_SRC_GROWBUF && mode == 'w') *static_cast<unsigned char**>(handle) = nullptr;
  if (!setup(f.get(), mode, comp, limit, progress, progressdata)) return nullptr;
  return f.release();
}

}  // namespace pm
