// pmcreate: makes a pakmorph file from an old and a new package.
#include <getopt.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "budget.h"
#include "create.h"
#include "fatal.h"
#include "mkdiff.h"
#include "outfile.h"
#include "util.h"

namespace {

// Turns the command line into a createopts and hands it to pmcreate_run. Options are gathered
// first, then checked against each other; the positional arguments are counted and assigned next,
// since -p and -u change how many there are. Both output names are compared with the inputs before
// the run starts. A refused argument ends the program through fatal.
[[noreturn]] void usage() { pm::fatal("usage: pmcreate [-l <file>] [-s seq] oldrpm newrpm pakmorph\n"); }

// A version or window size given on the command line: the whole argument a
// number in range, or a clear refusal.
int number_arg(const char* arg, long min, long max, const char* what) {
  long v;
  // Callers keep min and max within int, so the cast below loses nothing.
  if (!pm::parse_long(arg, min, max, v)) pm::fatal("illegal %s: %s\n", what, arg);
  return int(v);
}

}  // namespace

int main(int argc, char** argv) {
  pm::createopts o;
  std::string zarg;
  bool have_z = false;
  bool have_header = false;
  const char* prunefile = nullptr;
  // Silences getopt's own messages; a bad option reaches the default case and prints the usage
  // line instead.
  opterr = 0;
  int c;
  // Values above any character code, so long options cannot collide with the short option letters.
  constexpr int kMemoryOpt = 1000;
  constexpr int kStrictColorsOpt = 1001;
  constexpr int kHeaderOpt = 1002;
  static const option kLong[] = {{"memory", required_argument, nullptr, kMemoryOpt},
                                 {"strict-colors", no_argument, nullptr, kStrictColorsOpt},
                                 {"header", required_argument, nullptr, kHeaderOpt},
                                 {nullptr, 0, nullptr, 0}};
  while ((c = getopt_long(argc, argv, "vV:prl:s:z:um:M:", kLong, nullptr)) != -1) {
    switch (c) {
      case 'v': o.verbose++; break;
      case 'V': o.version = number_arg(optarg, INT_MIN, INT_MAX, "version"); break;
      case 'p': o.pinfo = true; break;
      case 'r': o.rpmonly = true; break;
      case 'l': prunefile = optarg; break;
      case 's': o.seqfile = optarg; break;
      case 'z': zarg = optarg; have_z = true; break;
      case 'u': o.self = true; break;
      case 'm': o.window = number_arg(optarg, 0, INT_MAX, "window size"); break;
      case 'M': o.method = pm::parse_methodname(optarg); break;
      case kMemoryOpt: o.memory = pm::parse_memsize(optarg); break;
      case kStrictColorsOpt: o.strict_colors = true; break;
      case kHeaderOpt: o.header = pm::parse_headermode(optarg); have_header = true; break;
      default: usage();
    }
  }
  if (o.memory && o.window > 0) pm::fatal("-m and --memory exclude each other\n");
  // Parsed after the loop, so only the last -z counts. have_z tells an empty argument, which
  // selects kCompFromPayload, from no -z, which leaves kCompBest.
  if (have_z) pm::parse_compopt(zarg, o);
  if (prunefile) o.prune = pm::readprunelist(prunefile);
  // With -p and -u together, 5 - 1 = 4: two lists, one package and the delta.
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
  if (o.version < 1 || o.version > 4) pm::fatal("illegal version: %d\n", o.version);
  if (have_header && (o.version < 4 || o.rpmonly))
    pm::fatal("--header needs a version 4 standard delta\n");
  // Maps an empty name to null, meaning not given. The pointers refer to strings inside o, which
  // must stay unchanged while inputs is in use.
  auto given = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
  const std::vector<const char*> inputs = {given(o.oldname), given(o.newname), given(o.list1),
                                           given(o.list2), prunefile};
  pm::refuse_output_as_input(o.deltaname.c_str(), inputs);
  pm::refuse_output_as_input(given(o.seqfile), inputs);
  pm::pmcreate_run(o);
  return 0;
}
