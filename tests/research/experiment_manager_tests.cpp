// The experiment manager over a counting run operation: the walk-forward
// order of tasks, training-only selection, skipped holdouts, frozen selections
// on resume, resampling seeds and cancellation inside it, starts of active and
// complete experiments, the pool's stop, the update fence and verification
// refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "experiment_fixtures.h"
#include "foundation/server/update_fence.h"
#include "research/experiments/manager.h"
#include "runner/runner.h"
#include "worker/host/host.h"

namespace vexlo::research::experiment_testing {
namespace {

// Stands in for the runner's kept single run and counts its calls. Metrics:
// totalPnlPct is the candidate's `n`, three trades unless `trades_for` says
// otherwise; `before` may block or throw.
struct CountingRun {
  // Runs arrive on the pool's thread while the test thread asks for count(), so both go through
  // this lock.
  std::mutex mutex;
  std::vector<Json> calls;
  std::function<std::int64_t(const Json& params)> trades_for = [](const Json&) { return 3; };
  std::function<void(const Json& params)> before;

  std::size_t count() {
    const std::lock_guard lock(mutex);
    return calls.size();
  }
  // Records the call first, then runs the hook, then builds a result from the parameters alone, so
  // equal parameters give equal results unless a hook steps in.
  Json operator()(const Json& params) {
    {
      const std::lock_guard lock(mutex);
      calls.push_back(params);
    }
    // Called with the lock released: a hook may itself call count(), which would deadlock on the
    // held mutex, and one parked at a gate must not block the test thread's count(). As the call
    // is already recorded, count() inside the hook includes the current one.
    if (before) before(params);
    const Json& inputs = params["strategy"]["inputs"];
    const double pnl = inputs.contains("n") ? inputs["n"].get<double>() : 0.0;
    const std::int64_t trades = trades_for(params);
    Json list = Json::array();
    // Even positions win 12.5 and odd ones lose 5.0, so three trades net 12.5 - 5.0 + 12.5 = 20.0.
    // The list is not tied to totalPnlPct, which stays the candidate's `n`.
    for (std::int64_t i = 0; i < trades; ++i) list.push_back(Json{{"netPnl", i % 2 ? -5.0 : 12.5}});
    // The file name carries the task key, so different tasks get different names. The "files"
    // entry of the identity is there to be dropped: a test below checks that receipts do not keep
    // it.
    return Json{{"file", "single_research_" + params["_researchTaskKey"].get<std::string>() + ".json"},
                {"metrics", Json{{"totalTrades", trades}, {"totalPnlPct", pnl}, {"sharpeRatio", 1.0}}},
                {"executionIdentity", Json{{"compiler", "test"}, {"engineSha256", "e"}, {"files", Json{{"a", "b"}}}}},
                {"trades", list},
                {"summary", Json{{"cancelled", false}}}};
  }
};

// A gate a run operation waits at until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  bool reached = false;
  // Marks the gate as reached under the lock before sleeping, so a wait_reached() that starts
  // later still sees it. The gate never closes again: after release(), later callers pass straight
  // through.
  void wait() {
    std::unique_lock lock(mutex);
    reached = true;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  }
  // Bounded to 30 seconds so that a run that never starts cannot hang the test here; the
  // expectations that follow then meet the missing run.
  void wait_reached() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return reached; });
  }
  void release() {
    const std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

TEST(ExperimentPoolTest, OneNamedThreadInOrderAndDroppedAtShutdown) {
  ExperimentPool pool;
  EXPECT_EQ(pool.name(), "oxle-experiments");
  Gate gate;
  std::vector<int> order;
  std::string thread_name;
  // Holds the pool's one thread at the gate, which keeps the next two jobs queued for as long as
  // the test needs.
  const ExperimentPool::Handle first = pool.submit([&] {
    char name[32] = {};
    // Has to be read inside the job, since it asks for the name of the calling thread.
    // "oxle-experiments" has 16 characters, one more than Linux stores, so the last one is cut.
    pthread_getname_np(pthread_self(), name, sizeof name);
    thread_name = name;
    gate.wait();
    order.push_back(1);
  });
  const ExperimentPool::Handle second = pool.submit([&] { order.push_back(2); });
  // The first job must be running before the shutdown begins; while still queued it could be
  // dropped like the others and `order` would stay empty.
  gate.wait_reached();
  const ExperimentPool::Handle queued_late = pool.submit([&] { order.push_back(3); });
  EXPECT_FALSE(second.wait_for(std::chrono::milliseconds(20)));
  // On a thread of its own, because the first job stays at the gate until the release below: a
  // shutdown that waits for that job would never return if called here.
  std::thread closer([&] { pool.shutdown(); });
  while (!pool.shut_down()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The gate is still closed and the only thread is inside the first job, so a finished handle
  // here can only mean the job was discarded. Waiters on dropped jobs are therefore woken, not
  // left hanging.
  EXPECT_TRUE(second.wait_for(std::chrono::seconds(5)));  // dropped, not run
  gate.release();
  closer.join();
  EXPECT_TRUE(first.done());
  EXPECT_TRUE(queued_late.done());
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_EQ(thread_name, "oxle-experiment");  // the system keeps 15 characters
  // A pool that was shut down refuses new work with an exception instead of queueing a job that
  // would never run.
  EXPECT_THROW(pool.submit([] {}), RuntimeFailure);
}

// Puts the manager over a real store but swaps its run operation for `counting_`, so tests control
// when a run blocks, fails or trades. The runner's own backtest worker is wired to throw and to
// count, which shows whether anything went past the replacement.
class ExperimentManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner::RunnerServices services = runner_fixture_.services();
    services.run_backtest_worker = [this](const Json&, const worker::BacktestWorkerOptions&) -> Json {
      ++worker_calls_;
      throw RuntimeFailure("no worker in these tests");
    };
    runner_.emplace(runner_fixture_.make(std::move(services)));
    // Sixty hourly candles cover the default split of 20 training, 10 validation and 10 test bars,
    // and leave room for the rolling layouts used below.
    dataset_ = f.import(candles(60));
  }
  void TearDown() override {
    // The gate opens before the manager goes away: a run still parked there after a failed
    // assertion would keep the pool's thread from ending.
    gate_.release();
    manager_.reset();
  }

  // Builds a new manager and destroys the one before, so a reference from an earlier call must not
  // be used afterwards. A run operation set by the test is kept; otherwise the counting one is
  // filled in.
  ExperimentManager& manager(ManagerOptions options = {}) {
    if (!options.run)
      options.run = [this](const Json& params, const std::shared_ptr<worker::Cancellation>&) {
        return counting_(params);
      };
    manager_ = std::make_unique<ExperimentManager>(*f.store, *runner_, std::move(options));
    return *manager_;
  }
  // Experiment `n` gets uuid(n), and the second identifier is shifted by 1000 so the two never
  // coincide for the small numbers used here. Null `refs` means the fixture's single dataset.
  void create(int n, Json changes = Json::object(), Json refs = Json()) {
    if (refs.is_null()) refs = Json::array({dataset_});
    f.store->create(OWNER, uuid(n), uuid(1000 + n), ExperimentFixture::spec(refs, std::move(changes)));
  }
  // Keeps the record's order, so index 1 of the "train" part is the second training run.
  static std::vector<Json> of_part(const Json& record, const std::string& part) {
    std::vector<Json> out;
    for (const Json& r : record["runs"]) {
      if (r["part"] == part) out.push_back(r);
    }
    return out;
  }
  // The qualified name is needed: inside the class this member hides the free function of the same
  // name.
  Json finished(const ExperimentManager& m, int n) { return experiment_testing::finished(*f.store, m, uuid(n)); }
  // Holds for a complete experiment: every planned task was either run or skipped, with none lost.
  // A failed or cancelled one may fall short.
  static void expect_accounted(const Json& record) {
    EXPECT_EQ(record["completedTasks"].get<std::int64_t>() + record["skippedTasks"].get<std::int64_t>(),
              record["plannedTasks"].get<std::int64_t>());
  }

  ExperimentFixture f;
  runner::testing::RunnerFixture runner_fixture_;
  std::optional<runner::Runner> runner_;
  std::atomic<int> worker_calls_{0};
  CountingRun counting_;
  Gate gate_;
  std::string dataset_;
  // Declared last and so destroyed first, as the manager refers to the store, the runner and the
  // counting operation above it.
  std::unique_ptr<ExperimentManager> manager_;
};

