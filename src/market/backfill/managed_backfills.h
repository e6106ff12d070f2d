#pragma once
// The chart's backfill service: every chart backfill is a journaled, resumable
// range download of the shared downloads service whose source is "chart"; this
// service filters those jobs and speaks the chart's vocabulary (a pause is a
// "cancelled" backfill that can be resumed). It keeps no jobs of its own, only
// the cancels that arrive before their download exists. The downloads service is
// blocking (a pause waits for the download's thread), so callers run these
// operations on a worker thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.h"
#include "market/download/download_jobs.h"
#include "market/public_markets.h"

namespace vexlo::market::backfill {

inline constexpr std::chrono::seconds EARLY_PAUSE_WINDOW{60};
inline constexpr std::size_t MAX_EARLY_PAUSES = 32;

class ManagedBackfills {
 public:
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
  // `directory`: the backfill folder where published chart backfills are saved.
  ManagedBackfills(download::DownloadJobs& downloads, std::filesystem::path directory,
                   MonotonicClock now = [] { return std::chrono::steady_clock::now(); });

  // Chart jobs by id: each record with `path` (the published file, or null) and
  // `task` (whether its download runs now).
  std::map<std::string, Json> jobs() const;
  // The job id; ConflictError "Download paused before it started." within 60 s of
  // an early cancel. Without a market: BloFin BTC-USDT futures, 15-minute bars.
  std::string start(std::int64_t start_ms, std::int64_t end_ms, const std::string& request_id,
                    std::optional<Market> market = std::nullopt, const std::string& purpose = "manual");
  // The chart backfill record; NotFoundError for an unknown or non-chart job.
  Json read(const std::string& request_id) const;
  // Pauses the download and returns its record; an unknown id is remembered.
  Json cancel(const std::string& request_id);
  Json resume(const std::string& request_id);
  void stop();

 private:
  void record_cancel(const std::string& id);
  bool known(const std::string& id) const;

  download::DownloadJobs& downloads_;
  std::filesystem::path directory_;
  MonotonicClock now_;
  mutable std::mutex guard_;
  std::map<std::string, std::chrono::steady_clock::time_point> cancelled_;
};

}  // namespace vexlo::market::backfill
