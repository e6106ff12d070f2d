#pragma once
// Decision capture: what the backtest broker saw at the decision slot of every
// bar (each order rule's condition, the script's named calculations, the
// account, the fills, sizing and admission decisions), packed at the end of the
// run into one bounded, compressed, digest-bound receipt (the result's
// "oxleInspection"). It only observes: a capture that cannot record becomes an
// "unavailable" receipt with its reason, and the financial result stays as it is.
//
//   InspectionCapture capture(program, source, n, {.manifest = compile});
//   ... per bar: capture.condition(i, rule, value, truth, edge); capture.sample(i, ctx, cash, equity);
//   result["oxleInspection"] = capture.finish(result, rows);
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backtest/oxle/captures.h"
#include "common/json.h"
#include "oxle/core/value.h"
#include "oxle/syntax/program.h"

namespace vexlo::oxle {
class ExecutedConditionTrace;
}

namespace vexlo::worker {

inline constexpr std::int64_t INSPECTION_MAX_CELLS = 1000000;
inline constexpr std::size_t INSPECTION_MAX_RAW = 16777216;
inline constexpr std::size_t INSPECTION_MAX_PACKED = 4194304;
inline constexpr std::size_t INSPECTION_MAX_EVENTS = 10000;
inline constexpr std::size_t INSPECTION_MAX_RULES = 32;
inline constexpr std::int64_t INSPECTION_MAX_BARS = 100000;
inline constexpr std::int64_t INSPECTION_MAX_VARIABLES = 32;
inline constexpr std::size_t INSPECTION_MAX_TEXT = 128;  // characters of an admitted text
inline constexpr std::int64_t INSPECTION_SCHEMA_VERSION = 1;
inline constexpr std::string_view INSPECTION_KIND = "oxle-decision-inspection";
inline constexpr std::string_view INSPECTION_ENCODING = "zlib-json-1";
inline constexpr std::string_view INSPECTION_PHASE = "after-eligible-fills-stops-funding-before-new-orders";

// The inspection manifest (record form) of a source and its pinned libraries
// (null when none); value errors become the capture's reason.
using ManifestCompiler = std::function<Json(std::string_view source, const Json& libraries)>;
// The language's own: the source compiled with compile_oxle_inspection.
Json compiled_manifest(std::string_view source, const Json& libraries);

struct InspectionOptions {
  ManifestCompiler manifest{};
  Json libraries{};
  oxle::ValueMap inputs{};
  Json config{};  // the run's plain configuration record, or null
  bool finalize = true;
  bool recorded = false;
  // The executed-condition trace's snapshot, or nullopt when no trace is active
  // for the run; by default the thread's active ExecutedConditionTrace.
  std::function<std::optional<Json>()> condition_trace{};
};

// A recorded value: null, a boolean, a whole or finite floating-point number,
// or a text of at most 128 characters; null for anything else.
Json admitted_scalar(const oxle::Value& value);
Json admitted_scalar(const Json& value);

struct SourceMetadata {
  Json variables = Json::array();  // {name, kind, origin}, first position kept
  Json rules = Json::array();      // {ruleId, action, side, origin, conditionDependencies}
  Json sources = Json::array();
};
// The variables, rule records and source documents of a program's manifest.
SourceMetadata source_metadata(const oxle::OxleProgram& program, const Json& manifest);

// zlib's packing of a text handed over while it is written.
class StreamedDeflate;

// The inspection payload's text, and whether its executed-condition trace
// stayed in it; `streamed`: the trace kept as text only, its tree never built
// (the body holds its omission record in its place).
struct PayloadText {
  std::string text;
  bool kept = false;
  const oxle::ExecutedConditionTrace* streamed = nullptr;
  bool fed = false;  // handed whole, as it stands, to the packing under way
};

class InspectionCapture final : public backtest::oxle_driver::InspectionCapture {
 public:
  // Never throws for an unsuitable program: the reason goes into error().
  InspectionCapture(const oxle::OxleProgram& program, std::string_view source, std::int64_t n,
                    InspectionOptions options);

  void condition(std::int64_t index, std::int64_t rule_id, const oxle::Value& value, bool truth,
                 bool edge) override;
  void sample(std::int64_t index, oxle::EvalContext& ctx, double cash, double equity) override;
  void event(const Json& record) override;
  void admission(std::int64_t index, const oxle::OxleOrderEvent& event, std::string_view status,
                 std::string_view reason) override;
  std::optional<std::string_view> error() const override;
  // `result` holds the run's executionIdentity; `rows` are its candles.
  Json finish(const Json& result, const Json& rows) override;

  std::int64_t capacity() const noexcept { return capacity_; }

 private:
  struct Row {
    std::vector<Json> values;
    std::int64_t unknown = 0;
    Json cash, equity, long_qty, short_qty;
    Json rules = Json::object();
  };
  Json payload(const Json& rows) const;
  // `body` is the payload's tree once it returns (built here).
  PayloadText payload_text(Json& body, const Json& rows, StreamedDeflate* deflating) const;
  void write_payload(TextSink& sink, const Json& rows, const Json& trace) const;

  std::optional<std::string> error_{};
  Json inputs_ = Json::object();
  Json config_{};
  bool finalize_ = true;
  bool recorded_ = false;
  std::function<std::optional<Json>()> condition_trace_{};
  std::int64_t n_ = 0;
  std::int64_t capacity_ = 0;
  SourceMetadata metadata_{};
  Json variables_ = Json::array();  // the recorded ones
  std::vector<std::string> names_{};
  std::int64_t omitted_variables_ = 0;
  std::map<std::int64_t, Row> rows_{};
  std::map<std::int64_t, Json> pending_{};
  Json events_ = Json::array();
  std::int64_t omitted_events_ = 0;
};

}  // namespace vexlo::worker
