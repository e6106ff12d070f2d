#include "market/sweep_history.h"

#include <algorithm>

#include "common/errors.h"
#include "market/backfill/planned_market.h"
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

}  // namespace

std::vector<Json> load_sweep_history(const std::string& exchange, const std::string& symbol, const std::string& bar,
                                     const SweepHistoryOptions& options) {
  if (!known_futures_market(exchange, bar)) return options.named_loader(exchange, symbol, bar);

  const Market market{exchange, symbol, bar, std::string(FUTURES)};
  const download::PlannedMarket planned = planned_market(market);
  std::vector<Json> warnings;
  download::HistoryReadOptions read;
  read.start = options.start;
  if (options.end) read.end = *options.end + 1;  // the sweep's end is inclusive
  read.warnings = &warnings;
  auto [rows, found] = download::read_named_history(options.directory, planned, options.services, read);
  if (!found) rows = options.named_loader(exchange, symbol, bar);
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
  Json chart = snapshots::market_chart(exchange, symbol, bar, Json(rows), std::string(FUTURES));
  if (!chart["candles"].empty() && chart["qualityReceipt"].value("status", "") != "complete")
    throw InvalidInputError(
        "Finder history contains missing or unfinished intervals. Repair the selected range before sweeping; no "
        "candles were invented.");
  return chart["candles"].get<std::vector<Json>>();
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
  out.series = options.named_loader(exchange, symbol, bar);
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
