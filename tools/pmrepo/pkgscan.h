// Finding packages in directory trees and reading what pairing needs: the
// identity from the package header, the file's size and SHA-256.
#ifndef PAKMORPH_TOOLS_PMREPO_PKGSCAN_H_
#define PAKMORPH_TOOLS_PMREPO_PKGSCAN_H_

#include <cstdint>
#include <string>
#include <vector>

namespace pm::repo {

// One package file and its identity.
struct pkginfo {
  std::string path;     // as found: the operand, or operand + relative path
  std::string name, epoch, version, release, arch;  // epoch "" when absent
  bool source = false;  // a source package (no SOURCERPM tag); arch is "src"
  uint64_t size = 0;
  std::string sha256;   // lower-case hexadecimal
  int64_t mtime_ns = 0;

  // "name-[epoch:]version-release", the NEVR pmrestore checks.
  std::string nevr() const;
  // nevr() + "." + arch.
  std::string nevra() const;
  // "[epoch:]version-release".
  std::string evr() const;
  // The last path component.
  std::string filename() const;
};

// A file that was found but could not be used as a package.
struct scanerror {
  std::string path;
  std::string message;  // one line, no newline
};

// Digests already known for files that have not changed since (same path,
// size and modification time); looked up before a file is read again.
struct digestcache {
  struct entry {
    uint64_t size;
    int64_t mtime_ns;
    std::string sha256;
  };
  std::vector<std::pair<std::string, entry>> entries;  // sorted by path
  const entry* find(const std::string& path) const;
  void add(const std::string& path, entry e);
  void sort();
};

struct scanresult {
  std::vector<pkginfo> packages;  // in the order of the operands, then by path
  std::vector<scanerror> errors;
};

// Lists the regular files ending in ".rpm" below each directory operand
// (recursively, symbolic links to files followed, to directories not) and
// takes file operands as they are; then reads every file's identity and
// digest with up to `jobs` threads. An operand that does not exist stops the
// program ("%s: No such file or directory").
scanresult scan_packages(const std::vector<std::string>& operands, int jobs,
                         const digestcache* cache);

// Reads one package's identity and digest; false with a one-line reason.
bool read_pkginfo(const std::string& path, pkginfo* out, std::string* why,
                  const digestcache* cache);

// rpm's ordering of (epoch, version, release): <0, 0, >0. A missing epoch is 0.
// T has the members epoch, version and release.
int evrcmp(const std::string& ea, const std::string& va, const std::string& ra,
           const std::string& eb, const std::string& vb, const std::string& rb);
template <typename T>
int evrcmp(const T& a, const T& b) {
  return evrcmp(a.epoch, a.version, a.release, b.epoch, b.version, b.release);
}

// True when the text is safe as part of a file name and on a terminal:
// letters, digits and "._+~^" (and '-' in a package name), not empty, not
// starting with '.' or '-', at most 255 bytes.
bool safe_label(const std::string& s, bool is_name = false);

// True for "" (no epoch) and for 1 to 10 decimal digits.
bool epoch_ok(const std::string& e);

// SHA-256 of a whole file as lower-case hexadecimal; false on a read error.
bool file_sha256(const std::string& path, std::string* hex, uint64_t* size);

std::string hexstr(const unsigned char* p, size_t n);

}  // namespace pm::repo

#endif  // PAKMORPH_TOOLS_PMREPO_PKGSCAN_H_
