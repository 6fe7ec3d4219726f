// isoshard: splits an ISO image into its package files and a shard file, and
// puts images back together from them.
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "fatal.h"

namespace {

[[noreturn]] void usage() {
  fputs("usage: isoshard make <iso> <pmsh>\n"
        "       isoshard list <pmsh>\n"
        "       isoshard listiso <iso>\n"
        "       isoshard assemble <pmsh> <dir> <iso>\n"
        "       isoshard fill [-m] <pmsh> <iso>\n"
        "       isoshard extract <iso> <off/len> <rpm>\n",
        stderr);
  exit(1);
}

// A command runs only when both its word and its operand count match; anything else, including a
// known word with too many operands, ends in usage, which exits with status 1 and never returns.
int dispatch(int argc, char** argv) {
  if (argc < 2) usage();
  const char* cmd = argv[1];
  int n = argc - 2;
  char** a = argv + 2;
  auto is = [cmd](const char* word) { return strcmp(cmd, word) == 0; };
  if (is("make") && n == 2) return pm::cmd_make(a[0], a[1]);
  if (is("list") && n == 1) return pm::cmd_list(a[0]);
  if (is("listiso") && n == 1) return pm::cmd_listiso(a[0]);
  if (is("assemble") && n == 3) return pm::cmd_assemble(a[0], a[1], a[2]);
  if (is("fill") && n == 2) return pm::cmd_fill(a[0], a[1], false);
  if (is("fill") && n == 3 && strcmp(a[0], "-m") == 0) return pm::cmd_fill(a[1], a[2], true);
  if (is("extract") && n == 3) return pm::cmd_extract(a[0], a[1], a[2]);
  usage();
}

}  // namespace

int main(int argc, char** argv) {
  int rc = dispatch(argc, argv);
  // list and listiso print through stdio without checking each call, so a failed write, such as to
  // a full disk, may surface only at this flush, which then replaces rc with an error exit.
  if (fflush(stdout) != 0) pm::fatal("write error\n");
  return rc;
}
