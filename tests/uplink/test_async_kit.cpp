/*
 * Drives the event, mutex, task and blocking-call helpers on an io_context that each test steps by
 * hand, with run_on for a result and poll() for ready steps only. Two small coroutines leave a
 * trace, a number in a list or a flag, that shows whether they got past their wait. Cancellation
 * tests first poll until the coroutine is suspended, then cancel, so a wait in progress is what
 * ends.
 */
#include "uplink/async_kit.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <thread>

#include "uplink_fixtures.h"

namespace vexlo::uplink::testing {
namespace {

// The guard lives to the end of the coroutine, so the number is recorded while the lock is held
// and the next waiter runs only afterwards.
asio::awaitable<void> take_in_turn(AsyncMutex& mutex, std::vector<int>& order, int i) {
  AsyncLockGuard guard = co_await mutex.lock();
  order.push_back(i);
}

asio::awaitable<void> wait_then_mark(AsyncEvent& event, bool& marked) {
  co_await event.wait();
  marked = true;
}

TEST(AsyncEventTest, TimedWaitEndsAtTheSetOrAtTheTimeOut) {
  asio::io_context io;
  FakeLinkClock fake;
  AsyncEvent event(io.get_executor());
  // Virtual time: the time-out passes at once.
  const auto before = fake.wall_now();
  EXPECT_FALSE(run_on(io, event.wait_for(std::chrono::seconds(10), fake)));
  // The fake clock moved by exactly the time-out, so the wait slept on the clock it was given and
  // not on a real timer.
  EXPECT_EQ(fake.wall_now() - before, std::chrono::seconds(10));

  // Real time: a set from another task ends a long wait early.
  auto real = system_link_clock();
  asio::steady_timer setter(io, std::chrono::milliseconds(20));
  setter.async_wait([&](boost::system::error_code) { event.set(); });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(run_on(io, event.wait_for(std::chrono::seconds(60), *real)));
  // The bound sits far above the 20 ms set and well below the 60 s time-out, so a slow machine
  // still passes and a missed set still fails.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));

  EXPECT_TRUE(run_on(io, event.wait_for(std::chrono::seconds(60), *real)));  // still set
  event.clear();
  EXPECT_FALSE(run_on(io, event.wait_for(std::chrono::milliseconds(1), *real)));
}

asio::awaitable<void> wait_a_minute(AsyncEvent& event, LinkClock& clock) {
  co_await event.wait_for(std::chrono::seconds(60), clock);
}

// On the real timer both halves of the wait end with the cancellation at once.
TEST(AsyncEventTest, ACancelledTimedWaitEndsAsACancellation) {
  asio::io_context io;
  auto real = system_link_clock();
  AsyncEvent event(io.get_executor());
  LinkTask task(io.get_executor(), "waiter", wait_a_minute(event, *real));
  io.poll();
  ASSERT_FALSE(task.done());
  task.cancel();
  run_on(io, task.join());
  EXPECT_TRUE(task.cancelled());
}

TEST(AsyncMutexTest, HandsTheLockOverInOrderAndSkipsCancelledWaiters) {
  asio::io_context io;
  AsyncMutex mutex(io.get_executor());
  std::vector<int> order;
  // The test takes the lock before it spawns anything, which forces all three coroutines to queue
  // behind it.
  auto holder = run_on(io, mutex.lock());
  EXPECT_TRUE(mutex.locked());

  asio::cancellation_signal cancel_second;
  for (int i = 0; i < 3; ++i) {
    if (i == 1) {
      // Only the middle waiter is bound to the signal, so emitting it leaves 0 and 2 in the queue.
      asio::co_spawn(io, take_in_turn(mutex, order, i),
                     asio::bind_cancellation_slot(cancel_second.slot(), asio::detached));
    } else {
      asio::co_spawn(io, take_in_turn(mutex, order, i), asio::detached);
    }
  }
  io.restart();
  io.poll();
  EXPECT_TRUE(order.empty());
  cancel_second.emit(asio::cancellation_type::terminal);
  io.poll();
  holder.release();
  // A stopped context makes poll() return at once, so it is restarted before the waiters can run.
  io.restart();
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 2}));
  // A lock handed to the cancelled waiter would still be held here.
  EXPECT_FALSE(mutex.locked());
}

TEST(LinkTaskTest, CancelEndsTheTaskAndJoinWaitsForIt) {
  asio::io_context io;
  // Nothing sets this event, so cancellation is the one way out of the wait and the flag must stay
  // false.
  AsyncEvent never(io.get_executor());
  bool finished_body = false;
  LinkTask task(io.get_executor(), "vexlo-node-link", wait_then_mark(never, finished_body));
  io.poll();
  EXPECT_FALSE(task.done());
  EXPECT_EQ(task.name(), "vexlo-node-link");
  task.cancel();
  run_on(io, task.join());
  EXPECT_TRUE(task.done());
  EXPECT_FALSE(finished_body);
}

TEST(RunBlockingTest, RunsOnThePoolAndBringsTheFailureBack) {
  asio::io_context io;
  asio::thread_pool pool(1);
  const auto loop_thread = std::this_thread::get_id();
  const auto step_thread = run_on(io, run_blocking(pool.get_executor(), [] { return std::this_thread::get_id(); }));
  EXPECT_NE(step_thread, loop_thread);
  // The exception is thrown on the pool thread and has to reach the awaiting side with its type
  // intact.
  EXPECT_THROW(run_on(io, run_blocking(pool.get_executor(), []() -> int { throw std::runtime_error("x"); })),
               std::runtime_error);
  pool.join();
}

}  // namespace
}  // namespace vexlo::uplink::testing
