#include "foundation/server/task_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/errors.h"
#include "server_fixtures.h"

namespace vexlo::foundation {
namespace {

namespace asio = boost::asio;

// The runs inside the bound and the loop's turns, seen from both sides.
struct Overlap {
  std::mutex lock;
  std::condition_variable changed;
  int inside = 0;
  int peak = 0;
  int ticks = 0;

  // A run: stays inside until a second run has been inside with it and the
  // loop has turned, however late a loaded machine brings the second one;
  // bounded, so that a runner that admits one at a time fails the test.
  void run() {
    std::unique_lock guard(lock);
    peak = std::max(peak, ++inside);
    changed.notify_all();
    changed.wait_for(guard, std::chrono::seconds(10), [this] { return peak >= 2 && ticks > 5; });
    --inside;
  }
  void tick() {
    const std::lock_guard guard(lock);
    ++ticks;
    changed.notify_all();
  }
};

TEST(BoundedTaskRunner, BoundsConcurrentRunsWithoutBlockingTheLoop) {
  testing::TempDir dir;
  const RuntimeSettings settings = testing::server_settings(dir.path());  // 2 threads
  asio::thread_pool pool(6);
  BoundedTaskRunner runner(settings, pool);
  asio::io_context loop;
  Overlap overlap;
  int finished = 0;
  for (int i = 0; i < 6; ++i) {
    asio::co_spawn(
        loop,
        [&, i]() -> asio::awaitable<void> {
          const int value = co_await runner.run([&, i] {
            overlap.run();
            return i * 10;
          });
          EXPECT_EQ(value, i * 10);
          ++finished;
        },
        asio::detached);
  }
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(loop);
        while (finished < 6) {
          timer.expires_after(std::chrono::milliseconds(5));
          co_await timer.async_wait(asio::use_awaitable);
          overlap.tick();
        }
      },
      asio::detached);
  loop.run();
  EXPECT_EQ(finished, 6);
  EXPECT_EQ(overlap.peak, 2);
  EXPECT_GT(overlap.ticks, 5);  // the loop kept turning while the runs blocked
  pool.join();
}

TEST(BoundedTaskRunner, ErrorsReachTheCallerAndReturnThePermit) {
  testing::TempDir dir;
  RuntimeSettings settings = testing::server_settings(dir.path());
  settings.max_job_threads = 1;
  asio::thread_pool pool(2);
  BoundedTaskRunner runner(settings, pool);
  asio::io_context loop;
  std::string caught;
  int after = 0;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        try {
          co_await runner.run([]() -> int { throw InvalidInputError("bad bar"); });
        } catch (const InvalidInputError& e) {
          caught = e.what();
        }
        after = co_await runner.run([] { return 7; });
      },
      asio::detached);
  loop.run();
  EXPECT_EQ(caught, "bad bar");
  EXPECT_EQ(after, 7);
  pool.join();
}

// A callable that owns something (a string, a shared_ptr) must be destroyed
// once: both the bare pool call and the bounded runner move it through
// coroutine frames. The callables are named before the co_await, the form
// the header asks of callers (see run_blocking).
TEST(BoundedTaskRunner, CallablesOwningStateAreDestroyedOnce) {
  testing::TempDir dir;
  const RuntimeSettings settings = testing::server_settings(dir.path());
  asio::thread_pool pool(3);
  BoundedTaskRunner runner(settings, pool);
  asio::io_context loop;
  auto shared = std::make_shared<int>(5);
  const std::weak_ptr<int> watch = shared;
  const std::string text(64, 'x');  // beyond the short-string buffer
  std::string direct;
  std::string bounded;
  long counted = 0;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        auto append = [text] { return text + "!"; };
        direct = co_await run_blocking(pool, std::move(append));
        auto prefix = [text] { return text.substr(0, 3); };
        bounded = co_await runner.run(std::move(prefix));
        auto count = [held = std::move(shared)] { return *held + held.use_count(); };
        counted = co_await runner.run(std::move(count));
        auto clear = [owned = text]() mutable { owned.clear(); };
        co_await run_blocking(pool, std::move(clear));
        const auto copied = [text] { return text.size(); };
        EXPECT_EQ(co_await runner.run(copied), 64U);  // an lvalue is copied, not moved from
        EXPECT_EQ(copied(), 64U);
      },
      asio::detached);
  loop.run();
  pool.join();
  EXPECT_EQ(direct, std::string(64, 'x') + "!");
  EXPECT_EQ(bounded, "xxx");
  EXPECT_EQ(counted, 6);
  EXPECT_TRUE(watch.expired());  // released, nothing left holding it
}

}  // namespace
}  // namespace vexlo::foundation
