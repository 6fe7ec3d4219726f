// The delta reader: both file forms, format versions 1 to 3, and the checks
// that let an applier trust the records.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "fatal.h"
#include "pakmorph.h"
#include "rpmpkg.h"
#include "util.h"

namespace pm {

namespace {

constexpr uint32_t kSignMagnitudeBit = 0x80000000u;
constexpr size_t kMinSeqLen = 16;
constexpr size_t kMinLeadLen = 112;
// Counted blocks are read in pieces that grow with what has arrived, so that
// a length field larger than the file never turns into a huge allocation.
constexpr size_t kFirstChunk = 64 * 1024;
constexpr size_t kMaxChunk = 16 * 1024 * 1024;
constexpr size_t kWordsPerRead = 4096;

int32_t from_sign_magnitude(uint32_t v) {
  uint32_t mag = v & ~kSignMagnitudeBit;
  return (v & kSignMagnitudeBit) ? -int32_t(mag) : int32_t(mag);
}

bool is_pmf_version(const unsigned char* p) { return p[0] == 'P' && p[1] == 'M' && p[2] == 'F'; }
bool good_digit(unsigned char c) { return c >= '1' && c <= '3'; }

// Reads up to len bytes, looping over partial reads; returns the bytes read
// (fewer only at the end of the stream or on an error).
size_t read_some(cfile* f, unsigned char* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    size_t want = std::min<size_t>(len - done, 1u << 30);
    int r = f->read(f, buf + done, int(want));
    if (r <= 0) break;
    done += size_t(r);
  }
  return done;
}

// Fills out with exactly len bytes from the source, allocating only as data
// arrives. False on a short read.
template <typename ReadFn>
bool read_block(size_t len, std::vector<unsigned char>& out, ReadFn&& read_fn) {
  out.clear();
  size_t chunk = kFirstChunk;
  while (out.size() < len) {
    size_t want = std::min(len - out.size(), chunk);
    size_t have = out.size();
    out.resize(have + want);
    size_t got = read_fn(out.data() + have, want);
    if (got < want) {
      out.resize(have + got);
      return false;
    }
    chunk = std::min(chunk * 2, kMaxChunk);
  }
  return true;
}

bool read_stream_block(cfile* f, size_t len, std::vector<unsigned char>& out) {
  return read_block(len, out, [f](unsigned char* p, size_t n) { return read_some(f, p, n); });
}

bool read_fd_block(int fd, size_t len, std::vector<unsigned char>& out) {
  return read_block(len, out, [fd](unsigned char* p, size_t n) -> size_t {
    ssize_t r = readall(fd, p, n);
    return r < 0 ? 0 : size_t(r);
  });
}

// Calls sink(i, value) for n big-endian words read from the stream. A short
// read stops like bzread4.
template <typename Sink>
void read_words(cfile* f, uint32_t n, Sink&& sink) {
  unsigned char buf[4 * kWordsPerRead];
  uint32_t i = 0;
  while (i < n) {
    size_t want = std::min<size_t>(n - i, kWordsPerRead);
    if (read_some(f, buf, 4 * want) != 4 * want) fatal_perror("bzread4 error");
    for (size_t k = 0; k < want; k++, i++) sink(i, get_be32(buf + 4 * k));
  }
}

// A counted text block as the writer stores it (with its zero byte); the
// text ends at the first zero byte.
std::string block_text(const std::vector<unsigned char>& b) {
  if (b.empty()) return std::string();  // an empty block has no data() to scan
  const char* p = reinterpret_cast<const char*>(b.data());
  return std::string(p, strnlen(p, b.size()));
}

int v1_targetcomp(const rpmheader* head) {
  const char* comp = head ? headgetstr(head, TAG_PAYLOADCOMPRESSOR) : nullptr;
  if (comp && !strcmp(comp, "lzma")) return CFILE_Z_LZMA;
  if (comp && !strcmp(comp, "bzip2")) return CFILE_Z_BZIP2;
  return CFILE_Z_GZIP;
}

// The file head: lead and headers of the standard form, or the rpm-only
// head with the target NEVR and the add block.
void read_file_head(int fd, const char* name, pakmorph& pm) {
  unsigned char start[12];
  if (readall(fd, start, sizeof start) != ssize_t(sizeof start))
    fatal("%s: not a pakmorph\n", name);

  if (!memcmp(start, "pmrf", 4)) {
    if (!is_pmf_version(start + 4)) fatal("%s: not a pakmorph\n", name);
    if (!good_digit(start[7])) fatal("%s: unsupported version: %c\n", name, start[7]);
    memcpy(pm.rpmlead, start, sizeof start);
    size_t nevrlen = get_be32(start + 8);
    std::vector<unsigned char> block;
    if (!read_fd_block(fd, nevrlen + 4, block)) fatal("%s: read error add data\n", name);
    uint32_t addlen = get_be32(block.data() + nevrlen);
    block.resize(nevrlen);
    pm.nevr = block_text(block);
    if (addlen > 0 && !read_fd_block(fd, addlen, pm.addblk))
      fatal("%s: read error add data\n", name);
    return;
  }

  if (!has_lead_magic(start)) fatal("%s: not a pakmorph\n", name);
  rpmpkg pkg;
  memcpy(pkg.lead, start, sizeof start);
  switch (rpmpkg_read(fd, pkg, sizeof start, true)) {
    case rpmpkg_status::kOk: break;
    case rpmpkg_status::kShortLead:
    case rpmpkg_status::kNotRpm: fatal("%s: not a pakmorph\n", name);
    case rpmpkg_status::kNotV3: fatal("%s: not a v3 rpm or not new header styles\n", name);
    case rpmpkg_status::kBadSig: fatal("%s: could not read signature header\n", name);
    case rpmpkg_status::kBadHeader: fatal("%s: could not read header\n", name);
  }
  memcpy(pm.rpmlead, pkg.lead, RPMLEAD_SIZE);
  pm.head = std::move(pkg.head);
  pm.nevr = headtonevr(pm.head.get());
}

// Everything of the delta data stream up to the indata.
void read_delta_fields(cfile* f, const char* name, pakmorph& pm) {
  unsigned char vbuf[4];
  put_be32(vbuf, bzread4(f));
  if (!is_pmf_version(vbuf)) fatal("%s: not a pakmorph\n", name);
  if (!good_digit(vbuf[3])) fatal("%s: unsupported version: %c\n", name, vbuf[3]);
  pm.version = get_be32(vbuf);
  if (!pm.head && pm.version < PAKMORPH_VERSION(3))
    fatal("%s: rpm only pakmorph with old version\n", name);
  const bool v2 = pm.version >= PAKMORPH_VERSION(2);
  const bool v3 = pm.version >= PAKMORPH_VERSION(3);

  std::vector<unsigned char> block;
  if (!read_stream_block(f, bzread4(f), block)) fatal("%s: read error nevr\n", name);
  pm.old_nevr = block_text(block);

  uint32_t seqlen = bzread4(f);
  if (seqlen < kMinSeqLen) fatal("%s: corrupt delta\n", name);
  if (!read_stream_block(f, seqlen, pm.seq)) fatal("%s: read error seq\n", name);
  if (read_some(f, pm.targetmd5, 16) != 16) fatal("%s: read error md5\n", name);

  if (v2) {
    pm.targetsize = bzread4(f);
    pm.targetcomp = int(bzread4(f));
    if (!read_stream_block(f, bzread4(f), pm.comppara)) fatal("%s: read error comppara\n", name);
  } else {
    pm.targetcomp = v1_targetcomp(pm.head.get());
  }

  if (v3) {
    pm.targethdrlen = bzread4(f);
    uint32_t n = bzread4(f);
    read_words(f, n, [&](uint32_t, uint32_t v) { pm.offadjs.push_back(offadj{v, 0}); });
    read_words(f, n, [&](uint32_t i, uint32_t v) { pm.offadjs[i].adj = from_sign_magnitude(v); });
  }

  uint32_t leadlen = bzread4(f);
  if (leadlen < kMinLeadLen) fatal("%s: corrupt delta\n", name);
  if (!read_stream_block(f, leadlen, pm.targetlead)) fatal("%s: read error lead\n", name);

  pm.payformatoff = bzread4(f);
  if (pm.head && int64_t(pm.payformatoff) > int64_t(pm.head->storelen) - 4)
    fatal("%s: bad payformat offset\n", name);

  uint32_t incnt = bzread4(f);
  uint32_t outcnt = bzread4(f);
  uint32_t paylen = 0;
  read_words(f, incnt, [&](uint32_t, uint32_t v) { pm.in.push_back(inpair{v, 0}); });
  read_words(f, incnt, [&](uint32_t i, uint32_t v) {
    pm.in[i].datalen = v;
    paylen += v;
  });
  read_words(f, outcnt, [&](uint32_t, uint32_t v) {
    pm.out.push_back(outpair{from_sign_magnitude(v), 0});
  });
  read_words(f, outcnt, [&](uint32_t i, uint32_t v) {
    pm.out[i].len = v;
    paylen += v;
  });
  pm.paylen = paylen;

  if (v3 && bzread4(f) != 0) fatal("%s: pakmorph needs support for archives > 4GB\n", name);
  pm.outlen = bzread4(f);

  uint32_t addlen = bzread4(f);
  if (!pm.addblk.empty()) {
    if (addlen != 0) fatal("%s: two add data blocks\n", name);
  } else if (!read_stream_block(f, addlen, pm.addblk)) {
    fatal("%s: read error add data\n", name);
  }

  if (v3 && bzread4(f) != 0) fatal("%s: pakmorph needs support for archives > 4GB\n", name);
  pm.inlen = bzread4(f);
}

// The records must stay inside the indata and the source payload. The
// cursor works in 64 bits so that neither a step before 0 nor a length that
// would wrap 32 bits can slip through.
void check_records(const char* name, const pakmorph& pm) {
  uint64_t used = 0;
  for (const inpair& r : pm.in) {
    used += r.datalen;
    if (used > pm.inlen) fatal("%s: corrupt delta instructions\n", name);
  }
  int64_t cursor = 0;
  for (const outpair& r : pm.out) {
    cursor += r.step;
    if (cursor < 0 || cursor > int64_t(pm.outlen))
      fatal("corrupt delta instructions (outdata off %llu > %llu)\n",
            static_cast<unsigned long long>(uint32_t(cursor)),
            static_cast<unsigned long long>(pm.outlen));
    cursor += r.len;
    if (cursor > int64_t(pm.outlen))
      fatal("corrupt delta instructions (outdata off + len %llu > %llu)\n",
            static_cast<unsigned long long>(cursor), static_cast<unsigned long long>(pm.outlen));
  }
}

}  // namespace

