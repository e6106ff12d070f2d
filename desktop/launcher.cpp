#include "desktop/launcher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <openssl/rand.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>
#include <thread>

#include "common/durable_file.h"
#include "common/env_secrets.h"
#include "common/json.h"
#include "common/redaction.h"
#include "common/text.h"
#include "desktop/loopback_client.h"
#include "desktop/verify_engine.h"
#include "foundation/machine_profile.h"
#include "foundation/server/base64.h"
#include "foundation/server/vault_helper.h"
#include "foundation/server/wal_index.h"
#include "foundation/settings.h"
#include "http/server_log.h"

extern char** environ;

namespace vexlo::desktop {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
// The data root's folder that the server child keeps its state database in.
constexpr const char* STATE_FOLDER = "state";

// Signal handlers only set the flag; the main thread polls it.
volatile std::sig_atomic_t interrupt_signal = 0;
extern "C" void on_interrupt(int signal_number) { interrupt_signal = signal_number; }

struct Interrupted {};

void check_interrupt() {
  if (interrupt_signal != 0) throw Interrupted{};
}

void sleep_seconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long long>(seconds * 1e6)));
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::filesystem::path home_directory() {
  if (auto home = env("HOME"); home && !home->empty()) return *home;
  return "/";
}

[[noreturn]] void throw_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

void make_private_directory(const fs::path& path) {
  std::error_code error;
  if (fs::is_directory(path, error)) return;
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw_errno("Cannot create " + path.string());
}

void create_private_tree(const fs::path& root) {
  fs::path partial;
  for (const fs::path& part : root) {
    partial /= part;
    make_private_directory(partial);
  }
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Decimal digits with an optional sign, spaces around them allowed; none for
// anything else. A value past the port range reads as just past it.
std::optional<long long> decimal_text(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = std::min<long long>(value * 10 + (c - '0'), 65536);
  }
  return negative ? -value : value;
}

}  // namespace

std::string port_in_use_message(int port) {
  return "Vexlo cannot reopen this workspace because local port " + std::to_string(port) +
         " is in use. Close the application using that port, then reopen Vexlo. Your workspace and saved files "
         "have not changed.";
}

std::filesystem::path expand_home(std::string_view path) {
  if (path == "~") return home_directory();
  if (path.starts_with("~/")) return home_directory() / std::string(path.substr(2));
  return std::string(path);
}

std::filesystem::path default_data_root() {
  fs::path base;
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty()) {
    base = *xdg;
  } else {
    base = home_directory() / ".local/share";
  }
  return base / "vexlo-backtester";
}

std::filesystem::path self_executable() { return fs::read_symlink("/proc/self/exe"); }

SupervisorHooks default_hooks() {
  SupervisorHooks hooks;
  hooks.data_root = default_data_root;
  hooks.serve = [](int, std::optional<int>) {
    throw RuntimeFailure("No server function is installed in this program.");
  };
  hooks.command = [](const std::vector<std::string>& options) {
    std::vector<std::string> argv{self_executable().string()};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
  };
  return hooks;
}

void configure(const std::filesystem::path& root) {
  create_private_tree(root);
  for (const char* folder : {"data", "results", STATE_FOLDER}) make_private_directory(root / folder);
  ::setenv("DATA_DIR", (root / "data").c_str(), 1);
  ::setenv("RESULTS_DIR", (root / "results").c_str(), 1);
  ::setenv("STATE_DIR", (root / STATE_FOLDER).c_str(), 1);
  ::setenv("APP_BIND_HOST", "127.0.0.1", 1);
  ::setenv("VEXLO_DESKTOP", "1", 1);
  // On every platform: "legacy" would keep the node credentials in clear in
  // the state database.
  ::setenv("VEXLO_CREDENTIAL_STORAGE", "keychain", 1);
  if (const auto memory = foundation::host_machine_probe().physical_memory_bytes) {
    ::setenv("VEXLO_DESKTOP_MEMORY_BYTES", std::to_string(*memory).c_str(), 1);
  }
}

