#pragma once
// Blocking work that an HTTP request awaits directly (a single backtest run):
// it runs on a thread of the server's blocking pool under a semaphore of
// max_job_threads permits, so the event loop never blocks and at most that
// many such runs are in flight. Errors reach the awaiting caller unchanged.
#include <cstdint>
#include <semaphore>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "foundation/settings.h"

namespace vexlo::foundation {

inline constexpr std::ptrdiff_t TASK_RUNNER_MAX_PERMITS = 64;

namespace task_runner_detail {

// The frame owns the callable (a parameter) and destroys it once.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> invoke(Fn fn) {
  if constexpr (std::is_void_v<std::invoke_result_t<Fn&>>) {
    fn();
    co_return;
  } else {
    co_return fn();
  }
}

}  // namespace task_runner_detail

// Runs `fn` on a thread of `pool` and awaits its result without blocking the
// awaiting executor (the job stream's waits use it too). Nothing runs until
// the result is awaited.
//
// This compiler (GCC 12) destroys twice a lambda or aggregate temporary built
// inside a full-expression that holds a co_await, so no coroutine here builds
// one (run_blocking and run are plain functions; the callable travels as a
// coroutine parameter). Callers whose callable owns anything (a string, a
// shared_ptr) must name it before the statement that awaits it:
//   auto work = [path] { return load(path); };
//   auto rows = co_await runner.run(std::move(work));
// Lambdas capturing only references are safe either way.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<std::decay_t<Fn>&>> run_blocking(boost::asio::thread_pool& pool, Fn&& fn) {
  return boost::asio::co_spawn(pool, task_runner_detail::invoke(std::decay_t<Fn>(std::forward<Fn>(fn))),
                               boost::asio::use_awaitable);
}

class BoundedTaskRunner {
 public:
  // `pool` is the server's blocking pool; it should have more threads than
  // permits so that waiting runs never starve other blocking work.
  BoundedTaskRunner(const RuntimeSettings& settings, boost::asio::thread_pool& pool);

  // Not a coroutine, for the reason run_blocking gives; same rule for callers.
  template <class Fn>
  boost::asio::awaitable<std::invoke_result_t<std::decay_t<Fn>&>> run(Fn&& fn) {
    return run_blocking(pool_, [this, fn = std::decay_t<Fn>(std::forward<Fn>(fn))]() mutable {
      Permit permit(permits_);
      return fn();
    });
  }

  std::int64_t permits() const { return permit_count_; }

 private:
  struct Permit {
    explicit Permit(std::counting_semaphore<TASK_RUNNER_MAX_PERMITS>& s) : semaphore(s) { semaphore.acquire(); }
    ~Permit() { semaphore.release(); }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    std::counting_semaphore<TASK_RUNNER_MAX_PERMITS>& semaphore;
  };

  boost::asio::thread_pool& pool_;
  std::int64_t permit_count_;
  std::counting_semaphore<TASK_RUNNER_MAX_PERMITS> permits_;
};

}  // namespace vexlo::foundation
