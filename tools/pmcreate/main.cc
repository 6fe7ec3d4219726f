// pmcreate: makes a pakmorph file from an old and a new package.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "create.h"
#include "fatal.h"
#include "mkdiff.h"

namespace {

[[noreturn]] void usage() { pm::fatal("usage: pmcreate [-l <file>] [-s seq] oldrpm newrpm pakmorph\n"); }

}  // namespace

int main(int argc, char** argv) {
  pm::createopts o;
  std::string zarg;
  bool have_z = false;
  const char* prunefile = nullptr;
  opterr = 0;
  int c;
  while ((c = getopt(argc, argv, "vV:prl:s:z:um:M:")) != -1) {
    switch (c) {
      case 'v': o.verbose++; break;
      case 'V': o.version = atoi(optarg); break;
      case 'p': o.pinfo = true; break;
      case 'r': o.rpmonly = true; break;
      case 'l': prunefile = optarg; break;
      case 's': o.seqfile = optarg; break;
      case 'z': zarg = optarg; have_z = true; break;
      case 'u': o.self = true; break;
      case 'm': o.window = atoi(optarg); break;
      case 'M': o.method = pm::parse_methodname(optarg); break;
      default: usage();
    }
  }
  if (have_z) pm::parse_compopt(zarg, o);
  if (prunefile) o.prune = pm::readprunelist(prunefile);
  int want = (o.pinfo ? 5 : 3) - (o.self ? 1 : 0);
  if (argc - optind != want) usage();
  char** arg = argv + optind;
  if (o.pinfo) {
    o.list1 = *arg++;
    o.list2 = *arg++;
  }
  o.oldname = *arg++;
  o.newname = o.self ? o.oldname : std::string(*arg++);
  o.deltaname = *arg;
  if (o.version < 1 || o.version > 3) pm::fatal("illegal version: %d\n", o.version);
  pm::pmcreate_run(o);
  return 0;
}
