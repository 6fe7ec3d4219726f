// The block store of pmrestore: the source payload of a delta, produced on
// demand in blocks of kBlockSize bytes.
//
// Only blocks that a later copy instruction still reads are kept, within a
// budget of core pages; a block that cannot be produced again (it came from a
// sequential stream) is parked in the page area, an unlinked temporary file,
// when its page is needed for something else. Refillable blocks (read from
// installed files) are simply dropped and produced again on request.
//
// Who produces the blocks is the fill operation chosen by the caller:
// fillblock_stream (rpm-only deltas: old header and old payload as they are),
// fillblock_archive (standard deltas: the canonical cpio archive rebuilt from
// the old package's payload) or fillblock_disk (installed files, installed.h).
//
// All state of one run lives in a blockstore that the caller owns and hands to
// every call; runs with blockstores of their own do not meet, so that several
// can go on in one process, in threads of their own. blockstore_init()
// (re)creates the tables for one delta.
#ifndef PAKMORPH_TOOLS_PMRESTORE_BLOCKSTORE_H_
#define PAKMORPH_TOOLS_PMRESTORE_BLOCKSTORE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "cfile.h"
#include "fill_disk.h"
#include "pakmorph.h"
#include "rootdir.h"
#include "seq.h"
#include "util.h"

namespace pm {

constexpr int kBlockSize = 8192;
constexpr int kMaxCorePages = 5000;

enum page_state : int {
  PAGE_EMPTY = 0,
  PAGE_REFILLABLE = 1,  // can be produced again cheaply (installed files)
  PAGE_KEPT = 2,        // cannot be produced again; goes to the page area when evicted
  PAGE_SWAPPED = 3,     // swap descriptor: the block lives in the page area
};

// A page record. A core page owns a data area of kBlockSize bytes; a swap
// descriptor has no data area and names a slot of the page area instead.
struct page {
  page* next = nullptr;           // in-use, free or descriptor list
  int state = PAGE_EMPTY;
  int block = 0;                  // block held or described
  unsigned char* data = nullptr;  // core page: its data area; descriptor: null
  uint32_t slot = 0;              // descriptor: slot number in the page area
};

// A fill operation must leave block b's kBlockSize bytes in p, set p->block =
// b and p->state to PAGE_REFILLABLE or PAGE_KEPT. It may produce other blocks
// on the way, using p as scratch; each of those that a later instruction still
// needs (see last_use) is handed to page_preserve() before p is reused.
// entries/files describe the canonical payload (empty for rpm-only deltas);
// c is the index of the copy instruction being executed. Stops the program on
// failure.
struct blockstore;
using fill_fn = void (*)(blockstore& bs, page* p, int b, std::span<const seqentry> entries,
                         const fileinfo& files, int c);

// Version 4's expanding source (expand.h); opaque here.
struct expand_state;
struct expand_state_free {
  void operator()(expand_state* s) const;
};
using expand_state_ptr = std::unique_ptr<expand_state, expand_state_free>;

struct core_page {
  page rec;
  unsigned char area[kBlockSize];
};

struct blockstore {
  // block -> the core page holding it, the swap descriptor describing it, or null.
  std::vector<page*> page_table;
  // block -> index of the last copy instruction that reads any byte of it.
  std::vector<int> last_use;

  page* inuse = nullptr;     // core pages holding blocks; newest first
  page* freelist = nullptr;  // core pages free for reuse
  page* swaplist = nullptr;  // swap descriptors (never freed)

  int core_pages = 0;  // core pages allocated ("used %d core pages")
  int swap_pages = 0;  // page area slots allocated ("used %d swap pages")
  int recreated = 0;   // refillable pages dropped by eviction
  int allocs = 0;      // allocation counter (every eighth one reclaims first)

