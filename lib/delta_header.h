// The target header of a version 4 standard delta, carried by the records
// instead of as the delta package's own header (extension 3 of the delta
// data, doc/format.md):
//
// - the records' output starts with the target header image (`targethdrlen`
//   bytes), which the applier writes uncompressed, as for rpm-only deltas;
// - the source ends with the old package's header image when the extension
//   names one (`oldlen` bytes after the canonical payload), so that the new
//   header is diffed against the old one; with `oldlen` 0 the new header is
//   carried in the indata and compressed with the delta data;
// - the delta package shows a reduced header (delta_package_header) that
//   still names the target for rpm.
//
// An applier rebuilds the old header image from the old package file or,
// in installed mode, from the header in rpm's database
// (header_from_installed), and proves it by the MD5 the extension holds.
#ifndef PAKMORPH_LIB_DELTA_HEADER_H_
#define PAKMORPH_LIB_DELTA_HEADER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pakmorph.h"
#include "rpmhead.h"

namespace pm {

// The body of extension 3: old header length, then its MD5 (zeros when the
// length is 0).
struct targethdr_ext {
  uint32_t oldlen = 0;
  unsigned char oldmd5[16] = {};
};
constexpr size_t kTargetHdrExtLen = 20;

std::vector<unsigned char> targethdr_encode(const targethdr_ext& t);
// False when the body does not have the extension's size.
bool targethdr_decode(std::span<const unsigned char> body, targethdr_ext& t);

// The extension of pm (pm.targethdr parsed), or nullopt when pm has none.
// pm must have passed the reader's checks (targethdr_check).
std::optional<targethdr_ext> pakmorph_targethdr(const pakmorph& pm);

// The reader's checks of extension 3 against the rest of the record: only
// in the standard form, a target header in the records (targethdrlen > 0, at
// most the output length), an old header no longer than the source. Stops
// the program with "<name>: corrupt delta: ..." otherwise.
void targethdr_check(const pakmorph& pm, const char* name);

// The length of the source before the old header: the canonical payload
// (pm.outlen without an extension 3).
uint32_t pakmorph_canonlen(const pakmorph& pm);

// Proves that image is the old header the delta was made against: its length
// and MD5 match the extension's. Stops with one line naming the delta and
// what differs when they do not.
void targethdr_prove_old(const pakmorph& pm, const targethdr_ext& t,
                         std::span<const unsigned char> image, const char* where);

// The header image that rpm signed, rebuilt from a header out of rpm's
// database: rpm keeps the package's header as the immutable region (tag 63)
// at the start of the database header and adds its own entries behind it, so
// the region's index entries and data, with counts of their own, are the
// original image. A header that is its own region (a package's header)
// comes back unchanged. Nullopt when h has no such region.
std::optional<std::vector<unsigned char>> header_from_installed(const rpmheader& h);

// The header that a version 4 standard delta shows as its package header:
// the target header's identity and description (name, epoch, version,
// release, arch, os, summary, description, group, license, source rpm, build
// data, payload format and compression ...) in a region of their own, without
// the file lists, digests, dependencies and changelog. rpm reads it as the
// target (`rpm -qp`, `rpm -qpi`). Stops with "bad header\n" when full cannot
// be read.
std::unique_ptr<rpmheader> delta_package_header(const rpmheader& full);

}  // namespace pm

#endif  // PAKMORPH_LIB_DELTA_HEADER_H_
