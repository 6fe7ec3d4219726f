// pmcreate's main flow: read the old and the new package, build the old and
// the new data, diff them and write the delta.
#ifndef PAKMORPH_TOOLS_PMCREATE_CREATE_H_
#define PAKMORPH_TOOLS_PMCREATE_CREATE_H_

#include <cstdint>
#include <string>

#include "addblock.h"
#include "oldfiles.h"

namespace pm {

constexpr int kCompFromPayload = -1;  // "-z rpm": compress like the new payload
// Without -z: the delta data in xz at level 6, or at an xz payload's higher
// level; in bounded memory (-m, --memory) like the payload. Every reader
// detects the delta data's kind. The add data of version 3 stays bzip2
// (classic readers decode it only as bzip2 or gzip, and gzip is larger), at
// the block size that makes it smallest (kAddBzip2Best); version 4 takes the
// smaller of that and xz (kAddSmallest).
constexpr int kCompBest = -2;

// Where a version 4 standard delta keeps the target header.
enum class headermode {
  kDiff,      // rebuilt by the records, diffed against the old package's header
  kCompress,  // rebuilt by the records from the indata, compressed with the delta data
  kFull,      // as the delta package's own header, as in version 3
};

// "diff", "compress" or "full" (--header); stops with "unknown header mode: %s\n".
headermode parse_headermode(const std::string& name);

struct createopts {
  int verbose = 0;
  int version = 3;           // pakmorph format version digit
  bool pinfo = false;        // -p: list1 and list2 describe the old package
  bool rpmonly = false;      // -r: package-only delta
  bool self = false;         // -u: the one package is old and new
  int window = 0;            // -m: window size in units of 262144 bytes
  uint64_t memory = 0;       // --memory: bytes of data held; 0: chosen by size
  int comp = kCompBest;      // delta data compression
  int addcomp = kAddSmallest;  // add data compression; kAddSmallest: kAddBzip2Best in version 3
  bool exact = false;        // "off" as add compression: exact copies, no add data
  int method = 0;            // -M: match-search method (MKDIFF_HASH, ...); 0 chosen by size
  bool strict_colors = false;  // --strict-colors: no colored file outside lib directories
  headermode header = headermode::kDiff;  // --header: version 4 standard deltas only
  prunelist prune;           // -l
  std::string seqfile;       // -s; empty when not given
  std::string list1, list2, oldname, newname, deltaname;
};

// A compression name of the command line ("bzip2", "gzip", "gzip
// rsyncable", "lzma", "xz", "uncompressed", optionally with ".digit" for the
// level) as a compression code. Stops with "unknown compression type: %s\n".
int parse_compname(const std::string& name);

// The -z argument: comp[,addcomp]. comp "" or "rpm" gives kCompFromPayload;
// addcomp left out gives bzip2, "off" sets exact.
void parse_compopt(const std::string& arg, createopts& o);

// The delta data compression for kCompBest and a new payload compressed
// with paycomp.
int best_deltacomp(int paycomp);

// Runs the whole flow; stops the program on any failure.
void pmcreate_run(createopts& o);

}  // namespace pm

#endif  // PAKMORPH_TOOLS_PMCREATE_CREATE_H_
