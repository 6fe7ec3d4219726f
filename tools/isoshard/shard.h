// The shard file of isoshard and the record kept per package file.
//
// A shard file holds everything of an image except its package files:
//
//   "PMSH"                      magic
//   version                     32-bit big-endian: 2 (1 is read too; 0 is refused;
//                               3 and above read like 2)
//   one gzip stream (nothing else is accepted):
//     image size                64-bit big-endian (version 2 only)
//     n                         32-bit big-endian
//     n records, offsets strictly rising, files not overlapping:
//       offset                  64-bit big-endian, byte offset in the image
//       length                  32-bit big-endian, at least 112
//       key length k            32-bit big-endian, counting the terminating zero
//       key                     k bytes, zero-terminated
//       lead/signature MD5      16 bytes
//       signature MD5           16 bytes (the package's own header+payload digest)
//     the image's other bytes   before, between and after the packages, in order
//                               (version 2: exactly image size minus the packages)
//     image MD5                 16 bytes, of the whole image (version 2 only)
//
// Together with the package files (named "%010llx:%08x" by offset and length)
// a shard rebuilds the image byte for byte.
#ifndef PAKMORPH_TOOLS_ISOSHARD_SHARD_H_
#define PAKMORPH_TOOLS_ISOSHARD_SHARD_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cfile.h"
#include "isoscan.h"
#include "outfile.h"
#include "rpmpkg.h"
#include "util.h"

namespace pm {

constexpr unsigned char kShardMagic[4] = {'P', 'M', 'S', 'H'};
constexpr uint32_t kShardVersion = 2;
// The first version: no image size, no image digest.
constexpr uint32_t kShardVersionNoDigest = 1;
// Keys are "name.arch[.suffix]" with name and arch of at most 256 bytes each
// (longer ones become "unknown"): 520 bytes with the zero byte.
constexpr uint32_t kMaxShardKeyLen = 1024;
// The smallest package file: lead and an empty signature header intro.
constexpr uint32_t kMinPackageLen = 112;
// Every command moves data in chunks of this size.
constexpr size_t kShardChunk = 8192;

// Length of lead plus signature header (data store padded to 8) from the
// package's first 112 bytes: 112 + 16 * entries + padded store length.
uint64_t leadsig_len(const unsigned char* first112);

// The scan visitor that builds one shard_entry per package file ending in
// ".rpm" or ".spm". The returned visitor owns the package buffer that it
// reuses for every file of the scan. Damaged packages stop the program with a
// "bad rpm (...)" message naming the file.
iso_visitor shard_visitor();

// Scans the image with shard_visitor() and drops every entry whose offset
// equals that of the entry before it (one file listed in two directories keeps
// its first entry by key order). The result has no terminator entry.
std::vector<shard_entry> scan_packages(FILE* image);

// The decompressing stream of a shard file. Its reads also check a gzip
// stream's trailer (CRC-32 and length of the decompressed bytes) when the
// stream ends, which the stream layer leaves to its callers; without that a
// damaged stored block would pass unnoticed into a rebuilt image.
class ShardStream {
 public:
  ShardStream() = default;
  explicit ShardStream(cfile* f);
  // As a cfile read: bytes delivered, 0 at the end, -1 on failure, including
  // a gzip trailer that does not match the bytes delivered.
  int read(void* buf, int len);
  // Reads until len bytes arrived or the stream ended; the count, or -1.
  int readfull(void* buf, int len);
  // Closes the stream without examining the close result.
  void close();

 private:
  cfile_ptr f_;
  uint32_t crc_ = 0;
  uint32_t size_ = 0;
  bool checked_ = false;
  bool bad_ = false;
};

// What a shard says of its image as a whole (version 2 on).
struct shard_image {
  bool known = false;  // false for version 1
  uint64_t size = 0;
};

// Reads the magic, version and records of a shard file from fp (path names it
// in messages). Returns the open stream positioned at the image's other
// bytes. fp must outlive the stream. Every malformed input stops the program
// with a message: a stream other than gzip, records that do not lie one after
// the other at block boundaries, or (version 2) that do not fit the image.
ShardStream read_shard(FILE* fp, const char* path, std::vector<shard_entry>& entries,
                       shard_image* image = nullptr);

// Version 2: after the image's other bytes, reads the image MD5 into md5 and
// checks that the stream ends there; stops the program otherwise.
void read_shard_digest(ShardStream& f, const char* path, unsigned char md5[16]);

// One line per entry on standard output:
// "%010llx:%08x <leadsig md5><sig md5> <key>\n".
void print_entries(const std::vector<shard_entry>& entries);

// The package file name of an entry: "%010llx:%08x" (19 characters).
std::string entry_filename(const shard_entry& e);

// A file argument opened for a command. "-" stands for a standard stream,
// which is flushed but never closed. A file opened for writing (mode "w...")
// is an OutputFile: it replaces the target when finish() succeeds. Opening
// failures stop the program with perror(path).
class FileArg {
 public:
  FileArg(const char* path, const char* mode, FILE* std_stream);
  FILE* get() const { return fp_; }
  const char* path() const { return path_; }
  bool is_std() const { return !owned_ && !out_.is_open(); }
  // Flushes and closes the file (only flushes a standard stream); false when
  // either failed.
  bool finish();

 private:
  const char* path_;
  FILE* fp_;
  UniqueFile owned_;
  OutputFile out_;
};

}  // namespace pm

#endif  // PAKMORPH_TOOLS_ISOSHARD_SHARD_H_
