// assemble, fill and extract: moving package files into and out of images.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "fatal.h"
#include "shard.h"

namespace pm {

namespace {

// The shard stream and the file it is read from; the stream is closed before
// the file.
struct OpenShard {
  explicit OpenShard(const char* path) : file(path, "rb", stdin) {
    stream = read_shard(file.get(), path, entries, &image);
  }
  FileArg file;
  std::vector<shard_entry> entries;
  shard_image image;
  ShardStream stream;
};

// Optional whole-image digest.
struct ImageDigest {
  bool on = false;
  md5_ctx ctx;
  void update(const void* p, size_t n) {
    if (on) md5_update(&ctx, p, n);
  }
};

// Copies n bytes of the shard's other bytes into the image.
void copy_from_shard(OpenShard& shard, FILE* image, const char* image_path, uint64_t n,
                     ImageDigest* digest) {
  unsigned char buf[kShardChunk];
  while (n > 0) {
    int chunk = n < kShardChunk ? int(n) : int(kShardChunk);
    if (shard.stream.readfull(buf, chunk) != chunk) {
      fatal("%s: read error\n", shard.file.path());
    }
    if (fwrite(buf, 1, size_t(chunk), image) != size_t(chunk)) fatal("%s: write error\n", image_path);
    if (digest) digest->update(buf, size_t(chunk));
    n -= uint64_t(chunk);
  }
}

// Copies the rest of the shard's other bytes into the image; returns the count.
uint64_t copy_shard_rest(OpenShard& shard, FILE* image, const char* image_path,
                         ImageDigest* digest) {
  unsigned char buf[kShardChunk];
  uint64_t total = 0;
  for (;;) {
    int got = shard.stream.read(buf, int(sizeof buf));
    if (got < 0) fatal("%s: read error\n", shard.file.path());
    if (got == 0) return total;
    if (fwrite(buf, 1, size_t(got), image) != size_t(got)) fatal("%s: write error\n", image_path);
    if (digest) digest->update(buf, size_t(got));
    total += uint64_t(got);
  }
}

bool digest_matches(md5_ctx* ctx, const unsigned char* want) {
  unsigned char got[16];
  md5_final(got, ctx);
  return memcmp(got, want, 16) == 0;
}

// Feeds the part of a package's bytes [pos, pos + n) that falls into its
// first h bytes to ctx.
void update_prefix(md5_ctx* ctx, const unsigned char* p, uint64_t pos, size_t n, uint64_t h) {
  if (pos < h) md5_update(ctx, p, size_t(std::min<uint64_t>(n, h - pos)));
}

// Feeds the part of a package's bytes [pos, pos + n) from its h-th byte on
// to ctx.
void update_suffix(md5_ctx* ctx, const unsigned char* p, uint64_t pos, size_t n, uint64_t h) {
  if (pos + n > h) {
    size_t skip = pos < h ? size_t(h - pos) : 0;
    md5_update(ctx, p + skip, n - skip);
  }
}

// Copies the package file of e into the image; both of its digests must be
// the recorded ones (lead and signature, then header and payload).
void write_package(const shard_entry& e, const std::string& path, FILE* image,
                   const char* image_path, ImageDigest& whole) {
  UniqueFile in(fopen(path.c_str(), "rb"));
  if (!in) fatal_perror(path.c_str());
  unsigned char buf[kShardChunk];
  md5_ctx ctx, rest;
  md5_init(&ctx);
  md5_init(&rest);
  uint64_t h = 0;
  for (uint64_t pos = 0; pos < e.len;) {
    size_t chunk = e.len - pos < kShardChunk ? size_t(e.len - pos) : kShardChunk;
    if (fread(buf, 1, chunk, in.get()) != chunk) fatal("%s: read error\n", path.c_str());
    if (pos == 0) {
      // chunk >= 112: shard records are never shorter.
      if (!has_lead_magic(buf) || !has_header_magic(buf + 96)) fatal("%s: not a rpm\n", path.c_str());
      h = leadsig_len(buf);
      if (h > e.len) fatal("%s: bad rpm\n", path.c_str());
    }
    if (fwrite(buf, 1, chunk, image) != chunk) fatal("%s: write error\n", image_path);
    update_prefix(&ctx, buf, pos, chunk, h);
    update_suffix(&rest, buf, pos, chunk, h);
    whole.update(buf, chunk);
    pos += chunk;
  }
  in.reset();
  if (!digest_matches(&ctx, e.leadsig_md5) || !digest_matches(&rest, e.sig_md5))
    fatal("%s: rpm does not match\n", path.c_str());
}

void seek_to(FILE* image, const char* image_path, int64_t pos) {
  if (fseeko(image, pos, SEEK_SET) != 0) fatal("%s: seek error\n", image_path);
}

// Reads n bytes of the package in place into both digests.
void digest_in_place(FILE* image, const char* image_path, uint64_t n, md5_ctx* ctx,
                     ImageDigest& whole) {
  unsigned char buf[kShardChunk];
  while (n > 0) {
    size_t chunk = n < kShardChunk ? size_t(n) : kShardChunk;
    if (fread(buf, 1, chunk, image) != chunk) fatal("%s: read error\n", image_path);
    md5_update(ctx, buf, chunk);
    whole.update(buf, chunk);
    n -= chunk;
  }
}

// Checks the lead and signature of e's package where it lies in the image
// (bytes also fed to whole) and returns their length; the file is left
// behind them.
uint64_t check_lead(const shard_entry& e, FILE* image, const char* image_path,
                    ImageDigest& whole) {
  auto off = static_cast<unsigned long long>(e.off);
  seek_to(image, image_path, e.off);
  unsigned char first[kMinPackageLen];
  if (fread(first, 1, sizeof first, image) != sizeof first) fatal("%s: read error\n", image_path);
  if (!has_lead_magic(first) || !has_header_magic(first + 96)) fatal("%llx: not a rpm\n", off);
  uint64_t h = leadsig_len(first);
  if (h > e.len) fatal("%llx: bad rpm\n", off);
  whole.update(first, sizeof first);
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, first, sizeof first);
  digest_in_place(image, image_path, h - sizeof first, &ctx, whole);
  if (!digest_matches(&ctx, e.leadsig_md5)) fatal("%llx: rpm lead+signature does not match\n", off);
  return h;
}

// Checks that e's package lies where the shard says (a shard of another
// image fails here); nothing is written.
void check_lead_in_place(const shard_entry& e, FILE* image, const char* image_path) {
  ImageDigest none;
  check_lead(e, image, image_path, none);
}

// Checks the package of e where it lies in the image.
void check_in_place(const shard_entry& e, FILE* image, const char* image_path,
                    ImageDigest& whole) {
  auto off = static_cast<unsigned long long>(e.off);
  uint64_t h = check_lead(e, image, image_path, whole);
  md5_ctx ctx;
  md5_init(&ctx);
  digest_in_place(image, image_path, e.len - h, &ctx, whole);
  if (!digest_matches(&ctx, e.sig_md5)) fatal("%llx: rpm header+payload does not match\n", off);
}

// fill works in place, so "-" must be a seekable file that standard output
// has open for reading and writing (e.g. "1<>image"). A private duplicate of
// the descriptor keeps standard output itself open.
FILE* open_stdout_rw() {
  int fd = dup(STDOUT_FILENO);
  FILE* fp = fd >= 0 ? fdopen(fd, "r+b") : nullptr;
  if (!fp) {
    if (fd >= 0) close(fd);
    fatal("fill: standard output is not a file open for reading and writing\n");
  }
  // Opened for appending, every write would go to the end, as if unseekable.
  if (fseeko(fp, 0, SEEK_CUR) != 0 || (fcntl(fd, F_GETFL) & O_APPEND)) {
    fclose(fp);
    fatal("fill: standard output is not a seekable file\n");
  }
  return fp;
}

// The end of the image: a version 2 shard's remaining other bytes are exactly
// what its image size leaves, followed by the image digest, which must be
// that of the bytes written; a version 1 shard's stream runs to its end.
// Returns the image's length; leaves the image's MD5 in digest when whole
// was on.
uint64_t finish_image(OpenShard& shard, FILE* image, const char* image_path, uint64_t p,
                      ImageDigest& whole, unsigned char digest[16]) {
  if (!shard.image.known) p += copy_shard_rest(shard, image, image_path, &whole);
  else copy_from_shard(shard, image, image_path, shard.image.size - p, &whole);
  if (whole.on) md5_final(digest, &whole.ctx);
  if (!shard.image.known) return p;
  unsigned char want[16];
  read_shard_digest(shard.stream, shard.file.path(), want);
  if (memcmp(digest, want, 16) != 0)
    fatal("%s: rebuilt image does not match the shard's digest\n", image_path);
  return shard.image.size;
}

}  // namespace

