#pragma once
// Indicator studies: the chart output of one Oxle script over caller-supplied
// candles (its draw statements and panels), evaluated span by span into one
// render plan. Nothing of order logic, storage or feeds is touched.
//
//   StudyRequest request = StudyRequest::from_json(body);   // strict record
//   Json study = evaluate_study(request, control, services);
//
// The neighbouring services a study stands on (chart-candle validation, the
// chart slice, execution metadata and identity, context references, object
// states, source profiles) come in through StudyServices; a study that needs
// one its caller did not supply is refused with a plain message.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "oxle/eval/program/output_records.h"
#include "oxle/eval/program/program_eval.h"
#include "oxle/syntax/program.h"
#include "worker/entries.h"
#include "worker/studies/render_plan.h"

namespace vexlo::worker {

inline constexpr std::int64_t MAX_CANDLES = 500000;
inline constexpr std::int64_t MAX_INLINE_CANDLES = 5000;
inline constexpr std::int64_t MAX_PROFILED_CANDLES = 5000;
inline constexpr std::size_t MAX_SPANS = 256;
inline constexpr std::size_t MAX_INPUT_TEXT = 256;
inline constexpr std::size_t MAX_CODE_CHARACTERS = 100000;
inline constexpr std::size_t MAX_STUDY_INPUTS = 64;
inline constexpr std::size_t MAX_STUDY_LIBRARIES = 32;
inline constexpr std::size_t MAX_STUDY_CONTEXTS = 16;
inline constexpr std::int64_t MIN_TIMEFRAME_MS = 60000;
inline constexpr std::int64_t MAX_TIMEFRAME_MS = 31536000000;
inline constexpr std::int64_t STUDY_SERIES_BASE = 7;
inline constexpr std::int64_t STUDY_SERIES_PER_STREAM = 9;

// OxleStudyRequest (and, with max_candles 5,000, the inline form): refuses an
// unlisted member or a broken bound with InvalidInputError.
struct StudyRequest {
  std::string code;
  Json inputs = Json::object();
  Json libraries = Json::object();
  Json stream_candles = Json::object();
  Json stream_context_refs = Json::object();
  Json candles = Json::array();
  std::int64_t timeframe_ms = 0;
  std::string gap_policy = "error";
  bool profile = false;

  static StudyRequest from_json(const Json& body, std::int64_t max_candles = MAX_CANDLES);
  Json to_json() const;
};

// A half-open span of candle indices holding at least two candles.
struct StudySpan {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const StudySpan&, const StudySpan&) = default;
};

struct ChartSliceRequest {
  const oxle::OxleProgram& program;
  const std::vector<oxle::ExprPtr>& extra_roots;
};
// What the panels of the full program render for one span (entries appended
// after the span's draws). Filled by the panel renderer.
struct PanelRenderRequest {
  const oxle::OxleProgram& program;
  const oxle::OxleProgram& slice;
  const Json& rows;
  const SeriesValues& series;
  const oxle::ValueMap& inputs;
  const oxle::OxleEvalResult& evaluation;
  const Control& control;
};

struct StudyServices {
  // The chart-candle validator: the cleaned rows, or a value error.
  std::function<Json(const Json& candles)> market_chart{};
  // The stateless-study execution metadata of candles and a language version.
  std::function<Json(const Json& candles, std::string_view language_version)> execution_metadata{};
  // The execution identity of the source, chart slice, rows, inputs and contexts.
  std::function<Json(std::string_view source, const oxle::OxleProgram& slice, const Json& rows,
                     const oxle::ValueMap& inputs, const Json& contexts)>
      execution_identity{};
  // The chart-output slice; without it the whole program is evaluated (the same
  // chart output, at more cost).
  std::function<oxle::OxleProgram(const ChartSliceRequest&)> visual_program{};
  // The panel row expressions that need no account history (the slice's extra roots).
  std::function<std::vector<oxle::ExprPtr>(const oxle::OxleProgram&)> chart_expressions{};
  std::function<Json(const PanelRenderRequest&)> render_panels{};
  std::function<Json(const Json& inline_contexts, const Json& references)> merge_context_refs{};
  ObjectStateBuilder object_states{};
  // Runs `body` inside a source cost profile of the calculation "chart" and
  // returns the profile's receipt.
  std::function<Json(const std::function<void(const Control&)>& body)> source_profile{};
  // The script's program warnings (texts); none when absent.
  std::function<Json(const oxle::OxleProgram&)> program_warnings{};
  // In place of evaluate_oxle for the single span over all rows (the append worker).
  std::function<oxle::OxleEvalResult(const oxle::OxleProgram& slice, const oxle::ValueList& rows,
                                     const oxle::ValueMap& inputs, const Json& contexts, const Control& control)>
      append_evaluator{};
};

// The spans of usable, regularly spaced candles, in index order.
std::vector<StudySpan> study_segments(const Json& candles, std::int64_t timeframe_ms);
// "[(0, 120), (125, 300)]"
std::string segments_text(const std::vector<StudySpan>& spans);

// The panels of one span without account history: an evaluation context over
// the candle columns and the span's joined values, handed to render_panels.
Json render_study_panels(const PanelRenderRequest& request);

Json evaluate_study(const StudyRequest& request, const Control& control, const StudyServices& services);

// `control` as the program evaluator's progress callback (absent stage and
// counts read as empty and 0).
oxle::EvalControl study_eval_control(const Control& control);

}  // namespace vexlo::worker
