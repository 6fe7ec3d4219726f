// pmrepo's command lines.
#include "repo.h"

#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fatal.h"

namespace pm::repo {

namespace {

constexpr const char kUsage[] =
    "usage: pmrepo make [options] OLD... NEW OUT | collect OUT | apply [options] INDEX DELTAS OUT"
    " (pmrepo --help)\n";

constexpr const char kHelp[] =
    "usage: pmrepo make [-r] [-j N] [--count N] [--max-ratio R] [-z comp] [-V N]\n"
    "                   [-m N | --memory SIZE] [--slurm [--sbatch ARG]... [--tasks N] [--no-wait]]\n"
    "                   OLD... NEW OUT\n"
    "       pmrepo collect OUT\n"
    "       pmrepo apply [-j N] [--old DIR]... [--root DIR] [--dbpath DIR] INDEX DELTAS OUT\n";

[[noreturn]] void usage() { fatal("%s", kUsage); }

// The values lie above the ASCII letters of the short options, so one switch can tell both sorts
// apart.
enum longopt { kMemory = 255, kCount = 256, kMaxRatio, kSlurm, kSbatch, kTasks, kNoWait, kOld, kDbpath, kRoot };

// Reads the options of make, checks the combinations once all are known, then splits the operands
// from the end, since the number of OLD operands varies.
int parse_make(int argc, char** argv) {
  makeopts o;
  const option longs[] = {{"count", required_argument, nullptr, kCount},
                          {"max-ratio", required_argument, nullptr, kMaxRatio},
                          {"memory", required_argument, nullptr, kMemory},
                          {"slurm", no_argument, nullptr, kSlurm},
                          {"sbatch", required_argument, nullptr, kSbatch},
                          {"tasks", required_argument, nullptr, kTasks},
                          {"no-wait", no_argument, nullptr, kNoWait},
                          {nullptr, 0, nullptr, 0}};
  int c;
  // Remembers that an option needing --slurm was seen. It is tested after the loop so that --slurm
  // may come before or after the others.
  bool slurm_only = false;
  // The leading '+' ends option parsing at the first operand; an option written after it is taken
  // as an operand.
  while ((c = getopt_long(argc, argv, "+rj:z:m:V:", longs, nullptr)) != -1) {
    switch (c) {
      case 'r': o.delta.rpmonly = true; break;
      case 'j': o.jobs = parse_int("-j", optarg, 1, 4096); break;
      case 'z': o.delta.compression = optarg; break;
      case 'm': o.delta.window = parse_int("-m", optarg, 0, 16384); break;
      case 'V': o.delta.version = parse_int("-V", optarg, 1, 3); break;
      case kCount: o.count = parse_int("--count", optarg, 1, 1000); break;
      case kMaxRatio: o.max_ratio = parse_ratio(optarg); break;
      case kMemory: o.delta.memory = optarg; break;
      case kSlurm: o.slurm = true; break;
      case kSbatch: o.sbatch_args.push_back(optarg); slurm_only = true; break;
      case kTasks: o.tasks = parse_int("--tasks", optarg, 1, 1000000); slurm_only = true; break;
      case kNoWait: o.wait = false; slurm_only = true; break;
      default: usage();
    }
  }
  // A window of 0 counts as not given, so "-m 0" together with --memory passes.
  if (o.delta.window && !o.delta.memory.empty())
    fatal("pmrepo: -m and --memory exclude each other\n");
  if (slurm_only && !o.slurm) fatal("pmrepo: --sbatch, --tasks and --no-wait need --slurm\n");
  if (argc - optind < 3) usage();
  // At least three operands leave one or more for olds. With "make a b new out", argc is 5 and
  // optind 1: olds gets a and b, newdir is argv[3] and out is argv[4].
  o.olds.assign(argv + optind, argv + argc - 2);
  o.newdir = argv[argc - 2];
  o.out = argv[argc - 1];
  return make_main(o);
}

// Works like parse_make(), but with a fixed operand count, so anything other than exactly INDEX,
// DELTAS and OUT ends in usage().
int parse_apply(int argc, char** argv) {
  applyopts o;
  const option longs[] = {{"old", required_argument, nullptr, kOld},
                          {"dbpath", required_argument, nullptr, kDbpath},
                          {"root", required_argument, nullptr, kRoot},
                          {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "+j:", longs, nullptr)) != -1) {
    switch (c) {
      case 'j': o.jobs = parse_int("-j", optarg, 1, 4096); break;
      case kOld: o.olddirs.push_back(optarg); break;
      case kDbpath: o.dbpath = optarg; break;
      case kRoot: o.root = optarg; break;
      default: usage();
    }
  }
  if (argc - optind != 3) usage();
  o.index = argv[optind];
  o.deltas = argv[optind + 1];
  o.out = argv[optind + 2];
  return apply_main(o);
}

}  // namespace

// Accepts the text only if strtol used all of it: "4x" leaves *end at 'x'. An empty string leaves
// *end at the terminator, so it needs its own test.
int parse_int(const char* opt, const char* s, int lo, int hi) {
  // strtol sets errno on overflow but never clears it, so an older error would otherwise reject a
  // good number.
  errno = 0;
  char* end = nullptr;
  long v = strtol(s, &end, 10);
  if (!*s || *end || errno || v < lo || v > hi)
    fatal("pmrepo: %s wants a whole number from %d to %d, not \"%s\"\n", opt, lo, hi, s);
  // The cast loses nothing, as v lies between two ints here.
  return int(v);
}

double parse_ratio(const char* s) {
  errno = 0;
  char* end = nullptr;
  double v = strtod(s, &end);
  // "nan" would pass both comparisons, since each is false for it; isfinite is what rejects it.
  if (!*s || *end || errno || !std::isfinite(v) || v <= 0 || v > 1)
    fatal("pmrepo: --max-ratio wants a number above 0 and at most 1, not \"%s\"\n", s);
  return v;
}

// Picks the command by its name. collect and task take exactly one operand and no options; any
// other count, like an unknown command, falls through to the usage message.
int pmrepo_main(int argc, char** argv) {
  if (argc < 2) usage();
  const std::string cmd = argv[1];
  if (cmd == "--help") {
    fputs(kHelp, stdout);
    return 0;
  }
  // The command's own options start after its name.
  argv++;
  // After the shift the command name stands in argv[0], which getopt skips because optind is 1. In
  // "pmrepo make -r a", parsing thus starts at "-r".
  argc--;
  optind = 1;
  // Silences getopt's own messages; a bad option is answered by usage() alone.
  opterr = 0;
  if (cmd == "make") return parse_make(argc, argv);
  if (cmd == "apply") return parse_apply(argc, argv);
  if (cmd == "collect" && argc == 2) return collect(argv[1], true);
  if (cmd == "task" && argc == 2) return task_main(argv[1]);
  usage();
}

}  // namespace pm::repo
