// The ISO 9660 walker: path table, directory records and Rock Ridge names.
//
// Only the image bytes are trusted, and not much: every length read from the
// image is checked against the buffer it describes before anything is read
// through it, so a damaged image ends the program with a message instead of
// reading outside a buffer or looping.
#include "isoscan.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>

#include "fatal.h"
#include "util.h"

namespace pm {

namespace {

// A name assembled from "NM" entries holds at most 253 bytes (plus the
// terminator, in a 256-byte buffer).
constexpr size_t kNameBuf = 256;
// Longest chain of continuation areas followed for one directory record.
// Real images use one or two; a longer chain is taken to be a loop.
constexpr int kMaxContinuations = 64;
// The smallest directory record: 33 fixed bytes and a 1-byte identifier.
constexpr uint32_t kMinDirRecord = 34;
// CD-XA system use data (mastering tools' -XA/-xa): 14 bytes, "XA" at 6,
// ahead of any SUSP entries of a record.
constexpr size_t kXaLen = 14;
// The package buffer grows by this much at a time.
constexpr size_t kPackageBufferStep = 8192;

[[noreturn]] void read_failed(const char* tag) {
  if (errno == 0) errno = EIO;  // a short read at the end of the image
  fatal_perror(tag);
}

class Walker {
 public:
  Walker(FILE* fp, const iso_visitor& visitor, std::vector<iso_entry>& list)
      : fp_(fp), visitor_(visitor), list_(list) {}

  void walk() {
    iso_readblock(fp_, 16, dirbuf_);
    if (dirbuf_[0] != 1 || memcmp(dirbuf_ + 1, "CD001", 5) != 0)
      fatal("primary volume descriptor missing\n");
    uint32_t ptsize = get_le32(dirbuf_ + 132);
    uint32_t ptblock = get_le32(dirbuf_ + 140);
    std::vector<unsigned char> pt = read_path_table(ptblock, ptsize);

    uint64_t o = 0;
    while (o < ptsize) {
      uint32_t l = pt[o];
      if (l == 0) fatal("empty dir in path table\n");
      if (o + 8 + l > ptsize) fatal("bad path table\n");
      uint64_t next = o + 8 + l + (l & 1);
      walk_dir(get_le32(pt.data() + o + 2));
      o = next;
    }
  }

 private:
  std::vector<unsigned char> read_path_table(uint32_t block, uint32_t size) {
    off_t pos = off_t(block) * ISO_BLOCK;
    // The table is read whole; refuse a recorded size that the image cannot
    // hold before allocating it.
    if (fseeko(fp_, 0, SEEK_END) != 0) fatal_perror("fseeko64");
    off_t end = ftello(fp_);
    if (fseeko(fp_, pos, SEEK_SET) != 0) fatal_perror("fseeko64");
    blocks_left_ = end < 0 ? 0 : uint64_t(end + ISO_BLOCK - 1) / ISO_BLOCK;
    if (end < 0 || pos > end || off_t(size) > end - pos) {
      errno = EIO;
      fatal_perror("fread");
    }
    std::vector<unsigned char> pt;
    try {
      pt.resize(size);
    } catch (const std::bad_alloc&) {
      fatal("out of mem\n");
    }
    errno = 0;
    if (size && fread(pt.data(), size, 1, fp_) != 1) read_failed("fread");
    return pt;
  }

  void walk_dir(uint32_t block) {
    iso_readblock(fp_, block, dirbuf_);
    uint32_t remaining = get_le32(dirbuf_ + 10);
    if (remaining % ISO_BLOCK != 0) fatal("bad directory len\n");
    if (remaining == 0) return;
    // Directories of a real image are disjoint, so all of them together fit
    // in the image; a path table listing one big directory again and again
    // would otherwise cost time quadratic in the image size.
    if (remaining / ISO_BLOCK > blocks_left_) fatal("bad directory len\n");
    blocks_left_ -= remaining / ISO_BLOCK;
    for (;;) {
      uint32_t p = 0;
      while (p < uint32_t(ISO_BLOCK) && dirbuf_[p] != 0) {
        uint32_t r = dirbuf_[p];
        if (p + r > uint32_t(ISO_BLOCK) || r < kMinDirRecord) fatal("bad dir entry\n");
        dir_record(dirbuf_ + p, p, r);
        p += r;
      }
      remaining -= ISO_BLOCK;
      if (remaining == 0) return;
      iso_readblock(fp_, ++block, dirbuf_);
    }
  }

  // One directory record of length r at offset p of the block.
  void dir_record(const unsigned char* rec, uint32_t p, uint32_t r) {
    unsigned flags = rec[25];
    if (flags & 2) return;
    if (flags & 4) fatal("associated file\n");
    if (rec[26] != 0 || rec[27] != 0) fatal("interleaved file\n");
    uint32_t extent = get_le32(rec + 2);
    uint32_t size = get_le32(rec + 10);
    uint32_t n = rec[32];
    if (n == 0 || p + n > 2015) fatal("bad dir entry\n");
    uint32_t su = 33 + n + ((n & 1) ? 0 : 1);
    size_t namelen = rock_ridge_name(rec + su, su < r ? r - su : 0);
    if (namelen <= 4 || size < 112) return;
    for (const std::string& ext : visitor_.extensions) {
      if (namelen >= ext.size() && memcmp(name_ + namelen - ext.size(), ext.data(), ext.size()) == 0) {
        visitor_.visit(list_, name_, fp_, extent, size);
        return;
      }
    }
  }

