/*
 * Tests the profile that counts evaluation steps by source location and time by phase. Charges
 * arrive through visit, either directly or from an EvalBudget inside a SourceProfile scope, and
 * receipt turns them into a sorted, bounded JSON report. Clocks passed in by the tests make the
 * times exact.
 */
#include "oxle/tracing/source_costs.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexlo::oxle {
namespace {

Json origin_at(std::int64_t line, std::int64_t column) {
  return Json{{"sourceId", "script:t"}, {"start", {{"line", line}, {"column", column}}}, {"precision", "expression"}};
}

TEST(SourceCosts, ChargesGoToLocationRowsOrToUnattributed) {
  // The clock stands still, so only the step counts matter here.
  SourceCosts costs("chart", [] { return std::int64_t{0}; });
  ExprPtr a = make_expr(ExprIdent{.name = "a"});
  ExprPtr b = make_expr(ExprIdent{.name = "b"});
  ExprPtr same_start = make_expr(ExprNumber{1.0});
  ExprPtr unbound = make_expr(ExprIdent{.name = "a"});  // equal to `a`, another record
  costs.bind_origins({{a, origin_at(1, 1)}, {b, origin_at(2, 5)}, {same_start, origin_at(1, 1)}});
  costs.visit(nullptr, 7);
  costs.visit(unbound.get(), 2);
  costs.visit(b.get(), 1);
  costs.visit(a.get(), 3);
  costs.visit(same_start.get(), 3);
  const Json r = costs.receipt();
  EXPECT_EQ(r["unattributedBudgetSteps"], 9);
  ASSERT_EQ(r["sourceCosts"].size(), 2U);
  EXPECT_EQ(r["sourceCosts"][0]["origin"]["start"]["line"], 1);
  EXPECT_EQ(r["sourceCosts"][0]["budgetSteps"], 6);
  EXPECT_EQ(r["sourceCosts"][0]["expressionVisits"], 2);
  EXPECT_EQ(r["sourceCosts"][1]["budgetSteps"], 1);
  EXPECT_EQ(r["omittedLocations"], 0);
  EXPECT_EQ(r["kind"], "oxle-source-cost");
  EXPECT_EQ(r["schemaVersion"], 1);
}

TEST(SourceCosts, ReceiptKeepsTheHeaviest128Locations) {
  SourceCosts costs;
  std::vector<ExprPtr> nodes;
  std::vector<std::pair<ExprPtr, Json>> origins;
  for (std::int64_t i = 0; i < 200; ++i) {
    nodes.push_back(make_expr(ExprNumber{static_cast<double>(i)}));
    origins.emplace_back(nodes.back(), origin_at(i + 1, 1));
  }
  costs.bind_origins(origins);
  // Equal steps for the first 100 keep first-charged order; later ones weigh more.
  for (std::size_t i = 0; i < nodes.size(); ++i) costs.visit(nodes[i].get(), i < 100 ? 1 : 2);
  const Json r = costs.receipt();
  EXPECT_EQ(r["sourceCosts"].size(), MAX_SOURCE_COST_ROWS);
  EXPECT_EQ(r["omittedLocations"], 72);
  EXPECT_EQ(r["sourceCosts"][0]["origin"]["start"]["line"], 101);
  EXPECT_EQ(r["sourceCosts"][100]["origin"]["start"]["line"], 1);
  EXPECT_EQ(r["sourceCosts"][127]["origin"]["start"]["line"], 28);
}

TEST(SourceCosts, PhasesAndScope) {
  std::int64_t now = 0;
  SourceCosts costs("historical-broker", [&] { return now; });
  // The clock counts nanoseconds and the receipt milliseconds. compile runs from 0 to 2 ms,
  // evaluate from 2 to 6 because the repeated and the empty stage don't end it, and broker from 6
  // until the receipt at 10.
  now = 2'000'000;
  costs.progress("evaluate");
  now = 5'000'000;
  costs.progress("evaluate");  // the same stage adds nothing
  costs.progress("");
  now = 6'000'000;
  costs.progress("broker");
  now = 10'000'000;
  const Json r = costs.receipt();
  EXPECT_EQ(costs.phase(), "complete");
  EXPECT_EQ(r["phaseMs"], (Json{{"compile", 2.0}, {"evaluate", 4.0}, {"broker", 4.0}}));
  EXPECT_EQ(r["wallMs"], 10.0);
  EXPECT_NE(r["scope"].get<std::string>().find("Instrumented saved historical broker simulation"), std::string::npos);
  now = 20'000'000;
  EXPECT_EQ(costs.receipt()["phaseMs"], r["phaseMs"]);  // a second receipt adds no phase time

  SourceCosts chart;
  const std::string scope = chart.receipt()["scope"].get<std::string>();
  EXPECT_EQ(scope,
            "Actual expression visits and evaluator budget charges; not elapsed-time estimates per source line. "
            "Instrumented chart calculation only, no broker orders. "
            "Phase times include profiling overhead and exclude network, worker startup/input and canvas paint.");
}

TEST(SourceCosts, ScopeIsActiveOnlyInside) {
  EXPECT_EQ(current_profile(), nullptr);
  {
    SourceProfile outer;
    EXPECT_EQ(current_profile(), &outer.costs());
    // The budget finds the active profile by itself. A charge made without a node counts as
    // unattributed.
    EvalBudget budget;
    EXPECT_EQ(budget.profiler(), &outer.costs());
    budget.charge(5);
    EXPECT_EQ(outer.costs().unattributed_steps(), 5);
    try {
      SourceProfile inner;
      EXPECT_EQ(current_profile(), &inner.costs());
      // Unwinding destroys inner, which has to make outer the current profile again.
      throw std::runtime_error("fails");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(current_profile(), &outer.costs());
  }
  EXPECT_EQ(current_profile(), nullptr);
}

}  // namespace
}  // namespace vexlo::oxle
