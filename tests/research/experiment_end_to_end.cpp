// Experiments end to end with real worker processes: candles saved in the
// candle store, imported as a context snapshot with their provenance, frozen,
// run to completion, verified task by task and resumed against their saved
// files; and a server process killed with SIGKILL mid-run, recovered as
// "interrupted" and resumed without repeating committed work.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "experiment_fixtures.h"
#include "market/candle_store.h"
#include "research/experiments/manager.h"
#include "runner/runner.h"
#include "worker/capture/saved_profile.h"
#include "worker/host/host.h"

extern char** environ;

namespace vexlo::research::experiment_testing {
namespace {

constexpr const char* EXPERIMENT_END_TO_END_ROOT_VARIABLE = "VEXLO_EXPERIMENT_SERVER_ROOT";
constexpr std::string_view OXLE_UNAVAILABLE = "Oxle backtests are not available in this build of the worker.";
constexpr int CANDLES = 240;

void configure_workers() {
  worker::configure_worker_host({.executable = VEXLO_WORKER_EXECUTABLE,
                                 .grace_seconds = 0.05,
                                 .terminate_seconds = 0.2,
                                 .kill_seconds = 0.5,
                                 .join_seconds = 1.0});
  worker::resume_workers();
}

// The runner of a data root as the server builds it, its clock fixed after the
// candles and its worker calls counted. The call numbered `hold` waits out the
// server's lifetime, so the run stays "running" however late it is killed.
runner::Runner runner_for(const fs::path& root, std::atomic<int>* worker_calls = nullptr, int hold = 0) {
  runner::RunnerServices services = runner::default_services();
  services.now_ms = [] { return FIRST_CANDLE_MS + 10000 * HOUR_MS; };
  services.record_error = [](std::string_view, std::string_view, const Json&) {};
  if (worker_calls != nullptr) {
    auto inner = services.run_backtest_worker;
    services.run_backtest_worker = [inner, worker_calls, hold](const Json& body,
                                                               const worker::BacktestWorkerOptions& o) {
      if (++*worker_calls == hold) std::this_thread::sleep_for(std::chrono::seconds(600));
      return inner(body, o);
    };
  }
  return runner::Runner(runner::testing::settings_for(root), std::move(services));
}

ExperimentStore store_for(const fs::path& root) {
  return ExperimentStore(root / "state" / RESEARCH_FOLDER, root / "data" / "oxle-contexts");
}

class ExperimentEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    configure_workers();
    // Candles saved in the candle store, read back and imported as the snapshot.
    std::vector<market::Candle> saved;
    for (const Json& row : candles(CANDLES, 5)) {
      saved.push_back({.time = row["time"].get<std::int64_t>(),
                       .open = row["open"].get<double>(),
                       .high = row["high"].get<double>(),
                       .low = row["low"].get<double>(),
                       .close = row["close"].get<double>(),
                       .volume = row["volume"].get<double>(),
                       .provider_high = std::nullopt,
                       .provider_low = std::nullopt});
    }
    market::CandleStore candle_store(f.root.path() / "data");
    candle_store.save_candles("bybit", "BTCUSDT", "1H", saved);
    Json rows = Json::array();
    for (const market::Candle& c : candle_store.load_candles("bybit", "BTCUSDT", "1H")) {
      rows.push_back(Json{{"time", c.time},
                          {"open", c.open},
                          {"high", c.high},
                          {"low", c.low},
                          {"close", c.close},
                          {"volume", c.volume},
                          {"final", true}});
    }
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(CANDLES));
    dataset_ = f.import(rows);
    f.store->record_dataset(dataset_, rows, Json{{"exchange", "bybit"}, {"symbol", "BTCUSDT"}, {"bar", "1H"}});
    // Rolling 60/30/30 over 240 candles: three folds of 2 training runs,
    // validation, test and one stress each.
    const Json spec = ExperimentFixture::spec(
        Json::array({dataset_}),
        Json{{"candidates", Json::array({Json{{"len", 2}}, Json{{"len", 5}}})},
             {"chronology", chronology("rolling", 60, 30, 30, 10)},
             {"config", Json{{"commissionPct", 0.1}, {"slippagePct", 0.05}}},
             {"stresses", Json::array({Json{{"feeMultiplier", 4.0}, {"slippageMultiplier", 1.0}}})},
             {"bootstrapSamples", 50}});
    const Json receipt = f.store->create(OWNER, uuid(1), uuid(2), spec);
    ASSERT_EQ(receipt["plannedTasks"], 15);
  }

  // Skips when the worker executable of this build cannot run Oxle backtests.
  void skip_without_oxle(const Json& record) {
    if (record["error"].is_string() && record["error"] == OXLE_UNAVAILABLE) {
      GTEST_SKIP() << "the worker executable has no Oxle backtest driver in this build";
    }
  }

  ExperimentFixture f;
  std::string dataset_;
};

