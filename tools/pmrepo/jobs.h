// Child processes: the suite's programs run from an argument vector (never
// through a shell), at most N at a time.
#ifndef PAKMORPH_TOOLS_PMREPO_JOBS_H_
#define PAKMORPH_TOOLS_PMREPO_JOBS_H_

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace pm::repo {

struct childspec {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::string out_path;           // standard output; "" means /dev/null
  std::string err_path;           // standard error; "" means /dev/null
};

// Starts the child (standard input /dev/null). It is sent SIGTERM when this
// process ends, so that an interrupted run leaves no orphans behind. Returns
// the pid, or stops the program with "fork: ..." when no process can be made.
pid_t spawn_child(const childspec& spec);

// Runs a child to its end; its wait status.
int run_child(const childspec& spec);

// Runs count jobs, at most `limit` at once: start(i) gives job i's child,
// finished(i, status) is called in this thread when it has ended (status as
// from waitpid), and tick() about once a second and after each job.
void run_pool(size_t count, int limit, const std::function<childspec(size_t)>& start,
              const std::function<void(size_t, int)>& finished,
              const std::function<void()>& tick);

// The last non-empty line of a file, at most 4 KiB from its end, with
// control characters replaced by '?'; "" when there is none.
std::string last_line(const std::string& path);

// "exited with status N" / "killed by signal N" for a wait status.
std::string describe_status(int status);

// The first executable `name` in the directories of PATH; "" when none.
std::string find_in_path(const std::string& name);

}  // namespace pm::repo

#endif  // PAKMORPH_TOOLS_PMREPO_JOBS_H_