TEST_F(ExperimentManagerTest, RunsTrainingThenTheSelectedCandidatesHoldouts) {
  create(1, Json{{"stresses", Json::array({Json{{"feeMultiplier", 3.0}, {"slippageMultiplier", 2.0}}})},
                 {"config", Json{{"commissionPct", 0.1}, {"slippagePct", 0.05}, {"commissionCashPerOrder", 2.0}}},
                 {"candidates", Json::array({Json{{"n", 5}}, Json{{"n", 9}}, Json{{"n", 9}, {"len", 3}}})}});
  const Json started = manager().start(OWNER, uuid(1), false);
  EXPECT_EQ(started["status"], "running");
  EXPECT_EQ(started["epoch"], 1);
  const Json record = settled(*f.store, uuid(1));
  ASSERT_EQ(record["status"], "complete") << record["error"];
  expect_accounted(record);

  // Three training runs, then validation, test and one stress of the winner:
  // candidates 1 and 2 tie on 9, the lower index wins.
  ASSERT_EQ(counting_.count(), 6u);
  const Json& selection = record["selections"][0];
  EXPECT_EQ(selection["status"], "selected");
  EXPECT_EQ(selection["candidate"], 1);
  // The selection value is the training totalPnlPct, which the counting run sets to `n`.
  EXPECT_EQ(selection["value"], 9.0);
  EXPECT_EQ(selection["selectionId"], "0:0");
  std::vector<std::string> parts;
  for (const Json& r : record["runs"]) parts.push_back(r["part"]);
  EXPECT_THAT(parts, ::testing::ElementsAre("train", "train", "train", "validation", "test", "stress"));
  // Candidate 2 also has n = 9 but carries len = 3 as well, so comparing the whole inputs proves
  // which of the tied candidates went on to the holdouts.
  for (const std::string part : {"validation", "test", "stress"}) {
    EXPECT_EQ(of_part(record, part)[0]["candidate"], 1) << part;
    EXPECT_EQ(of_part(record, part)[0]["inputs"], (Json{{"n", 9}})) << part;
  }
  EXPECT_EQ(selection["trainingRunId"], of_part(record, "train")[1]["runId"]);

  // Receipts: only the test run resamples; a stress runs the test span stressed.
  for (const Json& r : record["runs"]) {
    EXPECT_EQ(r.contains("resampling"), r["part"] == "test") << r["part"];
    // The task id is a digest of the task's position alone, with a null scenario outside stress
    // runs. It does not depend on results, so a resume can match a receipt to its task.
    EXPECT_EQ(r["taskId"], digest(Json{{"market", r["market"]},
                                       {"fold", r["fold"]},
                                       {"part", r["part"]},
                                       {"candidate", r["candidate"]},
                                       {"scenario", r["scenario"]}}));
    EXPECT_FALSE(r["executionIdentity"].contains("files"));
  }
  const Json test = of_part(record, "test")[0];
  const Json stress = of_part(record, "stress")[0];
  EXPECT_EQ(test["resampling"]["status"], "ready");
  // Comes from bootstrapSamples in the fixture's default spec.
  EXPECT_EQ(test["resampling"]["samples"], 16);
  EXPECT_TRUE(test["scenario"].is_null());
  EXPECT_EQ(stress["scenario"], 0);
  EXPECT_EQ(stress["coverage"], test["coverage"]);
  // The fee multiplier scales both commissions, 0.1 to 0.3 percent and 2.0 to 6.0 in cash, while
  // the slippage multiplier takes 0.05 to 0.1. The products are compared as doubles with tolerance
  // because 0.1 * 3.0 is not exactly 0.3.
  EXPECT_DOUBLE_EQ(stress["effectiveConfig"]["commissionPct"].get<double>(), 0.1 * 3.0);
  EXPECT_DOUBLE_EQ(stress["effectiveConfig"]["slippagePct"].get<double>(), 0.05 * 2.0);
  EXPECT_DOUBLE_EQ(stress["effectiveConfig"]["commissionCashPerOrder"].get<double>(), 2.0 * 3.0);
  EXPECT_EQ(test["effectiveConfig"]["commissionPct"], 0.1);

  // The parameters of the stress run: the test span, research keys set.
  const Json& params = counting_.calls[5];
  EXPECT_EQ(params["config"], stress["effectiveConfig"]);
  EXPECT_EQ(params["candles"].size(), 10u);
  // The split is 20 training, 10 validation and 10 test bars, so the test span starts at candle 20
  // + 10 = 30. With no warm-up bars configured, nothing is placed ahead of it.
  EXPECT_EQ(params["candles"][0]["time"], FIRST_CANDLE_MS + 30 * HOUR_MS);
  EXPECT_EQ(params["_researchFrozen"], true);
  EXPECT_EQ(params["_researchDecisionStart"], 0);
  EXPECT_EQ(params["tradingType"], "futures");
  // Unlike the task id, this key also covers the experiment and its definition digest, so the same
  // position in two experiments gives two keys and two result file names.
  EXPECT_EQ(
      params["_researchTaskKey"],
      digest(Json{{"experiment", uuid(1)},
                  {"task", Json{{"market", 0}, {"fold", 0}, {"part", "stress"}, {"candidate", 1}, {"scenario", 0}}},
                  {"definition", record["definition"]["definitionSha256"]}}));
}

