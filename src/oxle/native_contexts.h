#pragma once
// Native timeframe contexts: the candles a plain htf call needs when the chart
// cannot supply its clock (a timeframe that is no whole multiple of the chart
// interval, such as "1H" on a 45-minute chart). They ride under the reserved
// stream names "_vexlo_native_<ms>".
//
// native_requests plans, from the parsed program alone, which native clocks a
// run needs and how much warmup each needs; the application then prepares the
// data (the contexts library) and the evaluation registers what was supplied
// through native_context_registrar().
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "oxle/core/value.h"
#include "oxle/eval/contexts/native_names.h"
#include "oxle/eval/program/native_registration.h"
#include "oxle/syntax/program.h"

namespace vexlo::oxle {

// Source candles of one native context, warmup included.
inline constexpr std::int64_t NATIVE_MAX_ROWS = 100000;
// Node visits of one planning pass, and history computations of the same pass.
inline constexpr std::int64_t NATIVE_MAX_PLAN_WORK = 20000;
// Warmup is capped one past the row bound: enough to refuse, never to overflow.
inline constexpr std::int64_t NATIVE_WARMUP_CAP = NATIVE_MAX_ROWS + 1;
inline constexpr int NATIVE_LITERAL_DEPTH = 32;
inline constexpr std::int64_t NATIVE_MINUTE_MS = 60000;

struct NativeRequest {
  std::int64_t step = 0;  // the requested clock in milliseconds
  std::string bar;        // frame_text(step)
  std::int64_t warmup = 0;  // requested-clock bars of history, at most NATIVE_WARMUP_CAP
  std::string key;        // native_key(step)

  friend bool operator==(const NativeRequest&, const NativeRequest&) = default;
};

// The native clocks a version-2 program needs on a chart of `chart_ms`
// (nothing when unknown), ascending by step; `inputs` are the validated input
// values. Only plain htf calls with a literal timeframe count, and only
// branches that a literal condition does not rule out. OxleError for a
// non-minute native clock, a dynamic look-back inside one, or planning past
// NATIVE_MAX_PLAN_WORK.
std::vector<NativeRequest> native_requests(const OxleProgram& program, const ValueMap& inputs,
                                           std::optional<std::int64_t> chart_ms);

// Validates supplied native contexts (whole-minute clock, envelope rules, a
// source interval that divides the clock, explicit identity) and registers
// them as data contexts. Stateless; lives for the process.
const NativeContextRegistrar& native_context_registrar();

}  // namespace vexlo::oxle