uint32_t bzread4(cfile* f) {
  unsigned char b[4];
  if (read_some(f, b, 4) != 4) fatal_perror("bzread4 error");
  return get_be32(b);
}

void pakmorph_read(const char* name, pakmorph& pm, cfile** stream_out) {
  pm = pakmorph{};
  pm.name = name;
  const bool is_stdin = !strcmp(name, "-");
  UniqueFd owned;
  int fd = 0;
  if (!is_stdin) {
    owned.reset(open(name, O_RDONLY));
    if (!owned) fatal_perror(name);
    fd = owned.get();
  }

  read_file_head(fd, name, pm);

  cfile_ptr f(cfile_open('r', fd, nullptr, CFILE_Z_DETECT, CFILE_NOLIMIT, nullptr, nullptr));
  if (!f) fatal("%s: payload open failed\n", name);
  pm.deltacomp = f->kind;

  read_delta_fields(f.get(), name, pm);
  if (!stream_out) {
    if (!read_stream_block(f.get(), pm.inlen, pm.indata))
      fatal("%s: read error pakmorph data\n", name);
    cfile* raw = f.release();
    raw->close(raw);
  }
  check_records(name, pm);

  if (stream_out) {
    *stream_out = f.release();
    owned.release();
  }
}

}  // namespace pm
