#pragma once
// Range downloads into a named dataset of the candle store: the last N days up
// to the newest closed bar, or a fill from the dataset's earliest hole. Every
// accepted page is saved before the next is asked for, so an interrupted or
// cancelled download keeps what it fetched; a bar the venue does not deliver
// stays missing and is reported as a gap. Blocking: run it off the event loop.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "market/download/chart_grid.h"

namespace vexlo::market {
class CandleStore;
}

namespace vexlo::market::download {

inline constexpr double DEFAULT_DOWNLOAD_DAYS = 30;
// Gap records a range result lists; the missing count stays exact beyond it.
inline constexpr std::size_t MAX_LISTED_GAPS = 16;
// Longest sleep between two looks at the cancel flag in the default wait.
inline constexpr double CANCEL_POLL_SECONDS = 0.05;
inline constexpr std::string_view INCOMPLETE_HISTORY_MESSAGE =
    "History is incomplete. Saved candles are retained; Fill retries missing intervals.";
inline constexpr std::string_view NON_ADVANCING_CURSOR = "non-advancing-provider-cursor";

// Raised at the next check after the download's cancel flag was set; the page
// in flight is saved first.
class DownloadCancelled : public Error {
 public:
  DownloadCancelled() : Error("Download cancelled") {}
};

// One venue fetcher call: at most `limit` candles at or before `cursor`, ascending.
using CandlesFetch = std::function<std::vector<Json>(std::string_view exchange, std::string_view symbol,
                                                     std::string_view bar, int limit, std::int64_t cursor)>;
// Called after each saved page with the candles accepted so far and the bars of the range.
using RangeProgress = std::function<void(std::int64_t fetched, std::int64_t total)>;

struct RangeDownloadOptions {
  CandlesFetch fetch;
  std::function<std::int64_t()> now_ms;
  // Waits up to `seconds` between pages; true when the download was cancelled
  // meanwhile. Default: sleeps, looking at `cancel` every 50 ms.
  std::function<bool(double seconds)> wait;
  CancelFlag cancel = nullptr;
  RangeProgress progress;
  // Warning log of the module; texts are already redacted.
  std::function<void(const std::string&)> log_warning;
};

struct SavedMissing {
  std::int64_t missing = 0;
  std::vector<Json> gaps;  // {startMs, endMs, count}, oldest first, at most 16
};

// Bars of [start, end) on the grid through start that the dataset lacks,
// reading only its time column. InvalidInputError for a non-integer stored time
// or one off the grid.
SavedMissing saved_missing(const CandleStore& store, std::string_view exchange, std::string_view symbol,
                           std::string_view bar, std::int64_t start_ms, std::int64_t end_ms);

// The candles whose bar has closed by `now_ms` and that no flag declares open.
std::vector<Json> drop_unclosed_candles(const std::vector<Json>& candles, std::int64_t bar_ms, std::int64_t now_ms);

// The last `days` days up to the newest closed bar, saved under the venue's
// symbol form. Returns the range result.
Json download_candles(CandleStore& store, std::string_view exchange, std::string_view symbol, std::string_view bar,
                      double days, const RangeDownloadOptions& options);

// From the dataset's earliest hole (else its last bar) to the newest closed bar;
// the symbol is used as given. The range result, or the up-to-date result.
Json fill_candles(CandleStore& store, std::string_view exchange, std::string_view symbol, std::string_view bar,
                  const RangeDownloadOptions& options);

}  // namespace vexlo::market::download
