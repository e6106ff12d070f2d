#pragma once
// Chart payloads of the research views. `market_chart` is the shared candle
// validator: it checks and normalises a candle list and wraps it with its digest
// and quality receipt. Research snapshots freeze the candles of a saved single
// run beside its result file (results/research/<result file name>.gz), and
// `read_chart` rebuilds the run's chart only after two digests prove that neither
// the candles nor the saved result changed. Nothing here resolves a script or
// computes trades.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/json.h"

namespace vexlo::market::snapshots {

inline constexpr const char* SNAPSHOT_FOLDER = "research";
// Largest snapshot text read back; a result's candles stay well below it.
inline constexpr std::size_t MAX_SNAPSHOT_TEXT_BYTES = 1024u * 1024u * 1024u;
inline constexpr const char* NO_INTERVAL_REASON = "This validation call supplied no market interval.";

// {version, mode "market", resultFile null, exchange, symbol, bar, candles,
// trades, equity, metrics, config, verification, qualityReceipt}. InvalidInputError
// "Downloaded candles are invalid at row {n} (...)" for a bad row.
Json market_chart(const std::string& exchange, const std::string& symbol, const std::string& bar, const Json& candles,
                  const std::string& trading_type = "futures");

// market_chart's candles and its receipt's status, for a caller that needs
// neither the digest nor the chart: the same checks and refusals, and rows
// already in the checked form (exactly time, open, high, low, close, volume in
// that order) moved out of `candles` instead of rebuilt.
struct CheckedMarketRows {
  Json candles;
  std::string receipt_status;
};
CheckedMarketRows checked_market_rows(const std::string& exchange, const std::string& symbol, const std::string& bar,
                                      Json&& candles, const std::string& trading_type = "futures");

// SHA-256 hex of the compact sorted JSON text; NaN and the infinities refused.
std::string digest(const Json& value);

// A result file name with no folder part, ending ".json"; InvalidInputError
// "Invalid saved result filename." otherwise.
void check_result_name(const std::string& filename);

// results_dir/research/<filename>.gz for a bare result name.
std::filesystem::path snapshot_path(const std::filesystem::path& results_dir, const std::string& filename);
// Writes the snapshot durably (fsync, rename, fsync the folder) and returns its
// reference {version 1, candlesSha256, resultSha256}; digests fail before any file is touched.
// `candles_digest`: digest(candles) where the caller has it already.
Json save_snapshot(const std::filesystem::path& results_dir, const std::string& filename, const Json& result,
                   const Json& candles, const std::string* candles_digest = nullptr);
// A missing snapshot is no failure.
void remove_snapshot(const std::filesystem::path& results_dir, const std::string& filename);

// What chart review uses of the run capture: the inspection reference, the
// saved-visual verification and the plot-purity check of a strategy.
struct RunCaptureServices {
  // {version, resultFile, identity, timeframeMs} when the inspection is ready, else null.
  std::function<Json(const Json& result, const std::string& filename, std::int64_t timeframe_ms)> inspection_reference;
  // The verified visual; InvalidInputError (script errors included) when it does not match.
  std::function<Json(const Json& result, const Json& candles, const std::optional<std::string>& source)>
      require_saved_run_visual;
  // Whether only a saved run can redraw the strategy's plots; InvalidInputError when it does not parse.
  std::function<bool(const std::string& code, const Json& libraries)> requires_saved_visuals;
};

// The simulation chart payload of a saved single result. InvalidInputError "This
// result has no frozen candle snapshot. ..." or "The frozen candles or saved result
// changed. Chart review is unavailable."; file-system and parse failures pass through.
Json read_chart(const std::filesystem::path& results_dir, const std::string& filename, const Json& saved,
                const RunCaptureServices& services);

// The zlib level of the snapshot files, packed on the answer's path of every
// single run. At 50,000 candles level 1 takes a quarter of the time of zlib's
// default (6) for a tenth more bytes (BM_SnapshotGzipLevel). No digest or
// identity is taken over the packed bytes (the reference's digests are over
// the JSON), and files of any level read alike.
inline constexpr int SNAPSHOT_GZIP_LEVEL = 1;

// Gzip of `text`, and its inverse bounded to `max_bytes` of output.
std::string gzip_text(const std::string& text, int level = SNAPSHOT_GZIP_LEVEL);
std::string gunzip_text(const std::string& bytes, std::size_t max_bytes);

}  // namespace vexlo::market::snapshots
