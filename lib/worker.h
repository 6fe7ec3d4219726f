// A thread of the suite's own: started with a small stack (workers keep
// their state on the heap, so that a run under a tight data or address space
// limit still has room for them) and joined by its owner's destructor.
#ifndef PAKMORPH_LIB_WORKER_H_
#define PAKMORPH_LIB_WORKER_H_

#include <pthread.h>
#include <sched.h>

#include <cstddef>
#include <functional>

namespace pm {

// The processors this process may run on (its affinity), at least 1.
int allowed_processors();

class worker_thread {
 public:
  static constexpr size_t kStack = 512u << 10;

  // Runs fn in a new thread; started() tells whether one could be made
  // (when not, fn is not run). With off_callers_cpu the thread starts off
  // the processor its owner runs on now, when it may run on three others at
  // least (its own threads inherit that): the scheduler tends to wake a new
  // thread beside the one that made or woke it, where the two then share
  // one processor for milliseconds. For a thread that works beside its busy
  // owner.
  explicit worker_thread(std::function<void()> fn, bool off_callers_cpu = false);
  // Joins the thread.
  ~worker_thread() { join(); }
  worker_thread(const worker_thread&) = delete;
  worker_thread& operator=(const worker_thread&) = delete;

  bool started() const { return started_; }
  void join();

  // Lets it run anywhere its owner could (after off_callers_cpu).
  void allow_all_cpus();

 private:
  static void* entry(void* self);

  std::function<void()> fn_;
  pthread_t thread_{};
  bool started_ = false;
  bool joined_ = false;
  cpu_set_t allowed_{};
  bool kept_off_ = false;
};

}  // namespace pm

#endif  // PAKMORPH_LIB_WORKER_H_
