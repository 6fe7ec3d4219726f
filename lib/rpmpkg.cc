/*
 * Reads the front of a package from a descriptor in file order: the lead is completed and checked,
 * then headread takes the signature header and, on request, the main header, each read starting
 * where the last one stopped. The first failure ends the read with a status, which the stopping
 * variant turns into a fatal message. The stored image and the payload offset are worked out from
 * the headers kept in the same object, so they need a successful read first.
 */
#include "rpmpkg.h"

#include <cstring>

#include "fatal.h"
#include "util.h"

namespace pm {

bool has_lead_magic(const unsigned char* p) { return memcmp(p, kRpmLeadMagic, 4) == 0; }
bool has_header_magic(const unsigned char* p) { return memcmp(p, kRpmHeaderMagic, 4) == 0; }

bool lead_is_v3(const unsigned char* lead) {
  return lead[4] == kRpmLeadMajor && get_be16(lead + 78) == kRpmSigTypeHeader;
}

bool header_extent(const unsigned char* intro, bool pad, uint64_t& size) {
  uint32_t entries = get_be32(intro + 8);
  // 64 bits keep the rounding from wrapping: 0xffffffff becomes 0x100000000 and fails the limit,
  // where 32 bits would give 0.
  uint64_t store = get_be32(intro + 12);
  if (pad) store = (store + 7) & ~uint64_t(7);
  size = 16 + 16 * uint64_t(entries) + store;
  return entries <= kMaxHeaderEntries && store <= kMaxHeaderStore;
}

std::vector<unsigned char> rpmpkg::lead_and_sig() const {
  std::vector<unsigned char> v(lead, lead + RPMLEAD_SIZE);
  v.insert(v.end(), sig->image(), sig->image() + sig->image_len());
  return v;
}

uint64_t rpmpkg::payload_offset() const {
  // The signature's image_len counts its padding too, so the sum is a position in the file.
  return RPMLEAD_SIZE + uint64_t(sig->image_len()) + head->image_len();
}

rpmpkg_status rpmpkg_read(int fd, rpmpkg& p, size_t have, bool with_head) {
  // have must not exceed RPMLEAD_SIZE, as the subtraction is unsigned.
  ssize_t n = readall(fd, p.lead + have, RPMLEAD_SIZE - have);
  if (n != ssize_t(RPMLEAD_SIZE - have)) return rpmpkg_status::kShortLead;
  if (!has_lead_magic(p.lead)) return rpmpkg_status::kNotRpm;
  if (!lead_is_v3(p.lead)) return rpmpkg_status::kNotV3;
  p.sig = headread(fd, 1);
  if (!p.sig) return rpmpkg_status::kBadSig;
  if (with_head) {
    p.head = headread(fd, 0);
    if (!p.head) return rpmpkg_status::kBadHeader;
  }
  return rpmpkg_status::kOk;
}

void rpmpkg_read_or_stop(int fd, const char* name, rpmpkg& p, size_t have, bool with_head,
                         bool name_headers) {
  const char* prefix = name_headers ? name : "";
  const char* sep = name_headers ? ": " : "";
  switch (rpmpkg_read(fd, p, have, with_head)) {
    case rpmpkg_status::kOk: return;
    case rpmpkg_status::kShortLead:
      if (have >= 4) fatal("%s: not a v3 rpm or not new header styles\n", name);
      fatal("%s: not a rpm\n", name);
    case rpmpkg_status::kNotRpm: fatal("%s: not a rpm\n", name);
    case rpmpkg_status::kNotV3: fatal("%s: not a v3 rpm or not new header styles\n", name);
    case rpmpkg_status::kBadSig: fatal("%s%scould not read signature header\n", prefix, sep);
    case rpmpkg_status::kBadHeader: fatal("%s%scould not read header\n", prefix, sep);
  }
}

}  // namespace pm
