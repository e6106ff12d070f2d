#pragma once
// Shared pieces of the tests on the real live feed registry: a wall clock
// moved so that a minute closes soon after the start, the loopback venue's
// frame parser and a loop runner with a cap.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "common/json.h"
#include "market/live/live_broker.h"
#include "market/live/stream_endpoints.h"
#include "market/public_markets.h"

namespace vexlo::research::feed_testing {

// Real time, with the wall clock moved by an offset. The wall may be held
// still until the set-up and the start have taken their time.
class OffsetClock final : public market::live::FeedClock {
 public:
  explicit OffsetClock(std::int64_t offset) : offset_(offset) {}
  std::chrono::steady_clock::time_point monotonic() const override { return std::chrono::steady_clock::now(); }
  std::int64_t wall_ms() const override { return held_ ? held_at_.load() : market::wall_clock_ms() + offset_; }
  // Holds the wall clock at `wall` until `resume`.
  void hold(std::int64_t wall) {
    held_at_ = wall;
    held_ = true;
  }
  // Lets the wall clock run on from where it was held.
  void resume() {
    offset_ = held_at_ - market::wall_clock_ms();
    held_ = false;
  }
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds span) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, span);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }

 private:
  std::atomic<std::int64_t> offset_;
  std::atomic<bool> held_{false};
  std::atomic<std::int64_t> held_at_{0};
};

// The venue's stream frames carry canonical rows as they are: {"rows": [...]}.
class RowsParser final : public market::live::FrameParser {
 public:
  Json parse(const Json& frame) override { return frame.value("rows", Json::array()); }
};

// Runs `io` until `done` or `cap` of real time passed; `done` at the end.
template <class Pred>
bool run_until(boost::asio::io_context& io, Pred done, std::chrono::seconds cap = std::chrono::seconds(30)) {
  const auto give_up = std::chrono::steady_clock::now() + cap;
  while (!done() && std::chrono::steady_clock::now() < give_up) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace vexlo::research::feed_testing
