#include "private_secret_service.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "../temp_folder.h"

namespace vexlo::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* TEST_KEYRING_PASSWORD = "vexlo-test-password";
constexpr const char* SECRETS_NAME = "org.freedesktop.secrets";
// The daemon is up in well under a second; these only bound one that hangs.
constexpr auto KEYRING_START_LIMIT = std::chrono::seconds(30);
constexpr auto KEYRING_STOP_LIMIT = std::chrono::seconds(10);
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(20);
constexpr int BUS_CALL_TIMEOUT_MS = 2000;

int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// The private bus's process group: a termination of this program is passed
// on to it, so the bus, the tests and their keyring end with it.
volatile sig_atomic_t bus_group = 0;

void pass_on(int signal) {
  if (bus_group > 0) ::kill(-bus_group, signal);
}

int run_on_private_bus(const std::vector<std::string>& args, const std::string& program) {
  const TempFolder home("vexlo-" + program + "-home");
  for (const char* sub : {"data", "config", "cache"}) fs::create_directory(home / sub);
  // The keyring binds $XDG_RUNTIME_DIR/keyring/control. It cuts a path past
  // sun_path's 108 bytes short, fails to bind the shortened one and ends with
  // status 0; under a long TMPDIR the home is long enough for that, so the
  // runtime folder (mode 0700, as mkdtemp makes it) sits right under /tmp.
  const TempFolder runtime = short_temp_folder("vexlo-keyring");
  ::setenv(ON_PRIVATE_BUS, "1", 1);
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  std::vector<char*> argv{const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    return 1;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execvp("dbus-run-session", argv.data());
    std::perror("dbus-run-session");
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  bus_group = pid;
  struct sigaction action{};
  action.sa_handler = pass_on;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
  int status = 0;
  pid_t waited = -1;
  while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  bus_group = 0;
  if (waited < 0) {
    // Without the bus's status the tests' outcome is unknown: never a pass.
    std::perror("waitpid");
    return 1;
  }
  // The folders go only now, once the bus, the tests and the daemon are over:
  // a daemon still writing its keyring would otherwise make it again.
  return exit_code(status);
}

GVariant* call(GDBusConnection* bus, const char* name, const char* path, const char* interface, const char* method,
               GVariant* parameters, const char* reply_type) {
  // No auto-start: the bus would start a second, locked daemon for the name.
  return g_dbus_connection_call_sync(bus, name, path, interface, method, parameters, G_VARIANT_TYPE(reply_type),
                                     G_DBUS_CALL_FLAGS_NO_AUTO_START, BUS_CALL_TIMEOUT_MS, nullptr, nullptr);
}

// True once the daemon holds the service's name and its default collection is unlocked.
bool keyring_ready(GDBusConnection* bus) {
  GVariant* owned = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                         g_variant_new("(s)", SECRETS_NAME), "(b)");
  if (owned == nullptr) return false;
  gboolean has_owner = FALSE;
  g_variant_get(owned, "(b)", &has_owner);
  g_variant_unref(owned);
  if (!has_owner) return false;
  GVariant* alias = call(bus, SECRETS_NAME, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                         g_variant_new("(s)", "default"), "(o)");
  if (alias == nullptr) return false;
  const gchar* collection = nullptr;
  g_variant_get(alias, "(&o)", &collection);
  const std::string path = collection;
  g_variant_unref(alias);
  if (path == "/") return false;
  GVariant* locked = call(bus, SECRETS_NAME, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)");
  if (locked == nullptr) return false;
  GVariant* value = nullptr;
  g_variant_get(locked, "(v)", &value);
  const bool unlocked = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && !g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(locked);
  return unlocked;
}

// What the daemon wrote to its log, bounded, as the tail of a failure's message.
std::string said(const fs::path& log) {
  constexpr std::size_t LOG_LIMIT = 2000;
  std::ifstream in(log);
  std::string text(std::istreambuf_iterator<char>(in), {});
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.size() > LOG_LIMIT) text = "..." + text.substr(text.size() - LOG_LIMIT);
  return text.empty() ? "" : ": " + text;
}

// The keyring daemon, a child of this program in the foreground: ended by
// its pid when the tests are over, and by the kernel if this program dies.
class Keyring {
 public:
  Keyring() = default;
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;
  ~Keyring() { stop(); }

  // Empty when the daemon is up and unlocked, else why not.
  std::string start() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr) return "no private bus";
    // The daemon says why it ended only on its stderr (and to a syslog that
    // may not exist): kept in the private home for the failure's message.
    const char* home = std::getenv("HOME");
    if (home == nullptr) return "no private home";
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
    const fs::path log = fs::path(home) / "keyring-daemon.log";
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(1);
      ::dup2(fds[0], STDIN_FILENO);
      ::dup2(log_fd, STDOUT_FILENO);
      ::dup2(log_fd, STDERR_FILENO);
      ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets",
               nullptr);
      ::_exit(127);
    }
    ::close(fds[0]);
    if (log_fd >= 0) ::close(log_fd);
    if (pid_ < 0) {
      ::close(fds[1]);
      return "no fork";
    }
    // A daemon that died first must fail the start, not end this program by SIGPIPE.
    struct sigaction ignore{};
    struct sigaction previous{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &previous);
    const std::string password = TEST_KEYRING_PASSWORD;
    const bool written = ::write(fds[1], password.data(), password.size()) == static_cast<ssize_t>(password.size());
    ::close(fds[1]);
    ::sigaction(SIGPIPE, &previous, nullptr);
    if (!written) return "the daemon took no password";

    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus == nullptr) return "the private bus took no connection";
    std::string failure;
    const auto deadline = Clock::now() + KEYRING_START_LIMIT;
    while (!keyring_ready(bus)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        failure = "gnome-keyring-daemon ended with status " + std::to_string(exit_code(status)) + said(log);
        break;
      }
      if (Clock::now() > deadline) {
        failure = "gnome-keyring-daemon was not ready in time" + said(log);
        break;
      }
      std::this_thread::sleep_for(POLL_INTERVAL);
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return failure;
  }

  void stop() noexcept {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + KEYRING_STOP_LIMIT;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(POLL_INTERVAL);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace

int run_tests_on_private_secret_service(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const std::string program = fs::path(args.at(0)).filename().string();
  ::testing::InitGoogleTest(&argc, argv);
  // Read after the flags are parsed: InitGoogleTest takes them out of argv.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  if (std::getenv(ON_PRIVATE_BUS) == nullptr) return run_on_private_bus(args, program);
  Keyring keyring;
  if (const std::string failure = keyring.start(); !failure.empty()) {
    std::fprintf(stderr, "%s: the private keyring did not start: %s\n", program.c_str(), failure.c_str());
    return 1;
  }
  const int result = RUN_ALL_TESTS();
  keyring.stop();
  return result;
}

}  // namespace vexlo::testing
