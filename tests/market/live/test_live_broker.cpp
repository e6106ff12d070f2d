/*
 * Checks candle merging, row parsing and lease handling of a live feed with no network. The buffer
 * tests merge JSON rows and read the result back through snapshots. The feed tests move time by
 * hand and swap the feed loop for one that parks on a timer. Subscribing only schedules that loop,
 * so the io_context must be polled before its status or run count means anything, and the loop is
 * stopped before the feed goes out of scope.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "common/errors.h"
#include "market/live/candle_buffer.h"
#include "market/live/live_broker.h"

namespace vexlo::market::live {
namespace {
namespace asio = boost::asio;

Json live_broker_candle(std::int64_t t, double volume, bool final) {
  return Json{{"time", t}, {"open", 1.0}, {"high", 1.0}, {"low", 1.0}, {"close", 1.0}, {"volume", volume},
              {"final", final}};
}

// Both rows have time 0, so they meet in one slot and the surviving volume tells which one won.
// Finality decides first: a final row with volume 1 beats an open row with volume 5. Volume
// matters only between two open rows.
TEST(CandleBuffer, MergeTable) {
  struct Case {
    const char* name;
    Json stored;
    Json incoming;
    double kept_volume;
  };
  const Case cases[] = {
      {"lower-volume non-final loses", live_broker_candle(0, 5, false), live_broker_candle(0, 4, false), 5},
      {"higher-volume non-final wins", live_broker_candle(0, 5, false), live_broker_candle(0, 6, false), 6},
      {"final replaces final with lower volume", live_broker_candle(0, 5, true), live_broker_candle(0, 1, true), 1},
      {"final replaces non-final", live_broker_candle(0, 5, false), live_broker_candle(0, 1, true), 1},
      {"non-final never replaces final", live_broker_candle(0, 5, true), live_broker_candle(0, 9, false), 5},
  };
  for (const Case& c : cases) {
    CandleBuffer b;
    b.merge(Json::array({c.stored}));
    b.merge(Json::array({c.incoming}));
    ASSERT_EQ(b.size(), 1u) << c.name;
    EXPECT_EQ(b.snapshot()[0]["volume"], c.kept_volume) << c.name;
  }
}

TEST(CandleBuffer, KeepsTheNewestCap) {
  CandleBuffer b;
  Json rows = Json::array();
  // 2001 bars, numbered 0 to 2000, go in newest first. Bar 0 alone falls out, so the window runs
  // from bar 1 to bar 2000.
  for (int i = 2000; i >= 0; --i) rows.push_back(live_broker_candle(i * BAR_MS, 1, true));  // any order in
  b.merge(rows);
  ASSERT_EQ(b.size(), CAP);
  Json snap = b.snapshot();
  EXPECT_EQ(snap.front()["time"], BAR_MS);
  EXPECT_EQ(snap.back()["time"], 2000 * BAR_MS);
  b.merge(Json::array({live_broker_candle(0, 1, true)}));  // older than the whole window: dropped at once
  EXPECT_EQ(b.snapshot().front()["time"], BAR_MS);
  // Records are copies both ways.
  snap[0]["volume"] = 99;
  EXPECT_EQ(b.snapshot()[0]["volume"], 1.0);
}

TEST(ResearchFeedRows, ParseCandleAndMarket) {
  auto entry = [](const char* t, const char* flag) {
    return Json::array({t, "1", "2", "0.5", "1.5", "10", "0", "0", flag});
  };
  Json ok = parse_candle(entry("900000", "1"));
  EXPECT_EQ(ok["final"], true);
  EXPECT_EQ(ok["source"], "blofin-public");
  EXPECT_EQ(ok["volumeUnit"], "contracts");
  // Gives an empty string when parsing succeeds, so a missing exception shows up as a text
  // mismatch. Other exception types pass through and fail the test.
  auto message = [](const Json& e) {
    try {
      parse_candle(e);
    } catch (const InvalidInputError& x) {
      return std::string(x.what());
    }
    return std::string();
  };
  EXPECT_EQ(message(entry("900000", "2")), "Missing candle finality");
  EXPECT_EQ(message(Json::array({"900000", "1", "2", "0.5", "1.5", "10", "0", "0"})), "Missing candle finality");
  // One millisecond past 900000, so the time is no longer on a 15-minute boundary.
  EXPECT_EQ(message(entry("900001", "0")), "Invalid OHLCV candle");
  // The high of 0.9 lies below both the open of 1 and the close of 1.5.
  EXPECT_EQ(message(Json::array({"0", "1", "0.9", "0.5", "1.5", "10", "0", "0", "0"})), "Invalid OHLCV candle");
  EXPECT_NO_THROW(validate_market("blofin", "BTC-USDT", "15m"));
  EXPECT_THROW(validate_market("blofin", "BTC-USDT", "1H"), InvalidInputError);
}

// Moves both clocks by the same amount, so lease ages and message ages stay in step. A sleep
// advances time and finishes without suspending, which makes waits cost no real time.
class ManualClock final : public FeedClock {
 public:
  std::chrono::steady_clock::time_point monotonic() const override { return mono; }
  std::int64_t wall_ms() const override { return wall; }
  void advance(std::chrono::milliseconds d) {
    mono += d;
    wall += d.count();
  }
  asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
    advance(d);
    co_return;
  }
  std::chrono::steady_clock::time_point mono{};
  std::int64_t wall = 1'700'000'100'000;
};

// A feed whose loop only sets its status and waits to be cancelled.
class IdleFeed final : public LiveBroker {
 public:
  using LiveBroker::LiveBroker;
  // Call this after the loop has started, because run() sets the status to "connecting" and would
  // overwrite it. Rows are merged into the window and do not replace it.
  void set(const std::string& status, std::int64_t last, Json rows) {
    status_ = status;
    last_message_ = last;
    buffer_.merge(rows);
  }
  int runs = 0;

 protected:
  asio::awaitable<void> run() override {
    ++runs;
    status_ = "connecting";
    // Keeps the loop pending without work. Cancelling the wait throws out of co_await, which ends
    // the coroutine.
    asio::steady_timer forever(executor_, std::chrono::hours(24));
    co_await forever.async_wait(asio::use_awaitable);
  }
};

// Steps the context one handler at a time until the coroutine is done. A plain run() would stay
// until the idle loop's 24-hour timer ends. co_spawn keeps the moved function alive, so the
// captures of a lambda coroutine stay valid.
template <class F>
void run_on(asio::io_context& io, F f) {
  auto done = asio::co_spawn(io, std::move(f), asio::use_future);
  // A context that ran out of work stays stopped, and run_one would then return at once without
  // running a handler.
  io.restart();
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  done.get();
  io.restart();
}

TEST(LiveBroker, LeaseLifetimesAndLimit) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  IdleFeed feed(io.get_executor(), clock);
  std::string lease = feed.subscribe();
  EXPECT_EQ(lease.size(), 32u);
  io.poll();
  EXPECT_EQ(feed.runs, 1);
  clock->advance(std::chrono::seconds(14));
  EXPECT_NO_THROW(feed.read(lease));
  // The read at 14 s succeeds; 15 s after it, at 29 s in total, the lease is gone.
  clock->advance(std::chrono::seconds(15));
  try {
    feed.read(lease);
    ADD_FAILURE();
  } catch (const NotFoundError& e) {
    EXPECT_STREQ(e.what(), "Live view expired; reconnect explicitly.");
  }
  // The expired lease no longer takes a place, so six more fit and the seventh is refused.
  for (int i = 0; i < 6; ++i) feed.subscribe();
  try {
    feed.subscribe();
    ADD_FAILURE();
  } catch (const BusyError& e) {
    EXPECT_STREQ(e.what(), "Close another live view first (six-view limit).");
  }
  EXPECT_EQ(feed.runs, 1);  // one task however many leases
  run_on(io, [&]() -> asio::awaitable<void> { co_await feed.stop(); });
}

TEST(LiveBroker, StaleRuleAndReleaseStopsTheFeed) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  IdleFeed feed(io.get_executor(), clock);
  std::string a = feed.subscribe();
  std::string b = feed.subscribe();
  io.poll();
  const std::int64_t open = (clock->wall / BAR_MS) * BAR_MS;
  feed.set("live", clock->wall, Json::array({live_broker_candle(open, 1, false)}));
  Json r = feed.read(a);
  EXPECT_EQ(r["status"], "live");
  EXPECT_EQ(r["stale"], false);
  EXPECT_EQ(r["diskRecording"], false);
  EXPECT_EQ(r["cap"], CAP);
  // The stored status is still "live"; the read itself derives "stale" from the age of the last
  // message.
  feed.set("live", clock->wall - 31'000, Json::array());  // the last data frame is 31 s old
  r = feed.read(a);
  EXPECT_EQ(r["status"], "stale");
  EXPECT_EQ(r["stale"], true);

  run_on(io, [&]() -> asio::awaitable<void> { co_await feed.release("unknown"); });
  EXPECT_EQ(feed.lease_count(), 2u);
  EXPECT_TRUE(feed.running());
  run_on(io, [&]() -> asio::awaitable<void> { co_await feed.release(a); });
  EXPECT_TRUE(feed.running());
  run_on(io, [&]() -> asio::awaitable<void> { co_await feed.release(b); });
  EXPECT_FALSE(feed.running());
  EXPECT_EQ(feed.status(), "stopped");
  // A subscription after the stop starts from nothing: an empty window, no last message time and a
  // second run of the loop.
  std::string again = feed.subscribe();
  io.poll();
  Json after = feed.read(again);
  EXPECT_TRUE(after["candles"].empty());
  EXPECT_EQ(after["lastMessageMs"], 0);
  EXPECT_EQ(feed.runs, 2);
  run_on(io, [&]() -> asio::awaitable<void> { co_await feed.stop(); });
}

}  // namespace
}  // namespace vexlo::market::live
