#pragma once
// Appending closed bars cheaply for causal, scalar-only version-2 programs:
// derives that are arithmetic over the current bar's candle fields, the inputs
// and earlier derives. The cache evaluates only the new bars over the stored
// result of a verified prefix; every other program, and every call it cannot
// prove safe, is a full evaluate_oxle.
//
// One cache belongs to one replay session, which serialises its calls; it has
// no lock. Nothing of it is ever serialised: a restored session starts empty.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "oxle/core/value.h"
#include "oxle/eval/program/program_eval.h"
#include "oxle/syntax/program.h"

namespace vexlo::oxle {

inline constexpr std::int64_t SCALAR_APPEND_MAX_WEIGHT = 512;
inline constexpr std::string_view SCALAR_APPEND_PROFILE = "scalar-append-1";

// The expression nodes the program's derives count for one bar when the program
// qualifies (version "2", "causal-1", no references; derives alone, each one
// name assigned once, over literals, inputs, candle fields, "__closed__" and
// earlier derives with unary and binary operators; at most 512 nodes), else
// nothing.
std::optional<std::int64_t> scalar_contract(const OxleProgram& program);

class ScalarAppendCache {
 public:
  // `engine`: the engine identity the cache key includes.
  explicit ScalarAppendCache(nlohmann::ordered_json engine = nullptr);
  ~ScalarAppendCache();
  ScalarAppendCache(const ScalarAppendCache&) = delete;
  ScalarAppendCache& operator=(const ScalarAppendCache&) = delete;

  // The result evaluate_oxle gives for (program, rows, inputs, contexts as the
  // stream candles), bit for bit. `rows` is the whole candle list, oldest
  // first. Errors propagate as in a full evaluation and leave the state as it
  // was.
  OxleEvalResult evaluate(const OxleProgram& program, const ValueList& rows, const Value& inputs = {},
                          const Value& contexts = {}, const EvalControl& control = {});

  // The last call: {path "reconstruction", evaluatedBars, qualified} or
  // {path "scalar-append-1", evaluatedBars, reusedBars, qualified true};
  // {path "reconstruction", evaluatedBars 0} before the first.
  const ValueMap& diagnostics() const noexcept { return diagnostics_; }
  // The rows the stored state covers, 0 without one.
  std::size_t covered() const noexcept;

 private:
  struct State;
  nlohmann::ordered_json engine_;
  std::unique_ptr<State> state_;
  ValueMap diagnostics_;
};

}  // namespace vexlo::oxle