std::optional<InstanceLock> InstanceLock::acquire(const std::filesystem::path& root) {
  const fs::path path = root / LOCK_FILE;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw_errno("Cannot open " + path.string());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::nullopt;
    errno = error;
    throw_errno("Cannot lock " + path.string());
  }
  return InstanceLock(fd);
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
InstanceLock::~InstanceLock() { release(); }
void InstanceLock::release() {
  // No LOCK_UN: it would unlock the server child's hold on the same file too.
  close_fd(fd_);
}

std::optional<int> read_runtime_port(const std::filesystem::path& record) {
  std::error_code error;
  if (!fs::exists(fs::symlink_status(record, error))) return std::nullopt;
  const auto unreadable = [] { return ProfilePortInUse(std::string(UNREADABLE_RECORD_MESSAGE)); };
  std::ifstream in(record, std::ios::binary);
  if (!in) throw unreadable();
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw unreadable();
  Json value;
  try {
    value = parse_json(text.str());
  } catch (const std::exception&) {
    throw unreadable();
  }
  if (!value.is_object() || !value.contains("port")) throw unreadable();
  const Json& port = value["port"];
  // Converted to an integer as a lenient reader would: a whole number, a
  // float's whole part, or decimal text (spaces around it and a sign allowed).
  std::optional<long long> number;
  if (port.is_number_integer()) {
    number = port.get<long long>();
  } else if (port.is_number_unsigned()) {
    number = port.get<unsigned long long>() > 65535 ? 65536 : static_cast<long long>(port.get<unsigned long long>());
  } else if (port.is_number_float()) {
    const double d = port.get<double>();
    if (std::isfinite(d) && std::abs(d) < 1e9) number = static_cast<long long>(d);
  } else if (port.is_string()) {
    number = decimal_text(port.get<std::string>());
  }
  if (!number || *number < 1 || *number > 65535) throw unreadable();
  return static_cast<int>(*number);
}

void write_runtime_record(const std::filesystem::path& record, int port, long pid) {
  Json value = Json::object();
  value["port"] = port;
  value["url"] = "http://127.0.0.1:" + std::to_string(port);
  value["pid"] = pid;
  JsonWriteOptions options;
  options.spaced = true;
  const std::string text = write_json(value, options) + "\n";
  AtomicWriteOptions write_options;
  write_options.temp_name = TempName{".desktop-runtime-", ".pending"};
  write_options.mode = 0600;
  write_file_atomic(record, write_options, [&](const auto& sink) { sink(text); });
}

PortChoice choose_port(std::optional<int> saved, int requested) {
  if (!saved) return {requested, false};
  if (requested != 0 && requested != *saved) throw ProfilePortInUse(std::string(PORT_MISMATCH_MESSAGE));
  return {*saved, true};
}

Reservation reserve_port(int preferred, bool stable) {
  const auto attempt = [](int port) -> Reservation {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw_errno("Cannot create a socket");
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, LISTEN_BACKLOG) != 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return {-1, port};
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return {fd, ntohs(address.sin_port)};
  };
  if (preferred < 0 || preferred > 65535) throw InvalidInputError("Port out of range: " + std::to_string(preferred));
  Reservation first = attempt(preferred);
  if (first.fd >= 0) return first;
  if (stable) throw ProfilePortInUse(port_in_use_message(preferred));
  if (preferred == 0) throw_errno("Cannot listen on 127.0.0.1");
  Reservation chosen = attempt(0);
  if (chosen.fd < 0) throw_errno("Cannot listen on 127.0.0.1");
  return chosen;
}

std::string make_update_token() {
  std::string bytes(UPDATE_TOKEN_BYTES, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) != 1) {
    throw RuntimeFailure("The secure random source failed.");
  }
  return foundation::base64url_encode_unpadded(bytes);
}

