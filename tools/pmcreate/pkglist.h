// Package lists: a compact description of a package's files (magic "RPML"),
// and the same file records taken from a package header.
//
// List layout (numbers big-endian): magic, name, evr, a third string, a
// 32-bit number, a 16-bit count k; when k != 0, k strings, a 32-bit count m
// and m unpatched names; then entries until one with an empty name. A string
// is a length byte and that many bytes. A name is prefix-compressed against
// the name read before it: a byte p (bytes kept), a byte s (255: a 16-bit s
// follows) and s bytes replacing everything after the first p.
#ifndef PAKMORPH_TOOLS_PMCREATE_PKGLIST_H_
#define PAKMORPH_TOOLS_PMCREATE_PKGLIST_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "rpmhead.h"

namespace pm {

// Marks a file that a patch package does not patch.
constexpr int RPMLFILE_UNPATCHED = 0x400;

struct rpmlfile {
  std::string name;          // without a leading "/" or "./"
  int mode = 0;              // type and permission bits; 0 when not known
  int flags = 0;
  unsigned char md5[16] = {};  // all zero when not known
};

// Reads a whole list from fp. With magic_consumed the 4 magic bytes have
// already been taken by the caller and are not checked. Fills files and
// returns the NEVR ("name-evr"). Stops with "%s: not an rpml file\n" (fn) on
// a bad magic and "rpmlgetfn: EOF reached!\n" when the list ends early.
std::string pkglist_read(FILE* fp, const char* fn, bool magic_consumed,
                         std::vector<rpmlfile>& files);

// Decodes the next name into `name`, which holds the previous one.
void rpmlgetfn(FILE* fp, std::string& name);

// A string (missing length byte: empty), a 16-bit and a 32-bit number.
std::string pkglist_getstr(FILE* fp);
uint32_t pkglist_get16(FILE* fp);
uint32_t pkglist_get32(FILE* fp);

// One record per file of the header's file list, in header order, and the
// header's NEVR. A header that lists files without FILEMODES, FILEFLAGS and
// FILEMD5S for each of them stops with "headtorpmlfile: bad rpm header\n".
std::string headtorpmlfile(const rpmheader* h, std::vector<rpmlfile>& files);

}  // namespace pm

#endif  // PAKMORPH_TOOLS_PMCREATE_PKGLIST_H_
