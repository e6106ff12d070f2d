#pragma once
// The alert monitor: the live side of the alert system in the server process.
// A supervisor reconciles, once a second, the enabled alerts of the store with
// one monitoring task per alert. A closed-candle task claims the alert's
// evaluator epoch, resolves its public market, subscribes to the market's feed
// as a service subscriber, rebuilds the confirmed history (acquisition, gap
// repair, a baseline commit) and then evaluates every newly closed candle in a
// worker and commits it; live alerts go to the live price task or the
// forming-bar task instead (alerts/live.h, alerts/forming.h).
//
//   AlertMonitor monitor(io.get_executor(), store, &feeds, services);
//   monitor.start();                 // the supervisor
//   co_await monitor.refresh();      // after every owner command
//   co_await monitor.close();        // before the monitor is destroyed
//
// No backlog alerts: after any interruption a task rebuilds from retained
// history and commits the newest closed candle as a baseline, which never
// fires. No eviction: reaching a history bound ends the alert in
// "action-required" and keeps everything retained.
//
// Everything runs on one event loop; store calls and evaluations go to the
// monitor's own worker threads and come back to the loop. Timing takes the
// injected clock, so tests run in virtual time.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/errors.h"
#include "common/json.h"
#include "market/live/event_queue.h"
#include "market/live/live_broker.h"
#include "market/public_markets.h"
#include "research/alerts/evaluation.h"
#include "research/alerts/store.h"
#include "worker/host/host.h"

namespace boost::asio {
class thread_pool;
}
namespace vexlo::market {
class PublicMarkets;
}
namespace vexlo::market::live {
class MarketFeeds;
}
namespace vexlo::market::repair {
struct RepairServices;
}

namespace vexlo::research {

inline constexpr std::chrono::milliseconds SUPERVISOR_PERIOD{1000};
inline constexpr std::chrono::milliseconds EVENT_WAIT{1000};
inline constexpr std::chrono::milliseconds FEED_DEADLINE{30000};
inline constexpr std::int64_t CLOCK_GAP_MS = 5000;
inline constexpr std::int64_t FINALITY_WINDOW_MS = 30000;
inline constexpr std::chrono::milliseconds CANCEL_GRACE{3000};
inline constexpr std::int64_t REPAIR_REQUESTS = 16;
inline constexpr std::int64_t MIN_WARMUP_ROWS = 256;
inline constexpr std::size_t HEALTH_ERROR_CHARACTERS = 512;
inline constexpr std::size_t REASON_CHARACTERS = 512;

inline constexpr std::string_view OBSOLETE_EVALUATOR = "Obsolete or paused alert evaluator; no signal was committed.";
inline constexpr std::string_view ROW_BOUND = "Alert history reached its 100000-row reconstruction bound.";

// Only the newest, recently closed candle is missing: its values are never
// assumed, the attempt waits PUBLICATION_GRACE_SECONDS and tries again.
class AlertFinalityPending : public InvalidInputError {
 public:
  using InvalidInputError::InvalidInputError;
};

using AlertQueue = std::shared_ptr<market::live::EventQueue>;

// The live feed service as the monitor uses it (the server's MarketFeeds).
class AlertFeeds {
 public:
  virtual ~AlertFeeds() = default;
  virtual boost::asio::awaitable<std::string> subscribe_service(market::Market market) = 0;
  virtual AlertQueue observe_closed(const std::string& lease, std::int64_t not_before_ms) = 0;
  virtual AlertQueue observe_updates(const std::string& lease, std::int64_t not_before_ms) = 0;
  virtual Json read(const std::string& lease) = 0;
  virtual boost::asio::awaitable<void> release(std::string lease) = 0;
  // A view lease and a watcher that keeps it from expiring, as paper sessions
  // hold them; a service without view leases refuses (UnavailableError).
  virtual boost::asio::awaitable<std::string> subscribe(market::Market market);
  virtual AlertQueue watch(const std::string& lease);
};
// The registry as the monitor's feed service; `feeds` outlives it.
std::unique_ptr<AlertFeeds> market_feed_service(market::live::MarketFeeds& feeds);

// An acquisition request: {exchange, symbol, market, bar, start, end,
// stale_after_ms, gaps, max_rows, now}; `check` throws once the task stops,
// `on_page` retains one page of new rows.
using AlertAcquire = std::function<boost::asio::awaitable<void>(
    Json request, std::function<void()> check, std::function<boost::asio::awaitable<void>(const Json& rows)> on_page)>;
struct AlertRepairCall {
  market::Market market;
  Json reference;  // the candles the repair starts from
  std::filesystem::path directory;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::function<void()> check;
  std::int64_t max_requests = 0;
  std::int64_t max_source = 0;
};
// {candles, repaired, remaining, requests, sourceWork}
using AlertRepair = std::function<boost::asio::awaitable<Json>(AlertRepairCall call)>;
using AlertResolver = std::function<boost::asio::awaitable<market::Market>(
    std::string exchange, std::string symbol, std::string bar, std::string trading_type)>;
// An evaluation in the calling (worker) thread; the flag is the task's stop event.
using AlertCompute = std::function<Json(const Json& request, std::shared_ptr<worker::Cancellation> stop)>;

struct AlertMonitorServices {
  AlertResolver resolver;  // absent: resolution fails and the alert needs action
  AlertAcquire acquire;    // absent: nothing can be acquired
  AlertRepair repair;      // absent: gaps stay
  AlertCompute compute;       // default run_alert_worker
  AlertCompute compute_live;  // default run_forming_worker
  std::shared_ptr<market::live::FeedClock> clock;  // default the system clock
  std::filesystem::path history_directory;         // default "history-cache" under the store's folder
  std::size_t threads = 4;
};
// Resolution, acquisition and gap repair over the public markets; `markets`
// and what `repair` refers to outlive the monitor.
AlertMonitorServices public_market_services(market::PublicMarkets& markets,
                                            const market::repair::RepairServices& repair);

// One monitoring task (the values of the monitor's table).
struct AlertTask {
  std::string owner;
  std::string alert;
  std::shared_ptr<worker::Cancellation> stop = std::make_shared<worker::Cancellation>();
  Json revision;
  Json generation;
  std::optional<std::int64_t> epoch;  // set after every claim
  // While a claim is on its way, the stored epoch may already be the claim's
  // own: a pass then notes the highest epoch it read instead of judging it,
  // and the claim's answer judges the note.
  bool claiming = false;
  std::optional<std::int64_t> epoch_seen_while_claiming;
  boost::asio::cancellation_signal cancel;
  // Held by the task while it runs.
  Json claim;
  Json definition;
  std::string lease;
  Json after_candle = nullptr;  // newest candle held after a seed or commit
};

class AlertMonitor {
 public:
  // `feeds` may be null: the monitor then starts no tasks.
  AlertMonitor(boost::asio::any_io_executor loop, AlertStore& store, AlertFeeds* feeds,
               AlertMonitorServices services = {});
  ~AlertMonitor();
  AlertMonitor(const AlertMonitor&) = delete;
  AlertMonitor& operator=(const AlertMonitor&) = delete;

