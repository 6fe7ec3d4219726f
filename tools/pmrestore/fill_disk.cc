// The installed-files filler: blocks of the canonical source payload read
// from the files of the installed old package, with a cache of open files,
// and the sequential pass through prelink undo for prelinked executables.
#include "fill_disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "blockstore.h"
#include "fatal.h"
#include "installed.h"
#include "prelink.h"
#include "util.h"

namespace pm {

namespace {

constexpr size_t kElfHeadLen = 128;
constexpr char kCannotReconstruct[] = "cannot reconstruct rpm from disk files\n";

// One cached installed file. Its bytes are digested as they are first read,
// in file order (a read further on digests the bytes before it on the way);
// when the digest reaches the listed size it must equal the header's digest,
// and a file dropped from the cache or left at the end is digested to its end
// first. So every installed byte that goes into the rebuilt payload is proven
// to be the package's own before the result is accepted.
struct open_file {
  open_file* newer = nullptr;  // towards the head of the most-recently-used list
  open_file* older = nullptr;  // towards its tail
  std::string path;  // as messages show it
  UniqueFd fd;
  int entry = -1;    // sequence entry that uses this record
  uint32_t listed = 0;           // the file's size in the header
  uint64_t digested = 0;         // bytes from the start fed to digest
  FileDigest digest{0};
  unsigned char expected[32] = {};
};

}  // namespace

// The open files of one run.
struct disk_cache {
  std::deque<open_file> recs;  // at most kMaxOpenFiles, recycled
  open_file* head = nullptr;   // last used
  open_file* tail = nullptr;   // least recently used
  std::vector<open_file*> by_entry;  // sequence entry -> its record, or null
};

namespace {

void list_unlink(blockstore& bs, open_file* r) {
  (r->newer ? r->newer->older : bs.disk->head) = r->older;
  (r->older ? r->older->newer : bs.disk->tail) = r->newer;
  r->newer = r->older = nullptr;
}

void list_push_head(blockstore& bs, open_file* r) {
  r->older = bs.disk->head;
  r->newer = nullptr;
  (bs.disk->head ? bs.disk->head->newer : bs.disk->tail) = r;
  bs.disk->head = r;
}

void list_touch(blockstore& bs, open_file* r) {
  if (bs.disk->head == r) return;
  list_unlink(bs, r);
  list_push_head(bs, r);
}

size_t file_index(const seqentry& se, const fileinfo& files) {
  size_t idx = size_t(se.fileindex);
  if (se.fileindex < 0 || idx >= files.names.size() || idx >= files.modes.size() ||
      idx >= files.sizes.size())
    fatal("corrupt delta: bad sequence\n");
  return idx;
}

uint32_t entry_type(const seqentry& se, const fileinfo& files) {
  return se.fileindex < 0 ? 0 : files.modes[file_index(se, files)] & kModeTypeMask;
}

uint32_t listed_size(const seqentry& se, const fileinfo& files) {
  return files.sizes[file_index(se, files)];
}

[[noreturn]] void changed(const std::string& path) {
  fatal("%s: contents have been changed\n", escaped(path).c_str());
}

const rootdir& root_of(const blockstore& bs) { return bs.root ? *bs.root : system_root(); }

// Opens an installed regular file (installed.h); stops the program when it
// cannot. Sets *prelinked when the file is not the listed file itself but its
// prelinked form (a different size, and the prelink tool's section); a file
// of another size that is not prelinked has been changed.
UniqueFd open_installed(const rootdir& root, const std::string& path, uint32_t listed,
                        bool* prelinked) {
  struct stat st;
  std::string why;
  UniqueFd fd = open_installed_file(root, path.c_str(), &st, &why);
  if (!fd) fatal("%s: %s, %s", escaped(root.shown(path)).c_str(), why.c_str(), kCannotReconstruct);
  *prelinked = false;
  if (uint64_t(st.st_size) == listed) return fd;
  unsigned char head[kElfHeadLen];
  ssize_t n = pread(fd.get(), head, sizeof head, 0);
  if (n > 0 && is_prelinked(fd.get(), head, size_t(n))) *prelinked = true;
  else changed(root.shown(path));
  return fd;
}

[[noreturn]] void read_failed(const std::string& path, uint32_t count, uint64_t doff,
                              bool undo_pass) {
  errmsg("%s: read error\n", escaped(path).c_str());
  if (undo_pass) fatal("(tried to read %d bytes from offset %d)\n", int(count), int(doff));
  errmsg("(tried to read %d bytes from offset %d)\n", int(count), int(doff));
  fatal("%s", kCannotReconstruct);
}

// The header's digest of file index idx into out (16 or 32 bytes).
void expected_digest(const fileinfo& files, size_t idx, unsigned char* out) {
  const char* hex = idx < files.digests.size() ? files.digests[idx] : nullptr;
  if (!hex || !*hex) fatal("corrupt delta: bad sequence\n");
  if (files.digestalgo == 8) parsesha256(hex, out);
  else parsemd5(hex, out);
}

void digest_done(open_file* r) {
  if (!r->digest.matches(r->expected)) changed(r->path);
}

// Feeds the bytes of r's file from r->digested up to `to` to its digest.
void digest_up_to(open_file* r, uint64_t to) {
  unsigned char buf[kBlockSize];
  while (r->digested < to) {
    size_t n = size_t(std::min<uint64_t>(to - r->digested, sizeof buf));
    if (!pread_exact(r->fd.get(), buf, n, r->digested))
      read_failed(r->path, uint32_t(n), r->digested, false);
    r->digest.update(buf, n);
    r->digested += n;
  }
  if (r->digested == r->listed) digest_done(r);
}

// Reads len bytes at offset rel of r's file into dst, digesting them when
// they are read for the first time.
void read_verified(open_file* r, uint64_t rel, unsigned char* dst, uint32_t len) {
  if (r->digested < rel) digest_up_to(r, rel);
  if (!pread_exact(r->fd.get(), dst, len, rel)) read_failed(r->path, len, rel, false);
  if (r->digested == rel) {
    r->digest.update(dst, len);
    r->digested += len;
    if (r->digested == r->listed) digest_done(r);
  } else if (rel + len > r->digested) {
    // Overlaps the end of what was digested: digest the rest from the file.
    digest_up_to(r, rel + len);
  }
}

// Ends the use of r's file: the bytes not read yet are digested.
void finish_file(open_file* r) {
  if (r->fd && r->digested < r->listed) digest_up_to(r, r->listed);
}

// What lies at payload offset o inside entry se, and how many bytes of it
// (at most room) come next.
enum class Part { kHeader, kTrailerRest, kPastEntry, kSymlink, kZeros, kFileData };
struct Span {
  Part part;
  uint32_t len = 0;
  uint64_t rel = 0;  // offset in the header area, or in the data area
};

Span locate(const seqentry& se, const fileinfo& files, uint64_t o, uint32_t room) {
  const uint64_t rel = o - se.offset;
  if (rel < se.hdrlen) return {Part::kHeader, uint32_t(std::min<uint64_t>(se.hdrlen - rel, room)), rel};
  if (se.fileindex < 0) return {Part::kTrailerRest, room, 0};
  if (rel >= uint64_t(se.hdrlen) + se.datalen) return {Part::kPastEntry};
  const uint64_t doff = rel - se.hdrlen;
  const uint32_t len = uint32_t(std::min<uint64_t>(se.datalen - doff, room));
  switch (entry_type(se, files)) {
    case kModeSymlink:
      return {Part::kSymlink, len, doff};
    case kModeRegular: {
      uint32_t fsize = listed_size(se, files);
      if (doff >= fsize) return {Part::kZeros, len, doff};
      return {Part::kFileData, uint32_t(std::min<uint64_t>(fsize - doff, room)), doff};
    }
    default:
      return {Part::kZeros, len, doff};
  }
}

// Produces the bytes of a span that do not come from a file: the header
// area (from the header buffer, which must hold the entry's header), symlink
// targets and zeros.
void put_fixed(blockstore& bs, const Span& s, unsigned char* dst) {
  if (s.part == Part::kHeader) {
    memcpy(dst, bs.hdrbuf.data() + s.rel, s.len);
    return;
  }
  size_t have = 0;
  if (s.part == Part::kSymlink && bs.symlink) {
    size_t tlen = strlen(bs.symlink);
    if (s.rel < tlen) have = std::min<size_t>(tlen - s.rel, s.len);
    memcpy(dst, bs.symlink + s.rel, have);
  }
  memset(dst + have, 0, s.len - have);
}

void make_current(blockstore& bs, int i, std::span<const seqentry> entries, const fileinfo& files) {
  if (bs.cur_entry == i) return;
  bs.cur_entry = i;
  write_canonical_header(bs, entries[size_t(i)], files);
}

// The entry whose span holds payload offset off, searching from the current
// entry; -1 when no entry does.
int find_entry(blockstore& bs, std::span<const seqentry> entries, uint64_t off) {
  const int n = int(entries.size());
  if (n == 0) return -1;
  int i = std::min(std::max(bs.cur_entry, 0), n - 1);
  while (i > 0 && entries[size_t(i)].offset > off) i--;
  for (; i < n; i++) {
    const seqentry& se = entries[size_t(i)];
    if (se.offset <= off && off < uint64_t(se.offset) + se.hdrlen + se.datalen) return i;
  }
  return -1;
}

// The open-file record for entry i, or null when the installed file is
// prelinked and can only be read through prelink undo.
open_file* file_cache_open(blockstore& bs, int i, std::span<const seqentry> entries, const fileinfo& files) {
  const seqentry& se = entries[size_t(i)];
  const size_t idx = file_index(se, files);
  const std::string& path = files.names[idx];
  bool prelinked;
  UniqueFd fd = open_installed(root_of(bs), path, listed_size(se, files), &prelinked);
  if (prelinked) return nullptr;

  open_file* r;
  if (bs.disk->recs.size() < size_t(kMaxOpenFiles)) {
    r = &bs.disk->recs.emplace_back();
  } else {
    r = bs.disk->tail;
    finish_file(r);
    list_unlink(bs, r);
    bs.disk->by_entry[size_t(r->entry)] = nullptr;
    r->fd.reset();
  }
  r->path = root_of(bs).shown(path);
  r->fd = std::move(fd);
  r->entry = i;
  r->listed = listed_size(se, files);
  r->digested = 0;
  r->digest = FileDigest(files.digestalgo);
  expected_digest(files, idx, r->expected);
  list_push_head(bs, r);
  bs.disk->by_entry[size_t(i)] = r;
  return r;
}

// The cached record of entry i, opened when needed; null when prelinked.
open_file* file_cache_get(blockstore& bs, int i, std::span<const seqentry> entries, const fileinfo& files) {
  open_file* r = bs.disk->by_entry[size_t(i)];
  if (!r) r = file_cache_open(bs, i, entries, files);
  if (r) list_touch(bs, r);
  return r;
}

bool needed_later(blockstore& bs, int s, int b, int c) {
  int lu = bs.last_use[size_t(s)];
  return lu > c || (lu == c && s > b);
}

// Produces block b through prelink undo. The undone contents of a file come
// only as a stream from its first byte, so the pass starts at the block that
// holds the start of the prelinked file's data (earlier still when that block
// begins inside another prelinked file) and goes on, block after block, to
// the end of the undone data; blocks that a later instruction needs are kept.
// e is the entry whose data was wanted for block b.
void fillblock_undo(blockstore& bs, page* p, int b, int e, std::span<const seqentry> entries,
                    const fileinfo& files, int c) {
  int s = b;
  int i = e;
  open_file* plain = nullptr;  // the cached file being read, if any
  UniqueFd undo;               // else the prelink undo stream being read, if any
  FileDigest undo_digest{files.digestalgo};
  unsigned char undo_expected[32];
  for (;;) {
    const uint64_t so = uint64_t(s) * kBlockSize;
    while (i > 0 && entries[size_t(i)].offset > so) i--;
    const seqentry& se = entries[size_t(i)];
    const uint64_t rel = so - se.offset;
    if (se.fileindex < 0 || se.datalen == 0 || rel <= se.hdrlen ||
        entry_type(se, files) != kModeRegular)
      break;
    // Block s starts inside this regular file's data.
    plain = file_cache_get(bs, i, entries, files);
    if (plain) break;
    s = int((uint64_t(se.offset) + se.hdrlen) / kBlockSize);
  }
  const int nblocks = int(bs.last_use.size());
  std::array<unsigned char, kBlockSize> kept;
  bool reached = false;
  write_canonical_header(bs, entries[size_t(i)], files);
  for (;;) {
    uint64_t o = uint64_t(s) * kBlockSize;
    uint32_t pos = 0;
    while (pos < uint32_t(kBlockSize)) {
      const seqentry& se = entries[size_t(i)];
      Span sp = locate(se, files, o, kBlockSize - pos);
      if (sp.part == Part::kPastEntry) {
        plain = nullptr;
        undo.reset();
        if (size_t(i) + 1 >= entries.size()) {
          memset(p->data + pos, 0, kBlockSize - pos);
          break;
        }
        i++;
        write_canonical_header(bs, entries[size_t(i)], files);
        continue;
      }
      if (sp.part == Part::kTrailerRest) {
        memset(p->data + pos, 0, kBlockSize - pos);
        break;
      }
      if (sp.part == Part::kFileData) {
        // A file reached here is read from its first byte: the pass only
        // reaches a file's data from its start (or the file was found above).
        const uint32_t listed = listed_size(se, files);
        const std::string& name = files.names[file_index(se, files)];
        const std::string path = root_of(bs).shown(name);
        if (!plain && !undo) {
          plain = file_cache_get(bs, i, entries, files);
          if (!plain) {
            bs.prelink_runs++;
            undo.reset(undo_prelink(root_of(bs), name.c_str()));
            undo_digest = FileDigest(files.digestalgo);
            expected_digest(files, file_index(se, files), undo_expected);
          }
        }
        if (plain) {
          read_verified(plain, sp.rel, p->data + pos, sp.len);
        } else {
          if (readall(undo.get(), p->data + pos, sp.len) != ssize_t(sp.len))
            read_failed(path, sp.len, sp.rel, true);
          undo_digest.update(p->data + pos, sp.len);
        }
        if (sp.rel + sp.len >= listed) {
          if (undo && !undo_digest.matches(undo_expected)) changed(path);
          plain = nullptr;
          undo.reset();
        }
      } else {
        put_fixed(bs, sp, p->data + pos);
      }
      pos += sp.len;
      o += sp.len;
    }

    p->state = PAGE_KEPT;
    p->block = s;
    if (s == b) {
      memcpy(kept.data(), p->data, kBlockSize);
      reached = true;
    } else if (s < nblocks && needed_later(bs, s, b, c)) {
      page_preserve(bs, p, c);
    }
    if (!undo || s + 1 >= nblocks) break;
    s++;
  }
  if (!reached) fatal("internal error, could not reach block %d (%d)\n", b, s);
  undo.reset();
  memcpy(p->data, kept.data(), kBlockSize);
  p->state = PAGE_KEPT;
  p->block = b;
}

}  // namespace

void disk_cache_free::operator()(disk_cache* c) const { std::default_delete<disk_cache>()(c); }

disk_cache_ptr make_disk_cache() { return disk_cache_ptr(std::make_unique<disk_cache>().release()); }

void file_cache_reset(blockstore& bs) { *bs.disk = disk_cache{}; }

void file_cache_finish(blockstore& bs) {
  for (open_file* r = bs.disk->head; r; r = r->older) finish_file(r);
  file_cache_reset(bs);
}

int file_cache_size(const blockstore& bs) { return int(bs.disk->recs.size()); }

void fillblock_disk(blockstore& bs, page* p, int b, std::span<const seqentry> entries, const fileinfo& files,
                    int c) {
  const uint64_t off = uint64_t(b) * kBlockSize;
  int i = b < 0 ? -1 : find_entry(bs, entries, off);
  if (i < 0) fatal("fillblock_disk: block %d out of range\n", b);
  if (bs.disk->by_entry.size() < entries.size()) bs.disk->by_entry.resize(entries.size(), nullptr);
  make_current(bs, i, entries, files);

  uint64_t o = off;
  uint32_t pos = 0;
  while (pos < uint32_t(kBlockSize)) {
    const seqentry& se = entries[size_t(i)];
    Span sp = locate(se, files, o, kBlockSize - pos);
    if (sp.part == Part::kPastEntry) {
      if (size_t(i) + 1 >= entries.size()) {
        memset(p->data + pos, 0, kBlockSize - pos);
        break;
      }
      make_current(bs, ++i, entries, files);
      continue;
    }
    if (sp.part == Part::kTrailerRest) {
      memset(p->data + pos, 0, kBlockSize - pos);
      break;
    }
    if (sp.part != Part::kFileData) {
      put_fixed(bs, sp, p->data + pos);
    } else {
      open_file* r = file_cache_get(bs, i, entries, files);
      if (!r) {
        fillblock_undo(bs, p, b, i, entries, files, c);
        bs.cur_entry = -1;  // the header buffer holds another entry now
        return;
      }
      read_verified(r, sp.rel, p->data + pos, sp.len);
    }
    pos += sp.len;
    o += sp.len;
  }
  p->block = b;
  p->state = PAGE_REFILLABLE;
}

}  // namespace pm
