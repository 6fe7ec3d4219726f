#include "members.h"

#include <cstring>

#include "seq.h"

namespace pm {

namespace {

uint64_t pad4(uint64_t n) { return (4 - n % 4) % 4; }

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
    if (!cpio_read_header(p + at, ch)) return none();
    const uint64_t namelen = cpio_padded_namelen(ch.namesize);
    const uint64_t dataat = at + kCpioHeaderLen + namelen;
    if (dataat > len || len - dataat < ch.filesize) return none();
    if (ch.namesize == 11 && memcmp(p + at + kCpioHeaderLen, "TRAILER!!!", 11) == 0) break;
    at = size_t(dataat + ch.filesize + pad4(ch.filesize));
    if ((ch.mode & kModeTypeMask) != kModeRegular || ch.filesize < kMinMemberLen) continue;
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
