#pragma once
// Same-venue history repair: closes gaps in a list of completed candles of one
// market with genuine candles of the same venue, symbol and kind only: saved
// files first, then public REST pages of the same bar, then of finer bars that
// divide it exactly, aggregated into whole bars. Nothing is invented or
// interpolated. Budgets bound the requests, the source candles asked for and the
// idle time; every new candle is saved before the call returns, also when it
// fails or is cancelled.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/json.h"
#include "market/download/chart_history.h"
#include "market/download/saved_history.h"
#include "market/live/live_broker.h"
#include "market/public_markets.h"
#include "market/storage/history_storage.h"

namespace boost::asio {
class thread_pool;
}

namespace vexlo::market::repair {

inline constexpr std::int64_t MAX_REPAIR_INTERVALS = 10'000;
inline constexpr std::int64_t DEFAULT_MAX_REQUESTS = 64;
inline constexpr std::int64_t DEFAULT_MAX_SOURCE = 100'000;
inline constexpr std::chrono::milliseconds DEFAULT_IDLE_TIMEOUT{120'000};
inline constexpr std::chrono::seconds PAGE_TIMEOUT{20};
inline constexpr std::chrono::milliseconds PAGE_PAUSE{50};
inline constexpr std::int64_t ESTIMATED_SLOT_BYTES = 160;
inline constexpr std::int64_t ESTIMATED_FILE_BYTES = 8'192;
inline constexpr const char* IDLE_MESSAGE =
    "History repair stopped receiving new candles; completed downloads are saved. Retry to resume.";

// The idle time-out of a repair (a time-out failure).
class RepairStalled : public UnavailableError {
 public:
  using UnavailableError::UnavailableError;
};

struct RepairOptions {
  Json start = nullptr;  // ms, inclusive; null: the first usable candle
  Json end = nullptr;    // ms, exclusive; null: the last usable candle + one step
  std::function<void()> current;  // run at every check point; throws to cancel
  std::int64_t max_requests = DEFAULT_MAX_REQUESTS;
  std::int64_t max_source = DEFAULT_MAX_SOURCE;
  const Admission* admission = nullptr;  // held by the caller: none is taken or released here
  std::function<void(std::size_t fresh)> on_progress;
  std::chrono::milliseconds idle_timeout = DEFAULT_IDLE_TIMEOUT;
};

struct RepairServices {
  // One page of canonical records no later than `before`; rejected rows' times collected.
  std::function<boost::asio::awaitable<Json>(Market market, long long limit, std::optional<std::int64_t> before,
                                             std::vector<std::int64_t>* rejected)>
      fetch;
  HistoryStorage* storage = nullptr;  // admission and the checkpoints' budget
  std::shared_ptr<live::FeedClock> clock;
  download::HistoryReadServices history;
  // Saved-history reads and file writes run here; absent: on the calling loop.
  boost::asio::thread_pool* workers = nullptr;
};

// {candles, repaired, remaining: [{startMs, endMs, count}], requests, sourceWork}.
boost::asio::awaitable<Json> repair_history(Market market, Json candles, std::filesystem::path directory,
                                            RepairOptions options, const RepairServices& services);

// The chart-run preparation's gap repair: the call run to its end on a loop of
// the calling thread; the replacement candles of [start, end).
std::vector<Json> repair_chart_rows(const Market& chart, const download::CandleIndex& rows,
                                    const std::filesystem::path& directory, std::int64_t start, std::int64_t end,
                                    const std::function<void()>& current, const RepairServices& services,
                                    const Admission* admission = nullptr);

}  // namespace vexlo::market::repair
