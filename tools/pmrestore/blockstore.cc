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

blockstore bstore;

namespace {

constexpr int kReclaimEvery = 8;
// Names in the old package's archive longer than this are not file names.
constexpr uint32_t kMaxArchiveName = 1u << 20;

void push_inuse(page* p) {
  p->next = bstore.inuse;
  bstore.inuse = p;
}

page* new_core_page() {
  core_page& cp = bstore.cores.emplace_back();
  cp.rec.data = cp.area;
  bstore.core_pages++;
  push_inuse(&cp.rec);
  return &cp.rec;
}

page* take_free_page() {
  page* p = bstore.freelist;
  bstore.freelist = p->next;
  push_inuse(p);
  return p;
}

bool still_needed_after(int block, int c) { return bstore.last_use[size_t(block)] > c; }

// Moves every in-use page whose block no instruction from c on reads (for
// instruction c itself: blocks before b) to the free list.
void reclaim(int b, int c) {
  page** link = &bstore.inuse;
  while (page* p = *link) {
    int x = p->block;
    int lu = bstore.last_use[size_t(x)];
    if (lu < c || (lu == c && x < b)) {
      *link = p->next;
      if (bstore.page_table[size_t(x)] == p) bstore.page_table[size_t(x)] = nullptr;
      p->state = PAGE_EMPTY;
      p->next = bstore.freelist;
      bstore.freelist = p;
    } else {
      link = &p->next;
    }
  }
}

// Takes the page that entered the in-use list longest ago, moves it to the
// head and empties it.
page* evict(int c) {
  page** link = &bstore.inuse;
  while ((*link)->next) link = &(*link)->next;
  page* p = *link;
  *link = nullptr;
  push_inuse(p);
  if (p->state == PAGE_KEPT) {
    page_swap_out(p, c);
  } else if (p->state == PAGE_REFILLABLE) {
    if (bstore.page_table[size_t(p->block)] == p) bstore.page_table[size_t(p->block)] = nullptr;
    bstore.recreated++;
  }
  p->state = PAGE_EMPTY;
  return p;
}

bool below_limit() { return bstore.core_pages < std::max(1, bstore.core_limit); }

page* obtain_page(int b, int c) {
  if (bstore.freelist) return take_free_page();
  if (below_limit() && ++bstore.allocs % kReclaimEvery != 0) return new_core_page();
  reclaim(b, c);
  if (bstore.freelist) return take_free_page();
  if (below_limit()) return new_core_page();
  return evict(c);
}

void create_page_area() {
  std::string tmpl = std::string(tmpdir()) + "/pakmorphpageXXXXXX";
  int fd = mkstemp(tmpl.data());
  if (fd < 0) fatal("could not create page area\n");
  unlink(tmpl.c_str());
  bstore.pagefd.reset(fd);
}

// A complete page from a sequential filler: either the requested block, or
// one passed on the way that is kept when a later instruction needs it.
bool finish_sequential_page(page* p, int b, int c) {
  p->state = PAGE_KEPT;
  p->block = bstore.next_block++;
  if (p->block == b) return true;
  if (p->block > b) fatal("internal error, cannot rewind blocks (%d %d)\n", p->block, b);
  if (still_needed_after(p->block, c)) page_preserve(p, c);
  return false;
}

// Reads exactly len bytes from the old payload stream.
bool read_payload(void* buf, uint32_t len) {
  return Reader(bstore.payload).exact(buf, len) == ReadStatus::kOk;
}

bool skip_payload(uint64_t len) { return Reader(bstore.payload).skip(len) == ReadStatus::kOk; }

uint64_t round4(uint64_t n) { return (n + 3) & ~uint64_t(3); }

uint32_t file_type(const fileinfo& files, int index) {
  if (index < 0 || size_t(index) >= files.modes.size()) fatal("corrupt delta: bad sequence\n");
  return files.modes[size_t(index)] & kModeTypeMask;
}

// Reads archive headers until the one of entry se's file; formats the entry's
// canonical header and leaves the stream at the file's data (regular files)
// or behind its data (everything else).
void seek_archive_entry(const seqentry& se, const fileinfo& files) {
  const char* want = archive_name(files.names.at(size_t(se.fileindex)).c_str());
  for (;;) {
    unsigned char hdr[kCpioHeaderLen];
    cpio_header ch;
    if (!read_payload(hdr, kCpioHeaderLen)) fatal("read error\n");
    if (!cpio_parse_header(hdr, ch)) fatal("read error: bad cpio archive\n");
    uint32_t filesize = ch.filesize;
    uint32_t namesize = ch.namesize;
    if (namesize > kMaxArchiveName) fatal("read error: bad cpio archive\n");
    uint32_t namelen = uint32_t(cpio_padded_namelen(namesize));
    if (bstore.namebuf.size() < size_t(namelen) + 1) bstore.namebuf.resize(size_t(namelen) + 1);
    char* name = bstore.namebuf.data();
    if (!read_payload(name, namelen)) fatal("read failed (name)\n");
    name[namesize > 0 ? namesize - 1 : 0] = 0;
    if (strcmp(name, "TRAILER!!!") == 0) fatal("cpio end reached, bad rpm\n");
    if (name[0] == '.' && name[1] == '/') name += 2;
    if (strcmp(name, want) != 0) {
      if (!skip_payload(round4(filesize))) fatal("read failed (name)\n");
      continue;
    }
    write_canonical_header(se, files);
    if (file_type(files, se.fileindex) == kModeRegular) {
      if (round4(filesize) != se.datalen) fatal("cpio data size mismatch, bad rpm\n");
    } else if (!skip_payload(round4(filesize))) {
      fatal("read failed (data skip)\n");
    }
    return;
  }
}

// Moves the archive filler to the entry after the current one.
void next_archive_entry(std::span<const seqentry> entries, const fileinfo& files) {
  int next = bstore.cur_entry + 1;
  if (size_t(next) >= entries.size()) fatal("corrupt delta: bad sequence\n");
  const seqentry& se = entries[size_t(next)];
  if (se.fileindex < 0) write_canonical_header(se, files);
  else seek_archive_entry(se, files);
  bstore.cur_entry = next;
  bstore.entry_left = se.hdrlen + se.datalen;
}

}  // namespace

