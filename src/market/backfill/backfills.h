#pragma once
// Fifteen-minute backfills: one bounded range of closed candles from a venue's
// public REST history, saved as a new, separate Parquet file that never replaces
// another. Jobs live in memory on the event loop, one at a time; only the saved
// file outlives the process. Without a market a job serves the research market
// (BloFin BTC-USDT, 15-minute bars).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "market/live/live_broker.h"
#include "market/live/research_feed.h"
#include "market/public_markets.h"

namespace vexlo::market {
class HistoryStorage;
namespace net {
class PublicTransport;
}
}  // namespace vexlo::market

namespace vexlo::market::backfill {

inline constexpr long long RESEARCH_PAGE_ROWS = 1440;
inline constexpr std::int64_t ESTIMATED_RESEARCH_CANDLE_BYTES = 128;
inline constexpr std::int64_t ESTIMATED_RESEARCH_FILE_BYTES = 8'192;
inline constexpr std::size_t MAX_SESSION_JOBS = 8;
inline constexpr std::chrono::seconds FINISHED_JOB_RETENTION{1800};
inline constexpr std::chrono::seconds EARLY_CANCEL_WINDOW{60};
inline constexpr std::size_t MAX_EARLY_CANCELS = 32;
inline constexpr std::chrono::milliseconds PAGE_SPACING{400};
inline constexpr const char* RESEARCH_FILE_PREFIX = "blofin_BTC_USDT_15m";
inline constexpr const char* OMITTED_SUFFIX = " invalid provider candles omitted. Gaps remain; no prices were filled.";

// The plan of a research-market range at `now_ms`; InvalidInputError "Use UTC
// quarter-hour boundaries." or "Select 1–100,000 completed 15m intervals ...".
Json plan_range(const Json& start, const Json& end, std::int64_t now_ms);

struct BackfillServices {
  // One page of a market's canonical records no later than `before`; rejected
  // rows' times are collected.
  std::function<boost::asio::awaitable<Json>(Market market, long long limit, std::optional<std::int64_t> before,
                                             std::vector<std::int64_t>* rejected)>
      fetch_market;
  // Research-market pages (records of live::parse_candle) no later than the cursor.
  // Absent: live::fetch_page from `research_origin` through `transport` (the
  // process's public transport, which outlives the jobs).
  live::PageFetch fetch;
  net::PublicTransport* transport = nullptr;
  std::string research_origin = venues::PublicOrigins{}.blofin;
  // The history storage of the process (admission and budget); it outlives the jobs.
  HistoryStorage* storage = nullptr;
  std::shared_ptr<live::FeedClock> clock;
};

class Backfills {
 public:
  Backfills(boost::asio::any_io_executor executor, std::filesystem::path directory, BackfillServices services);
  ~Backfills();
  Backfills(const Backfills&) = delete;
  Backfills& operator=(const Backfills&) = delete;

  // Starts the job of `request_id` (any UUID spelling) without waiting for it and
  // returns its id; the same id with the same plan returns it again.
  std::string start(const Json& start_ms, const Json& end_ms, const std::string& request_id,
                    std::optional<Market> market = std::nullopt);
  // {id, plan, status, phase, fetched, requests, rows, error, warnings,
  // omittedCandles, file}; NotFoundError for an unknown id.
  Json read(const std::string& id) const;
  // Cancels and waits for the job; an unknown id is remembered for 60 s.
  boost::asio::awaitable<Json> cancel(std::string id);
  boost::asio::awaitable<void> stop();
  bool running(const std::string& id) const;
  // Forgets a finished job; a running or unknown one is left alone.
  void drop(const std::string& id);

 private:
  struct Job;
  boost::asio::awaitable<void> run(std::shared_ptr<Job> job);
  boost::asio::awaitable<void> fetch_pages(Job& job);
  void save(Job& job);

  boost::asio::any_io_executor executor_;
  std::filesystem::path directory_;
  BackfillServices services_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;
  std::map<std::string, std::chrono::steady_clock::time_point> cancelled_;
};

}  // namespace vexlo::market::backfill