pid_t spawn_child(const ChildLaunch& launch) {
  if (launch.argv.empty()) throw RuntimeFailure("The server command is empty.");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  if (launch.log_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, launch.log_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, launch.log_fd, STDERR_FILENO);
  }
  // The inherited descriptors become 3, 4, ... through copies above every
  // number in play (so that no move overwrites a later source), and everything
  // from there up is closed: descriptors that some library or the user's shell
  // left without close-on-exec never reach the server.
  int above = std::max(launch.log_fd, STDERR_FILENO) + 1;
  for (int fd : launch.inherited_fds) above = std::max(above, fd + 1);
  const int count = static_cast<int>(launch.inherited_fds.size());
  for (int i = 0; i < count; ++i) posix_spawn_file_actions_adddup2(&actions, launch.inherited_fds[i], above + i);
  for (int i = 0; i < count; ++i) posix_spawn_file_actions_adddup2(&actions, above + i, FIRST_INHERITED_FD + i);
  posix_spawn_file_actions_addclosefrom_np(&actions, FIRST_INHERITED_FD + count);
  std::vector<char*> args;
  for (const std::string& a : launch.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> names;
  for (const std::string& entry : launch.extra_environment) names.push_back(entry.substr(0, entry.find('=') + 1));
  std::vector<char*> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    bool replaced = false;
    for (const std::string& name : names) replaced = replaced || text.starts_with(name);
    if (!replaced) environment.push_back(*entry);
  }
  for (const std::string& entry : launch.extra_environment) environment.push_back(const_cast<char*>(entry.c_str()));
  environment.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environment.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) throw std::system_error(spawned, std::generic_category(), "Cannot start the local engine");
  return pid;
}

std::optional<ChildEnd> child_end(pid_t pid) {
  int status = 0;
  const pid_t done = ::waitpid(pid, &status, WNOHANG);
  if (done == 0) return std::nullopt;
  if (done < 0) return errno == ECHILD ? std::optional<ChildEnd>(ChildEnd{.status = -1}) : std::nullopt;
  if (WIFEXITED(status)) return ChildEnd{.status = WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return ChildEnd{.status = 128 + WTERMSIG(status), .signal = WTERMSIG(status)};
  return std::nullopt;
}

std::optional<int> child_exit_status(pid_t pid) {
  const std::optional<ChildEnd> end = child_end(pid);
  if (!end) return std::nullopt;
  return end->status;
}

std::string child_signal_message(int signal) {
  const char* abbreviation = ::sigabbrev_np(signal);
  const std::string name = abbreviation != nullptr ? "SIG" + std::string(abbreviation) : "signal " + std::to_string(signal);
  return "The local engine ended by " + name + " (" + std::to_string(signal) + ").";
}

std::string child_signal_message(int signal, const fs::path& root) {
  std::string message = child_signal_message(signal);
  const fs::path database = root / STATE_FOLDER / std::string(foundation::STATE_DATABASE_FILE);
  // A cut between the server's last look at the index and SQLite's next
  // access to its mapping faults there, before the server could say why.
  if (signal == SIGBUS && foundation::wal_index_short_of_regions(database)) {
    message += " Likely cause: " + foundation::wal_index_damage_message(database.string() + "-shm",
                                                                        foundation::WalIndexDamage::cut_short);
  }
  return message;
}

namespace {
bool wait_exit(pid_t pid, double seconds) {
  const Clock::time_point deadline = Clock::now() + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
  for (;;) {
    if (child_exit_status(pid)) return true;
    if (Clock::now() >= deadline) return false;
    sleep_seconds(0.02);
  }
}
}  // namespace

void stop_process(pid_t pid, double term_seconds, double kill_seconds) {
  if (pid <= 0) return;
  if (::killpg(pid, SIGTERM) != 0 && errno == ESRCH) {
    child_exit_status(pid);
    return;
  }
  wait_exit(pid, term_seconds);
  // The group's stragglers go whether or not the child left; worker processes
  // lead groups of their own and end by their parent-death signal with it.
  ::killpg(pid, SIGKILL);
  wait_exit(pid, kill_seconds);
}

void start_parent_watcher(int pipe_fd) {
  std::thread([pipe_fd] {
    char byte = 0;
    for (;;) {
      const ssize_t got = ::read(pipe_fd, &byte, 1);
      if (got > 0) continue;
      if (got < 0 && errno == EINTR) continue;
      break;
    }
    ::close(pipe_fd);
    ::killpg(::getpgrp(), SIGTERM);
  }).detach();
}

namespace {
// Every byte of `bytes`, or false (errno says why) at the first write that
// takes none.
bool write_all(int fd, std::string_view bytes) {
  for (std::size_t written = 0; written < bytes.size();) {
    const ssize_t put = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    written += static_cast<std::size_t>(put);
  }
  return true;
}
}  // namespace

void write_handover(int pipe_write, const Secrets& secrets) {
  std::string block;
  for (const auto& [name, value] : secrets) {
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
        value.find('\0') != std::string::npos) {
      throw RuntimeFailure("A secret for the local engine cannot be handed over.");
    }
    block += name + "=" + value + '\0';
  }
  block += '\0';
  if (block.size() > HANDOVER_MAX_BYTES) throw RuntimeFailure("The secrets for the local engine are too large.");
  // The block must fit the pipe at once: the child is not started yet, and
  // takes only what is already there.
  const int capacity = ::fcntl(pipe_write, F_GETPIPE_SZ);
  if (capacity < 0 || static_cast<std::size_t>(capacity) < block.size()) {
    if (::fcntl(pipe_write, F_SETPIPE_SZ, static_cast<int>(block.size())) < 0) {
      throw_errno("Cannot hand the secrets to the local engine");
    }
  }
  if (!write_all(pipe_write, block)) throw_errno("Cannot hand the secrets to the local engine");
}

