// The alert monitor over the real store and a scripted feed service, in
// virtual time: reconciliation, seeding and baselines, closed-candle commits,
// repair rounds, finality waits, feed deadlines and the retry policy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

#include "monitor_bench.h"

namespace vexlo::research::alert_testing {
namespace {

class AlertMonitorTest : public ::testing::Test, public MonitorBench {
 protected:
  // Alert 1, seeded over the venue's 256 bars before T0, values false.
  void seeded() {
    fill_venue(T0 - 256 * STEP, T0);
    make(1);
    start();
    ASSERT_EQ(state()["status"], "monitoring");
  }

  // Alert 1 over an empty venue, so that every attempt fails to acquire, on a
  // monitor without its supervisor: the test runs each pass. After this the
  // first attempt has failed and the task sleeps before the next.
  void failing_alert(int n = 1) {
    make(n);
    open(services());
    pass();
    ASSERT_TRUE(settle());
    ASSERT_EQ(acquisitions, 1);
    ASSERT_NE(monitor->task_of(uuid(n)), nullptr);
  }

  // A pass against the claim that starts the task's next attempt, with every
  // worker thread's answer held and delivered in the order given. The read
  // runs before the claim (it carries the older epoch) or after the claim
  // committed; `foreign` raises the epoch after the claim committed, as
  // another evaluator would.
  void race(bool read_first, bool foreign, bool deliver_read_first) {
    gate->hold();
    if (read_first) {
      pass();
      ASSERT_TRUE(settle());
    }
    const auto wake = clock->next_wake();
    ASSERT_TRUE(wake);
    clock->jump(*wake);
    ASSERT_TRUE(settle());  // the claim committed; its answer waits
    if (foreign) store->power_event("resume");
    if (!read_first) {
      pass();
      ASSERT_TRUE(settle());
    }
    ASSERT_EQ(gate->held(), 2);
    const std::size_t read = read_first ? 0 : 1;
    gate->deliver(deliver_read_first ? read : 1 - read);
    ASSERT_TRUE(settle());
    gate->deliver(0);  // the other one; what came after it is held behind it
    ASSERT_TRUE(settle());
    gate->open();
    ASSERT_TRUE(settle());
  }
  std::int64_t interruptions(int n = 1) {
    std::int64_t count = 0;
    for (const std::string& k : kinds(n)) count += k == "feed-interruption" ? 1 : 0;
    return count;
  }
};

TEST_F(AlertMonitorTest, SeedsABaselineAndFiresOnTheNextClosedCandle) {
  seeded();
  const Json s = state();
  EXPECT_EQ(s["cursor"]["candleOpenTimeMs"], T0 - STEP);
  EXPECT_EQ(s["checkpoint"]["rows"], 256);
  EXPECT_EQ(s["connectionVerified"], true);
  EXPECT_EQ(store->history_rows(OWNER, uuid(1), 1).size(), 256u);
  EXPECT_EQ(events(), 0);
  EXPECT_EQ(feeds.leases.begin()->second.closed_after, T0 + 10'000);

  close_candle(T0, 150);
  EXPECT_EQ(events(), 1);
  const Json e = store->events(OWNER, uuid(1))["items"][0];
  EXPECT_EQ(e["candleOpenTimeMs"], T0);
  EXPECT_EQ(e["observationReceipt"]["source"], "public-websocket-candle-final");
  EXPECT_EQ(state()["cursor"]["candleOpenTimeMs"], T0);
  EXPECT_EQ(store->history_rows(OWNER, uuid(1), 1).size(), 257u);
  EXPECT_EQ(store->pending_deliveries("macos").size(), 1u);
}

TEST_F(AlertMonitorTest, SuspensionStopsTasksAndWakeStartsThemAgain) {
  seeded();
  ASSERT_NE(monitor->task_of(uuid(1)), nullptr);
  store->power_event("suspend");
  advance(milliseconds(1000));
  EXPECT_EQ(monitor->task_of(uuid(1)), nullptr);
  EXPECT_EQ(monitor->active_count(), 0u);
  EXPECT_TRUE(feeds.leases.empty());
  make(2);  // enabled while the host sleeps: waits for the wake-up
  advance(milliseconds(5000));
  EXPECT_EQ(monitor->active_count(), 0u);
  EXPECT_EQ(state()["status"], "awaiting-monitor");
  store->power_event("resume");
  advance(milliseconds(1000));
  EXPECT_NE(monitor->task_of(uuid(1)), nullptr);
  EXPECT_NE(monitor->task_of(uuid(2)), nullptr);
  EXPECT_EQ(state()["status"], "monitoring");
}

TEST_F(AlertMonitorTest, ARaisedEpochReplacesTheTask) {
  seeded();
  const auto first = monitor->task_of(uuid(1));
  const Json epoch = state()["epoch"];
  store->power_event("resume");  // the alert stays desired; only its epoch moved on
  advance(milliseconds(1000));
  advance(milliseconds(1000));
  const auto second = monitor->task_of(uuid(1));
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_TRUE(first->stop->is_set());
  EXPECT_EQ(state()["status"], "monitoring");
  EXPECT_EQ(state()["epoch"], epoch.get<std::int64_t>() + 2);  // the power event's, then the new claim
}

TEST_F(AlertMonitorTest, OwnerChangesStopTheTaskWithinOnePass) {
  seeded();
  const auto first = monitor->task_of(uuid(1));
  store->edit(OWNER, uuid(1), uuid(2001), spec(Json{{"name", "Edited"}, {"bar", "1m"}}), revision());
  advance(milliseconds(1000));
  advance(milliseconds(1000));
  const auto second = monitor->task_of(uuid(1));
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->revision, revision());
  EXPECT_TRUE(first->stop->is_set());

  store->control(OWNER, uuid(1), uuid(2002), "pause", revision());
  advance(milliseconds(1000));
  EXPECT_EQ(monitor->task_of(uuid(1)), nullptr);
  store->control(OWNER, uuid(1), uuid(2003), "enable", revision());
  advance(milliseconds(1000));
  ASSERT_NE(monitor->task_of(uuid(1)), nullptr);
  store->control(OWNER, uuid(1), uuid(2004), "delete", revision());
  advance(milliseconds(1000));
  EXPECT_EQ(monitor->task_of(uuid(1)), nullptr);
  EXPECT_TRUE(feeds.leases.empty());
}

TEST_F(AlertMonitorTest, RetainedCandlesAreIgnoredAndCorrectedOnesNeedAction) {
  seeded();
  close_candle(T0, 150);
  ASSERT_EQ(events(), 1);
  feeds.closed()->put(closed_event(T0, 150));  // the same candle again
  advance(milliseconds(2000));
  EXPECT_EQ(state()["status"], "monitoring");
  feeds.closed()->put(closed_event(T0, 151));  // the same time, other prices
  advance(milliseconds(2000));
  const Json s = state();
  EXPECT_EQ(s["status"], "action-required");
  EXPECT_EQ(s["error"], "A committed public candle was corrected; review retained triggers.");
  EXPECT_EQ(kinds().front(), "monitor-stopped");
  EXPECT_EQ(history().front()["retainedHistory"], true);
  EXPECT_EQ(events(), 1);
  EXPECT_EQ(store->history_rows(OWNER, uuid(1), 1).size(), 257u);
  EXPECT_EQ(monitor->active_count(), 0u);
  EXPECT_TRUE(feeds.leases.empty());
}

TEST_F(AlertMonitorTest, ASkippedIntervalIsRepairedAndNeverFires) {
  seeded();
  fill_venue(T0, T0 + 3 * STEP, 150);  // three candles above the level
  const int leases_before = feeds.issued;
  close_candle(T0 + STEP, 150);  // T0 was never observed
  advance_until([&] { return state()["status"] == Json("monitoring") && feeds.issued > leases_before; });
  const std::vector<std::string> k = kinds();
  EXPECT_NE(std::find(k.begin(), k.end(), "feed-interruption"), k.end());
  EXPECT_NE(std::find(k.begin(), k.end(), "interruption"), k.end());
  EXPECT_EQ(events(), 0);
  const Json s = state();
  EXPECT_EQ(s["epoch"], 2);  // the first claim, then the repair round's
  // The reseed committed only the newest closed candle, as a baseline.
  EXPECT_EQ(s["cursor"]["candleOpenTimeMs"], T0 + STEP);
  EXPECT_EQ(store->history_rows(OWNER, uuid(1), 1).size(), 258u);
}

TEST_F(AlertMonitorTest, OnlyTheNewestCandleMissingWaitsForFinality) {
  fill_venue(T0 - 256 * STEP, T0 - STEP);  // the newest hour is not published yet
  clock->wall = T0 + 10'000;               // 10 s after its close
  make(1);
  start();
  Json s = state();
  EXPECT_EQ(s["status"], "warming-up");
  EXPECT_EQ(s["error"], "Waiting for the exchange to supply the latest closed candle; saved history is retained.");
  const std::vector<std::string> k = kinds();
  ASSERT_GE(k.size(), 2u);
  EXPECT_EQ(k[0], "finality-wait");
  EXPECT_EQ(k[1], "history-repair");
  EXPECT_EQ(history()[0]["afterCandleMs"], nullptr);
  const Json epoch = s["epoch"];
  fill_venue(T0 - STEP, T0);  // published meanwhile
  advance(milliseconds(14'000));
  EXPECT_EQ(state()["epoch"], epoch);
  advance(milliseconds(1000));
  s = state();
  EXPECT_EQ(s["status"], "monitoring");
  EXPECT_EQ(s["epoch"], epoch.get<std::int64_t>() + 1);
  EXPECT_EQ(s["cursor"]["candleOpenTimeMs"], T0 - STEP);
}

TEST_F(AlertMonitorTest, AFeedThatStaysDownStartsARepairRound) {
  seeded();
  feeds.status = "reconnecting";
  advance(milliseconds(10'000));
  EXPECT_EQ(state()["status"], "reconnecting");
  EXPECT_EQ(state()["connectionVerified"], false);
  EXPECT_EQ(kinds().front(), "connection-interruption");
  feeds.status = "live";
  advance(milliseconds(2000));
  EXPECT_EQ(state()["status"], "monitoring");
  EXPECT_EQ(state()["epoch"], 1);  // no repair round

  const int leases_before = feeds.issued;
  feeds.status = "stale";
  advance(milliseconds(31'000));
  bool reported = false;
  for (const Json& e : history()) {
    reported = reported || (e["kind"] == "feed-interruption" &&
                            e["reason"] == "Public alert feed is interrupted; repairing from retained history.");
  }
  EXPECT_TRUE(reported);
  feeds.status = "live";
  advance(milliseconds(2000));
  EXPECT_GT(feeds.issued, leases_before);
  EXPECT_EQ(state()["epoch"], 2);
  EXPECT_EQ(state()["status"], "monitoring");
}

TEST_F(AlertMonitorTest, AThirdRetryableFailureEndsTheAlert) {
  make(1);  // the venue has nothing: every attempt fails to acquire
  start();
  advance_until([&] { return state()["status"] == Json("action-required"); });
  const Json s = state();
  EXPECT_EQ(s["status"], "action-required");
  const Json last = history().front();
  EXPECT_EQ(last["kind"], "monitor-stopped");
  EXPECT_EQ(last["reason"], s["error"]);
  EXPECT_EQ(last["reason"], "Public context range is incomplete: 256 missing bars.");
  std::int64_t interruptions = 0;
  for (const std::string& k : kinds()) interruptions += k == "feed-interruption" ? 1 : 0;
  EXPECT_EQ(interruptions, 2);
  EXPECT_EQ(acquisitions, 3);
  EXPECT_EQ(s["epoch"], 3);
  EXPECT_EQ(monitor->active_count(), 0u);
  advance(milliseconds(5000));
  EXPECT_EQ(monitor->active_count(), 0u);  // not desired any more
}

TEST_F(AlertMonitorTest, AFailingAlertEndsAfterItsThirdAttemptThoughEveryClaimAnswersLate) {
  failing_alert();
  // Each later claim commits, a pass reads the epoch it raised, and only then
  // does the claim's answer reach the loop.
  for (int round = 0; round < 6 && state()["status"] != Json("action-required"); ++round) {
    if (monitor->active_count() == 0) {
      pass();  // the supervisor's next pass
      ASSERT_TRUE(settle());
      continue;
    }
    race(false, false, true);
  }
  const Json s = state();
  ASSERT_EQ(s["status"], "action-required");
  const Json last = history().front();
  EXPECT_EQ(last["kind"], "monitor-stopped");
  EXPECT_EQ(last["reason"], "Public context range is incomplete: 256 missing bars.");
  EXPECT_EQ(interruptions(), 2);
  EXPECT_EQ(acquisitions, 3);
  EXPECT_EQ(s["epoch"], 3);
  EXPECT_EQ(monitor->active_count(), 0u);
}

TEST_F(AlertMonitorTest, APassJudgesAClaimOnItsWayByTheClaimsAnswer) {
  struct Case {
    const char* name;
    bool read_first;
    bool foreign;
    bool deliver_read_first;
    bool stale;
  };
  const Case cases[] = {
      {"read after the claim, answered first", false, false, true, false},
      {"read after the claim, answered after it", false, false, false, false},
      {"read before the claim, answered first", true, false, true, false},
      {"read before the claim, answered after it", true, false, false, false},
      {"foreign raise read while the claim is on its way", false, true, true, true},
      {"foreign raise read after the claim answered", false, true, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    failing_alert(++n);  // one alert per case; the earlier ones are deleted
    const auto task = monitor->task_of(uuid(n));
    race(c.read_first, c.foreign, c.deliver_read_first);
    if (c.stale) {
      EXPECT_TRUE(task->stop->is_set());
      EXPECT_EQ(monitor->active_count(), 0u);
      EXPECT_EQ(interruptions(n), 1);
      EXPECT_NE(state(n)["status"], "action-required");
      pass();  // the next pass starts a task that claims again
      ASSERT_TRUE(settle());
      EXPECT_NE(monitor->task_of(uuid(n)).get(), task.get());
      EXPECT_EQ(state(n)["epoch"], 4);
    } else {
      EXPECT_FALSE(task->stop->is_set());
      EXPECT_EQ(monitor->task_of(uuid(n)).get(), task.get());
      EXPECT_EQ(acquisitions, 2);  // the second attempt ran
      EXPECT_EQ(interruptions(n), 2);
      EXPECT_EQ(state(n)["epoch"], 2);
    }
    stop();
    store->control(OWNER, uuid(n), uuid(3000 + n), "delete", revision(n));
    acquisitions = 0;
  }
}

TEST_F(AlertMonitorTest, AReseedThatDisagreesWithTheAcknowledgedCandleIsRefused) {
  seeded();
  close_candle(T0, 150);
  ASSERT_EQ(events(), 1);
  // A new task whose rebuild of the same candle evaluates false.
  stop();
  alter_result = [](Json& result) { result["value"] = false; };
  start();
  advance_until([&] { return state()["status"] == Json("action-required"); });
  const Json s = state();
  EXPECT_EQ(s["error"], "Retained alert reconstruction differs from its acknowledged condition; review required.");
  EXPECT_EQ(s["cursor"]["candleOpenTimeMs"], T0);
  EXPECT_EQ(s["cursor"]["value"], true);
  EXPECT_EQ(events(), 1);
  std::int64_t refusals = 0;
  for (const Json& e : history()) {
    refusals += e.value("reason", "") == s["error"].get<std::string>() ? 1 : 0;
  }
  EXPECT_EQ(refusals, 3);  // two repair rounds and the final stop
}

TEST_F(AlertMonitorTest, CancelledTasksKeepTheirStatusAndReleaseTheLease) {
  seeded();
  const Json before = state();
  stop();
  EXPECT_TRUE(feeds.leases.empty());
  EXPECT_EQ(feeds.releases, 1);
  const Json after = state();
  EXPECT_EQ(after["status"], before["status"]);
  EXPECT_EQ(after["epoch"], before["epoch"]);
  EXPECT_EQ(after["updatedAtMs"], before["updatedAtMs"]);
}

TEST_F(AlertMonitorTest, APauseStopsARunningEvaluationThroughItsStopEvent) {
  seeded();
  hold_evaluations = true;
  advance(milliseconds(T0 + STEP + 1000 - clock->wall));
  feeds.closed()->put(closed_event(T0, 150));
  settle(milliseconds(500));  // the evaluation runs and holds its worker thread
  ASSERT_EQ(monitor->busy(), 1);
  store->control(OWNER, uuid(1), uuid(2001), "pause", revision());
  clock->jump(clock->mono + milliseconds(1000));  // the next pass, while the evaluation still runs
  settle();
  EXPECT_TRUE(saw_stop);
  EXPECT_EQ(monitor->task_of(uuid(1)), nullptr);
  EXPECT_TRUE(feeds.leases.empty());
  EXPECT_EQ(events(), 0);
  EXPECT_NE(kinds().empty() ? std::string() : kinds().front(), "monitor-stopped");
  EXPECT_EQ(store->history_rows(OWNER, uuid(1), 1).size(), 256u);  // nothing was committed
}

TEST_F(AlertMonitorTest, TheHistoryRowBoundEndsTheAlert) {
  // 100,000 retained hours ending at T0 under the alert's revision.
  make(1);
  const Json c = store->claim_evaluator(OWNER, uuid(1));
  const std::int64_t first = T0 - MAX_PREFIX_ROWS * STEP;
  for (std::int64_t from = first; from < T0; from += 10000 * STEP) {
    Json page = Json::array();
    for (std::int64_t t = from; t < from + 10000 * STEP; t += STEP) page.push_back(candle(t, 90));
    store->retain_history(OWNER, uuid(1), c["revision"], c["epoch"], page);
  }
  start();
  ASSERT_EQ(state()["status"], "monitoring");
  close_candle(T0, 150);
  const Json s = state();
  EXPECT_EQ(s["status"], "action-required");
  EXPECT_EQ(s["error"], "Alert history reached its 100000-row reconstruction bound.");
  EXPECT_EQ(events(), 0);
  EXPECT_EQ(store->history_rows(OWNER, uuid(1), 1).size(), static_cast<std::size_t>(MAX_PREFIX_ROWS));
}

// A second process that holds the store's write lock from its "locked" line
// until release() closes its input.
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& database) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    release_ = fds[1];
    ::fcntl(fds[0], F_SETFD, 0);  // the child's only copy of the pipe
    const std::string wait = "os.read(" + std::to_string(fds[0]) + ", 1)";
    const std::string script = "import os,sqlite3; c=sqlite3.connect('" + database.string() +
                               "', isolation_level=None); c.execute('BEGIN IMMEDIATE'); print('locked', flush=True); " +
                               wait;
    const std::string command = "python3 -c \"" + script + "\"";
    child_ = ::popen(command.c_str(), "r");
    ::close(fds[0]);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder() { release(); }

  bool locked() {
    char line[16] = {};
    return child_ != nullptr && std::fgets(line, sizeof line, child_) != nullptr && std::string(line) == "locked\n";
  }
  // Ends the child, and with it the lock.
  void release() {
    if (release_ >= 0) ::close(std::exchange(release_, -1));
    if (child_ != nullptr) ::pclose(std::exchange(child_, nullptr));
  }

 private:
  int release_ = -1;
  std::FILE* child_ = nullptr;
};

TEST_F(AlertMonitorTest, ALockedStoreEndsTheAlertAtOnce) {
  seeded();
  LockHolder holder(store->database());
  ASSERT_TRUE(holder.locked());
  // The monitor's write gives up after its busy timeout; its answer is held until
  // the lock is gone, so the report of the failure finds the store free.
  gate->hold();
  feeds.closed()->put(closed_event(T0, 150));
  clock->wall = T0 + STEP + 2000;
  ASSERT_TRUE(settle());
  ASSERT_EQ(gate->held(), 1);
  holder.release();
  gate->open();
  settle();
  const Json s = state();
  EXPECT_EQ(s["status"], "action-required");
  EXPECT_NE(s["error"].get<std::string>().find("locked"), std::string::npos) << s["error"];
  EXPECT_EQ(s["epoch"], 1);  // no repair round
  EXPECT_EQ(events(), 0);
}

}  // namespace
}  // namespace vexlo::research::alert_testing
