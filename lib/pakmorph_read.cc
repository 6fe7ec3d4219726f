// The delta reader: both file forms, format versions 1 to 4, and the checks
// that let an applier trust the records.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "delta_header.h"
#include "fatal.h"
#include "pakmorph.h"
#include "pakmorph_ext.h"
#include "rpmpkg.h"
#include "pakmorph_fields.h"
#include "reader.h"
#include "util.h"

namespace pm {

namespace {

// Counted blocks of the delta are bounded by their 32-bit lengths and by what
// the stream delivers: the reader's buffers grow only as bytes arrive.
constexpr uint64_t kAnyLength = UINT32_MAX;

// The data budget of a delta read from fd (pakmorph_format.h).
uint64_t data_budget(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return kDataBudgetUnknownSize;
  return pakmorph_data_budget(uint64_t(st.st_size));
}

// What the reader charges for n offset adjustments, an extension block of
// len bytes and in + out records.
uint64_t offadj_charge(uint64_t n) { return n * 2 * (4 + sizeof(offadj)); }
uint64_t ext_charge(uint64_t len) { return kExtBudgetFactor * len; }
uint64_t record_charge(uint64_t in, uint64_t out) { return (in + out) * (8 + 8); }

// A counted text block as the writer stores it (with its zero byte); the
// text ends at the first zero byte.
std::string block_text(const std::vector<unsigned char>& b) {
  if (b.empty()) return std::string();  // an empty block has no data() to scan
  const char* p = reinterpret_cast<const char*>(b.data());
  return std::string(p, strnlen(p, b.size()));
}

// The file head: lead and headers of the standard form, or the rpm-only
// head with the target NEVR and the add block.
void read_file_head(int fd, const char* name, pakmorph& pm) {
  Reader r = Reader::over_fd(fd);
  unsigned char start[kRpmOnlyHeadLen];
  if (r.exact(start, sizeof start) != ReadStatus::kOk) fatal("%s: not a pakmorph\n", name);

  if (!memcmp(start, kDeltaMagic, 4)) {
    if (!is_version_prefix(start + 4)) fatal("%s: not a pakmorph\n", name);
    if (!is_version_digit(start[7])) fatal("%s: unsupported version: %c\n", name, start[7]);
    memcpy(pm.rpmlead, start, sizeof start);
    size_t nevrlen = get_be32(start + 8);
    if (nevrlen > kMaxNevrLen) fatal("%s: corrupt delta: nevr longer than %u bytes\n", name, kMaxNevrLen);
    std::vector<unsigned char> block;
    if (r.block(nevrlen + 4, kAnyLength + 4, block) != ReadStatus::kOk)
      fatal("%s: read error add data\n", name);
    uint32_t addlen = get_be32(block.data() + nevrlen);
    block.resize(nevrlen);
    pm.nevr = block_text(block);
    if (addlen > 0 && r.block(addlen, kAnyLength, pm.addblk) != ReadStatus::kOk)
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

// The reading side of walk_delta_fields: every field read and checked, with
// the message of the field that failed.
class FieldReader {
 public:
  FieldReader(cfile* f, const char* name, uint64_t budget)
      : r_(f), name_(name), budget_(budget) {}

  void version(pakmorph& pm) {
    unsigned char v[4];
    put_be32(v, word());
    if (!is_version_prefix(v)) fatal("%s: not a pakmorph\n", name_);
    if (!is_version_digit(v[3])) fatal("%s: unsupported version: %c\n", name_, v[3]);
    pm.version = get_be32(v);
    if (!pm.head && pm.version < PAKMORPH_VERSION(3))
      fatal("%s: rpm only pakmorph with old version\n", name_);
  }

  void text(std::string& s, size_t max, const char* what) {
    std::vector<unsigned char> b;
    block(b, 0, max, what);
    s = block_text(b);
  }

  void block(std::vector<unsigned char>& b, size_t min, size_t max, const char* what) {
    uint32_t len = word();
    if (len < min) fatal("%s: corrupt delta\n", name_);
    if (len > max) fatal("%s: corrupt delta: %s longer than %zu bytes\n", name_, what, max);
    if (r_.block(len, kAnyLength, b) != ReadStatus::kOk) fatal("%s: read error %s\n", name_, what);
  }

  void digest(unsigned char (&md5)[16]) {
    if (r_.exact(md5, 16) != ReadStatus::kOk) fatal("%s: read error md5\n", name_);
  }

  void number(uint32_t& v) { v = word(); }
  void number(int& v) { v = int(word()); }
  void comppara(std::vector<unsigned char>& b) { block(b, 0, kMaxCompParaLen, "comppara"); }

  void offadjs(std::vector<offadj>& adjs) {
    uint32_t n = word();
    charge(offadj_charge(n), "offset adjustments");
    std::vector<uint32_t> steps = words(n), values = words(n);
    adjs.resize(n);
    for (uint32_t i = 0; i < n; i++) adjs[i] = offadj{steps[i], from_sign_magnitude(values[i])};
  }

  void extensions(pakmorph& pm) {
    uint32_t len = word();
    charge(ext_charge(len), "extensions");
    std::vector<unsigned char> b;
    if (r_.block(len, kAnyLength, b) != ReadStatus::kOk) fatal("%s: read error extensions\n", name_);
    ext_decode(b, pm, name_);
  }

  void payformatoff(pakmorph& pm) {
    pm.payformatoff = word();
    if (pm.head && int64_t(pm.payformatoff) > int64_t(pm.head->storelen) - 4)
      fatal("%s: bad payformat offset\n", name_);
  }

  void records(pakmorph& pm) {
    uint32_t incnt = word();
    uint32_t outcnt = word();
    // Each record costs its two stored words and its place in the arrays.
    charge(record_charge(incnt, outcnt), "instructions");
    std::vector<uint32_t> copies = words(incnt), datalens = words(incnt);
    std::vector<uint32_t> steps = words(outcnt), lens = words(outcnt);
    uint64_t paylen = 0;
    pm.in.resize(incnt);
    for (uint32_t i = 0; i < incnt; i++) {
      pm.in[i] = inpair{copies[i], datalens[i]};
      paylen += datalens[i];
    }
    pm.out.resize(outcnt);
    for (uint32_t i = 0; i < outcnt; i++) {
      pm.out[i] = outpair{from_sign_magnitude(steps[i]), lens[i]};
      paylen += lens[i];
    }
    if (paylen > kMaxPayloadLen) fatal("%s: pakmorph needs support for archives > 4GB\n", name_);
    pm.paylen = paylen;
  }

  void high_word() {
    if (word() != 0) fatal("%s: pakmorph needs support for archives > 4GB\n", name_);
  }

  void addblock(pakmorph& pm) {
    uint32_t addlen = word();
    if (!pm.addblk.empty()) {
      if (addlen != 0) fatal("%s: two add data blocks\n", name_);
    } else {
      charge(addlen, "add data");
      if (r_.block(addlen, kAnyLength, pm.addblk) != ReadStatus::kOk)
        fatal("%s: read error add data\n", name_);
    }
  }

  uint32_t word() {
    uint32_t v;
    if (r_.be32(v) != ReadStatus::kOk) r_.stop("bzread4 error");
    return v;
  }

  std::vector<uint32_t> words(uint32_t n) {
    std::vector<uint32_t> v;
    if (r_.be32_array(n, kAnyLength, v) != ReadStatus::kOk) r_.stop("bzread4 error");
    return v;
  }

  Reader& reader() { return r_; }

 private:
  // Takes n bytes of the data budget before they are allocated.
  void charge(uint64_t n, const char* what) {
    if (n > budget_) fatal("%s: corrupt delta: %s larger than the delta can hold\n", name_, what);
    budget_ -= n;
  }

  Reader r_;
  const char* name_;
  uint64_t budget_;
};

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

int pakmorph_v1_targetcomp(const rpmheader* head) {
  const char* comp = head ? headgetstr(head, TAG_PAYLOADCOMPRESSOR) : nullptr;
  if (comp && !strcmp(comp, "lzma")) return CFILE_Z_LZMA;
  if (comp && !strcmp(comp, "bzip2")) return CFILE_Z_BZIP2;
  return CFILE_Z_GZIP;
}

uint32_t bzread4(cfile* f) { return FieldReader(f, "", 0).word(); }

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

  FieldReader fields(f.get(), name, data_budget(fd));
  walk_delta_fields(fields, pm);
  // The indata all go into the target payload.
  if (pm.inlen > pm.paylen) fatal("%s: corrupt delta instructions\n", name);
  // Version 1 has no compression field; the header's compressor tells it.
  if (pm.version < PAKMORPH_VERSION(2)) pm.targetcomp = pakmorph_v1_targetcomp(pm.head.get());
  if (!stream_out) {
    if (fields.reader().block(pm.inlen, kAnyLength, pm.indata) != ReadStatus::kOk)
      fatal("%s: read error pakmorph data\n", name);
    cfile* raw = f.release();
    raw->close(raw);
  }
  check_records(name, pm);
  targethdr_check(pm, name);
  ext_check_members(pm, name);

  if (stream_out) {
    *stream_out = f.release();
    owned.release();
  }
}

uint64_t pakmorph_data_budget(uint64_t filesize) {
  if (filesize == 0) return kDataBudgetUnknownSize;
  return kDataBudgetBase + kDataBudgetPerFileByte * filesize;
}

uint64_t pakmorph_data_charge(const pakmorph& pm) {
  uint64_t c = record_charge(pm.in.size(), pm.out.size());
  if (pm.version >= PAKMORPH_VERSION(3)) c += offadj_charge(pm.offadjs.size());
  if (pm.version >= PAKMORPH_VERSION(4)) c += ext_charge(ext_encode(pm).size());
  if (pm.head) c += pm.addblk.size();  // the rpm-only form keeps it in the file head
  return c;
}

}  // namespace pm
