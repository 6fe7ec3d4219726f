// pmisocreate oldiso newiso deltaiso: writes a delta ISO that rebuilds the
// new image from the old one.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bounded.h"
#include "cfile.h"
#include "fatal.h"
#include "isodiff.h"
#include "isoscan.h"
#include "outfile.h"
#include "rpmlocate.h"
#include "util.h"

namespace {

uint32_t strip(FILE* fp, std::vector<pm::iso_entry>& entries, int count, const char* what,
               pm::malloc_bytes* out) {
  printf("reading %s iso (omitting payloads)\n", what);
  fflush(stdout);
  uint32_t len = pm::strip_iso(fp, entries, count, out);
  printf("size without payloads is %d bytes\n", int(len));
  return len;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pm;
  // -M names the match-search method, --memory bounds the payload diffs;
  // the usage line stays the classic one.
  int method = 0;
  uint64_t memory = 0;
  while (argc >= 6) {
    if (strcmp(argv[1], "-M") == 0) method = parse_methodname(argv[2]);
    else if (strcmp(argv[1], "--memory") == 0) memory = parse_memsize(argv[2]);
    else break;
    argv += 2;
    argc -= 2;
  }
  if (argc != 4) fatal("usage: pmisocreate <oldiso> <newiso> <deltaiso>\n");
  // "-": one image from standard input when that is a seekable file, the
  // delta to standard output (the progress lines then go to standard error).
  if (strcmp(argv[1], "-") == 0 && strcmp(argv[2], "-") == 0)
    fatal("the old and the new image cannot both be standard input\n");
  if (strcmp(argv[3], "-") == 0) detach_stdout();
  refuse_output_as_input(argv[3], {argv[1], argv[2]});
  UniqueFile oldowned, newowned;
  FILE* oldin = open_input(argv[1], true, oldowned);
  FILE* newin = open_input(argv[2], true, newowned);

  std::vector<iso_entry> olds, news;
  iso_visitor visitor = payload_locator();
  int oldcount = scan_iso(oldin, visitor, olds);
  printf("%s: %d rpms\n", argv[1], oldcount);
  int newcount = scan_iso(newin, visitor, news);
  printf("%s: %d rpms\n", argv[2], newcount);

  OutputFile deltafile(argv[3]);
  FILE* deltafp = deltafile.stream();
  malloc_bytes oldstrip, newstrip;
  uint32_t oldlen = strip(oldin, olds, oldcount, "old", &oldstrip);
  uint32_t newlen = strip(newin, news, newcount, "new", &newstrip);

  unsigned char magic[8];
  memcpy(magic, kIsoDeltaMagic, 4);
  put_be32(magic + 4, isodiff_may_code(newin, news, newcount) ? kIsoDeltaCodedVersion
                                                            : kIsoDeltaVersion);
  errno = 0;
  if (fwrite(magic, 8, 1, deltafp) != 1) fatal_write_perror("fwrite");
  cfile* delta = cfile_open('w', CFILE_SRC_STDIO, deltafp, CFILE_Z_BZIP2, CFILE_NOLIMIT,
                            nullptr, nullptr);
  if (!delta) fatal("cfile wopen failed\n");

  uint32_t distinct = 0;
  for (int i = 0; i < oldcount; i++)
    if (iso_distinct(olds, oldcount, i)) distinct++;
  put32(delta, distinct);
  for (int i = 0; i < oldcount; i++) {
    if (!iso_distinct(olds, oldcount, i)) continue;
    put32(delta, olds[size_t(i)].piece_len);
    put32(delta, olds[size_t(i)].len);
  }
  put32(delta, olds[size_t(oldcount)].piece_len);

  printf("creating iso diff\n");
  fflush(stdout);
  isodiff_out out;
  out.delta = delta;
  out.oldfp = oldin;
  out.newfp = newin;
  out.old_entries = &olds;
  out.old_count = oldcount;
  out.new_total = newlen;
  out.method = method;
  out.memory = memory;
  md5_ctx md5;
  md5_init(&md5);
  write_isodiff(out, std::move(oldstrip), oldlen, newstrip.get(), newlen, &news, newcount, &md5);
  newstrip.reset();
  unsigned char digest[16];
  md5_final(digest, &md5);

  // The bzip2 writer passes its output on in whole blocks, so most of the
  // delta reaches the file only when the stream is closed: the final ratio
  // is taken from what the close wrote.
  out.out_total += delta->count;
  delta->count = 0;
  errno = 0;
  if (delta->write(delta, digest, 16) != 16) fatal_write_perror("md5sum write");
  int rest = delta->close(delta);
  errno = 0;
  if (rest == -1) fatal_write_perror("cfile close");
  out.out_total += rest;
  errno = 0;
  if (!deltafile.commit()) fatal_write_perror("fclose");
  printf("iso diff done, final compression: %4.1f%%\n", out.out_total * 100 / out.new_total);
  printf("iso md5sum is: %s\n", hexstr(digest).c_str());
  return 0;
}
