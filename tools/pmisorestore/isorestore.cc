#include "isorestore.h"


#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <sys/stat.h>

#include <string>

#include "cfile.h"
#include "fatal.h"
#include "isodelta_format.h"
#include "outfile.h"
#include "reader.h"
#include "util.h"

namespace pm {

namespace {

constexpr size_t kChunk = 8192;

// Counted data (tables, add blocks, payloads) is read by a Reader, whose
// buffers grow only as the bytes arrive, so that a damaged count fails at the
// end of the data instead of allocating what the count claims first.
constexpr uint64_t kAnyLength = UINT64_MAX;

[[noreturn]] void read_failed(const Reader& r, const char* tag) { r.stop(tag); }

// The file-read report after a short read of the delta file or the image.
[[noreturn]] void fread_failed(const Reader& r) {
  if (r.status() == ReadStatus::kError) read_failed(r, "fread");
  fatal("%s: unexpected end-of-file\n", "fread");
}

uint32_t fget4(Reader& r) {
  uint32_t v;
  if (r.be32(v) != ReadStatus::kOk) fread_failed(r);
  return v;
}

uint32_t cget4(Reader& r) {
  uint32_t v;
  if (r.be32(v) != ReadStatus::kOk) read_failed(r, "cget4 read");
  return v;
}

// n big-endian numbers from the stream.
std::vector<uint32_t> cget4_array(Reader& r, uint64_t n) {
  std::vector<uint32_t> v;
  if (r.be32_array(n, kAnyLength, v) != ReadStatus::kOk) read_failed(r, "cget4 read");
  return v;
}

// What the delta may still make the reader allocate (tables, add blocks)
// and the new image may still take; see isodelta_format.h.
struct Limits {
  uint64_t budget = 0;  // bytes of tables and add blocks still allowed
  uint64_t image = 0;   // bytes of the new image still allowed
  uint64_t work = 0;    // bytes of rebuilt (uncompressed) payloads still allowed
  md5_ctx* md5 = nullptr;

  void charge(uint64_t n, const char* what) {
    if (n > budget) fatal("corrupt delta iso: %s larger than the delta can hold\n", what);
    budget -= n;
  }
  void payload(uint64_t n) {
    if (n > work) fatal("corrupt delta iso: payloads larger than the delta can make\n");
    work -= n;
  }
  // The progress callback of the image file: every byte written to it.
  static void written(void* self, const void* data, size_t n) {
    auto* l = static_cast<Limits*>(self);
    if (n > l->image) fatal("corrupt delta iso: new image larger than the delta can make\n");
    l->image -= n;
    md5_update(l->md5, data, n);
  }
};

void cput(cfile* out, const unsigned char* buf, size_t n, const char* tag) {
  errno = 0;
  if (n && out->write(out, buf, int(n)) != int(n)) fatal_write_perror(tag);
}

// A bzip2 reader of the stream layer over an add block in memory.
class AddStream {
 public:
  explicit AddStream(std::vector<unsigned char>& block)
      : f_(cfile_open('r', CFILE_SRC_MEMORY, block.data(), CFILE_Z_BZIP2, uint32_t(block.size()), nullptr,
                      nullptr)) {
    if (!f_) fatal("addbz2: BZ2_bzDecompressInit error\n");
  }

  // Exactly n add bytes into buf. The end of the add data before n bytes or
  // a damaged stream: fewer add bytes than the copies need.
  void get(unsigned char* buf, size_t n) {
    if (n > 0 && f_->read(f_.get(), buf, int(n)) != int(n)) fatal("addbz2: BZ2_bzDecompress error\n");
  }

 private:
  cfile_ptr f_;
};

struct Restore {
  explicit Restore(cfile* d) : delta(d) {}
  const char* oldpath = nullptr;
  FILE* oldfp = nullptr;
  Reader delta;
  Limits limits;
  std::vector<uint32_t> layout;  // piece, payload, ..., trailing piece, 0
  uint32_t m = 0;

