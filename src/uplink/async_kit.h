#pragma once
// The small async kit of the node link, for coroutines on one Asio event loop:
// an injected clock (wall time and sleeps), an event with a timed wait, a
// first-come async mutex that is not re-entrant, a named task that can be
// cancelled and joined, and a step run on the blocking thread pool.
//
// AsyncEvent, AsyncMutex and LinkTask belong to the loop of their executor:
// every call on them is made on that loop's single thread. Nothing here locks.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vexlo::uplink {

// Wall time for the status, the inventory cache and message stamps; sleeps for
// the timed waits. Tests put a clock of their own in its place.
class LinkClock {
 public:
  using duration = std::chrono::steady_clock::duration;
  virtual ~LinkClock() = default;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  // Suspends the calling coroutine for `span`; cancellable through its slot.
  virtual boost::asio::awaitable<void> sleep(duration span) = 0;
};

// The system clock, sleeping on a timer of the calling loop.
std::shared_ptr<LinkClock> system_link_clock();

// Seconds since the epoch, fractional.
double wall_seconds(const LinkClock& clock);

// A flag with set, clear and waits until set.
class AsyncEvent {
 public:
  explicit AsyncEvent(boost::asio::any_io_executor executor);
  void set();
  void clear() noexcept { set_ = false; }
  bool is_set() const noexcept { return set_; }
  // Returns once the event is set (at once when it is). A cancelled wait
  // throws operation_aborted.
  boost::asio::awaitable<void> wait();
  // True when the event was set within `span`, false when the time ran out.
  boost::asio::awaitable<bool> wait_for(LinkClock::duration span, LinkClock& clock);

 private:
  boost::asio::steady_timer timer_;  // never expires; set() cancels its waits
  bool set_ = false;
};

// Ownership of an AsyncMutex, released on destruction.
class AsyncLockGuard;

// Waiters take the lock in their order of arrival. Not re-entrant: a second
// lock() from the holder waits for ever. A waiter whose wait is cancelled
// leaves the queue without taking the lock.
class AsyncMutex {
 public:
  explicit AsyncMutex(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  boost::asio::awaitable<AsyncLockGuard> lock();
  bool locked() const noexcept { return locked_; }

 private:
  friend class AsyncLockGuard;
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& ex) : timer(ex, boost::asio::steady_timer::time_point::max()) {}
    boost::asio::steady_timer timer;
    bool granted = false;
  };
  void unlock();

  boost::asio::any_io_executor executor_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

class AsyncLockGuard {
 public:
  AsyncLockGuard() = default;
  explicit AsyncLockGuard(AsyncMutex& mutex) : mutex_(&mutex) {}
  AsyncLockGuard(AsyncLockGuard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  AsyncLockGuard& operator=(AsyncLockGuard&& other) noexcept {
    if (this != &other) {
      release();
      mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
  }
  ~AsyncLockGuard() { release(); }
  void release() noexcept {
    if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
  }

 private:
  AsyncMutex* mutex_ = nullptr;
};

// A coroutine spawned on a loop under a name, with its own cancellation slot.
class LinkTask {
 public:
  LinkTask(boost::asio::any_io_executor executor, std::string name, boost::asio::awaitable<void> body);
  const std::string& name() const noexcept { return name_; }
  // Finished: ran to its end, failed or was cancelled.
  bool done() const noexcept { return state_->done; }
  // Asks the task to end at its next suspension point.
  void cancel();
  // Returns once the task has finished; never throws what the task threw.
  boost::asio::awaitable<void> join();
  // What the task ended with once done: null after a normal end.
  std::exception_ptr failure() const noexcept { return state_->failure; }
  // Ended by a cancellation (operation_aborted).
  bool cancelled() const noexcept;
  // Runs `callback` once on the loop after the task has finished (at once
  // when it has).
  void on_done(std::function<void()> callback);

 private:
  struct State {
    explicit State(const boost::asio::any_io_executor& ex) : executor(ex), finished(ex) {}
    boost::asio::any_io_executor executor;
    boost::asio::cancellation_signal signal;
    AsyncEvent finished;
    bool done = false;
    std::exception_ptr failure;
    std::vector<std::function<void()>> callbacks;
  };
  std::string name_;
  std::shared_ptr<State> state_;
};

// Runs `step` on `pool` and resumes the calling coroutine on its own executor
// with the result or the failure. The step always runs to its end, also when
// the caller is cancelled meanwhile: the cancellation is not passed on (a
// cancelled start on the pool would throw on a pool thread), and the caller
// sees it at its next wait.
namespace detail {
// The step is a parameter, so it lives in the coroutine's own frame (a
// capturing lambda coroutine would refer to a closure that is already gone).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> call_step(F step) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    step();
    co_return;
  } else {
    co_return step();
  }
}
}  // namespace detail

template <class F>
auto run_blocking(boost::asio::any_io_executor pool, F step) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  co_return co_await boost::asio::co_spawn(
      pool, detail::call_step(std::move(step)),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

// Whether a failure is the cancellation of the task that caught it.
bool is_cancellation(const std::exception_ptr& failure) noexcept;

}  // namespace vexlo::uplink
