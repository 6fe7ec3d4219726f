// The compressed-stream decoders and kind detection.
//
// Input: one option byte, then the stream bytes.
//   bits 0-2  compression opened: 0 none, 1 gzip, 2 bzip2, 3 rsync-friendly
//             gzip, 4 (refused), 5 lzma, 6 xz, 7 detection
//   bits 3-4  read chunk: 1, 7, 4096 or 65536 bytes
//   bit 5     push back the first bytes read and read them again
//   bit 6     read through an uncompressed parent stream, then the rest of
//             the parent
//   bit 7     also compress the stream bytes with a writer and read them back
//
// Checks: a stream that the codec library itself decodes completely must be
// decoded to the same bytes without an error; pushed-back bytes come back
// unchanged; after a child stream, its parent continues with a suffix of the
// input; gzip variant detection changes no decoded byte; the progress
// callback of an uncompressed reader sees each byte once; a writer's output
// reads back as its input.
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "cfile.h"
#include "fuzz_util.h"

namespace {

using namespace pm;
using Bytes = std::vector<uint8_t>;

// Decoded bytes looked at per stream: a few hundred compressed bytes can
// stand for many megabytes, which reads of one byte would take seconds to
// drain.
constexpr size_t kMaxOut = 1 << 22;
size_t g_max_out = kMaxOut;
constexpr int kChunks[4] = {1, 7, 4096, 65536};

int code_of(int sel) { return sel == 7 ? CFILE_Z_DETECT : sel; }

// The whole decoded stream as the codec library gives it, when the input is
// exactly one complete stream of that kind followed by anything; nullopt
// when the library does not decode it to its end.
std::optional<Bytes> reference_gzip(std::span<const uint8_t> in) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  Bytes out;
  z.next_in = const_cast<uint8_t*>(in.data());
  z.avail_in = uInt(in.size());
  int r = Z_OK;
  uint8_t buf[4096];
  while (r == Z_OK && out.size() < g_max_out) {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    r = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
    if (r == Z_BUF_ERROR) break;
  }
  inflateEnd(&z);
  if (r != Z_STREAM_END) return std::nullopt;
  return out;
}

std::optional<Bytes> reference_bzip2(std::span<const uint8_t> in) {
  bz_stream z{};
  if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) return std::nullopt;
  Bytes out;
  z.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(in.data()));
  z.avail_in = unsigned(in.size());
  int r = BZ_OK;
  char buf[4096];
  while (r == BZ_OK && out.size() < g_max_out) {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    r = BZ2_bzDecompress(&z);
    size_t got = sizeof buf - z.avail_out;
    out.insert(out.end(), buf, buf + got);
    if (r == BZ_OK && got == 0 && z.avail_in == 0) break;
  }
  BZ2_bzDecompressEnd(&z);
  if (r != BZ_STREAM_END) return std::nullopt;
  return out;
}

std::optional<Bytes> reference_lzma(std::span<const uint8_t> in) {
  lzma_stream z = LZMA_STREAM_INIT;
  if (lzma_auto_decoder(&z, 32 << 20, 0) != LZMA_OK) return std::nullopt;
  Bytes out;
  z.next_in = in.data();
  z.avail_in = in.size();
  lzma_ret r = LZMA_OK;
  uint8_t buf[4096];
  while (r == LZMA_OK && out.size() < g_max_out) {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    r = lzma_code(&z, LZMA_RUN);
    size_t got = sizeof buf - z.avail_out;
    out.insert(out.end(), buf, buf + got);
    if (r == LZMA_OK && got == 0 && z.avail_in == 0) break;
  }
  lzma_end(&z);
  if (r != LZMA_STREAM_END) return std::nullopt;
  return out;
}

// One zstd frame, decoded by libzstd on its own (window up to 128 MiB, as
// the layer allows).
std::optional<Bytes> reference_zstd(std::span<const uint8_t> in) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> z(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  ZSTD_DCtx_setParameter(z.get(), ZSTD_d_windowLogMax, 27);
  Bytes out;
  ZSTD_inBuffer ib = {in.data(), in.size(), 0};
  uint8_t buf[4096];
  size_t r = 1;
  while (out.size() < g_max_out) {
    ZSTD_outBuffer ob = {buf, sizeof buf, 0};
    r = ZSTD_decompressStream(z.get(), &ob, &ib);
    if (ZSTD_isError(r)) return std::nullopt;
    out.insert(out.end(), buf, buf + ob.pos);
    if (r == 0 || (ob.pos == 0 && ib.pos == ib.size)) break;
  }
  if (r != 0) return std::nullopt;
  return out;
}