void take_handover(int pipe_read) {
  // The block ends with an empty entry: a NUL at its start or after another.
  const auto complete = [](const std::string& block) {
    return !block.empty() && (block.front() == '\0' || block.find(std::string_view("\0\0", 2)) != std::string::npos);
  };
  std::string block;
  char buffer[4096];
  while (!complete(block)) {
    pollfd ready{pipe_read, POLLIN, 0};
    const int polled = ::poll(&ready, 1, 0);
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break;
    const ssize_t got = ::read(pipe_read, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    block.append(buffer, static_cast<std::size_t>(got));
    if (block.size() > HANDOVER_MAX_BYTES) throw RuntimeFailure("The parent pipe's secrets are too large.");
  }
  if (block.empty()) return;
  if (!complete(block)) throw RuntimeFailure("The parent pipe's secrets were cut short.");
  Secrets secrets;
  for (std::size_t at = 0; block[at] != '\0';) {
    const std::size_t stop = block.find('\0', at);
    const std::string_view entry(block.data() + at, stop - at);
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) throw RuntimeFailure("The parent pipe's secrets are malformed.");
    secrets.emplace_back(std::string(entry.substr(0, equals)), std::string(entry.substr(equals + 1)));
    at = stop + 1;
  }
  for (auto& [name, value] : secrets) {
    try {
      set_env_secret(name, std::move(value));
    } catch (const InvalidInputError&) {
      throw RuntimeFailure("The parent pipe's secrets name an unknown variable.");
    }
  }
}

bool append_to_log(const std::filesystem::path& root, std::string_view text) {
  const fs::path log_path = root / LOG_FILE;
  const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const ssize_t written = ::write(fd, text.data(), text.size());
  ::close(fd);
  return written == static_cast<ssize_t>(text.size());
}

bool append_log_line(const std::filesystem::path& root, LogLevel level, std::string_view message) {
  return append_to_log(root, http::format_log_line(level, message) + "\n");
}