int cmd_assemble(const char* pmsh, const char* dir, const char* iso) {
  refuse_output_as_input(iso, {pmsh});
  std::string prefix = std::string(dir) + "/";
  OpenShard shard(pmsh);
  FileArg image(iso, "wb", stdout);
  ImageDigest whole;
  whole.on = true;
  md5_init(&whole.ctx);
  int64_t p = 0;
  for (const shard_entry& e : shard.entries) {
    if (e.off > p) copy_from_shard(shard, image.get(), iso, uint64_t(e.off - p), &whole);
    write_package(e, prefix + entry_filename(e), image.get(), iso, whole);
    p = e.off + e.len;
  }
  unsigned char digest[16];
  finish_image(shard, image.get(), iso, uint64_t(p), whole, digest);
  shard.stream.close();
  if (!image.finish()) fatal("%s: write error\n", iso);
  return 0;
}

int cmd_fill(const char* pmsh, const char* iso, bool whole_md5) {
  refuse_output_as_input(iso, {pmsh});
  OpenShard shard(pmsh);
  bool to_stdout = strcmp(iso, "-") == 0;
  UniqueFile image(to_stdout ? open_stdout_rw() : fopen(iso, "rb+"));
  if (!image) fatal_perror(iso);
  // The shard must be the image's before anything is written.
  for (const shard_entry& e : shard.entries) check_lead_in_place(e, image.get(), iso);

  ImageDigest whole;
  whole.on = whole_md5 || shard.image.known;
  md5_init(&whole.ctx);
  int64_t p = 0;
  for (const shard_entry& e : shard.entries) {
    if (e.off > p) {
      seek_to(image.get(), iso, p);
      copy_from_shard(shard, image.get(), iso, uint64_t(e.off - p), &whole);
    }
    check_in_place(e, image.get(), iso, whole);
    p = e.off + e.len;
  }
  seek_to(image.get(), iso, p);
  unsigned char digest[16];
  p = int64_t(finish_image(shard, image.get(), iso, uint64_t(p), whole, digest));
  shard.stream.close();

  if (fflush(image.get()) != 0) fatal("%s: write error\n", iso);
  if (ftruncate(fileno(image.get()), p) != 0) fatal("%s: truncate error\n", iso);
  if (fclose(image.release()) != 0) fatal("%s: write error\n", iso);

  if (whole_md5) {
    std::string line = hexstr(digest) + "\n";
    if (fflush(stdout) != 0) fatal("write error\n");
    if (write(to_stdout ? STDERR_FILENO : STDOUT_FILENO, line.data(), line.size()) != 33)
      fatal("write error\n");
  }
  return 0;
}

