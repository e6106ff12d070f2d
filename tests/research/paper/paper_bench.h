#pragma once
// A bench for paper sessions in virtual time: the real experiment store on a
// temporary folder, the alert bench's manual clock, a scripted feed service
// whose view leases the test fills with buffered rows, closed candles and
// statuses, and a counting calculation in place of the backtest worker.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "alerts/monitor_bench.h"
#include "experiment_fixtures.h"
#include "research/paper/manager.h"

namespace vexlo::research::paper_testing {

namespace asio = boost::asio;
using alert_testing::ManualClock;
using std::chrono::milliseconds;

inline const std::string OWNER = "owner-a";
inline const std::string OTHER = "owner-b";
inline constexpr std::int64_t STEP = 60'000;
inline constexpr std::int64_t T0 = 1'800'000'000'000;  // a whole hour

// Long on a rising bar, out on a falling one; the entry needs `len` candles.
inline const std::string SCRIPT =
    "script(name='Paper Test', kind=strategy, version=2)\n"
    "param len = int(2, min=1)\n"
    "bar:\n"
    "avg = sma(close, len)\n"
    "trade(when=close > avg, enter=long, size=pct(10))\n"
    "trade(when=close < avg, exit=long)\n";

inline std::string uuid(int n) { return experiment_testing::uuid(n); }

inline Json candle(std::int64_t time, double close, bool final = true) {
  return Json{{"time", time},   {"open", 100.0},  {"high", std::max(100.0, close) + 1.0},
              {"low", std::min(100.0, close) - 1.0}, {"close", close}, {"volume", 10.0}, {"final", final}};
}

inline Json paper_spec_json(Json changes = Json::object()) {
  Json out{{"name", "Forward"},
           {"exchange", "bybit"},
           {"symbol", "BTCUSDT"},
           {"bar", "1m"},
           {"strategy", Json{{"code", SCRIPT}}},
           {"warmupBars", 5}};
  for (auto it = changes.begin(); it != changes.end(); ++it) out[it.key()] = *it;
  return out;
}

// View leases with queues the test fills, buffered rows and a status it sets.
class PaperFeeds final : public AlertFeeds {
 public:
  explicit PaperFeeds(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::awaitable<std::string> subscribe(market::Market market) override {
    if (refuse_subscribe) throw BusyError("Close another live chart first (six subscriptions maximum).");
    markets.push_back(market);
    std::string lease = "view-" + std::to_string(++issued);
    leases[lease] = Lease{};
    co_return lease;
  }
  AlertQueue watch(const std::string& lease) override {
    Lease& l = held(lease);
    l.watched = true;
    l.watcher = std::make_shared<market::live::EventQueue>(ex_, 1);
    return l.watcher;
  }
  asio::awaitable<std::string> subscribe_service(market::Market) override {
    throw BusyError("Paper sessions take view leases.");
    co_return std::string();
  }
  AlertQueue observe_closed(const std::string& lease, std::int64_t not_before) override {
    Lease& l = held(lease);
    l.closed = std::make_shared<market::live::EventQueue>(ex_, 256);
    l.closed_after = not_before;
    return l.closed;
  }
  AlertQueue observe_updates(const std::string&, std::int64_t) override {
    throw BusyError("Paper sessions observe no live updates.");
  }
  Json read(const std::string& lease) override {
    held(lease);
    ++reads;
    return Json{{"status", status}, {"stale", false}, {"candles", candles}};
  }
  asio::awaitable<void> release(std::string lease) override {
    leases.erase(lease);
    ++releases;
    co_return;
  }
  market::live::EventQueue* closed() { return leases.empty() ? nullptr : leases.rbegin()->second.closed.get(); }

  struct Lease {
    AlertQueue closed;
    AlertQueue watcher;
    std::int64_t closed_after = 0;
    bool watched = false;
  };
  std::map<std::string, Lease> leases;
  std::vector<market::Market> markets;
  Json candles = Json::array();
  std::string status = "live";
  bool refuse_subscribe = false;
  int issued = 0;
  int releases = 0;
  int reads = 0;

 private:
  Lease& held(const std::string& lease) {
    const auto it = leases.find(lease);
    if (it == leases.end()) throw NotFoundError("Public observation lease unavailable.");
    return it->second;
  }
  asio::any_io_executor ex_;
};

// Counts calls and keeps each payload's shape; `hold` runs a call until its
// stop signal, as the worker host does, and then fails it as cancelled.
struct CountingCalculation {
  std::atomic<int> calls{0};
  std::atomic<bool> hold{false};
  std::atomic<bool> holding{false};
  // With `hold`: the call ignores its stop signal until `release`, then answers.
  std::atomic<bool> ignore_stop{false};
  std::atomic<bool> release{false};
  std::mutex mutex;
  std::vector<Json> payloads;  // {candles (count), decisionStartIndex, lastTime, finalize}
  // Extra text in every result, to grow the document.
  std::size_t padding = 0;

