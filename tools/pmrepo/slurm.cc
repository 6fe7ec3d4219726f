// pmrepo make --slurm: the plan's pairs as a Slurm job array. Every task runs
// "pmrepo task ." in the output directory (which every node sees) and makes
// its share; the index is written from the tasks' result files afterwards.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "fatal.h"
#include "jobs.h"
#include "progress.h"
#include "repo.h"
#include "util.h"

namespace pm::repo {

namespace fs = std::filesystem;

namespace {

// The batch script names no file: the task starts in the output directory
// (sbatch --chdir) and finds pmrepo through the link beside the plan.
constexpr const char kTaskScript[] =
    "#!/bin/sh\n"
    "# One task of a pmrepo job array: makes this task's share of the pairs.\n"
    "exec .pmrepo/pmrepo task .\n";

// Result files written so far, and the new-package bytes of their pairs.
void count_results(const std::string& out, const repoplan& plan, size_t* jobs, uint64_t* bytes) {
  *jobs = 0;
  *bytes = 0;
  struct stat st;
  for (const pairrec& r : plan.todo)
    if (stat(state_path(out, "done/" + r.delta_file + ".json").c_str(), &st) == 0) {
      ++*jobs;
      *bytes += r.newp.size;
    }
}

}  // namespace

bool submit_array(const makeopts& o, const repoplan& plan) {
  if (plan.todo.empty()) return true;  // nothing to make: collect at once
  write_atomic(state_path(o.out, "task.sh"), kTaskScript);
  chmod(state_path(o.out, "task.sh").c_str(), 0755);
  const std::string link = state_path(o.out, "pmrepo");
  unlink(link.c_str());
  if (symlink((program_dir() + "/pmrepo").c_str(), link.c_str()) != 0) fatal_perror(link.c_str());
  std::error_code ec;
  fs::create_directories(state_path(o.out, "slurm"), ec);

  childspec c;
  c.argv = {"sbatch", "--parsable", "--job-name=pmrepo",
            "--array=0-" + std::to_string(plan.tasks - 1),
            "--chdir=" + fs::absolute(o.out).string(), "--output=.pmrepo/slurm/%A_%a.log"};
  if (o.wait) c.argv.push_back("--wait");
  c.argv.insert(c.argv.end(), o.sbatch_args.begin(), o.sbatch_args.end());
  c.argv.push_back(state_path(o.out, "task.sh"));
  // sbatch comes from PATH like any Slurm client.
  c.argv[0] = find_in_path("sbatch");
  if (c.argv[0].empty()) fatal("pmrepo: sbatch not found (is Slurm installed?)\n");
  c.out_path = state_path(o.out, "slurm/sbatch.out");
  c.err_path = state_path(o.out, "slurm/sbatch.err");

  pid_t pid = spawn_child(c);
  uint64_t total = 0;
  for (const pairrec& r : plan.todo) total += r.newp.size;
  progressline line(o.wait && isatty(STDERR_FILENO), plan.todo.size(), total);
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) fatal_perror("waitpid");
    size_t n;
    uint64_t b;
    count_results(o.out, plan, &n, &b);
    line.set_done(n, b);
    line.show();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  line.finish();
  std::string id = last_line(c.out_path);
  id = id.substr(0, id.find(';'));
  if (id.empty()) {
    std::string why = last_line(c.err_path);
    fatal("pmrepo: sbatch: %s\n", why.empty() ? describe_status(status).c_str() : why.c_str());
  }
  if (!o.wait) {
    printf("submitted job array %s with %d tasks; when it has ended: pmrepo collect %s\n",
           id.c_str(), plan.tasks, escaped(o.out).c_str());
    return false;
  }
  if (status != 0)
    errmsg("pmrepo: job array %s: a task failed (see %s)\n", id.c_str(),
           state_path(o.out, "slurm/").c_str());
  return true;
}

}  // namespace pm::repo
