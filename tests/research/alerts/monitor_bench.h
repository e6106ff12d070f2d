#pragma once
// A bench for the alert monitor in virtual time: a clock whose sleeps wait
// until the test moves time on, a scripted feed service, a scripted venue
// history for acquisition and gap repair, and the real store.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "alert_fixtures.h"
#include "market/live/event_queue.h"
#include "research/alerts/forming.h"
#include "research/alerts/monitor.h"

namespace vexlo::research::alert_testing {
namespace asio = boost::asio;
using std::chrono::milliseconds;

// Sleeps end only when the test advances time past them.
class ManualClock final : public market::live::FeedClock {
 public:
  std::chrono::steady_clock::time_point monotonic() const override { return mono; }
  std::int64_t wall_ms() const override { return wall; }
  asio::awaitable<void> sleep(milliseconds span) override {
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    waiter->wake = mono + span;
    waiters.push_back(waiter);
    boost::system::error_code ec;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    waiters.remove(waiter);
    if (!waiter->woken) throw boost::system::system_error(asio::error::operation_aborted);
  }
  std::optional<std::chrono::steady_clock::time_point> next_wake() const {
    std::optional<std::chrono::steady_clock::time_point> out;
    for (const auto& w : waiters) {
      if (!w->woken && (!out || w->wake < *out)) out = w->wake;
    }
    return out;
  }
  // Moves both clocks to `to` and wakes the sleeps that are due.
  void jump(std::chrono::steady_clock::time_point to) {
    if (to > mono) {
      wall += std::chrono::duration_cast<milliseconds>(to - mono).count();
      mono = to;
    }
    for (const auto& w : waiters) {
      if (!w->woken && w->wake <= mono) {
        w->woken = true;
        w->timer.cancel();
      }
    }
  }

  std::chrono::steady_clock::time_point mono{std::chrono::hours(1)};
  std::int64_t wall = 0;

 private:
  struct Waiter {
    explicit Waiter(asio::any_io_executor ex) : timer(ex) { timer.expires_at(asio::steady_timer::time_point::max()); }
    std::chrono::steady_clock::time_point wake;
    bool woken = false;
    asio::steady_timer timer;
  };
  std::list<std::shared_ptr<Waiter>> waiters;
};

// The feed service: leases with queues the test fills, and a status it sets.
class ScriptedFeeds final : public AlertFeeds {
 public:
  explicit ScriptedFeeds(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::awaitable<std::string> subscribe_service(market::Market market) override {
    markets.push_back(market);
    std::string lease = "lease-" + std::to_string(++issued);
    leases[lease] = Lease{};
    co_return lease;
  }
  AlertQueue observe_closed(const std::string& lease, std::int64_t not_before) override {
    Lease& l = held(lease);
    l.closed = std::make_shared<market::live::EventQueue>(ex_, 256);
    l.closed_after = not_before;
    return l.closed;
  }
  AlertQueue observe_updates(const std::string& lease, std::int64_t not_before) override {
    Lease& l = held(lease);
    l.updates = std::make_shared<market::live::EventQueue>(ex_, 256);
    l.updates_after = not_before;
    return l.updates;
  }
  Json read(const std::string& lease) override {
    held(lease);
    ++reads;
    return Json{{"status", status}, {"stale", false}};
  }
  asio::awaitable<void> release(std::string lease) override {
    leases.erase(lease);
    ++releases;
    co_return;
  }
  // The newest lease, which the test feeds.
  std::string current() const { return leases.empty() ? std::string() : leases.rbegin()->first; }
  market::live::EventQueue* closed() { return leases.empty() ? nullptr : leases.rbegin()->second.closed.get(); }
  market::live::EventQueue* updates() { return leases.empty() ? nullptr : leases.rbegin()->second.updates.get(); }
  // Makes every read of the current leases fail as for a lease the service lost.
  void lose_leases() { lost = true; }

  struct Lease {
    AlertQueue closed;
    AlertQueue updates;
    std::int64_t closed_after = 0;
    std::int64_t updates_after = 0;
  };
  std::map<std::string, Lease> leases;
  std::vector<market::Market> markets;
  std::string status = "live";
  int issued = 0;
  int releases = 0;
  int reads = 0;
  bool lost = false;

 private:
  Lease& held(const std::string& lease) {
    const auto it = leases.find(lease);
    if (lost || it == leases.end()) throw NotFoundError("Public observation lease unavailable.");
    return it->second;
  }
  asio::any_io_executor ex_;
};

// Holds, while told to, the answers that the monitor's worker threads post to
// the loop, so that a test delivers them late and in the order it chooses.
// Handlers the loop's own thread runs pass straight through.
class AnswerGate {
 public:
  explicit AnswerGate(asio::io_context::executor_type loop) : loop_(std::move(loop)) {}
  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  // Stops holding and delivers what is held, oldest first.
  void open() {
    std::vector<std::function<void()>> out;
    {
      std::lock_guard lock(mutex_);
      holding_ = false;
      out.swap(held_);
    }
    for (auto& answer : out) answer();
  }
  // Delivers the held answer at `index` (0 the oldest) to the loop.
  void deliver(std::size_t index) {
    std::function<void()> answer;
    {
      std::lock_guard lock(mutex_);
      answer = std::move(held_.at(index));
      held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(index));
    }
    answer();
  }
  int held() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(held_.size());
  }
  // Keeps `answer` when a worker thread posts it while holding.
  bool take(std::function<void()>& answer) {
    if (std::this_thread::get_id() == loop_thread_) return false;
    {
      std::lock_guard lock(mutex_);
      if (!holding_) return false;
      held_.push_back(std::move(answer));
    }
    asio::post(loop_, [] {});  // a loop waiting for this answer looks again
    return true;
  }

