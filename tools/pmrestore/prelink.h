// Executables changed by the system's prelink tool: recognising them, and
// getting back their contents from before prelinking.
#ifndef PAKMORPH_TOOLS_PMRESTORE_PRELINK_H_
#define PAKMORPH_TOOLS_PMRESTORE_PRELINK_H_

#include <cstddef>

namespace pm {

// Path of the system's prelink tool. pmrestore's own is fixed at build time;
// a test build links a different definition ahead of the library's.
const char* prelink_tool();

// 1 when the file open at fd is an ELF file (32 or 64 bit, either byte order)
// with a section named ".gnu.prelink_undo", else 0. head holds the file's
// first len bytes (at least 52, 64 for 64-bit files, or the answer is 0); the
// section tables are read from fd with positioned reads, each one checked
// against the file's size first, so a damaged file can only give 0.
int is_prelinked(int fd, const unsigned char* head, size_t len);

// Runs the prelink tool in undo mode on path into a new temporary file and
// returns a read-only descriptor of it; the file's name is already removed.
// The tool's exit status is not examined: a failed undo leaves the file
// empty or short, which the reader notices. Stops the program when the tool
// is missing or the temporary file cannot be made, run or opened.
int prelink_undo(const char* path);

}  // namespace pm

#endif  // PAKMORPH_TOOLS_PMRESTORE_PRELINK_H_
