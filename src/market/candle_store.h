#pragma once
// The Parquet candle store: one file per dataset (exchange, symbol, bar) under
// the data folder, at <exchange>/<file symbol>_<bar>.parquet. Saves merge into
// the stored rows (the last row of each time wins) and replace the file whole
// through the durable-write helper; readers never change a file.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/candle_columns.h"
#include "common/json.h"
#include "market/candle.h"
#include "parquet/table.h"

namespace vexlo::market {

inline constexpr std::array<std::string_view, 6> SUPPORTED_EXCHANGES = {"blofin", "bybit", "bitget",
                                                                        "bitunix", "okx", "hyperliquid"};
inline constexpr std::array<std::string_view, 7> SUPPORTED_BARS = {"1m", "5m", "15m", "30m", "1H", "4H", "1D"};
// Most rows a dataset file may claim before a read refuses it: about 32 years
// of one-minute bars, far past what a download keeps.
inline constexpr std::size_t MAX_DATASET_ROWS = std::size_t{1} << 24;

// A bar code's length: a whole number and a unit "m", "H" or "D" (case kept);
// InvalidInputError "Unsupported bar: {bar}" otherwise.
std::int64_t bar_to_ms(std::string_view bar);

// The store schema: time (int64), open, high, low, close, volume, providerHigh,
// providerLow (float64), all nullable, in this order, with no rows.
parquet::Table candles_schema();

struct DatasetCoverage {
  std::size_t count = 0;
  std::optional<std::int64_t> min_time_ms;
  std::optional<std::int64_t> max_time_ms;
  double days = 0;  // (max - min) / one day, rounded to one decimal

  bool operator==(const DatasetCoverage&) const = default;
  Json to_json() const;  // {count, minTimeMs, maxTimeMs, days}
};

struct ListingEntry {
  std::string exchange;
  std::string symbol;
  std::string bar;
  std::string file;
  double size_mb = 0;
  std::optional<std::string> error;
  DatasetCoverage coverage;

  // {exchange, symbol, bar, file, sizeMb, error, count, minTimeMs, maxTimeMs, days}
  Json to_json() const;
};


// The one process-wide lock every save (and delete) holds from its read to its
// rename, for all datasets and every store object alike. Inside it a save or
// delete also holds an exclusive flock on the exchange folder's ".candles.lock",
// so other processes' saves of that folder wait too; with that lock held a save
// removes the ".candles-*.part" files that killed saves left behind.
std::recursive_mutex& candle_save_lock();

// For tests that must hold a save at a point or know that a delete waits:
// while a scope lives, this thread's saves call `merged` once they have read
// and merged the stored rows and before they write them, and its saves and
// deletes call `waiting` when they find the save lock (this process's or the
// folder's) held and are about to wait for it. Nothing in the product makes one.
struct CandleSavePoints {
  std::function<void()> merged;
  std::function<void()> waiting;
};

class [[nodiscard]] CandleSavePointsScope {
 public:
  explicit CandleSavePointsScope(CandleSavePoints points);
  ~CandleSavePointsScope();
  CandleSavePointsScope(const CandleSavePointsScope&) = delete;
  CandleSavePointsScope& operator=(const CandleSavePointsScope&) = delete;

  const CandleSavePoints& points() const noexcept { return points_; }

 private:
  CandleSavePoints points_;
  const CandleSavePointsScope* previous_;
};

// Removes the ".candles-*.part" files that killed saves left in the exchange
// folders under `data_dir`, for a server's start: a folder whose lock a save
// of any process holds keeps them for that save to clear. Best effort: a
// folder that cannot be locked or listed is left as it is.
void remove_stale_candle_temporaries(const std::filesystem::path& data_dir);

class CandleStore {
 public:
  explicit CandleStore(std::filesystem::path data_dir);

  const std::filesystem::path& data_dir() const noexcept { return data_dir_; }

  // Validates the keys (InvalidInputError "Unsupported exchange: {exchange}",
  // "Unsupported bar: {bar}", "Invalid symbol", "Invalid candle data path") and
  // gives the dataset's file. The path must resolve inside the data folder and
  // the exchange folder must not be a symbolic link.
  std::filesystem::path data_file_path(std::string_view exchange, std::string_view symbol, std::string_view bar) const;

  // Ascending by time (stable), not deduplicated; empty when there is no file.
  // RuntimeFailure "Failed to read candle data from {file}: {error}", also for
  // a schema column stored as another type (the error names the column).
  std::vector<Candle> load_candles(std::string_view exchange, std::string_view symbol, std::string_view bar) const;
  // The same rows as candle columns, read straight from the file's columns
  // (what the evaluator and the backtests take); a null price or volume is a
  // missing entry. Every bar is closed; the provider bounds are not read.
  CandleColumns load_candle_columns(std::string_view exchange, std::string_view symbol, std::string_view bar) const;
  // Rows in the dataset after the merge; an empty list returns 0 and touches nothing.
  std::size_t save_candles(std::string_view exchange, std::string_view symbol, std::string_view bar,
                           std::span<const Candle> candles);
  // `table` must have exactly the store schema (InvalidInputError otherwise).
  std::size_t save_candle_table(std::string_view exchange, std::string_view symbol, std::string_view bar,
                                const parquet::Table& table);
  DatasetCoverage get_coverage(std::string_view exchange, std::string_view symbol, std::string_view bar) const;
  // True when a file existed and was removed. Holds the save locks, so a save
  // (of any process) that read the file before cannot bring the deleted rows back.
  bool delete_candles(std::string_view exchange, std::string_view symbol, std::string_view bar);
  // User rows (JSON objects with time, open, high, low, close and optional
  // volume); refuses the whole import on the first bad row and saves nothing.
  std::size_t import_candles(std::string_view exchange, std::string_view symbol, std::string_view bar, const Json& rows);
  std::vector<ListingEntry> list_local_data() const;

 private:
  parquet::Table read_dataset(const std::filesystem::path& file) const;

  std::filesystem::path data_dir_;
};

}  // namespace vexlo::market
