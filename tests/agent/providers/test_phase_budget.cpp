#include <gtest/gtest.h>

#include "agent/providers/phase_budget.h"
#include "common/errors.h"

using vexlo::agent::CHAT_LIMITS;
using vexlo::agent::PhaseBudget;
using vexlo::agent::PhaseLimits;

namespace {

std::string named(const std::optional<std::string>& d) { return d.value_or("-"); }

}  // namespace

TEST(PhaseBudget, StartupAndTotalDeadlinesMeetAtTheirLimitsExactly) {
  PhaseBudget never_admitted(100, CHAT_LIMITS);
  EXPECT_EQ(named(never_admitted.check(144.999, false, false, false, false)), "-");
  EXPECT_EQ(named(never_admitted.check(145, false, false, false, false)), "Startup deadline");

  // At 1800 s the total deadline wins over every other one that also holds.
  PhaseBudget busy(0, CHAT_LIMITS);
  busy.check(0, false, false, false, true);
  EXPECT_EQ(named(busy.check(1800, false, true, false, true)), "Total session deadline");
}

TEST(PhaseBudget, ApprovalWaitAccumulatesPerIntervalAndStopsWhenTheFlagDrops) {
  PhaseBudget budget(0, CHAT_LIMITS);
  budget.check(1, true, false, false, false);
  budget.begin_turn(2);
  // Waiting from 2 on: the waiting flag of a check covers the interval up to the next.
  for (double t = 2; t < 182; t += 10) EXPECT_EQ(named(budget.check(t, true, true, false, true)), "-") << t;
  EXPECT_EQ(named(budget.check(182, true, true, false, true)), "Approval-wait deadline");

  PhaseBudget dropped(0, CHAT_LIMITS);
  dropped.check(1, true, false, false, false);
  dropped.begin_turn(2);
  dropped.check(2, true, true, false, true);
  dropped.check(100, true, true, false, false);  // 98 s waited, then no more
  EXPECT_EQ(named(dropped.check(290, true, true, false, false)), "-");
  EXPECT_DOUBLE_EQ(dropped.approval_wait(), 98);
  // The turn deadline (300 s) still counts from the turn's start.
  EXPECT_EQ(named(dropped.check(302, true, true, false, false)), "Turn deadline (includes approval review)");
}

TEST(PhaseBudget, BeginTurnClearsTheCompletionAndTheWait) {
  PhaseLimits limits;
  PhaseBudget budget(0, limits);
  budget.check(1, true, false, false, false);
  budget.begin_turn(2);
  budget.check(3, true, true, true, true);
  EXPECT_EQ(named(budget.check(33, true, true, true, false)), "Post-turn review deadline");
  budget.begin_turn(34);
  // The new turn is not completed: no post-turn deadline and a fresh wait budget.
  EXPECT_EQ(named(budget.check(70, true, true, false, false)), "-");
  EXPECT_DOUBLE_EQ(budget.approval_wait(), 0);
}

TEST(PhaseBudget, IdleDeadlineAppliesOnlyBeforeTheFirstTurn) {
  PhaseLimits limits;
  PhaseBudget idle(0, limits);
  idle.check(5, true, false, false, false);
  EXPECT_EQ(named(idle.check(19.9, true, false, false, false)), "-");
  EXPECT_EQ(named(idle.check(20, true, false, false, false)), "Ready-session idle deadline");

  PhaseBudget worked(0, limits);
  worked.check(5, true, false, false, false);
  worked.begin_turn(6);
  worked.check(7, true, true, true, false);
  // After the turn completed, only the post-turn deadline (30 s) applies.
  EXPECT_EQ(named(worked.check(36.9, true, true, true, false)), "-");
}

TEST(PhaseBudget, TimeMovingBackwardsFailsAndChangesNothing) {
  PhaseBudget budget(10, PhaseLimits{});
  budget.check(20, true, false, false, true);
  EXPECT_THROW(
      {
        try {
          budget.check(19, true, false, false, true);
        } catch (const vexlo::InvalidInputError& e) {
          EXPECT_STREQ(e.what(), "Monotonic time moved backwards");
          throw;
        }
      },
      vexlo::InvalidInputError);
  EXPECT_THROW(budget.begin_turn(15), vexlo::InvalidInputError);
  EXPECT_DOUBLE_EQ(budget.approval_wait(), 0);
  budget.check(30, true, false, false, false);
  EXPECT_DOUBLE_EQ(budget.approval_wait(), 10);  // the interval 20..30, not 19..30
}
