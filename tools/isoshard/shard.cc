#include "shard.h"

#include <zlib.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "fatal.h"
#include "reader.h"
#include "rpmhead.h"

namespace pm {

namespace {


// Names and architectures that would make a bad file name or list line.
bool unusable_name(const char* s) {
  return strlen(s) > 256 || strpbrk(s, " /\n") != nullptr;
}

// The scan's state: the package buffer, and what each distinct package
// extent gave (its entry without the name-dependent key suffix, or nothing
// when it is no package), so that records sharing an extent cost nothing.
struct ShardScan {
  iso_package_buffer pkg;
  iso_extent_cache seen;
};

// The entry of one package file, or nothing when the file is no package.
std::optional<iso_entry> shard_parse(iso_package_buffer& pkg, const char* name, FILE* fp,
                                     uint32_t block, uint32_t size) {
  pkg.start(fp, block);
  if (!has_lead_magic(pkg.data())) return std::nullopt;  // not a package: left out
  if (!has_header_magic(pkg.data() + RPMLEAD_SIZE)) fatal("bad rpm (bad sigheader): %s\n", escaped(name).c_str());
  uint64_t sigsize;
  bool sig_ok = header_extent(pkg.data() + RPMLEAD_SIZE, true, sigsize);
  uint64_t hoff = RPMLEAD_SIZE + sigsize;
  if (hoff + 16 > size) fatal("bad rpm (EOF): %s\n", escaped(name).c_str());
  if (!sig_ok) fatal("bad rpm (bad sigh): %s\n", escaped(name).c_str());
  if (!pkg.fill(hoff + 16)) fatal("bad rpm (EOF): %s\n", escaped(name).c_str());
  std::unique_ptr<rpmheader> sig = headreadbuf(pkg.data() + RPMLEAD_SIZE, sigsize, 1);
  if (!sig) fatal("bad rpm (bad sigh): %s\n", escaped(name).c_str());

  if (!has_header_magic(pkg.data() + hoff)) fatal("bad rpm (bad header): %s\n", escaped(name).c_str());
  uint64_t hsize;
  bool h_ok = header_extent(pkg.data() + hoff, false, hsize);
  if (hoff + hsize > size) fatal("bad rpm (EOF): %s\n", escaped(name).c_str());
  if (!h_ok) fatal("bad rpm (bad h): %s\n", escaped(name).c_str());
  if (!pkg.fill(hoff + hsize)) fatal("bad rpm (EOF): %s\n", escaped(name).c_str());
  std::unique_ptr<rpmheader> h = headreadbuf(pkg.data() + hoff, hsize, 0);
  if (!h) fatal("bad rpm (bad h): %s\n", escaped(name).c_str());

  const char* pkgname = headgetstr(h.get(), TAG_NAME);
  if (!pkgname) fatal("bad rpm (header contains no name): %s\n", escaped(name).c_str());
  const char* arch = headgetstr(h.get(), TAG_ARCH);
  if (!arch) fatal("bad rpm (header contains no arch): %s\n", escaped(name).c_str());
  if (unusable_name(pkgname)) pkgname = "unknown";
  if (!headgetstr(h.get(), TAG_SOURCERPM)) {
    bool nosrc = headgettype(h.get(), TAG_NOSOURCE) != 0 || headgettype(h.get(), TAG_NOPATCH) != 0;
    arch = nosrc ? "nosrc" : "src";
  } else if (unusable_name(arch)) {
    arch = "unknown";
  }
  const unsigned char* md5 = headgetbin(sig.get(), SIGTAG_MD5, 16);
  if (!md5) fatal("bad rpm (signature contains no md5 entry): %s\n", escaped(name).c_str());

  iso_entry e;
  e.name = std::string(pkgname) + "." + arch;
  e.has_name = true;
  e.off = int64_t(block) * ISO_BLOCK;
  e.len = size;
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, pkg.data(), hoff);
  md5_final(e.leadsig_md5, &ctx);
  memcpy(e.sig_md5, md5, 16);
  return e;
}

void shard_visit(ShardScan& scan, std::vector<iso_entry>& list, const char* name, FILE* fp,
                 uint32_t block, uint32_t size) {
  const std::optional<iso_entry>& found =
      scan.seen.get(fp, block, size, [&] { return shard_parse(scan.pkg, name, fp, block, size); });
  if (!found) return;
  size_t namelen = strlen(name);
  const char* suffix = "";
  if (namelen > 10 && strcmp(name + namelen - 10, ".delta.rpm") == 0) {
    suffix = ".delta";
  } else if (namelen > 10 && strcmp(name + namelen - 10, ".patch.rpm") == 0) {
    suffix = ".patch";
  }
  iso_entry& e = list.emplace_back(*found);
  e.name += suffix;
}

// A key that names a file sensibly: printable, no '/', and a '.' that is
// neither its first nor its last byte.
bool plausible_key(const std::string& key) {
  if (key.empty()) return false;
  for (unsigned char c : key) {
    if (c <= 0x20 || c == '/') return false;
  }
  size_t dot = key.find('.');
  if (dot == std::string::npos) return false;
  for (; dot != std::string::npos; dot = key.find('.', dot + 1)) {
    if (dot == 0 || dot == key.size() - 1) return false;
  }
  return true;
}

int read_shard_stream(void* stream, void* buf, int len) {
  return static_cast<ShardStream*>(stream)->read(buf, len);
}

uint32_t read32(Reader& r) {
  uint32_t v;
  if (r.be32(v) != ReadStatus::kOk) r.stop("read32 error");
  return v;
}

uint64_t read64(Reader& r) {
  uint64_t v;
  if (r.be64(v) != ReadStatus::kOk) r.stop("read64 error");
  return v;
}

}  // namespace

