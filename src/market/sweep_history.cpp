#include "market/sweep_history.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "common/errors.h"
#include "common/request_times.h"
#include "market/backfill/planned_market.h"
#include "market/candle_store.h"
#include "market/download/chart_grid.h"
#include "market/download/market_services.h"
#include "market/public_markets.h"
#include "market/snapshots/research_chart.h"

namespace vexlo::market {
namespace fs = std::filesystem;
namespace {

constexpr const char* BACKFILL_FOLDER = "backfills";

bool recovered(const Json& warning) {
  auto it = warning.find("recovered");
  return it != warning.end() && it->is_boolean() && it->get<bool>();
}

std::string text_of(const Json& warning, const char* key) {
  auto it = warning.find(key);
  return it != warning.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool known_futures_market(const std::string& exchange, const std::string& bar) {
  if (!is_exchange(exchange)) return false;
  const std::vector<std::string> offered = bars(exchange, FUTURES);
  return std::find(offered.begin(), offered.end(), bar) != offered.end();
}

bool store_keeps(const std::string& bar) {
  return std::find(SUPPORTED_BARS.begin(), SUPPORTED_BARS.end(), bar) != SUPPORTED_BARS.end();
}

// The store keeps only its own bars; an offered bar it does not keep ("3m",
// "2H", "6H", "12H") is built from a kept bar that divides it, the longest
// first, as chart preparation builds it from a finer source bar.
std::vector<std::string> finer_kept_bars(const std::string& bar) {
  const std::int64_t length = market_bar_ms(bar);
  std::vector<std::string> out;
  for (auto it = SUPPORTED_BARS.rbegin(); it != SUPPORTED_BARS.rend(); ++it) {
    const std::int64_t fine = market_bar_ms(*it);
    if (fine < length && length % fine == 0) out.emplace_back(*it);
  }
  return out;
}

// Bars of `length` opening on its grid, each from a whole run of finer rows;
// a bucket with a finer row missing or unfinished is left out, never invented.
std::vector<Json> derive_rows(const std::vector<Json>& finer, std::int64_t fine, std::int64_t length) {
  std::vector<Json> out;
  for (auto& [time, row] : download::aggregate_index(download::complete_index(finer), fine, length, 0))
    out.push_back(std::move(row));
  return out;
}

// The named rows of a bar the store does not keep: from the first finer kept
// bar with saved rows, its checked dataset read over the whole buckets of the
// range, else the named loader's rows of it. (rows, read from a dataset file)
std::pair<std::vector<Json>, bool> derived_named_history(const Market& market, const SweepHistoryOptions& options,
                                                         const download::HistoryReadOptions& read) {
  const std::int64_t length = market_bar_ms(market.bar);
  download::HistoryReadOptions whole = read;
  if (read.start) whole.start = bar_open(*read.start, length);
  if (read.end) whole.end = bar_open(*read.end - 1, length) + length;
  for (const std::string& fine_bar : finer_kept_bars(market.bar)) {
    const Market fine{market.exchange, market.symbol, fine_bar, market.trading_type};
    auto [rows, found] = download::read_named_history(options.directory, planned_market(fine), options.services, whole);
    if (!found) rows = options.named_loader(market.exchange, market.symbol, fine_bar);
    if (rows.empty()) continue;
    return {derive_rows(rows, market_bar_ms(fine_bar), length), found};
  }
  return {{}, false};
}

// The whole named series of a bar, derived as above when the store does not keep it.
std::vector<Json> named_series(const std::string& exchange, const std::string& symbol, const std::string& bar,
                               const SweepHistoryOptions& options) {
  if (store_keeps(bar)) return options.named_loader(exchange, symbol, bar);
  const std::int64_t length = market_bar_ms(bar);
  for (const std::string& fine_bar : finer_kept_bars(bar)) {
    const std::vector<Json> rows = options.named_loader(exchange, symbol, fine_bar);
    if (!rows.empty()) return derive_rows(rows, market_bar_ms(fine_bar), length);
  }
  return {};
}

}  // namespace

SweepHistoryOptions saved_history_options(const std::filesystem::path& data_dir, std::optional<std::int64_t> start,
                                          std::optional<std::int64_t> end) {
  SweepHistoryOptions options;
  options.directory = data_dir;
  options.named_loader = [data_dir](const std::string& exchange, const std::string& symbol, const std::string& bar) {
    std::vector<Json> rows;
    for (const Candle& candle : CandleStore(data_dir).load_candles(exchange, symbol, bar)) rows.push_back(candle.to_json());
    return rows;
  };
  options.start = start;
  options.end = end;
  options.services = download::history_read_services();
  return options;
}

std::vector<Json> load_sweep_history(const std::string& exchange, const std::string& symbol, const std::string& bar,
                                     const SweepHistoryOptions& options) {
  if (!known_futures_market(exchange, bar)) return options.named_loader(exchange, symbol, bar);

  const Market market{exchange, symbol, bar, std::string(FUTURES)};
  const download::PlannedMarket planned = planned_market(market);
  std::vector<Json> warnings;
  download::HistoryReadOptions read;
  read.start = clamp_request_time(options.start);
  if (options.end) read.end = clamp_request_time(*options.end) + 1;  // the sweep's end is inclusive
  read.warnings = &warnings;
  auto [rows, found] = download::read_named_history(options.directory, planned, options.services, read);
  if (!found && !store_keeps(bar)) {
    std::tie(rows, found) = derived_named_history(market, options, read);
  } else if (!found) {
    rows = options.named_loader(exchange, symbol, bar);
  }
  const fs::path backfills = options.directory / BACKFILL_FOLDER;
  std::error_code ec;
  if (!found && !fs::is_directory(backfills, ec)) return rows;
  rows = download::read_saved_history(backfills, planned, rows, options.services, read);

  for (const Json& warning : warnings) {
    if (recovered(warning)) continue;
    std::string detail = text_of(warning, "message");
    if (detail.empty()) detail = text_of(warning, "reason");
    throw InvalidInputError("Finder history could not be fully verified: " + detail);
  }
  snapshots::CheckedMarketRows checked =
      snapshots::checked_market_rows(exchange, symbol, bar, Json(std::move(rows)), std::string(FUTURES));
  if (!checked.candles.empty() && checked.receipt_status != "complete")
    throw InvalidInputError(
        "Finder history contains missing or unfinished intervals. Repair the selected range before sweeping; no "
        "candles were invented.");
  return std::move(checked.candles.get_ref<Json::array_t&>());
}

RunHistory load_run_history(const std::string& exchange, const std::string& symbol, const std::string& bar,
                            const SweepHistoryOptions& options) {
  RunHistory out;
  out.range = load_sweep_history(exchange, symbol, bar, options);
  if (!known_futures_market(exchange, bar)) {
    out.series = out.range;  // the named loader's rows, unchanged either way
    return out;
  }
  // The series stays raw: the inspection must see a defect that the checked
  // readers would only turn into an unreadable file.
  out.series = named_series(exchange, symbol, bar, options);
  const fs::path backfills = options.directory / BACKFILL_FOLDER;
  std::error_code ec;
  if (fs::is_directory(backfills, ec)) {
    std::vector<Json> warnings;  // the range's own read has judged the files it needs
    download::HistoryReadOptions read;
    read.warnings = &warnings;
    const download::PlannedMarket planned = planned_market(Market{exchange, symbol, bar, std::string(FUTURES)});
    out.series = download::read_saved_history(backfills, planned, out.series, options.services, read);
  }
  return out;
}

}  // namespace vexlo::market
