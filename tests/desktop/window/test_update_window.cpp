// The window of an installed build whose updates are on, end to end: a
// signed build folder with the stand-in updater library, the real server of
// a headless supervisor (its restart gate armed with the supervisor's token,
// read from the server's environment), and the shell in a program of its own
// under the virtual display. Closing the window goes through the
// save-then-restart handshake: while the server refuses the lease the window
// stays open with the handshake's notice; once the lease is free the page
// saves and the window closes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../bus_stand_ins.h"
#include "../desktop_test_support.h"
#include "../release_bundle.h"
#include "desktop/launcher.h"
#include "desktop/loopback_client.h"
#include "desktop/native_updater.h"
#include "desktop/update_termination.h"

namespace vexlo::desktop {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

template <class F>
bool eventually(F&& condition, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

// The page's part: it reports the updater's status once updates are on, and
// saves when asked, saying so.
constexpr const char* PAGE_SCRIPT = R"JS(
(async () => {
  window.VexloPersistence = { prepareClose: () => { alert('saving'); return true; } };
  const n = window.vexloDesktop.native;
  for (let i = 0; i < 100; i += 1) {
    const status = await n.native_update_status();
    if (status.enabled === true || i === 99) { alert('status:' + JSON.stringify(status)); break; }
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
})();
true
)JS";

class UpdateWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // The headless supervisor and its server.
    const fs::path output = dir.path() / "server.out";
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ChildLaunch launch;
    launch.argv = {VEXLO_EXECUTABLE, "--headless", "--data-root", root.string()};
    launch.log_fd = fd;
    supervisor = spawn_child(launch);
    ::close(fd);
    ASSERT_TRUE(eventually(
        [&] {
          const std::string text = read_text(output);
          const std::size_t at = text.find("http://127.0.0.1:");
          if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
          url = text.substr(at, text.find('\n', at) - at);
          return true;
        },
        90))
        << read_text(output);
    const Json record = parse_json(read_text(root / RUNTIME_RECORD_FILE));
    const std::string environment = read_text("/proc/" + std::to_string(record["pid"].get<long>()) + "/environ");
    const std::string name = std::string(UPDATE_TOKEN_VARIABLE) + "=";
    for (std::size_t at = 0; at < environment.size();) {
      const std::size_t end = environment.find('\0', at);
      const std::string entry = environment.substr(at, end - at);
      if (entry.starts_with(name)) token = entry.substr(name.size());
      at = end == std::string::npos ? environment.size() : end + 1;
    }
    ASSERT_EQ(token.size(), 43u);

    build = testing::write_bundle(dir.path() / "install" / "1.4.3", testing::release_manifest(), VEXLO_FAKE_UPDATER);
    testing::sign_bundle(build, release);
    fs::create_directories(hook);
    write_text(hook / "page.js", PAGE_SCRIPT);
  }

  void TearDown() override {
    if (shell > 0) {
      ::kill(shell, SIGKILL);
      int status = 0;
      ::waitpid(shell, &status, 0);
    }
    if (supervisor > 0) stop_process(supervisor, 15, 5);
  }

  void start_shell() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.starts_with("DBUS_SESSION_BUS_ADDRESS=") || entry.starts_with("XDG_DATA_HOME=") ||
          entry.starts_with("XDG_CACHE_HOME=")) {
        continue;
      }
      env.push_back(entry);
    }
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + session.address());
    env.push_back("VEXLO_LOGIND_BUS_ADDRESS=" + system.address());
    env.push_back("VEXLO_SHELL_TEST_DIR=" + hook.string());
    env.push_back("XDG_DATA_HOME=" + (dir.path() / "xdg-data").string());
    env.push_back("XDG_CACHE_HOME=" + (dir.path() / "xdg-cache").string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The window's own profile: the headless supervisor's root has no web-view identity.
    std::vector<std::string> args = {VEXLO_UPDATE_SHELL, url, (dir.path() / "window").string(), token, build.string(),
                                     release.public_base64()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir.path() / "shell.out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (::posix_spawn(&shell, VEXLO_UPDATE_SHELL, &actions, nullptr, argv.data(), envp.data()) != 0) shell = -1;
    posix_spawn_file_actions_destroy(&actions);
  }

  std::vector<Json> dialogs() const {
    std::vector<Json> out;
    std::ifstream in(hook / "dialogs.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(parse_json(line));
    }
    return out;
  }
  std::size_t count(const std::string& text) const {
    std::size_t n = 0;
    for (const Json& d : dialogs()) n += d.value("text", "") == text;
    return n;
  }
  std::optional<std::string> dialog_text(const std::string& start, double seconds) const {
    std::optional<std::string> found;
    eventually(
        [&] {
          for (const Json& d : dialogs()) {
            const std::string text = d.value("text", std::string());
            if (text.starts_with(start)) {
              found = text;
              return true;
            }
          }
          return false;
        },
        seconds);
    return found;
  }
  std::optional<int> shell_exit(double seconds) {
    std::optional<int> status;
    eventually(
        [&] {
          int raw = 0;
          if (::waitpid(shell, &raw, WNOHANG) != shell) return false;
          status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
          shell = -1;
          return true;
        },
        seconds);
    return status;
  }
  std::string shell_output() const { return read_text(dir.path() / "shell.out"); }

  TempDir dir;
  fs::path root = dir.path() / "profile";
  fs::path hook = dir.path() / "hook";
  fs::path build;
  testing::SigningKey release;
  testing::PrivateBus session;
  testing::PrivateBus system;  // a private bus standing in for the system one
  testing::NotificationServer notifications{session.address()};
  pid_t supervisor = -1;
  pid_t shell = -1;
  std::string url;
  std::string token;
};

TEST_F(UpdateWindow, ClosingWaitsForTheLeaseAndThePagesSave) {
  start_shell();
  ASSERT_GT(shell, 0);
  const auto status = dialog_text("status:", 120);
  ASSERT_TRUE(status) << shell_output();
  const Json reported = parse_json(status->substr(7));
  EXPECT_EQ(reported.value("enabled", false), true) << *status;
  EXPECT_EQ(reported.value("reason", std::string("?")), "") << *status;

  // Someone else holds the restart lease: the server refuses the window's.
  const BackendFence fence(url, token);
  const std::string other(32, 'e');
  ASSERT_EQ(fence.call("acquire", other).value("ready", false), true);
  write_text(hook / "close-now", "");
  ASSERT_TRUE(dialog_text(std::string(WORK_ACTIVE_MESSAGE), 30)) << shell_output();
  EXPECT_FALSE(shell_exit(1).has_value());
  EXPECT_EQ(count("saving"), 0u);

  // Free again: the page saves, the lease is checked and the window closes.
  ASSERT_EQ(fence.call("release", other).value("released", false), true);
  write_text(hook / "close-now", "");
  const auto exited = shell_exit(60);
  ASSERT_TRUE(exited.has_value()) << shell_output();
  EXPECT_EQ(*exited, 0) << shell_output();
  EXPECT_EQ(count("saving"), 1u);
  EXPECT_EQ(count(std::string(WORK_ACTIVE_MESSAGE)), 1u);
  // The window's approved lease is held until it lapses: the API stays closed meanwhile.
  LoopbackRequest jobs;
  jobs.path = "/api/jobs";
  jobs.timeout_seconds = 2;
  const auto answer = loopback_request(std::stoi(url.substr(url.rfind(':') + 1)), jobs);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 503);
}

}  // namespace
}  // namespace vexlo::desktop
