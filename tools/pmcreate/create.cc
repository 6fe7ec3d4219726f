#include "create.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <memory>

#include "cfile.h"
#include "convert.h"
#include "budget.h"
#include "databuf.h"
#include "delta_header.h"
#include "fatal.h"
#include "members.h"
#include "mkdiff.h"
#include "outfile.h"
#include "pakmorph.h"
#include "payload_proof.h"
#include "pkglist.h"
#include "rpmhead.h"
#include "rpmpkg.h"
#include "util.h"
#include "window.h"

namespace pm {

namespace {

constexpr size_t kReadBlock = 4096;

// The progress lines of one run: to standard output, or to standard error
// when the delta goes to standard output.
struct createlog {
  int verbose = 0;
  FILE* out = stdout;

  void operator()(int level, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));
};

void createlog::operator()(int level, const char* fmt, ...) const {
  if (verbose < level) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(out, fmt, ap);
  va_end(ap);
}

// A package being read: its descriptor and what precedes its payload.
struct rpmfile {
  std::string name;
  UniqueFd owned;  // empty for standard input
  int fd = -1;
  rpmpkg pkg;

  void open_for_reading(const std::string& path) {
    name = path;
    if (path == "-") {
      fd = 0;
      return;
    }
    owned.reset(open(path.c_str(), O_RDONLY));
    if (!owned) fatal_perror(path.c_str());
    fd = owned.get();
  }
  void close_fd() {
    owned.reset();
    fd = -1;
  }
  void read_start(size_t have = 0) { rpmpkg_read_or_stop(fd, name.c_str(), pkg, have, true); }
};

// list1 is always a package list; list2 a package list or a package.
struct pkglists {
  std::string nevr1, nevr2;
  std::vector<rpmlfile> files1, files2;
};

void read_pkglists(const createopts& o, pkglists& pl) {
  {
    UniqueFile fp(fopen(o.list1.c_str(), "r"));
    if (!fp) fatal_perror(o.list1.c_str());
    pl.nevr1 = pkglist_read(fp.get(), o.list1.c_str(), false, pl.files1);
  }
  rpmfile r;
  r.name = o.list2;
  r.owned.reset(open(o.list2.c_str(), O_RDONLY));
  if (!r.owned) fatal_perror(o.list2.c_str());
  r.fd = r.owned.get();
  if (readall(r.fd, r.pkg.lead, 4) != 4) fatal("%s: not a rpm or rpmlist\n", o.list2.c_str());
  if (has_lead_magic(r.pkg.lead)) {
    r.read_start(4);
    r.close_fd();
    pl.nevr2 = headtorpmlfile(r.pkg.head.get(), pl.files2);
    return;
  }
  UniqueFile fp(fdopen(r.fd, "r"));
  if (!fp) fatal_perror(o.list2.c_str());
  r.owned.release();
  pl.nevr2 = pkglist_read(fp.get(), o.list2.c_str(), true, pl.files2);
}

void write_seqfile(const std::string& path, const std::string& seqtext) {
  OutputFile file(path.c_str());
  fprintf(file.stream(), "%s\n", seqtext.c_str());
  errno = 0;
  if (!file.commit()) fatal_write_perror("fclose seqfile");
}

// -u with -r: the delta only says that the package is its own old version.
void make_self_rpmonly(const createopts& o, const createlog& vlog, rpmfile& file,
                       const std::string& nevr) {
  const rpmpkg& pkg = file.pkg;
  vlog(1, "reading rpm header...\n");
  md5_ctx seqmd5, targetmd5;
  md5_init(&seqmd5);
  md5_init(&targetmd5);
  md5_update(&targetmd5, pkg.lead, RPMLEAD_SIZE);
  md5_update(&targetmd5, pkg.sig->image(), pkg.sig->image_len());
  md5_update(&targetmd5, pkg.head->image(), pkg.head->image_len());
  md5_update(&seqmd5, pkg.head->image(), pkg.head->image_len());
  uint64_t size = pkg.payload_offset();
  unsigned char buf[kReadBlock];
  for (;;) {
    ssize_t n = read(file.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fatal("read error\n");
    if (n == 0) break;
    md5_update(&targetmd5, buf, size_t(n));
    md5_update(&seqmd5, buf, size_t(n));
    size += uint64_t(n);
  }
  file.close_fd();

  pakmorph pm;
  pm.name = o.deltaname;
  pm.version = PAKMORPH_VERSION(o.version);
  // Nothing but the records: gzip's framing is the smallest.
  pm.deltacomp = o.comp < 0 ? CFILE_Z_GZIP : o.comp;
  memcpy(pm.rpmlead, pkg.lead, RPMLEAD_SIZE);
  pm.old_nevr = nevr;
  pm.seq.resize(16);
  md5_final(pm.seq.data(), &seqmd5);
  pm.nevr = nevr;
  md5_final(pm.targetmd5, &targetmd5);
  pm.targetsize = uint32_t(size);
  pm.targetcomp = 0;
  pm.targetlead = pkg.lead_and_sig();
  pm.payformatoff = 0;
  pm.targethdrlen = uint32_t(pkg.head->image_len());
  vlog(1, "writing pakmorph...\n");
  pakmorph_write(pm, nullptr);
  if (!o.seqfile.empty()) write_seqfile(o.seqfile, pakmorph_seqtext(pm));
}

// Appends everything that the payload reader delivers, in blocks of 4096.
void read_payload(cfile* pay, databuf& data) {
  unsigned char buf[kReadBlock];
  for (;;) {
    int n = pay->read(pay, buf, sizeof buf);
    if (n < 0) fatal("payload read failed\n");
    if (n == 0) break;
    bufappend(data, buf, size_t(n));
  }
}

// The old side of the diff: with -r the old header image and payload as
// they are, otherwise the canonical archive of the usable old files (with
// -u taken from the new payload already in memory, behind the newprefix
// bytes of a header there). Fills walk's sequence MD5 (not finished), file
// order and offset adjustments.
void build_old_data(const createopts& o, const createlog& vlog, rpmfile& oldr, const oldfiles& of,
                    const pkglists& lists, const databuf& newdata, size_t newprefix,
                    databuf& olddata, walkoutput& walk) {
  md5_init(&walk.seqmd5);
  cfile_ptr oldpay;
  if (o.rpmonly) {
    const rpmheader& head = *oldr.pkg.head;
    bufappend(olddata, head.image(), head.image_len());
    md5_update(&walk.seqmd5, head.image(), head.image_len());
    oldpay.reset(cfile_open('r', oldr.fd, nullptr, CFILE_Z_DETECT, CFILE_NOLIMIT, md5_progress,
                            &walk.seqmd5));
  } else if (o.self) {
    oldpay.reset(cfile_open('r', CFILE_SRC_MEMORY,
                            const_cast<unsigned char*>(newdata.bytes() + newprefix), CFILE_Z_NONE,
                            uint32_t(newdata.len - newprefix), nullptr, nullptr));
  } else {
    oldpay.reset(cfile_open('r', oldr.fd, nullptr, CFILE_Z_DETECT, CFILE_NOLIMIT, nullptr, nullptr));
  }
  if (!oldpay) fatal("payload open failed\n");
  if (!o.self) vlog(1, "reading old rpm...\n");

  if (o.rpmonly) {
    read_payload(oldpay.get(), olddata);
  } else {
    walkinput w;
    w.files = &of;
    w.prune = &o.prune;
    if (o.pinfo) {
      w.list1 = &lists.files1;
      w.list2 = &lists.files2;
    }
    w.strict_colors = o.strict_colors;
    w.verbose = o.verbose;
    w.vout = vlog.out;
    cpio_walk(oldpay.get(), w, olddata, walk);
  }
}

// Diffs old against new data; the add data goes to addblk (none in exact
// mode). Stretches of a copy that the add data would carry worse than the
// new bytes themselves become literal first.
std::vector<diffinstr> make_diff(const createopts& o, const createlog& vlog,
                                 const databuf& olddata, const databuf& newdata,
                                 std::vector<unsigned char>& addblk) {
  vlog(1, "creating diff...\n");
  std::vector<diffinstr> instr;
  const int flags = o.exact ? MKDIFF_EXACT : 0;
  const unsigned char* old = olddata.bytes();
  const unsigned char* nw = newdata.bytes();
  const auto oldlen = uint32_t(olddata.len), newlen = uint32_t(newdata.len);
  auto refine = [&](std::vector<diffinstr>& v) {
    if (!o.exact) mkdiff_literal_runs(v, old, oldlen, nw, newlen);
  };
  if (o.method) {
    mkdiff(o.method | flags, old, oldlen, nw, newlen, instr, nullptr);
    refine(instr);
  } else {
    int used = mkdiff_auto(flags, old, oldlen, nw, newlen, instr, nullptr, refine);
    vlog(2, "match search: %s\n", used == MKDIFF_HASH ? "hash" : "sufsort");
  }
  vlog(1, "writing pakmorph...\n");
  if (!o.exact) addblk = make_addblock(instr, old, oldlen, nw, newlen, o.addcomp);
  return instr;
}

// Version 4 standard deltas, in memory: the new data is the new header and
// then the payload, the old data the canonical archive (canonlen bytes) and
// then, when the header is diffed, the old header. Header and payload are
// diffed each against their own kind, so that the header's records copy
// only from the old header (pmmerge rebuilds target headers from them),
// the header with exact copies; a compressed header is one literal run.
std::vector<diffinstr> make_diff_v4(const createopts& o, const createlog& vlog,
                                    const databuf& olddata, uint64_t canonlen,
                                    const databuf& newdata, uint64_t newhdrlen,
                                    std::vector<unsigned char>& addblk) {
  vlog(1, "creating diff...\n");
  const int flags = o.exact ? MKDIFF_EXACT : 0;
  const uint32_t oldhdrlen = uint32_t(olddata.len - canonlen);
  std::vector<diffinstr> instr;
  if (oldhdrlen > 0) {
    // Exact copies: a header's changes (digests, sizes, times) are whole
    // values, which literal bytes in the compressed indata carry in fewer
    // bytes than add data does (tzdata 116,958 against 123,510 bytes).
    int method = o.method ? o.method : mkdiff_choose(oldhdrlen, newhdrlen);
    mkdiff(method | MKDIFF_EXACT, olddata.bytes() + canonlen, oldhdrlen, newdata.bytes(),
           uint32_t(newhdrlen), instr, nullptr);
    for (diffinstr& d : instr) d.copyoff += uint32_t(canonlen);
  } else {
    instr.push_back(diffinstr{0, uint32_t(newhdrlen), 0, 0});
  }
  std::vector<diffinstr> payload;
  const uint64_t paylen = newdata.len - newhdrlen;
  auto refine = [&](std::vector<diffinstr>& v) {
    if (!o.exact)
      mkdiff_literal_runs(v, olddata.bytes(), uint32_t(canonlen), newdata.bytes() + newhdrlen,
                          uint32_t(paylen));
  };
  if (o.method) {
    mkdiff(o.method | flags, olddata.bytes(), uint32_t(canonlen), newdata.bytes() + newhdrlen,
           uint32_t(paylen), payload, nullptr);
    refine(payload);
  } else {
    int used = mkdiff_auto(flags, olddata.bytes(), uint32_t(canonlen), newdata.bytes() + newhdrlen,
                           uint32_t(paylen), payload, nullptr, refine);
    vlog(2, "match search: %s\n", used == MKDIFF_HASH ? "hash" : "sufsort");
  }
  for (diffinstr& d : payload) {
    d.extraoff += uint32_t(newhdrlen);
    instr.push_back(d);
  }
  vlog(1, "writing pakmorph...\n");
  if (!o.exact)
    addblk = make_addblock(instr, olddata.bytes(), size_t(olddata.len), newdata.bytes(),
                           size_t(newdata.len), o.addcomp);
  return instr;
}

}  // namespace

headermode parse_headermode(const std::string& name) {
  if (name == "diff") return headermode::kDiff;
  if (name == "compress") return headermode::kCompress;
  if (name == "full") return headermode::kFull;
  fatal("unknown header mode: %s\n", name.c_str());
}

int best_deltacomp(int paycomp) {
  constexpr int kLevel = 6;
  int paylevel = (paycomp >> 8) & 0xff;
  if ((paycomp & 0xff) == CFILE_Z_XZ && paylevel > kLevel) return paycomp;
  return cfile_withlevel(CFILE_Z_XZ, kLevel);
}

int parse_compname(const std::string& name) {
  int code = cfile_byname(name.c_str());
  if (code < 0) fatal("unknown compression type: %s\n", name.c_str());
  return code;
}

void parse_compopt(const std::string& arg, createopts& o) {
  size_t comma = arg.find(',');
  std::string comp = arg.substr(0, comma);
  o.comp = comp.empty() || comp == "rpm" ? kCompFromPayload : parse_compname(comp);
  o.addcomp = CFILE_Z_BZIP2;
  o.exact = false;
  if (comma == std::string::npos) return;
  std::string add = arg.substr(comma + 1);
  if (add == "off") o.exact = true;
  else o.addcomp = parse_compname(add);
}

namespace {

// One run of pmcreate, in its parts: the packages, the new data (with the
// payload's compression), the old data, the diff and the delta. Everything
// it needs lives in the object, so that runs can go on side by side.
class create_run {
 public:
  // opaque: the new payload is taken as the bytes it is stored as (its
  // compression cannot be reproduced).
  create_run(createopts& o, bool opaque) : o_(o), opaque_(opaque) {
    vlog_.verbose = o.verbose;
    vlog_.out = o.deltaname == "-" ? stderr : stdout;
  }
  // Writes the delta and returns "", or, for a package-only delta whose
  // payload cannot be rebuilt by recompressing, writes nothing and returns
  // why (a standard delta stops the program instead).
  std::string run();
  const std::string& new_nevr() const { return new_nevr_; }