TEST_F(ExperimentManagerTest, StartOfAnActiveOrCompleteExperimentOnlyReadsIt) {
  create(1);
  counting_.before = [&](const Json&) { gate_.wait(); };
  ExperimentManager& m = manager();
  EXPECT_EQ(m.start(OWNER, uuid(1), false)["epoch"], 1);
  gate_.wait_reached();
  EXPECT_TRUE(m.activity().active_experiment);
  // The epoch staying at 1 shows that neither a plain start nor a resume begins a second run while
  // the first is active.
  for (const bool resume : {false, true}) {
    const Json again = m.start(OWNER, uuid(1), resume);
    EXPECT_EQ(again["status"], "running");
    EXPECT_EQ(again["epoch"], 1);
  }
  EXPECT_EQ(counting_.count(), 1u);
  counting_.before = nullptr;
  gate_.release();
  // Waits for the run to leave the manager, not just for the stored status, since the starts and
  // the activity check below would otherwise race with its last steps.
  const Json done = finished(m, 1);
  ASSERT_EQ(done["status"], "complete");
  const std::size_t calls = counting_.count();
  for (const bool resume : {false, true}) {
    const Json again = m.start(OWNER, uuid(1), resume);
    EXPECT_EQ(again["status"], "complete");
    EXPECT_EQ(again["epoch"], 1);
  }
  EXPECT_EQ(settled(*f.store, uuid(1))["runs"], done["runs"]);
  EXPECT_EQ(counting_.count(), calls);
  EXPECT_FALSE(m.activity().active_experiment);
}

