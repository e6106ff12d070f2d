// The window of an installed build whose updates are on, end to end: a
// signed build folder with the stand-in updater library, the real server
// child (its restart gate armed with a token the test hands it as the
// supervisor does), and the shell in a program of its own under the virtual
// display. Closing the window goes through the
// save-then-restart handshake: while the server refuses the lease the window
// stays open with the handshake's notice; once the lease is free the page
// saves and the window closes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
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
#include "net/port443.h"
#include "../release_bundle.h"
#include "net/tls_stub.h"
#include "signing_support.h"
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

// Polls `condition` about every 100 ms and stops at the first true, so a condition with a side
// effect, such as reaping a child, is not run again after it succeeded. The extra call at the end
// catches a change made during the last sleep, and makes sure the condition is tried even when
// `seconds` is 0.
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

// Runs the server child and the shell program as two processes and talks to them through files, a
// pipe and HTTP. `SetUp` starts the server and prepares the signed build, a test then calls
// `start_shell`, and the helpers below poll what the shell leaves behind. `shell` and `server`
// hold -1 while there is no process to stop.
class UpdateWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server child as the supervisor starts it, its restart gate armed
    // with a token of the test's own, handed over in the parent pipe.
    const fs::path output = dir.path() / "server.out";
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The port is bound before the child starts, so its number is already known for the command
    // line and the URL, and the child inherits the open socket instead of binding again.
    const Reservation socket = reserve_port(0, false);
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    // Kept in the fixture straight away, so `TearDown` closes it even when a later assertion ends
    // `SetUp`. It has to stay open during the test, because the child holds the reading end.
    parent_pipe = pipe_fds[1];
    token = make_update_token();
    // Written before the child exists: the pipe buffers the token until the child reads it.
    write_handover(parent_pipe, {{std::string(UPDATE_TOKEN_VARIABLE), token}});
    ChildLaunch launch;
    launch.argv = {VEXLO_EXECUTABLE, "--serve", "--port", std::to_string(socket.port), "--data-root", root.string(),
                   "--socket-fd", std::to_string(FIRST_INHERITED_FD), "--parent-pipe",
                   std::to_string(FIRST_INHERITED_FD + 1)};
    launch.log_fd = fd;
    // The order matches the command line above: the socket becomes FIRST_INHERITED_FD and the
    // pipe's reading end the number after it.
    launch.inherited_fds = {socket.fd, pipe_fds[0]};
    server = spawn_child(launch);
    ::close(fd);
    ::close(socket.fd);
    ::close(pipe_fds[0]);
    url = "http://127.0.0.1:" + std::to_string(socket.port);
    // A refused connection or another status just means another try, with each request limited to
    // one second. If the server is not healthy after 90 s, its own output is printed with the
    // failure.
    ASSERT_TRUE(eventually(
        [&] {
          LoopbackRequest health;
          health.path = "/api/system/health";
          health.timeout_seconds = 1;
          const auto answer = loopback_request(socket.port, health);
          return answer && answer->status == 200;
        },
        90))
        << read_text(output);

    // Signing follows the last write to the build folder, so the signature is made from the
    // finished contents.
    build = testing::write_bundle(dir.path() / "install" / "1.4.3", testing::release_manifest(), VEXLO_FAKE_UPDATER);
    testing::sign_bundle(build, release);
    fs::create_directories(hook);
    write_text(hook / "page.js", PAGE_SCRIPT);
  }

  void TearDown() override {
    // The check matters beyond tidiness: `kill` with -1 would signal every process the user may
    // signal. `shell_exit` sets -1 once it has reaped the shell, so a number that may belong to
    // another process by now is not killed either.
    if (shell > 0) {
      ::kill(shell, SIGKILL);
      int status = 0;
      ::waitpid(shell, &status, 0);
    }
    if (server > 0) stop_process(server, 15, 5);
    // Closed after the server was stopped, so the child does not see its parent's end go away
    // while it is still running.
    if (parent_pipe >= 0) ::close(parent_pipe);
  }

  // Starts the shell program with a private environment and leaves its process id in `shell`, or
  // -1 when it could not be started. `extra` goes behind the five fixed arguments.
  void start_shell(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      // Left out here because they are set anew below; with two entries of one name it would be
      // unclear which of them the program reads.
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
    // Collected once `env` is complete, since adding another string could move the earlier ones
    // and leave these pointers dangling. The same holds for `args` and `argv`.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The window's own profile: the server's root has no web-view identity.
    std::vector<std::string> args = {VEXLO_UPDATE_SHELL, url, (dir.path() / "window").string(), token, build.string(),
                                     release.public_base64()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the order they are added: standard output must already be the file when
    // standard error is made a copy of it.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir.path() / "shell.out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // `posix_spawn` returns its error instead of setting errno, and the process id is not
    // meaningful after a failure, so it is put back to -1.
    if (::posix_spawn(&shell, VEXLO_UPDATE_SHELL, &actions, nullptr, argv.data(), envp.data()) != 0) shell = -1;
    posix_spawn_file_actions_destroy(&actions);
  }

  // Reads the whole record again at each call. Before the first dialog the file does not exist,
  // which gives an empty list.
  std::vector<Json> dialogs() const {
    std::vector<Json> out;
    std::ifstream in(hook / "dialogs.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(parse_json(line));
    }
    return out;
  }
  // Compares the complete text, not a prefix, and counts from the start of the shell, so an
  // expected 1 also rules out an earlier occurrence.
  std::size_t count(const std::string& text) const {
    std::size_t n = 0;
    for (const Json& d : dialogs()) n += d.value("text", "") == text;
    return n;
  }
  // Returns the first recorded text with this prefix, even one recorded before the call, or
  // nothing once the time is up. The result of `eventually` can be ignored because `found` says
  // the same.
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
  // Waits for the shell to end and reaps it; an empty result means it was still running after
  // `seconds`. Ask again only after an empty result, because `shell` is -1 once an exit was
  // returned.
  std::optional<int> shell_exit(double seconds) {
    std::optional<int> status;
    eventually(
        [&] {
          int raw = 0;
          if (::waitpid(shell, &raw, WNOHANG) != shell) return false;
          // A death by signal is reported the way a command shell does it: SIGKILL, number 9,
          // becomes 137.
          status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
          shell = -1;
          return true;
        },
        seconds);
    return status;
  }
  std::string shell_output() const { return read_text(dir.path() / "shell.out"); }

  // Members are built in this order and destroyed in reverse: the paths below need `dir`, and
  // `notifications` needs the address of `session`.
  TempDir dir;
  fs::path root = dir.path() / "profile";
  fs::path hook = dir.path() / "hook";
  fs::path build;
  testing::SigningKey release;
  testing::PrivateBus session;
  testing::PrivateBus system;  // a private bus standing in for the system one
  testing::NotificationServer notifications{session.address()};
  pid_t server = -1;
  int parent_pipe = -1;
  pid_t shell = -1;
  std::string url;
  std::string token;
};