namespace {

// Redaction keeps this many code points of a text and drops the rest, the
// end that says what to do with it; a quarter of it is room for what the
// redaction's marks add.
constexpr std::size_t REDACTED_WHOLE_BYTES = REDACT_MAX_TEXT_CHARS / 4 * 3;

// `text` in at most `max_bytes`: a longer one keeps its start and its end,
// each cut between characters, with the mark between them.
std::string middle_cut(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  const std::size_t room = max_bytes - std::min(max_bytes, TRUNCATED_MARK.size());
  return std::string(text.substr(0, text::prefix_boundary(text, room - room / 2))) + std::string(TRUNCATED_MARK) +
         std::string(text.substr(text::suffix_boundary(text, room / 2)));
}

// A failure's own text as the terminal and the log show it: redacted, its
// control characters escaped (a name quoted from a file may hold any), at
// most `max_bytes`. Empty when the failure has no message.
std::string shown_text(std::string_view what, std::size_t max_bytes) {
  const std::string whole = middle_cut(what, REDACTED_WHOLE_BYTES);
  return middle_cut(text::escape_controls(redact_text(whole)), max_bytes);
}

}  // namespace

std::string start_failure_message(const std::exception& error) {
  constexpr std::string_view WORKSPACE = "\n\nYour saved workspace was not reset. Reopen Vexlo after resolving this error.";
  std::string_view advice;
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    const std::error_condition condition = system->code().default_error_condition();
    if (condition == std::errc::permission_denied || condition == std::errc::operation_not_permitted) {
      advice = "Vexlo cannot write to its local files. Check the data folder permissions, then reopen Vexlo.\n\n";
    } else if (condition == std::errc::no_space_on_device) {
      advice = "Your computer is out of free disk space. Free some space, then reopen Vexlo.\n\n";
    }
  }
  return std::string(advice) + shown_text(error.what(), START_REPORT_MAX_BYTES - advice.size() - WORKSPACE.size()) +
         std::string(WORKSPACE);
}

namespace {

struct Options {
  std::string data_root;
  bool headless = false;
  int port = 0;
  std::optional<std::string> self_test;
  bool serve = false;
  std::optional<int> socket_fd;
  std::optional<int> parent_pipe;
  std::optional<int> report_pipe;
  std::optional<int> lock_fd;
};

// A failed start whose account the terminal and the log each take once. The
// server child's own failure (no `record`) arrives whole, advice and all, and
// is already in the log, which is its standard error; the supervisor's own
// record leaves out the pointer to the log it is in.
class StartFailure : public RuntimeFailure {
 public:
  StartFailure(std::string terminal, std::optional<std::string> record)
      : RuntimeFailure(std::move(terminal)), record_(std::move(record)) {}
  const std::optional<std::string>& record() const { return record_; }

 private:
  std::optional<std::string> record_;
};

// The failure as one record's text: its message, not its C++ type.
std::string failure_text(const std::exception& error) {
  const std::string message = shown_text(error.what(), std::string::npos);
  return message.empty() ? text::escape_controls(redacted_exception(error)) : message;
}

// The server child's report is shown as text, whatever it holds.
std::string terminal_text(const std::exception& error) {
  const auto* start = dynamic_cast<const StartFailure*>(&error);
  return start != nullptr && !start->record() ? text::escape_controls(error.what()) : start_failure_message(error);
}

// In the supervisor, once the child has ended: what it reported, empty when
// it reported nothing.
std::string take_start_report(int fd) {
  std::string report;
  char buffer[4096];
  while (report.size() < START_REPORT_MAX_BYTES) {
    const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, START_REPORT_MAX_BYTES - report.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    report.append(buffer, static_cast<std::size_t>(got));
  }
  return report;
}

void log_signal(const fs::path& root, const ChildEnd& end) {
  if (end.signal != 0) append_log_line(root, LogLevel::Error, child_signal_message(end.signal, root));
}

// The supervisor's resources, released in the shutdown order whatever happens.
struct Run {
  std::optional<InstanceLock> lock;  // emplaced once
  int socket_fd = -1;
  int pipe_read = -1;
  int pipe_write = -1;
  int report_read = -1;
  int report_write = -1;
  int log_fd = -1;
  pid_t child = -1;
  bool stopped = false;

