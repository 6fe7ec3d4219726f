// pmmerge: reads a chain of deltas, checks that each applies to the target of
// the one before, links them and writes the combined delta.
#ifndef PAKMORPH_TOOLS_PMMERGE_MERGE_H_
#define PAKMORPH_TOOLS_PMMERGE_MERGE_H_

#include <memory>
#include <string>
#include <vector>

#include "combine.h"
#include "pakmorph.h"

namespace pm {

// Runs pmmerge on the command line. Returns 0 after the output was written;
// every failure stops through fatal() with the program's message. Safe to
// call more than once in one process (tests).
int merge_main(int argc, char** argv);

// The two compression choices of -z; a *_default member means "keep the
// default" (the last delta's file compression, the detected add-data one).
struct compchoice {
  bool file_default = true;
  int file = 0;
  bool add_default = true;
  int add = 0;
};
// Parses a -z argument (null: no -z). Stops with "unknown compression type:
// %s\n" for a name it does not know.
compchoice parse_compchoice(const char* arg);

// The compression code of a delta's add data (pakmorph_addcomp).
int detect_addcomp(const pakmorph& pm);

// The header of the chain's first old package (-O), for a first delta whose
// target header is diffed against it; name says where it came from.
struct firstold {
  std::vector<unsigned char> image;
  std::string name;
};

// Checks that d applies to the chain's last delta and links it behind it
// (expanding its sequence and closing its offset adjustments for standard
// deltas). Stops with the chain messages. first (may be null) is the first
// delta's old header, needed when that delta's target header is diffed
// against it and a delta follows.
void link_delta(deltachain& chain, std::unique_ptr<chaindelta> d, const firstold* first = nullptr);

// Folds a "no diff" delta into the chain's last delta after checking that it
// applies there; stops with "no diff pakmorph must not be first\n" on an
// empty chain.
void fold_nodiff(deltachain& chain, const pakmorph& nodiff);

// For a standard delta linked behind another: checks the stored offset
// adjustments against the canonical payload ("bad offadjs\n") and builds the
// segments, closed up to the trailer entry.
void close_offadjs(chaindelta& d);

// -S: brings pm's stored lead and signature (and so its target MD5 and size)
// in line with the package at path ("-" = standard input).
void take_lead_from(pakmorph& pm, const char* path);

// Recompresses pm's add data with comp; stops with "could not re-compress
// add data\n".
void recompress_addblk(pakmorph& pm, int comp);

// d's combined add data, kept in the chain's pages (combine_early),
// compressed as kAddSmallest chooses into d.pm.addblk (nothing to do when
// there are none).
void compress_addblk_smallest(chaindelta& d);

}  // namespace pm

#endif  // PAKMORPH_TOOLS_PMMERGE_MERGE_H_