// Tries to close the window twice, first with the lease held elsewhere and then with it free, and
// tells the two attempts apart by the dialogs counted.
TEST_F(UpdateWindow, ClosingWaitsForTheLeaseAndThePagesSave) {
  start_shell();
  ASSERT_GT(shell, 0);
  const auto status = dialog_text("status:", 120);
  ASSERT_TRUE(status) << shell_output();
  // Skips the 7 characters of "status:".
  const Json reported = parse_json(status->substr(7));
  // The page also reports its hundredth try, about 20 s in, when updates are still off, so a
  // failure here shows the status and its reason instead of a timeout.
  EXPECT_EQ(reported.value("enabled", false), true) << *status;
  EXPECT_EQ(reported.value("reason", std::string("?")), "") << *status;

  // Someone else holds the restart lease: the server refuses the window's.
  const BackendFence fence(url, token);
  const std::string other(32, 'e');
  ASSERT_EQ(fence.call("acquire", other).value("ready", false), true);
  // Writing this file is how the test asks the window to close; the second attempt below writes it
  // again.
  write_text(hook / "close-now", "");
  ASSERT_TRUE(dialog_text(std::string(WORK_ACTIVE_MESSAGE), 30)) << shell_output();
  // Waits a full second for an exit that must not come.
  EXPECT_FALSE(shell_exit(1).has_value());
  // The lease is asked for before the page is, so a refused close must not have made the page
  // save.
  EXPECT_EQ(count("saving"), 0u);

  // Free again: the page saves, the lease is checked and the window closes.
  ASSERT_EQ(fence.call("release", other).value("released", false), true);
  write_text(hook / "close-now", "");
  const auto exited = shell_exit(60);
  ASSERT_TRUE(exited.has_value()) << shell_output();
  EXPECT_EQ(*exited, 0) << shell_output();
  // Both counts cover the whole run: one save means that the refused attempt caused none, and one
  // notice means that the second attempt was not refused.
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

// Asks for an update check as soon as updates are on, trying 100 times with 200 ms between. The
// closing alert turns a build that stays disabled into a readable answer instead of a timeout in
// the test.
constexpr const char* CHECK_SCRIPT = R"JS(
(async () => {
  window.VexloPersistence = { prepareClose: () => { alert('saving'); return true; } };
  const n = window.vexloDesktop.native;
  for (let i = 0; i < 100; i += 1) {
    const status = await n.native_update_status();
    if (status.enabled === true) { alert('check:' + JSON.stringify(await n.native_update_check())); return; }
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  alert('check:never enabled');
})();
true
)JS";

// The real updater library in the installed build, a signed feed on a
// loopback HTTPS server with a test trust root, and the installer.
class UpdateInstall : public UpdateWindow {
 protected:
  // Reuses the base class's server and buses but replaces its build folder with one that holds the
  // real library. The feed and archive are still empty here; a test fills them with `publish`
  // before it starts the shell.
  void SetUp() override {
    UpdateWindow::SetUp();
    // A failed assertion in the base class returns from that function alone, so it has to be
    // checked here before going on.
    if (HasFatalFailure()) return;
    // The handler reads the two bodies at the time of the request. A target other than the feed's
    // gets the archive.
    stub = std::make_unique<market::net::testing::TlsStub>(
        authority.issue("DNS:localhost"), [this](const market::net::testing::StubRequest& r, int) {
          market::net::testing::StubReply reply;
          reply.body = r.target == "/updates/feed.json" ? feed_body : archive_body;
          return reply;
        });
    // The manifest's address names no port, so the updater connects to 443, which is passed on to
    // the stub's own port. Where 443 cannot be had, the test is skipped rather than failed.
    forward = std::make_unique<market::net::testing::Port443>(stub->port());
    if (!forward->listening()) GTEST_SKIP() << "port 443 on 127.0.0.1 is not available";
    // The installed build: root/1.4.3 with the real library, its installer and
    // picture, and "current" pointing at it.
    fs::remove_all(dir.path() / "install");
    build = install / "1.4.3";
    fs::create_directories(build / "bin");
    fs::create_directories(build / "lib" / "updater-assets");
    // The link's target is relative, so the tests can compare it with the bare version name.
    fs::create_symlink("1.4.3", install / "current");
    write_text(build / "bin" / "vexlo", "#!/bin/sh\nexit 0\n");
    const fs::path library(VEXLO_UPDATER_LIBRARY);
    fs::copy_file(library, build / "lib" / "libvexlo-updater.so");
    fs::copy_file(library.parent_path() / "vexlo-updater-install", build / "lib" / "vexlo-updater-install");
    // The installer is run as a program, so the owner's execute permission is set whatever mode
    // the copy has.
    fs::permissions(build / "lib" / "vexlo-updater-install", fs::perms::owner_all);
    fs::copy_file(library.parent_path() / "updater-assets" / "mascot-update.png",
                  build / "lib" / "updater-assets" / "mascot-update.png");
    Json manifest = testing::release_manifest();
    manifest["SUFeedURL"] = "https://localhost/updates/feed.json";
    manifest["SUPublicEDKey"] = feed_key.public_base64();
    manifest["VexloVersion"] = "1.4.3";
    manifest["VexloInstallRoot"] = install.string();
    manifest["VexloExecutable"] = "bin/vexlo";
    manifest["VexloFeedCAFile"] = authority.write_certificate(dir.path());
    write_text(build / "lib" / "updater-manifest.json", write_json(manifest));
    testing::sign_bundle(build, release);
    write_text(hook / "page.js", CHECK_SCRIPT);
  }

  // Publishes 1.5.0, whose program records that it was started.
  void publish(bool tamper) {
    const fs::path archive = dir.path() / "serve.tar.gz";
    // The packed program writes the path it was started by into `marker`, which proves the
    // relaunch and shows which path was used.
    updater::testing::write_tar_gz(
        archive, {{"bin", updater::testing::TarEntry::directory, "", 0755},
                  {"bin/vexlo", updater::testing::TarEntry::file,
                   "#!/bin/sh\necho \"$0\" > '" + marker.string() + "'\n", 0755}});
    archive_body = read_text(archive);
    const std::string signature = feed_key.sign(archive_body);
    // The signature was made from the intact archive, so one flipped bit in the middle makes it
    // wrong while the length still agrees. The feed is signed correctly in both cases, which
    // leaves the archive's own check to refuse it.
    if (tamper) archive_body[archive_body.size() / 2] ^= 0x01;
    const Json item = {{"version", "1.5.0"},
                       {"displayVersion", "1.5.0"},
                       {"url", "https://localhost/updates/vexlo-1.5.0.tar.gz"},
                       {"length", archive_body.size()},
                       {"signature", signature},
                       {"notes", "Faster backtests."}};
    feed_body = updater::testing::signed_feed(feed_key, write_json(Json{{"items", Json::array({item})}}));
  }

  fs::path install = dir.path() / "install";
  fs::path marker = dir.path() / "relaunched";
  updater::testing::TestKey feed_key;
  market::net::testing::TestAuthority authority{"Vexlo update E2E CA"};
  std::string feed_body, archive_body;
  // Declared after the bodies and so destroyed before them, because the stub's handler reads them;
  // the forwarder goes before the stub it passes to.
  std::unique_ptr<market::net::testing::TlsStub> stub;
  std::unique_ptr<market::net::testing::Port443> forward;
};

// Follows one update through to the relaunch, using the shell's printed clicks, the page's dialogs
// and the install folder as evidence.
TEST_F(UpdateInstall, ChecksDownloadsSavesThenInstallsAndRelaunchesTheNewVersion) {
  publish(false);
  start_shell({"localhost"});
  const auto check = dialog_text("check:", 120);
  ASSERT_TRUE(check) << shell_output();
  EXPECT_EQ(*check, R"(check:{"queued":true,"enabled":true})");
  const auto exited = shell_exit(90);
  ASSERT_TRUE(exited.has_value()) << shell_output();
  EXPECT_EQ(*exited, 0) << shell_output();
  EXPECT_NE(shell_output().find("clicked Install Update"), std::string::npos) << shell_output();
  EXPECT_NE(shell_output().find("clicked Install and Relaunch"), std::string::npos) << shell_output();
  // The page saved before anything was installed.
  EXPECT_EQ(count("saving"), 1u);
  // The new program is started apart from the shell whose exit was just seen, so its marker may
  // appear a little later.
  ASSERT_TRUE(eventually([&] { return fs::exists(marker); }, 30)) << shell_output();
  EXPECT_EQ(fs::read_symlink(install / "current"), "1.5.0");
  // Started through the "current" link rather than the versioned folder.
  EXPECT_NE(read_text(marker).find("current/bin/vexlo"), std::string::npos) << read_text(marker);
  EXPECT_TRUE(fs::exists(install / "1.4.3" / "bin" / "vexlo"));
}

// Differs from the successful update by one bit in the archive, and checks that the install
// folder, the page and the open window are left as they were.
TEST_F(UpdateInstall, ATamperedArchiveIsRefusedAndTheOldBuildStaysOpen) {
  publish(true);
  start_shell({"localhost"});
  ASSERT_TRUE(dialog_text("check:", 120)) << shell_output();
  ASSERT_TRUE(eventually([&] { return shell_output().find("clicked Install Update") != std::string::npos; }, 60))
      << shell_output();
  // The archive was fetched, and refused before anything was unpacked.
  ASSERT_TRUE(eventually(
      [&] {
        // The line end in the searched text makes sure that the message stops there.
        return shell_output().find("shown error: The update archive's signature is not valid\n") != std::string::npos;
      },
      60))
      << shell_output();
  // One request for the feed and one for the archive, so the refusal came after the download.
  EXPECT_GE(stub->requests().size(), 2u);
  EXPECT_FALSE(shell_exit(5).has_value()) << shell_output();
  EXPECT_EQ(shell_output().find("clicked Install and Relaunch"), std::string::npos) << shell_output();
  EXPECT_EQ(fs::read_symlink(install / "current"), "1.4.3");
  EXPECT_FALSE(fs::exists(install / "1.5.0"));
  EXPECT_EQ(count("saving"), 0u);
  // The window still closes as it should.
  write_text(hook / "close-now", "");
  const auto exited = shell_exit(60);
  ASSERT_TRUE(exited.has_value()) << shell_output();
  EXPECT_EQ(*exited, 0) << shell_output();
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace vexlo::desktop
