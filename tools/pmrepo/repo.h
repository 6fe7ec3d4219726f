// pmrepo: deltas for every package of a repository update (make, on this
// machine or as a Slurm job array; collect) and their use on a client
// (apply).
//
//   pmrepo make [options] OLD... NEW OUT
//   pmrepo collect OUT
//   pmrepo apply [options] INDEX DELTAS OUT
//
// Exit status 0 when every pair (or every rebuild) succeeded, 1 otherwise.
#ifndef PAKMORPH_TOOLS_PMREPO_REPO_H_
#define PAKMORPH_TOOLS_PMREPO_REPO_H_

#include <string>
#include <vector>

#include "repoindex.h"

namespace pm::repo {

int pmrepo_main(int argc, char** argv);

struct makeopts {
  deltaopts delta;
  double max_ratio = 0.75;
  int count = 1;
  int jobs = 0;  // 0: all cores
  bool slurm = false;
  bool wait = true;
  int tasks = 0;  // Slurm array size; 0: one per pair, at most kMaxTasks
  std::vector<std::string> sbatch_args;
  std::vector<std::string> olds;
  std::string newdir, out;
};

constexpr int kMaxTasks = 1000;

// Pairs the packages, keeps what an earlier (or interrupted) run made and
// writes OUT/.pmrepo/plan.json. Returns the plan.
repoplan make_plan(const makeopts& o);

// Makes the plan's pairs whose position modulo the plan's task count is
// `task` (all of them when task is -1), `jobs` at a time, each result into
// OUT/.pmrepo/done/. A progress line goes to standard error when `progress`.
void make_pairs(const std::string& out, const repoplan& plan, int task, int jobs, bool progress);

// Writes OUT/index.json from the plan and the results, removes the deltas that
// are no longer listed and prints the summary. Returns the exit status.
int collect(const std::string& out, bool summary);

int make_main(const makeopts& o);

// Submits the plan as a Slurm job array. With waiting: returns true once the
// array has ended (the caller collects). Without: prints the job id and
// returns false. Stops the program when sbatch cannot submit.
bool submit_array(const makeopts& o, const repoplan& plan);
int task_main(const std::string& out);

struct applyopts {
  int jobs = 0;
  std::vector<std::string> olddirs;
  std::string dbpath;  // the package database's directory (rpm's --dbpath; inside root's)
  std::string root;    // the installed system's root directory (rpm's --root)
  std::string index, deltas, out;
};

int apply_main(const applyopts& o);

// Paths inside an output directory.
std::string state_path(const std::string& out, const std::string& name);

// Strict number parsing for the command line; stops with a clear line.
int parse_int(const char* opt, const char* s, int lo, int hi);
double parse_ratio(const char* s);

}  // namespace pm::repo

#endif  // PAKMORPH_TOOLS_PMREPO_REPO_H_