TEST_F(ExperimentManagerTest, AFoldWithoutEligibleTrainingSkipsItsHoldouts) {
  // Rolling 20/10/10 over 60 candles: folds at 0 and 20; fold 0 trains without trades.
  create(1, Json{{"chronology", chronology("rolling", 20, 10, 10)}, {"stresses", Json::array({Json::object()})}});
  // Recognises fold 0's training by its first candle: its validation and test spans begin later,
  // and fold 1 begins at candle 20. Zero trades make both candidates of that fold ineligible.
  counting_.trades_for = [](const Json& params) { return params["candles"][0]["time"] == FIRST_CANDLE_MS ? 0 : 3; };
  manager().start(OWNER, uuid(1), false);
  const Json record = settled(*f.store, uuid(1));
  ASSERT_EQ(record["status"], "complete") << record["error"];
  ASSERT_EQ(record["selections"].size(), 2u);
  EXPECT_EQ(record["selections"][0]["status"], "no-eligible-training-run");
  EXPECT_TRUE(record["selections"][0]["candidate"].is_null());
  EXPECT_EQ(record["selections"][1]["status"], "selected");
  for (const Json& r : record["runs"]) {
    if (r["fold"] == 0) {
      EXPECT_EQ(r["part"], "train");
    }
  }
  // Two training runs in each fold, then validation, test and one stress for fold 1. The same
  // three holdouts of fold 0 are the skipped ones, which accounts for all 10 planned tasks.
  EXPECT_EQ(record["completedTasks"], 2 + 2 + 3);
  EXPECT_EQ(record["skippedTasks"], 3);
  expect_accounted(record);
}

