// The strategy-diagnostics counters and the reason table of their receipt.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "backtest/oxle/captures.h"
#include "oxle/core/nodes.h"
#include "worker/capture/strategy_diagnostics.h"

using namespace vexlo;
using namespace vexlo::worker;

namespace {

// Builds small rule programs, feeds condition readings and entry decisions into
// StrategyDiagnostics by hand, and checks the JSON receipt that comes out. No strategy is run: the
// tests call condition, entry and set_execution_index themselves, then hand receipt a made-up
// result. Rules are addressed by their position in the program, so the action list given to
// program_with decides which rule ids are entries. The last test sends the same bars to two
// instances by two routes and demands identical receipts.
oxle::OxleProgram program_with(const std::vector<std::string>& actions) {
  oxle::OxleProgram program;
  std::int64_t line = 10;
  for (const auto& action : actions) {
    oxle::OxleOrderRule rule;
    rule.action = action;
    rule.side = "long";
    rule.condition = oxle::make_expr(oxle::ExprBinary{
        .op = ">", .left = oxle::make_expr(oxle::ExprIdent{.name = "close", .line = line++, .col = 4}),
        .right = oxle::make_expr(oxle::ExprNumber{1.0})});
    program.execute.push_back(rule);
  }
  return program;
}

// The trades are empty objects because their number is all these tests vary.
Json with_trades(int n) {
  Json trades = Json::array();
  for (int i = 0; i < n; ++i) trades.push_back(Json::object());
  return Json{{"trades", trades}};
}

TEST(StrategyDiagnostics, ReasonTable) {
  const oxle::OxleOrderEvent event{};
  struct Case {
    const char* name;
    std::vector<std::string> actions;
    std::function<void(StrategyDiagnostics&)> feed;
    int trades;
    std::string reason;
  };
  // The rows differ in how far an entry got. A closed trade decides the reason even though its row
  // feeds no trigger; a fill, a trigger with a blocked attempt and a trigger without an attempt
  // each give another reason.
  const std::vector<Case> cases = {
      {"closed trade wins", {"enter"}, [](StrategyDiagnostics&) {}, 1, "closed-trades-recorded"},
      {"filled without close", {"enter"}, [&](StrategyDiagnostics& d) { d.entry(event, "filled", "entry_admitted"); }, 0,
       "entries-filled-no-closed-trade"},
      {"exits only", {"exit", "protect"}, [](StrategyDiagnostics& d) { d.condition(0, false, true, true); }, 0,
       "no-entry-rules"},
      {"all nulls",
       {"enter"},
       [](StrategyDiagnostics& d) {
         // The second argument marks a null reading. 500 evaluations that were all null must be
         // told apart from a rule that was never evaluated, which is the next row.
         for (int i = 0; i < 500; ++i) d.condition(0, true, false, false);
       },
       0, "entry-conditions-unresolved"},
      {"never evaluated", {"enter"}, [](StrategyDiagnostics&) {}, 0, "no-entry-triggers"},
      {"attempts blocked",
       {"enter"},
       [&](StrategyDiagnostics& d) {
         d.condition(0, false, true, true);
         d.entry(event, "deferred", "max_open_positions");
       },
       0, "entry-admission-blocked"},
      {"triggers without attempts", {"enter"}, [](StrategyDiagnostics& d) { d.condition(0, false, true, true); }, 0,
       "entry-orders-unfilled-or-unexecutable"},
  };
  for (const auto& c : cases) {
    StrategyDiagnostics d(program_with(c.actions));
    c.feed(d);
    EXPECT_EQ(d.receipt(with_trades(c.trades), 0, 0)["reason"], c.reason) << c.name;
  }
}

TEST(StrategyDiagnostics, ReceiptCountsRulesAndDecisions) {
  // 70 rules against a listing of 64 leave 6 omitted. Rule 1 becomes an exit, so the entry sums
  // have something to skip.
  std::vector<std::string> actions(70, "enter");
  actions[1] = "exit";
  StrategyDiagnostics d(program_with(actions));
  std::vector<Json> relayed;
  d.set_admission_hook([&](std::int64_t index, const oxle::OxleOrderEvent&, std::string_view status, std::string_view reason) {
    // Status and reason arrive as views, so they are copied into strings before being kept beyond
    // the call.
    relayed.push_back(Json{index, std::string(status), std::string(reason)});
  });
  d.set_execution_index(7);
  // Rule 0 adds one true and one null evaluation and rule 69 one true one, which makes 3
  // evaluations, 2 triggers and 1 null in the entry sums.
  d.condition(0, false, true, true);
  d.condition(0, true, false, false);
  d.condition(1, false, true, true);   // an exit rule: not in the entry sums
  d.condition(69, false, true, true);  // beyond the listed 64, still summed
  const oxle::OxleOrderEvent event{};
  // Decisions with the same status and reason share a row, so three calls make two rows. The
  // cancelled row is expected first although a deferral was fed before it.
  d.entry(event, "deferred", "max_open_positions");
  d.entry(event, "cancelled", "minimum_reward_risk");
  d.entry(event, "deferred", "max_open_positions");
  const Json r = d.receipt(Json{{"trades", Json::array()},
                                {"executionIdentity", {{"sourceSha256", "s"}, {"engineSha256", "e"}, {"other", 1}}}},
                           2, 3);
  EXPECT_EQ(r["schemaVersion"], 1);
  EXPECT_EQ(r["kind"], "oxle-strategy-diagnostics");
  // Comparing the text fixes the key order as well as the content, and shows that the additional
  // identity key is dropped.
  EXPECT_EQ(r["identity"].dump(), R"({"engineSha256":"e","sourceSha256":"s"})");
  EXPECT_EQ(r["entryTriggers"], 2);
  EXPECT_EQ(r["entryConditionEvaluations"], 3);
  EXPECT_EQ(r["entryConditionNulls"], 1);
  EXPECT_EQ(r["entryAttempts"], 3);
  EXPECT_EQ(r["entryFills"], 0);
  EXPECT_EQ(r["droppedFinalBarSignals"], 2);
  EXPECT_EQ(r["remainingPriceOrders"], 3);
  EXPECT_EQ(r["totalRules"], 70);
  EXPECT_EQ(r["rules"].size(), 64u);
  EXPECT_EQ(r["omittedRules"], 6);
  EXPECT_EQ(r["rules"][0].dump(),
            R"({"ruleId":0,"action":"enter","side":"long","line":10,"column":4,"conditionEvaluations":2,)"
            R"("conditionTrue":1,"conditionNull":1,"edgeTriggers":1})");
  EXPECT_EQ(r["entryDecisions"].dump(),
            R"([{"status":"cancelled","reason":"minimum_reward_risk","count":1},)"
            R"({"status":"deferred","reason":"max_open_positions","count":2}])");
  EXPECT_EQ(relayed.size(), 3u);
  EXPECT_EQ(relayed[0], Json({7, "deferred", "max_open_positions"}));
  EXPECT_EQ(r["reason"], "entry-admission-blocked");
}

// Quiet bars counted at once leave the counters, the execution index an
// entry is relayed with, and so the receipt, that the calls one by one leave:
// readings with nulls and truths, a first bar with and without its index, a
// single bar, and more readings than the program has rules.
TEST(StrategyDiagnostics, QuietBarsCountAsTheirCallsOneByOne) {
  using backtest::oxle_driver::DiagnosticsCapture;
  using backtest::oxle_driver::RULE_NULL_BIT;
  using backtest::oxle_driver::RULE_TRUE_BIT;
  const std::vector<std::uint8_t> entry_bits = {0, RULE_TRUE_BIT, RULE_NULL_BIT, RULE_TRUE_BIT, 0, RULE_TRUE_BIT, 0};
  const std::vector<std::uint8_t> exit_bits = {RULE_TRUE_BIT, RULE_TRUE_BIT, 0, RULE_NULL_BIT, RULE_NULL_BIT, 0, 0};
  const std::vector<std::uint8_t> extra_bits(7, RULE_TRUE_BIT);
  // Indexed by rule, then by bar. The third column has no matching rule in the two-rule program
  // below.
  const std::vector<const std::uint8_t*> readings = {entry_bits.data(), exit_bits.data(), extra_bits.data()};
  // Covers the bars from first up to but not including end: {0, 7} takes all seven readings, {4,
  // 4} takes none.
  struct Stretch {
    std::int64_t first;
    std::int64_t end;
    bool index_first;
  };
  const std::vector<std::vector<Stretch>> cases = {
      {{0, 7, true}}, {{1, 5, false}}, {{2, 3, false}}, {{2, 3, true}}, {{2, 3, true}, {3, 6, false}}, {{4, 4, true}}};
  for (const auto& stretches : cases) {
    const oxle::OxleProgram program = program_with({"enter", "exit"});
    StrategyDiagnostics bulk(program);
    StrategyDiagnostics single(program);
    std::vector<std::int64_t> relayed;
    for (StrategyDiagnostics* d : {&bulk, &single}) {
      d->set_admission_hook([&](std::int64_t index, const oxle::OxleOrderEvent&, std::string_view, std::string_view) {
        // Both instances push into this vector, so relayed[0] belongs to bulk, whose entry is
        // called first.
        relayed.push_back(index);
      });
      // The stretches use bars 0 to 6, so a negative start value cannot be mistaken for a bar's
      // index.
      d->set_execution_index(-5);
    }
    for (const Stretch& s : stretches) {
      bulk.quiet_bars(s.first, s.end, s.index_first, readings);
      // The qualified name switches off virtual dispatch, so single runs the base class's
      // quiet_bars. A plain call would compare the StrategyDiagnostics version with itself.
      single.DiagnosticsCapture::quiet_bars(s.first, s.end, s.index_first, readings);
    }
    const oxle::OxleOrderEvent event{};
    // An entry brings the current execution index out through the hook, so a wrong index left
    // behind by quiet_bars shows up here.
    bulk.entry(event, "filled", "");
    single.entry(event, "filled", "");
    ASSERT_EQ(relayed.size(), 2u);
    EXPECT_EQ(relayed[0], relayed[1]);
    EXPECT_EQ(bulk.receipt(with_trades(1), 0, 0).dump(), single.receipt(with_trades(1), 0, 0).dump());
  }
}

}  // namespace
