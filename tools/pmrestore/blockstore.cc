// Block store: page allocation, reclaiming, eviction, the page area, and the
// two sequential fillers that read an old package file.
#include "blockstore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "fatal.h"
#include "reader.h"
#include "rpmhead.h"

namespace pm {

namespace {

// Hands out the source payload in fixed-size blocks while holding a bounded number of them in
// memory. A lookup goes through the page table; a miss obtains a page and fills it, either from
// the page area or through the store's filler. The fillers here only run forward through the old
// package, so a block passed on the way to a later one is kept if an instruction still reads it.
// That is decided by the last-use table, which must be built from the instructions before the
// first lookup.
constexpr int kReclaimEvery = 8;
// Names in the old package's archive longer than this are not file names.
constexpr uint32_t kMaxArchiveName = 1u << 20;

// The newest page goes to the head, so the tail is the page that entered longest ago; evict relies
// on this order.
void push_inuse(blockstore& bs, page* p) {
  p->next = bs.inuse;
  bs.inuse = p;
}

// The lists and the page table keep pointers to the record, so the container of core pages must
// not move its elements when it grows.
page* new_core_page(blockstore& bs) {
  core_page& cp = bs.cores.emplace_back();
  cp.rec.data = cp.area;
  bs.core_pages++;
  push_inuse(bs, &cp.rec);
  return &cp.rec;
}

// The free list must not be empty; callers test it first.
page* take_free_page(blockstore& bs) {
  page* p = bs.freelist;
  bs.freelist = p->next;
  push_inuse(bs, p);
  return p;
}

// Strictly later than c is enough for a block passed on the way to the wanted one: instruction c
// reads upwards and is already beyond it.
bool still_needed_after(blockstore& bs, int block, int c) { return bs.last_use[size_t(block)] > c; }

// Moves every in-use page whose block no instruction from c on reads (for
// instruction c itself: blocks before b) to the free list.
void reclaim(blockstore& bs, int b, int c) {
  page** link = &bs.inuse;
  while (page* p = *link) {
    int x = p->block;
    int lu = bs.last_use[size_t(x)];
    // With c = 5 and b = 12, block 11 last used by instruction 5 is released, while block 12 with
    // the same last use stays.
    if (lu < c || (lu == c && x < b)) {
      *link = p->next;
      // The table may already point to another copy of this block, which must stay reachable.
      if (bs.page_table[size_t(x)] == p) bs.page_table[size_t(x)] = nullptr;
      p->state = PAGE_EMPTY;
      p->next = bs.freelist;
      bs.freelist = p;
    } else {
      link = &p->next;
    }
  }
}

// Takes the page that entered the in-use list longest ago, moves it to the
// head and empties it.
page* evict(blockstore& bs, int c) {
  // The walk needs a non-empty in-use list. It has one here: the free list is empty and the limit
  // of at least one page is reached, so some page is in use.
  page** link = &bs.inuse;
  while ((*link)->next) link = &(*link)->next;
  page* p = *link;
  *link = nullptr;
  push_inuse(bs, p);
  // A kept block cannot be had again from a forward-only filler, so its bytes go to the page area.
  // A refillable one is just dropped and counted as one to recreate.
  if (p->state == PAGE_KEPT) {
    page_swap_out(bs, p, c);
  } else if (p->state == PAGE_REFILLABLE) {
    if (bs.page_table[size_t(p->block)] == p) bs.page_table[size_t(p->block)] = nullptr;
    bs.recreated++;
  }
  p->state = PAGE_EMPTY;
  return p;
}

// A limit of zero or less still allows one page, without which no block could be produced.
bool below_limit(blockstore& bs) { return bs.core_pages < std::max(1, bs.core_limit); }

page* obtain_page(blockstore& bs, int b, int c) {
  if (bs.freelist) return take_free_page(bs);
  // Allocations 1 to 7 take a new page directly; the 8th first tries to reclaim, so memory does
  // not grow to the limit while finished pages lie around. The counter only advances when the free
  // list is empty and the limit is not reached.
  if (below_limit(bs) && ++bs.allocs % kReclaimEvery != 0) return new_core_page(bs);
  reclaim(bs, b, c);
  if (bs.freelist) return take_free_page(bs);
  if (below_limit(bs)) return new_core_page(bs);
  return evict(bs, c);
}

void create_page_area(blockstore& bs) {
  std::string tmpl = std::string(tmpdir()) + "/pakmorphpageXXXXXX";
  int fd = mkstemp(tmpl.data());
  if (fd < 0) fatal("could not create page area\n");
  // With its name gone at once, the file disappears when the descriptor closes, also when the
  // program stops on an error.
  unlink(tmpl.c_str());
  bs.pagefd.reset(fd);
}


// Reads exactly len bytes from the old payload stream.
bool read_payload(blockstore& bs, void* buf, uint32_t len) {
  return Reader(bs.payload).exact(buf, len) == ReadStatus::kOk;
}

bool skip_payload(blockstore& bs, uint64_t len) {
  return Reader(bs.payload).skip(len) == ReadStatus::kOk;
}

// Works in 64 bits so that a size just below 4 GiB does not wrap to 0; 5 becomes 8.
uint64_t round4(uint64_t n) { return (n + 3) & ~uint64_t(3); }

uint32_t file_type(const fileinfo& files, int index) {
  if (index < 0 || size_t(index) >= files.modes.size()) fatal("corrupt delta: bad sequence\n");
  return files.modes[size_t(index)] & kModeTypeMask;
}

// Reads archive headers until the one of entry se's file; formats the entry's
// canonical header and leaves the stream at the file's data (regular files)
// or behind its data (everything else).
void seek_archive_entry(blockstore& bs, const seqentry& se, const fileinfo& files) {
  const char* want = archive_name(files.names.at(size_t(se.fileindex)).c_str());
  for (;;) {
    unsigned char hdr[kCpioHeaderLen];
    cpio_header ch;
    if (!read_payload(bs, hdr, kCpioHeaderLen)) fatal("read error\n");
    if (!cpio_parse_header(hdr, ch)) fatal("read error: bad cpio archive\n");
    uint32_t filesize = ch.filesize;
    uint32_t namesize = ch.namesize;
    // Checked before the name buffer is sized, so a broken header cannot demand gigabytes.
    if (namesize > kMaxArchiveName) fatal("read error: bad cpio archive\n");
    uint32_t namelen = uint32_t(cpio_padded_namelen(namesize));
    if (bs.namebuf.size() < size_t(namelen) + 1) bs.namebuf.resize(size_t(namelen) + 1);
    char* name = bs.namebuf.data();
    if (!read_payload(bs, name, namelen)) fatal("read failed (name)\n");
    name[namesize > 0 ? namesize - 1 : 0] = 0;
    // The stream cannot go back, so the entries must come in archive order; reaching the trailer
    // means the wanted file was missing or already passed.
    if (strcmp(name, "TRAILER!!!") == 0) fatal("cpio end reached, bad rpm\n");
    if (name[0] == '.' && name[1] == '/') name += 2;
    if (strcmp(name, want) != 0) {
      if (!skip_payload(bs, round4(filesize))) fatal("read failed (name)\n");
      continue;
    }
    // The archive's own header is discarded; the block gets one formatted from the sequence entry
    // and the file list.
    write_canonical_header(bs, se, files);
    if (file_type(files, se.fileindex) == kModeRegular) {
      // The data length includes the padding: a file of 5 bytes needs an entry with 8.
      if (round4(filesize) != se.datalen) fatal("cpio data size mismatch, bad rpm\n");
    } else if (!skip_payload(bs, round4(filesize))) {
      fatal("read failed (data skip)\n");
    }
    return;
  }
}

// Moves the archive filler to the entry after the current one.
void next_archive_entry(blockstore& bs, std::span<const seqentry> entries, const fileinfo& files) {
  int next = bs.cur_entry + 1;
  if (size_t(next) >= entries.size()) fatal("corrupt delta: bad sequence\n");
  const seqentry& se = entries[size_t(next)];
  // A negative file index marks the trailer, which is formatted without reading the archive.
  if (se.fileindex < 0) write_canonical_header(bs, se, files);
  else seek_archive_entry(bs, se, files);
  bs.cur_entry = next;
  bs.entry_left = se.hdrlen + se.datalen;
}

}  // namespace

// Returns true once p holds block b. On false the caller fills p again with the next block, so the
// bytes of a block still needed are copied or swapped out first.
bool finish_sequential_page(blockstore& bs, page* p, int b, int c) {
  p->state = PAGE_KEPT;
  p->block = bs.next_block++;
  if (p->block == b) return true;
  if (p->block > b) fatal("internal error, cannot rewind blocks (%d %d)\n", p->block, b);
  if (still_needed_after(bs, p->block, c)) page_preserve(bs, p, c);
  return false;
}

void blockstore_init(blockstore& bs, uint32_t outlen, const std::vector<outpair>& out) {
  // These two settings are the caller's and survive the reset.
  int limit = bs.core_limit;
  bool ahead = bs.ahead_always;
  bs = blockstore{};
  bs.core_limit = limit;
  bs.ahead_always = ahead;

  size_t nblocks = (uint64_t(outlen) + kBlockSize - 1) / kBlockSize;
  bs.page_table.assign(nblocks, nullptr);
  bs.last_use.assign(nblocks, 0);
  if (out.size() > size_t(INT_MAX)) fatal("corrupt delta instructions\n");
  uint32_t off = 0;
  for (size_t j = 0; j < out.size(); j++) {
    // Steps are signed; unsigned addition lets them go backwards: a step of -8 from offset 100
    // gives 92.
    off += uint32_t(out[j].step);
    uint32_t len = out[j].len;
    if (len > 0) {
      size_t first = off / kBlockSize;
      size_t last = std::min<size_t>((uint64_t(off) + len - 1) / kBlockSize, nblocks);
      // Instructions are visited in rising order, so the last one to touch a block wins. Both
      // bounds keep offsets beyond the source out of the table.
      for (size_t x = first; x < nblocks && x <= last; x++) bs.last_use[x] = int(j);
    }
    off += len;
  }
}

void blockstore_alloc_hdrbuf(blockstore& bs, std::span<const seqentry> entries) {
  uint32_t most = kCpioTrailerLen;
  for (const seqentry& se : entries) most = std::max(most, se.hdrlen);
  bs.hdrbuf.assign(size_t(most) + 4, 0);
}

page* block_lookup(blockstore& bs, int b, std::span<const seqentry> entries, const fileinfo& files, int c) {
  if (b < 0 || size_t(b) >= bs.page_table.size()) fatal("corrupt delta instructions\n");
  page* known = bs.page_table[size_t(b)];
  if (known && (known->state == PAGE_REFILLABLE || known->state == PAGE_KEPT)) return known;
  page* p = obtain_page(bs, b, c);
  // Read again because obtaining a page can change table entries through reclaim and evict.
  known = bs.page_table[size_t(b)];
  if (known && known->state == PAGE_SWAPPED) page_swap_in(bs, p, known);
  else bs.fill(bs, p, b, entries, files, c);
  if (p->block != b || (p->state != PAGE_REFILLABLE && p->state != PAGE_KEPT))
    fatal("internal error, block %d not produced\n", b);
  bs.page_table[size_t(b)] = p;
  return p;
}

void page_swap_out(blockstore& bs, page* p, int c) {
  page* d = nullptr;
  for (page* s = bs.swaplist; s; s = s->next) {
    if (s->block == p->block) {
      // Blocks never change: the slot still holds these bytes.
      bs.page_table[size_t(p->block)] = s;
      return;
    }
    // A slot whose block no instruction from c on reads can be overwritten, which keeps the page
    // area small. The search still goes on, since a slot already holding p's block saves the
    // write.
    if (!d && bs.last_use[size_t(s->block)] < c) d = s;
  }
  if (d) {
    if (bs.page_table[size_t(d->block)] == d) bs.page_table[size_t(d->block)] = nullptr;
    d->block = p->block;
  } else {
    d = &bs.descs.emplace_back();
    d->state = PAGE_SWAPPED;
    d->block = p->block;
    d->slot = uint32_t(bs.swap_pages++);
    d->next = bs.swaplist;
    bs.swaplist = d;
    if (!bs.pagefd) create_page_area(bs);
  }
  // Widened before multiplying, so that large slot numbers do not wrap the offset.
  off_t where = off_t(d->slot) * kBlockSize;
  if (pwrite(bs.pagefd.get(), p->data, kBlockSize, where) != kBlockSize)
    fatal_perror("page area write");
  bs.page_table[size_t(p->block)] = d;
}

void page_swap_in(blockstore& bs, page* q, page* d) {
  if (d->state != PAGE_SWAPPED || !bs.pagefd) fatal("internal error, bad swap descriptor\n");
  off_t where = off_t(d->slot) * kBlockSize;
  if (pread(bs.pagefd.get(), q->data, kBlockSize, where) != kBlockSize)
    fatal_perror("page area read");
  q->block = d->block;
  // The descriptor stays in the swap list, so swapping this block out again finds its slot and
  // writes nothing.
  q->state = PAGE_KEPT;
  bs.page_table[size_t(q->block)] = q;
}

// Saves p's block elsewhere because the caller is about to overwrite p. It does not evict: with a
// limit of one page, the victim would be p itself.
void page_preserve(blockstore& bs, page* p, int c) {
  page* q = nullptr;
  if (bs.freelist) q = take_free_page(bs);
  else if (below_limit(bs)) q = new_core_page(bs);
  if (!q) {
    if (p->state == PAGE_KEPT) {
      page_swap_out(bs, p, c);
    } else if (bs.page_table[size_t(p->block)] == p) {
      bs.page_table[size_t(p->block)] = nullptr;
    }
    return;
  }
  q->state = p->state;
  q->block = p->block;
  memcpy(q->data, p->data, kBlockSize);
  bs.page_table[size_t(q->block)] = q;
}

void write_canonical_header(blockstore& bs, const seqentry& se, const fileinfo& files) {
  // Room for the formatter whatever the entry claims: 110 + "./" + name + NUL
  // + padding, plus 4 bytes.
  size_t need = size_t(se.hdrlen) + 4;
  if (se.fileindex >= 0 && size_t(se.fileindex) < files.names.size())
    need = std::max(need, files.names[size_t(se.fileindex)].size() + 120);
  if (bs.hdrbuf.size() < need) bs.hdrbuf.resize(need);
  uint32_t n = format_seqentry_header(bs.hdrbuf.data(), se, files);
  // The entry's length drives all position arithmetic in the filler, so a header of another length
  // would shift everything behind it.
  if (n != se.hdrlen) fatal("corrupt delta: bad sequence\n");
  bs.symlink = nullptr;
  if (se.fileindex >= 0 && file_type(files, se.fileindex) == kModeSymlink)
    bs.symlink = files.linktos.at(size_t(se.fileindex));
}

void fillblock_stream(blockstore& bs, page* p, int b, std::span<const seqentry>, const fileinfo&, int c) {
  for (;;) {
    uint32_t n = std::min<uint32_t>(bs.raw_budget, kBlockSize);
    if (!read_payload(bs, p->data, n)) fatal("read error\n");
    bs.raw_budget -= n;
    // The last block is rarely full; with 10 bytes of budget left, 10 are read and the rest is
    // zeroed.
    memset(p->data + n, 0, kBlockSize - n);
    if (finish_sequential_page(bs, p, b, c)) return;
  }
}

void fillblock_archive(blockstore& bs, page* p, int b, std::span<const seqentry> entries, const fileinfo& files,
                       int c) {
  for (;;) {
    uint32_t pos = 0;
    while (pos < uint32_t(kBlockSize)) {
      if (bs.entry_left == 0) {
        if (bs.cur_entry >= 0 && entries[size_t(bs.cur_entry)].fileindex < 0) {
          memset(p->data + pos, 0, kBlockSize - pos);  // behind the trailer
          break;
        }
        next_archive_entry(bs, entries, files);
        continue;
      }
      const seqentry& se = entries[size_t(bs.cur_entry)];
      // Entries may span pages, so the position is derived from what is left: header 120, data 200
      // and 150 left give 170 done, which is data offset 50.
      uint32_t done = se.hdrlen + se.datalen - bs.entry_left;
      uint32_t room = kBlockSize - pos;
      uint32_t n;
      if (done < se.hdrlen) {
        n = std::min(se.hdrlen - done, room);
        memcpy(p->data + pos, bs.hdrbuf.data() + done, n);
      } else {
        n = std::min(bs.entry_left, room);
        uint32_t doff = done - se.hdrlen;
        if (bs.symlink) {
          // The link target comes from the file list, padded with zeros: 5 characters in a data
          // length of 8 are followed by 3 zero bytes.
          size_t len = strlen(bs.symlink);
          size_t have = doff < len ? std::min<size_t>(len - doff, n) : 0;
          memcpy(p->data + pos, bs.symlink + doff, have);
          memset(p->data + pos + have, 0, n - have);
        } else if (!read_payload(bs, p->data + pos, n)) {
          fatal("read error\n");
        }
      }
      pos += n;
      bs.entry_left -= n;
    }
    if (finish_sequential_page(bs, p, b, c)) return;
  }
}

}  // namespace pm