TEST_F(ExperimentManagerTest, AResumeWhoseSelectionDiffersRunsNoHoldout) {
  create(1);
  counting_.before = [&](const Json&) {
    // The third call is the validation run: both training runs and the selection are committed by
    // then, so the failure leaves a selection for the resume to compare with.
    if (counting_.count() == 3) throw RuntimeFailure("simulation broke");
  };
  ExperimentManager& m = manager();
  m.start(OWNER, uuid(1), false);
  const Json failed = finished(m, 1);
  ASSERT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], "simulation broke");
  EXPECT_EQ(failed["completedTasks"], 2);
  ASSERT_EQ(failed["selections"].size(), 1u);

  // The committed selection no longer matches its training receipts.
  f.store->connection([&](SQLite::Database& db) {
    Json s = failed["selections"][0];
    // Training gave 2.0 for the winner with n = 2, so 1.5 cannot be derived from the receipts. The
    // digest is recomputed to match the altered document, which lets the comparison with the
    // receipts, not a checksum failure, refuse the resume.
    s["value"] = 1.5;
    SQLite::Statement q(db, "UPDATE selections SET document = ?, sha = ?");
    q.bind(1, encoded(s));
    q.bind(2, digest(s));
    q.exec();
  });
  counting_.before = nullptr;
  const std::size_t before = counting_.count();
  // A resume takes a new epoch, even though this one ends in failure again.
  EXPECT_EQ(m.start(OWNER, uuid(1), true)["epoch"], 2);
  const Json resumed = settled(*f.store, uuid(1));
  EXPECT_EQ(resumed["status"], "failed");
  EXPECT_EQ(resumed["error"], "Frozen selection differs from committed training receipts; holdouts were not resumed.");
  EXPECT_EQ(counting_.count(), before);  // training reused, no holdout
  EXPECT_EQ(resumed["runs"], failed["runs"]);
}

TEST_F(ExperimentManagerTest, ResamplingSeedsAndTheUnavailableReport) {
  const std::string second = f.import(candles(60, 23), "ETHUSDT");
  // Rolling 10/5/5 over 60 candles with step 10: five folds per market; seed 7.
  create(1,
         Json{{"chronology",
               Json{{"mode", "rolling"}, {"trainBars", 10}, {"validationBars", 5}, {"testBars", 5}, {"stepBars", 10}}},
              {"seed", 7},
              {"bootstrapSamples", 0}},
         Json::array({dataset_, second}));
  manager().start(OWNER, uuid(1), false);
  const Json record = settled(*f.store, uuid(1));
  ASSERT_EQ(record["status"], "complete") << record["error"];
  const std::vector<Json> tests = of_part(record, "test");
  // Five folds in each of two markets, with one test run per fold.
  ASSERT_EQ(tests.size(), 10u);
  bool seen_109 = false;
  for (const Json& t : tests) {
    const Json& report = t["resampling"];
    // The seed is the base plus 100 per market plus the fold, so folds do not share one here:
    // market 1, fold 2 gives 7 + 100 + 2 = 109. That literal is checked apart from the formula.
    const std::int64_t seed = 7 + t["market"].get<std::int64_t>() * 100 + t["fold"].get<std::int64_t>();
    EXPECT_EQ(report["seed"], seed);
    // With zero bootstrap samples the test receipt still carries a report with its seed, but no
    // return figures.
    EXPECT_EQ(report["status"], "unavailable");
    EXPECT_EQ(report["samples"], 0);
    EXPECT_FALSE(report.contains("returnPct"));
    seen_109 = seen_109 || (t["market"] == 1 && t["fold"] == 2 && report["seed"] == 109);
  }
  EXPECT_TRUE(seen_109);
  for (const std::string part : {"train", "validation"}) {
    for (const Json& r : of_part(record, part)) EXPECT_FALSE(r.contains("resampling"));
  }
}

