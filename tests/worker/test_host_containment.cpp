// A worker child and everything it starts end with the host: when the host
// process dies, when the child exits, and when the host ends the child.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include "common/errors.h"
#include "host_support.h"
#include "oxle/core/errors.h"
#include "worker/host/host.h"
#include "../temp_folder.h"

namespace vexlo::worker {
namespace {

using ::testing::StartsWith;
using testing::HostRun;

namespace fs = std::filesystem;

// The pid a child wrote; 0 while the file is not there.
pid_t read_pid(const std::string& path) {
  std::ifstream in(path);
  long long pid = 0;
  return in >> pid && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

// The pid a child wrote, once the file is there; 0 after `seconds`.
pid_t wait_for_pid(const std::string& path, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (const pid_t pid = read_pid(path); pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// Ended: gone, or a zombie nobody reaped (an orphan's adopter may never reap).
bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return true;
  const std::size_t close_paren = text.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < text.size() &&
         (text[close_paren + 2] == 'Z' || text[close_paren + 2] == 'X');
}

bool ends_within(pid_t pid, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!ended(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A test that fails leaves no process behind.
void kill_if_running(pid_t pid) {
  if (pid > 0 && !ended(pid)) ::kill(pid, SIGKILL);
}

// The host process runs one sleeping child and is killed with KILL: no
// clean-up of its own runs, and the child must still end.
TEST(WorkerContainmentDeathTest, AChildEndsWhenItsHostIsKilled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a new process of this test binary, started by this
  // one: both take the file in this process's folder.
  const vexlo::testing::DeathTestFolder shared;
  const std::string pid_file = (shared / "host.pid").string();
  EXPECT_EXIT(
      {
        const std::string child_pid_file = pid_file;
        std::thread([child_pid_file] {
          HostRun run{.entry = "pid_then_sleep", .body = {{"pidFile", child_pid_file}}, .seconds = 120};
          try {
            run.go();
          } catch (...) {
          }
        }).detach();
        if (wait_for_pid(child_pid_file, 20) == 0) std::_Exit(1);
        ::raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  const pid_t child = wait_for_pid(pid_file, 0.1);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(ends_within(child, 5.0)) << "the worker child outlived its killed host";
  kill_if_running(child);
}

// A grandchild holding both pipes: it ends with the child's group, so a
// complete answer stands, a child that exits early is reported at once, a
// child the host stops takes it along, and the host stays usable after each.
TEST(WorkerContainment, AGrandchildHoldingThePipesEndsWithTheChild) {
  struct Case {
    const char* then;
    const char* failure;  // nullptr: the answer arrives
  };
  const Case cases[] = {
      {"result", nullptr},
      {"exit", "Study worker stopped before returning a complete result (code 3)."},
      // Stopped once the grandchild is there: a budget of its own would run
      // out before a starved child had forked.
      {"sleep", "Study evaluation cancelled."},
  };
  for (const Case& c : cases) {
    vexlo::testing::TempFolder folder;
    const std::string pid_file = (folder.path() / "grandchild.pid").string();
    HostRun run{.entry = "fork_holder", .body = {{"pidFile", pid_file}, {"then", c.then}}};
    if (std::string_view(c.then) == "sleep") {
      run.cancelled = std::make_shared<Cancellation>([pid_file] { return read_pid(pid_file) > 0; });
    }
    std::string failure;
    Json answer;
    try {
      answer = run.go();
    } catch (const oxle::OxleError& error) {
      failure = error.what();
    }
    const pid_t grandchild = wait_for_pid(pid_file, 1.0);
    ASSERT_GT(grandchild, 0) << c.then;
    if (c.failure == nullptr) {
      EXPECT_EQ(failure, "") << c.then;
      EXPECT_EQ(answer.value("grandchild", 0), grandchild) << c.then;
    } else {
      EXPECT_THAT(failure, StartsWith(c.failure)) << c.then;
    }
    // Ended by the time the run returns, not merely later.
    EXPECT_TRUE(ended(grandchild)) << c.then;
    kill_if_running(grandchild);
    EXPECT_FALSE(worker_concurrency()["cleanupUnverified"].get<bool>()) << c.then;
    ASSERT_EQ(run.metrics.size(), 1u) << c.then;
    EXPECT_TRUE(run.metrics[0]["readerStopped"].get<bool>()) << c.then;
  }
  HostRun after{.entry = "echo", .body = {{"n", 1}}};
  EXPECT_EQ(after.go()["echo"]["n"], 1);
}

// The host signals the child's group, not the child alone: what the injected
// sender receives is the negative group id.
TEST(WorkerContainment, SignalsGoToTheChildsGroup) {
  std::vector<std::pair<pid_t, int>> sent;
  HostSettings s = testing::quick_settings(testing::self_executable());
  s.send_signal = [&sent](pid_t target, int number) {
    sent.emplace_back(target, number);
    return ::kill(target, number);
  };
  configure_worker_host(s);
  HostRun run{.entry = "sleep", .body = {{"seconds", 30}}, .seconds = 0.3};
  try {
    run.go();
  } catch (const oxle::OxleError&) {
  }
  configure_worker_host(testing::quick_settings(testing::self_executable()));
  ASSERT_EQ(run.metrics.size(), 1u);
  const pid_t pid = run.metrics[0]["pid"].get<pid_t>();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), (std::pair<pid_t, int>{-pid, SIGTERM}));
  for (const auto& [target, number] : sent) EXPECT_EQ(target, -pid) << number;
}

// A child that cannot be started reports exec's own reason, and leaves no
// process behind.
TEST(WorkerContainment, AnExecutableThatCannotStartSaysWhy) {
  configure_worker_host(testing::quick_settings("/nonexistent/vexlo-worker"));
  HostRun run{.entry = "echo"};
  std::string failure;
  try {
    run.go();
  } catch (const RuntimeFailure& error) {
    failure = error.what();
  }
  configure_worker_host(testing::quick_settings(testing::self_executable()));
  EXPECT_EQ(failure, "Isolated worker could not be started: No such file or directory");
  EXPECT_EQ(worker_concurrency()["active"], 0);
  HostRun after{.entry = "echo", .body = {{"n", 2}}};
  EXPECT_EQ(after.go()["echo"]["n"], 2);
}

}  // namespace
}  // namespace vexlo::worker