 private:
  void open_old();
  void open_new();
  void read_new();
  void start_proof(bool streaming);
  std::string proof_verdict(bool wait);
  static void on_stored(void* run, const void* buf, size_t len);
  void finish_new(pakmorph& pm);
  void expand_members_v4();
  cfile* stream_new(cfile* pay, uint64_t max_member);
  void take_streamed_members();
  std::vector<diffinstr> diff(pakmorph& pm);
  std::vector<const unsigned char*> literal_pieces(const convresult& conv) const;
  void take_literal(pakmorph& pm, convresult& conv);
  void fill_delta(pakmorph& pm, convresult& conv);

  createopts& o_;
  const bool opaque_;
  createlog vlog_;
  pkglists lists_;
  rpmfile oldr_;
  std::string old_nevr_;
  std::unique_ptr<oldfiles> of_;
  rpmfile newstore_;
  rpmfile* newr_ = &newstore_;  // the old package itself with -u

  md5_ctx targetmd5_;
  uint64_t targetsize_ = 0;
  cfile_ptr newpay_;
  int paycomp_ = 0;  // the payload's compression, with the settings its header records
  std::string new_nevr_;
  // The proof that recompressing rebuilds the stored payload: it sees the
  // stored bytes through newpay_'s progress (held in early_ until the
  // compression is known) and the uncompressed ones through plainview_, the
  // reader that the new data is taken from.
  std::unique_ptr<payload_proof> proof_;
  std::vector<unsigned char> early_;
  bool proof_decided_ = false;
  cfile_ptr plainview_;
  databuf newdata_, olddata_;
  // Version 4: the new data with its compressed members expanded (newdata_
  // stays as read for the proof), and the members of both sides.
  databuf newexp_;
  const databuf* newdiff_ = &newdata_;
  std::vector<srcmember> srcmembers_;
  std::vector<tgtmember> tgtmembers_;
  // Version 4, windowed or bounded: the members expanded as the old data
  // and the new payload pass to the diff.
  std::unique_ptr<member_streamer> oldstream_;
  std::unique_ptr<expanding_reader> newstream_;
  std::unique_ptr<windowstate> win_;
  std::unique_ptr<boundeddiff> bounded_;
  bool streamed_ = false;  // windowed or bounded: the results are in wres_
  windowresult wres_;
  walkoutput walk_;
  unsigned char seqdigest_[16] = {};
  // Version 4 standard deltas: where the target header goes (kFull: as in
  // version 3), the canonical archive's length in the old data, and the old
  // header that follows it there (diffed header).
  headermode hdrmode_ = headermode::kFull;
  uint64_t canonlen_ = 0;
  targethdr_ext hdrext_;
};

void create_run::open_old() {
  oldr_.open_for_reading(o_.oldname);
  vlog_(2, "Old: %s\n", o_.oldname.c_str());
  oldr_.read_start();
  old_nevr_ = headtonevr(oldr_.pkg.head.get());
}

void create_run::open_new() {
  if (!o_.self) oldr_.pkg.sig.reset();
  if (o_.pinfo) {
    if (lists_.nevr1 != old_nevr_)
      fatal("pinfo rpmlist1 (%s) does not match rpm (%s)\n", lists_.nevr1.c_str(),
            old_nevr_.c_str());
    if (lists_.nevr2 != old_nevr_)
      fatal("pinfo rpmlist2 (%s) does not match rpm (%s)\n", lists_.nevr2.c_str(),
            old_nevr_.c_str());
  }
  of_ = std::make_unique<oldfiles>();
  oldfiles_from_header(oldr_.pkg.head.get(), *of_);

  if (o_.self) {
    vlog_(1, "reading rpm...\n");
    newr_ = &oldr_;
    o_.window = 0;
  } else {
    vlog_(2, "New: %s\n", o_.newname.c_str());
    vlog_(1, "reading new rpm...\n");
    newstore_.open_for_reading(o_.newname);
    newstore_.read_start();
  }
}

// Opens the new payload, finds its compression and reads it: whole into the
// new data, (windowed) into the window as the diff asks for it, or (bounded)
// once the old data is complete.
void create_run::read_new() {
  const rpmpkg& newpkg = newr_->pkg;
  const rpmheader& newhead = *newpkg.head;
  md5_init(&targetmd5_);
  md5_update(&targetmd5_, newpkg.lead, RPMLEAD_SIZE);
  md5_update(&targetmd5_, newpkg.sig->image(), newpkg.sig->image_len());
  md5_update(&targetmd5_, newhead.image(), newhead.image_len());
  targetsize_ = newpkg.payload_offset();

  new_nevr_ = headtonevr(&newhead);

  newpay_.reset(cfile_open('r', newr_->fd, nullptr, opaque_ ? CFILE_Z_NONE : CFILE_Z_DETECT,
                           CFILE_NOLIMIT, on_stored, this));
  if (!newpay_) fatal("payload open failed\n");
  // The encoder settings that the header records for the payload; a gzip
  // payload is plain gzip when recompressing at that level gives its bytes
  // back.
  const char* flags = headgetstr(&newhead, TAG_PAYLOADFLAGS);
  // Flags these writers cannot follow keep the leading level digit; the
  // proof then tells whether that is enough.
  paycomp_ = opaque_ ? CFILE_Z_NONE : cfile_payloadcode(newpay_->kind, flags);
  if (cfile_detect_rsync_level(newpay_.get(), cfile_rsync_level(paycomp_)) != 0) fatal("detect_rsync failed\n");
  if (!opaque_) paycomp_ = cfile_payloadcode(newpay_->kind, flags);

  // Windowed (-m): the new payload is pulled into the window as the diff
  // needs it, and every append to the old data goes to the window. In
  // bounded memory (--memory, or payloads too large for memory) the old
  // data goes to a page file and the new payload is read once it is all
  // there.
  uint64_t budget = 0;
  if (!o_.self && o_.window == 0)
    budget = o_.memory ? o_.memory
                       : default_budget(oldr_.pkg.head.get(), &newhead, memory_available());
  // A version 4 standard delta rebuilds the target header by its records.
  // Diffed while everything is in memory; in a window or in bounded memory
  // it is carried as one literal run (the records' first), which the
  // streaming diff never sees.
  // Streaming, the add data go to their encoder as the diff makes them, and
  // one encoder is all that the memory bound has room for: bzip2.
  const int stream_addcomp = o_.addcomp < 0 ? CFILE_Z_BZIP2 : o_.addcomp;  // one encoding as it comes
  if (o_.version >= 4 && !o_.rpmonly && o_.header != headermode::kFull)
    hdrmode_ = o_.window > 0 || budget > 0 ? headermode::kCompress : o_.header;
  const bool hdr_in_memory = hdrmode_ != headermode::kFull && o_.window == 0 && budget == 0;
  if (o_.rpmonly || hdr_in_memory) bufappend(newdata_, newhead.image(), newhead.image_len());
  start_proof(o_.window > 0 || budget > 0);
  cfile* pay = plainview_ ? plainview_.get() : newpay_.get();
  const uint32_t winsize = uint32_t(std::min(o_.window, kMaxWindowUnits)) * kWindowUnit;
  const uint64_t oldprefix = o_.rpmonly ? oldr_.pkg.head->image_len() : 0;
  // Version 4 expands members here too, each at most a sixteenth of what
  // the mode holds (two windows, or the budget): the walk holds three times
  // that at most, which the bounded diff leaves out of its own budget.
  uint64_t max_member = 0;
  if (o_.version >= 4 && (o_.window > 0 || budget > 0)) {
    max_member = o_.window > 0 ? uint64_t(winsize) / 8 : budget / 16;
    if (budget > 0) budget -= 3 * max_member;
  }
  std::function<void(const unsigned char*, size_t)> oldsink;
  if (o_.window > 0) {
    win_ = std::make_unique<windowstate>();
    if (max_member) pay = stream_new(pay, max_member);
    window_setup(*win_, winsize, pay, newdata_.bytes(), size_t(newdata_.len), o_.exact,
                 stream_addcomp);
    oldsink = [w = win_.get()](const unsigned char* p, size_t n) { windowfeed(*w, p, n); };
    streamed_ = true;
  } else if (budget > 0) {
    int mode = o_.method | (o_.exact ? MKDIFF_EXACT : 0);
    if (max_member) pay = stream_new(pay, max_member);
    bounded_ = std::make_unique<boundeddiff>(budget, pay, newdata_.bytes(),
                                             size_t(newdata_.len), oldprefix, newdata_.len, mode,
                                             stream_addcomp);
    oldsink = [b = bounded_.get()](const unsigned char* p, size_t n) { b->feed(p, n); };
    streamed_ = true;
  }
  if (streamed_ && max_member) {
    oldstream_ = std::make_unique<member_streamer>(oldprefix, max_member, std::move(oldsink));
    olddata_.feed = [m = oldstream_.get()](const unsigned char* p, size_t n) { m->put(p, n); };
    if (bounded_) {
      // The bounded diff cuts both strings at their entries: it learns
      // which ones grew. The new payload follows the pending bytes.
      oldstream_->on_grow = [b = bounded_.get()](uint64_t start, int64_t by) {
        b->old_entry_grows(start, by);
      };
      newstream_->streamer().on_grow = [b = bounded_.get(), at = newdata_.len](uint64_t start,
                                                                              int64_t by) {
        b->new_entry_grows(at + start, by);
      };
    }
  } else if (streamed_) {
    olddata_.feed = std::move(oldsink);
  } else {
    size_t prefix = size_t(newdata_.len);
    read_payload(pay, newdata_);
    if (proof_) proof_->plain_held(newdata_.bytes() + prefix, size_t(newdata_.len) - prefix);
  }
}

cfile* create_run::stream_new(cfile* pay, uint64_t max_member) {
  newstream_ = std::make_unique<expanding_reader>(pay, max_member);
  return newstream_->as_cfile();
}

// Windowed or bounded version 4: the members that the streams expanded. The
// new ones' offsets count from the new data's start, which the target
// header precedes.
void create_run::take_streamed_members() {
  if (oldstream_) srcmembers_ = std::move(oldstream_->src);
  if (!newstream_) return;
  const uint32_t shift = o_.rpmonly || hdrmode_ != headermode::kFull
                             ? uint32_t(newr_->pkg.head->image_len())
                             : 0;
  for (tgtmember& m : newstream_->streamer().tgt) {
    if (uint64_t(m.offset) + shift > kMaxPayloadLen) fatal("expanded compressed files exceed 4 GiB\n");
    m.offset += shift;
  }
  tgtmembers_ = std::move(newstream_->streamer().tgt);
}

void create_run::on_stored(void* run, const void* buf, size_t len) {
  auto* self = static_cast<create_run*>(run);
  md5_update(&self->targetmd5_, buf, len);
  if (self->proof_) {
    self->proof_->stored(buf, len);
  } else if (!self->proof_decided_) {
    const auto* p = static_cast<const unsigned char*>(buf);
    self->early_.insert(self->early_.end(), p, p + len);
  }
}

// Starts proving that the payload's compression, as the delta records it,
// rebuilds the stored bytes; nothing to prove when they are taken as they are.
// Streaming (windowed or bounded), the uncompressed bytes reach the proof
// through plainview_ as they are read, and the reading waits for the proof
// rather than hold more; otherwise the proof takes them from the new data
// once it is complete, while the old data is built and diffed.
void create_run::start_proof(bool streaming) {
  proof_decided_ = true;
  if ((paycomp_ & 0xff) != CFILE_Z_NONE) {
    proof_ = std::make_unique<payload_proof>(paycomp_, payload_proof::kMaxQueued, !streaming);
    proof_->stored(early_.data(), early_.size());
    if (streaming) {
      plainview_.reset(cfile_open('r', CFILE_SRC_STREAM, newpay_.get(), CFILE_Z_NONE,
                                  CFILE_NOLIMIT, payload_proof::plain_progress, proof_.get()));
      if (!plainview_) fatal("payload open failed\n");
    }
  }
  early_ = {};
}

// "" when the delta rebuilds the new package, else why not. Without wait
// only a failure already found is reported.
std::string create_run::proof_verdict(bool wait) {
  if (o_.version == 1 && pakmorph_v1_targetcomp(newr_->pkg.head.get()) != paycomp_)
    return std::string("format version 1 cannot record its compression (") +
           cfile_compname(paycomp_) + ")";
  if (!proof_ || (!wait && !proof_->failed())) return "";
  plainview_.reset();
  return proof_->result();
}

// After the old data: the new payload's end, its size and digest, and the
// position of the payload format in the header.
void create_run::finish_new(pakmorph& pm) {
  targetsize_ += newpay_->count;
  plainview_.reset();
  cfile* raw = newpay_.release();
  if (raw->close(raw) != 0) fatal("junk at end of payload\n");
  newr_->close_fd();
  md5_final(pm.targetmd5, &targetmd5_);

  const rpmheader& newhead = *newr_->pkg.head;
  const char* payformat = headgetstr(&newhead, TAG_PAYLOADFORMAT);
  if (!payformat || strcmp(payformat, "cpio") != 0) fatal("payload format is not cpio\n");
  pm.payformatoff = uint32_t(reinterpret_cast<const unsigned char*>(payformat) - newhead.store);
}

// Version 4 in memory: the compressed files that the finder reproduces are
// diffed by their contents, on both sides (windowed and bounded runs expand
// them as they stream, see read_new).
void create_run::expand_members_v4() {
  if (o_.version < 4 || streamed_) return;
  vlog_(1, "expanding compressed files...\n");
  finder_budget budget;
  // The new data start with the new header when the records rebuild it.
  size_t newstart = o_.rpmonly || hdrmode_ != headermode::kFull ? newr_->pkg.head->image_len() : 0;
  member_expansion n = expand_members(newdata_, newstart, budget);
  if (!n.tgt.empty()) {
    newexp_ = std::move(n.data);
    newdiff_ = &newexp_;
    tgtmembers_ = std::move(n.tgt);
  }
  size_t oldstart = o_.rpmonly ? oldr_.pkg.head->image_len() : 0;
  member_expansion o = expand_members(olddata_, oldstart, budget);
  if (!o.src.empty()) {
    // The archive grows by what its members expand to; an old header
    // behind it moves along.
    for (const srcmember& m : o.src) canonlen_ += uint64_t(m.explen) - m.complen;
    olddata_ = std::move(o.data);
    srcmembers_ = std::move(o.src);
  }
  vlog_(1, "compressed files expanded: %zu old, %zu new\n", srcmembers_.size(), tgtmembers_.size());
}

std::vector<diffinstr> create_run::diff(pakmorph& pm) {
  if (streamed_) {
    vlog_(1, "writing pakmorph...\n");
    pm.addblk = std::move(wres_.addblk);
    return std::move(wres_.instr);
  }
  if (hdrmode_ != headermode::kFull)
    return make_diff_v4(o_, vlog_, olddata_, canonlen_, *newdiff_,
                        newr_->pkg.head->image_len(), pm.addblk);
  return make_diff(o_, vlog_, olddata_, *newdiff_, pm.addblk);
}

// The writer takes the literal bytes from the new data where they are.
std::vector<const unsigned char*> create_run::literal_pieces(const convresult& conv) const {
  std::vector<const unsigned char*> pieces;
  pieces.reserve(conv.inoff.size());
  for (size_t i = 0; i < conv.inoff.size(); i++)
    pieces.push_back(conv.in[i].datalen ? newdiff_->bytes() + conv.inoff[i] : nullptr);
  return pieces;
}

// Windowed or bounded: the in-data block holds the literal bytes in record
// order; it becomes the delta's indata (one copy fewer than pointers into
// the block would keep).
void create_run::take_literal(pakmorph& pm, convresult& conv) {
  if (conv.inlen != wres_.inlen) fatal("could not create indata block\n");
  pm.indata.clear();
  if (hdrmode_ != headermode::kFull) {
    // The target header, which the streaming diff never saw, goes first.
    const rpmheader& h = *newr_->pkg.head;
    pm.indata.assign(h.image(), h.image() + h.image_len());
    conv.in.insert(conv.in.begin(), inpair{0, uint32_t(h.image_len())});
    conv.inlen += uint32_t(h.image_len());
  }
  pm.indata.insert(pm.indata.end(), wres_.indata.get(), wres_.indata.get() + wres_.inlen);
  wres_.indata.reset();
}

void create_run::fill_delta(pakmorph& pm, convresult& conv) {
  const rpmpkg& newpkg = newr_->pkg;
  pm.name = o_.deltaname;
  pm.version = PAKMORPH_VERSION(o_.version);
  // In bounded memory the compression stays the payload's: xz at level 6
  // alone wants about 94 MiB.
  bool like_payload = o_.comp == kCompFromPayload || (o_.comp == kCompBest && streamed_);
  const int paycode = paycomp_ & 0xffff;  // kind and level
  pm.deltacomp = like_payload ? paycode : o_.comp == kCompBest ? best_deltacomp(paycode) : o_.comp;
  memcpy(pm.rpmlead, newpkg.lead, RPMLEAD_SIZE);
  pm.old_nevr = old_nevr_;
  pm.seq.assign(seqdigest_, seqdigest_ + 16);
  if (!o_.rpmonly) {
    std::vector<unsigned char> order = seqbytes(walk_.seq);
    pm.seq.insert(pm.seq.end(), order.begin(), order.end());
    pm.offadjs = std::move(walk_.adj.adjs);
  }
  pm.nevr = headtonevr(newpkg.head.get());
  pm.targetsize = uint32_t(targetsize_);
  pm.targetcomp = paycomp_ & 0xffff;
  std::string params = cfile_params(paycomp_);
  pm.comppara.assign(params.begin(), params.end());
  pm.targetlead = newpkg.lead_and_sig();
  pm.targethdrlen = o_.rpmonly ? uint32_t(newpkg.head->image_len()) : 0;
  pm.in = std::move(conv.in);
  pm.out = std::move(conv.out);
  // The source's address space holds the members expanded.
  pm.outlen = uint32_t(oldstream_ ? oldstream_->out_len() : olddata_.len);
  pm.inlen = conv.inlen;
  pm.srcmembers = std::move(srcmembers_);
  pm.tgtmembers = std::move(tgtmembers_);
  if (hdrmode_ != headermode::kFull) {
    // The records rebuild the target header; the package shows a reduced one.
    pm.targethdrlen = uint32_t(newpkg.head->image_len());
    pm.targethdr = targethdr_encode(hdrext_);
    pm.head = delta_package_header(*newpkg.head);
    const char* payformat = headgetstr(pm.head.get(), TAG_PAYLOADFORMAT);
    if (!payformat) fatal("payload format is not cpio\n");
    pm.payformatoff = uint32_t(reinterpret_cast<const unsigned char*>(payformat) - pm.head->store);
    return;
  }
  if (!o_.rpmonly) pm.head = std::move(newr_->pkg.head);
}

std::string create_run::run() {
  if (o_.pinfo) read_pkglists(o_, lists_);
  open_old();
  if (o_.self && o_.rpmonly) {
    make_self_rpmonly(o_, vlog_, oldr_, old_nevr_);
    return "";
  }
  open_new();
  read_new();
  // A payload that cannot be rebuilt: a standard delta cannot be made; a
  // package-only delta is made again from the stored bytes.
  auto refuse = [&](const std::string& why) {
    if (!o_.rpmonly)
      fatal("%s: cannot make a standard delta: the payload cannot be rebuilt by recompressing "
            "(%s)\n",
            new_nevr_.c_str(), why.c_str());
    return why;
  };
  if (std::string why = proof_verdict(false); !why.empty()) return refuse(why);

  // A version 4 target header held in memory precedes the new payload.
  const size_t newprefix = hdrmode_ != headermode::kFull && !streamed_ ? newr_->pkg.head->image_len() : 0;
  build_old_data(o_, vlog_, oldr_, *of_, lists_, newdata_, newprefix, olddata_, walk_);
  if (oldstream_) oldstream_->finish();
  if (win_) {
    window_finish(*win_, wres_);
    win_.reset();
  }
  if (bounded_) {
    budget_finish(*bounded_, wres_);
    bounded_.reset();
  }
  take_streamed_members();
  if (!o_.self) oldr_.close_fd();
  canonlen_ = olddata_.len;
  if (hdrmode_ == headermode::kDiff) {
    // The old header follows the canonical archive in the source.
    const rpmheader& h = *oldr_.pkg.head;
    bufappend(olddata_, h.image(), h.image_len());
    hdrext_.oldlen = uint32_t(h.image_len());
    md5_ctx ctx;
    md5_init(&ctx);
    md5_update(&ctx, h.image(), h.image_len());
    md5_final(hdrext_.oldmd5, &ctx);
  }
  md5_final(seqdigest_, &walk_.seqmd5);
  expand_members_v4();
  if (!o_.self) {
    of_.reset();
    oldr_.pkg.head.reset();
  }

  pakmorph pm;
  finish_new(pm);
  convresult conv;
  convert_instructions(diff(pm), conv);
  if (std::string why = proof_verdict(true); !why.empty()) return refuse(why);
  std::vector<const unsigned char*> pieces;
  if (streamed_) take_literal(pm, conv);
  else pieces = literal_pieces(conv);
  conv.inoff = {};
  fill_delta(pm, conv);
  olddata_ = databuf{};
  // The diff's buffers are gone; what the heap keeps of them would add to
  // the delta compressor's memory.
  trim_heap();
  pakmorph_write(pm, streamed_ ? nullptr : &pieces);
  if (!o_.seqfile.empty()) write_seqfile(o_.seqfile, pakmorph_seqtext(pm));
  return "";
}

}  // namespace

void pmcreate_run(createopts& o) {
  if (o.rpmonly && o.version < 3) fatal("cannot make an rpm only pakmorph with old version\n");
  // Readers of the older versions decode the add data only as bzip2 or gzip.
  if (o.addcomp == kAddSmallest && o.version < 4) o.addcomp = kAddBzip2Best;
  std::string why, nevr;
  {
    create_run first(o, false);
    why = first.run();
    nevr = first.new_nevr();
  }
  if (why.empty()) return;
  if (o.oldname == "-" || o.newname == "-")
    fatal("%s: the payload cannot be rebuilt by recompressing (%s), and a package on standard "
          "input cannot be read again\n",
          nevr.c_str(), why.c_str());
  errmsg("%s: the payload cannot be rebuilt by recompressing (%s); diffing it as stored bytes\n",
         nevr.c_str(), why.c_str());
  create_run(o, true).run();
}

}  // namespace pm
