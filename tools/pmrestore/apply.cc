// Applying a delta in its parts: the head of the new package, the source of
// the copies (block store and its filler), the instruction loop with add
// data and internal data, statistics and the final MD5 check. Everything
// written goes through one package_sink.
#include "apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "blockstore.h"
#include "delta_header.h"
#include "fatal.h"
#include "expand.h"
#include "fill_disk.h"
#include "installed.h"
#include "outfile.h"
#include "rebuild.h"
#include "pakmorph_ext.h"
#include "readahead.h"
#include "rpmpkg.h"
#include "sink.h"
#include "util.h"

namespace pm {

namespace {

constexpr int kChunk = 4096;
// What the decoders run ahead of the instructions: the add data by a few
// of their blocks, the old payload by a few MiB; each on a thread when its
// stored bytes are at least the Min (a thread takes about a millisecond to
// get going, as much as decoding less than that in line).
constexpr size_t kAddChunk = 16u << 10;
constexpr size_t kAddAhead = 4u << 20;
constexpr size_t kAddAheadMin = 16u << 10;
constexpr size_t kOldChunk = 64u << 10;
constexpr size_t kOldAhead = 8u << 20;
constexpr off_t kOldAheadMin = 512u << 10;
constexpr unsigned char kGzipAddHeader[10] = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0x03};

// Decoder of the add data: a reader of the stream layer over the block in
// any compression that pmcreate and pmmerge write (gzip only with the fixed
// header our writer makes), decoding ahead on a thread of its own, or the
// block itself when it is uncompressed.
class AddDecoder {
 public:
  // ahead: the reader of the compressed block (see start_add_data), null
  // for uncompressed add data.
  AddDecoder(const std::vector<unsigned char>& blk, int code, read_ahead* ahead)
      : blk_(blk), code_(code) {
    if (code == CFILE_Z_GZIP) {
      // The header must be the one our gzip writer makes: no optional
      // fields. Its extra-flags byte (offset 8) only tells the level and
      // is not compared, so gzip add data of any level is accepted.
      if (blk.size() < sizeof kGzipAddHeader || memcmp(blk.data(), kGzipAddHeader, 8) != 0 ||
          blk[9] != kGzipAddHeader[9])
        fatal("addblk: unsupported gz stream\n");
    }
    if (code == CFILE_Z_NONE) return;
    if (ahead && ahead->opened()) {
      ahead_ = ahead;
      return;
    }
    if (code == CFILE_Z_GZIP) fatal("addblk: inflateInit2 error\n");
    if (code == CFILE_Z_BZIP2) fatal("addblk: BZ2_bzDecompressInit error\n");
    fatal("addblk: %s open error\n", cfile_compname(code));
  }

  // Decodes exactly n bytes into out.
  void decode(unsigned char* out, unsigned n) {
    if (!ahead_) {
      if (blk_.size() - pos_ < n) fatal("addblk: uncompressed add data too short\n");
      memcpy(out, blk_.data() + pos_, n);
      pos_ += n;
      return;
    }
    if (ahead_->read(out, int(n)) == int(n)) return;
    if (code_ == CFILE_Z_GZIP) fatal("addblk: inflate error\n");
    if (code_ == CFILE_Z_BZIP2) fatal("addblk: BZ2_bzDecompress error\n");
    fatal("addblk: %s decode error\n", cfile_compname(code_));
  }

 private:
  const std::vector<unsigned char>& blk_;
  int code_;
  size_t pos_ = 0;
  read_ahead* ahead_ = nullptr;
};

// The add data are decoded ahead from the start when they are bzip2: a
// bzip2 block gives no byte before all of it is decoded, which would hold
// the first copy up. The other codecs give their first bytes at once and
// decode in line. Null for uncompressed add data.
std::unique_ptr<read_ahead> start_add_data(const std::vector<unsigned char>& blk, int code, bool always) {
  if (blk.empty() || code == CFILE_Z_NONE) return nullptr;
  auto* data = const_cast<unsigned char*>(blk.data());
  auto size = uint32_t(blk.size());
  return std::make_unique<read_ahead>(
      [data, size, code] { return cfile_open('r', CFILE_SRC_MEMORY, data, code, size, nullptr, nullptr); },
      kAddChunk, kAddAhead, always || ((code & 0xff) == CFILE_Z_BZIP2 && blk.size() >= kAddAheadMin));
}

class Progress {
 public:
  Progress(int level, FILE* msg, uint32_t total) : level_(level), msg_(msg), total_(total) {}