// The kind that detection picks for these first bytes.
int detected_kind(std::span<const uint8_t> in) {
  auto starts = [&](std::initializer_list<uint8_t> sig) {
    return in.size() >= sig.size() && std::equal(sig.begin(), sig.end(), in.begin());
  };
  if (starts({'B', 'Z'})) return CFILE_Z_BZIP2;
  if (starts({0x1f, 0x8b})) return CFILE_Z_GZIP;
  if (starts({0xff, 'L', 'Z'}) || starts({0x5d, 0, 0})) return CFILE_Z_LZMA;
  if (starts({0xfd, '7', 'z', 'X', 'Z'})) return CFILE_Z_XZ;
  if (starts({0x28, 0xb5, 0x2f, 0xfd})) return CFILE_Z_ZSTD;
  return CFILE_Z_NONE;
}

std::optional<Bytes> reference(int kind, std::span<const uint8_t> in) {
  switch (kind) {
    case CFILE_Z_NONE: return Bytes(in.begin(), in.end());
    case CFILE_Z_GZIP:
    case CFILE_Z_GZIP_RSYNC: return reference_gzip(in);
    case CFILE_Z_BZIP2: return reference_bzip2(in);
    case CFILE_Z_LZMA:
    case CFILE_Z_XZ: return reference_lzma(in);
    case CFILE_Z_ZSTD: return reference_zstd(in);
    default: return std::nullopt;
  }
}

void count_progress(void* data, const void*, size_t len) { *static_cast<size_t*>(data) += len; }

struct Decoded {
  bool opened = false;
  bool failed = false;  // a read returned -1
  Bytes out;
  size_t progress = 0;  // raw bytes the callback saw
};

// Reads f to its end (or g_max_out bytes) in chunks of `chunk`.
void drain(cfile* f, int chunk, Decoded& d) {
  std::vector<uint8_t> buf(static_cast<size_t>(chunk));
  while (d.out.size() < g_max_out) {
    int r = f->read(f, buf.data(), chunk);
    if (r < 0) {
      d.failed = true;
      return;
    }
    if (r == 0) return;
    fuzz::check(r <= chunk, "read returned more than asked");
    d.out.insert(d.out.end(), buf.begin(), buf.begin() + r);
  }
}

// Pushes the first bytes back in two pieces (the later piece first in the
// stream) and checks that they are read again unchanged.
void push_back(cfile* f, int chunk, Decoded& d) {
  uint8_t first[64];
  int r = f->read(f, first, int(sizeof first));
  if (r <= 0) {
    d.failed = r < 0;
    return;
  }
  int half = r / 2;
  // An uncompressed reader may still hold detection bytes of its own.
  int waiting = f->unread(f, nullptr, -2);
  fuzz::check(f->unread(f, first + half, r - half) == 0, "unread");
  fuzz::check(f->unread(f, first, half) == 0, "unread");
  fuzz::check(f->unread(f, nullptr, -2) == waiting + r, "unread query");
  uint8_t again[64];
  int got = 0;
  while (got < r) {
    int n = f->read(f, again + got, std::min(chunk, r - got));
    fuzz::check(n > 0, "pushed-back bytes not delivered");
    got += n;
  }
  fuzz::check(memcmp(first, again, size_t(r)) == 0, "pushed-back bytes changed");
  d.out.assign(first, first + r);
}

Decoded decode(std::span<const uint8_t> in, int code, int chunk, bool pushback, bool rsync,
               bool via_parent) {
  Decoded d;
  const void* mem = in.data();
  cfile* parent = nullptr;
  if (via_parent) {
    parent = cfile_open('r', CFILE_SRC_MEMORY, const_cast<void*>(mem), CFILE_Z_NONE,
                        uint32_t(in.size()), nullptr, nullptr);
    fuzz::check(parent != nullptr, "uncompressed open");
  }
  cfile* f = parent ? cfile_open('r', CFILE_SRC_STREAM, parent, code, CFILE_NOLIMIT, count_progress,
                                 &d.progress)
                    : cfile_open('r', CFILE_SRC_MEMORY, const_cast<void*>(mem), code,
                                 uint32_t(in.size()), count_progress, &d.progress);
  if (f) {
    d.opened = true;
    if (rsync && cfile_detect_rsync(f) != 0) d.failed = true;
    if (!d.failed && pushback) push_back(f, chunk, d);
    if (!d.failed) drain(f, chunk, d);
    int left = f->close(f);
    fuzz::check(left >= 0 && size_t(left) <= in.size(), "reader close result");
  }
  if (parent) {
    Decoded rest;
    if (f) drain(parent, 4096, rest);
    parent->close(parent);
    // What the parent gives after its child must be the end of the input.
    if (!rest.failed) {
      fuzz::check(rest.out.size() <= in.size() &&
                      std::equal(rest.out.begin(), rest.out.end(), in.end() - ptrdiff_t(rest.out.size())),
                  "parent does not continue after its child");
    }
  }
  return d;
}

