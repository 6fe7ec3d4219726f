// Sequence decoding, the per-file arrays of a header and the canonical cpio
// layout of the rebuilt source payload.
#include "seq.h"

#include <cstdio>
#include <cstring>

#include "fatal.h"
#include "util.h"

namespace pm {

namespace {

constexpr uint32_t kTrailerHdrLen = 124;

[[noreturn]] void bad_sequence() { fatal("corrupt delta: bad sequence\n"); }

uint32_t round4(uint32_t n) { return (n + 3) & ~3u; }

bool is_device(uint32_t mode) {
  uint32_t type = mode & kModeTypeMask;
  return type == kModeCharDev || type == kModeBlockDev;
}

// Decodes the number stream that follows the 16-byte digest: 4-bit units,
// high half of each byte first; a unit of 8..15 carries three value bits and
// announces more, 0..7 carries the last three. The least significant group
// comes first.
class SeqNumbers {
 public:
  SeqNumbers(const unsigned char* data, size_t len) : data_(data), units_(2 * len) {}

  // False at the end of the stream; a number cut off by the end is corrupt.
  bool next(uint64_t& value) {
    if (pos_ == units_) return false;
    // The byte 0x92 is the units 9 and 2: 9 gives 1 and goes on, 2 adds 2 << 3 and ends, so the
    // value is 17.
    value = 0;
    unsigned shift = 0;
    for (;;) {
      if (pos_ == units_) bad_sequence();
      unsigned unit = (data_[pos_ / 2] >> (pos_ % 2 ? 0 : 4)) & 0xf;
      pos_++;
      // Values beyond 2^60 mean nothing against a file list; keep them
      // saturated so that cursor arithmetic cannot wrap back into range.
      if (shift < 60)
        value |= uint64_t(unit & 7) << shift;
      else if (unit & 7)
        value = kHuge;
      shift += 3;
      if (!(unit & 8)) break;
    }
    if (value > kHuge) value = kHuge;
    return true;
  }

