// A few threads of a pmrestore stage that take jobs in the order they were
// queued and run one function on each; the function tells the job's owner
// that it is done.
#ifndef PAKMORPH_TOOLS_PMRESTORE_JOB_POOL_H_
#define PAKMORPH_TOOLS_PMRESTORE_JOB_POOL_H_

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "worker.h"

namespace pm {

// How many threads of a pool to start: up to `most`, leaving one processor
// to the thread that feeds them (none on a single processor).
inline int pool_threads(int most) {
  int cpus = allowed_processors();
  return cpus <= 1 ? 0 : std::min(most, cpus - 1);
}

template <class Job>
class job_pool {
 public:
  explicit job_pool(std::function<void(Job&)> run)
      : run_([run = std::move(run)](std::span<Job* const> batch) { run(*batch.front()); }) {}
  // Jobs in batches: a thread takes the first job queued and, behind it,
  // those that joins(first, next) accepts, up to `most` in all, and runs
  // them together.
  job_pool(std::function<void(std::span<Job* const>)> run, std::function<bool(const Job&, const Job&)> joins,
           size_t most)
      : run_(std::move(run)), joins_(std::move(joins)), most_(most) {}
  // Stops the threads; jobs not taken yet are not run.
  ~job_pool() { stop(); }
  job_pool(const job_pool&) = delete;
  job_pool& operator=(const job_pool&) = delete;

  // Starts up to n threads (off the caller's processor with off_cpu, see
  // worker_thread); how many did start.
  size_t start(int n, bool off_cpu = false) {
    for (int i = 0; i < n; i++) {
      auto w = std::make_unique<worker_thread>([this] { loop(); }, off_cpu);
      if (!w->started()) break;
      threads_.push_back(std::move(w));
    }
    return threads_.size();
  }
  size_t size() const { return threads_.size(); }

  // Queues a job (not owned; it must stay until run or until stop()).
  void push(Job* job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      todo_.push_back(job);
    }
    more_.notify_one();
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    more_.notify_all();
    threads_.clear();
  }

 private:
  void loop() {
    std::vector<Job*> batch;
    for (;;) {
      batch.clear();
      {
        std::unique_lock<std::mutex> lock(mutex_);
        more_.wait(lock, [this] { return stopping_ || !todo_.empty(); });
        if (stopping_) return;
        do {
          batch.push_back(todo_.front());
          todo_.pop_front();
        } while (batch.size() < most_ && !todo_.empty() && joins_(*batch.front(), *todo_.front()));
      }
      run_(batch);
    }
  }

  std::function<void(std::span<Job* const>)> run_;
  std::function<bool(const Job&, const Job&)> joins_;
  size_t most_ = 1;
  std::mutex mutex_;
  std::condition_variable more_;
  std::deque<Job*> todo_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<worker_thread>> threads_;
};

}  // namespace pm

#endif  // PAKMORPH_TOOLS_PMRESTORE_JOB_POOL_H_
