// pmrestore's entry: the command line, the choice of mode, the checks that the
// old package is the one a delta was made from, and the info report.
#ifndef PAKMORPH_TOOLS_PMRESTORE_RESTORE_H_
#define PAKMORPH_TOOLS_PMRESTORE_RESTORE_H_

#include <cstdio>

#include "blockstore.h"
#include "pakmorph.h"

namespace pm {

// One run of pmrestore as its command line describes it.
struct restore_request {
  enum class Check { kNone, kFull, kSize };
  Check check = Check::kNone;  // -c, -C
  bool nowrite = false;        // -c, -C, -s: nothing is written
  bool info = false;           // -i
  bool seqmode = false;        // -s: `delta` is a sequence
  int verbose = 0;
  int progress = 0;
  const char* oldrpm = nullptr;  // -r
  const char* arch = nullptr;    // -a
  const char* dbpath = nullptr;  // -D: the package database's directory (inside -R's)
  const char* root = nullptr;    // -R: the installed system's root directory
  const char* delta = nullptr;   // the delta (or sequence)
  const char* out = nullptr;     // the new package ("-" = standard output) when writing
};

// Runs pmrestore on the command line. Returns 0 when the run succeeded (new
// package written and verified, old package usable, report printed); every
// failure stops through fatal() with the program's message. Safe to call more
// than once in one process (tests).
int restore_main(int argc, char** argv);
// The same with a block store that the caller owns (a test that lowers its
// core_limit or looks at its counters afterwards).
int restore_main(int argc, char** argv, blockstore& bs);

// Runs one request with its own block store. Holds no state outside r and bs,
// so that runs with stores of their own can go on side by side in threads
// (messages and the fatal path are still the process's).
int restore_run(const restore_request& r, blockstore& bs);

// The compression code of the add data (pakmorph_addcomp).
int addblk_compression(const pakmorph& pm);

// Prints the info report (-i) of a delta read with pakmorph_read to out.
void print_info(FILE* out, const pakmorph& pm);

}  // namespace pm

#endif  // PAKMORPH_TOOLS_PMRESTORE_RESTORE_H_