void round_trip(std::span<const uint8_t> in, int sel, int level) {
  static constexpr int kWriters[8] = {CFILE_Z_NONE, CFILE_Z_GZIP, CFILE_Z_BZIP2, CFILE_Z_GZIP_RSYNC,
                                      CFILE_Z_ZSTD, CFILE_Z_LZMA, CFILE_Z_XZ,    CFILE_Z_GZIP};
  int code = cfile_withlevel(kWriters[sel], level);
  unsigned char* block = nullptr;
  cfile* w = cfile_open('w', CFILE_SRC_GROWBUF, &block, code, CFILE_NOLIMIT, nullptr, nullptr);
  if (kWriters[sel] == CFILE_Z_GZIP_RSYNC) {
    fuzz::check(w == nullptr, "rsync-friendly gzip opened for writing");
    return;
  }
  fuzz::check(w != nullptr, "writer open");
  size_t done = 0;
  while (done < in.size()) {
    int n = int(std::min<size_t>(in.size() - done, 3000));
    fuzz::check(w->write(w, in.data() + done, n) == n, "write");
    done += size_t(n);
  }
  int len = w->close(w);
  fuzz::check(len >= 0, "writer close");
  if (len == 0) {  // nothing written: the block stays null
    fuzz::check(block == nullptr && in.empty(), "empty writer output");
    return;
  }
  // Uncompressed bytes are read back as such: detection would take data that
  // happens to start like a compressed stream for one.
  Decoded d;
  int readcode = kWriters[sel] == CFILE_Z_NONE ? CFILE_Z_NONE : CFILE_Z_DETECT;
  cfile* r = cfile_open('r', CFILE_SRC_MEMORY, block, readcode, uint32_t(len), nullptr, nullptr);
  fuzz::check(r != nullptr, "reopen of written stream");
  drain(r, 4096, d);
  r->close(r);
  free(block);
  fuzz::check(!d.failed && d.out.size() == in.size() &&
                  std::equal(d.out.begin(), d.out.end(), in.begin()),
              "written stream does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init_quiet();
  if (size < 1) return 0;
  const int opt = data[0];
  std::span<const uint8_t> in(data + 1, size - 1);
  const int sel = opt & 7;
  const int code = code_of(sel);
  const int chunk = kChunks[(opt >> 3) & 3];
  g_max_out = chunk < 4096 ? kMaxOut / 64 : kMaxOut;
  const bool pushback = opt & 0x20;
  const bool via_parent = opt & 0x40;

  Decoded d = decode(in, code, chunk, pushback, false, via_parent);
  int kind = code == CFILE_Z_DETECT ? detected_kind(in) : code;
  if (kind == 4) fuzz::check(!d.opened, "kind 4 opened");
  if (!d.opened && kind != 4) {
    std::optional<Bytes> want = reference(kind, in);
    fuzz::check(!want || want->size() >= g_max_out, "a stream the codec decodes was refused");
  }

  if (d.opened) {
    if (!pushback && kind == CFILE_Z_NONE) {
      fuzz::check(d.progress == d.out.size(), "progress of an uncompressed reader");
    } else if (!pushback) {
      fuzz::check(d.progress <= in.size(), "progress saw more than the input");
    }
    std::optional<Bytes> want = reference(kind, in);
    if (want && want->size() < g_max_out) {
      fuzz::check(!d.failed, "a stream the codec decodes failed to read");
      fuzz::check(d.out == *want, "decoded bytes differ from the codec's");
    }
    // Detecting the gzip variant re-reads the start; the bytes stay the same.
    if (kind == CFILE_Z_GZIP && !pushback) {
      Decoded again = decode(in, code, chunk, false, true, via_parent);
      if (!again.failed && !d.failed) fuzz::check(again.out == d.out, "gzip variant detection changed the bytes");
    }
  }
  if (opt & 0x80) round_trip(in.first(std::min<size_t>(in.size(), 1 << 16)), sel, (opt >> 3) & 3);
  return 0;
}
