/*
 * Carries one study request from JSON to its result. StudyRequest::from_json checks shape and
 * size; evaluate_study then parses the script, checks rows and inputs, evaluates each contiguous
 * candle range by itself and merges the drawn entries into one plan as long as the chart. The
 * caller's services supply several stages: some have a built-in replacement when empty, while
 * others raise an OxleError once they are needed. Bad request shapes raise InvalidInputError; the
 * checks on script and data raise OxleError or OxleLimitError. The steps depend on their order,
 * since limits and spans are computed from the slice and rows prepared before them.
 */
#include "worker/studies/study.h"

#include <cmath>
#include <set>

#include <fmt/format.h>

#include "common/errors.h"
#include "common/sha256.h"
#include "oxle/check/runtime_state.h"
#include "oxle/core/errors.h"
#include "oxle/eval/core/eval_context.h"
#include "oxle/evaluate_oxle.h"
#include "oxle/parse_oxle.h"
#include "oxle/values/color.h"
#include "worker/studies/panels.h"

namespace vexlo::worker {
namespace {

using oxle::OxleError;
using oxle::OxleLimitError;
using oxle::Value;
using oxle::ValueMap;

constexpr std::string_view SEGMENT_WARNING =
    "Plotted complete candle ranges; indicator warmup restarts after gaps. Incomplete or isolated candles remain "
    "unplotted.";
constexpr std::string_view EVALUATING_STAGE = "Evaluating complete ranges";
// Any other member is refused, so a new one must be added here as well as in from_json and
// to_json.
constexpr const char* REQUEST_MEMBERS[] = {"code",       "inputs",  "libraries", "streamCandles", "streamContextRefs",
                                           "candles",    "timeframeMs", "gapPolicy", "profile"};
// Each row must hold all of these as numbers when panels are rendered by render_study_panels.
constexpr const char* CANDLE_FIELDS[] = {"time", "open", "high", "low", "close", "volume"};
constexpr const char* V1_STREAM_FIELDS[] = {"exchange", "symbol", "exchangeExpr", "symbolExpr", "timeframe",
                                            "timeframeMs", "timeframeExpr"};

[[noreturn]] void bad_request(const std::string& message) { throw InvalidInputError(message); }

// An absent or null member yields a shared empty object. The reference leads into the body or to
// that static object, so callers copy it.
const Json& object_member(const Json& body, const char* key, std::size_t max_members) {
  static const Json empty = Json::object();
  if (!body.contains(key) || body[key].is_null()) return empty;
  const Json& v = body[key];
  if (!v.is_object()) bad_request(std::string(key) + " must be an object.");
  if (v.size() > max_members) bad_request(fmt::format("{} holds more than {} members.", key, max_members));
  return v;
}

// True only if the member is present, boolean and equal to `value`. A candle without "final"
// therefore matches neither true nor false and is not taken as forming.
bool flag(const Json& candle, const char* key, bool value) {
  return candle.is_object() && candle.contains(key) && candle[key].is_boolean() && candle[key].get<bool>() == value;
}

// Depends on the name alone: editing a script keeps its id, and two scripts of the same name share
// one.
std::string short_id(std::string_view name) { return "local-oxle:" + sha256_hex(name).substr(0, 16); }

Json value_json(const Value& v) { return oxle::value_to_json(v); }

void report(const Control& control, std::string_view stage, double done, double total) {
  if (control) control(stage, done, total);
}

}  // namespace

// An empty control stays empty, so the evaluator can tell that nobody listens. Otherwise the
// control is captured by copy, which lets the result outlive the argument, and absent stages or
// counts become empty text and zero.
oxle::EvalControl study_eval_control(const Control& control) {
  if (!control) return {};
  return [control](std::optional<std::string_view> stage, std::optional<std::int64_t> done,
                   std::optional<std::int64_t> total) {
    control(stage.value_or(std::string_view()), done ? static_cast<double>(*done) : 0.0,
            total ? static_cast<double>(*total) : 0.0);
  };
}

namespace {

// `out` is written only on success, so callers must test the result before reading it.
bool finite_number(const Value& v, double& out) {
  if (v.is_int()) {
    out = static_cast<double>(*v.if_int());
    return true;
  }
  if (v.is_double() && std::isfinite(*v.if_double())) {
    out = *v.if_double();
    return true;
  }
  return false;
}

// Step 12: each declared input against its declared metadata.
Json check_inputs(const oxle::OxleProgram& slice, const ValueMap& effective) {
  // Returns one description per declared input, in declaration order. Each holds the declared
  // default, even where the request overrides it.
  Json params = Json::array();
  for (const auto& [name, fallback] : slice.inputs) {
    const Value* meta_value = slice.input_meta.find(name);
    const ValueMap no_meta;
    const ValueMap& meta = meta_value && meta_value->is_map() ? meta_value->as_map() : no_meta;
    const Value* type_value = meta.find("type");
    // An input without a declared type is checked as a float.
    const std::string kind = type_value && type_value->is_text() ? type_value->as_text() : "float";
    const Value* found = effective.find(name);
    // A missing value becomes null, which then fails the check of its type.
    const Value value = found ? *found : Value();
    if (kind == "int" || kind == "float") {
      double x = 0.0;
      if (!finite_number(value, x)) throw OxleError(name + " must be a finite number.");
      // The test is on the value and not on its type: 14.0 passes as an integer and 14.5 does not.
      if (kind == "int" && x != std::floor(x)) throw OxleError(name + " must be an integer.");
      double bound = 0.0;
      const Value* lo = meta.find("min");
      const Value* hi = meta.find("max");
      // Both bounds are inclusive, and one that is not a finite number is ignored. finite_number
      // fills `bound` just before each comparison, so the order inside each condition matters.
      if ((lo && finite_number(*lo, bound) && x < bound) || (hi && finite_number(*hi, bound) && x > bound)) {
        throw OxleError(name + " is outside its declared range.");
      }
    } else if (kind == "bool") {
      if (!value.is_bool()) throw OxleError(name + " must be true or false.");
    } else if (!value.is_text() || value.as_text().size() > MAX_INPUT_TEXT) {
      throw OxleError(name + " must be short text.");
    }
    // Checked in addition to type and range, by equality with a listed option. An empty list
    // therefore refuses every value.
    if (const Value* options = meta.find("options"); options && options->is_list()) {
      bool listed = false;
      for (const Value& option : options->as_list()) listed = listed || option == value;
      if (!listed) throw OxleError(name + " is not an available option.");
    }
    Json entry = Json::object();
    entry["name"] = name;
    entry["default"] = value_json(fallback);
    for (const auto& [key, v] : meta) entry[key] = value_json(v);
    params.push_back(std::move(entry));
  }
  return params;
}

// Adds `offset` to every integer "index" inside an object state.
void shift_indices(Json& node, std::int64_t offset) {
  // Walks nested objects and arrays, because an index can sit at any depth. Numbers under other
  // keys are left alone.
  if (node.is_object()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      // Indexes count from the start of the span. In a span that starts at row 120, index 5
      // becomes chart row 125.
      if (it.key() == "index" && it.value().is_number_integer()) {
        it.value() = it.value().get<std::int64_t>() + offset;
      } else {
        shift_indices(it.value(), offset);
      }
    }
  } else if (node.is_array()) {
    for (auto& item : node) shift_indices(item, offset);
  }
}

// Copies the entries of one span into arrays as long as the chart. The first span lays out blank
// arrays, and each span then fills its own rows. With 10 rows and spans [0, 4) and [6, 10), rows 4
// and 5 stay blank. Values are moved out of `entries`, so the caller must not read them
// afterwards.
void merge_span(Json& plan, Json& entries, const StudySpan& span, std::size_t row_count, bool first) {
  if (first) {
    plan = Json::array();
    // Array members become row_count blanks, false for "when" and null for the rest. Other members
    // are taken from the first span, and of these only objectState is replaced by later ones.
    for (const Json& entry : entries) {
      Json base = Json::object();
      for (auto it = entry.begin(); it != entry.end(); ++it) {
        if (it.value().is_array()) {
          base[it.key()] = Json::array();
          for (std::size_t i = 0; i < row_count; ++i) base[it.key()].push_back(it.key() == "when" ? Json(false) : Json());
        } else {
          base[it.key()] = it.value();
        }
      }
      plan.push_back(std::move(base));
    }
  }
  // Entries are matched by position, so every span has to deliver its draws and panels in the same
  // order.
  const std::size_t count = std::min(plan.size(), entries.size());
  for (std::size_t k = 0; k < count; ++k) {
    Json& target = plan[k];
    Json& source = entries[k];
    const std::string type = source.value("type", std::string());
    // Each span overwrites the state, so the geometry of the last span is the one that remains.
    if (type == "object" && source.contains("objectState")) {
      Json state = source["objectState"];
      shift_indices(state, static_cast<std::int64_t>(span.start));
      target["objectState"] = std::move(state);
    }
    for (auto it = source.begin(); it != source.end(); ++it) {
      if (!it.value().is_array()) continue;
      Json& list = target[it.key()];
      // A member that was not an array in the first span has no row slots and keeps its first
      // value.
      if (!list.is_array()) continue;
      for (std::size_t i = 0; i < it.value().size() && span.start + i < list.size(); ++i) {
        list[span.start + i] = std::move(it.value()[i]);
      }
    }
    // Blanking the first point breaks the stroke between spans. This matters when spans touch, as
    // [0, 3) and [3, 5) do around a time gap: no blank row lies between them, and the line would
    // run across the gap. The price is that the first value of a later span is not drawn.
    if (span.start != 0 && (type == "line" || type == "band" || type == "area")) {
      for (const char* key : {"series", "seriesA", "seriesB"}) {
        if (target.contains(key) && target[key].is_array() && span.start < target[key].size()) {
          target[key][span.start] = nullptr;
        }
      }
    }
  }
}


}  // namespace

