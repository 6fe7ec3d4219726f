// The delta writer: the standard form with its signature completed after the
// compressed delta data, or the rpm-only form.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fatal.h"
#include "outfile.h"
#include "pakmorph.h"
#include "pakmorph_ext.h"
#include "pakmorph_fields.h"
#include "util.h"

namespace pm {

namespace {

constexpr size_t kWordsPerWrite = 4096;
constexpr int kMaxWrite = 1 << 30;

// Writes all of len bytes to fd, retrying partial writes and EINTR.
bool write_fd(int fd, const void* data, size_t len) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  while (len > 0) {
    ssize_t r = ::write(fd, p, len);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    len -= size_t(r);
  }
  return true;
}

// Writes a counted block through the stream; false when it took less.
bool write_block(cfile* f, const unsigned char* data, size_t len) {
  while (len > 0) {
    int n = int(std::min<size_t>(len, kMaxWrite));
    if (f->write(f, data, n) != n) return false;
    data += n;
    len -= size_t(n);
  }
  return true;
}

void write_block_or_stop(cfile* f, const void* data, size_t len, const char* msg) {
  if (!write_block(f, static_cast<const unsigned char*>(data), len)) fatal("%s", msg);
}

// Writes n words produced by word(i), batched; a short write stops like write32.
template <typename WordFn>
void write_words(cfile* f, size_t n, WordFn&& word) {
  unsigned char buf[4 * kWordsPerWrite];
  size_t i = 0;
  while (i < n) {
    size_t batch = std::min(n - i, kWordsPerWrite);
    for (size_t k = 0; k < batch; k++, i++) put_be32(buf + 4 * k, word(i));
    errno = 0;
    if (f->write(f, buf, int(4 * batch)) != int(4 * batch)) fatal_write_perror("write32");
  }
}

// The signature header of a standard delta: region tag 62, SIZE and MD5,
// the last two filled in once the compressed delta data are known.
void make_signature(unsigned char* sig, uint32_t size, const unsigned char* md5) {
  static const uint32_t kWords[] = {
      0x8eade801,  0,          3,  36,  // magic, version 1, reserved, entries, store
      62,          TYPE_BIN,   20, 16,  // region tag
      SIGTAG_SIZE, TYPE_INT32, 0,  1,  SIGTAG_MD5, TYPE_BIN, 4, 16,
  };
  for (size_t i = 0; i < std::size(kWords); i++) put_be32(sig + 4 * i, kWords[i]);
  unsigned char* store = sig + 4 * std::size(kWords);
  put_be32(store, size);
  memcpy(store + 4, md5, 16);
  static const uint32_t kRegion[] = {62, TYPE_BIN, 0xffffffd0u, 16};
  for (size_t i = 0; i < std::size(kRegion); i++) put_be32(store + 20 + 4 * i, kRegion[i]);
  memset(store + 36, 0, 4);
}

// Writes the header image with the payload-format value shown as "pmrf",
// digesting what is written. The record's header is not modified.
void write_header(int fd, const pakmorph& pm, md5_ctx* md5) {
  const rpmheader& h = *pm.head;
  size_t bodylen = 16 * size_t(h.entrycount) + size_t(h.storelen);
  if (h.entrycount < 0 || h.storelen < 0 || h.image_len() < 16 + bodylen)
    fatal("%s: bad header\n", pm.name.c_str());
  size_t storeoff = 16 * size_t(h.entrycount);
  if (pm.payformatoff != 0 && int64_t(pm.payformatoff) > int64_t(h.storelen) - 4)
    fatal("%s: bad payformat offset\n", pm.name.c_str());

  auto put = [&](const unsigned char* p, size_t n) {
    errno = 0;
    if (!write_fd(fd, p, n)) fatal_write_perror("hdr write");
    md5_update(md5, p, n);
  };
  put(h.prefix(), 16);
  const unsigned char* body = h.body();
  if (pm.payformatoff == 0) {
    put(body, bodylen);
    return;
  }
  size_t at = storeoff + pm.payformatoff;
  put(body, at);
  put(reinterpret_cast<const unsigned char*>(kDeltaMagic), 4);
  put(body + at + 4, bodylen - at - 4);
}

void write_rpmonly_head(int fd, const pakmorph& pm) {
  std::vector<unsigned char> head(16 + pm.nevr.size() + 1);
  memcpy(head.data(), kDeltaMagic, 4);
  put_be32(head.data() + 4, pm.version);
  put_be32(head.data() + 8, uint32_t(pm.nevr.size() + 1));
  memcpy(head.data() + 12, pm.nevr.c_str(), pm.nevr.size() + 1);
  put_be32(head.data() + 12 + pm.nevr.size() + 1, pm.addblklen());
  errno = 0;
  if (!write_fd(fd, head.data(), head.size())) fatal_write_perror("header write");
  errno = 0;
  if (!pm.addblk.empty() && !write_fd(fd, pm.addblk.data(), pm.addblk.size()))
    fatal_write_perror("add data write");
}

void write_indata(cfile* f, const pakmorph& pm, const std::vector<const unsigned char*>* pieces) {
  if (!pieces) {
    if (pm.indata.size() < pm.inlen) fatal("data write failed\n");
    write_block_or_stop(f, pm.indata.data(), pm.inlen, "data write failed\n");
    return;
  }
  if (pieces->size() < pm.in.size()) fatal("data write failed\n");
  uint64_t total = 0;
  for (const inpair& r : pm.in) total += r.datalen;
  if (total != pm.inlen) fatal("data write failed\n");
  for (size_t i = 0; i < pm.in.size(); i++)
    if (pm.in[i].datalen)
      write_block_or_stop(f, (*pieces)[i], pm.in[i].datalen, "data write failed\n");
}

// The writing side of walk_delta_fields.
class FieldWriter {
 public:
  explicit FieldWriter(cfile* f) : f_(f) {}

