// Freezing an experiment: the bar code of a dataset, its effective backtest
// configuration, and the frozen definition with every check that must pass
// before a simulation is planned.
#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backtest/config.h"
#include "common/canonical.h"
#include "common/errors.h"
#include "foundation/request_models.h"
#include "oxle/check/input_checks.h"
#include "oxle/context_store.h"
#include "oxle/engine_identity.h"
#include "oxle/eval/program/program_eval.h"
#include "oxle/history_requirements.h"
#include "research/alerts/alert_json.h"
#include "research/alerts/evaluation.h"
#include "research/experiments/contracts.h"
#include "research/experiments/steps.h"
#include "research/experiments/store.h"
#include "runner/runner.h"

namespace vexlo::research {
namespace {

using alert_json::member;
using alert_json::refuse;

constexpr std::int64_t DAY_MS = 86400000;
constexpr std::int64_t HOUR_MS = 3600000;
constexpr std::int64_t MINUTE_MS = 60000;

// The one execution model research runs under. It is compared with the given configuration,
// written into the request, and used as the default for both runner and broker settings.
constexpr std::string_view NEXT_OPEN = "next_open";
constexpr std::string_view UNKNOWN_EVIDENCE_REASON =
    "Context snapshot has no recorded provider-original bounds; no correction provenance was inferred.";

// Flat sizing and pyramiding keys a research configuration may carry beside
// the request's own declared fields.
constexpr std::string_view FLAT_KEYS[] = {
    "initialCapital", "commissionPct", "commissionCashPerOrder", "slippagePct", "maxLeverage", "maintenanceMarginPct",
    "tpPct", "slPct", "longTpPct", "longSlPct", "shortTpPct", "shortSlPct", "stopTpPolicy", "tpGapPolicy",
    "reverseEnabled", "hedgingEnabled", "fundingRatePerBar", "sizeBasis", "feeDiscountPct", "arithmeticProfile",
    "quantityPolicy", "instrumentIdentity", "size", "pyramiding", "executionModel", "sizeType", "sizeValue",
    "pyramidingEnabled", "pyramidingMaxEntries"};
// Request fields the dataset and the strategy decide.
constexpr std::string_view OWN_KEYS[] = {"bar", "end", "start", "symbol", "exchange", "strategy"};

// Takes the fields the backtest request declares, removes those the dataset and strategy decide,
// and adds the flat keys. A field newly declared on that request is therefore accepted here too
// unless it is listed in OWN_KEYS.
const std::set<std::string>& allowed_keys() {
  static const std::set<std::string> keys = [] {
    std::set<std::string> out;
    for (const auto& field : foundation::BacktestRunRequest::model().fields) out.insert(field.name);
    for (std::string_view own : OWN_KEYS) out.erase(std::string(own));
    for (std::string_view flat : FLAT_KEYS) out.insert(std::string(flat));
    return out;
  }();
  return keys;
}

// An absent or non-boolean flag matches neither true nor false, so candles that carry no flags at
// all pass the completeness check.
bool flag_is(const Json& candle, std::string_view key, bool value) {
  const Json& v = member(candle, key);
  return v.is_boolean() && v.get<bool>() == value;
}

void check_dataset(const Json& dataset) {
  const Json& candles = dataset["candles"];
  const auto count = static_cast<std::int64_t>(candles.size());
  // The count seeds the result, so a dataset of the wrong size and one with an unfinished candle
  // are refused with the same text.
  bool complete = count >= MIN_DATASET_CANDLES && count <= MAX_ROWS;
  for (const Json& c : candles) {
    if (!complete) break;
    complete = !flag_is(c, "final", false) && !flag_is(c, "partial", true) && !flag_is(c, "complete", false);
  }
  if (!complete) refuse("Research needs 6–20000 completed candles per dataset.");
  const std::int64_t step = dataset["timeframeMs"].get<std::int64_t>();
  // Each time must be exactly one step after the one before. With a step of 60000, 120000 has to
  // be followed by 180000, so a repeated or backward time is refused as well as a gap.
  for (std::size_t i = 1; i < candles.size(); ++i) {
    if (candles[i]["time"].get<std::int64_t>() != candles[i - 1]["time"].get<std::int64_t>() + step) {
      refuse("Repair dataset gaps before freezing a research experiment.");
    }
  }
}

// Used for `createdAt` alone, which lies outside the definition's digest.
double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// The store resolves a mapping of names, so the list is given positional names and read back by
// them. Reading by name rather than by iterating matters because `_10` sorts before `_2`; the
// result lines up with `refs` index by index.
Json resolve_datasets(const oxle::ContextStore& contexts, const Json& refs) {
  Json named = Json::object();
  // Formatted, not "_" + std::to_string(i): GCC 12 at -O3 reports an overflow
  // of that concatenation that cannot happen.
  for (std::size_t i = 0; i < refs.size(); ++i) named[fmt::format("_{}", i)] = refs[i];
  const Json resolved = oxle::named_contexts_json(contexts.resolve_contexts(oxle::value_from_json(named)));
  Json out = Json::array();
  for (std::size_t i = 0; i < refs.size(); ++i) out.push_back(resolved[fmt::format("_{}", i)]);
  return out;
}

// Without references the answer is an empty mapping and the context store is not asked.
Json stream_contexts(const oxle::ContextStore& contexts, const Json& refs) {
  if (!refs.is_object() || refs.empty()) return Json::object();
  return oxle::named_contexts_json(contexts.resolve_contexts(oxle::value_from_json(refs)));
}

// The candidate wins: inputs {length: 10, mult: 2} under {length: 20} give {length: 20, mult: 2}.
// Works on a copy, since the same strategy serves each candidate in turn.
Json overlaid_inputs(const Json& strategy, const Json& candidate) {
  Json inputs = member(strategy, "inputs").is_object() ? strategy["inputs"] : Json::object();
  for (const auto& [name, value] : candidate.items()) inputs[name] = value;
  return inputs;
}

// The largest unit that divides evenly names the bar: 86400000 is `1D`, 14400000 is `4H`, and
// 5400000 is `90m` because it is no whole number of hours. Zero divides evenly by everything,
// hence the test for a positive value.
std::string bar_name(std::int64_t ms) {
  if (ms > 0 && ms % DAY_MS == 0) return std::to_string(ms / DAY_MS) + "D";
  if (ms > 0 && ms % HOUR_MS == 0) return std::to_string(ms / HOUR_MS) + "H";
  if (ms > 0 && ms % MINUTE_MS == 0) return std::to_string(ms / MINUTE_MS) + "m";
  refuse("Research requires minute-aligned chart intervals.");
}

// Checks the keys, lays the dataset's identity and the strategy over the configuration, and passes
// the whole through the ordinary backtest request, so research settings meet the same validation
// as a single run.
EffectiveConfig effective_config(const Json& config, const Json& strategy, const Json& dataset) {
  if (!config.is_object()) refuse("A research configuration must be a mapping.");
  std::vector<std::string> unsupported;
  for (const auto& [key, value] : config.items()) {
    if (!allowed_keys().contains(key)) unsupported.push_back(key);
  }
  // All offending keys are gathered and sorted first, so one refusal names them all in a stable
  // order.
  if (!unsupported.empty()) {
    std::sort(unsupported.begin(), unsupported.end());
    std::string text = "Unsupported research configuration: ";
    for (std::size_t i = 0; i < unsupported.size(); ++i) text += (i ? ", " : "") + unsupported[i];
    refuse(text);
  }
  // Leaving the key out is fine, as it is filled in below; only a different model is refused.
  if (config.contains("executionModel") && config["executionModel"] != Json(NEXT_OPEN)) {
    refuse("Research selection uses next_open; same_close compatibility execution is excluded.");
  }
  // The overlay comes after the key check, because `exchange`, `symbol`, `bar` and `strategy` are
  // themselves keys a configuration may not carry.
  Json body = config;
  body["exchange"] = dataset["exchange"];
  body["symbol"] = dataset["symbol"];
  body["market"] = member(dataset, "market");
  body["bar"] = bar_name(dataset["timeframeMs"].get<std::int64_t>());
  Json script = strategy;
  script["type"] = "oxle_v1";
  body["strategy"] = std::move(script);
  body["executionModel"] = NEXT_OPEN;
  const foundation::BacktestRunRequest request = foundation::BacktestRunRequest::from_json(body);
  EffectiveConfig out;
  out.runner = request.to_runner_params(NEXT_OPEN)["config"];
  // The builder does not depend on the arguments, so one is made and shared. The broker settings
  // are derived from the runner settings just stored, which fixes the order of these steps.
  static const auto build = runner::config_builder(Json{{"executionModelDefault", NEXT_OPEN}});
  out.broker = build(out.runner).config_dict();
  return out;
}

// Runs its checks in numbered steps and refuses at the first that fails, so a returned record has
// passed all of them. Later steps lean on earlier ones: the windows, for instance, are cut by
// candle position, which stands for time only once check_dataset has ruled out gaps.
Json freeze_definition(const Json& raw, const std::filesystem::path& context_root, const Json& evidence) {
  // 1-2: the complete spec; no dataset or candidate twice.
  const Json spec = experiment_spec().complete(raw);
  const Json& refs = spec["datasetRefs"];
  // A set drops repeats, so fewer entries than references means that one was listed twice.
  if (std::set<Json>(refs.begin(), refs.end()).size() != refs.size()) {
    refuse("Duplicate research datasets are not allowed.");
  }
  std::set<std::string> candidate_digests;
  for (const Json& candidate : spec["candidates"]) {
    // The digest covers the candidate's own values, not the inputs they are later laid over.
    if (!candidate_digests.insert(digest(candidate)).second) refuse("Duplicate candidate inputs are not allowed.");
  }

  // 3: a causal version-2 strategy.
  const Json& strategy = spec["strategy"];
  const oxle::OxleProgram program = parse_strategy(strategy);
  if (program.kind != "strategy" || program.version != "2" || oxle::program_semantics(program) != "causal-1") {
    refuse("Experiments require a causal Oxle V2 strategy.");
  }

  // 4: the datasets under positional names, then the stream contexts.
  const oxle::ContextStore contexts(context_root);
  const Json datasets = resolve_datasets(contexts, refs);
  // Of the resolved streams only their number enters the record; the references themselves are
  // kept as `dependencyIds`.
  const Json streams = stream_contexts(contexts, strategy["streamContextRefs"]);

  // 5: each dataset's checks, configuration, plan and warm-up coverage.
  const Json& chronology = spec["chronology"];
  const std::int64_t warmup = chronology["warmupBars"].get<std::int64_t>();
  const Json& candidates = spec["candidates"];
  const auto candidate_count = static_cast<std::int64_t>(candidates.size());
  const auto stress_count = static_cast<std::int64_t>(spec["stresses"].size());
  // Both totals run across all markets and are held to the limits after the loop.
  std::int64_t tasks = 0;
  std::int64_t bars = 0;
  Json markets = Json::array();
  for (std::size_t index = 0; index < refs.size(); ++index) {
    const Json& dataset = datasets[index];
    check_dataset(dataset);
    const EffectiveConfig config = effective_config(spec["config"], strategy, dataset);
    const Json& candles = dataset["candles"];
    const Json plan = chronological_windows(static_cast<std::int64_t>(candles.size()), chronology);
    const std::int64_t chart_ms = dataset["timeframeMs"].get<std::int64_t>();

    // The partitions do not depend on the candidate: their times once per fold and part.
    std::vector<Json> partitions;
    for (const Json& window : plan["windows"]) {
      for (const char* part : PARTS) {
        const Span span = Span::from_json(window[part]);
        const std::size_t first = warmup_start(span, warmup);
        Json times = Json::array();
        // `span.end` is exclusive, and the times begin at the warm-up start, so coverage is judged
        // on the warm-up bars together with the partition.
        for (std::size_t i = first; i < span.end; ++i) times.push_back(Json{{"time", candles[i]["time"]}});
        partitions.push_back(std::move(times));
      }
    }
    // The history a script needs can depend on its inputs, so each candidate is tested against
    // each partition. One candidate falling short refuses the whole experiment.
    for (const Json& candidate : candidates) {
      const Json inputs = overlaid_inputs(strategy, candidate);
      const oxle::ValueMap values = oxle::validate_inputs(program, oxle::value_from_json(inputs));
      const auto requirements = oxle::entry_history_requirements(program, values);
      for (std::size_t k = 0; k < partitions.size(); ++k) {
        const Json coverage = oxle::history_coverage(requirements, partitions[k], chart_ms);
        if (coverage["insufficient"] == Json(true)) {
          // Partitions were appended window by window in the order of PARTS, three to a window, so
          // the remainder recovers the part: k = 4 is the second part of the second window.
          refuse(std::string("Insufficient warmup for ") + PARTS[k % 3] +
                 " partition; increase history or warmupBars.");
        }
      }
    }
    for (const Json& window : plan["windows"]) {
      // Counts the warm-up bars too, since they are part of what is evaluated.
      const auto length = [&](const char* part) {
        const Span span = Span::from_json(window[part]);
        return static_cast<std::int64_t>(span.end - warmup_start(span, warmup));
      };
      // Per window: one run for each candidate, one on validation, one on test, and one for each
      // stress. Four candidates and three stresses over two windows make 2 * (4 + 2 + 3) = 18
      // tasks for a market.
      tasks += candidate_count + 2 + stress_count;
      // Candidates run on the train part and stresses on the test part. With lengths 100, 40 and
      // 40, four candidates and three stresses, that is 400 + 40 + 40 + 120 = 600 bars.
      bars += length("train") * candidate_count + length("validation") + length("test") + length("test") * stress_count;
    }
    const std::string snapshot = refs[index].get<std::string>();
    Json source = member(evidence, snapshot);
    // A snapshot without recorded evidence is still accepted, but its source is marked unknown
    // instead of being left out.
    if (!source.is_object()) {
      source = Json{{"version", 1}, {"status", "unknown"}, {"reason", UNKNOWN_EVIDENCE_REASON}};
    }
    markets.push_back(Json{{"index", index},
                           {"snapshotId", snapshot},
                           {"exchange", dataset["exchange"]},
                           {"symbol", dataset["symbol"]},
                           {"market", member(dataset, "market")},
                           {"timeframeMs", chart_ms},
                           {"bar", bar_name(chart_ms)},
                           {"config", config.runner},
                           {"brokerConfig", config.broker},
                           {"plan", plan},
                           {"sourceEvidence", std::move(source)}});
  }

  // 6: the plan's bounds.
  if (tasks > static_cast<std::int64_t>(MAX_TASKS) || bars > MAX_EVALUATED_BARS) {
    // Requests within the Finder's own limits can still end here: 64 candidates, one window and no
    // stresses make 66 tasks, and eight such markets make 528.
    refuse("Research exceeds 512 simulations or 250000 evaluated bars; narrow the experiment.");
  }
  // The digest is taken over the completed spec alone, so neither the time of freezing nor the
  // engine's identity changes it.
  return Json{{"schemaVersion", 1},
              {"profile", EXPERIMENT_PROFILE},
              {"spec", spec},
              {"markets", std::move(markets)},
              {"engine", oxle::engine_identity()},
              {"plannedTasks", tasks},
              {"maximumEvaluatedBars", bars},
              {"definitionSha256", digest(spec)},
              {"createdAt", wall_seconds()},
              {"dependencyIds", strategy["streamContextRefs"]},
              {"contextCount", streams.size()}};
}

}  // namespace vexlo::research
