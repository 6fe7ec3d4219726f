// The ISO 9660 walker that finds package files in an image: primary volume
// descriptor, path table, directory records, SUSP/Rock Ridge names. Shared by
// pmisocreate (payload locator) and isoshard (shard record builder).
#ifndef PAKMORPH_TOOLS_PMISOCREATE_ISOSCAN_H_
#define PAKMORPH_TOOLS_PMISOCREATE_ISOSCAN_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pm {

constexpr int ISO_BLOCK = 2048;

// One package file found in an image. pmisocreate uses the payload fields,
// isoshard the digests; the terminator entry has has_name false and zeros.
constexpr int ISO_KIND_DELTA = 1;  // file name ends in ".delta.rpm" (or ".delta.patch.rpm")
constexpr int ISO_KIND_PATCH = 2;  // file name ends in ".patch.rpm"

struct iso_entry {
  std::string name;        // the key
  bool has_name = false;   // false only for the terminator
  uint32_t piece_off = 0;  // pmisocreate: stretch of non-payload bytes before the payload
  uint32_t piece_len = 0;
  int64_t off = 0;         // payload (pmisocreate) or file (isoshard) offset in the image
  uint32_t len = 0;
  std::string flags;       // pmisocreate: the header's PAYLOADFLAGS, "" if none
  uint64_t datasize = 0;   // pmisocreate: the header's sum of file sizes, 0 if none
  // pmisocreate: who the package is, for pairing old and new packages. The
  // header's NAME ("" if none), ARCH ("src" for a source package), EPOCH
  // (0 if none), VERSION and RELEASE; kind: ISO_KIND_* bits of the file name.
  std::string pkgname, arch, version, release;
  uint32_t epoch = 0;
  int kind = 0;
  unsigned char leadsig_md5[16] = {};  // isoshard
  unsigned char sig_md5[16] = {};      // isoshard
};
using payload_entry = iso_entry;
using shard_entry = iso_entry;

struct iso_visitor {
  std::vector<std::string> extensions;  // accepted name endings, e.g. ".rpm"
  // Called for every file passing the filters; appends zero or one entry.
  std::function<void(std::vector<iso_entry>& list, const char* name, FILE* fp, uint32_t block,
                     uint32_t size)>
      visit;
};

// Walks the image; returns the entry count and leaves the entries, sorted by
// offset then key, plus one terminator entry in `entries`. Stops the program
// with a message on a damaged image.
int scan_iso(FILE* fp, const iso_visitor& visitor, std::vector<iso_entry>& entries);

// Reads block `block` into buf (2048 bytes); perror("fseeko")/perror("fread") and stop.
void iso_readblock(FILE* fp, uint32_t block, unsigned char* buf);

// The first blocks of the package file that a visitor examines: whole blocks
// read from the file's first block on, the storage reused for every file of
// a scan. What it may grow to is bounded by the caller (header caps).
class iso_package_buffer {
 public:
  // Starts a new file at block `block` of fp: reads its first block.
  void start(FILE* fp, uint32_t block);
  // Reads further blocks until at least want bytes are held. False when the
  // blocks would lie beyond the largest block number.
  bool fill(uint64_t want);
  const unsigned char* data() const { return buf_.data(); }

 private:
  FILE* fp_ = nullptr;
  uint32_t block_ = 0;
  uint64_t have_ = 0;
  std::vector<unsigned char> buf_;
};

// What each distinct package extent of an image gave a visitor (its entry, or
// nothing when the file is no package), so that directory records sharing
// an extent cost one read and parse in all: the scan stays linear in the
// image size however many records point at one file.
class iso_extent_cache {
 public:
  // The result for the extent (block, size) of image fp; parse() computes it
  // on first sight. A different fp than before starts afresh (a visitor may
  // scan another image next).
  template <typename Parse>
  const std::optional<iso_entry>& get(FILE* fp, uint32_t block, uint32_t size, Parse&& parse) {
    if (image_ != fp) {
      seen_.clear();
      image_ = fp;
    }
    auto [it, fresh] = seen_.try_emplace({block, size});
    if (fresh) it->second = parse();
    return it->second;
  }

 private:
  std::map<std::pair<uint32_t, uint32_t>, std::optional<iso_entry>> seen_;
  FILE* image_ = nullptr;
};

}  // namespace pm

#endif  // PAKMORPH_TOOLS_PMISOCREATE_ISOSCAN_H_
