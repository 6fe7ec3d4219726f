/*
 * Starts a thread on a small stack, runs the given function in it and joins it once. The
 * constructor can keep the new thread off its maker's processor; allow_all_cpus later restores the
 * saved set. When no thread could be made, the function is not run and the other calls do nothing.
 */
#include "worker.h"

#include <unistd.h>

#include <algorithm>

namespace pm {

namespace {

// The processors of the caller's set without the one it runs on, when
// there are three others at least.
bool others_than_callers(cpu_set_t& allowed, cpu_set_t& others) {
  int cpu = sched_getcpu();
  if (cpu < 0 || sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  if (CPU_COUNT(&allowed) < 4 || !CPU_ISSET(cpu, &allowed)) return false;
  others = allowed;
  CPU_CLR(cpu, &others);
  return true;
}

}  // namespace

int allowed_processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? int(n) : 1;
}

worker_thread::worker_thread(std::function<void()> fn, bool off_callers_cpu) : fn_(std::move(fn)) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  pthread_attr_setstacksize(&attr, kStack);
  cpu_set_t others;
  if (off_callers_cpu && others_than_callers(allowed_, others))
    kept_off_ = pthread_attr_setaffinity_np(&attr, sizeof others, &others) == 0;
  started_ = pthread_create(&thread_, &attr, entry, this) == 0;
  // Without a thread, thread_ names nothing, so allow_all_cpus must not use it.
  if (!started_) kept_off_ = false;
  pthread_attr_destroy(&attr);
}

void* worker_thread::entry(void* self) {
  static_cast<worker_thread*>(self)->fn_();
  return nullptr;
}

void worker_thread::allow_all_cpus() {
  if (!kept_off_ || joined_) return;
  pthread_setaffinity_np(thread_, sizeof allowed_, &allowed_);
  kept_off_ = false;
}

void worker_thread::join() {
  if (!started_ || joined_) return;
  pthread_join(thread_, nullptr);
  // Lets the destructor follow an explicit join, since joining a thread twice is undefined.
  joined_ = true;
}

}  // namespace pm