  // A child that ended on its own: the rest of its group goes too, and a
  // signal that ended it is named in the log.
  void ended(const fs::path& root, const ChildEnd& end) {
    stopped = true;
    ::killpg(child, SIGKILL);
    log_signal(root, end);
  }
  void shutdown_backend() {
    if (child > 0 && !stopped) {
      stopped = true;
      stop_process(child);
    }
  }
  ~Run() {
    shutdown_backend();
    close_fd(socket_fd);
    close_fd(pipe_read);
    close_fd(log_fd);
    close_fd(pipe_write);
    close_fd(report_read);
    close_fd(report_write);
    if (lock) lock->release();
  }
};

fs::path resolve_data_root(const Options& options, const SupervisorHooks& hooks) {
  return fs::weakly_canonical(
      fs::absolute(options.data_root.empty() ? hooks.data_root() : expand_home(options.data_root)));
}

// The error record of a failed launch, one per failed start. The server
// child's standard error is the profile's log already; the supervisor appends
// to that log when its data root exists, so the terminal shows only the
// message.
void log_launch_failure(const Options& options, const SupervisorHooks& hooks, const std::exception& error) {
  // The self-test never touches the profile, not even its log; its failure
  // message on standard error is the whole account.
  if (options.self_test) return;
  std::string text = failure_text(error);
  if (const auto* start = dynamic_cast<const StartFailure*>(&error)) {
    if (!start->record()) return;
    text = *start->record();
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  const std::string record = std::string(stamp) + " ERROR Desktop launch failed:\n" + text + "\n";
  if (options.serve) {
    std::cerr << record << std::flush;
    return;
  }
  try {
    const fs::path root = resolve_data_root(options, hooks);
    if (!fs::is_directory(root)) return;
    append_to_log(root, record);
  } catch (const std::exception&) {
    // The message on standard error still reports the failure.
  }
}

// A temporary data root, configured, for the self-test alone; the profile is
// not touched, locked or configured. The root goes whatever the outcome.
int run_self_test(const std::string& output, const SupervisorHooks& hooks) {
  std::string pattern = (fs::temp_directory_path() / (std::string(SELF_TEST_ROOT_PREFIX) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw_errno("Cannot create the self-test data root");
  struct Removal {
    fs::path root;
    ~Removal() {
      std::error_code ignored;
      fs::remove_all(root, ignored);
    }
  } removal{pattern};
  configure(removal.root);
  if (hooks.self_test) {
    hooks.self_test(output);
  } else {
    verify(output);
  }
  return EXIT_NORMAL;
}

int run_supervisor(const Options& options, const SupervisorHooks& hooks) {
  const fs::path root = resolve_data_root(options, hooks);
  if (options.self_test) return run_self_test(*options.self_test, hooks);
  configure(root);
  if (options.serve) {
    // Workers and other children of the server never hold the report's pipe,
    // nor the profile's lock, which would keep the profile locked after the
    // server. The server keeps the lock for its life: one that outlives a
    // killed supervisor (finishing its requests) keeps a second server off.
    if (options.report_pipe) ::fcntl(*options.report_pipe, F_SETFD, FD_CLOEXEC);
    if (options.lock_fd && ::fcntl(*options.lock_fd, F_SETFD, FD_CLOEXEC) != 0) {
      throw_errno("Cannot keep the profile's lock");
    }
    if (options.parent_pipe) {
      take_handover(*options.parent_pipe);
      start_parent_watcher(*options.parent_pipe);
    }
    hooks.serve(options.port, options.socket_fd);
    return EXIT_NORMAL;
  }
  std::signal(SIGINT, on_interrupt);
  Run run;
  if (auto lock = InstanceLock::acquire(root)) run.lock.emplace(std::move(*lock));
  if (!run.lock) {
    std::cerr << APP_NAME << " is already running for this data directory." << std::endl;
    return EXIT_ALREADY_RUNNING;
  }
  // The window's web-view identity is settled under the instance lock and
  // before anything else of this start touches the root. A start without a
  // window gives a fresh root the same identity, so that a window opens later
  // on the profile it made; it leaves any other root as it is.
  const bool windowed = !options.headless && static_cast<bool>(hooks.shell);
  std::optional<ProfileRecord> profile;
  if (windowed && hooks.window_available && !hooks.window_available()) {
    throw RuntimeFailure(std::string(NO_DISPLAY_MESSAGE));
  }
  if (windowed) {
    profile = load_or_create_profile(root);
  } else {
    create_profile_if_fresh(root);
  }
  const std::string token = make_update_token();
  const fs::path record = root / RUNTIME_RECORD_FILE;
  const PortChoice choice = choose_port(read_runtime_port(record), options.port);
  const Reservation reservation = reserve_port(choice.preferred, choice.stable);
  run.socket_fd = reservation.fd;
  const std::string url = "http://127.0.0.1:" + std::to_string(reservation.port);
  const fs::path log_path = root / LOG_FILE;
  run.log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (run.log_fd < 0) throw_errno("Cannot open " + log_path.string());
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw_errno("Cannot create the parent pipe");
  run.pipe_read = pipe_fds[0];
  run.pipe_write = pipe_fds[1];
  // Neither end blocks: the child's report never holds its exit, and the read
  // after its end takes only what is there.
  int report_fds[2];
  if (::pipe2(report_fds, O_CLOEXEC | O_NONBLOCK) != 0) throw_errno("Cannot create the start report pipe");
  run.report_read = report_fds[0];
  run.report_write = report_fds[1];
  ChildLaunch launch;
  launch.argv = hooks.command({"--serve", "--port", std::to_string(reservation.port), "--data-root", root.string()});
  launch.argv.insert(launch.argv.end(),
                     {"--socket-fd", std::to_string(FIRST_INHERITED_FD), "--parent-pipe",
                      std::to_string(FIRST_INHERITED_FD + 1), "--report-pipe", std::to_string(FIRST_INHERITED_FD + 2),
                      "--lock-fd", std::to_string(FIRST_INHERITED_FD + 3)});
  Secrets secrets{{std::string(UPDATE_TOKEN_VARIABLE), token}};
  if (const std::optional<std::string> member = env_secret(MEMBER_TOKEN_VARIABLE)) {
    secrets.emplace_back(std::string(MEMBER_TOKEN_VARIABLE), *member);
  }
  write_handover(run.pipe_write, secrets);
  launch.log_fd = run.log_fd;
  launch.inherited_fds = {run.socket_fd, run.pipe_read, run.report_write, run.lock->fd()};
  run.child = spawn_child(launch);
  close_fd(run.pipe_read);
  close_fd(run.socket_fd);
  close_fd(run.report_write);

  bool ready = false;
  for (int attempt = 0; attempt < READINESS_ATTEMPTS && !ready; ++attempt) {
    check_interrupt();
    if (const std::optional<ChildEnd> end = child_end(run.child)) {
      run.ended(root, *end);
      // The child's own account, already in the log; otherwise the log holds
      // whatever the child got to write, and the terminal points there.
      std::string report = take_start_report(run.report_read);
      if (!report.empty()) throw StartFailure(std::move(report), std::nullopt);
      throw StartFailure("Local engine exited. See " + log_path.string(),
                         "Local engine exited with status " + std::to_string(end->status) + " before it was ready.");
    }
    LoopbackRequest request;
    request.path = "/api/system/health";
    request.timeout_seconds = READINESS_REQUEST_SECONDS;
    const auto answer = loopback_request(reservation.port, request);
    if (answer && answer->status == 200) {
      ready = true;
    } else if (!answer || answer->status >= 400) {
      sleep_seconds(READINESS_PAUSE_SECONDS);
    }
  }
  if (!ready) {
    throw StartFailure("Local engine did not become ready. See " + log_path.string(),
                       "Local engine did not become ready.");
  }
  // Taken before the URL is out: whoever starts the workbench may stop it as
  // soon as it has read the URL, and must get the orderly stop then too.
  std::signal(SIGTERM, on_interrupt);
  write_runtime_record(record, reservation.port, static_cast<long>(run.child));
  std::cout << url << "\n" << std::flush;
  if (windowed) {
    hooks.shell(NativeShellLaunch{url, root, *profile, token, [&run] { run.shutdown_backend(); }});
    if (const std::optional<ChildEnd> end = run.stopped ? std::nullopt : child_end(run.child)) log_signal(root, *end);
    close_fd(run.log_fd);
    run.shutdown_backend();
    return EXIT_NORMAL;
  }
  std::optional<ChildEnd> end;
  for (;;) {
    if (interrupt_signal != 0) break;
    if ((end = child_end(run.child))) break;
    sleep_seconds(SIGNAL_POLL_SECONDS);
  }
  close_fd(run.log_fd);
  if (end) {
    // Whoever started the workbench learns that it did not stop cleanly.
    run.ended(root, *end);
    return end->status == 0 ? EXIT_NORMAL : EXIT_ENGINE_ENDED;
  }
  run.shutdown_backend();
  return EXIT_NORMAL;
}

// A profile whose origin or web-view identity cannot be reopened: the message
// on standard error and, when a window was wanted, in the modal alert.
int refuse_profile(const Options& options, const SupervisorHooks& hooks, const std::string& message) {
  std::cerr << message << std::endl;
  if (!options.headless && hooks.refusal_alert) {
    try {
      hooks.refusal_alert(message);
    } catch (const std::exception&) {
      // The message on standard error still reports the refusal.
    }
  }
  return EXIT_PROFILE_REFUSED;
}

}  // namespace

int supervisor_main(const std::vector<std::string>& args, const SupervisorHooks& hooks) {
  if (args.size() == 1 && args[0] == foundation::KEYCHAIN_HELPER_FLAG) {
    foundation::keychain_helper(STDIN_FILENO, STDOUT_FILENO);
    return EXIT_NORMAL;
  }
  CLI::App app{std::string(APP_NAME)};
  Options options;
  app.add_option("--data-root", options.data_root, "Profile data root");
  app.add_flag("--headless", options.headless, "Run the local node without a window");
  app.add_option("--port", options.port, "Preferred port; 0 lets the system choose");
  app.add_option("--self-test", options.self_test,
                 "Write deterministic synthetic engine verification to this JSON file");
  app.add_flag("--serve", options.serve)->group("");
  app.add_option("--socket-fd", options.socket_fd)->group("");
  app.add_option("--parent-pipe", options.parent_pipe)->group("");
  app.add_option("--report-pipe", options.report_pipe)->group("");
  app.add_option("--lock-fd", options.lock_fd)->group("");
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    app.exit(error);
    return EXIT_ALREADY_RUNNING;
  }
  try {
    return run_supervisor(options, hooks);
  } catch (const Interrupted&) {
    return EXIT_NORMAL;
  } catch (const WebKitProfileError& error) {
    return refuse_profile(options, hooks, error.what());
  } catch (const ProfilePortInUse& error) {
    return refuse_profile(options, hooks, error.what());
  } catch (const std::exception& error) {
    log_launch_failure(options, hooks, error);
    if (options.serve) {
      // The record on standard error (the log) is the child's whole account
      // there; the terminal's text goes to the supervisor.
      // The pipe does not block: a full one loses the report, and the
      // supervisor then points at the log.
      if (options.report_pipe) (void)write_all(*options.report_pipe, start_failure_message(error));
    } else {
      std::cerr << terminal_text(error) << std::endl;
    }
    return EXIT_START_FAILURE;
  }
}

}  // namespace vexlo::desktop