  Json operator()(const Json& payload, const std::shared_ptr<worker::Cancellation>& stop) {
    ++calls;
    {
      const std::lock_guard lock(mutex);
      payloads.push_back(Json{{"candles", payload["candles"].size()},
                              {"decisionStartIndex", payload["decisionStartIndex"]},
                              {"lastTime", payload["candles"].back()["time"]},
                              {"finalize", payload["finalize"]},
                              {"policy", payload["policy"]}});
    }
    if (hold) {
      holding = true;
      while (ignore_stop ? !release : !stop->is_set()) std::this_thread::sleep_for(milliseconds(1));
      holding = false;
      // A released call answers as if it had not seen the stop.
      if (!ignore_stop) throw RuntimeFailure("Study evaluation cancelled.");
    }
    Json trades = Json::array();
    for (std::size_t i = 0; i < 12; ++i) trades.push_back(Json{{"n", i}});
    Json result{{"metrics", Json{{"bars", payload["candles"].size()}}},
                {"account", Json{{"cash", 1000.0}}},
                {"openPositions", Json::array()},
                {"trades", trades}};
    if (padding > 0) result["padding"] = std::string(padding, 'x');
    return Json{{"result", result}, {"meta", Json::object()}};
  }
  Json last() {
    const std::lock_guard lock(mutex);
    return payloads.empty() ? Json() : payloads.back();
  }
};

struct PaperBench : experiment_testing::ExperimentFixture {
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<PaperFeeds> feeds = std::make_shared<PaperFeeds>(io.get_executor());
  std::shared_ptr<CountingCalculation> calc = std::make_shared<CountingCalculation>();
  market::Market market{"bybit", "BTCUSDT", "1m", "futures"};
  std::unique_ptr<PaperManager> paper;

  PaperBench() {
    clock->wall = T0 + 10'000;
    make();
  }
  // Over the store under another process's root (state/oxle-research).
  explicit PaperBench(const std::filesystem::path& shared_root) {
    clock->wall = T0 + 10'000;
    store = std::make_unique<ExperimentStore>(shared_root / "state" / RESEARCH_FOLDER, shared_root / "contexts");
    make();
  }
  ~PaperBench() { shutdown(); }

  PaperOptions options() {
    PaperOptions o;
    o.clock = clock;
    o.feeds = feeds;
    o.threads = 2;
    o.policy = [] { return Json{{"oxle_max_streams", 8}}; };
    auto calculation = calc;
    o.calculation = [calculation](const Json& payload, std::shared_ptr<worker::Cancellation> stop) {
      return (*calculation)(payload, stop);
    };
    o.resolver = [](std::string exchange, std::string symbol, std::string bar,
                    std::string kind) -> asio::awaitable<market::Market> {
      co_return market::Market{exchange, symbol, bar, kind};
    };
    return o;
  }
  void make() { paper = std::make_unique<PaperManager>(*store, nullptr, options()); }
  // Stops the forward tasks and drops the manager, as a server shutdown does.
  void shutdown() {
    if (!paper) return;
    run(paper->stop());
    paper.reset();
  }

  Json create(int n, Json changes = Json::object(), const std::string& owner = OWNER) {
    return paper->create(owner, uuid(n), uuid(1000 + n), paper_spec_json(std::move(changes)));
  }
  Json read(int n, const std::string& owner = OWNER) { return paper->read(owner, uuid(n)); }
  Json document(int n) {
    Json out;
    store->connection([&](SQLite::Database& db) {
      SQLite::Statement q(db, "SELECT document FROM research_paper WHERE id = ?");
      q.bind(1, uuid(n));
      if (q.executeStep()) out = parse_json(q.getColumn(0).getString());
    });
    return out;
  }
  // Rewrites the stored document of session n, with a matching digest.
  void rewrite(int n, const std::function<void(Json&)>& change) {
    Json d = document(n);
    change(d);
    store->connection([&](SQLite::Database& db) {
      SQLite::Statement u(db, "UPDATE research_paper SET document = ?, sha = ? WHERE id = ?");
      u.bind(1, encoded(d));
      u.bind(2, digest(d));
      u.bind(3, uuid(n));
      u.exec();
    });
  }