void blockstore_init(uint32_t outlen, const std::vector<outpair>& out) {
  int limit = bstore.core_limit;
  bstore = blockstore{};
  bstore.core_limit = limit;

  size_t nblocks = (uint64_t(outlen) + kBlockSize - 1) / kBlockSize;
  bstore.page_table.assign(nblocks, nullptr);
  bstore.last_use.assign(nblocks, 0);
  if (out.size() > size_t(INT_MAX)) fatal("corrupt delta instructions\n");
  uint32_t off = 0;
  for (size_t j = 0; j < out.size(); j++) {
    off += uint32_t(out[j].step);
    uint32_t len = out[j].len;
    if (len > 0) {
      size_t first = off / kBlockSize;
      size_t last = std::min<size_t>((uint64_t(off) + len - 1) / kBlockSize, nblocks);
      for (size_t x = first; x < nblocks && x <= last; x++) bstore.last_use[x] = int(j);
    }
    off += len;
  }
}

void blockstore_alloc_hdrbuf(std::span<const seqentry> entries) {
  uint32_t most = kCpioTrailerLen;
  for (const seqentry& se : entries) most = std::max(most, se.hdrlen);
  bstore.hdrbuf.assign(size_t(most) + 4, 0);
}

page* block_lookup(int b, std::span<const seqentry> entries, const fileinfo& files, int c) {
  if (b < 0 || size_t(b) >= bstore.page_table.size()) fatal("corrupt delta instructions\n");
  page* known = bstore.page_table[size_t(b)];
  if (known && (known->state == PAGE_REFILLABLE || known->state == PAGE_KEPT)) return known;
  page* p = obtain_page(b, c);
  known = bstore.page_table[size_t(b)];
  if (known && known->state == PAGE_SWAPPED) page_swap_in(p, known);
  else bstore.fill(p, b, entries, files, c);
  if (p->block != b || (p->state != PAGE_REFILLABLE && p->state != PAGE_KEPT))
    fatal("internal error, block %d not produced\n", b);
  bstore.page_table[size_t(b)] = p;
  return p;
}

void page_swap_out(page* p, int c) {
  page* d = nullptr;
  for (page* s = bstore.swaplist; s; s = s->next) {
    if (s->block == p->block) {
      // Blocks never change: the slot still holds these bytes.
      bstore.page_table[size_t(p->block)] = s;
      return;
    }
    if (!d && bstore.last_use[size_t(s->block)] < c) d = s;
  }
  if (d) {
    if (bstore.page_table[size_t(d->block)] == d) bstore.page_table[size_t(d->block)] = nullptr;
    d->block = p->block;
  } else {
    d = &bstore.descs.emplace_back();
    d->state = PAGE_SWAPPED;
    d->block = p->block;
    d->slot = uint32_t(bstore.swap_pages++);
    d->next = bstore.swaplist;
    bstore.swaplist = d;
    if (!bstore.pagefd) create_page_area();
  }
  off_t where = off_t(d->slot) * kBlockSize;
  if (pwrite(bstore.pagefd.get(), p->data, kBlockSize, where) != kBlockSize)
    fatal_perror("page area write");
  bstore.page_table[size_t(p->block)] = d;
}