TEST_F(ExperimentEndToEnd, RunsToCompletionVerifiesAndResumesAgainstSavedFiles) {
  std::atomic<int> worker_calls{0};
  const runner::Runner runner = runner_for(f.root.path(), &worker_calls);
  ExperimentManager manager(*f.store, runner);
  manager.start(OWNER, uuid(1), false);
  const Json record = finished(*f.store, manager, uuid(1), std::chrono::seconds(240));
  skip_without_oxle(record);
  ASSERT_EQ(record["status"], "complete") << record["error"];
  EXPECT_EQ(record["completedTasks"].get<std::int64_t>() + record["skippedTasks"].get<std::int64_t>(), 15);
  EXPECT_EQ(worker_calls.load(), record["completedTasks"].get<int>());
  EXPECT_EQ(record["definition"]["markets"][0]["sourceEvidence"]["status"], "recorded");

  // A stress run is rebuilt with its stressed configuration, a training run as it was.
  const Json* stress = nullptr;
  const Json* train = nullptr;
  for (const Json& r : record["runs"]) {
    if (r["part"] == "stress" && stress == nullptr) stress = &r;
    if (r["part"] == "train" && train == nullptr) train = &r;
  }
  ASSERT_NE(stress, nullptr);
  // The stress changes the outcome, so a rebuild without it could not verify.
  for (const Json& r : record["runs"]) {
    if (r["part"] == "test" && r["fold"] == (*stress)["fold"]) {
      EXPECT_NE(digest(r["metrics"]), digest((*stress)["metrics"]));
    }
  }
  EXPECT_DOUBLE_EQ((*stress)["effectiveConfig"]["commissionPct"].get<double>(), 0.4);
  for (const Json* r : {stress, train}) {
    const Json v = manager.verify(OWNER, uuid(1), (*r)["taskId"]);
    EXPECT_EQ(v["verified"], true);
    EXPECT_EQ(v["profile"], "oxle-research-experiment-1");
    EXPECT_EQ(v["runId"], (*r)["runId"]);
    EXPECT_EQ(v["coverage"], (*r)["coverage"]);
    const Json saved = manager.saved_record(*r);
    EXPECT_EQ(v["financialSha256"], worker::financial_digest(saved["result"]));
  }
  const int after_verify = worker_calls.load();
  EXPECT_EQ(after_verify, record["completedTasks"].get<int>() + 2);

  // A resume re-reads every committed receipt's file and runs nothing.
  f.sql("UPDATE experiments SET status = 'failed'");
  manager.start(OWNER, uuid(1), true);
  const Json resumed = finished(*f.store, manager, uuid(1), std::chrono::seconds(120));
  EXPECT_EQ(resumed["status"], "complete") << resumed["error"];
  EXPECT_EQ(resumed["runs"], record["runs"]);
  EXPECT_EQ(worker_calls.load(), after_verify);

  // A changed saved file fails the next resume.
  const fs::path file = runner.results_dir() / (*train)["runId"].get<std::string>();
  std::ifstream in(file, std::ios::binary);
  Json document = parse_json(std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
  in.close();
  document["result"]["metrics"]["totalPnlPct"] = 12345.0;
  std::ofstream(file, std::ios::binary | std::ios::trunc) << document.dump();
  f.sql("UPDATE experiments SET status = 'failed'");
  manager.start(OWNER, uuid(1), true);
  const Json broken = settled(*f.store, uuid(1), std::chrono::seconds(120));
  EXPECT_EQ(broken["status"], "failed");
  EXPECT_EQ(broken["error"], "The frozen candles or saved result changed. Chart review is unavailable.");
  EXPECT_EQ(worker_calls.load(), after_verify);
  EXPECT_EQ(refusal([&] { manager.verify(OWNER, uuid(1), (*train)["taskId"]); }),
            "The frozen candles or saved result changed. Chart review is unavailable.");
}

// The server side of the test below: started as a second process, it commits
// three tasks and holds the fourth until it is killed.
TEST(ExperimentServerSide, RunsUntilKilled) {
  const char* root = std::getenv(EXPERIMENT_END_TO_END_ROOT_VARIABLE);
  if (root == nullptr) GTEST_SKIP() << "runs as the server of ExperimentEndToEnd.SigkillMidRunAndResume";
  configure_workers();
  std::atomic<int> worker_calls{0};
  const runner::Runner runner = runner_for(root, &worker_calls, 4);
  ExperimentStore store = store_for(root);
  ExperimentManager manager(store, runner);
  manager.start(OWNER, uuid(1), false);
  std::this_thread::sleep_for(std::chrono::seconds(600));
}

TEST_F(ExperimentEndToEnd, SigkillMidRunAndResume) {
  const std::string variable = std::string(EXPERIMENT_END_TO_END_ROOT_VARIABLE) + "=" + f.root.path().string();
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(variable.c_str()));
  env.push_back(nullptr);
  std::string filter = "--gtest_filter=ExperimentServerSide.RunsUntilKilled";
  char self[] = "/proc/self/exe";
  char* argv[] = {self, filter.data(), nullptr};
  pid_t server = 0;
  ASSERT_EQ(::posix_spawn(&server, "/proc/self/exe", nullptr, nullptr, argv, env.data()), 0);

  // Killed once three receipts are committed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  Json before;
  while (std::chrono::steady_clock::now() < deadline) {
    before = f.store->read(OWNER, uuid(1));
    if (before["completedTasks"].get<int>() >= 3 || (before["status"] != "running" && before["status"] != "ready"))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(server, SIGKILL);
  int status = 0;
  ::waitpid(server, &status, 0);
  before = f.store->read(OWNER, uuid(1));
  skip_without_oxle(before);
  ASSERT_EQ(before["status"], "running") << before["error"];
  ASSERT_GE(before["completedTasks"].get<int>(), 3);

  // The next server start recovers it as interrupted; only a resume goes on.
  ExperimentStore store = store_for(f.root.path());
  store.recover();
  EXPECT_EQ(store.read(OWNER, uuid(1))["status"], "interrupted");
  std::atomic<int> worker_calls{0};
  const runner::Runner runner = runner_for(f.root.path(), &worker_calls);
  ExperimentManager manager(store, runner);
  EXPECT_EQ(refusal([&] { manager.start(OWNER, uuid(1), false); }), STOPPED_EXPERIMENT);
  manager.start(OWNER, uuid(1), true);
  const Json after = settled(store, uuid(1), std::chrono::seconds(240));
  ASSERT_EQ(after["status"], "complete") << after["error"];
  EXPECT_EQ(after["completedTasks"].get<std::int64_t>() + after["skippedTasks"].get<std::int64_t>(), 15);
  // Every receipt committed before the kill is reused as it was; a result
  // saved but not committed is found again instead of being run twice.
  for (std::size_t i = 0; i < before["runs"].size(); ++i) EXPECT_EQ(after["runs"][i], before["runs"][i]);
  EXPECT_LE(worker_calls.load(), after["completedTasks"].get<int>() - before["completedTasks"].get<int>());
}

}  // namespace
}  // namespace vexlo::research::experiment_testing
