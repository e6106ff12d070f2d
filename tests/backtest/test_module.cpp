/*
 * Checks the records that hold queued orders and the wrapper that runs a backtest with its
 * services in place. pending_event turns an order event into a queue entry with levels in the
 * run's number type. published_backtest enters a trace scope and makes the control active, calls
 * the body, and undoes both whether the body returns or throws. The installed services outlast a
 * call, so the test that installs them also clears them.
 */
#include "backtest/module.h"

#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "oxle/core/nodes.h"

namespace vexlo::backtest {
namespace {

// Only assignment is ruled out. A vector of these can still grow, since growth constructs the
// elements anew, but code that assigns over an element will not compile.
static_assert(!std::is_copy_assignable_v<PendingOxleEvent<double>>, "queued events are immutable");
static_assert(!std::is_copy_assignable_v<LivePendingOxleOrder>, "live orders are immutable");

TEST(QueuedOrders, DefaultsAndValueEquality) {
  oxle::OxleOrderEvent event;
  event.index = 4;
  event.action = "enter";
  event.side = "long";
  const PendingOxleEvent<double> a{4, event};
  const PendingOxleEvent<double> b{4, event};
  EXPECT_FALSE(a.stoploss || a.takeprofit || a.available_at);
  EXPECT_EQ(a, b);
  const PendingOxleEvent<Exact> exact{4, event, Exact(0.1)};
  EXPECT_EQ(exact.stoploss, Exact(0.1));
  event.stoploss = 95.5;
  // A NaN level means no level: it is dropped on freezing, while 95.5 is carried into the exact
  // type.
  event.takeprofit = std::nan("");
  const PendingOxleEvent<Exact> frozen = pending_event<Exact>(4, event, 1000);
  EXPECT_EQ(frozen.stoploss, Exact(95.5));
  EXPECT_FALSE(frozen.takeprofit);
  EXPECT_EQ(frozen.available_at, 1000);
  const LivePendingOxleOrder order{5, 4, event};
  EXPECT_FALSE(order.available_at);
  EXPECT_NE(order, (LivePendingOxleOrder{5, 4, event, 1000}));
}

// Queueing hands an event's expressions over instead of copying them, also
// when the queue grows.
TEST(QueuedOrders, AQueuedEventMovesIntoItsQueue) {
  oxle::OxleOrderEvent event;
  event.stoploss_expr = oxle::make_expr(oxle::ExprNumber{1.0});
  PendingOxleEvent<double> frozen = pending_event<double>(4, event);
  // One reference belongs to the local event and one to the frozen copy. A move into the queue
  // passes the second on, so the count stays at two.
  ASSERT_EQ(event.stoploss_expr.use_count(), 2);
  std::vector<PendingOxleEvent<double>> queue;
  queue.push_back(std::move(frozen));
  EXPECT_FALSE(frozen.event.stoploss_expr);  // NOLINT(bugprone-use-after-move): the point of the test
  EXPECT_EQ(event.stoploss_expr.use_count(), 2);
  // Asking for more than the present capacity forces a reallocation.
  queue.reserve(queue.capacity() + 8);
  EXPECT_EQ(event.stoploss_expr.use_count(), 2);
  EXPECT_EQ(queue.front().event.stoploss_expr, event.stoploss_expr);
}

// A trace service that records which trace is active, as a stack.
class RecordingTrace : public ConditionTraceService {
 public:
  // Holds a reference to the recorder's stack, so the recorder must outlive the scopes it hands
  // out. Destruction pops the entry that enter pushed.
  struct Restore : Scope {
    explicit Restore(std::vector<bool>& active) : active_(active) {}
    ~Restore() override { active_.pop_back(); }
    std::vector<bool>& active_;
  };
  std::unique_ptr<Scope> enter(bool capture) const override {
    active.push_back(capture);
    return std::make_unique<Restore>(active);
  }
  mutable std::vector<bool> active{true};  // a trace active before the call
};

TEST(PublishedBacktest, InstallsTraceAndControlAndRestoresBoth) {
  auto trace = std::make_shared<RecordingTrace>();
  // Only the trace is installed; the empty slots are why strategy_rules_service throws below.
  install_backtest_services({trace, nullptr, nullptr});
  int polls = 0;
  const oxle::RunControl control = [&](auto, auto, auto) { ++polls; };
  const int result = published_backtest(control, false, [&] {
    EXPECT_EQ(trace->active.back(), false);  // no trace during the run, although one was active
    oxle::poll_active_control();
    return 7;
  });
  EXPECT_EQ(result, 7);
  EXPECT_EQ(polls, 1);
  EXPECT_EQ(trace->active, std::vector<bool>{true});
  EXPECT_EQ(oxle::active_control(), nullptr);

  // The body leaves by an exception, yet the stack and the active control must be as they were
  // before.
  EXPECT_THROW(published_backtest(control, true,
                                  [&]() -> int {
                                    EXPECT_EQ(trace->active.back(), true);
                                    throw InvalidInputError("boom");
                                  }),
               InvalidInputError);
  EXPECT_EQ(trace->active, std::vector<bool>{true});
  EXPECT_EQ(oxle::active_control(), nullptr);
  EXPECT_THROW(strategy_rules_service(), UnavailableError);
  install_backtest_services({});
  EXPECT_THROW(condition_trace_service(), UnavailableError);
  EXPECT_EQ(installed_run_capture(), nullptr);
}

}  // namespace
}  // namespace vexlo::backtest
