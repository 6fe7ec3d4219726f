// The sequence that names the old files a delta was made from, the per-file
// arrays of a package header, and the canonical source payload: a cpio newc
// archive rebuilt in a fixed form from the listed files.
#ifndef PAKMORPH_LIB_SEQ_H_
#define PAKMORPH_LIB_SEQ_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rpmhead.h"

namespace pm {

// File types in a mode word (FILEMODES values and cpio mode fields).
constexpr uint32_t kModeTypeMask = 0xf000;
constexpr uint32_t kModeRegular = 0x8000;
constexpr uint32_t kModeSymlink = 0xa000;
constexpr uint32_t kModeCharDev = 0x2000;
constexpr uint32_t kModeBlockDev = 0x6000;

// What makes an installed regular file unfit to rebuild an old payload from:
// FILEFLAGS bits of configuration, missing-ok and ghost files, the
// FILEVERIFYFLAGS bits that must both be set (digest and size verified), and
// the FILECOLORS bits of a file that belongs in a multilib directory.
constexpr uint32_t kFileFlagsNotUsable = 0x01 | 0x08 | 0x40;
constexpr uint32_t kVerifyDigestAndSize = 0x01 | 0x02;
constexpr uint32_t kColorsMultilib = 0x01 | 0x02;

// Whether a colored file's path lies in a multilib directory ("lib/",
// "lib64/" or "lib32/" anywhere in it).
bool in_multilib_dir(const char* path);

// The file colour that rpm keeps when packages of two colours install one
// path, for a package of this arch: 2 (64-bit ELF) on the arches with a
// 32-bit multilib partner (x86_64, aarch64, ppc64le, s390x, ...), else 0
// (none: every colored file outside a multilib directory is unfit).
uint32_t preferred_color(const char* arch);

// Whether an installed regular file of this FILECOLORS value and path holds
// the package's own contents as far as colour goes: uncolored, inside a
// multilib directory, or of exactly the preferred colour (0: none).
bool color_usable(uint32_t color, const char* path, uint32_t prefcolor);

struct fileinfo {
  const rpmheader* head = nullptr;
  int count = 0;                      // 0 when the header has no file list
  std::vector<std::string> names;     // full path names
  std::vector<uint32_t> modes;        // may be shorter than count when the tag is absent
  std::vector<uint32_t> sizes;
  std::vector<uint32_t> rdevs;
  std::vector<const char*> linktos;   // strings inside head
  std::vector<const char*> digests;   // hex text inside head
  std::vector<uint32_t> flags;        // FILEFLAGS
  std::vector<uint32_t> verifyflags;  // FILEVERIFYFLAGS
  std::vector<uint32_t> colors;       // FILECOLORS; empty when absent
  uint32_t prefcolor = 0;             // preferred_color of the header's arch
  int digestalgo = 1;                 // 1 MD5, 8 SHA-256
};

struct seqentry {
  int fileindex;     // -1 for the trailer entry
  uint32_t hdrlen;   // canonical header + name + padding, multiple of 4
  uint32_t datalen;  // data rounded up to 4
  uint32_t offset;   // start of the entry in the canonical payload
  uint32_t spare;
};

// Fills fi from the header; stops with "Unknown digest type: %d\n".
int headfileinfo(const rpmheader* h, fileinfo& fi);

// Check callback: (full path, digest algorithm, digest bytes, file size) -> 0
// when the installed file matches. Empty: no check.
using seqcheck_fn = std::function<int(const char* path, int algo, const unsigned char* digest, uint32_t size)>;

// Decodes the sequence against fi, lays out the canonical entries (plus the
// trailer entry) and verifies the digest; stops with "corrupt delta: bad
// sequence\n" or "delta does not match installed data\n". A listed regular
// file that pmcreate never uses (kFileFlagsNotUsable, verify flags without
// kVerifyDigestAndSize, a colored file that color_usable refuses, or a
// header without those arrays) stops it with a line naming the file: no
// delta may read such a file's installed contents.
std::vector<seqentry> seqexpand(const unsigned char* seq, size_t seqlen, const fileinfo& fi,
                                const seqcheck_fn& check);

// ---- cpio ("newc") archives ----
constexpr uint32_t kCpioHeaderLen = 110;

// The fields of an archive entry's header that the readers use.
struct cpio_header {
  uint32_t filesize = 0;
  uint32_t namesize = 0;  // with the name's zero byte
  uint32_t mode = 0;      // cpio_read_header only
};
// Parses the 110 header bytes; false when they do not start with "070701".
// A field that is not hexadecimal stops like cpiohex.
bool cpio_parse_header(const unsigned char* hdr, cpio_header& h);
// The same with the mode too, for archives that may be walked or left
// alone: false, and no stop, when the magic or one of the fields is wrong.
bool cpio_read_header(const unsigned char* hdr, cpio_header& h);
// The name's length with the padding that brings header and name to a
// multiple of 4.
inline uint64_t cpio_padded_namelen(uint32_t namesize) {
  return uint64_t(namesize) + ((2 - namesize) & 3);
}
// A file's name in the archive: its path without one leading '/'.
inline const char* archive_name(const char* path) { return path[0] == '/' ? path + 1 : path; }

// Formats the canonical cpio header and name of one file into out (which must
// hold 112 + strlen(name) + 4 bytes): "070701", the thirteen 8-digit fields,
// "./" + name (name without its leading '/'), a zero byte and zero padding to
// a multiple of 4. rdev is the packed device number (split into major/minor).
// Returns the number of bytes written (the entry's hdrlen).
uint32_t format_canonical_header(unsigned char* out, uint32_t mode, uint32_t size, uint32_t rdev,
                                 const char* name);

// The canonical header of a sequence entry (the trailer text and four zero
// bytes for the trailer entry) into out (>= hdrlen bytes). Returns hdrlen.
uint32_t format_seqentry_header(unsigned char* out, const seqentry& se, const fileinfo& fi);

// Size of the data that a file contributes (regular file: its size; symlink:
// the target's length; otherwise 0) and its device number for the header.
uint32_t seq_filesize(const fileinfo& fi, int index);
uint32_t seq_filerdev(const fileinfo& fi, int index);

}  // namespace pm

#endif  // PAKMORPH_LIB_SEQ_H_