  // Most core pages that may exist. kMaxCorePages in the program; tests lower
  // it (after blockstore_init, which leaves it alone) to reach eviction and
  // the page area with small payloads.
  int core_limit = kMaxCorePages;
  // Decoders of the add data, the old payload and the old members run ahead
  // on threads of their own when their work is large enough; tests set this
  // (kept by blockstore_init too) to have them run so whatever the size.
  bool ahead_always = false;

  UniqueFd pagefd;  // the page area; closed until the first swap-out

  // Canonical header of the current sequence entry (see write_canonical_header),
  // the index of that entry (-1: none, the buffer matches no entry) and, for a
  // symlink entry, its link target.
  std::vector<unsigned char> hdrbuf;
  int cur_entry = -1;
  const char* symlink = nullptr;

  // State of the sequential fillers.
  cfile* payload = nullptr;  // old payload stream (not owned)
  int next_block = 0;        // next block to produce
  uint32_t entry_left = 0;   // bytes of the current entry not produced yet
  std::vector<char> namebuf; // archive names
  uint32_t raw_budget = 0;   // fillblock_stream: source bytes still to read

  fill_fn fill = nullptr;

  // The installed-files filler's root directory (null: the system's own; not
  // owned), its open files and its prelink undo runs ("had to call prelink
  // %d times").
  const rootdir* root = nullptr;
  disk_cache_ptr disk = make_disk_cache();
  int prelink_runs = 0;

  // Set when the source expands compressed members (expand.h).
  expand_state_ptr expand;

  std::deque<core_page> cores;  // storage of the core pages
  std::deque<page> descs;       // storage of the swap descriptors
};

// Creates the tables for a source payload of outlen bytes and computes
// last_use from the copy instructions; resets every list, counter and filler
// state (core_limit excepted) and releases all pages.
void blockstore_init(blockstore& bs, uint32_t outlen, const std::vector<outpair>& out);

// Sizes the header buffer for the given entries: the largest hdrlen, at least
// 124, plus 4 bytes.
void blockstore_alloc_hdrbuf(blockstore& bs, std::span<const seqentry> entries);

// The core page holding block b, valid until the next request. Produces the
// block with bs.fill or reads it back from the page area when needed.
page* block_lookup(blockstore& bs, int b, std::span<const seqentry> entries, const fileinfo& files, int c);

// Keeps a copy of p's block (state, block number and data) in another core
// page before a filler reuses p; without a page to spare, a kept block goes to
// the page area and a refillable one is dropped.
void page_preserve(blockstore& bs, page* p, int c);

// Parks the kept block of core page p in the page area and points its table
// entry at the descriptor. p's own state is left to the caller.
void page_swap_out(blockstore& bs, page* p, int c);

// Reads descriptor d's block back into core page q (state PAGE_KEPT).
void page_swap_in(blockstore& bs, page* q, page* d);

// Formats the canonical cpio header, name and padding of se (the trailer text
// for the trailer entry) into bs.hdrbuf and, for a symlink, points
// bs.symlink at its target. Does not change bs.cur_entry.
void write_canonical_header(blockstore& bs, const seqentry& se, const fileinfo& files);

// Marks p, just filled by a sequential filler, as the store's next block;
// true when that is b, else (an earlier block) preserves it when a later
// copy than c needs it and returns false, for the filler to go on.
bool finish_sequential_page(blockstore& bs, page* p, int b, int c);

// rpm-only deltas: reads bs.payload (old header pushed back in front of
// the decompressed old payload), at most bs.raw_budget bytes in all.
void fillblock_stream(blockstore& bs, page* p, int b, std::span<const seqentry> entries, const fileinfo& files,
                      int c);

// Standard deltas with an old package file: rebuilds the canonical payload
// from the decompressed cpio archive in bs.payload, which must list the
// entries' files in sequence order.
void fillblock_archive(blockstore& bs, page* p, int b, std::span<const seqentry> entries, const fileinfo& files,
                       int c);

}  // namespace pm

#endif  // PAKMORPH_TOOLS_PMRESTORE_BLOCKSTORE_H_
