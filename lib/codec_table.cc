// The table of compression kinds and the lookups over it.
#include <cstdio>
#include <cstring>
#include <string>

#include "codec.h"

namespace pm {

// Bytes as they are: the layer reads and writes them itself.
const codec_kind codec_none_row = {CFILE_Z_NONE, "uncomp.", "uncompressed", 0, 0, nullptr, 0, nullptr, nullptr};

namespace {

// Detection order: the first row whose signature matches decides.
const codec_kind* const kRows[] = {
    &codec_bzip2_row, &codec_gzip_row, &codec_lzma_row, &codec_xz_row, &codec_gzip_rsync_row, &codec_none_row,
};

}  // namespace

const codec_kind* const* codec_rows(size_t* n) {
  *n = sizeof kRows / sizeof kRows[0];
  return kRows;
}

const codec_kind* codec_find(int kind) {
  for (const codec_kind* row : kRows)
    if (row->kind == kind) return row;
  return nullptr;
}

const char* cfile_compname(int comp) {
  static char named[64];
  const codec_kind* row = codec_find(comp & 0xff);
  const char* name = row ? row->display : "???";
  int level = (comp >> 8) & 0xff;
  if (level == 0) return name;
  snprintf(named, sizeof named, "%s.%d", name, level);
  return named;
}

int cfile_withlevel(int comp, int level) {
  int kind = comp & 0xff;
  const codec_kind* row = codec_find(kind);
  int nominal = row ? row->nominal : 0;
  if (level == 0 || level == nominal) return kind;
  return kind + level * 256;
}

int cfile_byname(const char* name) {
  auto lookup = [](const std::string& n) {
    for (const codec_kind* row : kRows)
      if (row->cliname && n == row->cliname) return row->kind;
    return -1;
  };
  std::string s(name);
  size_t n = s.size();
  // A level digit after a dot ("gzip.6").
  if (n >= 3 && n <= 19 && s[n - 2] == '.' && s[n - 1] >= '0' && s[n - 1] <= '9') {
    int kind = lookup(s.substr(0, n - 2));
    return kind < 0 ? -1 : cfile_withlevel(kind, s[n - 1] - '0');
  }
  return lookup(s);
}

int cfile_sniff(const unsigned char* b, size_t n) {
  for (const codec_kind* row : kRows)
    if (row->magic && n >= row->sniffmin && row->magic(b, n)) return row->kind;
  return CFILE_Z_NONE;
}

}  // namespace pm
