// Version 4 extensions: the block's entries and the member tables.
#include "pakmorph_ext.h"

#include <cstring>

#include "delta_header.h"
#include "fatal.h"
#include "recomp_method.h"
#include "util.h"

namespace pm {

namespace {

// Converts the member tables and target header of a pakmorph to one block of typed entries and
// back. ext_encode appends big-endian words to a growing vector; ext_decode walks the block with
// one Cursor and gives each entry body a Cursor of its own. Checks come in two stages: decoding
// proves sizes, order, kinds and methods from the block alone, while ext_check_members needs the
// record lengths that the stream delivers later, so it must run after them. Bad input stops the
// program through fatal, so decoders return no status.
void put32(std::vector<unsigned char>& b, uint32_t v) {
  unsigned char w[4];
  put_be32(w, v);
  b.insert(b.end(), w, w + 4);
}

// A bounds-checked cursor over one block; every short read is the same
// refusal, naming what was being read.
class Cursor {
 public:
  // Holds a view and a name pointer, copying neither, so both must outlive the cursor.
  Cursor(std::span<const unsigned char> b, const char* name) : b_(b), name_(name) {}

  uint32_t u32(const char* what) {
    // at_ never passes the end, so this subtraction cannot wrap; comparing at_ + n with the size
    // could.
    if (b_.size() - at_ < 4) fatal("%s: corrupt delta: %s cut short\n", name_, what);
    uint32_t v = get_be32(b_.data() + at_);
    at_ += 4;
    return v;
  }
  std::span<const unsigned char> bytes(size_t n, const char* what) {
    if (b_.size() - at_ < n) fatal("%s: corrupt delta: %s cut short\n", name_, what);
    auto s = b_.subspan(at_, n);
    at_ += n;
    return s;
  }
  size_t left() const { return b_.size() - at_; }
  // A count of items that each take at least `each` bytes of what is left.
  uint32_t count(size_t each, const char* what) {
    // Bounds a count before the caller sizes a table by it. With 40 bytes left, 2 source members
    // of 16 bytes pass, but 3 would need 48 and stop the program. The product is taken in 64 bits
    // so that a huge count cannot wrap.
    uint32_t n = u32(what);
    if (uint64_t(n) * each > left()) fatal("%s: corrupt delta: %s cut short\n", name_, what);
    return n;
  }

