#include "research/experiments/contracts.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/canonical.h"
#include "common/errors.h"
#include "research/alerts/alert_json.h"
#include "research/experiments/reference_twister.h"

namespace vexlo::research {
namespace {

constexpr std::string_view AGGREGATION =
    "Independent simulations; fold returns are not compounded or a shared-capital portfolio.";
constexpr std::string_view SELECTION_RULE =
    "Training only; lowest original candidate index breaks ties. Frozen before validation/test.";
constexpr std::string_view NO_SELECTION_REASON =
    "No finite training score with the required trade count. Holdouts were not evaluated.";
constexpr std::string_view RESAMPLING_ASSUMPTIONS =
    "IID net-trade cash resampling with replacement, fixed initial capital, no compounding/re-sizing, no serial "
    "dependence or new fee model. Simulated uncertainty is not a forecast.";
constexpr std::string_view NUMERICAL_CONTRACT =
    "MT19937 (32-bit) seeded by the reference init_by_array with the seed's 32-bit words, least significant first; "
    "each trade index below n takes the next output shifted right by 32 minus the bit length of n and is drawn again "
    "while it is n or more; one generator serves all samples in order; cash is added in draw order in IEEE-754 "
    "double precision; quantiles are the lower nearest rank floor((m - 1) * q).";

constexpr std::string_view TOO_MANY_DRAWS = "Trade resampling exceeds two million draws; reduce bootstrapSamples.";
constexpr std::string_view NOT_FINITE = "Resampling requires finite net P&L and positive initial capital.";

using alert_json::member;
using alert_json::refuse;

// Candle and context times: whole milliseconds, as the snapshot store keeps them.
std::int64_t whole_ms(const Json& value, std::string_view what) {
  if (!value.is_number_integer() ||
      (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
    refuse(std::string(what) + " must be a whole number of milliseconds.");
  }
  return value.get<std::int64_t>();
}

const Json& candle_list(const Json& dataset) {
  const Json& candles = member(dataset, "candles");
  if (!candles.is_array()) refuse("A research dataset needs its candle list.");
  return candles;
}

void check_span(const Json& candles, Span span, std::int64_t warmup) {
  if (span.start >= span.end || span.end > candles.size()) refuse("A partition span must lie inside its dataset.");
  if (warmup < 0) refuse("A partition warm-up cannot be negative.");
}

std::size_t warmup_start(Span span, std::int64_t warmup) {
  return span.start > static_cast<std::size_t>(warmup) ? span.start - static_cast<std::size_t>(warmup) : 0;
}

Json span_json(std::int64_t start, std::int64_t end) { return Json::array({start, end}); }

// A number that is no boolean and finite, as a double.
std::optional<double> finite_number(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  const double v = value.get<double>();
  return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

Json quantiles(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const double last = static_cast<double>(values.size() - 1);
  const auto at = [&](double q) { return values[static_cast<std::size_t>(std::floor(last * q))]; };
  Json out = Json::object();
  out["p05"] = at(0.05);
  out["p50"] = at(0.5);
  out["p95"] = at(0.95);
  return out;
}

}  // namespace

const Strict& chronology() {
  static const Strict model{"Chronology",
                            {
                                text("mode").choice({"split", "rolling", "anchored"}).with_default("split"),
                                integer("trainBars").range(2, MAX_ROWS).require(),
                                integer("validationBars").range(2, MAX_ROWS).require(),
                                integer("testBars").range(2, MAX_ROWS).require(),
                                integer("stepBars").range(1, MAX_ROWS).or_null(),
                                integer("warmupBars").range(0, MAX_WARMUP_BARS).with_default(0),
                            }};
  return model;
}

const Strict& cost_stress() {
  static const Strict model{"CostStress",
                            {
                                fraction("feeMultiplier").range(1, 10).finite_only().with_default(2.0),
                                fraction("slippageMultiplier").range(1, 10).finite_only().with_default(2.0),
                            }};
  return model;
}

const Strict& experiment_spec() {
  static const Strict model{
      "ExperimentSpec",
      {
          integer("schemaVersion").one_of({1}).with_default(1),
          text("name").require().length(1, 128),
          record("strategy", research_strategy()).require(),
          list("datasetRefs").of(Kind::Text).length(1, MAX_DATASETS).require(),
          list("candidates").of(Kind::Mapping).length(1, MAX_CANDIDATES).require(),
          mapping("config").at_most(MAX_CONFIG_KEYS),
          record("chronology", chronology()).require(),
          text("score").choice({"totalPnlPct", "sharpeRatio", "profitFactor"}).with_default("totalPnlPct"),
          integer("minimumTrainingTrades").range(1, 100000).with_default(1),
          list("stresses").of(cost_stress()).at_most(MAX_STRESSES),
          integer("bootstrapSamples").range(0, MAX_BOOTSTRAP_SAMPLES).with_default(200),
          integer("seed").range(0, 4294967295.0).with_default(1),
      }};
  return model;
}

Json chronological_windows(std::int64_t count, const Json& plan) {
  const Json layout = chronology().complete(plan);
  const std::string mode = layout["mode"].get<std::string>();
  const std::int64_t train = layout["trainBars"].get<std::int64_t>();
  const std::int64_t validation = layout["validationBars"].get<std::int64_t>();
  const std::int64_t test = layout["testBars"].get<std::int64_t>();
  const std::int64_t width = train + validation + test;
  if (count < width) refuse("History is too short for the requested chronological partitions.");
  const bool stepped = !layout["stepBars"].is_null();
  const std::int64_t step = stepped ? layout["stepBars"].get<std::int64_t>() : validation + test;
  // The overlap test comes first, so a split with a short step hears about the overlap.
  if (step < validation + test) refuse("Walk-forward holdouts must not overlap; increase stepBars.");
  if (mode == "split" && stepped) refuse("A single split does not take stepBars.");

  Json windows = Json::array();
  std::int64_t last_end = 0;
  for (std::int64_t offset = 0; offset + width <= count; offset += step) {
    const std::int64_t end = offset + train;
    Json fold = Json::object();
    fold["fold"] = windows.size();
    fold["train"] = span_json(mode == "anchored" ? 0 : offset, end);
    fold["validation"] = span_json(end, end + validation);
    fold["test"] = span_json(end + validation, offset + width);
    windows.push_back(std::move(fold));
    last_end = offset + width;
    if (mode == "split") break;
    // A ninth fold that fits is refused, never cut off.
    if (windows.size() > MAX_FOLDS) refuse("At most eight walk-forward folds are supported; use a larger step.");
  }
  Json out = Json::object();
  out["windows"] = std::move(windows);
  out["unusedTailBars"] = count - last_end;
  out["boundaryContract"] = BOUNDARY_CONTRACT;
  out["warmupBars"] = layout["warmupBars"];
  out["aggregation"] = AGGREGATION;
  return out;
}

Span Span::from_json(const Json& pair) {
  if (!pair.is_array() || pair.size() != 2) refuse("A partition span is a [start, end] pair.");
  const std::int64_t start = whole_ms(pair[0], "A span start");
  const std::int64_t end = whole_ms(pair[1], "A span end");
  if (start < 0 || end < start) refuse("A partition span must lie inside its dataset.");
  return Span{static_cast<std::size_t>(start), static_cast<std::size_t>(end)};
}

Partition partition_data(const Json& dataset, Span span, std::int64_t warmup, const Json& contexts) {
  const Json& candles = candle_list(dataset);
  check_span(candles, span, warmup);
  const std::size_t first = warmup_start(span, warmup);
  Partition out;
  out.candles = Json::array();
  for (std::size_t i = first; i < span.end; ++i) out.candles.push_back(candles[i]);
  out.decision_start = span.start - first;

  const std::int64_t until =
      whole_ms(member(candles[span.end - 1], "time"), "A candle time") + whole_ms(member(dataset, "timeframeMs"), "timeframeMs");
  const std::int64_t before = whole_ms(member(candles[first], "time"), "A candle time");

  out.contexts = Json::object();
  if (contexts.is_null()) return out;
  if (!contexts.is_object()) refuse("Stream contexts must be a mapping of names to contexts.");
  for (auto it = contexts.begin(); it != contexts.end(); ++it) {
    const Json& context = it.value();
    const Json& rows = member(context, "candles");
    if (!rows.is_array()) refuse("Stream context " + it.key() + " needs its candle list.");
    Json kept = Json::array();
    for (const Json& row : rows) {
      const std::int64_t time = whole_ms(member(row, "time"), "A context candle time");
      const Json& stated = member(row, "availableAt");
      const std::int64_t available = stated.is_null()
                                         ? time + whole_ms(member(context, "timeframeMs"), "A context timeframeMs")
                                         : whole_ms(stated, "A context availableAt");
      const Json& final_flag = member(row, "final");
      const bool forming = final_flag.is_boolean() && !final_flag.get<bool>();
      if (time >= before && available <= until && !forming) kept.push_back(row);
    }
    Json cut = context;
    cut["candles"] = std::move(kept);
    out.contexts[it.key()] = std::move(cut);
  }
  return out;
}

Json partition_receipt(const Json& dataset, Span span, std::int64_t warmup) {
  const Json& candles = candle_list(dataset);
  check_span(candles, span, warmup);
  const std::size_t first = warmup_start(span, warmup);
  const std::int64_t start = whole_ms(member(candles[span.start], "time"), "A candle time");
  const std::int64_t end = whole_ms(member(candles[span.end - 1], "time"), "A candle time") +
                           whole_ms(member(dataset, "timeframeMs"), "timeframeMs");
  Json stored = Json::array();
  for (std::size_t i = first; i < span.end; ++i) stored.push_back(candles[i]);

  Json out = Json::object();
  out["requestedStart"] = start;
  out["requestedEndExclusive"] = end;
  out["actualStart"] = start;
  out["actualEndExclusive"] = end;
  out["testedBars"] = span.end - span.start;
  out["warmupBars"] = span.start - first;
  out["warmupStart"] = whole_ms(member(candles[first], "time"), "A candle time");
  out["dataSha256"] = digest(stored);
  out["complete"] = true;
  out["unresolvedGaps"] = Json::array();
  return out;
}

Json choose_training(const Json& receipts, std::string_view score, std::int64_t minimum_trades) {
  std::optional<std::size_t> winner;
  double best = 0.0;
  if (receipts.is_array()) {
    for (std::size_t i = 0; i < receipts.size(); ++i) {
      const Json& metrics = member(receipts[i], "metrics");
      const Json& trades = member(metrics, "totalTrades");
      if (!trades.is_null() && !trades.is_number()) continue;
      const double trade_count = trades.is_null() ? 0.0 : trades.get<double>();
      if (!(trade_count >= static_cast<double>(minimum_trades))) continue;
      const std::optional<double> value = finite_number(member(metrics, score));
      if (!value) continue;
      // Strictly higher only: the earlier candidate keeps a tie.
      if (!winner || *value > best) {
        winner = i;
        best = *value;
      }
    }
  }
  Json out = Json::object();
  if (!winner) {
    out["status"] = "no-eligible-training-run";
    out["candidate"] = nullptr;
    out["reason"] = NO_SELECTION_REASON;
    return out;
  }
  const Json& receipt = receipts[*winner];
  out["status"] = "selected";
  out["candidate"] = *winner;
  out["score"] = score;
  out["value"] = member(member(receipt, "metrics"), score);
  out["inputs"] = member(receipt, "inputs");
  out["trainingRunId"] = member(receipt, "runId");
  out["trainingDataSha256"] = member(member(receipt, "coverage"), "dataSha256");
  out["rule"] = SELECTION_RULE;
  return out;
}

Json bootstrap_trades(const Json& trades, double initial_capital, std::size_t samples, std::uint64_t seed,
                      FunctionRef<void()> check_cancelled) {
  const std::size_t n = trades.is_array() ? trades.size() : 0;
  if (!trades.is_array() && !trades.is_null()) refuse("Resampling needs the test run's trade list.");
  // n * samples > MAX without the product overflowing; also refused with no samples.
  if (n > MAX_RESAMPLED_TRADES || (n > 0 && samples > MAX_RESAMPLING_DRAWS / n)) refuse(TOO_MANY_DRAWS);

  std::vector<double> cash_values;
  cash_values.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Json& trade = trades[i];
    const bool net = trade.is_object() && trade.contains("netPnl");
    const std::optional<double> value = finite_number(member(trade, net ? "netPnl" : "pnl"));
    if (!value) refuse(NOT_FINITE);
    cash_values.push_back(*value);
  }
  if (!std::isfinite(initial_capital) || !(initial_capital > 0)) refuse(NOT_FINITE);

  Json out = Json::object();
  out["profile"] = RESAMPLING_PROFILE;
  out["status"] = n == 0 || samples == 0 ? "unavailable" : "ready";
  out["trades"] = n;
  out["samples"] = n == 0 ? 0 : samples;
  out["seed"] = seed;
  out["assumptions"] = RESAMPLING_ASSUMPTIONS;
  if (n == 0 || samples == 0) return out;

  ReferenceTwister generator(seed);
  const auto choices = static_cast<std::uint32_t>(n);
  std::vector<double> returns(samples);
  std::vector<double> drawdowns(samples);
  std::size_t depleted = 0;
  for (std::size_t s = 0; s < samples; ++s) {
    if (check_cancelled && s % 16 == 0) check_cancelled();
    double cash = initial_capital;
    double peak = initial_capital;
    double drawdown = 0.0;
    for (std::size_t d = 0; d < n; ++d) {
      cash += cash_values[generator.below(choices)];
      peak = std::max(peak, cash);
      drawdown = std::max(drawdown, (peak - cash) / peak * 100.0);
    }
    if (cash <= 0) ++depleted;
    returns[s] = (cash / initial_capital - 1.0) * 100.0;
    drawdowns[s] = drawdown;
  }
  out["returnPct"] = quantiles(std::move(returns));
  out["maxDrawdownPct"] = quantiles(std::move(drawdowns));
  out["endingCapitalNonpositiveFraction"] = static_cast<double>(depleted) / static_cast<double>(samples);
  out["numericalContract"] = NUMERICAL_CONTRACT;
  return out;
}

Json stress_config(const Json& config, const Json& stress) {
  const Json scenario = cost_stress().complete(stress);
  const double fee = scenario["feeMultiplier"].get<double>();
  const double slippage = scenario["slippageMultiplier"].get<double>();
  if (!config.is_object()) refuse("A stressed configuration must be a mapping.");
  Json out = config;
  const auto scale = [&](const char* key, double factor, bool optional) {
    const Json& value = member(config, key);
    if (optional && value.is_null()) return;
    if (!value.is_number()) refuse(std::string("A stressed configuration needs a numeric ") + key + ".");
    out[key] = value.get<double>() * factor;
  };
  scale("commission_pct", fee, false);
  scale("slippage_pct", slippage, false);
  scale("commission_cash_per_order", fee, true);
  return out;
}

}  // namespace vexlo::research
