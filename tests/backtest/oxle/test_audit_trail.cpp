// The run's audit records (the account snapshot, details, exact forms,
// delivery to the callback and the inspection) and the reference decision that
// audits itself and rebuilds the panels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../book/book_fixtures.h"
#include "backtest/oxle/audit_trail.h"
#include "backtest/oxle/order_application.h"
#include "backtest/oxle/order_events.h"
#include "backtest/oxle/reference_decision.h"
#include "order_fixtures.h"

namespace vexlo::backtest::oxle_driver::testing {
namespace {

using book::testing::add_leg;

// The closes in these tests stay near 100, so the rule's threshold is never reached and no order
// comes from the script. The records checked are then the ones a test emits itself.
const std::string IDLE = R"(script(name='I', kind=strategy, version=1)
bar:
trade(when=close > 100000, enter=long)
)";

// Comparing the result with a vector checks the order of the keys as well as their presence, so a
// field that moves within the record fails the test too.
std::vector<std::string> keys_of(const Json& record) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  return keys;
}

class AuditTrail : public OxleDriverTest {};

TEST_F(AuditTrail, RecordCarriesTheAccountAtTheMarkAndTheDetailsLast) {
  const Json rows = closes({100, 101, 102});
  const BacktestConfig cfg = config_with(Json{{"hedging_enabled", true}});
  const Json strategy = payload(IDLE);
  std::vector<Json> records;
  const auto run = audited_run<double>(rows, cfg, strategy, records);
  book::RunCells<double>& cells = run->cells;
  // The legs go straight into the cells, without a fill, so no record is emitted and no fee is
  // charged before the call under test. Long and short are open together, which is why both
  // quantities show up in the snapshot.
  add_leg<double>(cells.short_pos, {.qty = 2.0, .price = 100.0}, cells.eps);
  add_leg<double>(cells.long_pos, {.qty = 1.0, .price = 80.0}, cells.eps);
  cells.total_fees = 1.25;

  // The detail says 91 while the call marks at 90, so the test can tell them apart. Equity has to
  // come from the call's mark: at 91 the legs would add 18 and 11, giving 10029 instead of 10030.
  const book::AuditDetail<double> details[] = {{"markPrice", 91.0}, {"note", std::string_view("x")}};
  emit_audit<double>(*run, "funding", 2, 90.0, details);
  ASSERT_EQ(records.size(), 1U);
  const Json& r = records[0];
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"sequence", "kind", "barIndex", "time", "markPrice", "cash",
                                                  "equity", "longQty", "shortQty", "totalFees", "totalFunding",
                                                  "note"}));
  EXPECT_EQ(r["markPrice"], 91.0);  // the detail replaces the base value in place
  // Bar index 2 maps to the time of the third row; the rows are an hour apart and start at 0.
  EXPECT_EQ(r["time"], 2 * HOUR_MS);
  // The short of 2 from 100 marked at 90 adds 20, the long of 1 from 80 adds 10.
  EXPECT_EQ(r["equity"], 10000.0 + 20.0 + 10.0);
  EXPECT_EQ(r["shortQty"], 2.0);
  EXPECT_EQ(r["longQty"], 1.0);
  EXPECT_EQ(r["totalFees"], 1.25);
  EXPECT_FALSE(r.contains("exactFinancial"));
  EXPECT_FALSE(r.contains("barTime"));
}

// Notes the kind of each record it is handed. The list belongs to the factory, so it can still be
// read whatever happens to the capture; the pointer must be set before the first event arrives, as
// event() does not check it.
struct Inspection final : InspectionCapture {
  void event(const Json& record) override { kinds->push_back(record["kind"].get<std::string>()); }
  // A value here means the inspection has stopped, and the run then builds no more records for it.
  std::optional<std::string_view> error() const override {
    return failed ? std::optional<std::string_view>("stopped") : std::nullopt;
  }
  std::vector<std::string>* kinds = nullptr;
  bool failed = false;
};
struct InspectionCaptures final : CaptureFactory {
  std::unique_ptr<InspectionCapture> inspection(const InspectionRequest&, DiagnosticsCapture&) const override {
    auto capture = std::make_unique<Inspection>();
    capture->kinds = &kinds;
    capture->failed = failed;
    return capture;
  }
  // Mutable because inspection() is const, yet the capture it returns has to append to this list.
  mutable std::vector<std::string> kinds;
  bool failed = false;
};