// Checks everything that can be judged without parsing the script. The first fault ends the
// reading with an InvalidInputError.
StudyRequest StudyRequest::from_json(const Json& body, std::int64_t max_candles) {
  if (!body.is_object()) bad_request("Study request must be an object.");
  // Unknown members are refused instead of ignored, so a misspelt option cannot pass unnoticed.
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (std::find(std::begin(REQUEST_MEMBERS), std::end(REQUEST_MEMBERS), it.key()) == std::end(REQUEST_MEMBERS)) {
      bad_request("Unknown study request field: " + it.key());
    }
  }
  StudyRequest r;
  if (!body.contains("code") || !body["code"].is_string()) bad_request("code must be text.");
  r.code = body["code"].get<std::string>();
  if (r.code.empty() || r.code.size() > MAX_CODE_CHARACTERS) bad_request("code must hold 1 to 100,000 characters.");
  r.inputs = object_member(body, "inputs", MAX_STUDY_INPUTS);
  r.libraries = object_member(body, "libraries", MAX_STUDY_LIBRARIES);
  r.stream_candles = object_member(body, "streamCandles", MAX_STUDY_CONTEXTS);
  r.stream_context_refs = object_member(body, "streamContextRefs", MAX_STUDY_CONTEXTS);
  for (const auto& ref : r.stream_context_refs) {
    if (!ref.is_string()) bad_request("streamContextRefs must name snapshot ids.");
  }
  if (!body.contains("candles") || !body["candles"].is_array()) bad_request("candles must be a list.");
  r.candles = body["candles"];
  // Two is also the shortest range that study_segments keeps.
  if (r.candles.size() < 2 || static_cast<std::int64_t>(r.candles.size()) > max_candles) {
    bad_request(fmt::format("candles must hold 2 to {} items.", max_candles));
  }
  for (const Json& candle : r.candles) {
    if (!candle.is_object()) bad_request("Each candle must be an object.");
  }
  if (!body.contains("timeframeMs") || !body["timeframeMs"].is_number_integer()) {
    bad_request("timeframeMs must be an integer.");
  }
  r.timeframe_ms = body["timeframeMs"].get<std::int64_t>();
  if (r.timeframe_ms < MIN_TIMEFRAME_MS || r.timeframe_ms > MAX_TIMEFRAME_MS) {
    bad_request("timeframeMs must be from one minute to 365 days.");
  }
  // Absent and null both leave the default that StudyRequest declares; the same holds for profile
  // below.
  if (body.contains("gapPolicy") && !body["gapPolicy"].is_null()) {
    if (!body["gapPolicy"].is_string()) bad_request("gapPolicy must be \"error\" or \"segments\".");
    r.gap_policy = body["gapPolicy"].get<std::string>();
    if (r.gap_policy != "error" && r.gap_policy != "segments") bad_request("gapPolicy must be \"error\" or \"segments\".");
  }
  if (body.contains("profile") && !body["profile"].is_null()) {
    if (!body["profile"].is_boolean()) bad_request("profile must be true or false.");
    r.profile = body["profile"].get<bool>();
  }
  return r;
}

