#include <gtest/gtest.h>

#include "book_fixtures.h"
#include "common/errors.h"

namespace vexlo::backtest::book {
namespace {

using testing::add_leg;
using testing::Audit;
using testing::BookRun;
using testing::enter_event;
using testing::expect_amount;
using testing::num;
using testing::run_config;

constexpr std::int64_t ENTRY_TRANSACTION_T = 120000;

template <class N>
class BookTransaction : public ::testing::Test {};
TYPED_TEST_SUITE(BookTransaction, testing::RunTypes);

// What the transaction saves and restores, compared as one value.
template <RunNumber N>
struct State {
  Position<N> long_pos, short_pos;
  N cash, total_fees, daily_net;
  std::int64_t daily_count;
  std::optional<DayBucket> bucket;
  bool halted;
  std::int64_t sequence;
  std::optional<std::int64_t> last_fill;
  std::size_t trades;
  std::int64_t runtime_index;
  Json runtime_state;

  explicit State(const BookRun<N>& r)
      : long_pos(r.cells.long_pos), short_pos(r.cells.short_pos), cash(r.cells.cash), total_fees(r.cells.total_fees),
        daily_net(r.cells.daily_realized_net), daily_count(r.cells.daily_trade_count), bucket(r.cells.daily_bucket),
        halted(r.cells.entry_halted), sequence(r.driver.sequence), last_fill(r.driver.last_fill_seen),
        trades(r.cells.trades.size()), runtime_index(r.driver.runtime_index), runtime_state(r.driver.runtime_state) {}
  bool operator==(const State&) const = default;
};

// A short of 3 @ 100 (entry fee 4 booked) in a run with audit history, a
// runtime state and a filled expression cache; the long entry at 100 reverses it.
template <RunNumber N>
void open_short(BookRun<N>& run) {
  add_leg(run.cells.short_pos, {.qty = 3, .price = 100, .fee = 4, .index = 1, .time = 60000}, run.cells.eps);
  run.driver.sequence = 7;
  run.driver.last_fill_seen = 50;
  run.driver.observation_time = 999;
  run.driver.refresh_runtime_state(1, num<N>(100));
}

// Reversal under causal-1 whose entry is deferred by the leverage limit after
// the close: everything is as before the call, the cache is empty and nothing
// reached the audit callback.
TYPED_TEST(BookTransaction, RefusedReversalUnderCausalSemanticsLeavesNoTrace) {
  using N = TypeParam;
  BookRun<N> run(run_config<N>({{"max_leverage", 0.05}}));
  run.cells.causal_semantics = true;
  open_short(run);
  const State<N> before(run);
  oxle::OxleOrderEvent event = enter_event();

  const EntryOutcome outcome =
      run.book.open_or_add(run.cells.long_pos, {.price = num<N>(100), .time_ms = ENTRY_TRANSACTION_T, .event = &event, .entry_index = 2});

  EXPECT_EQ(outcome, (EntryOutcome{EntryStatus::Deferred, AdmissionCode::MaxLeverage}));
  EXPECT_TRUE(State<N>(run) == before);
  EXPECT_TRUE(run.driver.cache.empty());
  EXPECT_TRUE(run.driver.audits.empty());
  EXPECT_EQ(run.driver.holds, 1);
  EXPECT_FALSE(run.cells.fee_capture.has_value());
  ASSERT_EQ(run.driver.entries.size(), 1u);  // the decision stays counted
  EXPECT_EQ(run.driver.entries[0].reason, "max_leverage");
}

// Without causal-1 and without a cash commission the call passes through: the
// close stands, its trade and its audit record are kept.
TYPED_TEST(BookTransaction, RefusedReversalOtherwiseKeepsTheClose) {
  using N = TypeParam;
  BookRun<N> run(run_config<N>({{"max_leverage", 0.05}}));
  open_short(run);
  oxle::OxleOrderEvent event = enter_event();

  const EntryOutcome outcome =
      run.book.open_or_add(run.cells.long_pos, {.price = num<N>(100), .time_ms = ENTRY_TRANSACTION_T, .event = &event, .entry_index = 2});

  EXPECT_EQ(outcome.status, EntryStatus::Deferred);
  EXPECT_EQ(run.driver.holds, 0);
  EXPECT_TRUE(run.cells.short_pos.qty == N{});
  ASSERT_EQ(run.cells.trades.size(), 1u);
  EXPECT_EQ(run.cells.trades[0].dir, "short");
  ASSERT_EQ(run.driver.audits.size(), 1u);
  EXPECT_EQ(run.driver.audits[0].details["reason"], "reverse");
  EXPECT_EQ(run.driver.sequence, 8);
}

// Which calls are transactional: the four conditions, each failing alone.
TEST(BookTransactionPlain, OnlyAReversalUnderCausalOrCashFeeIsHeld) {
  struct Case {
    const char* name;
    Json config;
    bool causal;
    bool short_open;
    bool held;
  };
  const Case cases[] = {
      {"causal reversal", Json::object(), true, true, true},
      {"cash fee reversal", {{"commission_cash_per_order", 1}}, false, true, true},
      {"neither", Json::object(), false, true, false},
      {"reversal off", {{"reverse_enabled", false}}, true, true, false},
      {"hedging", {{"hedging_enabled", true}}, true, true, false},
      {"opposite flat", Json::object(), true, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    BookRun<double> run(run_config<double>(k.config));
    run.cells.causal_semantics = k.causal;
    if (k.short_open) add_leg(run.cells.short_pos, {.qty = 1}, run.cells.eps);
    oxle::OxleOrderEvent event = enter_event();
    run.book.open_or_add(run.cells.long_pos, {.price = 100, .time_ms = ENTRY_TRANSACTION_T, .event = &event});
    EXPECT_EQ(run.driver.holds, k.held ? 1 : 0);
    EXPECT_FALSE(run.cells.fee_capture.has_value());
  }
}

// A filled reversal under causal-1 delivers every record of the attempt once,
// in emission order, unchanged: the close first, the entry last.
TYPED_TEST(BookTransaction, FilledReversalDeliversTheHeldRecords) {
  using N = TypeParam;
  BookRun<N> run(run_config<N>());
  run.cells.causal_semantics = true;
  open_short(run);
  oxle::OxleOrderEvent event = enter_event();
  EXPECT_EQ(run.book.open_or_add(run.cells.long_pos, {.price = num<N>(100), .time_ms = ENTRY_TRANSACTION_T, .event = &event}).status,
            EntryStatus::Filled);
  const auto& audits = run.driver.audits;
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(audits[0].details["reason"], "reverse");
  EXPECT_EQ(audits[0].sequence, 7);
  EXPECT_EQ(audits[1].details["action"], "entry");
  EXPECT_EQ(audits[1].sequence, 8);
  EXPECT_EQ(run.driver.last_fill_seen, 999);
  EXPECT_EQ(run.cells.trades.size(), 1u);
  expect_amount(run.cells.long_pos.qty, 10.0, "long");
}

// The attempt fails after its commit: the failure reaches the caller, the book
// is as before, nothing is delivered and the fee capture is gone.
TEST(BookTransactionPlain, FailedAttemptIsRolledBackAndRaised) {
  BookRun<double> run(run_config<double>({{"commission_cash_per_order", 4}}));
  open_short(run);
  const State<double> before(run);
  run.driver.entry_failure = "diagnostics failed";
  oxle::OxleOrderEvent event = enter_event();
  EXPECT_THROW(run.book.open_or_add(run.cells.long_pos, {.price = 100, .time_ms = ENTRY_TRANSACTION_T, .event = &event}),
               InvalidInputError);
  EXPECT_TRUE(State<double>(run) == before);
  EXPECT_TRUE(run.driver.audits.empty());
  EXPECT_TRUE(run.driver.held.empty());
  EXPECT_FALSE(run.cells.fee_capture.has_value());
}

// Cash commission 4: the short of 3 reversed into a long of 1 pays one
// commission, 3 on the exit and 1 on the entry, and the records say so.
TEST(BookTransactionPlain, CashCommissionIsSharedByQuantity) {
  BookRun<double> run(run_config<double>({{"commission_cash_per_order", 4}}));
  open_short(run);
  RunCells<double>& c = run.cells;
  const double cash_before = c.cash;
  oxle::OxleOrderEvent event = enter_event();
  event.size_type = "units";
  event.size_value = 1.0;

  EXPECT_EQ(run.book.open_or_add(c.long_pos, {.price = 100, .time_ms = ENTRY_TRANSACTION_T, .event = &event, .entry_index = 2}).status,
            EntryStatus::Filled);

  // Charged 4 + 4 by the attempt, 4 given back.
  EXPECT_DOUBLE_EQ(c.cash, cash_before - 4);
  EXPECT_DOUBLE_EQ(c.total_fees, 4);
  EXPECT_DOUBLE_EQ(c.daily_realized_net, -8 + 1);  // the exit leg's net, 1 better
  ASSERT_EQ(c.long_pos.entry_legs.size(), 1u);
  EXPECT_DOUBLE_EQ(c.long_pos.entry_legs[0].entry_fee, 1);
  EXPECT_DOUBLE_EQ(c.long_pos.active_legs[0].entry_fee, 1);
  EXPECT_DOUBLE_EQ(c.long_pos.active_legs[0].remaining_entry_fee, 1);
  EXPECT_DOUBLE_EQ(c.long_pos.entry_fee, 1);

  ASSERT_EQ(c.trades.size(), 1u);
  const TradeRecord<double>& trade = c.trades[0];
  ASSERT_EQ(trade.exit_legs.size(), 1u);
  EXPECT_DOUBLE_EQ(trade.exit_legs[0].fees, 4 + 3);  // entry fee share 4, exit fee 3
  EXPECT_DOUBLE_EQ(trade.exit_legs[0].net_pnl, -7);
  EXPECT_DOUBLE_EQ(trade.exit_legs[0].pnl_pct, -7.0 / 300 * 100);
  EXPECT_FALSE(trade.exit_legs[0].exit_index.has_value());
  EXPECT_DOUBLE_EQ(trade.fees, 7);
  EXPECT_DOUBLE_EQ(trade.net_pnl, -7);

  const auto& audits = run.driver.audits;
  ASSERT_EQ(audits.size(), 2u);
  const Audit& exit = audits[0];
  EXPECT_DOUBLE_EQ(exit.details["fee"].get<double>(), 3);
  EXPECT_DOUBLE_EQ(exit.cash, cash_before - 4 + 1);
  EXPECT_DOUBLE_EQ(exit.equity, cash_before - 4 + 1);
  EXPECT_DOUBLE_EQ(exit.total_fees, 4 - 1);
  const Audit& entry = audits[1];
  EXPECT_EQ(entry.details["action"], "entry");
  EXPECT_DOUBLE_EQ(entry.details["fee"].get<double>(), 1);
  EXPECT_DOUBLE_EQ(entry.cash, cash_before - 8 + 4);
  EXPECT_DOUBLE_EQ(entry.total_fees, 8 - 4);
}

// Without an audit callback nothing is held or delivered, and the commission
// is still shared out.
TEST(BookTransactionPlain, CashCommissionWithoutAuditCallback) {
  BookRun<double> run(run_config<double>({{"commission_cash_per_order", 4}}));
  run.driver.has_callback = false;
  open_short(run);
  const double cash_before = run.cells.cash;
  oxle::OxleOrderEvent event = enter_event();
  event.size_type = "units";
  event.size_value = 1.0;
  run.book.open_or_add(run.cells.long_pos, {.price = 100, .time_ms = ENTRY_TRANSACTION_T, .event = &event});
  EXPECT_TRUE(run.driver.audits.empty());
  EXPECT_DOUBLE_EQ(run.cells.cash, cash_before - 4);
  EXPECT_DOUBLE_EQ(run.cells.trades[0].fees, 7);
}

}  // namespace
}  // namespace vexlo::backtest::book
