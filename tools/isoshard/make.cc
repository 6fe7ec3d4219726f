// make, list and listiso: writing shard files and listing packages.
#include <sys/types.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "commands.h"
#include "fatal.h"
#include "shard.h"

namespace pm {

namespace {

void write_all(cfile* f, const void* buf, size_t len) {
  if (f->write(f, buf, int(len)) != int(len)) fatal("write error\n");
}

void write_number(cfile* f, uint64_t v, int width, const char* tag) {
  unsigned char b[8];
  if (width == 8) {
    put_be64(b, v);
  } else {
    put_be32(b, uint32_t(v));
  }
  if (f->write(f, b, width) != width) fatal_perror(tag);
}

void seek_image(const FileArg& image, int64_t pos) {
  if (fseeko(image.get(), pos, SEEK_SET) != 0) fatal("%s: seek error\n", image.path());
}

// Copies n bytes from the image's current position into the stream.
void copy_gap(const FileArg& image, cfile* out, uint64_t n) {
  unsigned char buf[kShardChunk];
  while (n > 0) {
    size_t chunk = n < kShardChunk ? size_t(n) : kShardChunk;
    if (fread(buf, 1, chunk, image.get()) != chunk) fatal("%s: read error\n", image.path());
    write_all(out, buf, chunk);
    n -= chunk;
  }
}

// A shard can only describe package files that lie one after the other
// inside the image.
void check_layout(const FileArg& image, const std::vector<shard_entry>& entries) {
  if (fseeko(image.get(), 0, SEEK_END) != 0) fatal("%s: seek error\n", image.path());
  off_t size = ftello(image.get());
  if (size < 0) fatal("%s: seek error\n", image.path());
  int64_t end = 0;
  for (const shard_entry& e : entries) {
    if (e.off < end) {
      fatal("%s: package files overlap at %llx\n", image.path(),
            static_cast<unsigned long long>(e.off));
    }
    end = e.off + e.len;
    if (end > size) {
      fatal("%s: package file at %llx runs past the end of the image\n", image.path(),
            static_cast<unsigned long long>(e.off));
    }
  }
}

}  // namespace

int cmd_make(const char* iso, const char* pmsh) {
  FileArg image(iso, "rb", stdin);
  std::vector<shard_entry> entries = scan_packages(image.get());
  check_layout(image, entries);

  FileArg out(pmsh, "wb", stdout);
  unsigned char intro[8];
  memcpy(intro, kShardMagic, 4);
  put_be32(intro + 4, kShardVersion);
  if (fwrite(intro, 1, 8, out.get()) != 8) fatal("write error\n");
  cfile_ptr f(cfile_open('w', CFILE_SRC_STDIO, out.get(), CFILE_Z_GZIP, CFILE_NOLIMIT, nullptr,
                         nullptr));
  if (!f) fatal("could not open compression stream\n");

  write_number(f.get(), entries.size(), 4, "write32");
  for (const shard_entry& e : entries) {
    write_number(f.get(), uint64_t(e.off), 8, "write64");
    unsigned char b[8];
    put_be32(b, e.len);
    put_be32(b + 4, uint32_t(e.name.size() + 1));
    write_all(f.get(), b, 8);
    write_all(f.get(), e.name.c_str(), e.name.size() + 1);
    write_all(f.get(), e.leadsig_md5, 16);
    write_all(f.get(), e.sig_md5, 16);
  }

  // The other bytes: the stretches around the package files, which are
  // skipped by seeking.
  seek_image(image, 0);
  int64_t p = 0;
  for (const shard_entry& e : entries) {
    if (e.off > p) copy_gap(image, f.get(), uint64_t(e.off - p));
    p = e.off + e.len;
    seek_image(image, p);
  }
  unsigned char buf[kShardChunk];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, image.get())) > 0) write_all(f.get(), buf, got);
  if (ferror(image.get())) fatal("%s: read error\n", iso);

  cfile* raw = f.release();
  if (raw->close(raw) == -1) fatal("close error\n");
  if (!out.finish()) fatal("write error\n");
  return 0;
}

int cmd_list(const char* pmsh) {
  std::vector<shard_entry> entries;
  {
    FileArg in(pmsh, "rb", stdin);
    read_shard(in.get(), pmsh, entries).close();
  }
  print_entries(entries);
  return 0;
}

int cmd_listiso(const char* iso) {
  std::vector<shard_entry> entries;
  {
    FileArg image(iso, "rb", stdin);
    entries = scan_packages(image.get());
  }
  print_entries(entries);
  return 0;
}

}  // namespace pm