// Writes exactly the members that from_json allows, so a valid request can be written out and read
// back.
Json StudyRequest::to_json() const {
  Json out = Json::object();
  out["code"] = code;
  out["inputs"] = inputs;
  out["libraries"] = libraries;
  out["streamCandles"] = stream_candles;
  out["streamContextRefs"] = stream_context_refs;
  out["candles"] = candles;
  out["timeframeMs"] = timeframe_ms;
  out["gapPolicy"] = gap_policy;
  out["profile"] = profile;
  return out;
}

// Finds the runs of usable candles that lie exactly one timeframe apart, as half-open index
// ranges. With a timeframe of 60000 and times 0, 60000, 120000, 240000 and 300000 the result is
// [0, 3) and [3, 5).
std::vector<StudySpan> study_segments(const Json& candles, std::int64_t timeframe_ms) {
  std::vector<StudySpan> spans;
  // A flag and an index, not an optional: GCC 12 at -O3 takes the optional's
  // value for uninitialised once the lambda is inlined.
  bool open = false;
  std::size_t open_at = 0;
  const std::size_t n = candles.size();
  // Ends the open range, if there is one, and drops it when it holds a single candle.
  auto close_at = [&](std::size_t end) {
    if (open && end - open_at >= 2) spans.push_back({open_at, end});
    open = false;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const Json& c = candles[i];
    // A candle marked as not final is accepted only in last place, where it may still be forming.
    // Partial or incomplete candles are refused everywhere.
    const bool usable = !flag(c, "partial", true) && !flag(c, "complete", false) && !(flag(c, "final", false) && i + 1 < n);
    if (open) {
      // A range can be open only from the second candle on, so i - 1 is valid here. A missing or
      // non-integer time counts as a gap.
      const bool regular = c.contains("time") && candles[i - 1].contains("time") &&
                           c["time"].is_number_integer() && candles[i - 1]["time"].is_number_integer() &&
                           c["time"].get<std::int64_t>() - candles[i - 1]["time"].get<std::int64_t>() == timeframe_ms;
      if (!usable || !regular) close_at(i);
    }
    // Must follow the closing step: a usable candle after a gap ends the old range and starts the
    // next one in the same pass.
    if (usable && !open) {
      open = true;
      open_at = i;
    }
  }
  // A range that reaches the last candle is still open when the loop ends.
  close_at(n);
  return spans;
}

