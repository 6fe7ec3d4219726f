// Package files as every program reads them: the lead, the signature header
// and the header up to the payload, the magics that recognise them, and the
// size of a header structure from its intro.
//
// The readers report what went wrong as a status; each program keeps its own
// wording of the failure (rpmpkg_read_or_stop has the common one).
#ifndef PAKMORPH_LIB_RPMPKG_H_
#define PAKMORPH_LIB_RPMPKG_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "rpmhead.h"

namespace pm {

constexpr unsigned char kRpmLeadMagic[4] = {0xed, 0xab, 0xee, 0xdb};
// The header structure's magic with its version byte 1.
constexpr unsigned char kRpmHeaderMagic[4] = {0x8e, 0xad, 0xe8, 0x01};
// The lead's major version and signature type of packages with header-style
// signatures, the only ones read.
constexpr unsigned char kRpmLeadMajor = 3;
constexpr uint32_t kRpmSigTypeHeader = 5;

bool has_lead_magic(const unsigned char* p);    // 4 bytes
bool has_header_magic(const unsigned char* p);  // 4 bytes
// Major 3 and header-style signature in a full 96-byte lead.
bool lead_is_v3(const unsigned char* lead);

// Size of a header structure (16-byte intro, index, store) from its intro;
// pad rounds the store up to 8 as the signature header has it. False (size
// still set) when the counts exceed what headread accepts, so that a caller
// can refuse the header before reading its bytes.
bool header_extent(const unsigned char* intro, bool pad, uint64_t& size);

// A package read up to its payload.
struct rpmpkg {
  unsigned char lead[RPMLEAD_SIZE] = {};
  std::unique_ptr<rpmheader> sig;   // store padded to 8, as in the file
  std::unique_ptr<rpmheader> head;  // null when not read

  // Lead and signature header image, as a delta stores them.
  std::vector<unsigned char> lead_and_sig() const;
  // Offset of the payload in the file: lead, signature and header. Needs head.
  uint64_t payload_offset() const;
};

enum class rpmpkg_status {
  kOk,
  kShortLead,  // the file ends inside the lead
  kNotRpm,     // no lead magic
  kNotV3,      // lead of another version or signature type
  kBadSig,     // signature header unreadable
  kBadHeader,  // header unreadable
};

// Reads from fd the lead (its first `have` bytes already in p.lead, checked
// for the magic when have >= 4), the signature header and, with with_head,
// the header. The descriptor is left at what follows.
rpmpkg_status rpmpkg_read(int fd, rpmpkg& p, size_t have, bool with_head);

// rpmpkg_read that stops the program on failure: "<name>: not a rpm" (a
// short lead too, unless the caller had already seen the magic: have >= 4),
// "<name>: not a v3 rpm or not new header styles", "could not read signature
// header", "could not read header" (the last two prefixed by "<name>: " with
// name_headers).
void rpmpkg_read_or_stop(int fd, const char* name, rpmpkg& p, size_t have, bool with_head,
                         bool name_headers = false);

}  // namespace pm

#endif  // PAKMORPH_LIB_RPMPKG_H_