  // Starts the supervisor unless it runs.
  void start();
  // One reconciliation pass.
  boost::asio::awaitable<void> refresh();
  // Stops the supervisor and every task and waits for them.
  boost::asio::awaitable<void> close();

  bool allow_public = true;
  const std::optional<std::string>& health_error() const noexcept { return health_error_; }
  std::size_t active_count() const noexcept { return active_.size(); }
  std::shared_ptr<AlertTask> task_of(const std::string& alert) const;
  // Calls on the worker threads whose answer the loop has not taken yet.
  int busy() const noexcept { return *busy_; }

  // Shared with the live tasks.
  struct Seeded {
    Json rows;
    Json spec;
    bool ready = false;
  };
  // Rebuilds the confirmed history at `boundary`; in seed-only mode it
  // evaluates and commits nothing.
  boost::asio::awaitable<Seeded> seed(AlertTask& task, const market::Market& market, std::int64_t boundary,
                                      bool seed_only = false, std::int64_t prefix_bound = MAX_PREFIX_ROWS);
  // One evaluation in a worker thread, awaited shielded; a cancelled wait sets
  // the stop event and gives the evaluation CANCEL_GRACE more.
  boost::asio::awaitable<Json> calculate(Json request, AlertTask& task, bool live = false);
  // `call` on a worker thread; the loop waits for it whatever happens. Callers
  // pass a named function: g++ 12 mis-destroys lambda temporaries and braced
  // JSON lists that live across a co_await in the same expression.
  boost::asio::awaitable<Json> blocking(const std::function<Json()>& call);
  // The status report of the task's claim, on a worker thread.
  boost::asio::awaitable<bool> report(AlertTask& task, std::string_view status, const Json& error = nullptr,
                                      bool connected = false, const Json& event = nullptr);
  // The next event of `queue`, or none after `wait`.
  boost::asio::awaitable<std::optional<Json>> next_event(market::live::EventQueue& queue,
                                                         std::chrono::milliseconds wait);
  // Claims the evaluator again and records the epoch in the entry; stops the
  // task (TaskStopped) when a pass read a higher epoch while the claim was on
  // its way.
  boost::asio::awaitable<void> reclaim(AlertTask& task);
  boost::asio::awaitable<void> release_lease(AlertTask& task);

  AlertStore& store() noexcept { return store_; }
  AlertFeeds& feeds() noexcept { return *feeds_; }
  market::live::FeedClock& clock() noexcept { return *services_.clock; }
  std::int64_t now_ms() const { return services_.clock->wall_ms(); }

 private:
  boost::asio::awaitable<void> supervise();
  boost::asio::awaitable<void> run(std::shared_ptr<AlertTask> task);
  boost::asio::awaitable<void> run_body(AlertTask& task);
  boost::asio::awaitable<void> closed_attempt(AlertTask& task, const market::Market& market, int attempt);
  boost::asio::awaitable<void> history(AlertTask& task, const market::Market& market, std::int64_t start,
                                       std::int64_t end);
  boost::asio::awaitable<Json> commit(AlertTask& task, const market::Market& market, const Json& candle,
                                      const Json& result, bool baseline, std::int64_t observed_at,
                                      const Json& event);
  void notify();

  boost::asio::any_io_executor loop_;
  AlertStore& store_;
  AlertFeeds* feeds_;
  AlertMonitorServices services_;
  std::unique_ptr<boost::asio::thread_pool> pool_;
  std::shared_ptr<int> busy_ = std::make_shared<int>(0);
  std::map<std::string, std::shared_ptr<AlertTask>> active_;
  bool stopping_ = false;
  bool supervising_ = false;
  boost::asio::cancellation_signal supervisor_cancel_;
  boost::asio::steady_timer changed_;
  std::optional<std::string> health_error_;
};

// Whether a failure of a monitoring attempt may be retried: invalid values
// (OxleError from a worker included) and runtime failures. Storage,
// operating-system and every other error end the alert at once.
bool retryable_failure(const std::exception_ptr& failure);
// The text of a failure.
std::string failure_text(const std::exception_ptr& failure);

}  // namespace vexlo::research
