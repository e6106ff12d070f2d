// The saved sign-in suite runs against a real Secret Service: this program
// re-executes itself under a private session bus (dbus-run-session) with a
// private home and starts gnome-keyring-daemon there, unlocked with a test
// password. It is also its own credential helper (--native-keychain-io), as
// the workbench executable is, so the vault's helper processes trust it.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/server/vault_helper.h"

namespace {

constexpr const char* BUS_MARK = "VEXLO_DESKTOP_SESSION_TEST_BUS";
constexpr const char* TEST_KEYRING_PASSWORD = "vexlo-test-password";

bool listing_only(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).starts_with("--gtest_list_tests")) return true;
  }
  return false;
}

[[noreturn]] void reexec_on_private_bus(int argc, char** argv) {
  std::string home_pattern = (std::filesystem::temp_directory_path() / "vexlo-session-XXXXXX").string();
  const char* home = mkdtemp(home_pattern.data());
  if (home == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  setenv(BUS_MARK, home, 1);
  setenv("HOME", home, 1);
  setenv("XDG_DATA_HOME", (std::string(home) + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (std::string(home) + "/config").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", home, 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("DISPLAY");
  std::vector<char*> args{const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execvp("dbus-run-session", args.data());
  std::perror("dbus-run-session");
  std::exit(1);
}

bool start_keyring() {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
    close(fds[1]);
    execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--unlock", "--components=secrets", nullptr);
    _exit(127);
  }
  close(fds[0]);
  const std::string password = TEST_KEYRING_PASSWORD;
  const bool written = write(fds[1], password.data(), password.size()) == static_cast<ssize_t>(password.size());
  close(fds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  return written && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int helper = vexlo::foundation::run_keychain_helper_mode(argc, argv);
  if (helper >= 0) return helper;
  if (getenv(BUS_MARK) == nullptr && !listing_only(argc, argv)) reexec_on_private_bus(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  if (!listing_only(argc, argv) && !start_keyring()) {
    std::fprintf(stderr, "desktop session tests: gnome-keyring-daemon did not start\n");
    return 1;
  }
  const int result = RUN_ALL_TESTS();
  if (const char* home = getenv(BUS_MARK); home != nullptr && !listing_only(argc, argv)) {
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  }
  return result;
}
