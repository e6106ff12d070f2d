#pragma once
// Pieces of the session, dispatch, job and loop tests: clocks in virtual time
// that either wait for the test to move them or record every sleep, a
// connection of the test's own (sends recorded, receives scripted), a runner
// whose worker is an in-process stand-in, and a loop driver with a deadline.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <functional>
#include <variant>

#include "foundation/server/state_db.h"
#include "market/candle.h"
#include "market/candle_store.h"
#include "provenance/provenance.h"
#include "runner/runner.h"
#include "runner/saved_runs.h"
#include "uplink/session.h"
#include "uplink/wire.h"
#include "uplink_fixtures.h"
#include "worker/engine/backtest_worker.h"

namespace vexlo::uplink::testing {

// Runs the loop until `done` holds or `limit` of real time has passed.
inline bool run_until(asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (io.stopped()) io.restart();
    io.run_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Virtual time that moves only by advance(); a sleep ends once the time has
// reached its end.
class ManualClock final : public LinkClock {
 public:
  explicit ManualClock(asio::io_context& io) : io_(io) {}
  std::chrono::system_clock::time_point wall_now() const override { return now_; }
  asio::awaitable<void> sleep(duration span) override {
    const auto until = now_ + span;
    auto timer = std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
    waiters_.push_back(timer);
    ++sleeping_;
    struct Leave {
      int& n;
      ~Leave() { --n; }
    } leave{sleeping_};
    while (now_ < until) {
      boost::system::error_code ec;
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
      timer->expires_at(asio::steady_timer::time_point::max());
    }
  }
  // Loop thread only.
  void advance(std::chrono::system_clock::duration span) {
    now_ += span;
    for (auto& weak : waiters_)
      if (auto t = weak.lock()) t->cancel();
  }
  int sleeping() const { return sleeping_; }

 private:
  asio::io_context& io_;
  std::chrono::system_clock::time_point now_{std::chrono::seconds(1'800'000'000)};
  std::vector<std::weak_ptr<asio::steady_timer>> waiters_;
  int sleeping_ = 0;
};

// Every sleep ends at once and is recorded, until `hold_after` sleeps: from
// then on a sleep lasts until it is cancelled. A sleep of `held_span` seconds
// (the heartbeat's, say) is not recorded and lasts until it is cancelled.
class RecordingClock final : public LinkClock {
 public:
  std::chrono::system_clock::time_point wall_now() const override { return now_; }
  asio::awaitable<void> sleep(duration span) override {
    auto executor = co_await asio::this_coro::executor;
    const double seconds = std::chrono::duration<double>(span).count();
    if (held_span && seconds == *held_span) {
      asio::steady_timer forever(executor, asio::steady_timer::time_point::max());
      co_await forever.async_wait(asio::use_awaitable);
    }
    sleeps.push_back(seconds);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(span);
    if (sleeps.size() <= hold_after) {
      co_await asio::post(executor, asio::use_awaitable);
      co_return;
    }
    asio::steady_timer forever(executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
  }
  std::vector<double> sleeps;
  std::size_t hold_after = 1000;
  std::optional<double> held_span;

 private:
  std::chrono::system_clock::time_point now_{std::chrono::seconds(1'800'000'000)};
};

// A connection of the test's own. Sends are recorded (or fail, or wait while
// a text they contain is held); receives take the script in order and wait
// when it is empty.
class FakeConnection final : public NodeConnection {
 public:
  struct End {
    std::optional<std::int64_t> code;
    std::optional<std::string> reason;
  };
  using Step = std::variant<NodeFrame, End, NodeSocketClosed>;

  explicit FakeConnection(asio::io_context& io) : io_(io), wake_(io, asio::steady_timer::time_point::max()) {}

  asio::awaitable<void> send_text(std::string text) override {
    while (is_held(text)) {
      asio::steady_timer wait(io_, std::chrono::milliseconds(1));
      co_await wait.async_wait(asio::use_awaitable);
    }
    if (closed_ || send_failure) {
      throw send_failure ? *send_failure : NodeSocketClosed("closed", 1000, std::nullopt);
    }
    sent.push_back(std::move(text));
  }
  asio::awaitable<std::optional<NodeFrame>> receive() override {
    for (;;) {
      if (!script_.empty()) {
        Step step = std::move(script_.front());
        script_.pop_front();
        if (auto* frame = std::get_if<NodeFrame>(&step)) co_return std::move(*frame);
        if (auto* end = std::get_if<End>(&step)) {
          code_ = end->code;
          reason_ = end->reason;
          co_return std::nullopt;
        }
        throw std::get<NodeSocketClosed>(step);
      }
      wake_.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
  std::optional<std::int64_t> close_code() const override { return code_; }
  std::optional<std::string> close_reason() const override { return reason_; }
  asio::awaitable<void> close() override {
    closed_ = true;
    co_return;
  }

  void text(std::string data) { add(NodeFrame{std::move(data), false}); }
  void add(Step step) {
    script_.push_back(std::move(step));
    wake_.cancel();
  }
  bool closed() const { return closed_; }
  std::vector<Json> sent_json() const {
    std::vector<Json> out;
    for (const std::string& s : sent) out.push_back(parse_json(s));
    return out;
  }
  std::vector<std::string> sent_types() const {
    std::vector<std::string> out;
    for (const Json& m : sent_json()) out.push_back(m["type"]);
    return out;
  }

  std::vector<std::string> sent;
  std::optional<NodeSocketClosed> send_failure;
  std::vector<std::string> held;  // sends that contain one of these wait while it is listed

 private:
  bool is_held(const std::string& text) const {
    for (const std::string& h : held)
      if (text.find(h) != std::string::npos) return true;
    return false;
  }
  asio::io_context& io_;
  asio::steady_timer wake_;
  std::deque<Step> script_;
  std::optional<std::int64_t> code_;
  std::optional<std::string> reason_;
  bool closed_ = false;
};

// Hourly candles from `first_ms`, a gentle walk that passes the price checks.
inline std::vector<market::Candle> walk_candles(int count, std::int64_t first_ms, std::int64_t step_ms = 3'600'000) {
  std::vector<market::Candle> out;
  double close = 100.0;
  for (int i = 0; i < count; ++i) {
    const double open = close;
    close = open * (1.0 + ((i * 7919) % 13 - 6) * 0.002);
    out.push_back({.time = first_ms + std::int64_t{i} * step_ms, .open = open, .high = std::max(open, close) * 1.004,
                   .low = std::min(open, close) * 0.996, .close = close, .volume = 10.0 + i % 5,
                   .provider_high = std::nullopt, .provider_low = std::nullopt});
  }
  return out;
}

inline Json candles_json(const std::vector<market::Candle>& candles) {
  Json out = Json::array();
  for (const market::Candle& c : candles) out.push_back(c.to_json());
  return out;
}

// A runner over the profile's folders whose worker is an in-process stand-in
// (optionally held on a gate) and whose research snapshot is a small file.
struct StandInRunner {
  explicit StandInRunner(const foundation::RuntimeSettings& settings) : runner(settings, services()) {}

  runner::RunnerServices services() {
    runner::RunnerServices s = runner::default_services();
    s.run_backtest_worker = [this](const Json& body, const worker::BacktestWorkerOptions&) {
      ++worker_calls;
      while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      Json metrics{{"totalPnlPct", 1.5}, {"totalPnl", 15.0}, {"totalTrades", 3}};
      return Json{{"result", Json{{"metrics", metrics}, {"trades", Json::array({1, 2, 3})}, {"equity", Json::array()}}},
                  {"meta", body["strategy"]}};
    };
    s.engine_identity = [] { return Json{{"engine", "test-engine"}}; };
    s.record_error = [](std::string_view, std::string_view, const Json&) {};
    s.save_snapshot = [](const fs::path& dir, const std::string& filename, const Json& result, const Json& candles,
                         const std::string&) {
      Json reference{{"version", 1},
                     {"candlesSha256", provenance::stable_hash(candles)},
                     {"resultSha256", provenance::stable_hash(result)}};
      fs::create_directories(dir / runner::RESEARCH_SNAPSHOT_FOLDER);
      std::ofstream(dir / runner::RESEARCH_SNAPSHOT_FOLDER / (filename + ".gz")) << write_json(reference);
      return reference;
    };
    return s;
  }

  std::atomic<int> worker_calls{0};
  std::atomic<bool> hold{false};
  runner::Runner runner;
};

}  // namespace vexlo::uplink::testing
