// Extension 3 of version 4 deltas: its body, the reader's checks, the old
// header rebuilt from rpm's database, and the reduced package header.
#include "delta_header.h"

#include <algorithm>
#include <cstring>

#include "fatal.h"
#include "rpmpkg.h"
#include "util.h"

namespace pm {

namespace {

constexpr uint32_t kTagImmutable = 63;  // the region of a package's main header
// The region trailer is itself one index entry placed in the store, which is why it has the size
// of kEntryLen.
constexpr uint32_t kRegionTrailerLen = 16;
// Eight bytes of magic, version and reserved space, then the entry count and the store length as
// big-endian 32-bit numbers.
constexpr size_t kIntroLen = 16;
constexpr size_t kEntryLen = 16;

// What the delta package's own header keeps of the target's, ascending:
// what rpm shows of a package (`rpm -qpi`), what the suite's readers look
// at (source rpm, payload format and compressor) and the i18n table that the
// translated strings need.
constexpr uint32_t kKeptTags[] = {
    100,   // I18NTABLE
    1000,  // NAME
    1001,  // VERSION
    1002,  // RELEASE
    1003,  // EPOCH
    1004,  // SUMMARY
    1005,  // DESCRIPTION
    1006,  // BUILDTIME
    1007,  // BUILDHOST
    1009,  // SIZE
    1010,  // DISTRIBUTION
    1011,  // VENDOR
    1014,  // LICENSE
    1015,  // PACKAGER
    1016,  // GROUP
    1020,  // URL
    1021,  // OS
    1022,  // ARCH
    1044,  // SOURCERPM
    1051,  // NOSOURCE
    1052,  // NOPATCH
    1064,  // RPMVERSION
    1098,  // PREFIXES
    1106,  // SOURCEPACKAGE
    1124,  // PAYLOADFORMAT
    1125,  // PAYLOADCOMPRESSOR
    1126,  // PAYLOADFLAGS
    5012,  // BUGURL
};

// One index entry in host byte order; offset counts from the start of the store, not of the header
// image.
struct entry {
  uint32_t tag, type, offset, count;
};

// Does no bounds check: the caller must have shown that the index holds more than i entries.
entry entry_at(const unsigned char* index, size_t i) {
  const unsigned char* p = index + kEntryLen * i;
  return {get_be32(p), get_be32(p + 4), get_be32(p + 8), get_be32(p + 12)};
}

void put_entry(unsigned char* p, const entry& e) {
  put_be32(p, e.tag);
  put_be32(p + 4, e.type);
  put_be32(p + 8, e.offset);
  put_be32(p + 12, e.count);
}

// The bytes of an entry's values in a store of storelen bytes, or 0 when
// they do not lie inside it.
size_t value_len(const entry& e, const unsigned char* store, size_t storelen) {
  // Checked first so that the subtraction below cannot wrap.
  if (e.offset > storelen) return 0;
  size_t room = storelen - e.offset;
  size_t width = 0;
  switch (e.type) {
    case 1: case 2: case TYPE_BIN: width = 1; break;  // char, int8, bin
    case TYPE_INT16: width = 2; break;
    case TYPE_INT32: width = 4; break;
    case 5: width = 8; break;  // int64
    case TYPE_STRING: case TYPE_STRING_ARRAY: case TYPE_I18NSTRING: {
      if (e.type == TYPE_STRING && e.count != 1) return 0;
      const unsigned char* p = store + e.offset;
      size_t at = 0;
      // Each pass steps over one string and its NUL, so at ends as the total length. With count 2
      // and the bytes "ab\0c\0", at goes 0, 3, 5. A string with no NUL before the store's end
      // gives 0, and so does a count of 0.
      for (uint32_t i = 0; i < e.count; i++) {
        const void* nul = at < room ? memchr(p + at, 0, room - at) : nullptr;
        if (!nul) return 0;
        at = size_t(static_cast<const unsigned char*>(nul) - p) + 1;
      }
      return at;
    }
    default: return 0;
  }
  // The product is taken in 64 bits: a count of 0x40000000 int32 values would wrap to 0 in 32 bits
  // and pass as fitting.
  if (e.count == 0 || uint64_t(e.count) * width > room) return 0;
  return size_t(e.count) * width;
}

size_t alignment(uint32_t type) {
  switch (type) {
    case TYPE_INT16: return 2;
    case TYPE_INT32: return 4;
    case 5: return 8;
    default: return 1;
  }
}

}  // namespace

// The body is the old header's length, big-endian, in the first 4 bytes and its MD5 in the next
// 16; targethdr_decode must read the same layout.
std::vector<unsigned char> targethdr_encode(const targethdr_ext& t) {
  std::vector<unsigned char> b(kTargetHdrExtLen);
  put_be32(b.data(), t.oldlen);
  memcpy(b.data() + 4, t.oldmd5, 16);
  return b;
}

// Any other size is refused before a byte is read, and t is then left as it was.
bool targethdr_decode(std::span<const unsigned char> body, targethdr_ext& t) {
  if (body.size() != kTargetHdrExtLen) return false;
  t.oldlen = get_be32(body.data());
  memcpy(t.oldmd5, body.data() + 4, 16);
  return true;
}

// An absent extension and a malformed one both give nullopt; targethdr_check is what tells them
// apart, accepting the first and failing on the second.
std::optional<targethdr_ext> pakmorph_targethdr(const pakmorph& pm) {
  targethdr_ext t;
  if (pm.targethdr.empty() || !targethdr_decode(pm.targethdr, t)) return std::nullopt;
  return t;
}

void targethdr_check(const pakmorph& pm, const char* name) {
  if (pm.targethdr.empty()) return;
  targethdr_ext t;
  if (!targethdr_decode(pm.targethdr, t))
    fatal("%s: corrupt delta: target header extension of %zu bytes\n", name, pm.targethdr.size());
  if (!pm.head) fatal("%s: corrupt delta: target header extension in an rpm-only delta\n", name);
  if (pm.targethdrlen == 0 || pm.targethdrlen > pm.paylen)
    fatal("%s: corrupt delta: target header of %u bytes in an output of %llu\n", name,
          pm.targethdrlen, static_cast<unsigned long long>(pm.paylen));
  // This bound keeps the subtraction in pakmorph_canonlen from wrapping.
  if (t.oldlen > pm.outlen)
    fatal("%s: corrupt delta: old header of %u bytes in a source of %u\n", name, t.oldlen,
          pm.outlen);
}

// The old header is counted in outlen, so it is taken off here: outlen 1000 with oldlen 300 gives
// 700. Without the extension outlen stands as it is. Relies on the bound that targethdr_check
// enforces.
uint32_t pakmorph_canonlen(const pakmorph& pm) {
  auto t = pakmorph_targethdr(pm);
  return t ? pm.outlen - t->oldlen : pm.outlen;
}

void targethdr_prove_old(const pakmorph& pm, const targethdr_ext& t,
                         std::span<const unsigned char> image, const char* where) {
  unsigned char md5[16];
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, image.data(), image.size());
  md5_final(md5, &ctx);
  // The length is compared as well as the digest, and both pairs go into the message so a mismatch
  // can be diagnosed.
  if (image.size() != t.oldlen || memcmp(md5, t.oldmd5, 16) != 0)
    fatal("%s: the header of %s is not the one the delta was made against (%zu bytes, md5 %s; "
          "wanted %u bytes, md5 %s)\n",
          pm.name.c_str(), where, image.size(), hexstr(md5).c_str(), t.oldlen,
          hexstr(t.oldmd5).c_str());
}

