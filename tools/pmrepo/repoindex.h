// The records of a repository's deltas: index.json, the plan that a run (or
// each Slurm array task) works from, and the result file of one pair. The
// layout of index.json is described in doc/pmrepo.md.
#ifndef PAKMORPH_TOOLS_PMREPO_REPOINDEX_H_
#define PAKMORPH_TOOLS_PMREPO_REPOINDEX_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkgscan.h"

namespace pm::repo {

constexpr int kIndexFormat = 1;
constexpr const char* kIndexName = "index.json";
constexpr const char* kStateDir = ".pmrepo";
// An index or plan larger than this is refused before it is read.
constexpr uint64_t kMaxIndexBytes = 1ull << 30;

// Reasons of the skipped list.
constexpr const char* kNotWorthIt = "not worth it";
constexpr const char* kFailed = "failed";
constexpr const char* kNoOlder = "no older version";
constexpr const char* kNotPackage = "not a usable package";
constexpr const char* kNoResult = "no result";

// A package as the index names it.
struct pkgref {
  std::string name, epoch, version, release, arch;
  bool source = false;
  std::string file;    // the package's file name
  std::string path;    // where it was read (plans and results only)
  uint64_t size = 0;
  std::string sha256;

  static pkgref of(const pkginfo& p);
  std::string evr() const;
  std::string nevr() const;
  std::string nevra() const;
};

// The options that change a delta's bytes; a delta made under other ones is
// made again.
struct deltaopts {
  bool rpmonly = false;
  std::string compression;  // pmcreate -z, "" when not given
  int window = 0;           // pmcreate -m
  int version = 3;          // pmcreate -V
  std::string memory;       // pmcreate --memory, "" when not given
  bool operator==(const deltaopts&) const = default;
  std::string kind() const { return rpmonly ? "rpm-only" : "standard"; }
};

// One (old, new) pair and what became of it.
struct pairrec {
  pkgref oldp, newp;
  std::string delta_file;  // file name in the output directory
  std::string status;      // "made", or a reason of the skipped list
  uint64_t delta_size = 0;
  std::string delta_sha256;
  std::string sequence;    // the text pmrestore -s checks
  std::string message;     // why it failed (one line)
};

// A package that is in no pair: only in the new snapshot, or unreadable.
struct loneskip {
  std::optional<pkgref> pkg;
  std::string path;  // for unreadable files
  std::string reason;
  std::string message;
};

struct repoindex {
  deltaopts opts;
  double max_ratio = 0.75;
  int count = 1;
  std::vector<pairrec> pairs;     // made and skipped pairs
  std::vector<loneskip> lone;
};

// What a run (or every task of a Slurm array) works from.
struct repoplan {
  repoindex base;                 // options, kept pairs, lone skips
  std::vector<pairrec> todo;      // pairs to make (status empty)
  std::vector<std::string> stale; // delta files of the previous index to remove
  int tasks = 1;                  // Slurm array size; todo[i] is task i % tasks's
};

// Serialisation. Writers produce the same bytes for the same records; readers
// stop the program with "%s: bad index: <reason>" on anything malformed,
// including file names that are not plain names.
std::string index_to_text(const repoindex& ix);
repoindex index_from_text(const std::string& text, const std::string& what);
std::string plan_to_text(const repoplan& plan);
repoplan plan_from_text(const std::string& text, const std::string& what);
std::string result_to_text(const pairrec& r, const deltaopts& opts);
// False when the result was made under other options or is malformed.
bool result_from_text(const std::string& text, const deltaopts& opts, pairrec* out);

// The delta's file name for a pair: "name-OLDEVR_NEWEVR.arch.pmr".
std::string delta_filename(const pkginfo& oldp, const pkginfo& newp);

// Writes the file through a temporary file beside it, renamed over it once
// written and synced. Stops the program on failure, leaving the old file.
void write_atomic(const std::string& path, const std::string& text);
// Reads a whole file of at most `cap` bytes; false when it does not exist.
// Stops the program on a read error or a larger file.
bool read_small_file(const std::string& path, uint64_t cap, std::string* out);

}  // namespace pm::repo

#endif  // PAKMORPH_TOOLS_PMREPO_REPOINDEX_H_
