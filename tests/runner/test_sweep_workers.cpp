// Sweeps over saved candles with every run in a real worker process: the same
// rows with one and two workers, and a sweep process killed with SIGKILL that
// resumes from its checkpoints without running a finished job again.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/canonical.h"
#include "market/candle_store.h"
#include "runner/sweep.h"
#include "sweep_support.h"
#include "worker/engine/backtest_worker.h"
#include "worker/host/host.h"

// POSIX leaves it to the program to declare this variable. The SIGKILL test copies it to build the
// environment of its child.
extern char** environ;

namespace vexlo::runner {
namespace {

namespace fs = std::filesystem;
using testing::ema_sweep;

// Works as a switch and an argument: when unset, the child test skips itself; when set, it holds
// the root folder that parent and child share.
constexpr const char* CHILD_ROOT_VARIABLE = "VEXLO_TEST_SWEEP_CHILD_ROOT";
constexpr const char* MARKER = "third-run-started";
constexpr double CHILD_WAIT_SECONDS = 120.0;
constexpr auto POLL = std::chrono::milliseconds(20);

// The settings belong to the process, so each test calls this before its first run, and the
// spawned child calls it again for itself. The short limits keep the ending of a worker from
// holding up the tests.
void configure_host() {
  worker::configure_worker_host({.executable = VEXLO_WORKER_EXECUTABLE, .grace_seconds = 0.05,
                                 .terminate_seconds = 0.2, .kill_seconds = 0.5, .join_seconds = 1.0});
}

// Writes the candles to the store on disk, so a sweep in this process and one in a spawned child
// can read the same market.
void save_market(const fs::path& data_dir) {
  std::vector<market::Candle> candles;
  for (const Json& row : testing::hourly_candles(300)) {
    candles.push_back({.time = row["time"].get<std::int64_t>(), .open = row["open"].get<double>(),
                       .high = row["high"].get<double>(), .low = row["low"].get<double>(),
                       .close = row["close"].get<double>(), .volume = row["volume"].get<double>(),
                       .provider_high = std::nullopt, .provider_low = std::nullopt});
  }
  market::CandleStore(data_dir).save_candles("okx", "BTC-USDT", "1H", candles);
}

// The real worker, with the (fast, slow) pair of every run recorded.
struct CountedWorker {
  // Guards runs, because a sweep with two workers can enter the callback from two threads at once.
  std::mutex lock;
  std::vector<std::pair<int, int>> runs;
  std::function<void(std::size_t call)> before;
  // The callback keeps a pointer to this object, so the object must outlive the Runner built from
  // these services. The tests declare it first for that reason.
  RunnerServices wrap(RunnerServices s) {
    s.run_backtest_worker = [this](const Json& body, const worker::BacktestWorkerOptions& options) {
      std::size_t call;
      {
        // The run is recorded before the worker starts, so a run that never finishes is counted
        // too.
        const std::lock_guard guard(lock);
        runs.emplace_back(body["strategy"]["fast"].get<int>(), body["strategy"]["slow"].get<int>());
        call = runs.size();
      }
      // Called after the lock is released, so a hook that blocks does not stop other threads from
      // recording their runs. The number it gets starts at 1.
      if (before) before(call);
      return worker::run_backtest_worker(body, options);
    };
    s.machine_profile = [] { return testing::test_machine(); };
    return s;
  }
};

// Makes two sweeps comparable: the run timestamp differs between any two runs, and the order of
// the results may depend on which worker finishes first.
std::vector<Json> rows_by_key(const Json& sweep) {
  std::vector<Json> rows(sweep["results"].begin(), sweep["results"].end());
  for (Json& row : rows) row["provenance"].erase("runTimestamp");
  std::sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    return a["runKey"].get<std::string>() < b["runKey"].get<std::string>();
  });
  return rows;
}

