// Helpers shared by the unit tests.
#ifndef PAKMORPH_TESTS_UNIT_TEST_UTIL_H_
#define PAKMORPH_TESTS_UNIT_TEST_UTIL_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "fatal.h"
#include "mkdiff.h"

namespace pmtest {

using Bytes = std::vector<unsigned char>;

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes out of scope, also when an assertion failed.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

Bytes read_file(const std::string& path);
void write_file(const std::string& path, const Bytes& data);
void write_file(const std::string& path, const std::string& data);

// Runs a shell command; returns its exit status (-1 when it did not exit
// normally). Standard output is appended to *out when out is given.
int run(const std::string& cmd, std::string* out = nullptr);

// Deterministic pseudo-random bytes.
Bytes random_bytes(size_t n, unsigned seed);

// raw compressed by the stream layer's writer for code `comp`.
Bytes compress_block(const Bytes& raw, int comp);

std::string md5_hex(const Bytes& data);

// Appends one cpio newc entry as rpmbuild writes them: non-zero inode,
// mtime and device fields, upper-case hexadecimal, the name and the data
// each padded to 4 bytes. size_field is the header's file size (UINT32_MAX:
// the data's length).
void cpio_entry(Bytes& out, const std::string& name, uint32_t mode, const std::string& data,
                uint32_t size_field = UINT32_MAX);

// The bytes of a compressed stream of any kind the stream layer reads (an
// empty block gives no bytes).
Bytes decompress(const Bytes& block);

// A bzip2 stream of data whose blocks are damaged past its header: reading
// it fails once the first block is decoded.
Bytes damaged_bzip2(const Bytes& data);

Bytes concat(std::initializer_list<Bytes> parts);

// Rebuilds the new string from old, diff instructions with absolute offsets,
// the uncompressed add bytes (not used when exact) and the literal bytes.
// Fails the test, and returns what it has so far, when the instructions do
// not follow each other, leave old, or do not use up add and literal bytes.
Bytes apply_instructions(const Bytes& old, const std::vector<pm::diffinstr>& instr,
                         const Bytes& add, const Bytes& indata, bool exact);

// Lower-case hexadecimal, two digits a byte.
std::string hex(const unsigned char* p, size_t n);

// Builds (once per test binary run, cached under the build tree) a package
// with tests/fixtures/mkrpm.sh and returns its path. `args` are passed to the
// script verbatim, see its usage text.
std::string fixture_rpm(const std::string& args);

// Runs f with the fatal path turned into an exception and returns the
// message it stopped with, or "" when it returned normally.
template <class F>
std::string fatal_message(F&& f) {
  pm::ScopedFatalMode mode(pm::FatalMode::kThrowQuiet);
  try {
    f();
  } catch (const pm::FatalError& e) {
    return e.what();
  }
  return "";
}

// Paths of the built programs and of the source tree.
std::string bin_path(const std::string& program);
std::string source_path(const std::string& rel);

}  // namespace pmtest

#endif  // PAKMORPH_TESTS_UNIT_TEST_UTIL_H_