// This exact text is hashed into chartSegmentsSha256, so even a change of spacing alters the
// identity. Two spans read "[(0, 3), (3, 5)]".
std::string segments_text(const std::vector<StudySpan>& spans) {
  std::string out = "[";
  for (std::size_t k = 0; k < spans.size(); ++k) {
    if (k) out += ", ";
    out += fmt::format("({}, {})", spans[k].start, spans[k].end);
  }
  return out + "]";
}

// The panels of a span, rendered without account history over the span's values
// (the candle columns, then the evaluation's series, signals and alerts).
Json render_study_panels(const PanelRenderRequest& request) {
  const oxle::OxleProgram& slice = request.slice;
  const Json& rows = request.rows;
  auto series = std::make_shared<oxle::SeriesTable>();
  // The candle columns are built from the same span rows that were evaluated, so all columns share
  // one row numbering.
  for (const char* field : CANDLE_FIELDS) {
    std::vector<double> column;
    column.reserve(rows.size());
    for (const Json& row : rows) column.push_back(row.at(field).get<double>());
    series->set(field, oxle::Column::numbers(std::move(column)));
  }
  for (const auto& [name, column] : request.series) series->set(name, column);
  auto input_table = std::make_shared<oxle::InputTable>();
  for (const auto& [name, value] : request.inputs) input_table->set(name, value);
  // evaluate_study reports the same default in its result; the two must stay equal.
  const Value* semantics = slice.settings.find("semantics");
  oxle::EvalContext context = oxle::build_eval_context(
      series, input_table, Value(slice.version),
      semantics && semantics->is_text() ? semantics->as_text() : std::string("legacy-1"));
  // The context builder is not given the user functions, so they are added here for the row
  // expressions that call them.
  context.functions = std::make_shared<const oxle::OxleFunctionMap>(slice.functions);
  return render_panels({.program = request.program, .rows = rows, .context = context, .control = request.control});
}