  // After a copy pair: unsigned 32-bit arithmetic, quotient truncated.
  void after_copy(uint32_t written) {
    if (level_ < 1) return;
    uint32_t v;
    if (total_ > 0xffffff) v = ((written >> 8) * 100) / (total_ >> 8);
    else v = total_ ? written * 100 / total_ : 0;
    show(int(v));
  }

  // After an internal-data pair.
  void after_data(uint32_t written) {
    if (level_ < 1) return;
    show(int(std::trunc(written * 100.0 / (total_ ? double(total_) : 1.0))));
  }

  void finish() {
    if (level_ == 1) fputs("\r100 percent finished.\n", msg_);
    else if (level_ >= 2) fputs("100 percent finished.\n", msg_);
  }

 private:
  void show(int v) {
    if (v == last_) return;
    if (level_ == 1) fprintf(msg_, "\r%d percent finished.", v);
    else fprintf(msg_, "%d percent finished.\n", v);
    fflush(msg_);
    last_ = v;
  }

  int level_;
  FILE* msg_;
  uint32_t total_;
  int last_ = -1;
};

bool all_zero(const unsigned char* p, size_t n) {
  return std::all_of(p, p + n, [](unsigned char c) { return c == 0; });
}

// Copies the old package file from its current position to the end.
void copy_rest(int fd, const char* path, package_sink& sink) {
  unsigned char buf[kChunk];
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) fatal_perror(path);
    if (r == 0) return;
    sink.raw(buf, size_t(r));
  }
}

// The MD5 the result must have: stored in the delta, else the one of the
// stored target signature (covering header and payload). Null when the delta
// carries neither; sig keeps the parsed signature alive.
const unsigned char* wanted_md5(const pakmorph& pm, std::unique_ptr<rpmheader>& sig) {
  return all_zero(pm.targetmd5, 16) ? pakmorph_target_sigmd5(pm, sig) : pm.targetmd5;
}

// The output file, readable by its owner only until the result is verified;
// then it gets the mode it was created with and is put in place.
class Output {
 public:
  explicit Output(const char* name) : file_(name) {
    struct stat st;
    if (!file_.is_stdout() && fstat(file_.fd(), &st) == 0 && S_ISREG(st.st_mode)) {
      mode_ = st.st_mode & 07777;
      if (fchmod(file_.fd(), 0600) != 0) fatal_perror(name);
    }
  }
  FILE* get() { return file_.stream(); }

  // Flushes the output, checks the result's MD5 and commits the file.
  void finish(const pakmorph& pm, md5_ctx* md5) {
    if (fflush(file_.stream()) != 0) fatal("write error\n");
    unsigned char got[16];
    md5_final(got, md5);
    std::unique_ptr<rpmheader> sig;
    const unsigned char* want = wanted_md5(pm, sig);
    if (!want || memcmp(want, got, 16) != 0) fatal("%s: md5 mismatch of result\n", pm.name.c_str());
    if (mode_ >= 0 && fchmod(file_.fd(), mode_t(mode_)) != 0) fatal("write error\n");
    if (!file_.commit()) fatal("write error\n");
  }

 private:
  OutputFile file_;
  int mode_ = -1;  // the file's mode before it was restricted
};

