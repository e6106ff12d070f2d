#pragma once
// What the replay store reads of a session engine of any family, and the
// progress and cancellation callback the engines hand to the evaluator.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/json.h"
#include "oxle/eval/program/program_eval.h"

namespace vexlo::replay {

// (stage, done, total), each possibly absent; an error it raises ends the call
// and the session keeps its previous state.
using ReplayControl = oxle::EvalControl;

class ReplaySession {
 public:
  virtual ~ReplaySession() = default;
  // The sequence of the last accepted event; -1 before the first.
  virtual std::int64_t sequence() const noexcept = 0;
  // A JSON record from which the family rebuilds the session.
  virtual Json checkpoint() const = 0;
  // The optimisation profile, "reconstruct" when the family has none.
  virtual std::string optimization() const { return "reconstruct"; }
  // The append cache's diagnostics record, when receipts carry one.
  virtual std::optional<Json> append_diagnostics() const { return std::nullopt; }
};

}  // namespace vexlo::replay
