#pragma once
// The source cost profile of one calculation: which source locations consumed
// the evaluation work. It observes the charges the evaluation budget already
// makes (CostProfile::visit) and adds each one to the row of the charged
// expression's source origin; nothing is estimated and nothing computed changes.
//
//   SourceProfile profile("chart");                   // active on this thread until it ends
//   profile.costs().bind_origins(origins);            // (record, origin) pairs of the executing program
//   evaluate_oxle(...);                               // budgets made meanwhile report to it
//   Json receipt = profile.costs().receipt();
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json.h"
#include "oxle/core/budget.h"
#include "oxle/core/nodes.h"
#include "oxle/syntax/program.h"

namespace vexlo::oxle {

inline constexpr std::string_view SOURCE_COST_KIND = "oxle-source-cost";
inline constexpr std::size_t MAX_SOURCE_COST_ROWS = 128;
inline constexpr std::string_view CALCULATION_CHART = "chart";
inline constexpr std::string_view CALCULATION_HISTORICAL_BROKER = "historical-broker";

class SourceCosts final : public CostProfile {
 public:
  // Monotonic nanoseconds; tests inject their own.
  using Clock = std::function<std::int64_t()>;

  explicit SourceCosts(std::string calculation = std::string(CALCULATION_CHART), Clock clock = {});
  ~SourceCosts() = default;
  SourceCosts(const SourceCosts&) = delete;
  SourceCosts& operator=(const SourceCosts&) = delete;

  // Attaches the origins of a program's inspection manifest (the decoded map
  // of its source) to the executing program's records: every "Expr" node whose
  // path resolves on `program`; one that does not resolve is skipped.
  void bind(const OxleProgram& program, const Json& manifest);

  // Attaches origins (origin records with sourceId, start.line and
  // start.column) to the records of the executing program. Each record is held,
  // so only that very record ever matches; a later pair for the same record wins.
  void bind_origins(const std::vector<std::pair<ExprPtr, Json>>& origins);

  // One lookup per charge: a mapped record's location row gets the steps and a
  // visit; anything else counts as unattributed.
  void visit(const ExprNode* node, std::int64_t steps) override;

  // Closes the running phase when `stage` is a new, non-empty name.
  void progress(std::string_view stage);

  // Closes the phase with "complete" and returns the receipt: rows by
  // descending steps (first-charged first among equals), at most 128.
  Json receipt();

  const std::string& calculation() const noexcept { return calculation_; }
  const std::string& phase() const noexcept { return phase_; }
  std::int64_t unattributed_steps() const noexcept { return unmapped_; }

 private:
  struct Mapped {
    ExprPtr record;
    Json origin;
    std::string location;  // sourceId, start line and column
    std::int64_t row = -1; // index into rows_ once charged
  };
  struct Row {
    Json origin;
    std::int64_t budget_steps = 0;
    std::int64_t expression_visits = 0;
  };

  std::int64_t now() const;

  std::string calculation_;
  Clock clock_;
  std::unordered_map<const ExprNode*, Mapped> origins_;
  std::unordered_map<std::string, std::int64_t> row_of_location_;
  std::vector<Row> rows_;
  std::int64_t unmapped_ = 0;
  std::vector<std::pair<std::string, std::int64_t>> phases_;  // name -> nanoseconds, first-seen order
  std::int64_t started_ = 0;
  std::int64_t last_ = 0;
  std::string phase_ = "compile";
};

// Makes a fresh SourceCosts the active profile of this thread for the scope's
// life (the run budgets made meanwhile capture it), restoring the previous one
// at the end, also on an exception.
class [[nodiscard]] SourceProfile {
 public:
  explicit SourceProfile(std::string calculation = std::string(CALCULATION_CHART), SourceCosts::Clock clock = {})
      : costs_(std::move(calculation), std::move(clock)), scope_(&costs_) {}
  SourceCosts& costs() noexcept { return costs_; }

 private:
  SourceCosts costs_;
  ProfileScope scope_;
};

}  // namespace vexlo::oxle
