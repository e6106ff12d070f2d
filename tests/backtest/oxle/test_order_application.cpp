// Queued market events executed against the position book: the exit pass and
// its sizing, entries with hedging off, the gap-stop count, protection updates
// and their drain, and the queue records made at a decision.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../book/book_fixtures.h"
#include "backtest/oxle/order_application.h"
#include "backtest/oxle/order_queues.h"
#include "order_fixtures.h"

namespace vexlo::backtest::oxle_driver::testing {
namespace {

using book::testing::add_leg;

// No close comes near 100000, so the rule stays silent and the events are those a test builds
// itself.
const std::string IDLE = R"(script(name='I', kind=strategy, version=1)
bar:
trade(when=close > 100000, enter=long)
)";

// As in the live order tests, the members outlive the run, and each open() replaces the config, so
// a loop must drop its run before opening another.
template <RunNumber N>
class OrderApplication : public OxleDriverTest {
 protected:
  std::unique_ptr<OxleRun<N>> open(const Json& overrides = Json::object()) {
    Json fields = Json::object();
    // Chosen to match N, and set ahead of the overrides so that a test can still replace it.
    if constexpr (std::same_as<N, Exact>) fields["arithmetic_profile"] = "decimal-origin-rational-1";
    for (const auto& [key, value] : overrides.items()) fields[key] = value;
    cfg_ = std::make_unique<BacktestConfig>(config_with(fields));
    return open_run<N>(rows_, *cfg_, strategy_);
  }
  // Keeps the order of the specs. The tests rely on this, since they mix exits, entries and
  // protection updates in one batch and check what comes first.
  std::vector<PendingOxleEvent<N>> batch(std::initializer_list<EventSpec> specs) {
    std::vector<PendingOxleEvent<N>> out;
    for (const EventSpec& s : specs) out.push_back(pending_event<N>(0, order_event(s)));
    return out;
  }
  // An open long of 10 at 100 (fixed quote 1000), through the book.
  void enter_long(OxleRun<N>& run) {
    // 1000 of quote at a price of 100 buys 10 units, the quantity the sizing tests count from.
    // ASSERT_EQ leaves through a bare return, which is why the helper returns void.
    apply_events<N>(run, batch({{.action = "enter", .side = "long"}}), N(100.0), 0, 0);
    ASSERT_EQ(to_double(run.cells.long_pos.qty), 10.0);
  }

  Json rows_ = closes({100, 101, 102, 103});
  Json strategy_ = payload(IDLE);
  std::unique_ptr<BacktestConfig> cfg_;
};

using NumberTypes = ::testing::Types<double, Exact>;
TYPED_TEST_SUITE(OrderApplication, NumberTypes);

TYPED_TEST(OrderApplication, TwoHalfExitsCloseHalfThenHalfOfTheRest) {
  using N = TypeParam;
  auto run = this->open();
  this->enter_long(*run);
  // Each percent is taken from what is open when that exit runs: 10 becomes 5, then 2.5. Sizing
  // both from the 10 at the start of the batch would leave nothing. The figures are exact in
  // binary, so double can be compared for equality too.
  const EventSpec half{.action = "exit", .side = "long", .size_type = "percent", .size = 50.0};
  apply_events<N>(*run, this->batch({half, half}), N(110.0), HOUR_MS, 1);
  const book::Position<N>& pos = run->cells.long_pos;
  EXPECT_EQ(pos.qty, N(2.5));
  ASSERT_EQ(pos.exit_legs.size(), 2U);
  EXPECT_EQ(pos.exit_legs[0].qty, N(5.0));
  EXPECT_EQ(pos.exit_legs[1].qty, N(2.5));
  EXPECT_EQ(pos.exit_legs[0].exit_price, N(110.0));
  EXPECT_EQ(pos.exit_legs[0].reason, "exit");
  EXPECT_TRUE(pos.exit_legs[0].market_exit);
}

TYPED_TEST(OrderApplication, ExitSizing) {
  using N = TypeParam;
  struct Case {
    std::optional<std::string> size_type;
    std::optional<double> size;
    double left;  // of 10 open
  };
  // Without a size type, or with an unknown one, the exit closes everything, even when a size of 1
  // is given. With units or percent, a zero, negative or absent size closes nothing, and too large
  // a one is capped: 15 units or 150 percent close the 10 and go no further.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 0.0}, {"units", 15.0, 0.0},     {"units", 4.0, 6.0},
      {"units", 0.0, 10.0},              {"units", -3.0, 10.0},    {"units", std::nullopt, 10.0},
      {"percent", 150.0, 0.0},           {"percent", 50.0, 5.0},   {"percent", 0.0, 10.0},
      {"percent", -5.0, 10.0},           {"percent", std::nullopt, 10.0}, {"other", 1.0, 0.0},
  };
  for (const Case& c : cases) {
    auto run = this->open();
    this->enter_long(*run);
    apply_events<N>(*run, this->batch({{.action = "exit", .side = "long", .size_type = c.size_type, .size = c.size}}),
                    N(100.0), HOUR_MS, 1);
    EXPECT_EQ(to_double(run->cells.long_pos.qty), c.left)
        << c.size_type.value_or("none") << " " << (c.size ? std::to_string(*c.size) : "none");
  }
}

