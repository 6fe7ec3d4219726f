// The extensions of a version 4 delta: one counted block in the delta data
// stream holding entries `type (4) | length (4) | body`, in ascending type
// order, each type at most once. doc/format.md describes the bodies.
#ifndef PAKMORPH_LIB_PAKMORPH_EXT_H_
#define PAKMORPH_LIB_PAKMORPH_EXT_H_

#include <cstdint>
#include <span>
#include <vector>

#include "pakmorph.h"

namespace pm {

enum ext_type : uint32_t {
  kExtSourceMembers = 1,  // old compressed files expanded in the source payload
  kExtTargetMembers = 2,  // new compressed files that the records give expanded
  kExtTargetHeader = 3,   // the target header (its body is kept as stored)
};

// The extension block of pm, entries in ascending type order; empty when
// pm has no extension.
std::vector<unsigned char> ext_encode(const pakmorph& pm);

// Fills pm's extension fields from the block, or stops the program with
// "<name>: corrupt delta: ..." when it is malformed or names an unknown type.
void ext_decode(std::span<const unsigned char> block, pakmorph& pm, const char* name);

// Checks the member tables against the record lengths read after them (the
// source and output lengths); stops the program as ext_decode does.
void ext_check_members(const pakmorph& pm, const char* name);

// The length of the source's archive as stored (the canonical payload, or
// the old header and payload of an rpm-only delta): the source length
// without an old header behind it (extension 3), with every source member
// back at its stored size. The reader checked it to be >= 0.
uint64_t canonical_source_len(const pakmorph& pm);

}  // namespace pm

#endif  // PAKMORPH_LIB_PAKMORPH_EXT_H_