// No audit callback is set in the arguments, so the inspection is the one consumer and decides
// which kinds are worth building.
TEST_F(AuditTrail, WithoutACallbackOnlyTheInspectionsKindsAreBuilt) {
  const Json rows = closes({100, 101, 102});
  const BacktestConfig cfg = config_with(Json::object());
  const Json strategy = payload(IDLE);
  {
    auto captures = std::make_shared<InspectionCaptures>();
    OxleBacktestArgs args{.cfg = cfg, .strategy = strategy, .capture_inspection = true};
    const auto run = open_oxle_run<double>(rows, args, {.captures = captures});
    // Five kinds are emitted and two get through. The sequence ends at 2, not 5, so a skipped kind
    // uses up no number and the delivered records stay gapless.
    for (const char* kind : {"signal", "fill", "funding", "sizing", "bar_close"}) emit_audit<double>(*run, kind, 1, 101.0);
    EXPECT_EQ(captures->kinds, (std::vector<std::string>{"fill", "sizing"}));
    EXPECT_EQ(run->audit_sequence, 2);
  }
  {  // a stopped inspection builds nothing, but a recorded fill still moves last_fill_seen
    auto captures = std::make_shared<InspectionCaptures>();
    captures->failed = true;
    OxleBacktestArgs args{.cfg = cfg, .strategy = strategy, .capture_inspection = true};
    const auto run = open_oxle_run<double>(rows, args, {.captures = captures});
    // The two times differ so the check below shows which one counts: last_fill_seen takes the
    // observation's time, 9000, and not its exchangeTime, 8000.
    run->observation = Json{{"id", "o"}, {"time", 9000}, {"exchangeTime", 8000}, {"final", true}};
    emit_audit<double>(*run, "fill", 1, 101.0);
    EXPECT_TRUE(captures->kinds.empty());
    EXPECT_EQ(run->audit_sequence, 0);
    EXPECT_EQ(run->last_fill_seen, 9000);
  }
}

TEST_F(AuditTrail, ExactProfileAddsTheExactForms) {
  const Json rows = closes({100, 101, 102});
  const BacktestConfig cfg = config_with(Json{{"arithmetic_profile", "decimal-origin-rational-1"}});
  const Json strategy = payload(IDLE);
  std::vector<Json> records;
  const auto run = audited_run<Exact>(rows, cfg, strategy, records);
  // One tenth has no finite binary form, so this value shows that the ratio is kept in
  // exactFinancial while the plain field carries the nearest double.
  run->cells.cash = Exact(1) / Exact(10);
  // The detail below holds a pointer to this node, so it must live until emit_audit has returned.
  const ExactNode admitted(Exact(3) / Exact(4));
  // One detail of each form: text, a number held by value and a number behind a node. Exact(0.3)
  // becomes 3/10, the decimal reading of the double, rather than its binary fraction with a power
  // of two below the line.
  const book::AuditDetail<Exact> details[] = {
      {"side", std::string_view("long")}, {"fee", Exact(0.3)}, {"admittedQuantity", &admitted}};
  emit_audit<Exact>(*run, "sizing", 1, Exact(101.5), details);
  ASSERT_EQ(records.size(), 1U);
  const Json& r = records[0];
  EXPECT_EQ(r["cash"], 0.1);
  EXPECT_EQ(r["admittedQuantity"], 0.75);
  EXPECT_EQ(r["arithmeticProfile"], "decimal-origin-rational-1");
  const Json& exact = r["exactFinancial"];
  EXPECT_EQ(exact["cash"], (Json{{"numerator", "1"}, {"denominator", "10"}}));
  EXPECT_EQ(exact["markPrice"], (Json{{"numerator", "203"}, {"denominator", "2"}}));
  EXPECT_EQ(exact["fee"], (Json{{"numerator", "3"}, {"denominator", "10"}}));
  EXPECT_EQ(exact["admittedQuantity"], (Json{{"numerator", "3"}, {"denominator", "4"}}));
  // The base amounts come first and the numeric details follow in the order given. Text such as
  // the side has no exact form and is left out.
  EXPECT_EQ(keys_of(exact), (std::vector<std::string>{"markPrice", "cash", "equity", "longQty", "shortQty",
                                                      "totalFees", "totalFunding", "fee", "admittedQuantity"}));
  EXPECT_FALSE(exact.contains("side"));

  // An entry transaction's corrections reach the exact forms as well.
  run->hold_audits();
  const book::AuditDetail<Exact> fill[] = {{"quantity", Exact(2)}, {"fee", Exact(0.5)}};
  emit_audit<Exact>(*run, "fill", 1, Exact(101), fill);
  auto quarter_fee = [](book::HeldAudit<Exact>& held) { held.fee = Exact(0.25); };
  run->adjust_held_audits(quarter_fee);
  run->release_audits(true);
  ASSERT_EQ(records.size(), 2U);
  EXPECT_EQ(records[1]["fee"], 0.25);
  EXPECT_EQ(records[1]["exactFinancial"]["fee"], (Json{{"numerator", "1"}, {"denominator", "4"}}));
}

