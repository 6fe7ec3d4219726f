// What pmrepo shows while it works and when it is done: the progress line on
// a terminal and the summary table.
#ifndef PAKMORPH_TOOLS_PMREPO_PROGRESS_H_
#define PAKMORPH_TOOLS_PMREPO_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "repoindex.h"

namespace pm::repo {

// One line on standard error, rewritten in place: jobs done/total, bytes of
// input done/total, rate and time left. Inactive (prints nothing but the
// messages) when not enabled.
class progressline {
 public:
  progressline(bool enabled, size_t total_jobs, uint64_t total_bytes);
  void done(uint64_t bytes);
  // Sets the count from outside (Slurm: result files seen so far).
  void set_done(size_t jobs, uint64_t bytes);
  void show();
  void finish();

 private:
  bool enabled_;
  bool shown_ = false;
  size_t total_jobs_, done_jobs_ = 0;
  uint64_t total_bytes_, done_bytes_ = 0;
  std::chrono::steady_clock::time_point start_;
};

struct summarycounts {
  size_t kept = 0;      // results of earlier runs, still valid
  size_t made_now = 0;  // deltas made by this run
};

// The table at the end of make/collect.
void print_summary(const repoindex& ix, const summarycounts& sc, FILE* to);

// "12.3 MB" style sizes for the progress line and the tables.
std::string human_bytes(double bytes);

}  // namespace pm::repo

#endif  // PAKMORPH_TOOLS_PMREPO_PROGRESS_H_
