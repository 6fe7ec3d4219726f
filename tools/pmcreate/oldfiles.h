// Old-file selection for standard deltas: the walk over the old package's
// cpio payload that keeps only the files an installed system can give back,
// writes them to the old data in canonical form, and records the sequence
// (which files, in which order, and an MD5 over their identity) and the
// offset adjustments between the old data and the old payload.
#ifndef PAKMORPH_TOOLS_PMCREATE_OLDFILES_H_
#define PAKMORPH_TOOLS_PMCREATE_OLDFILES_H_

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cfile.h"
#include "databuf.h"
#include "pakmorph.h"
#include "pkglist.h"
#include "rpmhead.h"
#include "util.h"

namespace pm {

// ---- prune list (-l) ----
struct prunelist {
  std::vector<std::string> names;
};

// Reads one name per line (ended by a newline, a zero byte or the end of the
// file), drops one leading "/" or else one leading "./", ignores names that
// are then empty. Stops with perror(path) when the file cannot be opened.
prunelist readprunelist(const char* path);
bool ispruned(const prunelist& pl, std::string_view name);

// ---- the sequence ----
struct seqstate {
  int last = -1;      // last index added
  int first = 0;      // first index of the current run
  std::vector<unsigned char> nibbles;  // packed high half first
  size_t nnibbles = 0;
};

// Records the next used file index; seqadd(s, -1) ends the sequence.
void seqadd(seqstate& s, int index);
// Appends one number: 3-bit groups, least significant first, one nibble
// each with 8 added while more groups follow.
void seqnum(seqstate& s, uint32_t value);
// The encoded file order, (nnibbles + 1) / 2 bytes.
std::vector<unsigned char> seqbytes(const seqstate& s);

// ---- offset adjustments ----
// Tracks where the old data and the old payload part company. pos is the
// payload position in old-data coordinates; mark is the old-data length at
// the previous adjustment.
struct offadjstate {
  uint64_t mark = 0;
  int64_t pos = 0;
  std::vector<offadj> adjs;
};
// Called for a used entry that starts at payload position s.pos while the
// old data holds oldlen bytes; records the pair(s) when the two differ and
// re-bases s.pos to oldlen.
void offadj_record(offadjstate& s, uint64_t oldlen);

// ---- the old header's file data ----
// May be moved but not copied: index points into names.
struct oldfiles {
  std::vector<std::string> names;  // full names as in the header
  std::optional<std::vector<uint32_t>> flags, sizes, modes, rdevs, verifyflags, colors;
  std::optional<std::vector<const char*>> md5s, linktos;
  int digestalgo = 1;
  uint32_t prefcolor = 0;  // preferred_color of the header's arch
  // First index of each name without one leading "/".
  std::unordered_map<std::string_view, int> index;
};

// Takes the file list and per-file arrays from h (which must outlive the
// result). Stops with "Unknown digest type: %d\n".
void oldfiles_from_header(const rpmheader* h, oldfiles& of);
// Builds of.index from of.names (done by oldfiles_from_header).
void oldfiles_index(oldfiles& of);

// ---- the walk ----
struct walkstats {
  int seen = 0, skipped = 0;
  int notfound = 0, pruned = 0, unpatched = 0, badsize = 0, fileflags = 0, verifyflags = 0,
      colored = 0;
};

struct walkinput {
  const oldfiles* files = nullptr;
  const prunelist* prune = nullptr;         // null or empty: nothing pruned
  const std::vector<rpmlfile>* list1 = nullptr;  // both set with -p
  const std::vector<rpmlfile>* list2 = nullptr;
  // Colored files outside lib directories are never used, even of the
  // colour rpm prefers for the package's arch (the classic rule).
  bool strict_colors = false;
  int verbose = 0;
  FILE* vout = stdout;
};

struct walkoutput {
  md5_ctx seqmd5;
  seqstate seq;
  offadjstate adj;
  walkstats stats;
};

// Walks the cpio archive read from `in` up to its trailer, appending the
// canonical archive of the used entries to old. out.seqmd5 must have been
// initialised; the sequence is ended (seqadd -1) but the MD5 not finished.
void cpio_walk(cfile* in, const walkinput& w, databuf& old, walkoutput& out);

// The statistics lines, as printed at the end of the walk.
void print_walkstats(FILE* f, const walkstats& st);

}  // namespace pm

#endif  // PAKMORPH_TOOLS_PMCREATE_OLDFILES_H_
