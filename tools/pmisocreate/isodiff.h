// Writing a delta ISO: the stripped images (everything but the package
// payloads), the image diff cut into segments at the package positions, and
// one package record per new payload (stored in full, unchanged, or a diff of
// the uncompressed payloads with the compression that rebuilds it).
//
// Delta ISO layout: "PMDI", version 2 or 3 (32-bit big-endian), then one bzip2
// stream holding the old layout, the image diff block, its segment data and
// the MD5 of the new image. See tools/pmisorestore for the reader.
#ifndef PAKMORPH_TOOLS_PMISOCREATE_ISODIFF_H_
#define PAKMORPH_TOOLS_PMISOCREATE_ISODIFF_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "cfile.h"
#include "isodelta_format.h"
#include "isoscan.h"
#include "mkdiff.h"
#include "util.h"

namespace pm {

struct segment {
  uint32_t copies;  // copy records applied first
  uint32_t len;     // literal bytes, ISODIFF_PACKAGE, or 0 (nothing; last segment only)
  uint32_t where;   // literal: offset in the new string; package: new entry index
};

struct copyrec {
  uint32_t delta;   // from the previous copy's end; bit 31: backwards
  uint32_t len;
};

// True when entry i starts a payload of its own (entries at the offset of the
// one before are the same file listed again). The terminator always is.
bool iso_distinct(const std::vector<iso_entry>& entries, int count, int i);

// Reads the pieces of the image between the payloads of `entries` (count
// entries plus the terminator, sorted) into *out and returns their total
// length; fills piece_off/piece_len of the distinct entries and of the
// terminator (whose off becomes the image length). Stops on overlapping
// payloads, an image too short or a stripped size above 2^31-1.
uint32_t strip_iso(FILE* fp, std::vector<iso_entry>& entries, int count, malloc_bytes* out);

// Cuts the diff instructions at the package positions of `entries` (null or
// count 0 for a payload diff, which has none).
void split_instructions(const std::vector<diffinstr>& instr, const std::vector<iso_entry>* entries,
                        int count, std::vector<segment>* segs, std::vector<copyrec>* copies);

// The delta stream and what the package records need while it is written.
struct isodiff_out {
  cfile* delta = nullptr;
  FILE* oldfp = nullptr;
  FILE* newfp = nullptr;
  const std::vector<iso_entry>* old_entries = nullptr;
  int old_count = 0;
  double new_total = 0;  // bytes of the new image accounted for so far
  double out_total = 0;  // bytes of delta written so far
  int method = 0;        // match-search method of every diff; 0: chosen by size
  // Bytes of payload data a payload diff may hold (bounded diff, see
  // diff/bounded.h); 0: in memory unless the payloads would not fit.
  uint64_t memory = 0;
};

// Writes a diff block relating old to new_, then its segment data. `old` is
// released once the diff is computed. With entries (the image diff) package
// segments become package records and md5 is fed with the whole new image;
// without (a payload diff) md5 is null.
void write_isodiff(isodiff_out& out, malloc_bytes old, uint32_t oldlen, const unsigned char* new_,
                   uint32_t newlen, const std::vector<iso_entry>* new_entries, int new_count,
                   md5_ctx* md5);

// Writes the package record of new entry n and prints its report line.
void write_rpmrecord(isodiff_out& out, const iso_entry& n, md5_ctx* md5);

// Whether any distinct payload of `entries` has a compression that only the
// coded record type can carry (by its stored bytes' kind and its header's
// flags), so that the delta is written as version 3.
bool isodiff_may_code(FILE* fp, const std::vector<iso_entry>& entries, int count);

// Big-endian number into the delta stream; perror("bzwrite") and stop.
void put32(cfile* f, uint32_t v);

}  // namespace pm

#endif  // PAKMORPH_TOOLS_PMISOCREATE_ISODIFF_H_
