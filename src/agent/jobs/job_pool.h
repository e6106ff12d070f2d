#pragma once
// The service's pool of worker threads for agent jobs. Shutting down waits
// for the running jobs and drops the queued ones that have not started.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexlo::agent {

inline constexpr std::size_t JOB_THREADS = 2;

class JobPool {
 public:
  // Threads named prefix + "-" + index (at most 15 characters are kept).
  JobPool(std::size_t threads, std::string prefix);
  ~JobPool();
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;

  // False once the pool is shut down.
  bool submit(std::function<void()> job);
  void shutdown();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vexlo::agent
