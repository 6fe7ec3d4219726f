/*
 * Starts programs with fork and execv, waits for them and puts their outcome into words. The pool
 * keeps a map from pid to job number, fills free places through the start callback, and hands each
 * wait status to the finished callback. Its callbacks and bookkeeping run in the calling thread,
 * so they need no locks. While a pool runs it reaps any child of the process, so no other code may
 * wait for a child of its own then.
 */
#include "jobs.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>

#include "fatal.h"
#include "util.h"

namespace pm::repo {

pid_t spawn_child(const childspec& spec) {
  // Built before the fork because allocating memory is not async-signal-safe. The pointers borrow
  // from spec, which outlives their use.
  std::vector<char*> argv;
  for (const std::string& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const char* out = spec.out_path.empty() ? "/dev/null" : spec.out_path.c_str();
  const char* err = spec.err_path.empty() ? "/dev/null" : spec.err_path.c_str();
  const pid_t parent = getpid();
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) fatal_perror("fork");
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal would ever come; the changed parent
    // pid reveals that case.
    if (getppid() != parent) _exit(1);
    // The signal mask survives execv, and run_pool blocks SIGCHLD, so without this the program
    // would start with it blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int in = open("/dev/null", O_RDONLY);
    int o = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || o < 0 || e < 0) _exit(127);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    execv(argv[0], argv.data());
    const char msg[] = ": cannot run\n";
    (void)!write(2, argv[0], strlen(argv[0]));
    (void)!write(2, msg, sizeof msg - 1);
    _exit(127);
  }
  return pid;
}

int run_child(const childspec& spec) {
  pid_t pid = spawn_child(spec);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fatal_perror("waitpid");
  }
  return status;
}

void run_pool(size_t count, int limit, const std::function<childspec(size_t)>& start,
              const std::function<void(size_t, int)>& finished,
              const std::function<void()>& tick) {
  // SIGCHLD is blocked and waited for with a timeout, so that the progress
  // line moves while long jobs run.
  sigset_t chld, saved;
  // Blocked before the first child starts, so that an early exit leaves a pending signal which
  // ends the wait below at once.
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, &saved);
  std::map<pid_t, size_t> running;
  size_t next = 0;
  // A limit of 0 would never let a job start and the loop would not end.
  limit = std::max(1, limit);
  while (next < count || !running.empty()) {
    while (next < count && running.size() < size_t(limit)) {
      running.emplace(spawn_child(start(next)), next);
      next++;
    }
    timespec wait{1, 0};
    sigtimedwait(&chld, nullptr, &wait);
    // Several exits can merge into one SIGCHLD, so children are collected until none is left to
    // report.
    for (;;) {
      int status = 0;
      pid_t pid = waitpid(-1, &status, WNOHANG);
      if (pid <= 0) break;
      auto it = running.find(pid);
      if (it == running.end()) continue;
      size_t job = it->second;
      running.erase(it);
      finished(job, status);
    }
    if (tick) tick();
  }
  sigprocmask(SIG_SETMASK, &saved, nullptr);
}

std::string last_line(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return "";
  off_t size = lseek(fd.get(), 0, SEEK_END);
  if (size <= 0) return "";
  // For a file of 10000 bytes, reading starts at 5904; a longer last line loses its beginning.
  off_t from = std::max<off_t>(0, size - 4096);
  std::string s(size_t(size - from), '\0');
  ssize_t r = pread(fd.get(), s.data(), s.size(), from);
  if (r <= 0) return "";
  s.resize(size_t(r));
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  size_t nl = s.rfind('\n');
  if (nl != std::string::npos) s.erase(0, nl + 1);
  for (char& c : s)
    if ((unsigned char)c < 0x20 || c == 0x7f) c = '?';
  return s;
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "ended with wait status " + std::to_string(status);
}

std::string find_in_path(const std::string& name) {
  const char* env = getenv("PATH");
  std::string path = env && *env ? env : "/usr/local/bin:/usr/bin:/bin";
  for (size_t a = 0; a <= path.size();) {
    size_t b = path.find(':', a);
    if (b == std::string::npos) b = path.size();
    // Empty elements of PATH, as in "/a::/b", are skipped and do not stand for the current
    // directory.
    if (b > a) {
      std::string cand = path.substr(a, b - a) + "/" + name;
      if (access(cand.c_str(), X_OK) == 0) return cand;
    }
    a = b + 1;
  }
  return "";
}


}  // namespace pm::repo