 private:
  std::span<const unsigned char> b_;
  size_t at_ = 0;
  const char* name_;
};

constexpr size_t kSourceMemberLen = 16;
// Five words, the last being the parameter length; the parameters come on top, so this is a
// minimum.
constexpr size_t kTargetMemberLen = 20;

void encode_source(const pakmorph& pm, std::vector<unsigned char>& b) {
  put32(b, uint32_t(pm.srcmembers.size()));
  for (const srcmember& m : pm.srcmembers) {
    put32(b, m.offset);
    put32(b, m.complen);
    put32(b, m.explen);
    put32(b, m.kind);
  }
}

void encode_target(const pakmorph& pm, std::vector<unsigned char>& b) {
  put32(b, uint32_t(pm.tgtmembers.size()));
  for (const tgtmember& m : pm.tgtmembers) {
    // The expanded length precedes the compressed one, the reverse of a source member;
    // decode_target reads in this same order.
    put32(b, m.offset);
    put32(b, m.explen);
    put32(b, m.complen);
    put32(b, m.method);
    put32(b, uint32_t(m.params.size()));
    b.insert(b.end(), m.params.begin(), m.params.end());
  }
}

// Members come in ascending order, each non-empty and behind the one before;
// end() is where a member's range ends in the space its offset counts in.
template <class M, class End>
void check_order(const std::vector<M>& ms, End end, const char* what, const char* name) {
  // 64 bits wide, since an offset plus a length can exceed 32 bits. A member ending at 150 lets
  // the next start at 150 but not at 149.
  uint64_t next = 0;
  for (const M& m : ms) {
    if (m.explen == 0 || m.complen == 0) fatal("%s: corrupt delta: empty %s\n", name, what);
    if (m.offset < next) fatal("%s: corrupt delta: overlapping %s\n", name, what);
    next = end(m);
  }
}

void decode_source(Cursor& c, pakmorph& pm, const char* name) {
  const char* what = "source members";
  uint32_t n = c.count(kSourceMemberLen, what);
  pm.srcmembers.resize(n);
  for (srcmember& m : pm.srcmembers) {
    m.offset = c.u32(what);
    m.complen = c.u32(what);
    m.explen = c.u32(what);
    m.kind = c.u32(what);
    if (!member_kind_valid(m.kind)) fatal("%s: corrupt delta: unknown source member kind\n", name);
  }
  // Source offsets count stored bytes, so a member's range ends after complen; target offsets
  // count expanded bytes and use explen.
  check_order(pm.srcmembers, [](const srcmember& m) { return uint64_t(m.offset) + m.complen; },
              what, name);
}

void decode_target(Cursor& c, pakmorph& pm, const char* name) {
  const char* what = "target members";
  uint32_t n = c.count(kTargetMemberLen, what);
  pm.tgtmembers.resize(n);
  for (tgtmember& m : pm.tgtmembers) {
    m.offset = c.u32(what);
    m.explen = c.u32(what);
    m.complen = c.u32(what);
    m.method = c.u32(what);
    uint32_t plen = c.u32(what);
    // count() reserved only the fixed words, so the parameters need their own limit and bounds
    // check.
    if (plen > kMaxMemberParams) fatal("%s: corrupt delta: %s cut short\n", name, what);
    auto p = c.bytes(plen, what);
    m.params.assign(p.begin(), p.end());
    if (!member_method_valid(m.method, m.params.data(), m.params.size()))
      fatal("%s: corrupt delta: unknown target member method\n", name);
  }
  check_order(pm.tgtmembers, [](const tgtmember& m) { return uint64_t(m.offset) + m.explen; },
              what, name);
}

}  // namespace

std::vector<unsigned char> ext_encode(const pakmorph& pm) {
  std::vector<unsigned char> block;
  auto entry = [&block](uint32_t type, auto&& body) {
    put32(block, type);
    // Kept as an index, not a pointer, because the body may reallocate the block. One source
    // member gives a body of 4 + 16 = 20 bytes: lenat is 4, the block grows to 28, and 28 - 4 - 4
    // = 20 is stored.
    size_t lenat = block.size();
    put32(block, 0);
    body();
    put_be32(block.data() + lenat, uint32_t(block.size() - lenat - 4));
  };
  // Entries must be written in ascending type order, or ext_decode refuses the block.
  if (!pm.srcmembers.empty()) entry(kExtSourceMembers, [&] { encode_source(pm, block); });
  if (!pm.tgtmembers.empty()) entry(kExtTargetMembers, [&] { encode_target(pm, block); });
  if (!pm.targethdr.empty())
    entry(kExtTargetHeader,
          [&] { block.insert(block.end(), pm.targethdr.begin(), pm.targethdr.end()); });
  return block;
}

// Fields of absent entries are left as they were, so pm should start out empty, as pakmorph_read
// makes it.
void ext_decode(std::span<const unsigned char> block, pakmorph& pm, const char* name) {
  Cursor c(block, name);
  uint32_t last = 0;
  while (c.left() > 0) {
    uint32_t type = c.u32("extension");
    uint32_t len = c.u32("extension");
    // Starting from 0, this refuses type 0 and repeated types as well as descending ones.
    if (type <= last) fatal("%s: corrupt delta: extensions out of order\n", name);
    last = type;
    // Limits the decoder to this entry, so an inflated count cannot read into the next one.
    Cursor body(c.bytes(len, "extension"), name);
    switch (type) {
      case kExtSourceMembers: decode_source(body, pm, name); break;
      case kExtTargetMembers: decode_target(body, pm, name); break;
      case kExtTargetHeader: {
        auto all = body.bytes(len, "target header");
        pm.targethdr.assign(all.begin(), all.end());
        break;
      }
      default: fatal("%s: corrupt delta: unknown extension %u\n", name, type);
    }
    if (body.left() != 0) fatal("%s: corrupt delta: extension %u too long\n", name, type);
  }
}

namespace {

// The source's stored archive: the source length before any old header
// (extension 3), with every member back at its stored size.
int64_t stored_archive_len(const pakmorph& pm) {
  // Signed, because declared expanded lengths may add up to more than the source holds. A length
  // of 1000 with one member stored in 100 bytes and expanded to 300 gives 800.
  int64_t len = int64_t(pakmorph_canonlen(pm));
  for (const srcmember& m : pm.srcmembers) len += int64_t(m.complen) - int64_t(m.explen);
  return len;
}

}  // namespace

uint64_t canonical_source_len(const pakmorph& pm) {
  int64_t len = stored_archive_len(pm);
  return len < 0 ? 0 : uint64_t(len);
}

void ext_check_members(const pakmorph& pm, const char* name) {
  // Target members lie in the records' output, behind an rpm-only delta's
  // header image; compressed again, the payload must still fit 32 bits.
  int64_t grown = int64_t(pm.paylen);
  for (const tgtmember& m : pm.tgtmembers) {
    if (m.offset < pm.targethdrlen || uint64_t(m.offset) + m.explen > pm.paylen)
      fatal("%s: corrupt delta: target member out of range\n", name);
    // Cannot fall below zero: the members do not overlap and each lies inside paylen, so their
    // expanded lengths sum to at most paylen.
    grown += int64_t(m.complen) - int64_t(m.explen);
  }
  if (grown > int64_t(kMaxPayloadLen)) fatal("%s: pakmorph needs support for archives > 4GB\n", name);
  // Source members lie in the source's archive as stored.
  const int64_t canonical = stored_archive_len(pm);
  if (!pm.srcmembers.empty()) {
    // Checking the last member is enough, since check_order has made its end the highest.
    const srcmember& m = pm.srcmembers.back();
    if (canonical < 0 || int64_t(m.offset) + m.complen > canonical)
      fatal("%s: corrupt delta: source member out of range\n", name);
    if (canonical > int64_t(kMaxPayloadLen))
      fatal("%s: pakmorph needs support for archives > 4GB\n", name);
  }
}

}  // namespace pm
