// The isoshard commands. Each returns 0 when done and stops the program with
// a one-line message (exit status 1) on any failure. A path of "-" is
// standard input for files read and standard output for files written.
#ifndef PAKMORPH_TOOLS_ISOSHARD_COMMANDS_H_
#define PAKMORPH_TOOLS_ISOSHARD_COMMANDS_H_

#include <cstdint>

namespace pm {

// Splits the image into the shard file; the package files stay in the image.
int cmd_make(const char* iso, const char* pmsh);
// Lists the packages recorded in a shard file.
int cmd_list(const char* pmsh);
// Lists the packages found in an image, as make would record them.
int cmd_listiso(const char* iso);
// Rebuilds the image from the shard file and the package files in dir, each
// named like its list line's "off:len" field.
int cmd_assemble(const char* pmsh, const char* dir, const char* iso);
// Writes the shard's bytes into an image file that already holds the package
// files at their places, checks each package in place, cuts the file to the
// image's length; with whole_md5, prints the image's MD5.
int cmd_fill(const char* pmsh, const char* iso, bool whole_md5);
// Copies the byte range "off:len" of the image into rpm.
int cmd_extract(const char* iso, const char* range, const char* rpm);

// Parses the "off:len" form: exactly 10 hexadecimal digits, ':', 8 digits.
bool parse_range(const char* s, uint64_t& off, uint32_t& len);

}  // namespace pm

#endif  // PAKMORPH_TOOLS_ISOSHARD_COMMANDS_H_