 private:
  // Far above an int file count. decode_order adds at most one such jump before a run tests the
  // cursor, so the sum stays within 64 bits.
  static constexpr uint64_t kHuge = uint64_t(1) << 60;
  const unsigned char* data_;
  size_t units_;
  size_t pos_ = 0;
};

// Turns alternating run and skip lengths into file indexes, starting with a run at index 0; a 0
// makes the next number an absolute index where a new run starts. With 6 files, the numbers 2 3 1
// 0 4 1 take files 0 and 1, skip to 5, take it, restart at 4 and take that. seqlen must be at
// least 16, which seqexpand checks first.
std::vector<int> decode_order(const unsigned char* seq, size_t seqlen, int count) {
  std::vector<int> order;
  SeqNumbers numbers(seq + 16, seqlen - 16);
  uint64_t cursor = 0;
  bool take = true;
  bool absolute = false;
  uint64_t n;
  while (numbers.next(n)) {
    // Tested before the zero case, so that a restart can name index 0.
    if (absolute) {
      cursor = n;
      absolute = false;
      take = true;
    } else if (n == 0) {
      absolute = true;
    } else if (take) {
      for (uint64_t i = 0; i < n; i++, cursor++) {
        // Tested for each file, so a huge run stops at the first index past the list instead of
        // filling memory.
        if (order.size() >= size_t(count) || cursor >= uint64_t(count)) bad_sequence();
        order.push_back(int(cursor));
      }
      take = false;
    } else {
      cursor += n;
      take = true;
    }
  }
  return order;
}

// The arrays that a listed file needs must all be there; a header that lacks
// one cannot describe the files it lists.
void check_arrays(const fileinfo& fi) {
  // An array that headfileinfo did not find is empty and fails here. Flags, verify flags and
  // colors are left to check_usable, as only regular files need them.
  size_t need = size_t(fi.count);
  if (fi.names.size() < need || fi.modes.size() < need || fi.sizes.size() < need ||
      fi.rdevs.size() < need || fi.linktos.size() < need || fi.digests.size() < need)
    bad_sequence();
}

// A regular file the sequence lists must be one that pmcreate would have
// used: its installed contents are then the package's own, checked by digest.
void check_usable(const fileinfo& fi, int i) {
  size_t k = size_t(i);
  if (k >= fi.flags.size() || k >= fi.verifyflags.size() ||
      (!fi.colors.empty() && k >= fi.colors.size()))
    bad_sequence();
  const char* name = fi.names[k].c_str();
  const char* why = nullptr;
  if (fi.flags[k] & kFileFlagsNotUsable) why = "a configuration, missing-ok or ghost file";
  else if ((fi.verifyflags[k] & kVerifyDigestAndSize) != kVerifyDigestAndSize)
    why = "a file whose digest or size is not verified";
  else if (!fi.colors.empty() && !color_usable(fi.colors[k], name, fi.prefcolor))
    why = "a colored file outside a multilib directory";
  if (why) fatal("corrupt delta: sequence lists %s, %s\n", escaped(name).c_str(), why);
}

}  // namespace

bool in_multilib_dir(const char* path) {
  // These are substring tests, so /var/lib/rpm counts too. "lib/" does not occur in "lib64/",
  // hence a test for each spelling.
  return strstr(path, "lib/") || strstr(path, "lib64/") || strstr(path, "lib32/");
}

uint32_t preferred_color(const char* arch) {
  // The arches whose rpm platform sets a transaction colour of 3.
  static const char* const kMultilib64[] = {
      "x86_64",   "amd64",    "ia32e",      "aarch64", "ppc64",   "ppc64le",
      "ppc64p7",  "s390x",    "sparc64",    "sparc64v", "mips64",  "mips64el",
      "mips64r6", "mips64r6el", "riscv64",  "loongarch64",
  };
  // A header without an arch string gives null here; 0 means no preference, so colored files are
  // then usable only in multilib directories.
  if (!arch) return 0;
  for (const char* a : kMultilib64)
    if (strcmp(arch, a) == 0) return 2;
  return 0;
}

bool color_usable(uint32_t color, const char* path, uint32_t prefcolor) {
  uint32_t c = color & kColorsMultilib;
  return c == 0 || in_multilib_dir(path) || (prefcolor != 0 && c == prefcolor);
}

// A lookup that fails leaves its array empty, so users must test the size before indexing. linktos
// and digests point into h's store, so h must stay alive and unchanged while fi is used; the names
// are copies.
int headfileinfo(const rpmheader* h, fileinfo& fi) {
  fi = fileinfo{};
  fi.head = h;
  auto names = headfilelist(h);
  if (!names) return 0;
  fi.names = std::move(*names);
  fi.count = int(fi.names.size());
  if (auto v = headgetint16(h, TAG_FILEMODES)) fi.modes = std::move(*v);
  if (auto v = headgetint32(h, TAG_FILESIZES)) fi.sizes = std::move(*v);
  if (auto v = headgetint16(h, TAG_FILERDEVS)) fi.rdevs = std::move(*v);
  if (auto v = headgetstrarray(h, TAG_FILELINKTOS)) fi.linktos = std::move(*v);
  if (auto v = headgetstrarray(h, TAG_FILEMD5S)) fi.digests = std::move(*v);
  if (auto v = headgetint32(h, TAG_FILEFLAGS)) fi.flags = std::move(*v);
  if (auto v = headgetint32(h, TAG_FILEVERIFYFLAGS)) fi.verifyflags = std::move(*v);
  if (auto v = headgetint32(h, TAG_FILECOLORS)) fi.colors = std::move(*v);
  fi.prefcolor = preferred_color(headgetstr(h, TAG_ARCH));
  // Without the tag the digests are taken as MD5 (1); 8 is SHA-256. seqexpand parses only these
  // two, so other values stop here.
  fi.digestalgo = 1;
  if (auto v = headgetint32(h, TAG_FILEDIGESTALGO); v && !v->empty()) fi.digestalgo = int((*v)[0]);
  if (fi.digestalgo != 1 && fi.digestalgo != 8) fatal("Unknown digest type: %d\n", fi.digestalgo);
  return 0;
}

uint32_t seq_filesize(const fileinfo& fi, int index) {
  if (index < 0 || size_t(index) >= fi.modes.size()) bad_sequence();
  uint32_t type = fi.modes[index] & kModeTypeMask;
  if (type == kModeRegular) {
    if (size_t(index) >= fi.sizes.size()) bad_sequence();
    return fi.sizes[index];
  }
  // The archive stores a link's target as its data, without a terminator, so the size comes from
  // the target and not from the header's size array.
  if (type == kModeSymlink) {
    if (size_t(index) >= fi.linktos.size()) bad_sequence();
    return uint32_t(strlen(fi.linktos[index]));
  }
  return 0;
}

uint32_t seq_filerdev(const fileinfo& fi, int index) {
  if (index < 0 || size_t(index) >= fi.modes.size()) bad_sequence();
  if (!is_device(fi.modes[index])) return 0;
  if (size_t(index) >= fi.rdevs.size()) bad_sequence();
  return fi.rdevs[index];
}

// Only a wrong magic gives false; a bad digit stops the program inside cpiohex, unlike in
// cpio_read_header. Fields of 8 digits follow the 6-byte magic, so the seventh starts at 6 + 6 * 8
// = 54.
bool cpio_parse_header(const unsigned char* hdr, cpio_header& h) {
  if (memcmp(hdr, "070701", 6) != 0) return false;
  const char* fields = reinterpret_cast<const char*>(hdr);
  h.filesize = cpiohex(fields + 54);
  h.namesize = cpiohex(fields + 94);
  return true;
}

bool cpio_read_header(const unsigned char* hdr, cpio_header& h) {
  if (memcmp(hdr, "070701", 6) != 0) return false;
  const char* fields = reinterpret_cast<const char*>(hdr);
  return cpiohex_read(fields + 14, h.mode) && cpiohex_read(fields + 54, h.filesize) &&
         cpiohex_read(fields + 94, h.namesize);
}

// out needs room for the returned length, which depends on the name. A 10-character name takes 13
// bytes with "./" and the terminator; 110 + 13 = 123 is rounded up to 124.
uint32_t format_canonical_header(unsigned char* out, uint32_t mode, uint32_t size, uint32_t rdev,
                                 const char* name) {
  name = archive_name(name);
  uint32_t namelen = uint32_t(strlen(name));
  // Splits the packed device number: 0x0801 is major 8, minor 1, and bits 20 and up extend the
  // minor.
  uint32_t major = (rdev >> 8) & 0xfff;
  uint32_t minor = (rdev & 0xff) | ((rdev >> 12) & 0xfff00);
  char hdr[kCpioHeaderLen + 1];
  snprintf(hdr, sizeof hdr,
           "07070100000000%08x00000000000000000000000100000000%08x0000000000000000%08x%08x%08x"
           "00000000",
           mode, size, major, minor, namelen + 3);
  uint32_t hdrlen = round4(kCpioHeaderLen + 2 + namelen + 1);
  memcpy(out, hdr, kCpioHeaderLen);
  memcpy(out + kCpioHeaderLen, "./", 2);
  memcpy(out + kCpioHeaderLen + 2, name, namelen);
  memset(out + kCpioHeaderLen + 2 + namelen, 0, hdrlen - (kCpioHeaderLen + 2 + namelen));
  return hdrlen;
}

uint32_t format_seqentry_header(unsigned char* out, const seqentry& se, const fileinfo& fi) {
  if (se.fileindex < 0) {
    memcpy(out, kCpioTrailer, kCpioTrailerLen - 4);
    memset(out + kCpioTrailerLen - 4, 0, 4);
    return kCpioTrailerLen;
  }
  int i = se.fileindex;
  if (size_t(i) >= fi.names.size() || size_t(i) >= fi.modes.size()) bad_sequence();
  uint32_t size = seq_filesize(fi, i);
  uint32_t rdev = seq_filerdev(fi, i);
  return format_canonical_header(out, fi.modes[i], size, rdev, fi.names[i].c_str());
}

// Lays out the archive entries in sequence order while hashing what the header says of each file.
// The result must equal the 16 bytes that open the sequence, so a changed name, mode, link target
// or digest stops the program. check may be empty; then installed contents are not compared.
std::vector<seqentry> seqexpand(const unsigned char* seq, size_t seqlen, const fileinfo& fi,
                                const seqcheck_fn& check) {
  if (seqlen < 16) bad_sequence();
  // A file takes at most three numbers (a restart, its index, a run of 1) of
  // at most 11 units each: anything longer lists no files of this header.
  if (seqlen - 16 > 17 * uint64_t(fi.count) + 1) bad_sequence();
  std::vector<int> order = decode_order(seq, seqlen, fi.count);
  if (!order.empty()) check_arrays(fi);

  std::vector<seqentry> entries;
  entries.reserve(order.size() + 1);
  md5_ctx md5;
  md5_init(&md5);
  uint32_t total = 0;
  // A failed check is only noted, so that check still runs for the remaining files before the stop
  // at the end.
  bool mismatch = false;
  for (int i : order) {
    uint32_t mode = fi.modes[i];
    uint32_t type = mode & kModeTypeMask;
    uint32_t size = seq_filesize(fi, i);
    uint32_t rdev = seq_filerdev(fi, i);
    const char* name = archive_name(fi.names[i].c_str());
    // The terminator is hashed too, which keeps the end of the name distinct from the fields after
    // it.
    md5_update(&md5, name, strlen(name) + 1);
    md5_update32(&md5, mode);
    md5_update32(&md5, size);
    md5_update32(&md5, rdev);

    seqentry se{};
    se.fileindex = i;
    // Must match the length format_canonical_header returns, or the offsets of later entries would
    // be wrong.
    se.hdrlen = round4(kCpioHeaderLen + 2 + uint32_t(strlen(name)) + 1);
    se.datalen = (type == kModeRegular || type == kModeSymlink) ? round4(size) : 0;

    if (type == kModeRegular) check_usable(fi, i);
    if (type == kModeSymlink) {
      md5_update(&md5, fi.linktos[i], strlen(fi.linktos[i]) + 1);
    } else if (type == kModeRegular && size > 0) {
      // A regular file with contents must have a digest; an empty one skips both the digest and
      // the check.
      const char* hex = fi.digests[i];
      if (!hex || !*hex) bad_sequence();
      unsigned char digest[32];
      int dlen = fi.digestalgo == 8 ? parsesha256(hex, digest) : parsemd5(hex, digest);
      if (check && check(fi.names[i].c_str(), fi.digestalgo, digest, size) != 0) mismatch = true;
      md5_update(&md5, digest, size_t(dlen));
    }
    // The offset is taken before the entry is added: a 124-byte header with 10 data bytes, padded
    // to 12, puts the next entry at 136.
    se.offset = total;
    total += se.hdrlen + se.datalen;
    se.spare = 0;
    entries.push_back(se);
  }
  // Index -1 is what format_seqentry_header recognises as the trailer; it starts where the last
  // file's padded data ends.
  entries.push_back(seqentry{-1, kTrailerHdrLen, 0, total, 0});

  unsigned char digest[16];
  md5_final(digest, &md5);
  if (mismatch || memcmp(digest, seq, 16) != 0) fatal("delta does not match installed data\n");
  return entries;
}

}  // namespace pm
