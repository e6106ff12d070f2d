/*
 * Binds the services a study evaluation calls to the functions that compute them, and tells from a
 * script's source whether its chart output depends on account state. The two source queries parse
 * the script once and pass the program to chart_needs_account, which uses the caller's slicer when
 * there is one and otherwise follows names from the draws. The execution metadata is worked out
 * from the candles and the language version alone. Nothing here keeps state between calls.
 */
#include "worker/studies/study_services.h"

#include <set>

#include "common/errors.h"
#include "market/snapshots/research_chart.h"
#include "oxle/chart/visual_program.h"
#include "oxle/check/input_checks.h"
#include "oxle/check/runtime_state.h"
#include "oxle/parse_oxle.h"
#include "oxle/tracing/source_costs.h"
#include "worker/studies/panels.h"
#include "worker/studies/study_identity.h"

namespace vexlo::worker {
namespace {

using oxle::Value;

// The chart validator wraps the rows in a chart payload; a study wants the rows.
Json validated_rows(const Json& candles) { return market::snapshots::market_chart("", "", "", candles).at("candles"); }

// The body receives a progress callback that records stage names in the profile and drops both
// numbers. The callback refers to the local profile, so the body must not keep it after returning;
// the receipt is taken once the body is done.
Json source_profile(const std::function<void(const Control&)>& body) {
  oxle::SourceProfile profile{std::string(oxle::CALCULATION_CHART)};
  body([&profile](std::string_view stage, double, double) { profile.costs().progress(stage); });
  return profile.costs().receipt();
}

Json warnings_json(const oxle::OxleProgram& program) {
  Json out = Json::array();
  for (const std::string& text : oxle::program_warnings(program)) out.push_back(text);
  return out;
}

oxle::OxleProgram parse(const std::string& source, const Json& libraries) {
  const bool with_libraries = libraries.is_object() && !libraries.empty();
  // The options take a pointer to this value, so it is declared at function scope to live through
  // the parse. Null, non-object and empty libraries all leave the pointer unset.
  const Value registry = with_libraries ? oxle::value_from_json(libraries) : Value();
  oxle::ParseOxleOptions options;
  if (with_libraries) options.libraries = &registry;
  return oxle::parse_oxle(source, options);
}

// Every text a draw holds: the names of the series, colours and labels it reads.
void texts_of(const Value& value, std::set<std::string>& out) {
  if (value.is_text()) {
    out.insert(value.as_text());
  } else if (value.is_list()) {
    for (const Value& item : value.as_list()) texts_of(item, out);
  } else if (value.is_map()) {
    // Keys are skipped and values gathered at any depth: {"series": "fast", "width": 2} adds only
    // "fast".
    for (const auto& [key, item] : value.as_map()) texts_of(item, out);
  }
}

// Without a chart slicer: the draws' names followed into the derived values,
// keeps, signals and alerts that bear them (and on through account_needed).
bool draws_need_account(const oxle::OxleProgram& program) {
  // The set holds labels and colours as well as series names, so a label that equals a derived
  // name counts as a reference to it. That can only turn the answer towards true.
  std::set<std::string> names;
  for (const Value& draw : program.render) texts_of(draw, names);
  for (const auto* list : {&program.derive, &program.keeps}) {
    for (const auto& assignment : *list) {
      // One assignment may bind several names; a draw that mentions one of them is enough to test
      // the shared expression.
      for (const auto& name : assignment.names) {
        if (names.count(name) && account_needed(program, assignment.expr)) return true;
      }
    }
  }
  for (const auto& [name, expr] : program.signals) {
    if (names.count(name) && account_needed(program, expr)) return true;
  }
  for (const auto& alert : program.alerts) {
    if (names.count(alert.name) && account_needed(program, alert.expr)) return true;
  }
  return false;
}

bool chart_needs_account(const oxle::OxleProgram& program, const ChartSlicer& slicer) {
  if (!slicer) return draws_need_account(program);
  const std::vector<oxle::ExprPtr> roots = chart_expressions(program);
  // The chart expressions go in as extra roots beside the program, so that the slice can keep what
  // they read as well as what the draws read.
  return oxle::program_uses_runtime_state(slicer({program, roots}));
}

}  // namespace

Json study_execution_metadata(const Json& candles, std::string_view language_version) {
  // Only an explicit `final: false` on the last candle marks it as forming; a missing or null
  // `final` counts as closed, and earlier candles are not looked at.
  const bool forming = candles.is_array() && !candles.empty() && candles.back().is_object() &&
                       candles.back().contains("final") && candles.back()["final"] == false;
  const auto count = static_cast<std::int64_t>(candles.is_array() ? candles.size() : 0);
  const bool v2 = language_version == "2";
  const bool v1 = language_version == "1";
  Json out = Json::object();
  out["profile"] = "oxle-chart-prefix-1";
  // As the visual replay contract: no version given is null, not "".
  out["languageVersion"] = language_version.empty() ? Json(nullptr) : Json(std::string(language_version));
  // A version other than "1" or "2", the empty one included, makes no promise about semantics or
  // finality.
  out["languageSemantics"] = v2 ? "causal-1" : v1 ? "legacy-1" : "source-version-dependent";
  out["htfFinality"] = v2 ? "complete-closed-buckets" : v1 ? "legacy-may-repaint" : "source-version-dependent";
  out["mode"] = forming ? "live_preview" : "bar_close";
  out["state"] = "full-prefix-reconstruction-per-request";
  out["revisionPolicy"] = "caller-supplied-complete-window";
  out["restart"] = "recompute-from-retained-source-inputs-and-candles";
  out["sessionCheckpoint"] = false;
  // With 500 candles and a forming last one this gives 499 committed and 1 tentative. Empty or
  // non-array candles give 0 and 0, since forming requires a last candle.
  out["committedBars"] = count - (forming ? 1 : 0);
  out["tentativeBars"] = forming ? 1 : 0;
  out["historicalReplay"] = "final-OHLCV-not-recorded-ticks";
  out["ordersEvaluated"] = false;
  out["externalAlertsDelivered"] = false;
  out["maxCandles"] = STUDY_METADATA_MAX_CANDLES;
  return out;
}

StudyServices workbench_study_services() {
  StudyServices s;
  s.market_chart = validated_rows;
  s.execution_metadata = study_execution_metadata;
  s.execution_identity = study_execution_identity;
  s.chart_expressions = chart_expressions;
  s.visual_program = [](const ChartSliceRequest& r) { return oxle::visual_program(r.program, r.extra_roots); };
  s.source_profile = source_profile;
  s.program_warnings = warnings_json;
  s.render_panels = render_study_panels;
  return s;
}

bool requires_account_history(const std::string& source, const Json& libraries, const ChartSlicer& slicer) {
  return chart_needs_account(parse(source, libraries), slicer);
}

bool requires_saved_visuals(const std::string& source, const Json& libraries, const ChartSlicer& slicer) {
  const oxle::OxleProgram program = parse(source, libraries);
  // Both tests share the one parse; the history test runs only when the account test says no.
  return chart_needs_account(program, slicer) || requires_history(program);
}

}  // namespace vexlo::worker
