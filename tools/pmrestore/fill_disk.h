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

namespace pm {

constexpr int kMaxOpenFiles = 50;

// Closes every cached file and forgets which sequence entry used which: the
// start of a run (entries and files of an earlier run are no longer valid).
void file_cache_reset();

// Digests every cached file to its end, stops the program when one differs
// from its header's digest, then resets the cache: the end of a run, before
// its result is accepted.
void file_cache_finish();

// Number of installed files open in the cache (for tests).
int file_cache_size();

}  // namespace pm

#endif  // PAKMORPH_TOOLS_PMRESTORE_FILL_DISK_H_