  // Parses the system use area of one record; leaves the "NM" name in name_
  // and returns its length (0: the record has no Rock Ridge name).
  size_t rock_ridge_name(const unsigned char* area, size_t len) {
    if (is_xa(area, len) && is_sp(area + kXaLen, len - kXaLen)) {
      // The SP entry behind CD-XA data; its skip length covers the XA data
      // of every later record.
      area += kXaLen;
      len -= kXaLen;
      skip_ = area[6];
    } else if (is_sp(area, len)) {
      skip_ = area[6];
    } else {
      size_t s = std::min<size_t>(skip_, len);
      area += s;
      len -= s;
      if (s == 0 && is_xa(area, len)) {  // XA data that no skip length announced
        area += kXaLen;
        len -= kXaLen;
      }
    }
    size_t namelen = 0;
    unsigned prevflags = 0;
    bool ce_pending = false;
    uint32_t ce_block = 0, ce_off = 0, ce_len = 0;
    int continuations = 0;
    name_[0] = 0;
    for (;;) {
      while (len > 2) {
        uint32_t elen = area[2];
        if (elen < 4 || elen > len) fatal("bad system use entry\n");
        if (area[0] == 'C' && area[1] == 'E') {
          if (elen < 28) fatal("bad system use entry\n");
          ce_block = get_le32(area + 4);
          ce_off = get_le32(area + 12);
          ce_len = get_le32(area + 20);
          ce_pending = true;
        } else if (area[0] == 'N' && area[1] == 'M') {
          if (elen < 5) fatal("bad system use entry\n");
          size_t part = elen - 5;
          if (!(prevflags & 1)) namelen = 0;
          prevflags = area[4];
          if (namelen + part + 2 > 255) fatal("name overflow\n");
          memcpy(name_ + namelen, area + 5, part);
          namelen += part;
          name_[namelen] = 0;
        }
        area += elen;
        len -= elen;
      }
      if (!ce_pending) break;
      if (++continuations > kMaxContinuations) fatal("continuation area loop\n");
      if (ce_off > uint32_t(ISO_BLOCK) || ce_len > uint32_t(ISO_BLOCK) - ce_off)
        fatal("bad continuation area\n");
      iso_readblock(fp_, ce_block, cebuf_);
      area = cebuf_ + ce_off;
      len = ce_len;
      ce_pending = false;
    }
    // An embedded zero byte ends the name as the visitor sees it.
    return strlen(name_);
  }

  static bool is_sp(const unsigned char* area, size_t len) {
    return len > 6 && area[0] == 'S' && area[1] == 'P';
  }
  // CD-XA data, not a SUSP entry (whose version byte is 1).
  static bool is_xa(const unsigned char* area, size_t len) {
    return len >= kXaLen && area[6] == 'X' && area[7] == 'A' &&
           !(isupper(area[0]) && isupper(area[1]) && area[3] == 1);
  }

  FILE* fp_;
  const iso_visitor& visitor_;
  std::vector<iso_entry>& list_;
  unsigned char dirbuf_[ISO_BLOCK];
  unsigned char cebuf_[ISO_BLOCK];
  char name_[kNameBuf];
  uint32_t skip_ = 0;  // SUSP skip length, kept for the whole scan
  uint64_t blocks_left_ = 0;  // directory blocks the image can still hold
};

bool entry_less(const iso_entry& a, const iso_entry& b) {
  if (a.off != b.off) return a.off < b.off;
  return strcmp(a.name.c_str(), b.name.c_str()) < 0;
}

}  // namespace

void iso_package_buffer::start(FILE* fp, uint32_t block) {
  fp_ = fp;
  block_ = block;
  have_ = 0;
  fill(1);
}

bool iso_package_buffer::fill(uint64_t want) {
  while (have_ < want) {
    uint64_t next = uint64_t(block_) + have_ / ISO_BLOCK;
    if (next > UINT32_MAX) return false;
    if (have_ + ISO_BLOCK > buf_.size()) buf_.resize(size_t(have_) + kPackageBufferStep);
    iso_readblock(fp_, uint32_t(next), buf_.data() + have_);
    have_ += ISO_BLOCK;
  }
  return true;
}

void iso_readblock(FILE* fp, uint32_t block, unsigned char* buf) {
  if (fseeko(fp, off_t(block) * ISO_BLOCK, SEEK_SET) != 0) fatal_perror("fseeko");
  errno = 0;
  if (fread(buf, ISO_BLOCK, 1, fp) != 1) read_failed("fread");
}

int scan_iso(FILE* fp, const iso_visitor& visitor, std::vector<iso_entry>& entries) {
  entries.clear();
  try {
    entries.reserve(32);
    Walker(fp, visitor, entries).walk();
    std::stable_sort(entries.begin(), entries.end(), entry_less);
    entries.emplace_back();  // the terminator
  } catch (const std::bad_alloc&) {
    fatal("out of mem\n");
  }
  return int(entries.size() - 1);
}

}  // namespace pm
