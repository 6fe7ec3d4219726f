// The delta file's constants, shared by its reader and writer. The layout
// is described in doc/format.md; the delta data fields are walked in one
// place, pakmorph_fields.h.
#ifndef PAKMORPH_LIB_PAKMORPH_FORMAT_H_
#define PAKMORPH_LIB_PAKMORPH_FORMAT_H_

#include <cstddef>
#include <cstdint>

namespace pm {

// The rpm-only form's magic, also the payload-format value that a standard
// delta's header shows instead of "cpio".
constexpr char kDeltaMagic[4] = {'p', 'm', 'r', 'f'};
constexpr char kCpioFormat[4] = {'c', 'p', 'i', 'o'};

// Versions are "PMF" and a digit, read as a big-endian number.
constexpr char kVersionPrefix[3] = {'P', 'M', 'F'};
constexpr int kFirstVersionDigit = 1;
constexpr int kLastVersionDigit = 4;
constexpr uint32_t PAKMORPH_VERSION(int digit) { return 0x504d4630u + uint32_t(digit); }
constexpr bool is_version_prefix(const unsigned char* p) {
  return p[0] == kVersionPrefix[0] && p[1] == kVersionPrefix[1] && p[2] == kVersionPrefix[2];
}
constexpr bool is_version_digit(unsigned char c) {
  return c >= '0' + kFirstVersionDigit && c <= '0' + kLastVersionDigit;
}

// Signed numbers (out record steps, offset adjustments) are stored in
// sign-magnitude form: the sign in the top bit, the magnitude below.
constexpr uint32_t kSignMagnitudeBit = 0x80000000u;
constexpr int32_t from_sign_magnitude(uint32_t v) {
  return (v & kSignMagnitudeBit) ? -int32_t(v & ~kSignMagnitudeBit) : int32_t(v);
}
constexpr uint32_t to_sign_magnitude(int32_t v) {
  return v < 0 ? (uint32_t(-int64_t(v)) | kSignMagnitudeBit) : uint32_t(v);
}

// Smallest sequence (its MD5) and target lead (lead and signature intro).
constexpr size_t kMinSeqLen = 16;
constexpr size_t kMinLeadLen = 112;
// The signature header a standard delta carries: three entries, 36 bytes of
// data padded to 40.
constexpr size_t kDeltaSigLen = 104;
// The rpm-only head up to the target NEVR: magic, version, NEVR length.
constexpr size_t kRpmOnlyHeadLen = 12;

// What a delta may make its reader allocate. A NEVR, the target's lead and
// signature and the compression parameters are small by nature. The
// sequence holds a few bytes per file of the old package (seqexpand holds it
// to the installed header's file count). Everything else that the delta data
// counts (in and out records, offset adjustments, stored add data) shares a
// budget proportional to the delta file itself: records do not compress to
// a 256th of their size, so a larger claim comes from a crafted stream. The
// indata are held to the target payload that the records declare.
constexpr uint32_t kMaxNevrLen = 4096;
constexpr uint32_t kMaxTargetLeadLen = 1u << 20;
constexpr uint32_t kMaxCompParaLen = 4096;
constexpr uint32_t kMaxSeqLen = 4u << 20;
// The extension block of version 4 is charged to the same budget, three
// times its length for the tables it decodes to.
constexpr uint64_t kExtBudgetFactor = 3;
constexpr uint64_t kDataBudgetBase = 4u << 20;
constexpr uint64_t kDataBudgetPerFileByte = 256;
// The budget when the delta comes through a pipe, whose size is unknown.
constexpr uint64_t kDataBudgetUnknownSize = 256u << 20;
// The payload lengths the format can describe (32-bit cursors and lengths).
constexpr uint64_t kMaxPayloadLen = UINT32_MAX;

}  // namespace pm

#endif  // PAKMORPH_LIB_PAKMORPH_FORMAT_H_