TEST_F(ExperimentManagerTest, ACancelDuringResamplingEndsWithinSixteenSamples) {
  create(1, Json{{"bootstrapSamples", 200}});
  // The test run is the fourth call; from then on the event counts its reads:
  // the read after the run, the read before sample 0, and the one before
  // sample 16 reports the cancel.
  std::atomic<bool> armed{false};
  std::atomic<int> reads{0};
  counting_.before = [&](const Json&) {
    // Calls one to three are the two training runs and the validation. Arming inside the fourth
    // leaves out the reads made before it.
    if (counting_.count() == 4) armed = true;
  };
  ManagerOptions options;
  // The `&&` stops before the increment while unarmed, so earlier checks are not counted. Both
  // variables are atomic because the pool's thread reads the event while the test thread waits.
  options.cancel_event = [&] { return std::make_shared<worker::Cancellation>([&] { return armed && ++reads >= 3; }); };
  manager(std::move(options)).start(OWNER, uuid(1), false);
  const Json record = settled(*f.store, uuid(1));
  EXPECT_EQ(record["status"], "cancelled");
  // Still three, so the event's function was not called again once it had reported the cancel.
  EXPECT_EQ(reads.load(), 3);
  // The test run itself had returned, but its receipt is committed only with its resampling, so
  // the cancel leaves no trace of it. The three committed receipts are two training runs and the
  // validation.
  EXPECT_TRUE(of_part(record, "test").empty());
  EXPECT_EQ(record["completedTasks"], 3);
  EXPECT_EQ(f.count("SELECT count(*) FROM runs"), 3);
}

TEST_F(ExperimentManagerTest, CancelOfARunningExperiment) {
  create(1);
  counting_.before = [&](const Json&) { gate_.wait(); };
  ExperimentManager& m = manager();
  m.start(OWNER, uuid(1), false);
  gate_.wait_reached();
  // The run is still at the gate, so the cancel can only be requested here; "cancelled" follows
  // once the run returns.
  EXPECT_EQ(m.cancel(OWNER, uuid(1))["status"], "cancelling");
  gate_.release();
  const Json record = finished(m, 1);
  EXPECT_EQ(record["status"], "cancelled");
  EXPECT_EQ(record["completedTasks"], 0);  // the run that ended after the cancel is not committed
  EXPECT_EQ(counting_.count(), 1u);
  // A cancelled experiment does not restart by a plain start; the caller has to ask for a resume,
  // which then takes epoch 2.
  EXPECT_EQ(refusal([&] { m.start(OWNER, uuid(1), false); }), STOPPED_EXPERIMENT);
  counting_.before = nullptr;
  EXPECT_EQ(m.start(OWNER, uuid(1), true)["epoch"], 2);
  EXPECT_EQ(settled(*f.store, uuid(1))["status"], "complete");
}

TEST_F(ExperimentManagerTest, StopWithoutActiveRunsShutsThePoolDown) {
  create(1);
  ExperimentManager& m = manager();
  m.stop();
  EXPECT_TRUE(m.pool_shut_down());
  // The start claims the experiment before it hands the job to the pool. When the pool refuses,
  // the claim is turned into "failed" with epoch 1 used up, so the record is not left "running"
  // with nothing behind it.
  EXPECT_THROW(m.start(OWNER, uuid(1), false), RuntimeFailure);
  const Json record = f.store->read(OWNER, uuid(1));
  EXPECT_EQ(record["status"], "failed");
  EXPECT_EQ(record["epoch"], 1);
  EXPECT_FALSE(m.activity().active_experiment);
  EXPECT_EQ(counting_.count(), 0u);
  // Recovery replaces the pool; a resume then runs.
  m.renew_pool();
  EXPECT_FALSE(m.pool_shut_down());
  // Has to be a resume, as the refused start left the experiment failed.
  m.start(OWNER, uuid(1), true);
  EXPECT_EQ(settled(*f.store, uuid(1))["status"], "complete");
}