  // Runs an awaitable to its end on the loop; its value, or its failure rethrown.
  template <class T>
  T run(asio::awaitable<T> work) {
    auto done = asio::co_spawn(io, std::move(work), asio::use_future);
    for (int i = 0; i < 200000 && done.wait_for(milliseconds(0)) != std::future_status::ready; ++i) {
      io.restart();
      if (io.poll() == 0) {
        const auto next = clock->next_wake();
        if (next && paper && (paper->busy() == 0 || calc->holding)) {
          clock->jump(*next);
        } else {
          io.run_one_for(milliseconds(1));
        }
      }
    }
    return done.get();
  }
  Json start(int n, const std::string& owner = OWNER) {
    Json view = run(paper->start(owner, uuid(n)));
    settle();
    return view;
  }
  std::string start_refusal(int n) {
    try {
      start(n);
    } catch (const InvalidInputError& e) {
      return e.what();
    }
    return "<no refusal>";
  }
  Json pause(int n) {
    Json view = paper->pause(OWNER, uuid(n));
    settle();
    return view;
  }

  void settle(milliseconds cap = milliseconds(20'000)) {
    const auto give_up = std::chrono::steady_clock::now() + cap;
    for (int idle = 0; idle < 3 && std::chrono::steady_clock::now() < give_up;) {
      io.restart();
      const std::size_t n = io.poll();
      // A held calculation stays busy until its stop signal.
      if (n == 0 && (!paper || paper->busy() == 0 || calc->holding)) {
        ++idle;
      } else {
        idle = 0;
        if (n == 0) io.run_one_for(milliseconds(1));
      }
    }
  }
  void advance(milliseconds span) {
    const auto target = clock->mono + span;
    for (;;) {
      settle();
      const auto next = clock->next_wake();
      if (!next || *next > target) break;
      clock->jump(*next);
    }
    clock->jump(target);
    settle();
  }
  template <class Pred>
  bool advance_until(Pred done, milliseconds span = milliseconds(120'000)) {
    const auto target = clock->mono + span;
    for (;;) {
      settle();
      if (done()) return true;
      const auto next = clock->next_wake();
      if (!next || *next > target) break;
      clock->jump(*next);
    }
    return done();
  }

  // `count` final minute candles, the newest by default the last one closed
  // now, and the forming one after them.
  void fill_feed(std::size_t count = 5, std::optional<std::int64_t> newest_time = std::nullopt) {
    const std::int64_t newest = newest_time ? *newest_time : clock->wall / STEP * STEP - STEP;
    feeds->candles = Json::array();
    for (std::size_t i = count; i-- > 0;) feeds->candles.push_back(candle(newest - static_cast<std::int64_t>(i) * STEP, 100.0 + i));
    feeds->candles.push_back(candle(newest + STEP, 100.0, false));
  }
  Json closed_event(std::int64_t time, double close, std::int64_t after = 1000) const {
    return Json{{"kind", "closed-bar"},
                {"source", "public-websocket-candle-final"},
                {"market", market.description()},
                {"observedAt", time + STEP + after},
                {"candle", candle(time, close)}};
  }
  // Moves time past the close of the candle at `time` and delivers `event`.
  void deliver(const Json& event) {
    const std::int64_t at = event["observedAt"].get<std::int64_t>();
    if (clock->wall < at) advance(milliseconds(at - clock->wall));
    ASSERT_FALSE(feeds->leases.empty());
    for (auto& [lease, held] : feeds->leases) held.closed->put(event);
    settle();
  }
  void close_candle(std::int64_t time, double close) { deliver(closed_event(time, close)); }
  // A seeded, running session n over a fresh feed.
  void running(int n = 1) {
    create(n);
    fill_feed();
    start(n);
    ASSERT_EQ(read(n)["status"], "running");
  }
  std::string status(int n = 1) { return read(n)["status"].get<std::string>(); }
  Json gap_kinds(int n = 1) {
    Json out = Json::array();
    const Json stored = document(n);
    for (const Json& g : stored["gaps"]) out.push_back(g["kind"]);
    return out;
  }
};

}  // namespace vexlo::research::paper_testing
