#include "worker.h"

namespace pm {

worker_thread::worker_thread(std::function<void()> fn) : fn_(std::move(fn)) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  pthread_attr_setstacksize(&attr, kStack);
  started_ = pthread_create(&thread_, &attr, entry, this) == 0;
  pthread_attr_destroy(&attr);
}

void* worker_thread::entry(void* self) {
  static_cast<worker_thread*>(self)->fn_();
  return nullptr;
}

void worker_thread::keep_off_callers_cpu() {
  if (!started_ || joined_ || kept_off_) return;
  int cpu = sched_getcpu();
  if (cpu < 0 || pthread_getaffinity_np(thread_, sizeof allowed_, &allowed_) != 0) return;
  if (CPU_COUNT(&allowed_) < 4 || !CPU_ISSET(cpu, &allowed_)) return;
  cpu_set_t others = allowed_;
  CPU_CLR(cpu, &others);
  kept_off_ = pthread_setaffinity_np(thread_, sizeof others, &others) == 0;
}

void worker_thread::allow_all_cpus() {
  if (!kept_off_ || joined_) return;
  pthread_setaffinity_np(thread_, sizeof allowed_, &allowed_);
  kept_off_ = false;
}

void worker_thread::join() {
  if (!started_ || joined_) return;
  pthread_join(thread_, nullptr);
  joined_ = true;
}

}  // namespace pm
