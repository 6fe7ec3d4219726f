// The table of compression kinds and the lookups over it.
#include <cstdio>
#include <cstring>
#include <string>

#include "codec.h"

namespace pm {

namespace {

// An uncompressed payload's flags may hold a level that nothing uses.
int none_flags(int kind, const char* flags) {
  for (const char* p = flags; *p; p++)
    if (*p < '0' || *p > '9') return -1;
  // The digits are checked and then dropped, so "9" gives the same code as no flags.
  return kind;
}

}  // namespace

// Bytes as they are: the layer reads and writes them itself.
const codec_kind codec_none_row = {CFILE_Z_NONE, "uncomp.", "uncompressed", 0, 0, nullptr, 0, 0, none_flags, nullptr,
                                   nullptr};

namespace {

// Detection order: the first row whose signature matches decides.
const codec_kind* const kRows[] = {
    &codec_bzip2_row, &codec_gzip_row,       &codec_lzma_row, &codec_xz_row,
    &codec_zstd_row,  &codec_gzip_rsync_row, &codec_none_row,
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Level and settings as a payload's flags write them ("19T0", "6", "19L27").
std::string settings_text(int comp) {
  // A code keeps the kind in bits 0-7 and the level in bits 8-15; the settings tested below are
  // flags and fields beside them.
  std::string t = std::to_string((comp >> 8) & 0xff);
  if (comp & CFILE_P_THREADS) t += "T0";
  if (int wlog = (comp & CFILE_P_LDM_MASK) >> CFILE_P_LDM_SHIFT) t += 'L' + std::to_string(wlog);
  return t;
}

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

// A name with a level or settings is built in one static buffer, so it holds only until the next
// such call; a caller that keeps it must copy it.
const char* cfile_compname(int comp) {
  static char named[64];
  const codec_kind* row = codec_find(comp & 0xff);
  const char* name = row ? row->display : "???";
  int level = (comp >> 8) & 0xff;
  if (level == 0 && !(comp & ~0xffff)) return name;
  snprintf(named, sizeof named, "%s.%s", name, settings_text(comp).c_str());
  return named;
}

// Level 0 and the kind's nominal level both fold into the bare kind, so equal settings compare
// equal as codes. Other levels go in the second byte: 19 adds 19 * 256 = 4864.
int cfile_withlevel(int comp, int level) {
  int kind = comp & 0xff;
  const codec_kind* row = codec_find(kind);
  int nominal = row ? row->nominal : 0;
  if (level == 0 || level == nominal) return kind;
  return kind + level * 256;
}

int cfile_byname(const char* name) {
  // A row without a cliname is skipped and so cannot be chosen by name.
  auto lookup = [](const std::string& n) -> const codec_kind* {
    for (const codec_kind* row : kRows)
      if (row->cliname && n == row->cliname) return row;
    return nullptr;
  };
  std::string s(name);
  size_t n = s.size();
  // A level digit after a dot ("gzip.6"), or two for a kind with levels
  // above 9 ("zstd.19").
  if (n >= 3 && n <= 19 && s[n - 2] == '.' && is_digit(s[n - 1])) {
    const codec_kind* row = lookup(s.substr(0, n - 2));
    return row ? cfile_withlevel(row->kind, s[n - 1] - '0') : -1;
  }
  if (n >= 4 && n <= 20 && s[n - 3] == '.' && is_digit(s[n - 2]) && is_digit(s[n - 1])) {
    const codec_kind* row = lookup(s.substr(0, n - 3));
    // For "zstd.19" this is 1 * 10 + 9 = 19; a level above the row's maxlevel gives -1.
    int level = (s[n - 2] - '0') * 10 + s[n - 1] - '0';
    return row && level <= row->maxlevel ? cfile_withlevel(row->kind, level) : -1;
  }
  const codec_kind* row = lookup(s);
  return row ? row->kind : -1;
}

int cfile_sniff(const unsigned char* b, size_t n) {
  // The sniffmin test comes first, so a short buffer never reaches the signature check. Bytes that
  // match no row count as uncompressed, not as an error.
  for (const codec_kind* row : kRows)
    if (row->magic && n >= row->sniffmin && row->magic(b, n)) return row->kind;
  return CFILE_Z_NONE;
}

int codec_level_code(int kind, int level) {
  // cfile_withlevel would turn level 0 into the bare kind, which means the default level, so a
  // flag records that 0 was asked for. cfile_rsync_level reads it back.
  if (level == 0 && kind != CFILE_Z_BZIP2 && kind != CFILE_Z_ZSTD) return kind | CFILE_P_LEVEL0;
  return cfile_withlevel(kind, level);
}

int codec_digit_flags(int kind, const char* flags, int rpmdefault, int minlevel, int tmode) {
  int level = rpmdefault, params = 0;
  for (const char* p = flags; *p; p++) {
    // Each digit replaces the level before it, so "19" means level 9. Digits after a "T" are
    // skipped below and leave the level alone: "6T16" stays at 6.
    if (is_digit(*p)) {
      level = *p - '0';
    } else if (*p == 'T' && tmode > 0) {
      while (is_digit(p[1])) p++;
      if (tmode == 2) params |= CFILE_P_THREADS;
    } else {
      return -1;
    }
  }
  if (level < minlevel) return -1;
  return codec_level_code(kind, level) | params;
}

int cfile_payloadflags(int kind, const char* flags) {
  const codec_kind* row = codec_find(kind);
  if (!row) return -1;
  if (!flags || !*flags) return kind;
  return row->payloadflags ? row->payloadflags(kind, flags) : -1;
}

int cfile_payloadcode(int kind, const char* flags) {
  int code = cfile_payloadflags(kind, flags);
  if (code >= 0) return code;
  // Flags the kind's parser refuses still give a code, from their first digit alone: "6x" becomes
  // level 6, and "x" the bare kind.
  return cfile_withlevel(kind, flags && is_digit(*flags) ? *flags - '0' : 0);
}

int cfile_rsync_level(int comp) {
  int level = (comp >> 8) & 0xff;
  return level || (comp & CFILE_P_LEVEL0) ? level : 9;
}

std::string cfile_params(int comp) { return comp & ~0xffff ? settings_text(comp) : ""; }

// Reverses cfile_params: for a code of level 19, "19T0" adds the thread flag, while "18T0"
// (another level) and "19" (no settings) give -1.
int cfile_withparams(int comp, const std::string& params) {
  if (params.empty()) return comp;
  int kind = comp & 0xff;
  int code = cfile_payloadflags(kind, params.c_str());
  // The text repeats the level; it must be the one of the code.
  if (code < 0 || (code & 0xffff) != (comp & 0xffff) || !(code & ~0xffff)) return -1;
  return code;
}

}  // namespace pm
