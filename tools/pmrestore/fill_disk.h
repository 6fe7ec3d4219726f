// The installed-files filler's cache of open files (fillblock_disk itself is
// declared in installed.h).
//
// fillblock_disk keeps at most kMaxOpenFiles installed files open, each with
// the position its next read starts at, so that reading a file block after
// block needs no seek; the least recently used one is closed first. Each
// file's contents are checked against the header's digest as they are read
// (see fill_disk.cc).
#ifndef PAKMORPH_TOOLS_PMRESTORE_FILL_DISK_H_
#define PAKMORPH_TOOLS_PMRESTORE_FILL_DISK_H_

#include <memory>

namespace pm {

constexpr int kMaxOpenFiles = 50;

// The open files of one run (opaque; see fill_disk.cc), owned by its block
// store.
struct disk_cache;
struct disk_cache_free {
  void operator()(disk_cache* c) const;
};
using disk_cache_ptr = std::unique_ptr<disk_cache, disk_cache_free>;
disk_cache_ptr make_disk_cache();

struct blockstore;

// Closes every cached file and forgets which sequence entry used which: the
// start of a run (entries and files of an earlier run are no longer valid).
void file_cache_reset(blockstore& bs);

// Digests every cached file to its end, stops the program when one differs
// from its header's digest, then resets the cache: the end of a run, before
// its result is accepted.
void file_cache_finish(blockstore& bs);

// Number of installed files open in the cache (for tests).
int file_cache_size(const blockstore& bs);

}  // namespace pm

#endif  // PAKMORPH_TOOLS_PMRESTORE_FILL_DISK_H_
