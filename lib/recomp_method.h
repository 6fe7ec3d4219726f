// How a compressed file inside a payload is rebuilt: its kind and the exact
// settings of the compressor that reproduces it, packed in one word of the
// delta (kind | engine << 8 | level << 16 | extra << 24).
#ifndef PAKMORPH_LIB_RECOMP_METHOD_H_
#define PAKMORPH_LIB_RECOMP_METHOD_H_

#include <cstddef>
#include <cstdint>

namespace pm {

enum member_kind : uint32_t { kMemberGzip = 1, kMemberBzip2 = 2, kMemberXz = 3, kMemberBitcode = 4 };

enum member_engine : uint32_t {
  kEngineZlib = 1,     // gzip: zlib's raw deflate; extra = memLevel
  kEngineGzip = 2,     // gzip: the system's gzip program, `-n -<level>`
  kEngineLibbz2 = 1,   // bzip2: level = block size
  kEngineLiblzma = 1,  // xz: level = preset; extra = extreme | check << 1
  kEngineBitstream = 1,  // LLVM bitcode: the token form of bitstream.h
};

constexpr uint32_t kXzExtreme = 1;

constexpr uint32_t member_method(uint32_t kind, uint32_t engine, uint32_t level, uint32_t extra) {
  return kind | engine << 8 | level << 16 | extra << 24;
}
constexpr uint32_t method_kind(uint32_t m) { return m & 0xff; }
constexpr uint32_t method_engine(uint32_t m) { return (m >> 8) & 0xff; }
constexpr uint32_t method_level(uint32_t m) { return (m >> 16) & 0xff; }
constexpr uint32_t method_extra(uint32_t m) { return m >> 24; }

// The smallest stored gzip member header: magic, method, flags, time, xfl, os.
constexpr size_t kGzipHeaderLen = 10;
constexpr size_t kGzipTrailerLen = 8;
// The most parameter bytes (a stored gzip header with its name) a member has.
constexpr uint32_t kMaxMemberParams = 1u << 16;

// Whether a source member kind is one the applier expands.
constexpr bool member_kind_valid(uint32_t kind) {
  return kind == kMemberGzip || kind == kMemberBzip2 || kind == kMemberXz || kind == kMemberBitcode;
}

// Whether a target member's method and parameters (their length and, for
// gzip, the header bytes) describe a rebuild this version knows.
bool member_method_valid(uint32_t method, const unsigned char* params, size_t paramlen);

}  // namespace pm

#endif  // PAKMORPH_LIB_RECOMP_METHOD_H_
