#include "members.h"

#include <cstring>

#include "seq.h"

namespace pm {

namespace {

constexpr uint32_t kModeTypeBits = 0170000;
constexpr uint32_t kModeRegularFile = 0100000;
// Offsets of the fields in a newc header.
constexpr size_t kModeField = 14;
constexpr size_t kSizeField = 54;
constexpr size_t kNameSizeField = 94;

uint64_t pad4(uint64_t n) { return (4 - n % 4) % 4; }

// The 8 hexadecimal digits at p; false when they are not.
bool hex_field(const unsigned char* p, uint32_t& v) {
  v = 0;
  for (int i = 0; i < 8; i++) {
    int c = p[i], d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                         : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return false;
    v = v << 4 | uint32_t(d);
  }
  return true;
}

}  // namespace

member_expansion expand_members(const databuf& in, size_t start, finder_budget& budget) {
  member_expansion out;
  // An archive this walk cannot follow keeps its files as bytes.
  auto none = [] { return member_expansion{}; };
  const unsigned char* p = in.bytes();
  const size_t len = size_t(in.len);
  size_t done = 0;  // input bytes already copied to out.data
  size_t at = start;
  for (;;) {
    if (len - at < kCpioHeaderLen) return none();
    cpio_header ch;
    uint32_t mode;
    if (memcmp(p + at, "070701", 6) != 0 || !hex_field(p + at + kModeField, mode) ||
        !hex_field(p + at + kSizeField, ch.filesize) || !hex_field(p + at + kNameSizeField, ch.namesize))
      return none();
    const uint64_t namelen = cpio_padded_namelen(ch.namesize);
    const uint64_t dataat = at + kCpioHeaderLen + namelen;
    if (dataat > len || len - dataat < ch.filesize) return none();
    if (ch.namesize == 11 && memcmp(p + at + kCpioHeaderLen, "TRAILER!!!", 11) == 0) break;
    at = size_t(dataat + ch.filesize + pad4(ch.filesize));
    if ((mode & kModeTypeBits) != kModeRegularFile || ch.filesize < kMinMemberLen) continue;
    std::span<const unsigned char> file(p + dataat, ch.filesize);
    if (!member_sniff(file)) continue;
    std::optional<member_found> found = recomp_find(file, budget);
    if (!found) continue;
    // The expanded data keep to 32-bit offsets.
    if (out.data.len + (dataat - done) + found->contents.size() + (len - dataat) > kMaxPayloadLen)
      continue;
    bufappend(out.data, p + done, size_t(dataat - done));
    const uint32_t explen = uint32_t(found->contents.size());
    out.src.push_back({uint32_t(dataat), ch.filesize, explen, method_kind(found->method)});
    out.tgt.push_back({uint32_t(out.data.len), explen, ch.filesize, found->method,
                       std::move(found->params)});
    bufappend(out.data, found->contents.data(), explen);
    done = size_t(dataat + ch.filesize);
  }
  bufappend(out.data, p + done, len - done);
  return out;
}

}  // namespace pm
