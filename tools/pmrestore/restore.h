// pmrestore's entry: the command line, the choice of mode, the checks that the
// old package is the one a delta was made from, and the info report.
#ifndef PAKMORPH_TOOLS_PMRESTORE_RESTORE_H_
#define PAKMORPH_TOOLS_PMRESTORE_RESTORE_H_

#include <cstdio>

#include "pakmorph.h"

namespace pm {

// Runs pmrestore on the command line. Returns 0 when the run succeeded (new
// package written and verified, old package usable, report printed); every
// failure stops through fatal() with the program's message. Safe to call more
// than once in one process (tests): all program-wide state is reset.
int restore_main(int argc, char** argv);

// The compression code of the add data, detected from its first bytes
// (bzip2 when nothing else is recognised).
int addblk_compression(const pakmorph& pm);

// Prints the info report (-i) of a delta read with pakmorph_read to out.
void print_info(FILE* out, const pakmorph& pm);

}  // namespace pm

#endif  // PAKMORPH_TOOLS_PMRESTORE_RESTORE_H_
