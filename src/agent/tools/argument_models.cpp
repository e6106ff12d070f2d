/*
 * Defines the argument models of the agent's tools and cuts the candles that a requested range
 * selects from a chart context. Each model is a function-local static, built on first use, so one
 * model can nest another without depending on initialisation order. Field rules cover single
 * values, and a few models add a check across fields. For candles, snapshot_window applies the
 * range, selected_candles decides whether gaps are acceptable, and continuous_run reduces the
 * window to an unbroken stretch.
 */
#include "agent/tools/argument_models.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "agent/errors.h"
#include "common/errors.h"
#include "market/continuous_history.h"

namespace vexlo::agent {
namespace {

using foundation::ValidatedModel;
using research::Kind;
using research::flag;
using research::fraction;
using research::integer;
using research::list;
using research::mapping;
using research::record;
using research::text;

[[noreturn]] void refuse(const char* message) { throw InvalidInputError(message); }

// An omitted nullable field and an explicit null count alike, since optional() makes null the
// default.
bool given(const ValidatedModel& model, const char* key) { return !model[key].is_null(); }

// A nullable field whose default is null.
StrictField optional(StrictField field) { return std::move(field.or_null().with_default(nullptr)); }

// An omitted exit stays null, which keeps it distinct from a stated 0.
StrictField percent_exit(std::string name) { return optional(fraction(std::move(name)).finite_only().range(0, 10000)); }

// Only integer JSON numbers pass, so a time written as 60000.0 is refused. The object test comes
// first because find is meant for objects.
std::int64_t candle_time(const Json& candle) {
  const auto it = candle.is_object() ? candle.find("time") : candle.end();
  if (!candle.is_object() || it == candle.end() || !it->is_number_integer()) {
    throw InvalidInputError("Chart context candles need integer times");
  }
  return it->get<std::int64_t>();
}

// Returns a reference into the context, which must outlive it, or a shared empty array when there
// are no candles. A missing list therefore surfaces later as a range that cannot be met.
const Json& context_candles(const Json& context) {
  static const Json none = Json::array();
  if (!context.is_object()) return none;
  const auto it = context.find("candles");
  return it != context.end() && it->is_array() ? *it : none;
}

// A missing, non-integer, zero or negative step falls back to the default, so the step handed on
// from the context is a positive one or that default.
std::int64_t context_step(const Json& context) {
  if (context.is_object()) {
    const auto it = context.find("timeframeMs");
    if (it != context.end() && it->is_number_integer() && it->get<std::int64_t>() > 0) return it->get<std::int64_t>();
  }
  return DEFAULT_TIMEFRAME_MS;
}

// An empty object counts as no range. Without this it would reach snapshot_range_model, which
// demands a count or two timestamps.
bool no_range(const Json& range) { return range.is_null() || (range.is_object() && range.empty()); }

}  // namespace

StrictField hex32(std::string name) { return text(std::move(name)).pattern(HEX32_PATTERN); }

StrictField input_values(std::string name) {
  return mapping(std::move(name))
      .at_most(MAX_INPUT_VALUES)
      .schema(Json{{"type", "object"},
                   {"maxProperties", MAX_INPUT_VALUES},
                   {"additionalProperties", {{"type", Json::array({"integer", "number", "boolean", "string"})}}}})
      .rule([](const Json& value) -> std::optional<std::string> {
    // Refuses null, arrays and objects as values. The schema above lists the same types, so the
    // two must be changed together.
    for (const Json& item : value) {
      if (!(item.is_number() || item.is_boolean() || item.is_string())) {
        return "Input values must be integers, numbers, flags or texts";
      }
    }
    return std::nullopt;
  });
}

StrictField operation_identity(std::string name) { return text(std::move(name)).pattern(OPERATION_PATTERN); }

StrictField context_refs(std::string name) { return mapping(std::move(name)).of(Kind::Text).at_most(MAX_CONTEXT_REFS); }

const Strict& empty_model() {
  static const Strict model{"Empty", {}};
  return model;
}

// The revision may be left out here and is then null, whereas compile_model requires one.
const Strict& read_model() {
  static const Strict model{"Read", {hex32("scriptId").require(), optional(integer("revision").minimum(1))}};
  return model;
}

const Strict& compile_model() {
  static const Strict model{"Compile", {hex32("scriptId").require(), integer("revision").require().minimum(1)}};
  return model;
}

const Strict& pine_mapping_model() {
  static const Strict model{
      "PineMapping",
      {
          text("aspect").require().choice({"initialization", "warmup", "history-offsets", "timeframes", "signals",
                                           "sizing", "fees", "protection", "execution", "visuals", "dependencies"}),
          text("outcome").require().choice({"mapped", "limitation", "unreviewed"}),
          text("note").require().length(1, 1000),
      }};
  return model;
}

const Strict& pine_source_model() {
  // The limit of 11 mappings equals the number of aspects pine_mapping_model offers, and the
  // uniqueness check leaves at most one mapping per aspect. Adding an aspect means raising the
  // limit as well. Nothing here demands that all aspects be covered.
  static const Strict model{"PineSource",
                            {
                                text("code").require().length(1, MAX_SOURCE_CHARACTERS),
                                list("mappings").of(pine_mapping_model()).at_most(11),
                            },
                            [](ValidatedModel& value) {
                              std::set<std::string> seen;
                              for (const Json& item : value["mappings"]) {
                                // insert reports false in second when the aspect was already in
                                // the set, so the second mapping of "fees", for example, is
                                // refused.
                                if (!seen.insert(item["aspect"].get<std::string>()).second) {
                                  refuse("Pine mapping aspects must be unique");
                                }
                              }
                            }};
  return model;
}

namespace {

// Shared by the Create and Edit models, so a changed limit applies to both. An edit thus carries
// the full name and code again, not a difference.
std::vector<StrictField> create_fields() {
  return {
      text("name").require().length(1, 80),
      text("code").require().length(1, MAX_SOURCE_CHARACTERS),
      optional(record("pineSource", pine_source_model())),
  };
}

// Shared by the Chart and Backtest models. compile_model spells out the same two fields itself, so
// a changed rule has to be made there too.
std::vector<StrictField> compile_fields() {
  return {hex32("scriptId").require(), integer("revision").require().minimum(1)};
}

// Appends the second list after the first, keeping both orders. It does not look for repeated
// names, so the two lists must not share one.
std::vector<StrictField> joined(std::vector<StrictField> base, std::vector<StrictField> more) {
  for (StrictField& field : more) base.push_back(std::move(field));
  return base;
}

}  // namespace

const Strict& create_model() {
  static const Strict model{"Create", create_fields()};
  return model;
}

const Strict& edit_model() {
  static const Strict model{
      "Edit", joined(create_fields(), {hex32("scriptId").require(), integer("expectedRevision").require().minimum(1)})};
  return model;
}

const Strict& context_acquire_model() {
  static const Strict model{"ContextAcquire",
                            {
                                text("exchange").require().pattern(EXCHANGE_PATTERN),
                                text("symbol").require().pattern(SYMBOL_PATTERN),
                                text("market").require().choice({"spot", "futures"}),
                                text("bar").require().pattern(BAR_PATTERN),
                                integer("start").require().minimum(0),
                                integer("end").require().above(0),
                                integer("maxRows").range(1, 100000).with_default(100000),
                            },
                            [](ValidatedModel& value) {
                              // The end must be strictly later: start 1000 with end 1000 is
                              // refused, and so is any earlier end.
                              if (value["end"].get<std::int64_t>() <= value["start"].get<std::int64_t>()) {
                                refuse("Context end must follow start");
                              }
                            }};
  return model;
}

// expectedChartRevision may be 0, while the script revision from compile_fields starts at 1.
const Strict& chart_model() {
  static const Strict model{"Chart", joined(compile_fields(), {
                                                                  text("target").require().length(1, 512),
                                                                  integer("expectedChartRevision").require().minimum(0),
                                                                  input_values("inputs"),
                                                                  context_refs("streamContextRefs"),
                                                              })};
  return model;
}

const Strict& chart_read_model() {
  static const Strict model{"ChartRead", {optional(text("target").length(1, 512))}};
  return model;
}

const Strict& chart_select_model() {
  static const Strict model{"ChartSelect",
                            {
                                text("symbol").require().pattern(SYMBOL_PATTERN),
                                text("bar").require().pattern(BAR_PATTERN),
                                optional(text("exchange").pattern(EXCHANGE_PATTERN)),
                                optional(text("tradingType").pattern("^(spot|futures)$")),
                                integer("candleCount").range(2, 10000).with_default(500),
                                optional(integer("endTime").minimum(0)),
                            }};
  return model;
}

// A range takes one of two forms: the last N candles, or an exact pair of candle-open times. The
// continuous flag goes with either form but does not make a range by itself, so an object holding
// only that flag is refused.
const Strict& snapshot_range_model() {
  static const Strict model{"SnapshotRange",
                            {
                                flag("continuous").with_default(false),
                                optional(integer("lastCandles").range(2, 10000)),
                                optional(integer("startTime").minimum(0)),
                                optional(integer("endTime").minimum(0)),
                            },
                            [](ValidatedModel& value) {
                              const bool count = given(value, "lastCandles");
                              const bool start = given(value, "startTime");
                              const bool end = given(value, "endTime");
                              // A single timestamp beside a count is already a conflict, even
                              // though it would not make a full pair.
                              if (count && (start || end)) refuse("Choose candle count or exact timestamps, not both");
                              // The null tests must stay ahead of the comparison, because reading
                              // a null as an integer throws. Equal timestamps are refused, so an
                              // exact range spans at least two different candle-open times.
                              if (!count && (!start || !end ||
                                             value["endTime"].get<std::int64_t>() <=
                                                 value["startTime"].get<std::int64_t>())) {
                                refuse("Supply both exact inclusive candle-open timestamps");
                              }
                            }};
  return model;
}

// Fields wrapped in optional() stay null when omitted, so an unset choice can be told from a
// stated one. Capital, commission, slippage and timeframe get concrete defaults instead. No check
// here ties fields together: range, candles and snapshotId may all be present as far as this model
// is concerned. The timeframe bounds are one minute (60000) and 365 days (31536000000).
const Strict& backtest_model() {
  static const Strict model{
      "Backtest",
      joined(compile_fields(),
             {
                 context_refs("streamContextRefs"),
                 percent_exit("tpPct"),
                 percent_exit("slPct"),
                 percent_exit("longTpPct"),
                 percent_exit("longSlPct"),
                 percent_exit("shortTpPct"),
                 percent_exit("shortSlPct"),
                 optional(text("sizeType").choice({"percent_equity", "fixed_quote", "fixed_base"})),
                 optional(fraction("sizeValue").finite_only().above(0).maximum(1e9)),
                 optional(text("sizeBasis").choice({"cash", "equity"})),
                 optional(flag("reverseEnabled")),
                 optional(flag("hedgingEnabled")),
                 optional(flag("pyramidingEnabled")),
                 optional(integer("pyramidingMaxEntries").range(1, 20)),
                 optional(fraction("feeDiscountPct").finite_only().range(0, 100)),
                 optional(fraction("fundingRatePerBar").finite_only().range(-1, 1)),
                 optional(fraction("maxLeverage").finite_only().above(0).maximum(1000)),
                 optional(fraction("maintenanceMarginPct")
                              .finite_only()
                              .minimum(0)
                              .below(1)
                              .describe("Fraction of notional: 0.005 means 0.5%.")),
                 optional(text("stopTpPolicy").choice({"sl_first", "tp_first", "worst_case"})),
                 optional(text("tpGapPolicy").choice({"limit", "open", "best"})),
                 optional(text("executionModel").choice({"next_open", "same_close"})),
                 input_values("inputs"),
                 optional(record("range", snapshot_range_model())),
                 optional(list("candles").of(Kind::Mapping).length(2, MAX_SNAPSHOT_CANDLES)),
                 optional(text("snapshotId").pattern("^[a-f0-9]{64}$")),
                 fraction("initialCapital").finite_only().above(0).maximum(1e9).with_default(10000.0),
                 fraction("commissionPct").finite_only().range(0, 10).with_default(0.05),
                 optional(fraction("commissionCashPerOrder").finite_only().range(0, 1e6)),
                 fraction("slippagePct").finite_only().range(0, 10).with_default(0.01),
                 integer("timeframeMs").range(60000, 31536000000.0).with_default(DEFAULT_TIMEFRAME_MS),
             })};
  return model;
}

const Strict& job_model() {
  static const Strict model{"Job", {hex32("jobId").require()}};
  return model;
}

const Strict& run_inspect_model() {
  static const Strict model{"RunInspect",
                            {
                                hex32("jobId").require(),
                                integer("offset").minimum(0).with_default(0),
                                integer("limit").range(1, 16).with_default(1),
                            }};
  return model;
}

// Each field has a default, so a request may omit them all and gets offset 0, limit 5 and version
// 2.
const Strict& oxle_reference_model() {
  static const Strict model{"OxleReference",
                            {
                                text("query").at_most(120).with_default(""),
                                integer("offset").range(0, 1000).with_default(0),
                                integer("limit").range(1, 10).with_default(5),
                                integer("version").one_of({1, 2}).with_default(2),
                            }};
  return model;
}

const Strict& permission_model() {
  static const Strict model{"Permission", {hex32("requestId").require()}};
  return model;
}

// Entries are checked as texts only; the pattern that hex32 puts on a single jobId is not applied
// to them.
const Strict& compare_model() {
  static const Strict model{"Compare", {list("jobIds").require().of(Kind::Text).length(2, 4)}};
  return model;
}

const Strict& workflow_model() {
  static const Strict model{
      "Workflow",
      {
          optional(operation_identity("operationId")),
          text("action").require().choice({"begin", "read", "resume", "cancel", "retry"}),
          optional(hex32("workflowId")),
          optional(text("goal").length(1, 1000)),
          optional(operation_identity("stepId")),
      },
      [](ValidatedModel& value) {
        const std::string& action = value["action"].get_ref<const std::string&>();
        const bool operation = given(value, "operationId");
        const bool goal = given(value, "goal");
        const bool workflow = given(value, "workflowId");
        const bool step = given(value, "stepId");
        // Beginning needs both operationId and goal, and refuses the two fields that point at an
        // existing workflow or step.
        if (action == "begin") {
          if (!operation || !goal || workflow || step) refuse("Begin takes only operationId and goal");
          return;
        }
        // The last test makes stepId mandatory for retry and forbidden otherwise: retry without it
        // compares false with true and is refused, as is cancel with it. A read with no fields
        // passes, while resume, cancel and retry need a workflowId.
        if (goal || operation || (!workflow && action != "read") || (step != (action == "retry"))) {
          refuse("Supply a workflowId; retry also takes stepId. Read may omit workflowId.");
        }
      }};
  return model;
}

// Without a range the result is a copy of all the context's candles, possibly empty and with their
// times unchecked. A range is completed through its model first, so the code below can rely on
// having either a count or both timestamps.
Json snapshot_window(const Json& context, const Json& range) {
  const Json& candles = context_candles(context);
  if (no_range(range)) return candles;
  const Json value = snapshot_range_model().complete(range);
  if (!value["lastCandles"].is_null()) {
    const auto count = static_cast<std::size_t>(value["lastCandles"].get<std::int64_t>());
    // Asking for too many candles is an error, not a shorter result. The test also keeps the
    // iterator arithmetic below inside the array: with 5 candles and a count of 3, it starts at
    // index 2.
    if (count > candles.size()) throw ActionError("Selected snapshot contains fewer candles than requested");
    return Json(candles.end() - static_cast<std::ptrdiff_t>(count), candles.end());
  }
  const std::int64_t start = value["startTime"].get<std::int64_t>();
  const std::int64_t end = value["endTime"].get<std::int64_t>();
  Json kept = Json::array();
  for (const Json& candle : candles) {
    const std::int64_t t = candle_time(candle);
    // Both ends are inclusive, and the candles keep their stored order.
    if (t >= start && t <= end) kept.push_back(candle);
  }
  // The size test comes first so that front and back are not read from an empty array. Both
  // endpoints must be real candle times: with candles at 0, 60000 and 120000, a start of 30000
  // keeps two candles but is refused because the first is at 60000. Gaps between the endpoints are
  // not noticed here.
  if (kept.size() < 2 || candle_time(kept.front()) != start || candle_time(kept.back()) != end) {
    throw ActionError("Exact candle-open endpoints are not present in the selected snapshot");
  }
  return kept;
}

// With no range, the candles are always reduced to a continuous run. An explicit range is returned
// as cut, gaps included, unless it sets continuous.
Json selected_candles(const Json& context, const Json& range) {
  Json window = snapshot_window(context, range);
  if (!no_range(range) && !range.value("continuous", false)) return window;
  // The run is sought inside the window already cut, so a continuous request for the last 100
  // candles may return fewer than 100.
  return continuous_run(window, context_step(context));
}

// Times are collected in window order, so the indexes best_window returns apply directly to the
// window. A candle without an integer time raises InvalidInputError, while a window with no usable
// run raises ActionError.
Json continuous_run(const Json& window, std::int64_t step) {
  std::vector<std::int64_t> times;
  times.reserve(window.size());
  for (const Json& candle : window) times.push_back(candle_time(candle));
  const std::optional<market::Window> best = market::best_window(times, step);
  if (!best || best->candle_count < 2) {
    throw ActionError("No continuous range of at least two completed candles is available");
  }
  // end_index names the last candle of the run, hence the added one: start 2 and end 4 copy three
  // candles.
  return Json(window.begin() + static_cast<std::ptrdiff_t>(best->start_index),
              window.begin() + static_cast<std::ptrdiff_t>(best->end_index) + 1);
}

}  // namespace vexlo::agent