Json evaluate_study(const StudyRequest& original, const Control& control, const StudyServices& services) {
  // 1. Source profiling wraps the whole computation.
  if (original.profile) {
    // Checked before the profiler starts, so an oversized request costs no evaluation.
    if (static_cast<std::int64_t>(original.candles.size()) > MAX_PROFILED_CANDLES) {
      throw OxleError("Source profiling is limited to 5,000 explicit candles; no range is silently shortened.");
    }
    if (!services.source_profile) throw OxleError("Source profiling is unavailable in this build.");
    // The copy has profile switched off; without that the nested call would enter this branch
    // again and never end.
    StudyRequest inner = original;
    inner.profile = false;
    StudyServices plain = services;
    // Without the append evaluator the nested run goes through evaluate_oxle.
    plain.append_evaluator = {};
    Json result;
    Json receipt = services.source_profile([&](const Control& profiled) {
      // Progress goes both to the profiler and to the caller, so a profiled run still reports its
      // stages.
      Control both = [&](std::string_view stage, double done, double total) {
        if (profiled) profiled(stage, done, total);
        report(control, stage, done, total);
      };
      // The study result leaves through this captured variable, since the profiler's own return
      // value is the receipt.
      result = evaluate_study(inner, both, plain);
    });
    result["performance"] = std::move(receipt);
    return result;
  }
  // 2. Saved context references become inline contexts.
  StudyRequest request = original;
  // Works on the copy, so the caller's request is unchanged. Clearing the references leaves the
  // inline contexts as the one source for evaluation and identity.
  if (!request.stream_context_refs.empty()) {
    if (!services.merge_context_refs) throw OxleError("Saved data contexts are unavailable in this build.");
    request.stream_candles = services.merge_context_refs(request.stream_candles, request.stream_context_refs);
    request.stream_context_refs = Json::object();
  }
  // 3-5. The full program and its chart slice.
  const Value libraries = request.libraries.empty() ? Value() : oxle::value_from_json(request.libraries);
  oxle::ParseOxleOptions parse_options;
  // The options hold a pointer to the local value, which must stay alive while parsing. Without
  // libraries the pointer is left at its default.
  if (!request.libraries.empty()) parse_options.libraries = &libraries;
  const oxle::OxleProgram program = oxle::parse_oxle(request.code, parse_options);
  std::vector<oxle::ExprPtr> extra_roots;
  // The panel rows that need no account are passed on as extra roots, so that the slice can take
  // them into account beside the draws.
  extra_roots = services.chart_expressions ? services.chart_expressions(program) : chart_expressions(program);
  const oxle::OxleProgram slice =
      services.visual_program ? services.visual_program({program, extra_roots}) : program;
  // 6. Chart output that follows the account needs a backtest.
  if (oxle::program_uses_runtime_state(slice)) {
    throw OxleError(
        "Position-dependent chart outputs are unsupported without a backtest account history. No plots were added "
        "and no backtest was run.");
  }
  // 7. Draw count.
  const std::size_t lower = program.kind == "strategy" || !program.panels.empty() ? 0 : 1;
  if (slice.render.size() < lower || slice.render.size() > MAX_PLOTS) {
    throw OxleError("A chart indicator needs between 1 and 32 draw statements.");
  }
  // 8. A version 1 study plots only the chart's own stream.
  if (program.version != "2") {
    // A stream that names any market or timeframe of its own is refused, whether given as a fixed
    // value or as an expression.
    for (const auto& stream : slice.streams) {
      if (stream.exchange || stream.symbol || stream.exchange_expr || stream.symbol_expr || stream.timeframe ||
          stream.timeframe_ms || stream.timeframe_expr) {
        throw OxleError("V1 local chart studies support only the selected chart stream; use an explicit V2 data context.");
      }
    }
  }
  (void)V1_STREAM_FIELDS;
  // 9. Rows.
  if (!services.market_chart) throw OxleError("Chart candle validation is unavailable in this build.");
  Json rows = services.market_chart(request.candles);
  // Rows and raw candles are read by the same index from here on, so their counts must agree.
  if (!rows.is_array() || rows.size() != request.candles.size()) throw OxleError("Invalid chart candle validation.");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (request.candles[i].contains("observedAt")) rows[i]["observedAt"] = request.candles[i]["observedAt"];
  }
  const std::size_t n = rows.size();
  // 10. Window checks.
  if (request.gap_policy == "error") {
    // This policy wants one unbroken range, so each step must equal the timeframe exactly. Under
    // "segments" these checks are skipped and study_segments splits the range instead.
    for (std::size_t i = 1; i < n; ++i) {
      if (rows[i]["time"].get<std::int64_t>() - rows[i - 1]["time"].get<std::int64_t>() != request.timeframe_ms) {
        throw OxleError("Study window contains missing or irregular candles. Download the missing range before adding this study.");
      }
    }
    for (const Json& c : request.candles) {
      if (flag(c, "partial", true) || flag(c, "complete", false)) {
        throw OxleError("Study window contains partial historical candles; obtain complete history first.");
      }
    }
    // The newest candle is left out because it may still be forming. Writing i + 1 < n also avoids
    // underflow for an empty list.
    for (std::size_t i = 0; i + 1 < n; ++i) {
      if (flag(request.candles[i], "final", false)) {
        throw OxleError("Only the newest chart candle may be forming; historical study candles must be final.");
      }
    }
  }
  // 11-12. Inputs.
  for (auto it = request.inputs.begin(); it != request.inputs.end(); ++it) {
    if (!slice.inputs.contains(it.key())) throw OxleError("Unknown indicator input.");
  }
  // Starts from all declared inputs and replaces the requested ones, so the result holds every
  // declared input in declaration order.
  std::vector<ValueMap::Entry> overlaid(slice.inputs.begin(), slice.inputs.end());
  for (auto& [name, value] : overlaid) {
    if (request.inputs.contains(name)) value = oxle::value_from_json(request.inputs[name]);
  }
  const ValueMap effective(std::move(overlaid));
  // Runs before any evaluation and also covers the declared defaults, not only the values that
  // were sent.
  Json params = check_inputs(slice, effective);
  // 13. Spans.
  std::vector<StudySpan> spans;
  if (request.gap_policy == "segments") {
    spans = study_segments(request.candles, request.timeframe_ms);
  } else {
    spans.push_back({0, n});
  }
  // Only the "segments" policy can get here, when no two usable candles follow each other.
  if (spans.empty()) throw OxleError("Waiting for at least two consecutive complete candles to plot this study.");
  if (spans.size() > MAX_SPANS) {
    throw OxleLimitError("Too many separate candle ranges to plot safely; select a smaller chart range.");
  }
  // Also true under "segments" when nothing splits the range. The result then carries no segment
  // members and the append evaluator may be used.
  const bool whole = spans.size() == 1 && spans[0].start == 0 && spans[0].end == n;
  // 14. Series allocation.
  std::int64_t series_count = STUDY_SERIES_BASE;
  for (const auto& assignment : slice.derive) series_count += static_cast<std::int64_t>(assignment.names.size());
  series_count += STUDY_SERIES_PER_STREAM * static_cast<std::int64_t>(slice.streams.size());
  series_count += static_cast<std::int64_t>(slice.signals.size() + slice.alerts.size());
  // Counted over the whole chart, not per span: 10,000 rows with 30 series make 300,000 cells.
  if (!whole && static_cast<std::int64_t>(n) * std::max<std::int64_t>(1, series_count) > oxle::OXLE_MAX_SERIES_CELLS) {
    throw OxleLimitError("Oxle series allocation exceeds the safe limit; narrow the data range or simplify the script.");
  }
  // 15. Colour cells.
  if (colour_cell_pairs(slice) * static_cast<std::int64_t>(n) > oxle::OXLE_MAX_SERIES_CELLS) {
    throw OxleLimitError(
        "Oxle heat-color output exceeds the series-cell budget; narrow the data range or reduce heat draws.");
  }
  // 16-17. Each span by itself, merged into one plan.
  const Value contexts = request.stream_candles.empty() ? Value() : oxle::value_from_json(request.stream_candles);
  Json plan = Json::array();
  std::size_t evaluated = 0;
  for (std::size_t k = 0; k < spans.size(); ++k) {
    const StudySpan& span = spans[k];
    report(control, EVALUATING_STAGE, static_cast<double>(span.start), static_cast<double>(n));
    Json span_rows = Json::array();
    oxle::ValueList candle_values;
    candle_values.reserve(span.end - span.start);
    for (std::size_t i = span.start; i < span.end; ++i) {
      // The evaluator sees only the span's rows, numbered from zero. Indicators thus start afresh
      // after a gap, and merge_span has to move the results to their chart rows.
      span_rows.push_back(rows[i]);
      candle_values.push_back(oxle::value_from_json(rows[i]));
    }
    oxle::OxleEvalResult evaluation;
    // Needs the unsplit chart and a script without panels; everything else takes the full
    // evaluation. This evaluator gets the contexts as JSON and not as converted values.
    if (services.append_evaluator && whole && program.panels.empty()) {
      evaluation = services.append_evaluator(slice, candle_values, effective, request.stream_candles, control);
    } else {
      oxle::OxleEvalOptions options;
      options.inputs_override = Value(effective);
      options.stream_candles = contexts;
      options.control = study_eval_control(control);
      evaluation = oxle::evaluate_oxle(slice, candle_values, options);
    }
    SeriesValues joined;
    // Series, signals and alerts share one name table for the draws. On an equal name the later
    // group replaces the earlier one.
    for (const auto& column : evaluation.series) joined[column.name] = column.values;
    for (const auto& column : evaluation.signals) joined[column.name] = column.values;
    for (const auto& column : evaluation.alerts) joined[column.name] = column.values;
    Json entries = render_evaluated_visual({.program = slice,
                                            .rows = span_rows,
                                            .inputs = effective,
                                            .series = joined,
                                            .control = control,
                                            .object_states = services.object_states});
    if (!program.panels.empty()) {
      const PanelRenderRequest panel_request{program, slice, span_rows, joined, effective, evaluation, control};
      Json panels = services.render_panels ? services.render_panels(panel_request) : render_study_panels(panel_request);
      // Panels go after the draws, so draw k keeps position k when merge_span matches the spans.
      for (auto& panel : panels) entries.push_back(std::move(panel));
    }
    merge_span(plan, entries, span, n, k == 0);
    evaluated += span.end - span.start;
  }
  // 18-21. Contract, identity and the segment members.
  if (!services.execution_metadata || !services.execution_identity) {
    throw OxleError("Study execution metadata is unavailable in this build.");
  }
  // The contract is made from the raw candles, while the identity is made from the validated rows,
  // the slice and the effective inputs.
  Json contract = services.execution_metadata(request.candles, program.version);
  Json identity = services.execution_identity(request.code, slice, rows, effective, request.stream_candles);
  Json data_warnings = Json::array();
  const bool newest_forming = n > 0 && flag(rows[n - 1], "final", false);
  // A forming newest candle counts only if a span includes it. With 10 rows and a last span of [0,
  // 9) it was never evaluated, so the tail is not forming.
  const bool tail = newest_forming && spans.back().end == n;
  if (!whole) {
    data_warnings.push_back(SEGMENT_WARNING);
    const std::int64_t tentative = tail ? 1 : 0;
    Json segments = Json::array();
    for (const auto& span : spans) {
      segments.push_back(Json{{"fromIndex", span.start}, {"toIndexExclusive", span.end}});
    }
    contract["profile"] = "oxle-chart-segments-1";
    contract["state"] = "independent-contiguous-range-reconstruction";
    contract["revisionPolicy"] = "no-gap-fill-no-incomplete-candle-evaluation";
    contract["segments"] = std::move(segments);
    contract["tentativeBars"] = tentative;
    // Committed, tentative and omitted bars add up to n. For 10 rows, spans [0, 4) and [6, 10) and
    // a forming newest candle, 8 are evaluated: 7 committed, 1 tentative and 2 omitted.
    contract["committedBars"] = static_cast<std::int64_t>(evaluated) - tentative;
    contract["omittedBars"] = static_cast<std::int64_t>(n - evaluated);
    identity["chartGapPolicy"] = "segments";
    identity["chartSegmentsSha256"] = sha256_hex(segments_text(spans));
  }
  Json warnings = services.program_warnings ? services.program_warnings(program) : Json::array();
  // A service result that is not a list is replaced, so the data warnings can be appended below.
  if (!warnings.is_array()) warnings = Json::array();
  // Copied, not moved, because the same warnings are also returned by themselves as dataWarnings.
  for (const auto& w : data_warnings) warnings.push_back(w);

  Json inputs_json = Json::object();
  for (const auto& [name, value] : effective) inputs_json[name] = value_json(value);
  const Value* semantics = program.settings.find("semantics");
  Json result = Json::object();
  result["executionContract"] = std::move(contract);
  result["languageVersion"] = program.version;
  result["semantics"] = semantics ? value_json(*semantics) : Json("legacy-1");
  result["executionIdentity"] = std::move(identity);
  result["warnings"] = std::move(warnings);
  result["dataWarnings"] = std::move(data_warnings);
  // Counts only candles inside spans, while candleCount below covers the whole request; the two
  // differ when ranges were left out.
  result["evaluatedCandleCount"] = static_cast<std::int64_t>(evaluated);
  result["name"] = program.name;
  result["overlay"] = program.overlay;
  result["visualOnly"] = true;
  result["scriptKind"] = program.kind;
  result["ordersEvaluated"] = false;
  result["dashboardPanelsOmitted"] = 0;
  result["dashboardPanelsRendered"] = static_cast<std::int64_t>(program.panels.size());
  result["params"] = std::move(params);
  result["inputs"] = std::move(inputs_json);
  result["renderPlan"] = std::move(plan);
  // Covers the source text alone; libraries and inputs do not change it.
  result["sourceHash"] = sha256_hex(request.code);
  result["studyId"] = short_id(program.name);
  result["candleCount"] = static_cast<std::int64_t>(n);
  result["formingTail"] = tail;
  return result;
}

}  // namespace vexlo::worker