void page_swap_in(page* q, page* d) {
  if (d->state != PAGE_SWAPPED || !bstore.pagefd) fatal("internal error, bad swap descriptor\n");
  off_t where = off_t(d->slot) * kBlockSize;
  if (pread(bstore.pagefd.get(), q->data, kBlockSize, where) != kBlockSize)
    fatal_perror("page area read");
  q->block = d->block;
  q->state = PAGE_KEPT;
  bstore.page_table[size_t(q->block)] = q;
}

void page_preserve(page* p, int c) {
  page* q = nullptr;
  if (bstore.freelist) q = take_free_page();
  else if (below_limit()) q = new_core_page();
  if (!q) {
    if (p->state == PAGE_KEPT) {
      page_swap_out(p, c);
    } else if (bstore.page_table[size_t(p->block)] == p) {
      bstore.page_table[size_t(p->block)] = nullptr;
    }
    return;
  }
  q->state = p->state;
  q->block = p->block;
  memcpy(q->data, p->data, kBlockSize);
  bstore.page_table[size_t(q->block)] = q;
}

void write_canonical_header(const seqentry& se, const fileinfo& files) {
  // Room for the formatter whatever the entry claims: 110 + "./" + name + NUL
  // + padding, plus 4 bytes.
  size_t need = size_t(se.hdrlen) + 4;
  if (se.fileindex >= 0 && size_t(se.fileindex) < files.names.size())
    need = std::max(need, files.names[size_t(se.fileindex)].size() + 120);
  if (bstore.hdrbuf.size() < need) bstore.hdrbuf.resize(need);
  uint32_t n = format_seqentry_header(bstore.hdrbuf.data(), se, files);
  if (n != se.hdrlen) fatal("corrupt delta: bad sequence\n");
  bstore.symlink = nullptr;
  if (se.fileindex >= 0 && file_type(files, se.fileindex) == kModeSymlink)
    bstore.symlink = files.linktos.at(size_t(se.fileindex));
}

void fillblock_stream(page* p, int b, std::span<const seqentry>, const fileinfo&, int c) {
  for (;;) {
    uint32_t n = std::min<uint32_t>(bstore.raw_budget, kBlockSize);
    if (!read_payload(p->data, n)) fatal("read error\n");
    bstore.raw_budget -= n;
    memset(p->data + n, 0, kBlockSize - n);
    if (finish_sequential_page(p, b, c)) return;
  }
}

void fillblock_archive(page* p, int b, std::span<const seqentry> entries, const fileinfo& files,
                       int c) {
  for (;;) {
    uint32_t pos = 0;
    while (pos < uint32_t(kBlockSize)) {
      if (bstore.entry_left == 0) {
        if (bstore.cur_entry >= 0 && entries[size_t(bstore.cur_entry)].fileindex < 0) {
          memset(p->data + pos, 0, kBlockSize - pos);  // behind the trailer
          break;
        }
        next_archive_entry(entries, files);
        continue;
      }
      const seqentry& se = entries[size_t(bstore.cur_entry)];
      uint32_t done = se.hdrlen + se.datalen - bstore.entry_left;
      uint32_t room = kBlockSize - pos;
      uint32_t n;
      if (done < se.hdrlen) {
        n = std::min(se.hdrlen - done, room);
        memcpy(p->data + pos, bstore.hdrbuf.data() + done, n);
      } else {
        n = std::min(bstore.entry_left, room);
        uint32_t doff = done - se.hdrlen;
        if (bstore.symlink) {
          size_t len = strlen(bstore.symlink);
          size_t have = doff < len ? std::min<size_t>(len - doff, n) : 0;
          memcpy(p->data + pos, bstore.symlink + doff, have);
          memset(p->data + pos + have, 0, n - have);
        } else if (!read_payload(p->data + pos, n)) {
          fatal("read error\n");
        }
      }
      pos += n;
      bstore.entry_left -= n;
    }
    if (finish_sequential_page(p, b, c)) return;
  }
}

}  // namespace pm