// Cuts the image back to its immutable region: the first index entry points at a trailer in the
// store, and the trailer says how many index entries belong to the region. Entries and store bytes
// beyond those are dropped. Returns nullopt when the image does not have this shape.
std::optional<std::vector<unsigned char>> header_from_installed(const rpmheader& h) {
  if (h.entrycount < 1 || h.storelen < 0 || h.image_len() < kIntroLen) return std::nullopt;
  const size_t il = size_t(h.entrycount), dl = size_t(h.storelen);
  // From here on, reads within il entries and dl store bytes stay inside the image.
  if (h.image_len() < kIntroLen + kEntryLen * il + dl) return std::nullopt;
  const unsigned char* index = h.image() + kIntroLen;
  const unsigned char* store = index + kEntryLen * il;
  entry region = entry_at(index, 0);
  if (region.tag != kTagImmutable || region.type != TYPE_BIN || region.count != kRegionTrailerLen ||
      uint64_t(region.offset) + kRegionTrailerLen > dl)
    return std::nullopt;
  const entry trailer = {get_be32(store + region.offset), get_be32(store + region.offset + 4),
             get_be32(store + region.offset + 8), get_be32(store + region.offset + 12)};
  // The trailer's offset is minus the region's index size.
  const uint32_t ril_bytes = uint32_t(-int64_t(int32_t(trailer.offset)));
  // An offset of -160 means 160 bytes of index, so 10 entries, the region entry among them. The
  // count must be whole and no larger than the index present.
  if (trailer.tag != kTagImmutable || trailer.type != TYPE_BIN ||
      trailer.count != kRegionTrailerLen || int32_t(trailer.offset) >= 0 ||
      ril_bytes % kEntryLen != 0 || ril_bytes / kEntryLen > il)
    return std::nullopt;
  const size_t ril = ril_bytes / kEntryLen;
  // The trailer closes the region's data, so the store is cut right after it.
  const size_t rdl = size_t(region.offset) + kRegionTrailerLen;
  std::vector<unsigned char> image(kIntroLen + kEntryLen * ril + rdl);
  memcpy(image.data(), h.image(), 8);  // magic, version, reserved
  // The counts are rewritten because the installed image's own ones cover the entries being
  // dropped.
  put_be32(image.data() + 8, uint32_t(ril));
  put_be32(image.data() + 12, uint32_t(rdl));
  memcpy(image.data() + kIntroLen, index, kEntryLen * ril);
  memcpy(image.data() + kIntroLen + kEntryLen * ril, store, rdl);
  return image;
}

