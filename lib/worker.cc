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

void worker_thread::join() {
  if (!started_ || joined_) return;
  pthread_join(thread_, nullptr);
  joined_ = true;
}

}  // namespace pm
