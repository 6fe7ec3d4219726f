// make, list and listiso: writing shard files and listing packages.
#include <sys/types.h>

#include <cerrno>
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

// Stores v big-endian in width bytes. Anything but 8 takes the 32-bit path, so width must be 8 or
// 4; the value 5 at width 4 becomes 00 00 00 05.
void write_number(cfile* f, uint64_t v, int width, const char* tag) {
  unsigned char b[8];
  if (width == 8) {
    put_be64(b, v);
  } else {
    put_be32(b, uint32_t(v));
  }
  // Cleared first so that an errno left by an earlier call can't pass for the cause of this
  // failure.
  errno = 0;
  if (f->write(f, b, width) != width) fatal_write_perror(tag);
}

void seek_image(const FileArg& image, int64_t pos) {
  if (fseeko(image.get(), pos, SEEK_SET) != 0) fatal("%s: seek error\n", image.path());
}

// Reads n bytes from the image's current position into the image digest and,
// unless out is null, into the stream.
void copy_gap(const FileArg& image, cfile* out, uint64_t n, md5_ctx* md5) {
  unsigned char buf[kShardChunk];
  while (n > 0) {
    size_t chunk = n < kShardChunk ? size_t(n) : kShardChunk;
    if (fread(buf, 1, chunk, image.get()) != chunk) fatal("%s: read error\n", image.path());
    if (out) write_all(out, buf, chunk);
    md5_update(md5, buf, chunk);
    n -= chunk;
  }
}

// A shard can only describe package files that lie one after the other
// inside the image. Returns the image's size.
uint64_t check_layout(const FileArg& image, const std::vector<shard_entry>& entries) {
  if (fseeko(image.get(), 0, SEEK_END) != 0) fatal("%s: seek error\n", image.path());
  off_t size = ftello(image.get());
  if (size < 0) fatal("%s: seek error\n", image.path());
  int64_t end = 0;
  // Relies on ascending offsets. After a package at 0x8000 of length 0x1000, end is 0x9000: one
  // starting at 0x9000 passes, one at 0x8800 is an overlap.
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
  return uint64_t(size);
}

}  // namespace

int cmd_make(const char* iso, const char* pmsh) {
  refuse_output_as_input(pmsh, {iso});
  FileArg image(iso, "rb", stdin);
  std::vector<shard_entry> entries = scan_packages(image.get());
  // A bad layout is refused before pmsh is opened; the check also keeps the unsigned differences
  // taken while copying below from wrapping.
  const uint64_t size = check_layout(image, entries);

  FileArg out(pmsh, "wb", stdout);
  unsigned char intro[8];
  memcpy(intro, kShardMagic, 4);
  put_be32(intro + 4, kShardVersion);
  // These 8 bytes stay outside the gzip stream: read_shard checks them before it opens the
  // decompressor on what follows.
  if (fwrite(intro, 1, 8, out.get()) != 8) fatal("write error\n");
  cfile_ptr f(cfile_open('w', CFILE_SRC_STDIO, out.get(), CFILE_Z_GZIP, CFILE_NOLIMIT, nullptr,
                         nullptr));
  if (!f) fatal("could not open compression stream\n");

  write_number(f.get(), size, 8, "write64");
  write_number(f.get(), entries.size(), 4, "write32");
  for (const shard_entry& e : entries) {
    write_number(f.get(), uint64_t(e.off), 8, "write64");
    unsigned char b[8];
    put_be32(b, e.len);
    // The stored length counts the terminating NUL, so the name foo.src is recorded as 8 bytes,
    // not 7.
    put_be32(b + 4, uint32_t(e.name.size() + 1));
    write_all(f.get(), b, 8);
    write_all(f.get(), e.name.c_str(), e.name.size() + 1);
    write_all(f.get(), e.leadsig_md5, 16);
    write_all(f.get(), e.sig_md5, 16);
  }

  // The other bytes: the stretches around the package files, which only
  // pass through the image digest. Then the digest of the whole image.
  seek_image(image, 0);
  md5_ctx md5;
  md5_init(&md5);
  int64_t p = 0;
  for (const shard_entry& e : entries) {
    // In a 0x10000-byte image with one package at 0x8000 of length 0x1000, the first 0x8000 bytes
    // are stored, 0x1000 are only hashed, and the call after the loop stores the last 0x7000.
    if (e.off > p) copy_gap(image, f.get(), uint64_t(e.off - p), &md5);
    copy_gap(image, nullptr, e.len, &md5);
    p = e.off + e.len;
  }
  copy_gap(image, f.get(), size - uint64_t(p), &md5);
  unsigned char digest[16];
  md5_final(digest, &md5);
  write_all(f.get(), digest, sizeof digest);

  // Closed by hand because the result matters: closing writes the last compressed data and the
  // gzip trailer, so it must succeed before out is finished and its file committed.
  cfile* raw = f.release();
  if (raw->close(raw) == -1) fatal("close error\n");
  if (!out.finish()) fatal("write error\n");
  return 0;
}

int cmd_list(const char* pmsh) {
  std::vector<shard_entry> entries;
  {
    FileArg in(pmsh, "rb", stdin);
    // Only the records are read here; the stream is closed within this statement, while the file
    // under it is still open.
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