TYPED_TEST(OrderApplication, ExitsGoFirstAndTargetTheirTag) {
  using N = TypeParam;
  auto run = this->open();
  book::RunCells<N>& cells = run->cells;
  add_leg<N>(cells.long_pos, {.qty = 2.0, .price = 100.0, .tag = "a"}, cells.eps);
  add_leg<N>(cells.long_pos, {.qty = 3.0, .price = 100.0, .tag = "b"}, cells.eps);
  // The two legs were put in without paying for them, so their cost, 2 x 100 + 3 x 100, is taken
  // off by hand.
  cells.cash = cells.cash - N(500.0);
  // The entry is listed first, the exit of tag a still comes before it.
  apply_events<N>(*run,
                  this->batch({{.action = "enter", .side = "long"},
                               {.action = "exit", .side = "long", .target = "a"},
                               {.action = "exit", .side = "long", .target = "zzz"}}),
                  N(100.0), HOUR_MS, 1);
  EXPECT_EQ(book::_position_qty_for(cells.long_pos, cells.eps, std::string_view("a")), N{});
  EXPECT_EQ(book::_position_qty_for(cells.long_pos, cells.eps, std::string_view("b")), N(3.0));
  // One exit leg of 2 means that the exit for zzz matched nothing and did not fall back to closing
  // the whole position.
  ASSERT_EQ(cells.long_pos.exit_legs.size(), 1U);
  EXPECT_EQ(cells.long_pos.exit_legs[0].qty, N(2.0));
}

TYPED_TEST(OrderApplication, ExitsSlipAgainstTheTrade) {
  using N = TypeParam;
  // Hedging is on so that a long and a short can be closed in the same batch.
  auto run = this->open(Json{{"slippage_pct", 0.1}, {"hedging_enabled", true}});
  book::RunCells<N>& cells = run->cells;
  add_leg<N>(cells.long_pos, {.qty = 1.0, .price = 100.0}, cells.eps);
  add_leg<N>(cells.short_pos, {.qty = 1.0, .price = 100.0}, cells.eps);
  apply_events<N>(*run,
                  this->batch({{.action = "exit", .side = "long"}, {.action = "exit", .side = "short"}}),
                  N(200.0), HOUR_MS, 1);
  ASSERT_EQ(cells.trades.size(), 2U);
  // A closing long sells lower and a closing short buys back higher: at 200 with 0.1 percent that
  // is 199.8 and 200.2. The expected price is worked in N and converted last, so that it rounds
  // where the run does.
  EXPECT_EQ(cells.trades[0].exit_price, to_double(N(200.0) * (N(1.0) - N(0.1) / N(100.0))));
  EXPECT_EQ(cells.trades[1].exit_price, to_double(N(200.0) * (N(1.0) + N(0.1) / N(100.0))));
}

