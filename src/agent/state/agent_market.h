#pragma once
// Public market selection: an agent asks for another market or more history,
// and only real, completed candles from the venue's public interface reach the
// owner's chart, after the web view showed them and acknowledged the switch.
// Here: the bounded download of a selection, the fixed wording of its
// failures, the download route's work and the admission of an acknowledged
// selection into the session's chart context.
//
// Locking: load_selection runs on the server's loop and takes the service lock
// only around its probe and the store of the result, so tool calls and
// acknowledgements go on while it downloads. apply_context runs inside the
// acknowledgement, which holds the lock.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/action_service.h"
#include "common/json.h"
#include "market/public_markets.h"
#include "market/repair/history_repair.h"

namespace vexlo::market {
class PublicMarkets;
}

namespace vexlo::agent {

inline constexpr std::chrono::seconds SELECTION_TIME_LIMIT{180};
// Pages read beyond the ones a gap-free venue needs.
inline constexpr std::int64_t SELECTION_SPARE_PAGES = 3;
inline constexpr std::int64_t SELECTION_TIME_GRID_MS = 60'000;
inline constexpr const char* NO_DATA_APPLIED =
    " No new data was applied; do not backtest the previous snapshot for this request.";
inline constexpr const char* END_TIME_REFUSED =
    "endTime must be a completed candle-open timestamp aligned to the requested interval.";
inline constexpr const char* NO_LONGER_PENDING = "Market selection is no longer pending";
inline constexpr const char* CHART_CHANGED_WHILE_LOADING = "The selected chart changed while loading market data";
inline constexpr const char* ALREADY_LOADING = "Market data is already loading";
inline constexpr const char* SELECTION_CANCELLED = "Market selection was cancelled";

// The download's 180-second limit ran out (a time-out failure).
class SelectionTimedOut : public UnavailableError {
 public:
  using UnavailableError::UnavailableError;
};

// What a selection downloads through: main's public market facade (resolve and
// one page), the same-venue gap repair and the clock.
struct SelectionServices {
  std::function<boost::asio::awaitable<market::Market>(std::string exchange, std::string symbol, std::string bar,
                                                       std::string trading_type)>
      resolve;
  // One page of canonical records older than `before`; rows that fail
  // validation are left out and their times appended to `invalid_rows`.
  std::function<boost::asio::awaitable<Json>(market::Market market, long long limit, std::optional<std::int64_t> before,
                                             std::vector<std::int64_t>* invalid_rows)>
      fetch;
  // The repair's storage admission, feed clock, saved-history reads and
  // workers; its `fetch` is `fetch` above when empty, its clock the system's.
  market::repair::RepairServices repair;
  std::filesystem::path backfills;  // the candle data directory's "backfills"
  std::function<std::int64_t()> now_ms;  // wall-clock ms; the system clock when empty
  std::chrono::milliseconds time_limit = SELECTION_TIME_LIMIT;
};

// resolve and fetch bound to `markets`, which must outlive the services.
SelectionServices public_selection_services(market::PublicMarkets& markets);

// What the download reports back while it runs. `current` returns the effect
// record and throws (an ActionError) when the selection may not go on; it runs
// after every network step. `progress` receives {loaded, requested} after
// every page.
struct SelectionProbe {
  std::function<Json()> current;
  std::function<void(const Json& progress)> progress;
};

// The market document of the selection's `market` record ({exchange, symbol,
// bar, tradingType, candleCount, endTime}). Refusals are ActionErrors; venue
// and transport failures pass through for public_failure.
boost::asio::awaitable<Json> fetch_selection(const Json& selection, const SelectionProbe& probe,
                                             const SelectionServices& services);

// The fixed text shown to the agent and the owner for a download failure,
// ending with the sentence that no data was applied.
std::string public_failure(const std::exception_ptr& error);

// GET of a market selection's candles by the owner's web view: the stored
// document again, or one download (a second one at the same time is refused).
// A failed download fails the selection and the request with the effect's
// error. A request cancelled by its caller (operation_aborted, also when its
// own check throws that) leaves the effect pending and not loading.
boost::asio::awaitable<Json> load_selection(ActionService& service, const std::string& sid, const std::string& owner,
                                            const std::string& eid, const SelectionServices& services);

// Admits an acknowledged selection: the chart context takes the displayed
// target and the document's candles, interval and coverage. Called with the
// service lock held; a refusal (ActionError) changes nothing.
void apply_context(Session& session, const Effect& effect, const Json& target);

// Makes apply_context the service's acknowledgement of market selections.
void install_market_acknowledger(ActionService& service);

}  // namespace vexlo::agent
