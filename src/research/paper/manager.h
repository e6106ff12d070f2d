#pragma once
// Paper trading sessions: one causal Oxle strategy run forward on one public
// market from the closed candles the server itself observes on the live feed.
// Every newly accepted candle runs the ordinary backtest again over the warm-up
// seed and every accepted candle (next_open fills, independent capital, open
// positions kept open). Nothing reaches an exchange. A gap, a corrected candle
// or a lost connection pauses the session with its ledger; only an explicit
// start resumes it, and a restart leaves running sessions "interrupted".
//
//   PaperManager paper(store, &feeds, options);   // creates research_paper
//   paper.recover();                              // at server start, blocking
//   Json receipt = paper.create(owner, id, operation, spec);   // blocking
//   Json view = co_await paper.start(owner, id);  // on the server loop
//   co_await paper.stop();                        // at shutdown, at most 5 s
//
// Sessions live in `research_paper` of the experiment database, each one
// canonical ASCII JSON document beside its digest, written through the
// experiment store's `connection`; create receipts share the store's
// `commands` table, so one owner's operation ids serve experiments and paper
// sessions alike. `start`, `pause`, `stop` and the forward tasks run on the
// server loop; a candle's apply step runs on a worker thread between its two
// transactions, the candle stored as pending first, so that a pause, a newer
// start or a crash leaves it to be applied first on the next start. Refusals
// are InvalidInputError with the user-facing texts.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "market/public_markets.h"
#include "research/alerts/monitor.h"
#include "research/experiments/store.h"
#include "research/records.h"
#include "worker/host/host.h"

namespace boost::asio {
class thread_pool;
}
namespace vexlo::market::live {
class FeedClock;
class MarketFeeds;
}  // namespace vexlo::market::live