  void version(const pakmorph& pm) { write32(f_, pm.version); }
  void text(const std::string& s, size_t, const char*) {
    write32(f_, uint32_t(s.size() + 1));
    write_block_or_stop(f_, s.c_str(), s.size() + 1, kFailed);
  }
  void block(const std::vector<unsigned char>& b, size_t, size_t, const char*) {
    write32(f_, uint32_t(b.size()));
    write_block_or_stop(f_, b.data(), b.size(), kFailed);
  }
  void digest(const unsigned char (&md5)[16]) { write_block_or_stop(f_, md5, 16, kFailed); }
  void number(uint32_t v) { write32(f_, v); }
  // The payload's encoder settings beyond the level, as text; empty for
  // most payloads.
  void comppara(const std::vector<unsigned char>& b) { block(b, 0, 0, "comppara"); }
  void offadjs(const std::vector<offadj>& adjs) {
    write32(f_, uint32_t(adjs.size()));
    write_words(f_, adjs.size(), [&](size_t i) { return adjs[i].len; });
    write_words(f_, adjs.size(), [&](size_t i) { return to_sign_magnitude(adjs[i].adj); });
  }
  void extensions(const pakmorph& pm) { block(ext_encode(pm), 0, 0, "extensions"); }
  void payformatoff(const pakmorph& pm) { write32(f_, pm.payformatoff); }
  void records(const pakmorph& pm) {
    write32(f_, pm.incnt());
    write32(f_, pm.outcnt());
    write_words(f_, pm.in.size(), [&](size_t i) { return pm.in[i].copies; });
    write_words(f_, pm.in.size(), [&](size_t i) { return pm.in[i].datalen; });
    write_words(f_, pm.out.size(), [&](size_t i) { return to_sign_magnitude(pm.out[i].step); });
    write_words(f_, pm.out.size(), [&](size_t i) { return pm.out[i].len; });
  }
  void high_word() { write32(f_, 0); }
  void addblock(const pakmorph& pm) {
    if (pm.head) {
      write32(f_, pm.addblklen());
      write_block_or_stop(f_, pm.addblk.data(), pm.addblk.size(), "add data write failed\n");
    } else {
      write32(f_, 0);  // the rpm-only form keeps its add block in the file head
    }
  }

 private:
  static constexpr const char* kFailed = "payload write failed\n";
  cfile* f_;
};

void write_delta_fields(cfile* f, const pakmorph& pm,
                        const std::vector<const unsigned char*>* pieces) {
  FieldWriter w(f);
  walk_delta_fields(w, pm);
  write_indata(f, pm, pieces);
}

}  // namespace

void write32(cfile* f, uint32_t v) {
  unsigned char b[4];
  put_be32(b, v);
  errno = 0;
  if (f->write(f, b, 4) != 4) fatal_write_perror("write32");
}

void pakmorph_write(pakmorph& pm, const std::vector<const unsigned char*>* pieces,
                    bool check_readable) {
  const char* name = pm.name.c_str();
  if (!pm.head && pm.version < PAKMORPH_VERSION(3))
    fatal("%s: rpm only pakmorph not supported in V1 or V2 pakmorphs\n", name);
  if (pm.version < PAKMORPH_VERSION(4) && !ext_encode(pm).empty())
    fatal("%s: compressed members and extensions need version 4\n", name);

  OutputFile out(name);
  const int fd = out.fd();
  // The signature is completed by seeking back to it; a pipe or a file opened
  // for appending cannot take that, which is known before anything is written.
  if (pm.head && !out.rewritable()) fatal("sig seek failed\n");
  md5_ctx md5;
  md5_init(&md5);

  if (pm.head) {
    errno = 0;
    if (!write_fd(fd, pm.rpmlead, sizeof pm.rpmlead)) fatal_write_perror("rpmlead write");
    unsigned char sig[kDeltaSigLen];
    static const unsigned char kNoDigest[16] = {};
    make_signature(sig, 0, kNoDigest);
    errno = 0;
    if (!write_fd(fd, sig, sizeof sig)) fatal_write_perror("sig hdr write");
    write_header(fd, pm, &md5);
  } else {
    write_rpmonly_head(fd, pm);
  }

  cfile_ptr f(cfile_open('w', fd, nullptr, pm.deltacomp, CFILE_NOLIMIT, md5_progress, &md5));
  if (!f) fatal("payload open failed\n");
  write_delta_fields(f.get(), pm, pieces);
  cfile* raw = f.release();
  int written = raw->close(raw);
  if (written == -1) fatal("payload write failed\n");
  unsigned char digest[16];
  md5_final(digest, &md5);

  if (pm.head) {
    if (lseek(fd, RPMLEAD_SIZE, SEEK_SET) != RPMLEAD_SIZE) fatal("sig seek failed\n");
    uint32_t size =
        16 * uint32_t(pm.head->entrycount + 1) + uint32_t(pm.head->storelen) + uint32_t(written);
    unsigned char sig[kDeltaSigLen];
    make_signature(sig, size, digest);
    if (!write_fd(fd, sig, sizeof sig)) fatal("sig write failed\n");
  }
  // Records compress well; so well, in a merged chain of repeats, that a
  // reader would take the delta for a crafted one. Such a file is not kept.
  off_t end = lseek(fd, 0, SEEK_END);
  if (check_readable &&
      pakmorph_data_charge(pm) > pakmorph_data_budget(end > 0 ? uint64_t(end) : 0))
    fatal("%s: too many instructions for a delta of its size (readers would refuse it)\n", name);
  if (!out.commit()) fatal("payload write failed\n");
}

}  // namespace pm
