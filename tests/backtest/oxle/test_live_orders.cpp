// Resting limit and stop orders bar by bar: activation, the fill price rule,
// cancellation from the bar after activation, expiry, exits, deferred entries
// and the failure wording.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../book/book_fixtures.h"
#include "backtest/oxle/live_orders.h"
#include "backtest/oxle/order_application.h"
#include "backtest/oxle/order_queues.h"
#include "oxle/core/errors.h"
#include "oxle/eval/core/eval_context.h"
#include "order_fixtures.h"

namespace vexlo::backtest::oxle_driver::testing {
namespace {

using book::testing::add_leg;

// Rule 0 carries a cancel-when expression that is always true.
const std::string RESTING = R"(script(name='L', kind=strategy, version=1)
bar:
trade(when=close > 100000, enter=long, order=limit, price=1, cancel_when=close > 0)
)";

// Each test of the suite runs twice, once per number type. The rows, strategy and config are
// members so that they outlive the run, which a test holds in a local. A second open() destroys
// the config of the first, so the loops declare their run inside the body and drop it before
// opening the next.
template <RunNumber N>
class LiveOrders : public OxleDriverTest {
 protected:
  std::unique_ptr<OxleRun<N>> open(const Json& overrides = Json::object()) {
    Json fields = Json::object();
    // The arithmetic profile has to agree with N. It is set before the overrides are copied in, so
    // a test that names the same key wins.
    if constexpr (std::same_as<N, Exact>) fields["arithmetic_profile"] = "decimal-origin-rational-1";
    for (const auto& [key, value] : overrides.items()) fields[key] = value;
    cfg_ = std::make_unique<BacktestConfig>(config_with(fields));
    return open_run<N>(rows_, *cfg_, strategy_);
  }
  // A bar that trades nothing resting near 100.
  static void quiet_bar(OxleRun<N>& run, std::int64_t i) {
    // With a low of 199, a buy limit at 100 or at 1 is out of reach, so whatever leaves the list
    // in this call left by expiry or cancellation. The index also gives the time, one hour per
    // bar.
    _process_live_pending_orders<N>(run, N(200.0), N(201.0), N(199.0), HOUR_MS * i, i);
  }

