// A server process killed with SIGKILL between the two transactions of an
// apply step: after two accepted candles the third is stored as pending and
// its calculation never returns. The next process recovers the session as
// "interrupted" with the candle pending, and the next start applies it first.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/canonical.h"
#include "paper_bench.h"

extern char** environ;

namespace vexlo::research::paper_testing {
namespace {

constexpr const char* PAPER_RESTART_ROOT_VARIABLE = "VEXLO_PAPER_KILL_ROOT";

// The server side of the test below, started as a second process.
TEST(PaperServerSide, RunsUntilKilled) {
  const char* root = std::getenv(PAPER_RESTART_ROOT_VARIABLE);
  if (root == nullptr) GTEST_SKIP() << "runs as the server of PaperRestart.SigkillBetweenTheTwoTransactions";
  PaperBench b{std::filesystem::path(root)};
  b.running(1);
  b.close_candle(T0, 110);
  b.close_candle(T0 + STEP, 111);
  b.calc->hold = true;
  b.calc->ignore_stop = true;
  b.close_candle(T0 + 2 * STEP, 112);
  std::this_thread::sleep_for(std::chrono::seconds(600));
}

// The stored document of the only session, read straight from the file.
Json stored_document(const std::filesystem::path& database) {
  if (!std::filesystem::exists(database)) return nullptr;
  try {
    SQLite::Database db(database.string(), SQLite::OPEN_READONLY, 5000);
    SQLite::Statement q(db, "SELECT document FROM research_paper");
    if (!q.executeStep()) return nullptr;
    return parse_json(q.getColumn(0).getString());
  } catch (const SQLite::Exception&) {
    return nullptr;  // not made yet
  }
}

TEST(PaperRestart, SigkillBetweenTheTwoTransactions) {
  experiment_testing::ExperimentFixture shared;
  const std::filesystem::path root = shared.root.path();
  const std::string variable = std::string(PAPER_RESTART_ROOT_VARIABLE) + "=" + root.string();
  // The server is killed before its destructors run: its own temporary
  // folders are made inside this test's, which goes with the test.
  std::filesystem::create_directories(root / "server-tmp");
  const std::string tmpdir = "TMPDIR=" + (root / "server-tmp").string();
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("TMPDIR=")) env.push_back(*e);
  }
  env.push_back(const_cast<char*>(variable.c_str()));
  env.push_back(const_cast<char*>(tmpdir.c_str()));
  env.push_back(nullptr);
  std::string filter = "--gtest_filter=PaperServerSide.RunsUntilKilled";
  char self[] = "/proc/self/exe";
  char* argv[] = {self, filter.data(), nullptr};
  pid_t server = 0;
  ASSERT_EQ(::posix_spawn(&server, "/proc/self/exe", nullptr, nullptr, argv, env.data()), 0);

  // Killed once the third candle is pending after two accepted ones.
  const std::filesystem::path database = root / "state" / RESEARCH_FOLDER / EXPERIMENT_DATABASE;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  Json before;
  while (std::chrono::steady_clock::now() < deadline) {
    before = stored_document(database);
    if (before.is_object() && !before["pending"].is_null() && before["observations"].size() == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(server, SIGKILL);
  int status = 0;
  ::waitpid(server, &status, 0);
  before = stored_document(database);
  ASSERT_TRUE(before.is_object());
  ASSERT_EQ(before["status"], "running") << before["error"];
  ASSERT_EQ(before["observations"].size(), 2u);
  ASSERT_EQ(before["pending"]["candle"]["time"], T0 + 2 * STEP);

  // The next server process.
  PaperBench b{root};
  b.paper->recover();
  Json view = b.read(1);
  EXPECT_EQ(view["status"], "interrupted");
  EXPECT_EQ(view["error"], PAPER_RECOVERED);
  EXPECT_EQ(view["pending"], true);
  EXPECT_EQ(view["acceptedBars"], 2);

  b.start(1);
  ASSERT_EQ(b.calc->calls, 1);
  EXPECT_EQ(b.calc->last()["lastTime"], T0 + 2 * STEP);
  EXPECT_EQ(b.calc->last()["candles"], 8);
  view = b.read(1);
  EXPECT_EQ(view["status"], "running") << view["error"];
  EXPECT_EQ(view["pending"], false);
  EXPECT_EQ(view["acceptedBars"], 3);
  const Json after = b.document(1);
  EXPECT_EQ(digest(after["observations"][0]), digest(before["observations"][0]));
  EXPECT_EQ(digest(after["observations"][1]), digest(before["observations"][1]));
  EXPECT_EQ(digest(after["observations"][2]), digest(before["pending"]));
  EXPECT_EQ(digest(after["seed"]), digest(before["seed"]));
}

}  // namespace
}  // namespace vexlo::research::paper_testing