TYPED_TEST(OrderApplication, WithoutHedgingOneBatchOpensOneSide) {
  using N = TypeParam;
  {  // a filled long keeps the short of the same batch away from the book
    auto run = this->open();
    // The short must neither open nor close the long, hence the check that no trade was made.
    apply_events<N>(*run,
                    this->batch({{.action = "enter", .side = "long"}, {.action = "enter", .side = "short"}}),
                    N(100.0), 0, 0);
    EXPECT_EQ(to_double(run->cells.long_pos.qty), 10.0);
    EXPECT_EQ(to_double(run->cells.short_pos.qty), 0.0);
    EXPECT_TRUE(run->cells.trades.empty());
  }
  {  // a long cancelled through its stop lets the short go on, and is counted
    auto run = this->open();
    // A stop of 105 lies above a long entry at 100 and would be hit at once, so the entry is
    // cancelled. What blocks the other side is a filled entry, not one that was merely listed
    // earlier.
    apply_events<N>(*run,
                    this->batch({{.action = "enter", .side = "long", .stoploss = 105.0},
                                 {.action = "enter", .side = "short"}}),
                    N(100.0), 0, 0);
    EXPECT_EQ(to_double(run->cells.long_pos.qty), 0.0);
    EXPECT_EQ(to_double(run->cells.short_pos.qty), 10.0);
    EXPECT_EQ(run->orders.cancelled_gap_stop_count, 1);
  }
  {  // with hedging both sides open
    auto run = this->open(Json{{"hedging_enabled", true}});
    apply_events<N>(*run,
                    this->batch({{.action = "enter", .side = "long"}, {.action = "enter", .side = "short"}}),
                    N(100.0), 0, 0);
    EXPECT_EQ(to_double(run->cells.long_pos.qty), 10.0);
    EXPECT_EQ(to_double(run->cells.short_pos.qty), 10.0);
    EXPECT_EQ(run->orders.cancelled_gap_stop_count, 0);
  }
}

TYPED_TEST(OrderApplication, ProtectEventsAreStoredThenDrainedUntargetedFirst) {
  using N = TypeParam;
  auto run = this->open();
  book::RunCells<N>& cells = run->cells;
  add_leg<N>(cells.long_pos, {.qty = 1.0, .price = 100.0, .tag = "a"}, cells.eps);
  add_leg<N>(cells.long_pos, {.qty = 1.0, .price = 100.0, .tag = "b"}, cells.eps);
  // Updates are kept by side and target, so four events make three entries. The second update for
  // tag a takes over the first one's slot, which is why 95 is found at index 0. The short update
  // is stored although no short is open.
  apply_events<N>(*run,
                  this->batch({{.action = "protect", .side = "long", .target = "a", .stoploss = 91.0},
                               {.action = "protect", .side = "long", .target = "a", .stoploss = 95.0},
                               {.action = "protect", .side = "long", .target = "  ", .stoploss = 90.0},
                               {.action = "protect", .side = "short", .stoploss = 120.0}}),
                  N(100.0), HOUR_MS, 1);
  const auto entries = run->orders.pending_protect_updates.entries();
  ASSERT_EQ(entries.size(), 3U);
  EXPECT_EQ(entries[0].target, "a");
  EXPECT_EQ(entries[0].stoploss, N(95.0));  // replaced in place
  EXPECT_EQ(entries[1].side, "long");
  EXPECT_FALSE(entries[1].target);  // blank is no target
  EXPECT_EQ(entries[2].side, "short");
  EXPECT_EQ(to_double(cells.long_pos.qty), 2.0);  // nothing applied yet

  // The untargeted 90 goes to both legs, then 95 replaces it on tag a. In stored order the 90
  // would come last and wipe out the tagged stop.
  drain_protect_updates(*run);
  // The update for the short is used up too, though there was no position for it to act on.
  EXPECT_TRUE(run->orders.pending_protect_updates.empty());
  // Untargeted 90 first, then 95 on tag a.
  EXPECT_EQ(cells.long_pos.active_legs[0].stoploss, N(95.0));
  EXPECT_EQ(cells.long_pos.active_legs[1].stoploss, N(90.0));
}

