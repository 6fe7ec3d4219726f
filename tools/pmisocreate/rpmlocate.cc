/*
 * Turns package files reported by the ISO walker into entries that tell where the payload lies in
 * the image, and picks the old entry a new one is diffed against. The visitor passes a file to
 * locate, which takes the result for its extent from the cache or has locate_payload read lead,
 * signature header and main header in that order, then adds key and kind from the file name.
 * Buffer and cache live as long as the visitor. The comparison functions work on finished entries
 * and touch no image.
 */
#include "rpmlocate.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "fatal.h"
#include "rpmhead.h"
#include "rpmpkg.h"
#include "util.h"

namespace pm {

namespace {


// Looks only at the first len characters of s, so payload_key can test for an ending in front of
// another one without cutting the string.
bool ends_with(const std::string& s, size_t len, const char* suffix) {
  size_t n = strlen(suffix);
  return len >= n && s.compare(len - n, n, suffix) == 0;
}

// The scan's state: the package buffer, and what each distinct package
// extent gave (its entry without the key, or nothing when it is no package),
// so that records sharing an extent are read and parsed once.
struct LocateScan {
  iso_package_buffer pkg;
  iso_extent_cache seen;
};

// The name serves the messages only; key and kind are left to locate, because the result is shared
// by all records of the extent.
std::optional<iso_entry> locate_payload(iso_package_buffer& pkg, const char* name, FILE* fp,
                                        uint32_t block, uint32_t size) {
  pkg.start(fp, block);
  const unsigned char* b = pkg.data();
  if (!has_lead_magic(b)) return std::nullopt;  // not a package after all
  // Larger headers are refused by every reader of packages; checking here
  // also bounds what the package buffer may grow to.
  uint64_t sigsize, hsize;
  if (!has_header_magic(b + RPMLEAD_SIZE) || !header_extent(b + RPMLEAD_SIZE, true, sigsize))
    fatal("bad rpm (bad sigheader): %s\n", escaped(name).c_str());
  uint64_t h = RPMLEAD_SIZE + sigsize;
  // Offsets are held against the recorded file size before more blocks are read, since the blocks
  // after the file's end belong to something else.
  if (h + 16 > size) fatal("bad rpm (no header): %s\n", escaped(name).c_str());
  if (!pkg.fill(h + 16)) fatal("bad rpm (EOF): %s\n", escaped(name).c_str());
  // Filling may move the buffer's storage, so b is fetched anew after each fill.
  b = pkg.data();
  if (!has_header_magic(b + h) || !header_extent(b + h, false, hsize))
    fatal("bad rpm (bad header): %s\n", escaped(name).c_str());
  uint64_t e = h + hsize;
  // At least one payload byte must follow the headers; this also keeps the 32-bit subtraction for
  // ent.len from wrapping.
  if (e >= size) fatal("bad rpm (EOF): %s\n", escaped(name).c_str());
  if (!pkg.fill(e)) fatal("bad rpm (EOF): %s\n", escaped(name).c_str());
  b = pkg.data();
  std::unique_ptr<rpmheader> hdr = headreadbuf(b + h, size_t(e - h), 0);
  if (!hdr) fatal("bad rpm (bad h): %s\n", escaped(name).c_str());
  const char* flags = headgetstr(hdr.get(), TAG_PAYLOADFLAGS);
  std::string payflags = flags ? flags : "";
  auto sizes = headgetint32(hdr.get(), TAG_SIZE);
  auto text = [&](int tag) {
    const char* v = headgetstr(hdr.get(), tag);
    return std::string(v ? v : "");
  };
  iso_entry ent;
  ent.pkgname = text(TAG_NAME);
  // A binary package names the source package it was built from; one without that tag is itself a
  // source package, whatever its ARCH says.
  ent.arch = headgetstr(hdr.get(), TAG_SOURCERPM) ? text(TAG_ARCH) : "src";
  ent.version = text(TAG_VERSION);
  ent.release = text(TAG_RELEASE);
  if (auto epoch = headgetint32(hdr.get(), TAG_EPOCH); epoch && !epoch->empty())
    ent.epoch = (*epoch)[0];
  hdr.reset();

  ent.has_name = true;
  // With block 100, e 5000 and size 20000, the payload starts at 204800 + 5000 = 209800 and is
  // 15000 bytes long.
  ent.off = int64_t(block) * ISO_BLOCK + int64_t(e);
  ent.len = size - uint32_t(e);
  ent.flags = std::move(payflags);
  if (sizes && !sizes->empty()) ent.datasize = (*sizes)[0];
  return ent;
}

void locate(LocateScan& scan, std::vector<iso_entry>& list, const char* name, FILE* fp,
            uint32_t block, uint32_t size) {
  const std::optional<iso_entry>& found =
      scan.seen.get(fp, block, size, [&] { return locate_payload(scan.pkg, name, fp, block, size); });
  if (!found) return;
  // A copy, so that two names for one extent each get their own key and kind while the cached
  // entry stays without either.
  iso_entry& ent = list.emplace_back(*found);
  ent.name = payload_key(name);
  std::string n = name;
  if (ends_with(n, n.size(), ".rpm")) n.resize(n.size() - 4);
  // The order matters: "a.delta.patch.rpm" gets both bits, "a.patch.delta.rpm" only the delta bit.
  if (ends_with(n, n.size(), ".patch")) {
    ent.kind |= ISO_KIND_PATCH;
    n.resize(n.size() - 6);
  }
  if (ends_with(n, n.size(), ".delta")) ent.kind |= ISO_KIND_DELTA;
}

}  // namespace

std::string payload_key(const std::string& filename) {
  std::string n = filename;
  if (ends_with(n, n.size(), ".rpm")) n.resize(n.size() - 4);
  size_t len = n.size();
  size_t l = len;
  if (len > 6 && ends_with(n, len, ".patch")) {
    l = len - 6;
    if (l > 6 && ends_with(n, l, ".delta")) l -= 6;
  } else if (len > 6 && ends_with(n, len, ".delta")) {
    l = len - 6;
  }
  // Last '.' at 1 <= p <= l-1, then the last two '-' before it, never at 0.
  auto last = [&n](char c, size_t hi) -> size_t {  // last c in [1, hi], or 0
    for (size_t i = hi; i >= 1; i--)
      if (n[i] == c) return i;
    return 0;
  };
  // For "foo-1.0-1.i586", p is 9, q1 is 7 and q2 is 3; erasing 6 characters from 3 leaves
  // "foo.i586". A ".delta" or ".patch" ending lies beyond l and stays in the key.
  size_t p = l >= 2 ? last('.', l - 1) : 0;
  size_t q1 = p >= 2 ? last('-', p - 1) : 0;
  size_t q2 = q1 >= 2 ? last('-', q1 - 1) : 0;
  if (p && q1 && q2) n.erase(q2, p - q2);
  return n;
}

// Compares run by run, digits or letters, with separators skipped: "1.0" and "1_0" are equal,
// "1.0~rc1" is below "1.0", and "1.0^a" lies between "1.0" and "1.0.1".
int rpmvercmp(const char* a, const char* b) {
  if (strcmp(a, b) == 0) return 0;
  auto alnum = [](char c) { return isalnum(static_cast<unsigned char>(c)) != 0; };
  auto digit = [](char c) { return isdigit(static_cast<unsigned char>(c)) != 0; };
  auto alpha = [](char c) { return isalpha(static_cast<unsigned char>(c)) != 0; };
  while (*a || *b) {
    while (*a && !alnum(*a) && *a != '~' && *a != '^') a++;
    while (*b && !alnum(*b) && *b != '~' && *b != '^') b++;
    // A tilde sorts before everything, even the end of the string.
    if (*a == '~' || *b == '~') {
      if (*a != '~') return 1;
      if (*b != '~') return -1;
      a++, b++;
      continue;
    }
    // A caret sorts after the end of the string, before anything else.
    if (*a == '^' || *b == '^') {
      if (!*a) return -1;
      if (!*b) return 1;
      if (*a != '^') return 1;
      if (*b != '^') return -1;
      a++, b++;
      continue;
    }
    if (!*a || !*b) break;
    const char *ea = a, *eb = b;
    bool num = digit(*a);
    auto cls = num ? digit : alpha;
    while (*ea && cls(*ea)) ea++;
    while (*eb && cls(*eb)) eb++;
    if (eb == b) return num ? 1 : -1;  // a number beats letters
    if (num) {
      while (*a == '0' && a + 1 < ea) a++;
      while (*b == '0' && b + 1 < eb) b++;
      // Without leading zeros the longer digit run is the larger number (10 over 9), so no
      // conversion can overflow.
      if (ea - a != eb - b) return ea - a > eb - b ? 1 : -1;
    }
    int rc = strncmp(a, b, size_t(std::min(ea - a, eb - b)));
    if (rc == 0 && ea - a != eb - b) rc = ea - a > eb - b ? 1 : -1;
    if (rc) return rc < 0 ? -1 : 1;
    a = ea, b = eb;
  }
  if (!*a && !*b) return 0;
  // The string with a run left over is newer: "1.0.1" over "1.0".
  return *a ? 1 : -1;
}

int evrcmp(const iso_entry& a, const iso_entry& b) {
  if (a.epoch != b.epoch) return a.epoch > b.epoch ? 1 : -1;
  if (int rc = rpmvercmp(a.version.c_str(), b.version.c_str())) return rc;
  return rpmvercmp(a.release.c_str(), b.release.c_str());
}

int most_similar_old(const std::vector<iso_entry>& olds, int count, const iso_entry& n) {
  int best = -1;
  bool best_alike = false;
  for (int i = 0; i < count; i++) {
    const iso_entry& o = olds[size_t(i)];
    if (n.pkgname.empty() ? o.name != n.name : o.pkgname != n.pkgname) continue;
    bool alike = o.arch == n.arch && o.kind == n.kind;
    // An alike entry displaces an unlike one even if older, and never the reverse. Equal versions
    // keep the earlier entry, as the comparison is strict.
    if (best < 0 || (alike && !best_alike) ||
        (alike == best_alike && evrcmp(o, olds[size_t(best)]) > 0)) {
      best = i;
      best_alike = alike;
    }
  }
  return best;
}

iso_visitor payload_locator() {
  // Shared ownership lets copies of the visitor use one buffer and one cache.
  auto scan = std::make_shared<LocateScan>();
  iso_visitor v;
  v.extensions = {".rpm"};
  v.visit = [scan](std::vector<iso_entry>& list, const char* name, FILE* fp, uint32_t block,
                   uint32_t size) { locate(*scan, list, name, fp, block, size); };
  return v;
}

}  // namespace pm