uint64_t leadsig_len(const unsigned char* first112) {
  uint64_t size = 0;
  header_extent(first112 + RPMLEAD_SIZE, true, size);
  return RPMLEAD_SIZE + size;
}

iso_visitor shard_visitor() {
  auto scan = std::make_shared<ShardScan>();
  iso_visitor v;
  v.extensions = {".rpm", ".spm"};
  v.visit = [scan](std::vector<iso_entry>& list, const char* name, FILE* fp, uint32_t block,
                   uint32_t size) { shard_visit(*scan, list, name, fp, block, size); };
  return v;
}

std::vector<shard_entry> scan_packages(FILE* image) {
  std::vector<shard_entry> found;
  int n = scan_iso(image, shard_visitor(), found);
  std::vector<shard_entry> entries;
  for (int i = 0; i < n; i++) {
    if (!entries.empty() && entries.back().off == found[i].off) continue;
    entries.push_back(std::move(found[i]));
  }
  return entries;
}

ShardStream read_shard(FILE* fp, const char* path, std::vector<shard_entry>& entries,
                       shard_image* image) {
  unsigned char intro[8];
  if (Reader::over_stdio(fp).exact(intro, 8) != ReadStatus::kOk ||
      memcmp(intro, kShardMagic, 4) != 0) {
    fatal("%s: not a isoshard file\n", path);
  }
  const uint32_t version = get_be32(intro + 4);
  if (version == 0) fatal("%s: unknown isoshard version: %d\n", path, 0);
  cfile* opened = cfile_open('r', CFILE_SRC_STDIO, fp, CFILE_Z_DETECT, CFILE_NOLIMIT, nullptr, nullptr);
  if (!opened) fatal("could not open compression stream\n");
  ShardStream f(opened);
  Reader r(&f, read_shard_stream);
  // Shards are written as gzip; its trailer is what protects the bytes, so
  // a stream stored any other way is refused.
  if (opened->kind != CFILE_Z_GZIP) fatal("%s: shard stream is not gzip\n", path);

  shard_image img;
  if (version != kShardVersionNoDigest) {
    img.known = true;
    img.size = read64(r);
    if (img.size > uint64_t(INT64_MAX)) fatal("%s: bad isoshard\n", path);
  }
  if (image) *image = img;

  // The count is not trusted for allocation: records are added as they
  // arrive, so a huge n in a short file ends with a read error. With a
  // known image size it cannot exceed the blocks of the image.
  uint32_t n = read32(r);
  if (img.known && n > img.size / ISO_BLOCK) fatal("%s: bad isoshard\n", path);
  entries.clear();
  int64_t prev_off = 0;
  int64_t prev_end = 0;
  std::vector<char> key;
  for (uint32_t i = 0; i < n; i++) {
    uint64_t off = read64(r);
    uint32_t len = read32(r);
    // Offsets rise strictly at block boundaries; files may not overlap (make
    // never writes such records, and the other bytes would not line up
    // around them) nor run past the image.
    if (off > uint64_t(INT64_MAX) - len || int64_t(off) <= prev_off || int64_t(off) < prev_end ||
        len < kMinPackageLen || off % ISO_BLOCK != 0 || (img.known && off + len > img.size)) {
      fatal("%s: bad isoshard\n", path);
    }
    uint32_t k = read32(r);
    if (k > kMaxShardKeyLen) fatal("%s: bad isoshard\n", path);
    key.assign(size_t(k) + 1, 0);
    if (r.exact(key.data(), k) != ReadStatus::kOk) fatal("read error\n");
    shard_entry e;
    e.name = key.data();
    e.has_name = true;
    e.off = int64_t(off);
    e.len = len;
    if (r.exact(e.leadsig_md5, 16) != ReadStatus::kOk || r.exact(e.sig_md5, 16) != ReadStatus::kOk)
      fatal("read error\n");
    prev_off = e.off;
    prev_end = e.off + e.len;
    entries.push_back(std::move(e));
  }
  return f;
}