TYPED_TEST(OrderApplication, EmptyBatchChangesNothing) {
  using N = TypeParam;
  auto run = this->open();
  // No events is a valid batch: it queues no update, counts no cancelled entry and leaves the cash
  // as it was.
  apply_events<N>(*run, {}, N(100.0), 0, 0);
  EXPECT_TRUE(run->orders.pending_protect_updates.empty());
  EXPECT_EQ(run->orders.cancelled_gap_stop_count, 0);
  EXPECT_EQ(run->cells.cash, N(10000.0));
}

TYPED_TEST(OrderApplication, SnapshotsPinFiniteLevelsAndTheObservationTime) {
  using N = TypeParam;
  auto run = this->open();
  // Pairs a NaN stop with a take profit of zero. The test for pinning a level is whether it is
  // finite, not whether it is nonzero, so the NaN becomes no level while 0.0 is kept as one.
  const oxle::OxleOrderEvent nan_stop = order_event({.stoploss = std::nan(""), .takeprofit = 0.0}, 3);
  const PendingOxleEvent<N> frozen = _snapshot_pending_event(*run, 3, nan_stop);
  EXPECT_EQ(frozen.signal_index, 3);
  EXPECT_FALSE(frozen.stoploss);
  EXPECT_EQ(frozen.takeprofit, N(0.0));
  // Without an observation there is no time to pin, and the field stays empty.
  EXPECT_FALSE(frozen.available_at);
  EXPECT_TRUE(std::isnan(*frozen.event.stoploss));  // the event itself is kept as it was

  run->observation = Json{{"id", "o"}, {"time", 7200000}, {"exchangeTime", 7100000}, {"final", false}};
  // Taken from the observation's time, 7200000, and not from its exchangeTime, 7100000.
  EXPECT_EQ(_snapshot_pending_event(*run, 3, nan_stop).available_at, 7200000);
  // An observation that carries an id but no times is refused, where having no observation at all
  // is accepted.
  run->observation = Json{{"id", "o"}};
  EXPECT_THROW(_snapshot_pending_event(*run, 3, nan_stop), RuntimeFailure);
}

TYPED_TEST(OrderApplication, ALiveOrderReplacesItsRulesEarlierOne) {
  auto run = this->open();
  const auto order = [](std::int64_t rule, double price) {
    return LivePendingOxleOrder{1, 0, order_event({.rule_id = rule, .order_type = "limit", .price = price})};
  };
  _replace_live_pending_order(*run, order(0, 90.0));
  _replace_live_pending_order(*run, order(1, 91.0));
  _replace_live_pending_order(*run, order(2, 92.0));
  // The new order of rule 0 does not inherit its old slot: 90 is removed and 93 goes to the end.
  // Orders run in list order, so replacing one also costs it its turn.
  _replace_live_pending_order(*run, order(0, 93.0));
  // The price tells the two orders of rule 0 apart, which the rule id alone could not.
  std::vector<std::pair<std::int64_t, double>> listed;
  for (const LivePendingOxleOrder& o : run->orders.live_pending_orders) {
    listed.emplace_back(o.event.rule_id, *o.event.price_value);
  }
  EXPECT_EQ(listed, (std::vector<std::pair<std::int64_t, double>>{{1, 91.0}, {2, 92.0}, {0, 93.0}}));
}

}  // namespace
}  // namespace vexlo::backtest::oxle_driver::testing
