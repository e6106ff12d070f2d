#pragma once
// The desktop supervisor: one per data root (an advisory lock), a stable
// loopback origin kept in the runtime record, the server child in its own
// process group with a parent pipe, readiness over the health route, and the
// clean stop of the whole group.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/log_level.h"
#include "desktop/webkit_profile.h"

namespace vexlo::desktop {

inline constexpr std::string_view APP_NAME = "Vexlo Quant";
inline constexpr std::string_view LOCK_FILE = "desktop.lock";
inline constexpr std::string_view RUNTIME_RECORD_FILE = "desktop-runtime.json";
inline constexpr std::string_view LOG_FILE = "desktop.log";
inline constexpr std::string_view UPDATE_TOKEN_VARIABLE = "VEXLO_NATIVE_UPDATE_TOKEN";
inline constexpr int LISTEN_BACKLOG = 128;
inline constexpr int READINESS_ATTEMPTS = 300;
inline constexpr double READINESS_REQUEST_SECONDS = 0.2;
inline constexpr double READINESS_PAUSE_SECONDS = 0.1;
inline constexpr double STOP_TERM_SECONDS = 8;
inline constexpr double STOP_KILL_SECONDS = 5;
inline constexpr double SIGNAL_POLL_SECONDS = 0.25;
inline constexpr std::size_t UPDATE_TOKEN_BYTES = 32;

enum ExitStatus : int {
  EXIT_NORMAL = 0,
  EXIT_START_FAILURE = 1,
  EXIT_ALREADY_RUNNING = 2,  // also an invalid command line
  EXIT_PROFILE_REFUSED = 3,
  EXIT_ENGINE_ENDED = 4,  // the server child ended on its own with a failure or a signal
};

inline constexpr std::string_view UNREADABLE_RECORD_MESSAGE =
    "The saved desktop origin record cannot be read. It was left intact; recover desktop-runtime.json before "
    "reopening this profile.";
inline constexpr std::string_view PORT_MISMATCH_MESSAGE =
    "This profile has a saved browser origin. Reopen without --port to retain its workspaces; use a new data "
    "directory for a different port.";
std::string port_in_use_message(int port);
inline constexpr std::string_view NO_DISPLAY_MESSAGE =
    "The native window needs a graphical display; start with --headless to run without one.";

// The profile's stable origin cannot be reopened; the message is the user's.
class ProfilePortInUse : public RuntimeFailure {
 public:
  using RuntimeFailure::RuntimeFailure;
};

// What the native window receives once the local server answers.
struct NativeShellLaunch {
  std::string url;
  std::filesystem::path root;
  ProfileRecord record;
  std::string update_token;
  std::function<void()> backend_shutdown;
};

// What the entry point may replace before the supervisor runs.
struct SupervisorHooks {
  std::function<std::filesystem::path()> data_root;
  // Returns when the HTTP server has stopped.
  std::function<void(int port, std::optional<int> socket_fd)> serve;
  // The child's command line for its options.
  std::function<std::vector<std::string>(const std::vector<std::string>& options)> command;
  // The native window, where the build has one: without --headless the
  // supervisor checks the profile's web-view identity first and runs this
  // until the window has closed. None: every start is headless.
  std::function<void(const NativeShellLaunch& launch)> shell{};
  // Whether the window can open at all (a display); asked before the profile.
  std::function<bool()> window_available{};
  // Shows a refused profile to the user; false when it could not.
  std::function<bool(const std::string& message)> refusal_alert{};
  // The engine self-test on the configured temporary root, with the report's
  // path; throws on the first failed check. None: the engine's own (verify).
  std::function<void(const std::string& output)> self_test{};
};
SupervisorHooks default_hooks();

// XDG_DATA_HOME (default ~/.local/share), then "vexlo-backtester".
std::filesystem::path default_data_root();
// A leading "~" or "~/" becomes the home directory.
std::filesystem::path expand_home(std::string_view path);
// The path of the running executable, links resolved.
std::filesystem::path self_executable();

// Creates the data root and its folders (0700) and sets the supervisor's
// environment, which the server child inherits.
void configure(const std::filesystem::path& root);

// The exclusive lock on desktop.lock, held for the object's life; none when
// another process holds it. The server child is handed the same open file
// (`fd`), so the profile stays locked until the supervisor and its server have
// both let go: release closes this process's descriptor and never unlocks
// the child's.
class InstanceLock {
 public:
  static std::optional<InstanceLock> acquire(const std::filesystem::path& root);
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  ~InstanceLock();
  void release();
  int fd() const { return fd_; }

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The saved port, none when the record does not exist; ProfilePortInUse
// (UNREADABLE_RECORD_MESSAGE) for anything but an object with a port 1..65535.
std::optional<int> read_runtime_port(const std::filesystem::path& record);
// One JSON line {port, url, pid}, written atomically (owner-only).
void write_runtime_record(const std::filesystem::path& record, int port, long pid);

struct PortChoice {
  int preferred = 0;
  bool stable = false;
};
// The saved port is a requirement, a --port without a record a wish.
PortChoice choose_port(std::optional<int> saved, int requested);

// A listening loopback socket (close-on-exec) and its bound port.
struct Reservation {
  int fd = -1;
  int port = 0;
};
Reservation reserve_port(int preferred, bool stable);

// 32 random bytes as 43 URL-safe characters.
std::string make_update_token();

struct ChildLaunch {
  std::vector<std::string> argv;
  std::vector<std::string> extra_environment;  // "NAME=value"
  int log_fd = -1;
  // Beside standard input, output and error the child holds these alone, as
  // FIRST_INHERITED_FD, FIRST_INHERITED_FD + 1, ... in this order.
  std::vector<int> inherited_fds;
};
inline constexpr int FIRST_INHERITED_FD = 3;
// Spawns in a new session (so its pid is its group id); output and errors go to log_fd.
pid_t spawn_child(const ChildLaunch& launch);

// Exit status of an exited child, none while it runs.
std::optional<int> child_exit_status(pid_t pid);
// How an ended child ended: its exit status (128 + the signal's number for a
// signal, -1 when it was reaped elsewhere) and the signal, or 0.
struct ChildEnd {
  int status = 0;
  int signal = 0;
};
std::optional<ChildEnd> child_end(pid_t pid);
// The log line for a server child that a signal ended, naming the signal.
std::string child_signal_message(int signal);
// That line for the server child of data root `root`; a fault while the state
// database's shared-memory index is found cut short also names it as the
// likely cause, and the way back.
std::string child_signal_message(int signal, const std::filesystem::path& root);
// TERM to the group, up to 8 s, KILL to the group, up to 5 s for the reaping.
void stop_process(pid_t pid, double term_seconds = STOP_TERM_SECONDS, double kill_seconds = STOP_KILL_SECONDS);

// In the server child: a thread reading the pipe until end of file, then TERM
// to the process's own group.
void start_parent_watcher(int pipe_fd);

// The server child's secrets (the update token, the member token) go through
// the parent pipe ahead of its end of file, never its environment, which the
// kernel shows as /proc/<pid>/environ for the process's whole life. The block
// is "NAME=value\0" per secret and one more "\0"; the supervisor writes it
// whole before the child starts, so the child never waits for it.
inline constexpr std::size_t HANDOVER_MAX_BYTES = std::size_t{1} << 20;
using Secrets = std::vector<std::pair<std::string, std::string>>;
// Grows the pipe to hold the block where needed; RuntimeFailure when it cannot.
void write_handover(int pipe_write, const Secrets& secrets);
// The block already in the pipe, each secret given to env_secret's store; a
// pipe with nothing in it hands nothing over. RuntimeFailure for a block cut
// short, too large or naming anything but an environment secret.
void take_handover(int pipe_read);

// Appends `text` to the data root's desktop.log in one write, beside the
// server child's lines; false when the log cannot be opened or written.
bool append_to_log(const std::filesystem::path& root, std::string_view text);
// One line in the server's own format ("time vexlo LEVEL message").
bool append_log_line(const std::filesystem::path& root, LogLevel level, std::string_view message);

// What a server child tells its supervisor of a failed start, at most.
inline constexpr std::size_t START_REPORT_MAX_BYTES = 16384;
// The start-failure text for the user (redacted, its control characters
// escaped, with the advice lines), at most START_REPORT_MAX_BYTES: a longer
// failure loses its middle, never its end, which says what to do.
std::string start_failure_message(const std::exception& error);

// The supervisor proper, with the exit statuses above.
int supervisor_main(const std::vector<std::string>& args, const SupervisorHooks& hooks);

}  // namespace vexlo::desktop