// Builds a new header holding just the tags in kKeptTags, with a fresh region around them. The
// source's own region entry is not in that list, so it is left behind and replaced. Malformed
// input ends in fatal.
std::unique_ptr<rpmheader> delta_package_header(const rpmheader& full) {
  if (full.entrycount < 0 || full.storelen < 0 ||
      full.image_len() < kIntroLen + kEntryLen * size_t(full.entrycount) + size_t(full.storelen))
    fatal("bad header\n");
  const unsigned char* index = full.image() + kIntroLen;
  const unsigned char* store = index + kEntryLen * size_t(full.entrycount);
  const size_t dl = size_t(full.storelen);

  struct kept {
    entry e;
    size_t len;
  };
  std::vector<kept> keep;
  for (size_t i = 0; i < size_t(full.entrycount); i++) {
    entry e = entry_at(index, i);
    // The binary search depends on kKeptTags staying in ascending order.
    if (!std::binary_search(std::begin(kKeptTags), std::end(kKeptTags), e.tag)) continue;
    // When a tag occurs twice, the first entry wins.
    if (std::any_of(keep.begin(), keep.end(), [&](const kept& k) { return k.e.tag == e.tag; }))
      continue;
    size_t len = value_len(e, store, dl);
    // Zero means the values are empty, of an unknown type or outside the store.
    if (len == 0) fatal("bad header\n");
    keep.push_back({e, len});
  }
  std::sort(keep.begin(), keep.end(), [](const kept& a, const kept& b) { return a.e.tag < b.e.tag; });

  // Region entry first, the kept entries with their values in tag order,
  // each aligned for its type, then the region trailer.
  std::vector<unsigned char> newstore;
  std::vector<entry> entries;
  for (const kept& k : keep) {
    size_t a = alignment(k.e.type);
    // Rounds up to the type's alignment with zero bytes: at size 5 an int32 starts at (5 + 3) / 4
    // * 4 = 8.
    newstore.resize((newstore.size() + a - 1) / a * a, 0);
    // The offset must be taken after the padding and before the values are appended.
    entries.push_back({k.e.tag, k.e.type, uint32_t(newstore.size()), k.e.count});
    newstore.insert(newstore.end(), store + k.e.offset, store + k.e.offset + k.len);
  }
  // One more than the kept entries, for the region entry.
  const uint32_t il = uint32_t(entries.size() + 1);
  // The store's size at this point is where the trailer will go, so this must come before the
  // resize below.
  const entry region{kTagImmutable, TYPE_BIN, uint32_t(newstore.size()), kRegionTrailerLen};
  // With 3 kept entries il is 4 and the offset is -64, the form header_from_installed reads back.
  const entry trailer{kTagImmutable, TYPE_BIN, uint32_t(-int32_t(kEntryLen * il)),
                      kRegionTrailerLen};
  newstore.resize(newstore.size() + kRegionTrailerLen);
  put_entry(newstore.data() + region.offset, trailer);

  std::vector<unsigned char> image(kIntroLen + kEntryLen * il + newstore.size());
  // Bytes 4 to 7, the reserved ones, keep the zeros the vector was created with.
  memcpy(image.data(), kRpmHeaderMagic, 4);
  put_be32(image.data() + 8, il);
  put_be32(image.data() + 12, uint32_t(newstore.size()));
  put_entry(image.data() + kIntroLen, region);
  // Slot 0 holds the region entry, hence i + 1.
  for (size_t i = 0; i < entries.size(); i++)
    put_entry(image.data() + kIntroLen + kEntryLen * (i + 1), entries[i]);
  memcpy(image.data() + kIntroLen + kEntryLen * il, newstore.data(), newstore.size());
  // The finished image goes through the ordinary header reader, so a result it rejects ends here
  // and is not returned.
  auto h = headreadbuf(image.data(), image.size(), 0);
  if (!h) fatal("bad header\n");
  return h;
}

}  // namespace pm
