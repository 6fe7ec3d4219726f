/*
 * Builds rpmlfile records from two sources: a binary package list on a stdio stream, or the arrays
 * of a package header. pkglist_read goes through the list strictly in order, with rpmlgetfn
 * rebuilding each file name from the one before and read_entry_details consuming the variable part
 * of an entry. Nothing in the list can be found by offset, so even fields that are not kept must
 * be read at their exact length.
 */
#include "pkglist.h"

#include <cstring>

#include "fatal.h"
#include "reader.h"
#include "util.h"

namespace pm {

namespace {

[[noreturn]] void early_end() { fatal("rpmlgetfn: EOF reached!\n"); }

// One byte; the end of the list here is an error.
unsigned getbyte(FILE* fp) {
  uint32_t c;
  if (Reader::over_stdio(fp).u8(c) != ReadStatus::kOk) early_end();
  return c;
}

void skipbytes(FILE* fp, unsigned n) {
  if (Reader::over_stdio(fp).skip(n) != ReadStatus::kOk) early_end();
}

// Most significant byte first: the bytes 01 02 give 258.
uint32_t getbe(FILE* fp, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; i++) v = (v << 8) | getbyte(fp);
  return v;
}

// The fields after the mode of an entry with a mode: optional skipped
// groups, device numbers, and for regular files and symlinks the size and,
// when the size is not 0, the MD5.
void read_entry_details(FILE* fp, rpmlfile& f) {
  // In the short form the top three bits and the next three each announce a group to skip, of
  // their value plus 1 bytes, and the low two bits hold the size's width minus 1. For 0x46 that
  // means skipping 3 bytes, then 2, and a size of 3 bytes.
  unsigned lead = getbyte(fp);
  if (lead == 255) {
    unsigned a = getbyte(fp);
    unsigned b = getbyte(fp);
    if (a != 0) skipbytes(fp, a + 1);
    if (b & 0xfc) skipbytes(fp, ((b >> 2) & 0x3f) + 1);
    // The low two bits of b hold the size width, as those of a short lead do, so the code below
    // serves both forms.
    lead = b;
  } else {
    if (lead & 0xe0) skipbytes(fp, ((lead >> 5) & 7) + 1);
    if (lead & 0x1c) skipbytes(fp, ((lead >> 2) & 7) + 1);
  }
  if ((f.mode & 0xb000) == 0x2000) skipbytes(fp, 4);
  // Matches regular files (0x8000) and symlinks (0xa000 & 0xd000 is 0x8000). The size only tells
  // whether an MD5 follows; for size 0 md5 stays all zero.
  if ((f.mode & 0xd000) == 0x8000) {
    uint32_t size = getbe(fp, int(lead & 3) + 1);
    if (size != 0)
      for (unsigned char& c : f.md5) c = static_cast<unsigned char>(getbyte(fp));
  }
}

}  // namespace

std::string pkglist_getstr(FILE* fp) {
  int n = getc(fp);
  if (n == EOF) return std::string();
  std::string s(size_t(n), '\0');
  if (Reader::over_stdio(fp).exact(s.data(), s.size()) != ReadStatus::kOk) early_end();
  return s;
}

uint32_t pkglist_get16(FILE* fp) { return getbe(fp, 2); }
uint32_t pkglist_get32(FILE* fp) { return getbe(fp, 4); }

// Example: after "usr/bin/cat", the bytes 8 and 2 followed by "ls" give "usr/bin/ls". Keeping more
// than the previous name holds is an error, as resize would otherwise fill up with zero bytes.
void rpmlgetfn(FILE* fp, std::string& name) {
  int c = getc(fp);
  if (c == EOF) early_end();
  size_t keep = size_t(c);
  size_t len = getbyte(fp);
  if (len == 255) len = pkglist_get16(fp);
  // The kept part can only come from what the previous name had.
  if (keep > name.size()) fatal("rpmlgetfn: bad name prefix\n");
  name.resize(keep);
  name.resize(keep + len);
  if (Reader::over_stdio(fp).exact(name.data() + keep, len) != ReadStatus::kOk) early_end();
}

std::string pkglist_read(FILE* fp, const char* fn, bool magic_consumed,
                         std::vector<rpmlfile>& files) {
  files.clear();
  if (!magic_consumed) {
    char magic[4];
    if (Reader::over_stdio(fp).exact(magic, 4) != ReadStatus::kOk || memcmp(magic, "RPML", 4) != 0)
      fatal("%s: not an rpml file\n", fn);
  }
  std::string name = pkglist_getstr(fp);
  std::string evr = pkglist_getstr(fp);
  // This string and the number after it are not kept, but must be read to reach k.
  pkglist_getstr(fp);
  pkglist_get32(fp);
  uint32_t k = pkglist_get16(fp);
  // Shared by both loops, because the first entry's name is compressed against the last unpatched
  // name.
  std::string fnbuf;
  if (k != 0) {
    for (uint32_t i = 0; i < k; i++) pkglist_getstr(fp);
    uint32_t m = pkglist_get32(fp);
    for (uint32_t i = 0; i < m; i++) {
      rpmlgetfn(fp, fnbuf);
      rpmlfile f;
      f.name = fnbuf;
      // Only a name is stored here, so the record gets the regular file type without permission
      // bits.
      f.mode = 0x8000;
      f.flags = RPMLFILE_UNPATCHED;
      files.push_back(std::move(f));
    }
  }
  for (;;) {
    rpmlgetfn(fp, fnbuf);
    if (fnbuf.empty()) break;
    rpmlfile f;
    // Only the stored copy loses its "./"; fnbuf keeps it, since the next name's prefix length
    // counts those bytes.
    f.name = fnbuf.compare(0, 2, "./") == 0 ? fnbuf.substr(2) : fnbuf;
    f.mode = int(pkglist_get16(fp));
    if (f.mode != 0) read_entry_details(fp, f);
    files.push_back(std::move(f));
  }
  return name + "-" + evr;
}

std::string headtorpmlfile(const rpmheader* h, std::vector<rpmlfile>& files) {
  files.clear();
  std::string nevr = headtonevr(h);
  auto names = headfilelist(h);
  if (!names || names->empty()) return nevr;
  auto modes = headgetint16(h, TAG_FILEMODES);
  auto flags = headgetint32(h, TAG_FILEFLAGS);
  auto md5s = headgetstrarray(h, TAG_FILEMD5S);
  size_t n = names->size();
  if (!modes || !flags || !md5s || modes->size() < n || flags->size() < n || md5s->size() < n)
    fatal("headtorpmlfile: bad rpm header\n");
  files.resize(n);
  for (size_t i = 0; i < n; i++) {
    const std::string& full = (*names)[i];
    files[i].name = full[0] == '/' ? full.substr(1) : full;
    files[i].mode = int((*modes)[i]);
    files[i].flags = int((*flags)[i]);
    parsemd5((*md5s)[i], files[i].md5);
  }
  return nevr;
}

}  // namespace pm
