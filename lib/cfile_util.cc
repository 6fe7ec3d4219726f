// Stream utilities: gzip variant detection and copying.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfile.h"
#include "cfile_internal.h"
#include "codec.h"

namespace pm {

namespace {

constexpr int kRound = 4096;
// Compared bytes kept before they are let go, for sources read again by seeking.
constexpr size_t kKeep = 1 << 20;
constexpr int kCopyBlock = 8192;

// Owns a raw inflate and a raw deflate stream for the examination.
class Recompressor {
 public:
  Recompressor() = default;
  ~Recompressor() {
    if (inflating_) inflateEnd(&inf_);
    if (deflating_) deflateEnd(&def_);
  }
  Recompressor(const Recompressor&) = delete;
  Recompressor& operator=(const Recompressor&) = delete;

  bool start(int level) {
    inflating_ = inflateInit2(&inf_, -MAX_WBITS) == Z_OK;
    deflating_ =
        inflating_ && deflateInit2(&def_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    return deflating_;
  }
  z_stream& inf() { return inf_; }
  z_stream& def() { return def_; }

 private:
  z_stream inf_{};
  z_stream def_{};
  bool inflating_ = false;
  bool deflating_ = false;
};

// The examined raw bytes: a malloc'ed block, grown a round at a time; it
// ends up as a push-back buffer.
struct Store {
  unsigned char* data = nullptr;
  int len = 0;
  int cap = 0;
  int64_t dropped = 0;  // bytes already compared and let go (seekable sources)
  ~Store() { std::free(data); }
  bool grow(int by) {
    if (cap > INT_MAX - by) return false;
    void* p = std::realloc(data, size_t(cap + by));
    if (!p) return false;
    data = static_cast<unsigned char*>(p);
    cap += by;
    return true;
  }
  unsigned char* release() {
    unsigned char* p = data;
    data = nullptr;
    return p;
  }
};

enum class Verdict { kSame, kDiffers, kStoreFull };

// Recompresses what the inflater produces with deflate level 9 and compares
// it with the stored compressed bytes.
//
// With `drop` set (the source can be read again by seeking back), bytes that
// have been compared are let go once more than kKeep of them pile up, so a
// plain payload costs bounded memory instead of its whole compressed size.
Verdict examine(cfile* f, Store& store, Recompressor& rc, bool drop) {
  z_stream& inf = rc.inf();
  z_stream& def = rc.def();
  unsigned char plain[kRound];
  unsigned char again[kRound];
  size_t cmp = 0;
  bool eof = false;
  inf.next_in = store.data;
  inf.avail_in = uInt(store.len);
  for (;;) {
    // Only an empty read ends the source: a pipe may deliver short rounds.
    if (inf.avail_in == 0 && !eof) {
      if (drop && cmp > kKeep) {
        std::memmove(store.data, store.data + cmp, size_t(store.len) - cmp);
        store.len -= int(cmp);
        store.dropped += int64_t(cmp);
        cmp = 0;
      }
      if (store.cap - store.len < kRound && !store.grow(kRound)) return Verdict::kStoreFull;
      int n = cfile_rawread(f, store.data + store.len, kRound);
      if (n < 0) return Verdict::kSame;
      eof = n == 0;
      inf.next_in = store.data + store.len;
      inf.avail_in = uInt(n);
      store.len += n;
    }
    inf.next_out = plain;
    inf.avail_out = kRound;
    // Z_BUF_ERROR: the source ended inside the stream.
    int r = inflate(&inf, Z_NO_FLUSH);
    if (r != Z_OK && r != Z_STREAM_END) return Verdict::kSame;
    bool end = r == Z_STREAM_END;
    def.next_in = plain;
    def.avail_in = uInt(kRound - inf.avail_out);
    bool more = def.avail_in > 0 || end;
    while (more) {
      def.next_out = again;
      def.avail_out = kRound;
      int d = deflate(&def, end ? Z_FINISH : Z_NO_FLUSH);
      if (d == Z_BUF_ERROR && !end) break;  // nothing to do until more input
      if (d != Z_OK && d != Z_STREAM_END) return Verdict::kDiffers;
      size_t chunk = kRound - def.avail_out;
      if (chunk && (cmp + chunk > size_t(store.len) || std::memcmp(again, store.data + cmp, chunk) != 0))
        return Verdict::kDiffers;
      cmp += chunk;
      more = end ? d != Z_STREAM_END : def.avail_in > 0 || def.avail_out == 0;
    }
    if (end) return Verdict::kSame;
  }
}

}  // namespace

int cfile_detect_rsync(cfile* f) { return cfile_detect_rsync_level(f, 9); }

int cfile_detect_rsync_level(cfile* f, int level) {
  if (f->kind != CFILE_Z_GZIP) return 0;
  if (level < 0 || level > 9) level = 9;
  Store store;
  int held = static_cast<int>(f->codec->in_len);
  if (!store.grow(held + kRound)) return -1;
  std::memcpy(store.data, f->codec->in, size_t(held));
  store.len = held;
  Recompressor rc;
  if (!rc.start(level)) return -1;

  // A regular file is read again by seeking back to where the examined bytes
  // start (the held bytes came from just before the current position);
  // anything else gets the bytes back through push-back.
  off_t start = -1;
  if (f->src >= 0) {
    struct stat st;
    off_t pos = fstat(f->src, &st) == 0 && S_ISREG(st.st_mode) ? lseek(f->src, 0, SEEK_CUR) : -1;
    if (pos >= held) start = pos - held;
  }
  Verdict v = examine(f, store, rc, start >= 0);

  f->buffill = -1;
  f->codec->in = f->buf;
  f->codec->in_len = 0;
  if (v != Verdict::kStoreFull) f->kind = v == Verdict::kSame ? CFILE_Z_GZIP : CFILE_Z_GZIP_RSYNC;

  if (start >= 0) {
    int64_t examined = store.dropped + store.len;
    if (lseek(f->src, start, SEEK_SET) != start) return -1;
    if (f->limit != CFILE_NOLIMIT) f->limit += static_cast<uint32_t>(examined);
    return v == Verdict::kStoreFull ? -1 : 0;
  }

  // Give the examined bytes back in front of the rest of the source.
  if (store.len > 0) {
    if (f->src == CFILE_SRC_STREAM || f->src == CFILE_SRC_CHAIN) {
      cfile* parent = static_cast<cfile*>(f->handle);
      if (parent->unread(parent, store.data, store.len) != 0) return -1;
    } else {
      cfile* chain = cfile_open('r', f->src, f->handle, CFILE_Z_NONE, CFILE_NOLIMIT, nullptr, nullptr);
      if (!chain) return -1;
      cfile_adoptback(chain, store.data, store.len, store.cap);
      store.release();
      f->src = CFILE_SRC_CHAIN;
      f->handle = chain;
    }
    if (f->limit != CFILE_NOLIMIT) f->limit += static_cast<uint32_t>(store.len);
  }
  return v == Verdict::kStoreFull ? -1 : 0;
}

int cfile_copy(cfile* in, cfile* out, int flags) {
  if (!in || !out) return -1;
  unsigned char buf[kCopyBlock];
  bool ok = true;
  for (;;) {
    int n = in->read(in, buf, kCopyBlock);
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    if (out->write(out, buf, n) != n) {
      ok = false;
      break;
    }
  }
  if ((flags & 1) && in->close(in) != 0) ok = false;
  if (flags & 2) {
    int r = out->close(out);
    return ok ? r : -1;
  }
  return ok ? 0 : -1;
}

}  // namespace pm
