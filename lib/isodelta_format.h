// The delta ISO's constants, shared by pmisocreate (writer) and pmisorestore
// (reader). The layout is described in doc/isodelta.md.
#ifndef PAKMORPH_LIB_ISODELTA_FORMAT_H_
#define PAKMORPH_LIB_ISODELTA_FORMAT_H_

#include <cstddef>
#include <cstdint>

namespace pm {

// "PMDI" and a 32-bit big-endian version, both outside the compressed stream.
constexpr unsigned char kIsoDeltaMagic[4] = {'P', 'M', 'D', 'I'};
constexpr uint32_t kIsoDeltaMagicWord = 0x504d4449u;
// Version 3 is written when a record of the coded type (below) may occur,
// version 2 otherwise, so that images without such payloads give the same
// file as before and a reader that does not know the coded record refuses
// the file by its version rather than in the middle of it.
constexpr uint32_t kIsoDeltaVersion = 2;        // written without coded records
constexpr uint32_t kIsoDeltaCodedVersion = 3;   // written when there may be some
constexpr uint32_t kIsoDeltaLastVersion = 3;    // newest read
constexpr uint32_t kIsoDeltaFirstVersion = 1;   // read the same as version 2

// A segment whose length is this value is a package record.
constexpr uint32_t ISODIFF_PACKAGE = 0xffffffffu;
// Copy record offsets: bit 31 set means backwards by the low 31 bits.
constexpr uint32_t kIsoDeltaBackwards = 0x80000000u;

// Package record types (the first byte of a record's key): the payload
// stored in full, unchanged from the old image, or any other value: a diff
// whose type byte carries the compression that rebuilds the payload.
constexpr int ISODIFF_TYPE_STORED = 0xff;
constexpr int ISODIFF_TYPE_UNCHANGED = 0xfe;

// The type byte of a diff record: compression kind in the low four bits,
// level in the high four.
constexpr int isodiff_type_of(int code) {
  return ((code & 0xff) | (((code >> 8) & 0xff) << 4)) & 0xff;
}
constexpr int isodiff_code_of(int type) { return (type & 15) + 256 * (type >> 4); }

// A diff record whose compression the type byte cannot hold (a level above
// 15, as zstd's, or encoder settings beyond the level, as multithreaded xz
// or zstd payloads have): the type byte is this value (kind 13, which does
// not exist) and the key is followed by the compression code (32 bits: kind
// + 256 × level) and the settings (a length byte, then that many bytes of
// text: the compression parameters of format.md).
constexpr int ISODIFF_TYPE_CODED = 0xfd;
constexpr size_t kIsoMaxParamsLen = 32;

// Whether the type byte holds code; every code of the formats before the
// coded record does.
constexpr bool isodiff_type_fits(int code) {
  return (code & 0xff) < 16 && ((code >> 8) & 0xff) < 16 && !(code >> 16) &&
         isodiff_type_of(code) < ISODIFF_TYPE_CODED;
}

// What a delta ISO may make its reader allocate and write. Tables (the old
// layout, segments and copy records) and add blocks share a budget
// proportional to the delta file (tables do not compress to a 256th of
// their size). Stored payloads are compressed data, which does not shrink
// in the delta's stream either. The new image may be at most
// kMaxImageGrowth times the old one plus what the budget allows, and the
// payloads rebuilt by diffs (before their compression) kMaxPayloadGrowth
// times: more than that is not a new version of the old image.
constexpr uint64_t kIsoBudgetBase = 4u << 20;
constexpr uint64_t kIsoBudgetPerFileByte = 256;
constexpr uint64_t kMaxImageGrowth = 4;
constexpr uint64_t kMaxPayloadGrowth = 64;

}  // namespace pm

#endif  // PAKMORPH_LIB_ISODELTA_FORMAT_H_