  void apply_isodiff(cfile* out, const unsigned char* old, uint32_t oldlen, bool with_layout);
  void apply_rpmrecord(cfile* out);
  int coded_compression();
};

void Restore::apply_isodiff(cfile* out, const unsigned char* old, uint32_t oldlen, bool with_layout) {
  const uint32_t newlen = cget4(delta);  // what the copies and literal bytes make
  uint32_t s = cget4(delta);
  uint32_t k = cget4(delta);
  limits.charge((uint64_t(s) + k) * 16, "diff tables");
  std::vector<uint32_t> copies = cget4_array(delta, s);
  std::vector<uint32_t> lengths = cget4_array(delta, s);
  std::vector<uint32_t> offs = cget4_array(delta, k);
  std::vector<uint32_t> lens = cget4_array(delta, k);
  uint32_t a = cget4(delta);
  limits.charge(a, "add block");
  std::vector<unsigned char> addblk;
  if (a && delta.block(a, kAnyLength, addblk) != ReadStatus::kOk) read_failed(delta, "addblk read");

  // Everything is checked before the first byte of this diff is written.
  if (s > 0) {
    uint64_t sum = 0;  // 64 bits: the counts must not wrap past the check
    for (uint32_t c : copies) sum += c;
    if (sum > k) fatal("corrupt delta instructions (out sum %lld > %d)\n", (long long)sum, int(k));
  }
  uint32_t p = 0;
  for (uint32_t i = 0; i < k; i++) {
    uint32_t d = offs[i];
    if (d & kIsoDeltaBackwards) {
      uint32_t back = d & ~kIsoDeltaBackwards;
      if (back > p) fatal("corrupt delta instructions (outdata off %d > %d)\n", int(p - back), int(oldlen));
      p -= back;
    } else {
      p += d;
      if (p < d || p > oldlen) fatal("corrupt delta instructions (outdata off %d > %d)\n", int(p), int(oldlen));
    }
    offs[i] = p;
    uint64_t end = uint64_t(p) + lens[i];
    if (end > oldlen)
      fatal("corrupt delta instructions (outdata off + len %lld > %d)\n", (long long)end, int(oldlen));
    p = uint32_t(end);
  }

  std::vector<unsigned char> work(kChunk);
  std::unique_ptr<AddStream> add;
  if (a) add = std::make_unique<AddStream>(addblk);
  // The copies and literal bytes make exactly the block's new length.
  uint64_t made = 0;
  auto make = [&](uint64_t n) {
    made += n;
    if (made > newlen) fatal("corrupt delta instructions (more than the new length %u)\n", newlen);
    if (!with_layout) limits.payload(n);
  };
  size_t ci = 0;
  for (uint32_t si = 0; si < s; si++) {
    for (uint32_t n = 0; n < copies[si]; n++, ci++) {
      const unsigned char* src = old + offs[ci];
      uint32_t left = lens[ci];
      make(left);
      while (left) {
        size_t c = std::min<size_t>(left, kChunk);
        if (add) {
          add->get(work.data(), c);
          for (size_t j = 0; j < c; j++) work[j] = static_cast<unsigned char>(work[j] + src[j]);
          cput(out, work.data(), c, "cf write");
        } else {
          cput(out, src, c, "cf write");
        }
        src += c;
        left -= uint32_t(c);
      }
    }
    uint32_t len = lengths[si];
    if (len == 0) continue;
    if (len == ISODIFF_PACKAGE && with_layout) {
      apply_rpmrecord(out);
      continue;
    }
    make(len);
    while (len) {
      size_t c = std::min<size_t>(len, kChunk);
      if (delta.exact(work.data(), c) != ReadStatus::kOk) fatal("indata read %d bytes failed\n", int(c));
      cput(out, work.data(), c, "cf write");
      len -= uint32_t(c);
    }
  }
  if (made != newlen)
    fatal("corrupt delta instructions (%llu bytes, not the new length %u)\n",
          static_cast<unsigned long long>(made), newlen);
}

// The compression of a coded record: code and settings behind the key.
int Restore::coded_compression() {
  uint32_t code = cget4(delta);
  unsigned char len;
  char params[256];
  if (delta.exact(&len, 1) != ReadStatus::kOk || delta.exact(params, len) != ReadStatus::kOk)
    read_failed(delta, "rpm namebuf read");
  int full = code >> 16 || len > kIsoMaxParamsLen ? -1 : cfile_withparams(int(code), std::string(params, len));
  if (full < 0) fatal("unknown payload compression %u\n", code);
  return full;
}

void Restore::apply_rpmrecord(cfile* out) {
  unsigned char tk[2];
  char key[256];
  if (delta.exact(tk, 2) != ReadStatus::kOk || delta.exact(key, tk[1]) != ReadStatus::kOk)
    read_failed(delta, "rpm namebuf read");
  key[tk[1]] = 0;
  const std::string shown = escaped(key);
  int type = tk[0];
  std::vector<unsigned char> buf(kChunk);

  if (type == ISODIFF_TYPE_STORED) {
    printf("%s: verbatim copy\n", shown.c_str());
    fflush(stdout);
    uint32_t left = cget4(delta);
    limits.charge(left, "stored payload");
    while (left) {
      size_t c = std::min<size_t>(left, kChunk);
      if (delta.exact(buf.data(), c) != ReadStatus::kOk) read_failed(delta, "verbatim copy read");
      cput(out, buf.data(), c, "verbatim copy write");
      left -= uint32_t(c);
    }
    return;
  }
  int code = ISODIFF_TYPE_UNCHANGED;
  if (type == ISODIFF_TYPE_UNCHANGED) {
    printf("%s: copying unchanged payload\n", shown.c_str());
  } else {
    code = isodiff_code_of(type);
    if (type == ISODIFF_TYPE_CODED) code = coded_compression();
    printf("%s (%s): applying delta\n", shown.c_str(), cfile_compname(code));
  }
  fflush(stdout);

  uint32_t idx = cget4(delta);
  if (int32_t(idx) < 0 || idx >= m)
    fatal("illegal rpm descriptor %d (max %d), ctype was %d\n", int(idx), int(m), code);
  uint64_t start = 0;
  for (uint32_t i = 0; i < 2 * idx + 1; i++) start += layout[i];
  uint32_t plen = layout[2 * idx + 1];
  if (fseeko(oldfp, off_t(start), SEEK_SET) != 0) fatal_perror("fseeko64");

  if (type == ISODIFF_TYPE_UNCHANGED) {
    Reader old = Reader::over_stdio(oldfp);
    uint32_t left = plen;
    while (left) {
      size_t c = std::min<size_t>(left, kChunk);
      // The layout was checked against the image's length, so an end of file
      // here means the image changed under us.
      if (old.exact(buf.data(), c) != ReadStatus::kOk) read_failed(old, "unchanged copy read");
      cput(out, buf.data(), c, "unchanged copy write");
      left -= uint32_t(c);
    }
    return;
  }

  uint32_t ulen = cget4(delta);
  std::vector<unsigned char> payload;
  {
    cfile_ptr in(cfile_open('r', CFILE_SRC_STDIO, oldfp, CFILE_Z_DETECT, plen, nullptr, nullptr));
    if (!in) fatal("payload open failed\n");
    if (Reader(in.get()).block(ulen, kAnyLength, payload) != ReadStatus::kOk)
      fatal("payload uncompress error\n");
    // Compressed bytes left after ulen decompressed ones (a trailer not yet
    // read) are not an error.
  }
  cfile* w = cfile_open('w', CFILE_SRC_STREAM, out, code, CFILE_NOLIMIT, nullptr, nullptr);
  if (!w) fatal("new payload open failed\n");
  cfile_ptr writer(w);
  apply_isodiff(w, payload.data(), ulen, false);
  if (writer.release()->close(w) == -1) fatal("new payload compression error\n");
}

}  // namespace

void isorestore(const char* oldiso, const char* deltaiso, const char* newiso) {
  // "-": the old image from standard input when that is a seekable file, the
  // delta from standard input, the new image to standard output (the
  // progress lines then go to standard error).
  if (strcmp(oldiso, "-") == 0 && strcmp(deltaiso, "-") == 0)
    fatal("the old image and the delta cannot both be standard input\n");
  if (strcmp(newiso, "-") == 0) detach_stdout();
  refuse_output_as_input(newiso, {oldiso, deltaiso});
  UniqueFile oldowned, deltaowned;
  FILE* oldin = open_input(oldiso, true, oldowned);
  FILE* deltain = open_input(deltaiso, false, deltaowned);

  Reader head = Reader::over_stdio(deltain);
  uint32_t magic = fget4(head);
  if (magic != kIsoDeltaMagicWord) fatal("%s: not a delta iso\n", deltaiso);
  uint32_t version = fget4(head);
  if (version < kIsoDeltaFirstVersion || version > kIsoDeltaLastVersion) fatal("%s: unsupported version V%d\n", deltaiso, int(version));
  cfile_ptr delta(cfile_open('r', CFILE_SRC_STDIO, deltain, CFILE_Z_BZIP2, CFILE_NOLIMIT,
                             nullptr, nullptr));
  if (!delta) fatal("%s: cannot open the compressed delta stream\n", deltaiso);

  Restore r(delta.get());
  r.oldpath = oldiso;
  r.oldfp = oldin;
  // A delta from a pipe has no size to scale the budget by: it gets the
  // budget of the largest delta file.
  struct stat st;
  uint64_t deltasize = fstat(fileno(deltain), &st) == 0 && S_ISREG(st.st_mode)
                           ? uint64_t(st.st_size)
                           : uint64_t(UINT32_MAX);
  uint64_t oldsize = fstat(fileno(oldin), &st) == 0 ? uint64_t(st.st_size) : 0;
  r.limits.budget = kIsoBudgetBase + kIsoBudgetPerFileByte * deltasize;
  r.limits.image = kMaxImageGrowth * oldsize + r.limits.budget;
  r.limits.work = kMaxPayloadGrowth * oldsize + r.limits.budget;
  r.m = cget4(r.delta);
  // Each distinct old payload is a file of the old image: a block at least.
  if (r.m > oldsize / 2048 + 1) fatal("%s: too short: %llu bytes for %u payloads\n", oldiso,
                                      static_cast<unsigned long long>(oldsize), r.m);
  r.layout = cget4_array(r.delta, 2 * uint64_t(r.m) + 1);
  r.layout.push_back(0);
  uint64_t pieces = 0, payloads = 0;
  for (size_t i = 0; i < r.layout.size(); i++) (i & 1 ? payloads : pieces) += r.layout[i];

  uint32_t oldlen = cget4(r.delta);
  if (oldlen != uint32_t(pieces))
    fatal("diff outlen mismatch: whole=%u pieces=%llu\n", oldlen, (unsigned long long)pieces);

  off_t here = ftello(r.oldfp);
  off_t isolen = -1;
  if (here >= 0 && fseeko(r.oldfp, 0, SEEK_END) == 0) {
    isolen = ftello(r.oldfp);
    if (fseeko(r.oldfp, here, SEEK_SET) != 0) isolen = -1;
  }
  if (isolen < 0 || uint64_t(isolen) < pieces + payloads)
    fatal("%s: too short: %llu vs %llu\n", oldiso, (unsigned long long)(isolen < 0 ? 0 : isolen),
          (unsigned long long)(pieces + payloads));

  printf("reading %llu bytes from old iso...", (unsigned long long)pieces);
  fflush(stdout);
  std::vector<unsigned char> stripped(static_cast<size_t>(pieces));
  size_t fill = 0;
  Reader old = Reader::over_stdio(r.oldfp);
  for (size_t i = 0; i < r.layout.size(); i += 2) {
    if (uint32_t piece = r.layout[i]) {
      if (old.exact(stripped.data() + fill, piece) != ReadStatus::kOk) fread_failed(old);
      fill += piece;
    }
    if (uint32_t skip = r.layout[i + 1])
      if (fseeko(r.oldfp, off_t(skip), SEEK_CUR) != 0) fatal_perror("fseeko64");
  }
  printf("done\n");

  OutputFile newfile(newiso);
  FILE* newfp = newfile.stream();
  md5_ctx md5;
  md5_init(&md5);
  r.limits.md5 = &md5;
  cfile* out = cfile_open('w', CFILE_SRC_STDIO, newfp, CFILE_Z_NONE, CFILE_NOLIMIT,
                          Limits::written, &r.limits);
  if (!out) fatal("cfile open iso failed\n");
  cfile_ptr outp(out);
  r.apply_isodiff(out, stripped.data(), oldlen, true);
  if (outp.release()->close(out) == -1) fatal("cfile close iso failed\n");
  unsigned char digest[16];
  md5_final(digest, &md5);
  stripped = {};

  // The image takes the target's name only once its digest is proven.
  unsigned char want[16];
  if (r.delta.exact(want, 16) != ReadStatus::kOk) read_failed(r.delta, "md5 read");
  delta.reset();
  if (memcmp(digest, want, 16) != 0) fatal("md5sum mismatch, iso is corrupt\n");
  errno = 0;
  if (!newfile.commit()) fatal_write_perror("iso fclose");
  printf("iso successfully re-created, md5sum: %s\n", hexstr(digest).c_str());
}

}  // namespace pm