// The stored lead and signature, and the target header (standard deltas).
// The lead and signature count for the digest only when the delta stores the
// MD5 of the whole package; the signature's own MD5 covers what follows.
void write_head(pakmorph& pm, package_sink& sink) {
  sink.raw(pm.targetlead.data(), pm.targetlead.size(), !all_zero(pm.targetmd5, 16));
  // With extension 3 the records rebuild the target header; the delta's own
  // header is a reduced one.
  if (rpmheader* h = pm.head.get(); h && pm.targethdr.empty()) {
    sink.raw(h->prefix(), 16);
    memcpy(h->store + pm.payformatoff, kCpioFormat, 4);
    sink.raw(h->body(), h->image_len() - 16);
  }
}

// The old package's payload, decompressed ahead from the start (null in
// installed mode).
std::unique_ptr<read_ahead> start_old_payload(const apply_job& job, bool always) {
  if (job.oldfd < 0) return nullptr;
  if (job.early) {
    if (std::unique_ptr<read_ahead> early = job.early->take(job.oldfd)) return early;
  }
  int fd = job.oldfd;
  struct stat st;
  off_t at = lseek(fd, 0, SEEK_CUR);
  bool large = at >= 0 && fstat(fd, &st) == 0 && st.st_size - at >= kOldAheadMin;
  return std::make_unique<read_ahead>(
      [fd] { return cfile_open('r', fd, nullptr, CFILE_Z_DETECT, CFILE_NOLIMIT, nullptr, nullptr); },
      kOldChunk, kOldAhead, always || large);
}

// Where a package file's payload starts by the lengths of its lead and
// headers, without any check (the program checks the file itself); -1 when
// they do not fit the file or exceed what the header reader takes.
off_t payload_offset(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  uint64_t at = RPMLEAD_SIZE;
  for (bool signature : {true, false}) {
    unsigned char intro[16];
    uint64_t size;
    if (pread(fd, intro, sizeof intro, off_t(at)) != ssize_t(sizeof intro) ||
        !header_extent(intro, signature, size))
      return -1;
    at += size;
  }
  return at <= uint64_t(st.st_size) ? off_t(at) : -1;
}

}  // namespace