void read_shard_digest(ShardStream& f, const char* path, unsigned char md5[16]) {
  int got = f.readfull(md5, 16);
  if (got < 0) fatal("%s: read error\n", path);
  if (got != 16) fatal("%s: bad isoshard\n", path);
  // Bytes after the digest: a damaged stream's trailer check (which comes at
  // its end) names the damage better than the extra bytes do.
  unsigned char extra[kShardChunk];
  bool more = false;
  for (int r; (r = f.read(extra, int(sizeof extra))) != 0; more = true) {
    if (r < 0) fatal("%s: read error\n", path);
  }
  if (more) fatal("%s: bad isoshard\n", path);
}

void print_entries(const std::vector<shard_entry>& entries) {
  for (const shard_entry& e : entries) {
    printf("%s ", entry_filename(e).c_str());
    fputhex(stdout, e.leadsig_md5);
    fputhex(stdout, e.sig_md5);
    printf(" %s\n", plausible_key(e.name) ? escaped(e.name).c_str() : "unknown.unknown");
  }
}

std::string entry_filename(const shard_entry& e) {
  char name[32];
  snprintf(name, sizeof name, "%010llx:%08x", static_cast<unsigned long long>(e.off), e.len);
  return name;
}

ShardStream::ShardStream(cfile* f) : f_(f), crc_(uint32_t(crc32(0, nullptr, 0))) {}

int ShardStream::read(void* buf, int len) {
  if (bad_) return -1;
  int r = f_->read(f_.get(), buf, len);
  if (r < 0 || (f_->kind != CFILE_Z_GZIP && f_->kind != CFILE_Z_GZIP_RSYNC)) return r;
  crc_ = uint32_t(crc32(crc_, static_cast<const Bytef*>(buf), uInt(r)));
  size_ += uint32_t(r);
  // At its end the gzip reader leaves the 8-byte trailer in buf.
  if (f_->ended && !checked_) {
    checked_ = true;
    bad_ = get_le32(f_->buf) != crc_ || get_le32(f_->buf + 4) != size_;
    if (bad_) return -1;
  }
  return r;
}

int ShardStream::readfull(void* buf, int len) {
  int got = 0;
  while (got < len) {
    int r = read(static_cast<unsigned char*>(buf) + got, len - got);
    if (r < 0) return -1;
    if (r == 0) break;
    got += r;
  }
  return got;
}

void ShardStream::close() {
  cfile* f = f_.release();
  if (f) f->close(f);
}

FileArg::FileArg(const char* path, const char* mode, FILE* std_stream) : path_(path) {
  if (strcmp(path, "-") == 0) {
    fp_ = std_stream;
    return;
  }
  if (mode[0] == 'w') {
    out_ = OutputFile(path);
    fp_ = out_.stream();
    return;
  }
  owned_.reset(fopen(path, mode));
  if (!owned_) fatal_perror(path);
  fp_ = owned_.get();
}

bool FileArg::finish() {
  bool ok = fflush(fp_) == 0 && !ferror(fp_);
  if (owned_) ok = fclose(owned_.release()) == 0 && ok;
  if (out_.is_open()) {
    if (ok) ok = out_.commit();
    else out_.discard();
  }
  fp_ = nullptr;
  return ok;
}

}  // namespace pm