 private:
  asio::io_context::executor_type loop_;
  const std::thread::id loop_thread_ = std::this_thread::get_id();
  mutable std::mutex mutex_;
  bool holding_ = false;
  std::vector<std::function<void()>> held_;
};

// The bench's loop executor seen through an AnswerGate.
template <class Inner>
class GatedExecutor {
 public:
  GatedExecutor(Inner inner, std::shared_ptr<AnswerGate> gate) : inner_(std::move(inner)), gate_(std::move(gate)) {}

  template <class Property>
  auto query(const Property& p) const -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }
  template <class Property>
  auto require(const Property& p) const
      -> GatedExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {asio::require(inner_, p), gate_};
  }
  template <class Property>
  auto prefer(const Property& p) const
      -> GatedExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return {asio::prefer(inner_, p), gate_};
  }
  template <class F>
  void execute(F&& f) const {
    auto handler = std::make_shared<std::decay_t<F>>(std::forward<F>(f));
    std::function<void()> answer = [inner = inner_, handler] { inner.execute(std::move(*handler)); };
    if (!gate_->take(answer)) answer();
  }
  friend bool operator==(const GatedExecutor& a, const GatedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.gate_ == b.gate_;
  }
  friend bool operator!=(const GatedExecutor& a, const GatedExecutor& b) noexcept { return !(a == b); }

 private:
  template <class>
  friend class GatedExecutor;
  Inner inner_;
  std::shared_ptr<AnswerGate> gate_;
};

inline constexpr std::int64_t T0 = 1'800'000'000'000;  // a whole hour

// A closed-candle alert's market: BTCUSDT futures on minute bars, so that a bar
// passes in a few dozen supervisor periods of virtual time.
inline constexpr std::int64_t STEP = 60'000;
inline market::Market minute_market() { return market::Market{"bybit", "BTCUSDT", "1m", "futures"}; }

struct MonitorBench {
  asio::io_context io;
  std::shared_ptr<AnswerGate> gate = std::make_shared<AnswerGate>(io.get_executor());
  // The monitor's loop: the bench's, through the gate.
  asio::any_io_executor loop{GatedExecutor(io.get_executor(), gate)};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  TempFolder folder;
  std::unique_ptr<AlertStore> store;
  ScriptedFeeds feeds{io.get_executor()};
  market::Market market = minute_market();
  // The venue's final candles by open time; acquisition and repair serve them.
  std::map<std::int64_t, Json> venue;
  int acquisitions = 0;
  int repairs = 0;
  std::vector<Json> evaluated;  // request row counts of each closed-bar evaluation
  // A change of each closed-bar result, after the real evaluation.
  std::function<void(Json& result)> alter_result;
  // While set, a closed-bar evaluation runs until its stop event, as a worker
  // host does, and then fails as cancelled.
  std::atomic<bool> hold_evaluations{false};
  std::atomic<bool> saw_stop{false};
  std::unique_ptr<AlertMonitor> monitor;

  MonitorBench() {
    clock->wall = T0 + 10'000;
    auto c = clock;
    store = std::make_unique<AlertStore>(folder.path() / "oxle-alerts", [c] { return c->wall; });
  }
  ~MonitorBench() { stop(); }

  AlertMonitorServices services() {
    AlertMonitorServices s;
    s.clock = clock;
    s.threads = 2;
    s.resolver = [this](std::string exchange, std::string symbol, std::string bar,
                        std::string kind) -> asio::awaitable<market::Market> {
      co_return market::Market{exchange, symbol, bar, kind};
    };
    s.acquire = [this](Json request, std::function<void()> check,
                       std::function<asio::awaitable<void>(const Json&)> on_page) -> asio::awaitable<void> {
      ++acquisitions;
      check();
      const std::int64_t start = request["start"].get<std::int64_t>();
      const std::int64_t end = request["end"].get<std::int64_t>();
      const std::int64_t step = market::market_bar_ms(request["bar"].get<std::string>());
      Json page = Json::array();
      std::int64_t missing = 0;
      for (std::int64_t t = start; t < end; t += step) {
        const auto it = venue.find(t);
        if (it == venue.end()) {
          ++missing;
        } else {
          page.push_back(it->second);
        }
      }
      co_await on_page(page);
      if (missing > 0) throw InvalidInputError("Public context range is incomplete: " + std::to_string(missing) + " missing bars.");
    };
    s.repair = [this](AlertRepairCall call) -> asio::awaitable<Json> {
      ++repairs;
      call.check();
      Json candles = Json::array();
      for (std::int64_t t = call.start; t < call.end; t += call.market.interval()) {
        const auto it = venue.find(t);
        if (it != venue.end()) candles.push_back(it->second);
      }
      co_return Json{{"candles", candles}, {"requests", 1}, {"sourceWork", candles.size()}};
    };
    s.compute = [this](const Json& request, std::shared_ptr<worker::Cancellation> stop) {
      if (hold_evaluations) {
        while (!stop->is_set()) std::this_thread::sleep_for(milliseconds(1));
        saw_stop = true;
        throw RuntimeFailure("Study evaluation cancelled.");
      }
      Json result = compute_sample(request);
      if (alter_result) alter_result(result);
      return result;
    };
    s.compute_live = [](const Json& request, std::shared_ptr<worker::Cancellation>) {
      return compute_forming(request);
    };
    return s;
  }