std::unique_ptr<early_payload> early_payload::start(const char* path, bool always) {
  auto e = std::make_unique<early_payload>();
  // Not blocking: a fifo given as the old package must not hold the run up
  // here (it is no regular file, so nothing is read from it).
  e->fd_.reset(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (!e->fd_ || fstat(e->fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  if (!always && st.st_size < kOldAheadMin) return nullptr;
  early_payload* self = e.get();
  e->ahead_ = std::make_unique<read_ahead>(
      [self] {
        int fd = self->fd_.get();
        off_t at = payload_offset(fd);
        if (at < 0 || lseek(fd, at, SEEK_SET) != at) return static_cast<cfile*>(nullptr);
        self->payload_ = at;
        return cfile_open('r', fd, nullptr, CFILE_Z_DETECT, CFILE_NOLIMIT, nullptr, nullptr);
      },
      kOldChunk, kOldAhead);
  return e;
}

early_payload::~early_payload() = default;

std::unique_ptr<read_ahead> early_payload::take(int fd) {
  if (!ahead_) return nullptr;
  std::unique_ptr<read_ahead> ahead = std::move(ahead_);
  ahead->opened();  // payload_ is set, or stays -1
  struct stat mine, theirs;
  if (payload_ < 0 || fstat(fd_.get(), &mine) != 0 || fstat(fd, &theirs) != 0 ||
      mine.st_dev != theirs.st_dev || mine.st_ino != theirs.st_ino || lseek(fd, 0, SEEK_CUR) != payload_)
    return nullptr;
  return ahead;
}

namespace {

// The reader of the old payload (null in installed mode).
cfile* old_payload(const apply_job& job, read_ahead* ahead) {
  if (!ahead) return nullptr;
  if (!ahead->opened() || !ahead->stream()) fatal("%s: payload open failed\n", job.pm->name.c_str());
  return ahead->stream();
}

// Sets the block store up to produce the source payload: the old header
// and payload as they are (rpm-only deltas), the canonical archive from the
// old package's payload or from the installed files (standard deltas).
// With compressed members (version 4) that source comes from an inner
// store, expanded on the way (expand.h).
void setup_source(const apply_job& job, cfile* oldpayload, blockstore& bs) {
  const pakmorph& pm = *job.pm;
  blockstore& src = pm.srcmembers.empty() ? bs : expand_setup(bs, pm);
  src.payload = oldpayload;
  if (!pm.head) {
    src.fill = fillblock_stream;
    cfile* f = oldpayload;
    int bodylen = int(job.oldhead->image_len() - 16);
    if (f->unread(f, job.oldhead->body(), bodylen) != 0 ||
        f->unread(f, job.oldhead->prefix(), 16) != 0)
      fatal("could not unread header\n");
    src.raw_budget = uint32_t(canonical_source_len(pm));
  } else {
    src.fill = job.oldfd >= 0 ? fillblock_archive : fillblock_disk;
    src.root = job.root;
  }
  // Installed files are read in line (their checks and prelink runs stay on
  // this thread).
  if (job.oldfd >= 0) expand_ahead(bs, job.entries, *job.files);
}

// Stops the work ahead on the source before what it reads goes.
struct source_guard {
  blockstore& bs;
  ~source_guard() { expand_stop(bs); }
};

// Runs the instructions: copies from the source blocks (corrected by the
// add data when there is any: add not null) and internal data from the delta
// stream, all handed to the sink's payload in order.
void run_instructions(const apply_job& job, blockstore& bs, AddDecoder* add,
                      member_rebuilder& sink) {
  const pakmorph& pm = *job.pm;
  std::vector<unsigned char> addbuf(add ? kBlockSize : 0);
  Progress progress(job.progress, job.msg, pm.paylen);
  // The source: the canonical payload from the block store, then the old
  // header (version 4) from memory.
  const uint32_t canon = pakmorph_canonlen(pm);
  if (job.oldhdr.size() != pm.outlen - canon) fatal("internal error, old header missing\n");
  page* cur = nullptr;
  // The source bytes at off, n of them (at most want) in one piece.
  auto source_bytes = [&](uint32_t off, uint32_t want, int copyindex, uint32_t& n) {
    if (off >= canon) {
      n = std::min({want, pm.outlen - off, uint32_t(kBlockSize)});  // the add buffer's size
      if (n == 0) fatal("corrupt delta instructions\n");
      return job.oldhdr.data() + (off - canon);
    }
    int b = int(off / kBlockSize);
    if (!cur || cur->block != b || (cur->state != PAGE_REFILLABLE && cur->state != PAGE_KEPT)) {
      cur = b < int(bs.page_table.size()) ? bs.page_table[size_t(b)] : nullptr;
      if (!cur || cur->state == PAGE_SWAPPED || cur->state == PAGE_EMPTY)
        cur = block_lookup(bs, b, job.entries, *job.files, copyindex);
    }
    uint32_t inblock = off % kBlockSize;
    n = std::min({want, uint32_t(kBlockSize) - inblock, canon - off});
    return static_cast<const unsigned char*>(cur->data + inblock);
  };
  uint32_t off = 0;
  uint32_t left = pm.outcnt();
  int copyindex = 0;
  uint32_t written = 0;
  unsigned char data[kChunk];
  for (const inpair& ip : pm.in) {
    if (ip.copies > left) fatal("corrupt delta instructions\n");
    for (uint32_t k = 0; k < ip.copies; k++, copyindex++) {
      const outpair& op = pm.out[size_t(copyindex)];
      off += uint32_t(op.step);
      written += op.len;
      left--;
      uint32_t remaining = op.len;
      while (remaining > 0) {
        uint32_t n;
        const unsigned char* src = source_bytes(off, remaining, copyindex, n);
        if (add) {
          add->decode(addbuf.data(), n);
          for (uint32_t i = 0; i < n; i++) addbuf[i] = uint8_t(addbuf[i] + src[i]);
          sink.payload(addbuf.data(), n);
        } else {
          sink.payload(src, n);
        }
        off += n;
        remaining -= n;
      }
      progress.after_copy(written);
    }
    written += ip.datalen;
    for (uint32_t todo = ip.datalen; todo > 0;) {
      uint32_t n = std::min<uint32_t>(todo, kChunk);
      for (uint32_t got = 0; got < n;) {
        int r = job.delta->read(job.delta, data + got, int(n - got));
        if (r <= 0) fatal("%s: read error data area\n", pm.name.c_str());
        got += uint32_t(r);
      }
      sink.payload(data, n);
      todo -= n;
    }
    progress.after_data(written);
  }
  progress.finish();
}

void print_store_stats(FILE* msg, const blockstore& bs) {
  fprintf(msg, "used %d core pages\n", bs.core_pages);
  fprintf(msg, "used %d swap pages\n", bs.swap_pages);
  fprintf(msg, "had to recreate %d core pages\n", bs.recreated);
  if (bs.prelink_runs > 0) fprintf(msg, "had to call prelink %d times\n", bs.prelink_runs);
}

}  // namespace

int apply_delta(const apply_job& job, blockstore& bs) {
  pakmorph& pm = *job.pm;
  if (!pm.head && job.oldfd < 0)
    fatal("this pakmorph does not work from filesystem, use '-r <oldrpm>'.\n");
  {
    // Nothing is written unless the result can be verified.
    std::unique_ptr<rpmheader> sig;
    if (!wanted_md5(pm, sig))
      fatal("%s: delta has no md5 of its result, refusing to apply it\n", pm.name.c_str());
  }

  // The decoders start at once, so that their first bytes are there when
  // the first copy needs them; what they report comes in its turn.
  const bool nodiff = !pm.head && pakmorph_is_nodiff(pm);
  std::unique_ptr<read_ahead> oldahead, addahead;
  if (!nodiff) {
    oldahead = start_old_payload(job, bs.ahead_always);
    addahead = start_add_data(pm.addblk, job.addcomp, bs.ahead_always);
  }

  blockstore_alloc_hdrbuf(bs, job.entries);
  md5_ctx md5;
  md5_init(&md5);
  Output output(job.outname);
  package_sink sink(output.get(), &md5);
  // The package is exactly as large as the delta declares; a delta that
  // declares nothing is still held to what its records can make of a
  // package (the lead, the header, the payload, and compression's overhead).
  if (uint64_t size = pakmorph_target_size(pm)) {
    sink.set_limit(size, true, pm.name.c_str());
  } else {
    uint64_t head = pm.head ? pm.head->image_len() : job.oldhead->image_len();
    sink.set_limit(pm.targetlead.size() + head + pm.paylen + pm.paylen / 64 + (1u << 20), false,
                   pm.name.c_str());
  }
  write_head(pm, sink);

  if (nodiff) {
    sink.raw(job.oldhead->prefix(), 16);
    sink.raw(job.oldhead->body(), job.oldhead->image_len() - 16);
    copy_rest(job.oldfd, job.oldpath, sink);
  } else {
    cfile* oldpayload = old_payload(job, oldahead.get());
    std::unique_ptr<AddDecoder> add;
    if (!pm.addblk.empty()) add = std::make_unique<AddDecoder>(pm.addblk, job.addcomp, addahead.get());
    sink.start_payload(pm.targetcomp, pm.targethdrlen);
    source_guard guard{bs};
    setup_source(job, oldpayload, bs);
    if (job.verbose >= 1) fputs("applying delta\n", job.msg);
    member_rebuilder rebuilder(sink, pm);
    run_instructions(job, bs, add.get(), rebuilder);
    rebuilder.finish();
    sink.finish_payload();
    if (job.oldfd < 0) file_cache_finish(canonical_store(bs));
    bs.payload = nullptr;
    if (job.verbose >= 2) print_store_stats(job.msg, bs);
  }
  sink.check_size();
  output.finish(pm, &md5);
  return 0;
}

}  // namespace pm