namespace vexlo::research {

inline constexpr std::string_view PAPER_PROFILE = "oxle-paper-forward-closed-bars-1";
inline constexpr std::size_t MAX_FORWARD_BARS = 2000;
inline constexpr std::size_t MAX_ACTIVE_PAPER = 2;
// All owners together; also the length of one owner's listing.
inline constexpr std::int64_t MAX_PAPER_SESSIONS = 32;
inline constexpr std::size_t MAX_PAPER_DOCUMENT_BYTES = 16777216;
inline constexpr std::size_t PAPER_ERROR_CHARACTERS = 1000;
inline constexpr std::size_t RECENT_TRADES = 10;
inline constexpr std::size_t RECENT_GAPS = 16;
inline constexpr std::chrono::milliseconds SEED_DEADLINE{30000};
inline constexpr std::chrono::milliseconds SEED_POLL{100};
inline constexpr std::chrono::milliseconds CONNECTION_GRACE{30000};
inline constexpr std::chrono::milliseconds PAPER_EVENT_WAIT{1000};
inline constexpr std::chrono::milliseconds PAPER_STOP_WAIT{5000};

inline constexpr std::string_view PAPER_SIMULATION =
    "Incoming confirmed public bars (native WebSocket confirmation, or recent same-exchange REST confirmation of an "
    "interval actually observed live); next_open OHLC broker simulation, not executable quotes or recorded ticks. No "
    "real orders. Independent capital; positions retained on pause.";
inline constexpr std::string_view PAPER_UNAVAILABLE = "Paper session unavailable.";
inline constexpr std::string_view PAPER_CHECKSUM = "Paper checkpoint checksum failed; state retained.";
inline constexpr std::string_view PAPER_BOUND = "Paper checkpoint reached its 16 MiB bound; state retained.";
inline constexpr std::string_view PAPER_CONFLICT = "Conflicting paper operation identity.";
inline constexpr std::string_view PAPER_RETENTION = "Paper retention limit reached; existing ledgers retained.";
inline constexpr std::string_view PAPER_EXISTS = "Paper identity already exists.";
inline constexpr std::string_view PAPER_CAUSAL = "Paper forward testing requires a causal Oxle V2 strategy.";
inline constexpr std::string_view PAPER_EXTERNAL =
    "This paper profile supports one chart market and chart-derived higher timeframes; external streams need a "
    "separate forward-clock profile.";
inline constexpr std::string_view PAPER_NATIVE =
    "Paper strategies requiring lower native timeframes need a separately qualified live source; keep the selected "
    "chart and choose a supported paper strategy.";
inline constexpr std::string_view PAPER_SYNTHETIC =
    "Public paper feeds are unavailable in synthetic review. Use the ordinary desktop host.";
inline constexpr std::string_view PAPER_TWO_ACTIVE = "At most two active paper streams; pause one first.";
inline constexpr std::string_view PAPER_ENGINE =
    "Paper engine changed; original ledger remains readable. Resume in the original candidate.";
inline constexpr std::string_view PAPER_ACTIVE_HOST =
    "Paper session already belongs to an active host; restart recovery must complete first.";
inline constexpr std::string_view PAPER_WARMUP =
    "Current continuous paper warmup unavailable; no forward decisions ran. Retry after public history is ready.";
inline constexpr std::string_view PAPER_SEED_WARMUP =
    "Paper seed does not meet declared strategy warmup; increase warmupBars.";
inline constexpr std::string_view PAPER_CONNECTION =
    "Public connection interrupted; positions retained. Resume explicitly.";
inline constexpr std::string_view PAPER_SOURCE = "Forward observation source identity differs.";
inline constexpr std::string_view PAPER_UNALIGNED =
    "Forward observation must be an aligned, complete, already closed public candle.";
inline constexpr std::string_view PAPER_CORRECTED =
    "A committed public candle was corrected; paper positions retained for review.";
inline constexpr std::string_view PAPER_MISSING =
    "Missing forward observations; positions retained. Historical backfill is not substituted for observed paper "
    "events.";
inline constexpr std::string_view PAPER_LIMIT =
    "Paper reached its 2000-bar qualification limit; ledger and positions retained.";
inline constexpr std::string_view PAPER_CHANGED = "Paper observation changed while calculating.";
inline constexpr std::string_view PAPER_RECOVERED =
    "Host restarted; positions and pending observations retained. Resume explicitly.";
inline constexpr std::string_view PAPER_STOP_TIMEOUT = "Paper sessions did not stop within 5 seconds.";

// The session definition: name, exchange, symbol, market ("spot" or
// "futures"), bar, strategy (ResearchStrategy), config (at most 40 backtest
// settings) and warmupBars (2 to 2000, default 200).
const Strict& paper_spec();

// The public market of (exchange, symbol, bar, trading type), in its catalogue form.
using PaperResolver = std::function<boost::asio::awaitable<market::Market>(
    std::string exchange, std::string symbol, std::string bar, std::string trading_type)>;
// One backtest of a payload {candles, cfg, strategy, policy, captureVisuals,
// decisionStartIndex, finalize} on the calling (worker) thread, answering
// {result, ...}; `stop` is the session's stop signal.
using PaperCalculation = std::function<Json(const Json& payload, std::shared_ptr<worker::Cancellation> stop)>;

// The backtest worker as the calculation.
Json paper_backtest_worker(const Json& payload, std::shared_ptr<worker::Cancellation> stop);
// `resolve` of the public markets; `markets` outlives the resolver.
PaperResolver public_paper_resolver(market::PublicMarkets& markets);

struct PaperOptions {
  PaperResolver resolver;        // absent: every start fails at resolution
  PaperCalculation calculation;  // default paper_backtest_worker
  // The feed service; default the manager's MarketFeeds (market_feed_service).
  std::shared_ptr<AlertFeeds> feeds;
  std::shared_ptr<market::live::FeedClock> clock;  // default the system clock
  // The six script-contract settings sent with every calculation; default from get_settings.
  std::function<Json()> policy;
  // Worker threads for the store calls and apply steps; each session has at
  // most one call in flight, so two serve the two active sessions.
  std::size_t threads = 2;
  // The server loop the forward tasks run on; default the loop of the first
  // start. Given, a start awaited elsewhere on the loop's thread (an agent's
  // tool call) still leaves its task on the loop.
  std::optional<boost::asio::any_io_executor> loop;
};

class PaperManager {
 public:
  // Creates `research_paper` when missing. `feeds` may be null when the
  // options carry a feed service, or when no session is ever started.
  PaperManager(ExperimentStore& store, market::live::MarketFeeds* feeds, PaperOptions options = {});
  ~PaperManager();
  PaperManager(const PaperManager&) = delete;
  PaperManager& operator=(const PaperManager&) = delete;

