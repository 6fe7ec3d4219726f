// pmcreate's main flow: read the old and the new package, build the old and
// the new data, diff them and write the delta.
#ifndef PAKMORPH_TOOLS_PMCREATE_CREATE_H_
#define PAKMORPH_TOOLS_PMCREATE_CREATE_H_

#include <cstdint>
#include <string>

#include "oldfiles.h"

namespace pm {

constexpr int kCompFromPayload = -1;  // "-z rpm": compress like the new payload

struct createopts {
  int verbose = 0;
  int version = 3;           // pakmorph format version digit
  bool pinfo = false;        // -p: list1 and list2 describe the old package
  bool rpmonly = false;      // -r: package-only delta
  bool self = false;         // -u: the one package is old and new
  int window = 0;            // -m: window size in units of 262144 bytes
  uint64_t memory = 0;       // --memory: bytes of data held; 0: chosen by size
  int comp = kCompFromPayload;  // delta data compression
  int addcomp = 2;           // add data compression (bzip2 by default)
  bool exact = false;        // "off" as add compression: exact copies, no add data
  int method = 0;            // -M: match-search method (MKDIFF_HASH, ...); 0 chosen by size
  prunelist prune;           // -l
  std::string seqfile;       // -s; empty when not given
  std::string list1, list2, oldname, newname, deltaname;
};

// A compression name of the command line ("bzip2", "gzip", "gzip
// rsyncable", "lzma", "xz", "uncompressed", optionally with ".digit" for the
// level) as a compression code. Stops with "unknown compression type: %s\n".
int parse_compname(const std::string& name);

// The -z argument: comp[,addcomp]. comp "" or "rpm" keeps kCompFromPayload;
// addcomp "off" sets exact.
void parse_compopt(const std::string& arg, createopts& o);

// Runs the whole flow; stops the program on any failure.
void pmcreate_run(createopts& o);

}  // namespace pm

#endif  // PAKMORPH_TOOLS_PMCREATE_CREATE_H_