  // Every close lies above 0 and below 100000: the rule's cancel_when holds at each bar while its
  // own condition does not, so the orders in the list are those a test puts there.
  Json rows_ = closes({100, 101, 102, 103, 104, 105, 106});
  Json strategy_ = payload(RESTING);
  std::unique_ptr<BacktestConfig> cfg_;
};

using NumberTypes = ::testing::Types<double, Exact>;
TYPED_TEST_SUITE(LiveOrders, NumberTypes);

// Puts one order into a fresh run, plays bar 1 and checks both ends: a fill must open a leg and
// empty the list, and no fill must leave both as they were.
TYPED_TEST(LiveOrders, FillPriceRule) {
  using N = TypeParam;
  struct Case {
    std::string label;
    EventSpec order;
    std::array<double, 3> bar;  // open, high, low
    std::optional<double> fill;
  };
  // An open already past the trigger price is the fill price, else the trigger itself. A buy limit
  // at 100 fills at 95 when the bar opens there, and at 100 when it opens at 105 and dips to 99.
  // For the sell stop the same rule gives the worse price, 97. An order without a price does not
  // trade, yet it is not dropped either.
  const std::vector<Case> cases = {
      {"buy limit, open below", {.order_type = "limit", .price = 100.0}, {95, 96, 94}, 95.0},
      {"buy limit, touched", {.order_type = "limit", .price = 100.0}, {105, 106, 99}, 100.0},
      {"buy limit, not reached", {.order_type = "limit", .price = 100.0}, {105, 106, 101}, std::nullopt},
      {"sell stop, open below", {.side = "short", .order_type = "stop", .price = 100.0}, {97, 98, 96}, 97.0},
      {"buy stop, touched", {.order_type = "stop", .price = 100.0}, {98, 101, 97}, 100.0},
      {"no trigger price", {.order_type = "limit"}, {95, 96, 94}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto run = this->open();
    _replace_live_pending_order(*run, LivePendingOxleOrder{1, 0, order_event(c.order)});
    const auto [o, h, l] = c.bar;
    _process_live_pending_orders<N>(*run, N(o), N(h), N(l), HOUR_MS, 1);
    // The sell stop enters short, so its leg must be looked for on that side.
    const book::Position<N>& pos = c.order.side == "long" ? run->cells.long_pos : run->cells.short_pos;
    if (c.fill) {
      ASSERT_EQ(pos.active_legs.size(), 1U) << c.label;
      EXPECT_EQ(pos.active_legs[0].entry_price, N(*c.fill)) << c.label;
      EXPECT_TRUE(run->orders.live_pending_orders.empty()) << c.label;
    } else {
      EXPECT_TRUE(pos.active_legs.empty()) << c.label;
      EXPECT_EQ(run->orders.live_pending_orders.size(), 1U) << c.label;
    }
  }
}

// Activated at bar 1: with expire_after n the order may trade on bars 1 .. 1 + n.
TYPED_TEST(LiveOrders, ExpiryCountsBarsAfterActivation) {
  struct Case {
    std::int64_t expire_after;
    std::int64_t last_resting_bar;
  };
  for (const Case c : {Case{0, 1}, Case{2, 3}}) {
    auto run = this->open();
    _replace_live_pending_order(*run, LivePendingOxleOrder{
                                          1, 0, order_event({.order_type = "limit", .price = 100.0,
                                                             .expire_after = c.expire_after})});
    // Starts at bar 0, before activation, where the order must survive, and runs one bar past the
    // last resting one. With expire_after 2 that is bars 0 to 4, and the list sizes are 1, 1, 1,
    // 1, 0.
    for (std::int64_t i = 0; i <= c.last_resting_bar + 1; ++i) {
      this->quiet_bar(*run, i);
      EXPECT_EQ(run->orders.live_pending_orders.size(), i <= c.last_resting_bar ? 1U : 0U)
          << "expire_after " << c.expire_after << ", bar " << i;
    }
  }
}

TYPED_TEST(LiveOrders, ExpiredOrderIsDroppedBeforeItsFillIsTried) {
  using N = TypeParam;
  auto run = this->open();
  _replace_live_pending_order(
      *run, LivePendingOxleOrder{1, 0, order_event({.order_type = "limit", .price = 100.0, .expire_after = 0})});
  // An open of 95 would fill this limit, but with expire_after 0 bar 1 was its last chance. An
  // empty list alone would also follow from a fill, so the check for no leg is the one that tells
  // the two apart.
  _process_live_pending_orders<N>(*run, N(95.0), N(96.0), N(94.0), 2 * HOUR_MS, 2);
  EXPECT_TRUE(run->cells.long_pos.active_legs.empty());
  EXPECT_TRUE(run->orders.live_pending_orders.empty());
}

// Decided at bar 0, active from bar 1: the cancel-when expression is read at the
// previous bar, so first at bar 2.
TYPED_TEST(LiveOrders, CancellationStartsTheBarAfterActivation) {
  auto run = this->open();
  oxle::OxleOrderEvent event = order_event({.order_type = "limit", .price = 100.0});
  // Borrowed from the parsed program, so a real expression, close > 0, is evaluated against the
  // rows.
  event.cancel_when_expr = run->program().execute[0].cancel_when_expr;
  _replace_live_pending_order(*run, LivePendingOxleOrder{1, 0, event});
  // The expression is already true at bar 0, so an order that went here would show that
  // cancellation was tried on the activation bar.
  this->quiet_bar(*run, 1);
  EXPECT_EQ(run->orders.live_pending_orders.size(), 1U);
  this->quiet_bar(*run, 2);
  EXPECT_TRUE(run->orders.live_pending_orders.empty());
  EXPECT_EQ(run->eval_ctx->runtime_index, 1);  // the runtime state was refreshed at the decision bar
}

// Has the evaluator's signature so that it can stand in for it, and fails whatever the expression,
// bar or context.
oxle::Value throw_boom(const oxle::ExprPtr&, std::int64_t, oxle::EvalContext&) { throw RuntimeFailure("boom"); }

TYPED_TEST(LiveOrders, CancellationFailureIsWordedAndLeavesTheList) {
  auto run = this->open();
  oxle::OxleOrderEvent event = order_event({.order_type = "limit", .price = 100.0});
  event.cancel_when_expr = run->program().execute[0].cancel_when_expr;
  // Listed ahead of the failing order and out of time since bar 2, so the pass at bar 3 meets it
  // first. If drops were written to the list as they were found, the throw would leave one order
  // there instead of two.
  _replace_live_pending_order(*run, LivePendingOxleOrder{1, 0, order_event({.rule_id = 1, .order_type = "limit",
                                                                            .price = 1.0, .expire_after = 0})});
  _replace_live_pending_order(*run, LivePendingOxleOrder{1, 0, event});
  // Swapped in after opening, so the failure can come from the pass alone.
  run->eval_ctx->evaluator = &throw_boom;
  // The pass runs at bar 3 but reads the expression one bar back, so the message names bar 2.
  EXPECT_EQ(refusal<oxle::OxleError>([&] { this->quiet_bar(*run, 3); }),
            "Pending order cancellation evaluation failed at bar 2: boom");
  EXPECT_EQ(run->orders.live_pending_orders.size(), 2U);  // the expired one is still there
}

TYPED_TEST(LiveOrders, ExitOrdersCloseWhatIsOpenAndStopsAreMarketExits) {
  using N = TypeParam;
  struct Case {
    std::string label;
    EventSpec order;
    double closed;  // of 3 open
    bool market;
  };
  // Sizes are taken from the 3 open units: 2 units close 2, and 50 percent closes 1.5. Percent 0
  // and a tag that matches no leg close nothing.
  const std::vector<Case> cases = {
      {"stop exit, units", {.action = "exit", .order_type = "stop", .price = 100.0, .size_type = "units", .size = 2.0},
       2.0, true},
      {"limit exit, half", {.action = "exit", .order_type = "limit", .price = 100.0, .size_type = "percent", .size = 50.0},
       1.5, false},
      {"percent 0", {.action = "exit", .order_type = "limit", .price = 100.0, .size_type = "percent", .size = 0.0},
       0.0, false},
      {"tag with no open leg", {.action = "exit", .order_type = "limit", .price = 100.0, .target = "zzz"}, 0.0, false},
  };
  for (const Case& c : cases) {
    auto run = this->open();
    // The leg is written straight into the position, so no entry order has to run first.
    add_leg<N>(run->cells.long_pos, {.qty = 3.0, .price = 90.0}, run->cells.eps);
    _replace_live_pending_order(*run, LivePendingOxleOrder{1, 0, order_event(c.order)});
    // Sell side: a long exit limit trades when the high reaches it, a stop when the low does.
    _process_live_pending_orders<N>(*run, N(100.0), N(101.0), N(99.0), HOUR_MS, 1);
    const book::Position<N>& pos = run->cells.long_pos;
    // Holds for the two cases that close nothing as well: an exit that was reached is used up,
    // unlike a deferred entry, which goes on resting.
    EXPECT_TRUE(run->orders.live_pending_orders.empty()) << c.label;
    if (c.closed == 0.0) {
      EXPECT_TRUE(pos.exit_legs.empty()) << c.label;
      continue;
    }
    // Part of the position stays open in these cases, so the closed part can be read from its exit
    // legs.
    ASSERT_EQ(pos.exit_legs.size(), 1U) << c.label;
    EXPECT_EQ(pos.exit_legs[0].qty, N(c.closed)) << c.label;
    EXPECT_EQ(pos.exit_legs[0].market_exit, c.market) << c.label;
    EXPECT_EQ(pos.exit_legs[0].reason, "exit") << c.label;
  }
}

TYPED_TEST(LiveOrders, UnitsAboveThePositionCloseItWhole) {
  using N = TypeParam;
  auto run = this->open();
  add_leg<N>(run->cells.long_pos, {.qty = 3.0, .price = 90.0}, run->cells.eps);
  // Asks for 5 of the 3 open units. The size is capped at the position, which must end at exactly
  // zero and not at -2.
  _replace_live_pending_order(*run, LivePendingOxleOrder{1, 0, order_event({.action = "exit", .order_type = "limit",
                                                                            .price = 100.0, .size_type = "units",
                                                                            .size = 5.0})});
  _process_live_pending_orders<N>(*run, N(100.0), N(101.0), N(99.0), HOUR_MS, 1);
  EXPECT_EQ(run->cells.long_pos.qty, N{});
  // A position closed whole is looked up among the finished trades, where the partial exits above
  // are read from the position.
  ASSERT_EQ(run->cells.trades.size(), 1U);
  EXPECT_EQ(run->cells.trades[0].reason, "exit");
}

TYPED_TEST(LiveOrders, DeferredEntryKeepsRestingAndOrdersRunInListOrder) {
  using N = TypeParam;
  auto run = this->open();
  // Rule 0 buys first; rule 1's entry on the same side is then held back by the
  // one-entry cap and stays.
  _replace_live_pending_order(*run, LivePendingOxleOrder{1, 0, order_event({.order_type = "limit", .price = 100.0})});
  // The rule id must differ from the first order's, because a second order of the same rule would
  // take the first one's place. Both limits are reachable at an open of 99, so the cap alone
  // decides which one stays.
  _replace_live_pending_order(
      *run, LivePendingOxleOrder{1, 0, order_event({.rule_id = 1, .order_type = "limit", .price = 100.0})});
  _process_live_pending_orders<N>(*run, N(99.0), N(100.0), N(98.0), HOUR_MS, 1);
  EXPECT_EQ(run->cells.long_pos.active_legs.size(), 1U);
  ASSERT_EQ(run->orders.live_pending_orders.size(), 1U);
  // Finding rule 1 here proves the list order: had it been tried first, rule 0 would be the one
  // left.
  EXPECT_EQ(run->orders.live_pending_orders[0].event.rule_id, 1);
}

TYPED_TEST(LiveOrders, RecordedOrdersWaitForTheirExchangeTime) {
  using N = TypeParam;
  // Built by hand because open() has no way to pass the recorded part of the arguments.
  Json fields = Json::object();
  if constexpr (std::same_as<N, Exact>) fields["arithmetic_profile"] = "decimal-origin-rational-1";
  const BacktestConfig cfg = config_with(fields);
  OxleBacktestArgs args{.cfg = cfg, .strategy = this->strategy_};
  args.recorded = RecordedRun{};
  const auto run = open_oxle_run<N>(this->rows_, args);
  // The last value, 5000, is the exchange time from which the order may trade.
  _replace_live_pending_order(*run,
                              LivePendingOxleOrder{1, 1, order_event({.order_type = "limit", .price = 100.0}), 5000});
  // Bar 1 is active and the open of 95 is good enough, so the exchange time of 4000 is what holds
  // the order back. The second pass repeats the same bar and prices at exactly 5000 and fills, so
  // the limit is inclusive.
  run->observation = Json{{"id", "a"}, {"time", 4100}, {"exchangeTime", 4000}, {"final", false}};
  _process_live_pending_orders<N>(*run, N(95.0), N(96.0), N(94.0), 4000, 1);
  EXPECT_TRUE(run->cells.long_pos.active_legs.empty());
  run->observation = Json{{"id", "b"}, {"time", 5100}, {"exchangeTime", 5000}, {"final", false}};
  _process_live_pending_orders<N>(*run, N(95.0), N(96.0), N(94.0), 5000, 1);
  EXPECT_EQ(run->cells.long_pos.active_legs.size(), 1U);
  EXPECT_TRUE(run->orders.live_pending_orders.empty());
}

TYPED_TEST(LiveOrders, EmptyListIsLeftAlone) {
  using N = TypeParam;
  auto run = this->open();
  _process_live_pending_orders<N>(*run, N(95.0), N(96.0), N(94.0), HOUR_MS, 1);
  EXPECT_TRUE(run->orders.live_pending_orders.empty());
  // Compared without rounding: the starting cash must come through untouched.
  EXPECT_EQ(run->cells.cash, N(10000.0));
}

}  // namespace
}  // namespace vexlo::backtest::oxle_driver::testing