  // The create receipt {id, status "ready", profile}; a retry answers the stored one.
  Json create(const std::string& owner, const Json& identity, const Json& operation, const Json& raw);  // blocking
  Json read(const std::string& owner, const Json& identity);       // blocking
  Json listing(const std::string& owner);                          // blocking
  // Marks the sessions a previous process left active "interrupted". A damaged
  // document is left as stored and logged; the others are marked.
  void recover();                                                  // blocking
  // The arguments are copied when the awaitable is made, so temporaries may be passed.
  boost::asio::awaitable<Json> start(const std::string& owner, const Json& identity);  // on the server loop
  Json pause(const std::string& owner, const Json& identity);      // on the server loop
  // Sets every stop signal and waits at most 5 s for the forward tasks; past
  // that the tasks are cancelled and UnavailableError PAPER_STOP_TIMEOUT reaches
  // the caller. The manager outlives its tasks: stop before destroying it.
  boost::asio::awaitable<void> stop();                             // at most 5 s

  bool allow_public = true;
  std::size_t active_count() const noexcept { return active_.size(); }
  bool has_task(const std::string& id) const { return active_.count(id) != 0; }
  // Calls on the worker threads whose answer the loop has not taken yet.
  int busy() const noexcept { return *busy_; }
  // The ids of sessions `recover` left as stored because their digest failed.
  const std::vector<std::string>& damaged() const noexcept { return damaged_; }

 private:
  struct Task {
    std::string owner;
    std::shared_ptr<worker::Cancellation> stop = std::make_shared<worker::Cancellation>();
    boost::asio::cancellation_signal cancel;
  };

  boost::asio::awaitable<Json> start_session(std::string owner, Json identity);
  boost::asio::awaitable<void> _run(std::string owner, std::string id, std::int64_t epoch,
                                    std::shared_ptr<Task> task);
  boost::asio::awaitable<void> forward(const std::string& owner, const std::string& id, std::int64_t epoch,
                                       Task& task, std::string& lease);
  // The blocking apply step of one candle; the session's status after it.
  std::string _apply(const std::string& owner, const std::string& id, std::int64_t epoch, const Json& event,
              const std::shared_ptr<worker::Cancellation>& stop);
  boost::asio::awaitable<std::string> apply_off_loop(const std::string& owner, const std::string& id, std::int64_t epoch,
                                              const Json& event, const std::shared_ptr<worker::Cancellation>& stop);
  boost::asio::awaitable<Json> blocking(std::function<Json()> call);
  // One read-modify-write of a session: `change` may edit the document and
  // answers whether to save it.
  void update(const std::string& owner, const std::string& id, const std::function<bool(Json& document)>& change);
  std::int64_t now_ms() const;
  void finished();

  ExperimentStore& store_;
  PaperOptions options_;
  std::shared_ptr<AlertFeeds> feeds_;
  std::unique_ptr<boost::asio::thread_pool> pool_;
  std::shared_ptr<int> busy_ = std::make_shared<int>(0);
  std::map<std::string, std::shared_ptr<Task>> active_;
  std::vector<std::string> damaged_;
  std::optional<boost::asio::any_io_executor> loop_;
  boost::asio::steady_timer* changed_ = nullptr;  // wakes a waiting `stop`
};

}  // namespace vexlo::research
