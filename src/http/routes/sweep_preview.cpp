/*
 * Works out what a parameter sweep would cost and whether it may run, without running it. Sizes
 * and ranges are checked first and refused by exception, because reading history is the expensive
 * part. Then each market's candles are loaded through the supplied services, inspected and
 * digested, and a market that fails is listed as missing instead of ending the preview. The worker
 * plan and the decision are built from the markets that are ready. The decision is stored as JSON
 * in the result, and the preview's own query methods read it back from there, so they need a
 * filled preview.
 */
#include "http/routes/sweep_preview.h"

#include <limits>

#include "common/canonical.h"
#include "common/errors.h"
#include "market/candle_store.h"
#include "market/data_quality.h"
#include "market/download/market_services.h"
#include "market/sweep_history.h"
#include "runner/sweep.h"
#include "runner/sweep_ranges.h"
#include "worker/engine/compile_worker.h"

namespace vexlo::http {

namespace {

// Multiplies counts and stops at the largest 64-bit value instead of overflowing: 5,000,000,000
// times 4,000,000,000 gives 9,223,372,036,854,775,807. A wrapped product could look small and slip
// under a limit. Both factors must be zero or more, as the division test does not cover negative
// ones.
std::int64_t multiply(std::int64_t a, std::int64_t b) {
  if (a == 0 || b == 0) return 0;
  if (a > std::numeric_limits<std::int64_t>::max() / b) return std::numeric_limits<std::int64_t>::max();
  return a * b;
}

// Anything but a list gives an empty result and entries that are not strings are dropped, so the
// market count covers usable names only.
std::vector<std::string> texts(const Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const Json& item : list)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// Only true JSON integers count: 4.0, "4" and null are all treated as not given.
std::optional<std::int64_t> optional_integer(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// The count covers the whole range even when the list is cut. A range of exactly
// PREVIEW_DETAIL_VALUES values is shown in full and not marked as truncated.
Json details(const Json& ranges) {
  Json out = Json::object();
  for (auto it = ranges.begin(); it != ranges.end(); ++it) {
    const Json& values = it.value();
    Json head = Json::array();
    for (std::size_t i = 0; i < values.size() && i < PREVIEW_DETAIL_VALUES; ++i) head.push_back(values[i]);
    out[it.key()] = Json{{"count", values.size()}, {"values", std::move(head)},
                         {"truncated", values.size() > PREVIEW_DETAIL_VALUES}};
  }
  return out;
}

// Each bound belongs to the higher tier: 499 is small, 500 is medium and 25,000 is extreme.
std::string runtime_tier(std::int64_t total) {
  if (total < 500) return "small";
  if (total < 5000) return "medium";
  if (total < 25000) return "large";
  return "extreme";
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace

SweepPreviewServices default_preview_services(const std::filesystem::path& data_dir) {
  SweepPreviewServices services;
  // The folder is captured by value, so the services may outlive the argument they were built
  // from.
  services.load_history = [data_dir](const std::string& exchange, const std::string& symbol, const std::string& bar,
                                     std::optional<std::int64_t> start, std::optional<std::int64_t> end) {
    return market::load_sweep_history(exchange, symbol, bar, market::saved_history_options(data_dir, start, end));
  };
  services.machine_profile = [] { return foundation::detect_machine_profile(); };
  // The return value is dropped; a strategy is refused by the exception this call throws.
  services.check_strategy = [](const foundation::StrategySpec& strategy) {
    (void)worker::require_backtest_strategy(strategy);
  };
  return services;
}

bool SweepPreview::allowed() const { return result.at("decision").at("status") == "allow"; }

// Shows the first reason only, so the order in which _preview_sweep adds reasons decides what the
// user reads. The fallback serves a preview without reasons or a reason without text.
std::string SweepPreview::refusal(std::string_view fallback) const {
  const Json& reasons = result.at("decision").at("reasons");
  if (!reasons.empty() && reasons[0].contains("message") && reasons[0]["message"].is_string())
    return reasons[0]["message"].get<std::string>();
  return std::string(fallback);
}

SweepPreview _preview_sweep(const foundation::SweepRequest& request, const foundation::RuntimeSettings& settings,
                            const SweepPreviewServices& services) {
  // 1. The strategy compiles (scripts) before anything is counted.
  if (services.check_strategy) services.check_strategy(request.strategy());
  // 2-4. Sizes, before any history is read.
  const std::vector<std::string> exchanges = texts(request["exchanges"]);
  const std::vector<std::string> symbols = texts(request["symbols"]);
  const std::vector<std::string> bars = texts(request["bars"]);
  // Two exchanges, three symbols and two bars make 12 markets, each of which means one history
  // read below; hence the limit before the loop.
  const std::int64_t markets = multiply(multiply(static_cast<std::int64_t>(exchanges.size()),
                                                 static_cast<std::int64_t>(symbols.size())),
                                        static_cast<std::int64_t>(bars.size()));
  if (markets > MAX_PREVIEW_MARKETS) throw InvalidInputError(std::string(TOO_MANY_MARKETS));
  const runner::ExpandedRanges params = runner::_parse_sweep_ranges(request["paramRanges"], settings.max_range_values);
  const runner::ExpandedRanges configs =
      runner::_parse_sweep_ranges(request["configRanges"], settings.max_range_values);
  // With 10 parameter and 4 configuration combinations each market costs 40 runs, so 12 markets
  // make 480. The limit is tested against all requested markets, as it is not yet known which have
  // data.
  const std::int64_t per_market = multiply(params.combinations, configs.combinations);
  if (multiply(markets, per_market) > settings.max_total_combinations)
    throw InvalidInputError(std::string(TOO_MANY_COMBINATIONS));

  // 5. Every market once, in loop order.
  const std::optional<std::int64_t> start = optional_integer(request["start"]);
  const std::optional<std::int64_t> end = optional_integer(request["end"]);
  SweepPreview preview;
  Json ready = Json::array();
  Json missing = Json::array();
  std::vector<std::string> data_warnings;
  std::vector<std::int64_t> candle_counts;
  std::int64_t ready_candles = 0;
  for (const std::string& exchange : exchanges) {
    for (const std::string& symbol : symbols) {
      for (const std::string& bar : bars) {
        const std::string key = exchange + "/" + symbol + "/" + bar;
        Json candles = Json::array();
        market::InspectionReport inspection;
        try {
          // Unlike the other two services, load_history is called without a test for being set, so
          // it must be supplied. A failure to load, to inspect or to read the bar's length
          // concerns this market only.
          std::vector<Json> rows = services.load_history(exchange, symbol, bar, start, end);
          candles = Json::array();
          for (Json& row : rows) candles.push_back(std::move(row));
          inspection = market::inspect_candles(candles, market::bar_to_ms(bar));
        } catch (const std::exception& e) {
          // The exception may come after the rows were moved in, so both values are reset and the
          // market carries nothing but this error.
          candles = Json::array();
          inspection = market::InspectionReport{};
          inspection.ok = false;
          inspection.errors = {e.what()};
        }
        // A single candle is not enough even when the inspection passes. Such a market has no
        // errors to quote and is reported as "No data".
        if (candles.size() >= 2 && inspection.ok) {
          const std::string sha = digest(candles);
          const auto count = static_cast<std::int64_t>(candles.size());
          Json warnings = Json::array();
          for (const std::string& warning : inspection.warnings) warnings.push_back(warning);
          ready.push_back(Json{{"key", key},
                               {"candles", count},
                               {"warnings", std::move(warnings)},
                               {"timeRange", {{"from", candles.front().at("time")}, {"to", candles.back().at("time")}}},
                               {"candlesSha256", sha}});
          if (!inspection.warnings.empty()) data_warnings.push_back(key + ": " + joined(inspection.warnings, " "));
          // The same digest as in the ready record, kept by market key outside the result.
          preview.expected_data[key] = sha;
          candle_counts.push_back(count);
          ready_candles += count;
        } else {
          missing.push_back(
              Json{{"key", key}, {"reason", inspection.errors.empty() ? "No data" : joined(inspection.errors, "; ")}});
        }
      }
    }
  }
  // 6-7. The plan over the ready markets.
  const auto ready_count = static_cast<std::int64_t>(ready.size());
  // Only ready markets count from here on: 9 of 12 at 40 runs each give 360, while
  // totalIncludingMissing below still says 480.
  const std::int64_t total = multiply(ready_count, per_market);
  const std::optional<std::int64_t> requested = optional_integer(request["maxWorkers"]);
  foundation::SweepPlanInputs inputs;
  // Without a supplied profile the machine running this code is measured.
  inputs.machine = services.machine_profile ? services.machine_profile() : foundation::detect_machine_profile();
  inputs.max_workers_cap = settings.max_workers;
  inputs.max_inflight_factor = settings.max_inflight_factor;
  inputs.requested_workers = requested;
  inputs.total_combinations = total;
  inputs.ready_market_count = ready_count;
  inputs.candle_counts = candle_counts;
  const Json plan = foundation::plan_sweep_workers(inputs);

  // 8. The decision.
  Json reasons = Json::array();
  // The sum runs over all ready markets, so two bars of one symbol both add to it. The message
  // spells out 250,000 and has to follow the constant if that changes.
  if (ready_candles > runner::MAX_FROZEN_SOURCE_CANDLES)
    reasons.push_back(Json{{"code", "frozen_data_limit"},
                           {"message", "Finder frozen history exceeds 250,000 source candles. Narrow the dates or "
                                       "markets; saved history is retained."}});
  if (exchanges.empty() || symbols.empty())
    reasons.push_back(
        Json{{"code", "missing_markets"}, {"message", "At least one exchange and symbol are required."}});
  // Without exchanges or symbols nothing is ready either, so both reasons are listed and the more
  // specific one comes first.
  if (ready.empty())
    reasons.push_back(
        Json{{"code", "no_ready_data"}, {"message", "No ready local datasets were found. Download data first."}});
  // Values the plan leaves out become null, so the keys are present in the records either way.
  const Json recommended = plan.contains("recommendedWorkers") ? plan["recommendedWorkers"] : Json(nullptr);
  const Json resolved = plan.contains("workers") ? plan["workers"] : Json(nullptr);

  // 9. Warnings: the first data warnings, then the first plan reasons.
  for (std::size_t i = 0; i < data_warnings.size() && i < PREVIEW_DATA_WARNINGS; ++i)
    preview.warnings.push_back(data_warnings[i]);
  if (plan.contains("reasons") && plan["reasons"].is_array()) {
    for (std::size_t i = 0; i < plan["reasons"].size() && i < PREVIEW_PLAN_REASONS; ++i)
      preview.warnings.push_back(plan["reasons"][i]);
  }

  // 10. The records.
  Json result = Json::object();
  result["breakdown"] = Json{{"markets", markets},
                             {"marketsReady", ready_count},
                             {"marketsMissing", missing.size()},
                             {"exchanges", exchanges.size()},
                             {"symbols", symbols.size()},
                             {"bars", bars.size()},
                             {"paramCombinations", params.combinations},
                             {"configCombinations", configs.combinations},
                             {"total", total},
                             {"totalIncludingMissing", multiply(markets, per_market)},
                             {"runtimeTier", runtime_tier(total)},
                             {"recommendedWorkers", recommended},
                             {"resolvedWorkers", resolved}};
  result["paramDetails"] = details(params.ranges);
  result["configDetails"] = details(configs.ranges);
  result["marketsReady"] = std::move(ready);
  // Moved only now because the breakdown above still needs its size.
  result["marketsMissing"] = std::move(missing);
  result["workerPlan"] = plan;
  // One reason is enough to block; plain warnings never do.
  result["decision"] = Json{{"status", reasons.empty() ? "allow" : "blocked"},
                            {"reasons", reasons},
                            {"recommendedWorkers", recommended},
                            {"resolvedWorkers", resolved}};
  result["warnings"] = preview.warnings;
  preview.result = std::move(result);
  preview.provenance = Json{{"schemaVersion", settings.schema_version}, {"engineVersion", settings.engine_version}};
  preview.limits_applied = Json{{"requestedWorkers", requested ? Json(*requested) : Json(nullptr)},
                                {"workers", resolved},
                                {"inflightCap", plan.contains("inflightCap") ? plan["inflightCap"] : Json(nullptr)},
                                {"maxTotalCombinations", settings.max_total_combinations},
                                {"maxRangeValues", settings.max_range_values},
                                {"maxResultRows", settings.max_result_rows},
                                {"workerPlan", plan}};
  return preview;
}

// "ok" says that the preview was made, not that the sweep may run: a blocked sweep has it too, and
// its refusal is in the result's decision.
Json preview_envelope(const SweepPreview& preview) {
  return Json{{"ok", true},
              {"result", preview.result},
              {"warnings", preview.warnings},
              {"provenance", preview.provenance},
              {"limitsApplied", preview.limits_applied}};
}

}  // namespace vexlo::http
