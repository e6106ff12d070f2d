/*
 * Runs submitted jobs on a fixed set of threads that share one queue. The mutex guards the queue
 * and the stop flag together, and is released while a job runs. After shutdown sets the flag,
 * submissions are refused and each worker returns once its current job ends.
 */
#include "agent/jobs/job_pool.h"

#include <pthread.h>

namespace vexlo::agent {

JobPool::JobPool(std::size_t threads, std::string prefix) {
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { run(); });
    // Linux rejects thread names longer than 15 characters plus the terminator, so the name is cut
    // first.
    const std::string name = (prefix + "-" + std::to_string(i)).substr(0, 15);
    pthread_setname_np(threads_.back().native_handle(), name.c_str());
  }
}

JobPool::~JobPool() { shutdown(); }

bool JobPool::submit(std::function<void()> job) {
  {
    std::lock_guard guard(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void JobPool::shutdown() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void JobPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock guard(mutex_);
      wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
      // Checked before the queue, so stopping wins over waiting work.
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // A job records its own failures; one that escapes must not end the thread.
    try {
      job();
    } catch (...) {
    }
  }
}

}  // namespace vexlo::agent