TEST(SweepWorkers, OneAndTwoWorkerProcessesGiveTheSameRows) {
  configure_host();
  testing::RunnerFixture f;
  f.env["VEXLO_MAX_WORKERS"] = "4";
  CountedWorker counted;
  const Runner r = f.make(counted.wrap(f.services()));
  save_market(r.settings().data_dir);
  const Json one = run_sweep(r, ema_sweep({3, 5, 8}, {15, 20}, std::nullopt, 1));
  const Json two = run_sweep(r, ema_sweep({3, 5, 8}, {15, 20}, std::nullopt, 2));
  EXPECT_EQ(one["summary"]["completed"], 6);
  EXPECT_EQ(two["summary"]["completed"], 6);
  EXPECT_EQ(two["summary"]["workers"], 2);
  // Three fast values by two slow ones are 6 runs, and the second sweep does all of them again, so
  // its rows are computed and not taken over from the first.
  EXPECT_EQ(counted.runs.size(), 12u);
  // Without trades the rows could agree while showing little, so at least the first row must have
  // some.
  EXPECT_GT(one["results"][0]["tradesCount"].get<std::int64_t>(), 0);
  EXPECT_EQ(rows_by_key(one), rows_by_key(two));
}

// An Oxle sweep's parent forms each market's candle digest once and hands it
// to every run's child: each run's whole answer, and so the sweep's rows, are
// byte for byte those of children that write the digest themselves.
TEST(SweepWorkers, TheCandleDigestHandedToEachRunLeavesItsAnswerByteIdentical) {
  configure_host();
  testing::SweepFixture f;
  f.markets[{"okx", "BTC-USDT", "1H"}] = testing::hourly_candles(400, 5);
  f.markets[{"okx", "ETH-USDT", "1H"}] = testing::hourly_candles(300, 17);
  // Read by the callback through a reference and changed only between the two sweeps, when no run
  // is going on.
  bool hand_over = true;
  std::mutex lock;
  std::map<std::string, std::string> answers;  // market digest and run strategy -> answer text
  std::set<std::string> digests;
  RunnerServices s = f.sweep_services();
  s.machine_profile = [] { return testing::test_machine(); };
  s.run_backtest_worker = [&](const Json& body, const worker::BacktestWorkerOptions& options) {
    worker::BacktestWorkerOptions used = options;
    if (!hand_over) used.candles_digest.clear();
    const Json answer = worker::run_backtest_worker(body, used);
    // Taken only after the worker has answered, so the two workers still run side by side.
    const std::lock_guard guard(lock);
    digests.insert(options.candles_digest);
    // The key uses the digest from options, not from the copy that may have been cleared, so a run
    // has the same key in both sweeps.
    answers[options.candles_digest + write_json(body["strategy"])] = write_json(answer);
    return answer;
  };
  const Runner r = f.make(std::move(s));
  SweepRequest request;
  request.space.exchanges = {"okx"};
  request.space.symbols = {"BTC-USDT", "ETH-USDT"};
  request.space.bars = {"1H"};
  request.space.strategy = Json{{"type", "oxle_v1"},
                                {"code", "script(name='D', kind=strategy, version=2)\n"
                                         "param fast_len = int(5, min=1)\nparam slow_len = int(20, min=2)\nbar:\n"
                                         "fast = ema(close, fast_len)\nslow = ema(close, slow_len)\n"
                                         "trade(when=fast > slow, enter=long)\ntrade(when=fast < slow, exit=long)\n"}};
  request.space.config = Json{{"initialCapital", 10000}};
  // The ranges replace the script's own defaults of 5 and 20. Two by two values on two markets
  // give 8 runs.
  request.space.param_ranges = Json{{"fast_len", {4, 7}}, {"slow_len", {18, 30}}};
  request.max_workers = 2;

  const Json with = run_sweep(r, request);
  // Empties the map for the second sweep. Otherwise a run missing from that sweep would be hidden
  // by its answer from the first.
  const std::map<std::string, std::string> handed_answers = std::exchange(answers, {});
  EXPECT_EQ(digests, (std::set<std::string>{digest(f.markets[{"okx", "BTC-USDT", "1H"}]),
                                            digest(f.markets[{"okx", "ETH-USDT", "1H"}])}));
  hand_over = false;
  const Json without = run_sweep(r, request);
  EXPECT_EQ(with["summary"]["completed"], 8) << with["errors"];
  EXPECT_EQ(without["summary"]["completed"], 8) << without["errors"];
  EXPECT_GT(with["results"][0]["tradesCount"].get<std::int64_t>(), 0);
  // Eight entries show that no two runs shared a key and overwrote each other's answer.
  ASSERT_EQ(handed_answers.size(), 8u);
  EXPECT_TRUE(handed_answers == answers);
  EXPECT_EQ(write_json(Json(rows_by_key(with))), write_json(Json(rows_by_key(without))));
}