bool parse_range(const char* s, uint64_t& off, uint32_t& len) {
  if (strlen(s) != 19 || s[10] != ':') return false;
  for (int i = 0; i < 19; i++) {
    if (i != 10 && !isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  off = strtoull(std::string(s, 10).c_str(), nullptr, 16);
  len = uint32_t(strtoul(s + 11, nullptr, 16));
  return true;
}

int cmd_extract(const char* iso, const char* range, const char* rpm) {
  uint64_t off;
  uint32_t len;
  if (!parse_range(range, off, len)) fatal("bad off:len %s\n", range);
  refuse_output_as_input(rpm, {iso});
  FileArg image(iso, "rb", stdin);
  if (fseeko(image.get(), off_t(off), SEEK_SET) != 0) fatal_perror("fseek");
  FileArg out(rpm, "wb", stdout);
  unsigned char buf[kShardChunk];
  for (uint64_t left = len; left > 0;) {
    size_t chunk = left < kShardChunk ? size_t(left) : kShardChunk;
    if (fread(buf, 1, chunk, image.get()) != chunk) fatal("%s: read error\n", iso);
    if (fwrite(buf, 1, chunk, out.get()) != chunk) fatal("%s: write error\n", rpm);
    left -= chunk;
  }
  if (!out.finish()) fatal("write error\n");
  return 0;
}

}  // namespace pm