  void start(AlertMonitorServices s) {
    open(std::move(s));
    monitor->start();
    settle();
  }
  void start() { start(services()); }
  // A monitor without its supervisor: the test runs each pass (pass()).
  void open(AlertMonitorServices s) {
    monitor = std::make_unique<AlertMonitor>(loop, *store, &feeds, std::move(s));
  }
  // Starts one reconciliation pass on the loop.
  void pass() { asio::co_spawn(loop, monitor->refresh(), asio::detached); }
  void stop() {
    if (!monitor) return;
    gate->open();
    auto done = asio::co_spawn(io, monitor->close(), asio::use_future);
    for (int i = 0; i < 100000 && done.wait_for(milliseconds(0)) != std::future_status::ready; ++i) {
      io.restart();
      if (io.poll() == 0) io.run_one_for(milliseconds(1));
    }
    done.get();
    monitor.reset();
  }

  // Answers on their way to the loop: the monitor's calls on its worker
  // threads, less those the gate holds for the test.
  int in_flight() const { return monitor ? monitor->busy() - gate->held() : 0; }
  // Runs the loop until nothing is ready and nothing is in flight, however
  // long the calls take: virtual time never moves under them. `cap` is for a
  // call that does not end by itself; false when it passed first.
  bool settle(std::optional<milliseconds> cap = std::nullopt) {
    const auto give_up = std::chrono::steady_clock::now() + cap.value_or(milliseconds(0));
    const auto work = asio::make_work_guard(io);
    for (;;) {
      io.restart();
      if (io.poll() != 0) continue;
      if (in_flight() == 0) return true;
      if (!cap) {
        io.run_one();  // wakes with the next answer
        continue;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= give_up) return false;
      io.run_one_for(give_up - now);
    }
  }
  // Moves virtual time on by `span`, waking each due sleep in turn.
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
  // Runs the loop until `done` or `span` of virtual time passed.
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

  // Closed candles of the venue, bar by bar over [from, to).
  void fill_venue(std::int64_t from, std::int64_t to, double close = 90.0) {
    for (std::int64_t t = from; t < to; t += STEP) venue[t] = candle(t, close);
  }

  // An enabled closed-candle alert n over `up` (close above 100).
  void make(int n, const Json& changes = Json::object()) {
    Json raw = spec(changes);
    if (!changes.contains("bar")) raw["bar"] = "1m";
    raw["delivery"] = Json{{"native", true}, {"sound", false}};
    store->create(OWNER, uuid(n), uuid(100000 + n), raw, true);
  }
  Json state(int n = 1) {
    for (const MonitorRecord& r : store->monitor_records()) {
      if (r.alert == uuid(n)) return r.state;
    }
    return nullptr;
  }
  Json revision(int n = 1) { return store->read(OWNER, uuid(n))["revision"]; }
  Json history(int n = 1) { return store->monitor_history(OWNER, uuid(n), 100)["items"]; }
  std::vector<std::string> kinds(int n = 1) {
    std::vector<std::string> out;
    for (const Json& e : history(n)) out.push_back(e.value("kind", ""));
    return out;
  }
  std::int64_t events(int n = 1) { return store->events(OWNER, uuid(n))["total"].get<std::int64_t>(); }

  // A closed-bar event of the feed for candle(time, close), observed `after` its close.
  Json closed_event(std::int64_t time, double close, std::int64_t after = 1000) const {
    return Json{{"kind", "closed-bar"},
                {"source", "public-websocket-candle-final"},
                {"market", market.description()},
                {"observedAt", time + market.interval() + after},
                {"candle", candle(time, close)}};
  }
  // Moves time to just after the close of the candle at `time` and delivers it.
  void close_candle(std::int64_t time, double close) {
    const std::int64_t at = time + market.interval() + 1000;
    if (clock->wall < at) advance(milliseconds(at - clock->wall));
    ASSERT_NE(feeds.closed(), nullptr);
    feeds.closed()->put(closed_event(time, close));
    settle();
  }
};

}  // namespace vexlo::research::alert_testing