// Rule evaluation and fills over a few bars twice: the same records both times.
TEST_F(AuditTrail, TwoRunsOverTheSameInputsGiveTheSameRecords) {
  // With these closes the first condition turns true at bar 1 and the second at bar 3, and both
  // stay true to the end. Two fills in all therefore also show that a rule acts on the change to
  // true: the entry does not open again at bar 4.
  const std::string code = R"(script(name='T', kind=strategy, version=1)
bar:
trade(when=close > 101, enter=long)
trade(when=close > 103, exit=long)
)";
  const Json rows = closes({100, 102, 103, 104, 105});
  const BacktestConfig cfg = config_with(Json{{"commission_pct", 0.1}});
  const Json strategy = payload(code);
  // Each call opens a fresh run and shares nothing but the constant inputs, so a difference
  // between the two lists would mean hidden state or an unstable order.
  const auto trail = [&] {
    std::vector<Json> records;
    const auto run = audited_run<double>(rows, cfg, strategy, records);
    std::vector<oxle::OxleOrderEvent> events;
    for (std::int64_t i = 0; i < 5; ++i) {
      const double close = rows[static_cast<std::size_t>(i)]["close"].get<double>();
      _runtime_events_for_bar(*run, i, close, events);
      std::vector<PendingOxleEvent<double>> batch;
      // The events are turned into pending ones, against the run as it stands before any of this
      // bar's fills, and applied afterwards as one batch.
      for (const auto& e : events) batch.push_back(_snapshot_pending_event(*run, i, e));
      apply_events<double>(*run, batch, close, i * HOUR_MS, i);
      emit_audit<double>(*run, "bar_close", i, close);
    }
    return records;
  };
  const std::vector<Json> first = trail();
  EXPECT_EQ(first, trail());
  std::vector<std::string> kinds;
  for (const Json& r : first) {
    // The numbers start at 0 and rise by one across all kinds, so the count of records seen so far
    // is the next sequence.
    EXPECT_EQ(r["sequence"], static_cast<std::int64_t>(kinds.size()));
    kinds.push_back(r["kind"].get<std::string>());
  }
  EXPECT_EQ(of_kind(first, "fill").size(), 2U);  // the entry at bar 1, the exit at bar 3
  EXPECT_EQ(of_kind(first, "bar_close").size(), 5U);
}

// The cell is written on each decision, which gives the run a reference state to commit or
// preview, while the trade threshold of 1000 is out of reach and keeps orders out of the way.
const std::string REFERENCE = R"(script(name='R', kind=strategy, version=2, references="bar-cells-1")
panel p:
  metric last = close
  status up = close > 101
keep cell = ref_cell(0)
onbar:
q = position_qty(long)
ref_write(cell, q)
trade(when=close > 1000, enter=long)
)";

TEST_F(AuditTrail, ReferenceDecisionsAuditUnlessWarmingUpAndRebuildThePanels) {
  const Json rows = closes({100, 101, 102, 103});
  const BacktestConfig cfg = config_with(Json::object());
  const Json strategy = payload(REFERENCE);
  std::vector<Json> records;
  const auto run = audited_run<double>(rows, cfg, strategy, records);
  ASSERT_TRUE(run->strategy.broker_references);
  // Looks the value up from the run on each call, because a decision rebuilds the panels and a
  // reference kept from before could dangle.
  const auto metric = [&] { return run->panels.at(0).at("metrics").as_list().at(0).as_map().at("value"); };

  // Warm-up: both states and the panels move, nothing is audited.
  _reference_decision(*run, 0, 100.0, true, true);
  EXPECT_TRUE(records.empty());
  EXPECT_TRUE(run->reference_state.is_object());
  EXPECT_EQ(run->reference_committed_state, run->reference_state);
  EXPECT_EQ(metric(), oxle::Value(100.0));

  // A forming decision previews; the committed state stays.
  const Json committed = run->reference_committed_state;
  _reference_decision(*run, 1, 101.0, false);
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0]["kind"], "reference_preview");
  EXPECT_EQ(records[0]["phase"], "close-decision-before-orders");
  EXPECT_EQ(records[0]["state"], run->reference_state);
  EXPECT_TRUE(records[0]["state"].is_object());
  EXPECT_EQ(run->reference_committed_state, committed);
  EXPECT_EQ(metric(), oxle::Value(101.0));

  // The rule evaluation takes the final decision before the rules.
  _runtime_events_for_bar(*run, 2, 102.0);
  ASSERT_EQ(records.size(), 3U);
  EXPECT_EQ(records[1]["kind"], "reference_commit");
  EXPECT_EQ(records[2]["kind"], "signal");
  EXPECT_EQ(run->reference_committed_state, run->reference_state);
  const oxle::ValueMap& status = run->panels.at(0).at("statuses").as_list().at(0).as_map();
  EXPECT_EQ(status.at("key"), oxle::Value("up"));
  EXPECT_EQ(status.at("value"), oxle::Value(true));
}

TEST_F(AuditTrail, ReferenceProgramWithoutPanelsLeavesNone) {
  std::string code = REFERENCE;
  // Cuts from the panel's heading up to the keep line, so both panel entries go and the rest of
  // the script keeps its line structure.
  code.erase(code.find("panel p:"), code.find("keep cell") - code.find("panel p:"));
  const Json rows = closes({100, 101});
  const BacktestConfig cfg = config_with(Json::object());
  const Json strategy = payload(code);
  const auto run = open_run<double>(rows, cfg, strategy);
  _reference_decision(*run, 0, 100.0);
  EXPECT_TRUE(run->panels.empty());
}

}  // namespace
}  // namespace vexlo::backtest::oxle_driver::testing