TEST_F(ExperimentManagerTest, StopWithARunBusyPastItsWaitKeepsThePool) {
  create(1);
  counting_.before = [&](const Json&) { gate_.wait(); };  // ignores the cancel event
  ManagerOptions options;
  // Short enough to run out while the gate is closed, so stop() gives up during the test.
  options.stop_wait = std::chrono::milliseconds(100);
  ExperimentManager& m = manager(std::move(options));
  m.start(OWNER, uuid(1), false);
  gate_.wait_reached();
  EXPECT_THROW(m.stop(), ExperimentStopTimeout);
  // After a timeout the pool stays open and the run stays active, so the run can still record its
  // outcome and stop() can be called again.
  EXPECT_FALSE(m.pool_shut_down());
  EXPECT_TRUE(m.activity().active_experiment);
  gate_.release();
  // The stop that timed out had already requested the cancel, so the run ends as cancelled without
  // another request.
  EXPECT_EQ(finished(m, 1)["status"], "cancelled");
  m.stop();
  EXPECT_TRUE(m.pool_shut_down());
}

TEST_F(ExperimentManagerTest, QueuedStartsRunInSubmissionOrder) {
  create(1);
  create(2);
  std::vector<std::string> order;
  counting_.before = [&](const Json& params) {
    const std::string key = params["_researchTaskKey"];
    // Needs no lock: the pool's single thread is the only writer, and the test reads the list
    // after both experiments have settled.
    order.push_back(key);
  };
  ExperimentManager& m = manager();
  // Experiment 2 goes first, against both creation and id order, so neither of those could pass
  // for submission order.
  m.start(OWNER, uuid(2), false);
  m.start(OWNER, uuid(1), false);
  EXPECT_EQ(settled(*f.store, uuid(1))["status"], "complete");
  EXPECT_EQ(settled(*f.store, uuid(2))["status"], "complete");
  // Four calls for each experiment: two training runs, a validation and a test.
  ASSERT_EQ(order.size(), 8u);
  const Json second = f.store->read(OWNER, uuid(2));
  std::set<std::string> first_four;
  for (int i = 0; i < 4; ++i) first_four.insert(order[i]);
  for (const Json& r : second["runs"]) {
    // Rebuilds the task key from each receipt and looks it up among the first four calls. This
    // proves that experiment 2 ran entirely before experiment 1, but says nothing about the order
    // inside it.
    EXPECT_TRUE(first_four.contains(digest(Json{{"experiment", uuid(2)},
                                                {"task", Json{{"market", r["market"]},
                                                              {"fold", r["fold"]},
                                                              {"part", r["part"]},
                                                              {"candidate", r["candidate"]},
                                                              {"scenario", r["scenario"]}}},
                                                {"definition", second["definition"]["definitionSha256"]}})));
  }
}

TEST_F(ExperimentManagerTest, StartIsAdmittedThroughTheUpdateFence) {
  create(1);
  ExperimentManager& m = manager();
  // This fence is shared by the whole process, so the lease must be released and the fence
  // disabled again before the test ends; otherwise later starts would be refused too.
  foundation::RestartFence& fence = foundation::restart_fence();
  fence.set_enabled(true);
  fence.set_activity([] { return std::vector<std::string>{}; });
  const std::string lease(32, 'a');
  fence.acquire(lease);
  EXPECT_THROW(m.start(OWNER, uuid(1), false), foundation::UpdateBusy);
  fence.release(lease);
  fence.set_enabled(false);
  // Still "ready": the fence refuses before the store is touched, unlike a start refused by a
  // closed pool, which ends as failed.
  EXPECT_EQ(f.store->read(OWNER, uuid(1))["status"], "ready");
}

TEST_F(ExperimentManagerTest, VerificationRefusals) {
  create(1);
  ExperimentManager& m = manager();
  m.start(OWNER, uuid(1), false);
  const Json record = settled(*f.store, uuid(1));
  ASSERT_EQ(record["status"], "complete");
  EXPECT_EQ(refusal([&] { m.verify(OWNER, uuid(1), std::string(64, '0')); }), "Research task unavailable.");
  // The helper stores a matching digest, so the changed definition still reads as intact and the
  // refusal comes from the engine comparison.
  f.rewrite_definition(uuid(1), [](Json& d) { d["engine"]["compiler"] = "another"; });
  EXPECT_EQ(refusal([&] { m.verify(OWNER, uuid(1), record["runs"][0]["taskId"]); }),
            "Reproduction requires the original engine; saved comparisons remain readable.");
  // Both refusals come before any backtest is attempted; a run through the runner's worker would
  // have been counted.
  EXPECT_EQ(worker_calls_.load(), 0);
}

}  // namespace
}  // namespace vexlo::research::experiment_testing