// Runs in a child process started by the test below: a serial sweep that
// stops for good inside its third run, after two checkpointed ones.
TEST(SweepKillChild, RunsUntilKilled) {
  const char* root = std::getenv(CHILD_ROOT_VARIABLE);
  if (root == nullptr) GTEST_SKIP() << "run only as the child of the SIGKILL test";
  configure_host();
  CountedWorker counted;
  // The sweep has one worker, so the first two runs are over before the third call comes. That
  // call stops here before it starts a worker process, so the kill leaves no worker behind.
  counted.before = [root](std::size_t call) {
    if (call < 3) return;
    // The temporary stream is closed at the end of this statement, so the marker exists before the
    // endless sleep starts.
    std::ofstream(fs::path(root) / MARKER) << "3";
    for (;;) std::this_thread::sleep_for(POLL);
  };
  RunnerServices s = default_services();
  s.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  const Runner r(testing::settings_for(root, {{"VEXLO_MAX_WORKERS", "4"}}), counted.wrap(s));
  // The job id and the ranges must equal those of the resuming sweep below, or it would not find
  // these checkpoints as its own.
  run_sweep(r, ema_sweep({3, 5, 8}, {15, 20}, "job-killed", 1));
  FAIL() << "the sweep was expected to be killed";
}

TEST(SweepWorkers, AKilledSweepResumesFromItsCheckpointsWithoutRerunningAFinishedJob) {
  configure_host();
  testing::TempRoot root;
  save_market(root.path() / "data");

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=SweepKillChild.RunsUntilKilled";
  std::vector<std::string> env_texts;
  for (char** entry = environ; *entry != nullptr; ++entry) env_texts.emplace_back(*entry);
  env_texts.push_back(std::string(CHILD_ROOT_VARIABLE) + "=" + root.path().string());
  std::vector<char*> envp;
  // The pointers are taken only once the list is complete. Adding another string could move the
  // earlier ones and leave their pointers dangling.
  for (std::string& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
  pid_t child = 0;
  // posix_spawn returns the error number itself, and 0 means that the child was started.
  ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(CHILD_WAIT_SECONDS);
  bool started = false;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(root.path() / MARKER)) {
      started = true;
      break;
    }
    if (::waitpid(child, &status, WNOHANG) == child) {
      // The child has ended and been reaped, so its pid may no longer be signalled; 0 makes the
      // code below skip the kill.
      child = 0;
      break;
    }
    std::this_thread::sleep_for(POLL);
  }
  if (child != 0) {
    ::kill(child, SIGKILL);
    // Waits until the child is really gone, so it cannot touch the shared folder while the sweep
    // is resumed. This also runs after a timeout, before the check on started can end the test.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
  }
  ASSERT_TRUE(started) << "the child sweep never reached its third run";

  CountedWorker counted;
  RunnerServices s = default_services();
  s.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  const Runner r(testing::settings_for(root.path(), {{"VEXLO_MAX_WORKERS", "4"}}), counted.wrap(s));
  // Resumes with two workers what one worker began, so the checkpoints must not depend on the
  // worker count.
  const Json resumed = run_sweep(r, ema_sweep({3, 5, 8}, {15, 20}, "job-killed", 2));
  EXPECT_EQ(resumed["summary"]["completed"], 6);
  EXPECT_EQ(resumed["summary"]["testedCount"], 6);
  EXPECT_EQ(resumed["results"].size(), 6u);
  // The two finished runs (fast 3) are not run again; the interrupted third is.
  const std::set<std::pair<int, int>> ran(counted.runs.begin(), counted.runs.end());
  // The set alone would hide a job that ran twice, so the number of runs is checked as well: 6
  // jobs less 2 finished ones leaves 4.
  EXPECT_EQ(counted.runs.size(), 4u);
  EXPECT_EQ(ran, (std::set<std::pair<int, int>>{{5, 15}, {5, 20}, {8, 15}, {8, 20}}));
  bool noted = false;
  for (const Json& warning : resumed["warnings"]) noted |= warning == "Resumed from 2 previously checkpointed run(s).";
  EXPECT_TRUE(noted);
}

}  // namespace
}  // namespace vexlo::runner
