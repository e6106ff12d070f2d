// The workbench executable over temporary data roots.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <optional>
#include <thread>
#include <map>
#include <set>
#include <sstream>
#include <cstdlib>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/redaction.h"
#include "common/text.h"
#include "desktop/launcher.h"
#include "desktop/loopback_client.h"
#include "desktop/update_termination.h"
#include "desktop_test_support.h"
#include "headless_browser.h"

namespace vexlo::desktop {
namespace {
namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs the executable with `args` and standard input closed, for at most
// `seconds` (then the outcome's status is 137, from the KILL).
Outcome run(const TempDir& scratch, const std::vector<std::string>& args, int seconds = 30) {
  std::string command = "timeout -s KILL " + std::to_string(seconds) + " " + quoted(VEXLO_EXECUTABLE);
  for (const std::string& arg : args) command += " " + quoted(arg);
  const fs::path out = scratch.path() / "stdout.txt";
  const fs::path err = scratch.path() / "stderr.txt";
  command += " </dev/null >" + quoted(out.string()) + " 2>" + quoted(err.string());
  const int raw = std::system(command.c_str());
  Outcome outcome;
  outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  outcome.out = read_text(out);
  outcome.err = read_text(err);
  return outcome;
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = read_text(entry.path());
  }
  return files;
}

TEST(EntryPoint, ModeDispatch) {
  TempDir scratch;
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      // The helper alone answers (here: refuses a parent that is not this
      // executable) and exits 0.
      {{"--native-keychain-io"}, 0},
      {{"--native-keychain-io", "--headless"}, 2},
      {{"--headless", "--native-keychain-io"}, 2},
      {{"--agent-mcp"}, 0},  // the tool facade, at once at end of input
      {{"--agent-mcp", "--headless"}, 2},
      // The worker marker wins over the helper flags (a malformed worker call
      // is the worker mode's own usage status).
      {{"--vexlo-worker"}, 2},
      {{"--vexlo-worker", "--native-keychain-io"}, 2},
      {{"--bogus"}, 2},
      {{"--port", "x"}, 2},
      {{"--help"}, 0},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    const Outcome outcome = run(scratch, c.args);
    EXPECT_EQ(outcome.status, c.status) << shown << "\n" << outcome.err;
  }
  EXPECT_NE(run(scratch, {"--help"}).out.find("Vexlo Quant"), std::string::npos);
}

TEST(Supervisor, SecondLaunchOnAHeldDataRootExits2AndTouchesNothing) {
  TempDir scratch;
  const fs::path root = scratch.path() / "profile";
  fs::create_directories(root);
  write_text(root / "desktop-runtime.json", "{\"port\": 1, \"url\": \"x\", \"pid\": 1}\n");
  write_text(root / "desktop.log", "earlier\n");
  const int fd = ::open((root / "desktop.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const auto before = snapshot(root);
  const Outcome outcome = run(scratch, {"--headless", "--data-root", root.string()});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.err, "Vexlo Quant is already running for this data directory.\n");
  EXPECT_EQ(outcome.out, "");
  for (const auto& [name, text] : before) EXPECT_EQ(read_text(root / name), text) << name;
  ::close(fd);
}

TEST(Supervisor, ProfileOriginRefusalsExit3AndKeepTheRecord) {
  TempDir scratch;
  const fs::path root = scratch.path() / "profile";
  fs::create_directories(root);
  const fs::path record = root / "desktop-runtime.json";
  for (const std::string text : {R"({"port": 0})", R"({"port": 70000})", R"({"port": "eighty"})", R"({"pid": 5})",
                                 R"([1])", "{oops"}) {
    write_text(record, text);
    const Outcome outcome = run(scratch, {"--headless", "--data-root", root.string()});
    EXPECT_EQ(outcome.status, 3) << text;
    EXPECT_EQ(outcome.err, std::string(UNREADABLE_RECORD_MESSAGE) + "\n") << text;
    EXPECT_EQ(read_text(record), text);
  }
  // A saved port held by another program.
  const Reservation busy = reserve_port(0, false);
  const std::string saved = "{\"port\": " + std::to_string(busy.port) + ", \"url\": \"u\", \"pid\": 1}\n";
  write_text(record, saved);
  Outcome outcome = run(scratch, {"--headless", "--data-root", root.string()});
  EXPECT_EQ(outcome.status, 3);
  EXPECT_EQ(outcome.err, port_in_use_message(busy.port) + "\n");
  // --port equal to the saved one reaches the same reservation; another is refused.
  outcome = run(scratch, {"--headless", "--data-root", root.string(), "--port", std::to_string(busy.port)});
  EXPECT_EQ(outcome.status, 3);
  EXPECT_EQ(outcome.err, port_in_use_message(busy.port) + "\n");
  outcome = run(scratch, {"--headless", "--data-root", root.string(), "--port", std::to_string(busy.port + 1)});
  EXPECT_EQ(outcome.status, 3);
  EXPECT_EQ(outcome.err, std::string(PORT_MISMATCH_MESSAGE) + "\n");
  EXPECT_EQ(read_text(record), saved);
  ::close(busy.fd);
  // The lock was released at each end: the profile stays usable.
  EXPECT_TRUE(InstanceLock::acquire(root).has_value());
}

// The supervisor run in this process takes SIGINT and SIGTERM; the test
// program's own handling comes back when the test ends.
class SignalsKept {
 public:
  SignalsKept() {
    ::sigaction(SIGINT, nullptr, &interrupt_);
    ::sigaction(SIGTERM, nullptr, &term_);
  }
  ~SignalsKept() {
    ::sigaction(SIGINT, &interrupt_, nullptr);
    ::sigaction(SIGTERM, &term_, nullptr);
  }
  SignalsKept(const SignalsKept&) = delete;
  SignalsKept& operator=(const SignalsKept&) = delete;

 private:
  struct sigaction interrupt_ {};
  struct sigaction term_ {};
};

// How often `needle` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

constexpr std::string_view START_ADVICE = "\n\nYour saved workspace was not reset. Reopen Vexlo after resolving this error.\n";
constexpr std::string_view LAUNCH_RECORD = " ERROR Desktop launch failed:\n";

// A server child that cannot start (its state database path is a folder) tells
// the terminal why through its supervisor; the log has its one record, the
// message once and no C++ type, and the start records nothing.
TEST(Supervisor, ChildExitDuringStartUpIsReportedWithTheChildsOwnMessage) {
  TempDir scratch;
  const fs::path root = scratch.path() / "profile";
  fs::create_directories(root / "state" / "vexlo_node.db");
  const auto start = std::chrono::steady_clock::now();
  const Outcome outcome = run(scratch, {"--headless", "--data-root", root.string()}, 30);
  const fs::path log = fs::canonical(root) / "desktop.log";
  const std::string message = "The state database " + (fs::canonical(root) / "state" / "vexlo_node.db").string() +
                              " could not be opened (unable to open database file).";
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, message + std::string(START_ADVICE));
  EXPECT_EQ(outcome.out, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  const std::string text = read_text(log);
  EXPECT_EQ(occurrences(text, std::string(LAUNCH_RECORD)), 1u) << text;
  EXPECT_NE(text.find(std::string(LAUNCH_RECORD) + message + "\n"), std::string::npos) << text;
  EXPECT_EQ(occurrences(text, message), 1u) << text;
  EXPECT_EQ(text.find("vexlo::"), std::string::npos) << text;
  EXPECT_EQ(text.find("Local engine exited"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(root / "desktop-runtime.json"));  // a failed start records nothing
}

// A child that ends before it is ready without a word to its supervisor: the
// terminal points at the log, and the log's one record says how it ended
// rather than pointing at itself.
TEST(Supervisor, ChildExitWithoutAReportPointsAtTheLog) {
  TempDir scratch;
  const fs::path root = scratch.path() / "profile";
  const SignalsKept kept;
  SupervisorHooks hooks = default_hooks();
  hooks.command = [](const std::vector<std::string>&) {
    return std::vector<std::string>{"/bin/sh", "-c", "echo 'the child was here'; exit 3"};
  };
  ::testing::internal::CaptureStderr();
  const int status = supervisor_main({"--headless", "--data-root", root.string()}, hooks);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const fs::path log = fs::canonical(root) / "desktop.log";
  EXPECT_EQ(status, EXIT_START_FAILURE);
  EXPECT_EQ(err, "Local engine exited. See " + log.string() + std::string(START_ADVICE));
  const std::string text = read_text(log);
  EXPECT_NE(text.find("the child was here\n"), std::string::npos) << text;
  EXPECT_EQ(occurrences(text, std::string(LAUNCH_RECORD)), 1u) << text;
  EXPECT_NE(text.find(std::string(LAUNCH_RECORD) + "Local engine exited with status 3 before it was ready.\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("See "), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(root / "desktop-runtime.json"));
}

// A state database whose schema names one table `name`, with SQL that does
// not parse: SQLite refuses it as "malformed database schema (name)".
void plant_damaged_schema(const fs::path& root, const std::string& name) {
  fs::create_directories(root / "state");
  SQLite::Database db((root / "state" / "vexlo_node.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec("CREATE TABLE t(x)");
  db.exec("PRAGMA writable_schema=ON");
  SQLite::Statement update(db, "UPDATE sqlite_master SET name = ?, sql = 'CREATE TABLE t(x' WHERE name = 't'");
  update.bind(1, name);
  update.exec();
}

std::string damaged_message(const fs::path& root, const std::string& quoted) {
  return "The state database " + (fs::canonical(root) / "state" / "vexlo_node.db").string() +
         " is damaged (malformed database schema (" + quoted +
         ")). Move it aside or restore it from a backup, then start Vexlo again: it creates a new, empty state "
         "database.";
}

// What a failed start shows comes from files and paths: on the terminal and in
// the log's record its control characters are visible escapes, its secrets are
// redacted, and a long text keeps its way out and the workspace line.
TEST(Supervisor, AFailedStartsTextIsEscapedRedactedAndBoundedOnTheTerminalAndInTheLog) {
  TempDir scratch;
  const auto failed_start = [&scratch](const fs::path& root) {
    const Outcome outcome = run(scratch, {"--headless", "--data-root", root.string()}, 60);
    EXPECT_EQ(outcome.status, EXIT_START_FAILURE) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    return outcome;
  };
  {
    SCOPED_TRACE("escapes");
    const fs::path root = scratch.path() / "escapes";
    // A window title, a clear screen, a carriage return and an 8-bit CSI.
    plant_damaged_schema(root, "a\x1b]0;owned\x07" "b\x1b[2Jc\rd\u009b" "6n\te");
    const Outcome outcome = failed_start(root);
    const std::string message = damaged_message(root, R"(a\x1b]0;owned\x07b\x1b[2Jc\rd\x9b6n\te)");
    EXPECT_EQ(outcome.err, message + std::string(START_ADVICE));
    const std::string log = read_text(root / LOG_FILE);
    EXPECT_NE(log.find(std::string(LAUNCH_RECORD) + message + "\n"), std::string::npos) << log;
    for (const std::string raw : {"\x1b", "\x07", "\r", "\u009b", "\t"}) {
      EXPECT_EQ(outcome.err.find(raw), std::string::npos) << ::testing::PrintToString(raw);
      EXPECT_EQ(log.find(raw), std::string::npos) << ::testing::PrintToString(raw) << log;
    }
  }
  {
    SCOPED_TRACE("long");
    std::string euros;
    for (int i = 0; i < 6000; ++i) euros += "\u20ac";
    // Three-byte characters, and escapes that take four bytes for one.
    const struct {
      std::string name;
      std::string first_shown;
    } cases[] = {{euros, "\u20ac"}, {std::string(20000, '\x1b'), "\\x1b"}};
    for (const auto& c : cases) {
      const fs::path root = scratch.path() / ("long-" + std::to_string(c.name.size()));
      plant_damaged_schema(root, c.name);
      const Outcome outcome = failed_start(root);
      const std::string message = damaged_message(root, "");
      const std::string quote = message.substr(0, message.find("))"));
      const std::string way_out = message.substr(quote.size());
      EXPECT_LE(outcome.err.size(), START_REPORT_MAX_BYTES + 1);
      EXPECT_TRUE(text::is_valid_utf8(outcome.err));
      EXPECT_TRUE(outcome.err.starts_with(quote + c.first_shown)) << outcome.err.substr(0, 300);
      EXPECT_TRUE(outcome.err.ends_with(way_out + std::string(START_ADVICE)))
          << outcome.err.substr(outcome.err.size() - std::min<std::size_t>(outcome.err.size(), 400));
      EXPECT_NE(outcome.err.find(std::string(TRUNCATED_MARK)), std::string::npos);
      EXPECT_NE(read_text(root / LOG_FILE).find(way_out + "\n"), std::string::npos);
    }
  }
  {
    SCOPED_TRACE("redacted");
    // A data root whose path holds a secret-looking assignment; the server
    // cannot open its state database there.
    const fs::path root = scratch.path() / "token=c0ffee5ecret0123456789" / "profile";
    fs::create_directories(root / "state" / "vexlo_node.db");
    const Outcome outcome = failed_start(root);
    const std::string log = read_text(root / LOG_FILE);
    const std::size_t record = log.find(std::string(LAUNCH_RECORD));
    ASSERT_NE(record, std::string::npos) << log;
    EXPECT_EQ(log.find("c0ffee5ecret"), std::string::npos) << log;
    EXPECT_NE(log.find("token=[redacted]", record), std::string::npos) << log.substr(record);
    EXPECT_EQ(outcome.err.find("c0ffee5ecret"), std::string::npos) << outcome.err;
  }
}

// A headless supervisor in the background, its output in a file.
class Headless {
 public:
  Headless(const TempDir& scratch, const fs::path& root, const std::string& name)
      : Headless(scratch, name, {VEXLO_EXECUTABLE, "--headless", "--data-root", root.string()}) {}
  // `argv` ends in the headless supervisor (the executable, or a script that
  // execs it); `environment` is added to the test's own.
  Headless(const TempDir& scratch, const std::string& name, std::vector<std::string> argv,
           std::vector<std::string> environment = {}) {
    output_ = scratch.path() / (name + ".out");
    const int fd = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ChildLaunch launch;
    launch.argv = std::move(argv);
    launch.log_fd = fd;
    // The user's review switches never reach the supervisor or its server.
    launch.extra_environment = {"VEXLO_AGENT_REVIEW=1", "VEXLO_NATIVE_AGENT_REVIEW=1", "VEXLO_AGENT_ENABLED=0"};
    for (std::string& entry : environment) launch.extra_environment.push_back(std::move(entry));
    pid_ = spawn_child(launch);
    ::close(fd);
  }
  ~Headless() {
    if (pid_ > 0) stop_process(pid_, 15, 5);
  }
  Headless(const Headless&) = delete;
  Headless& operator=(const Headless&) = delete;

  // The printed URL, none when the supervisor ended first.
  std::optional<std::string> url(double seconds = 90) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(seconds * 1000));
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = read_text(output_);
      const std::size_t at = text.find("http://127.0.0.1:");
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        return text.substr(at, text.find('\n', at) - at);
      }
      if (child_exit_status(pid_)) {
        pid_ = -1;
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }
  std::string output() const { return read_text(output_); }
  pid_t pid() const { return pid_; }
  // Waits until the supervisor catches `signal`: it prints its URL before it
  // takes SIGTERM, which until then ends it by the default action.
  bool catches(int signal, double seconds = 30) const {
    const std::uint64_t bit = std::uint64_t{1} << (signal - 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(seconds * 1000));
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string status = read_text("/proc/" + std::to_string(pid_) + "/status");
      const std::size_t at = status.find("\nSigCgt:\t");
      if (at != std::string::npos && (std::stoull(status.substr(at + 9, 16), nullptr, 16) & bit) != 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Waits for the exit; its status, none past `seconds`.
  std::optional<int> wait(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(seconds * 1000));
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto status = child_exit_status(pid_)) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

 private:
  fs::path output_;
  pid_t pid_ = -1;
};

int port_of(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// The server child a runtime record names.
pid_t recorded_child(const std::string& record) {
  return static_cast<pid_t>(std::stol(record.substr(record.find("\"pid\": ") + 7)));
}

std::string header(const LoopbackAnswer& answer, std::string_view name) {
  for (const auto& [key, value] : answer.headers) {
    if (key.size() == name.size() && ::strncasecmp(key.c_str(), name.data(), name.size()) == 0) return value;
  }
  return std::string();
}

bool group_alive(pid_t group) { return ::killpg(group, 0) == 0 || errno != ESRCH; }

// Whether descriptor `fd` of process `pid` closes when the process execs.
bool close_on_exec(pid_t pid, const std::string& fd) {
  std::istringstream info(read_text("/proc/" + std::to_string(pid) + "/fdinfo/" + fd));
  for (std::string line; std::getline(info, line);) {
    if (line.starts_with("flags:")) return (std::stoul(line.substr(6), nullptr, 8) & O_CLOEXEC) != 0;
  }
  return false;
}

#define REQUIRE_URL(headless, url) ASSERT_TRUE((url).has_value()) << (headless).output()

TEST(SupervisorServing, HeadlessServesHealthHoldsTheProfileAndStopsOnTerm) {
  TempDir scratch;
  const fs::path root = scratch.path() / "profile";
  std::optional<int> first_port;
  {
    Headless first(scratch, root, "first");
    const auto url = first.url();
    REQUIRE_URL(first, url);
    first_port = port_of(*url);
    LoopbackRequest health;
    health.path = "/api/system/health";
    health.timeout_seconds = 2;
    const auto answer = loopback_request(*first_port, health);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, R"({"status":"ok"})");
    EXPECT_EQ(header(*answer, "X-Vexlo-Desktop"), "1");
    EXPECT_EQ(header(*answer, "X-Content-Type-Options"), "nosniff");
    // The agent-enabled server's boundary over the real child: only the exact
    // local origin passes; a foreign host, a foreign origin and the other
    // loopback name are refused, without the desktop headers.
    const std::string port_text = std::to_string(*first_port);
    const struct {
      std::vector<std::pair<std::string, std::string>> headers;
      int status;
      std::string body;
    } boundary[] = {
        {{{"Host", "127.0.0.1:" + port_text}, {"Origin", "http://127.0.0.1:" + port_text}}, 200, R"({"status":"ok"})"},
        {{{"Host", "evil.test:" + port_text}}, 403, R"({"detail": "Local desktop origin required"})"},
        {{{"Origin", "http://evil.test"}}, 403, R"({"detail": "Local desktop origin required"})"},
        {{{"Host", "localhost:" + port_text}, {"Origin", "http://localhost:" + port_text}}, 403,
         R"({"detail": "Local desktop origin required"})"},
    };
    for (const auto& row : boundary) {
      LoopbackRequest request = health;
      request.headers = row.headers;
      const auto answered = loopback_request(*first_port, request);
      ASSERT_TRUE(answered.has_value());
      EXPECT_EQ(answered->status, row.status) << row.body;
      EXPECT_EQ(answered->body, row.body);
      EXPECT_EQ(header(*answered, "Referrer-Policy"), row.status == 200 ? "no-referrer" : "") << row.body;
    }
    // The API itself asks for a token.
    LoopbackRequest jobs = health;
    jobs.path = "/api/jobs";
    const auto unauthenticated = loopback_request(*first_port, jobs);
    ASSERT_TRUE(unauthenticated.has_value());
    EXPECT_EQ(unauthenticated->status, 401);
    const std::string record = read_text(root / "desktop-runtime.json");
    EXPECT_EQ(read_runtime_port(root / "desktop-runtime.json"), first_port);
    EXPECT_NE(record.find("\"url\": \"" + *url + "\""), std::string::npos) << record;

    // The server child's environment as it started (the supervisor's, prepared).
    const pid_t child = recorded_child(record);
    std::string environment = read_text("/proc/" + std::to_string(child) + "/environ");
    std::map<std::string, std::string> variables;
    for (std::size_t at = 0; at < environment.size();) {
      const std::size_t end = environment.find('\0', at);
      const std::string entry = environment.substr(at, end - at);
      variables[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
      at = end == std::string::npos ? environment.size() : end + 1;
    }
    EXPECT_EQ(variables.count("VEXLO_AGENT_REVIEW"), 0u);
    EXPECT_EQ(variables.count("VEXLO_NATIVE_AGENT_REVIEW"), 0u);
    EXPECT_EQ(variables["VEXLO_AGENT_ENABLED"], "1");
    EXPECT_EQ(variables["VEXLO_DESKTOP"], "1");
    EXPECT_EQ(variables["DATA_DIR"], (fs::canonical(root) / "data").string());
    // The update token reaches the child through its pipe, not here.
    EXPECT_EQ(variables.count("VEXLO_NATIVE_UPDATE_TOKEN"), 0u);
    // Standard input, output and error, the socket and the pipe.
    std::set<std::string> fds;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(child) + "/fd")) {
      fds.insert(entry.path().filename().string());
    }
    EXPECT_EQ(fds.count("0") + fds.count("1") + fds.count("2") + fds.count("3") + fds.count("4"), 5u);
    // The profile's lock, which no program the server starts inherits.
    const std::string lock_fd = std::to_string(FIRST_INHERITED_FD + 3);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(child) + "/fd/" + lock_fd), fs::canonical(root) / LOCK_FILE);
    EXPECT_TRUE(close_on_exec(child, lock_fd));

    const auto before = snapshot(root);
    const Outcome second = run(scratch, {"--headless", "--data-root", root.string()});
    EXPECT_EQ(second.status, 2);
    EXPECT_EQ(second.err, "Vexlo Quant is already running for this data directory.\n");
    EXPECT_EQ(read_text(root / "desktop-runtime.json"), before.at("desktop-runtime.json"));

    ASSERT_TRUE(first.catches(SIGTERM)) << first.output();
    ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
    const auto status = first.wait(STOP_TERM_SECONDS + STOP_KILL_SECONDS + 2);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(InstanceLock::acquire(root).has_value());
    EXPECT_FALSE(loopback_request(*first_port, health).has_value());  // no listener left
  }
  // A restart reopens the recorded origin.
  Headless again(scratch, root, "again");
  const auto url = again.url();
  ASSERT_TRUE(url.has_value()) << again.output();
  EXPECT_EQ(port_of(*url), *first_port);
}

// The token the window is given arms the server child's restart gate, though
// it never passes through the child's environment: the supervisor hands it
// over in the parent pipe.
TEST(SupervisorServing, TheWindowsUpdateTokenArmsTheServersGate) {
  TempDir scratch;
  const fs::path root = scratch.path() / "profile";
  const SignalsKept kept;
  SupervisorHooks hooks = default_hooks();
  // The child's environment as the supervisor hands it to exec, before the
  // server's start-up clears its secrets: a shell copies it, then becomes the server.
  const fs::path handed = scratch.path() / "child.environ";
  hooks.command = [&handed](const std::vector<std::string>& options) {
    std::vector<std::string> argv{"/bin/sh", "-c", "cat /proc/$$/environ > \"$0\" && exec \"$@\"", handed.string(),
                                  VEXLO_EXECUTABLE};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
  };
  hooks.window_available = [] { return true; };
  bool shown = false;
  hooks.shell = [&](const NativeShellLaunch& launch) {
    shown = true;
    const std::string environment = read_text(handed);
    EXPECT_NE(environment.find("DATA_DIR="), std::string::npos) << "no environment was copied";
    EXPECT_EQ(environment.find(launch.update_token), std::string::npos);
    EXPECT_EQ(environment.find(std::string(UPDATE_TOKEN_VARIABLE) + "="), std::string::npos);
    const int port = port_of(launch.url);
    LoopbackRequest jobs;
    jobs.path = "/api/jobs";
    jobs.timeout_seconds = 2;
    const BackendFence fence(launch.url, launch.update_token);
    const std::string lease(32, 'c');
    const Json acquired = fence.call("acquire", lease);
    EXPECT_EQ(acquired.value("ready", false), true) << acquired.dump();
    const auto closed = loopback_request(port, jobs);
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->status, 503);
    EXPECT_NE(closed->body.find("update-preparing"), std::string::npos) << closed->body;
    EXPECT_EQ(header(*closed, "Retry-After"), "5");
    EXPECT_EQ(header(*closed, "Referrer-Policy"), "no-referrer");
    EXPECT_EQ(fence.call("status", lease).value("ready", false), true);
    EXPECT_THROW(BackendFence(launch.url, std::string(43, 'x')).call("status", lease), RuntimeFailure);
    EXPECT_EQ(fence.call("release", lease).value("released", false), true);
    const auto open = loopback_request(port, jobs);
    ASSERT_TRUE(open.has_value());
    EXPECT_EQ(open->status, 401);
  };
  EXPECT_EQ(supervisor_main({"--data-root", root.string()}, hooks), EXIT_NORMAL) << read_text(root / LOG_FILE);
  EXPECT_TRUE(shown) << read_text(root / LOG_FILE);
}

TEST(SupervisorServing, KilledSupervisorTakesItsServerGroupAlong) {
  TempDir scratch;
  const fs::path root = scratch.path() / "profile";
  Headless supervisor(scratch, root, "killed");
  const auto url = supervisor.url();
  REQUIRE_URL(supervisor, url);
  const std::string record = read_text(root / "desktop-runtime.json");
  const pid_t child = recorded_child(record);
  ASSERT_TRUE(group_alive(child));
  ASSERT_EQ(::kill(supervisor.pid(), SIGKILL), 0);
  ASSERT_TRUE(supervisor.wait(5).has_value());
  for (int i = 0; i < 400 && group_alive(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_FALSE(group_alive(child));
  EXPECT_FALSE(loopback_request(port_of(*url), LoopbackRequest{}).has_value());
}

// A loopback connection to `port`, -1 when nothing listens there.
int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// A server child whose supervisor was killed finishes its open request, and
// the profile stays its own until it ends: a start meanwhile is refused, even
// though the port is free by then, and the start after its end serves.
TEST(SupervisorServing, AKilledSupervisorsServerKeepsTheProfileUntilItEnds) {
  TempDir scratch;
  const fs::path root = scratch.path() / "profile";
  Headless supervisor(scratch, root, "killed");
  const auto url = supervisor.url();
  REQUIRE_URL(supervisor, url);
  const int port = port_of(*url);
  const std::string record = read_text(root / "desktop-runtime.json");
  const pid_t child = recorded_child(record);
  // The orphaned server and its group go whatever the test's outcome; its
  // pidfd tells its end, and keeps its id from naming another process.
  struct Request {
    int fd = -1;
    pid_t child;
    int ended = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    bool gone(int milliseconds) const {
      pollfd watch{ended, POLLIN, 0};
      return ::poll(&watch, 1, milliseconds) == 1;
    }
    ~Request() {
      if (fd >= 0) ::close(fd);
      if (ended >= 0 && !gone(0)) {
        ::killpg(child, SIGCONT);
        ::killpg(child, SIGKILL);
      }
      if (ended >= 0) ::close(ended);
    }
  } request{connect_loopback(port), child};
  ASSERT_GE(request.ended, 0);
  ASSERT_GE(request.fd, 0);
  // The gate route reads its body before any token: the interim answer says
  // the server has begun the request, which its stop then waits for.
  const std::string head = "POST /api/system/update-gate HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nContent-Type: application/json\r\nContent-Length: 64\r\nExpect: 100-continue\r\n\r\n";
  ASSERT_EQ(::write(request.fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  std::string interim;
  char byte = 0;
  while (interim.find("\r\n\r\n") == std::string::npos && ::read(request.fd, &byte, 1) == 1) interim += byte;
  ASSERT_TRUE(interim.starts_with("HTTP/1.1 100")) << interim;

  ASSERT_EQ(::kill(supervisor.pid(), SIGKILL), 0);
  ASSERT_TRUE(supervisor.wait(5).has_value());
  // The server lets the port go once it stops, told by its parent pipe.
  for (;;) {
    const int probe = connect_loopback(port);
    if (probe < 0) break;
    ::close(probe);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Held there, so that its grace for the request cannot run out before the
  // next start has tried the profile.
  ASSERT_EQ(::kill(child, SIGSTOP), 0);
  {
    Headless refused(scratch, root, "refused");
    EXPECT_EQ(refused.wait(60), std::optional<int>(EXIT_ALREADY_RUNNING)) << refused.output();
    EXPECT_EQ(refused.output(), "Vexlo Quant is already running for this data directory.\n");
  }
  EXPECT_EQ(read_text(root / "desktop-runtime.json"), record);
  ASSERT_EQ(::kill(child, SIGCONT), 0);

  // The client goes, the request ends, and so does the server.
  ::close(request.fd);
  request.fd = -1;
  ASSERT_TRUE(request.gone(60000));
  Headless after(scratch, root, "after");
  const auto again = after.url();
  REQUIRE_URL(after, again);
  EXPECT_EQ(port_of(*again), port);
}

// A server child that a signal ends (a fault in it, or a kill) takes the
// supervisor down with a failure status and one line naming the signal.
TEST(SupervisorServing, AServerChildEndedByASignalIsLoggedOnceAndFailsTheSupervisor) {
  for (const int signal : {SIGBUS, SIGKILL}) {
    SCOPED_TRACE(signal);
    TempDir scratch;
    const fs::path root = scratch.path() / "profile";
    // A sanitizer's own handler would turn a fault into an exit status.
    Headless supervisor(scratch, "signalled", {VEXLO_EXECUTABLE, "--headless", "--data-root", root.string()},
                        {"ASAN_OPTIONS=handle_sigbus=0"});
    const auto url = supervisor.url();
    REQUIRE_URL(supervisor, url);
    const std::string record = read_text(root / "desktop-runtime.json");
    const pid_t child = recorded_child(record);
    ASSERT_EQ(::kill(child, signal), 0);
    EXPECT_EQ(supervisor.wait(20), std::optional<int>(EXIT_ENGINE_ENDED));
    const std::string text = read_text(root / LOG_FILE);
    const std::string line = " vexlo ERROR " + child_signal_message(signal) + "\n";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(line), text.rfind(line)) << text;
    EXPECT_FALSE(group_alive(child));
  }
  EXPECT_EQ(child_signal_message(SIGBUS), "The local engine ended by SIGBUS (7).");
}

// A fault while the state database's index is found short of its regions
// names the likely cause and the way back; other ends, and a whole file, don't.
TEST(SupervisorServing, AFaultBesideACutIndexNamesItsLikelyCause) {
  TempDir scratch;
  const fs::path root = scratch.path() / "profile";
  const fs::path shm = root / "state" / "vexlo_node.db-shm";
  fs::create_directories(shm.parent_path());
  EXPECT_EQ(child_signal_message(SIGBUS, root), child_signal_message(SIGBUS));
  for (const std::uintmax_t bytes : {std::uintmax_t{0}, std::uintmax_t{100}, std::uintmax_t{32768}}) {
    SCOPED_TRACE(bytes);
    std::ofstream(shm, std::ios::binary | std::ios::trunc) << std::string(static_cast<std::size_t>(bytes), '\0');
    const std::string cause = " Likely cause: The state database's shared-memory index " + shm.string() +
                              " was cut short by another program while the workbench was using it.";
    const std::string fault = child_signal_message(SIGBUS, root);
    EXPECT_EQ(fault.starts_with(child_signal_message(SIGBUS) + cause), bytes != 32768) << fault;
    EXPECT_EQ(fault.find("restart the workbench to recover it") != std::string::npos, bytes != 32768) << fault;
    EXPECT_EQ(child_signal_message(SIGKILL, root), child_signal_message(SIGKILL));
  }
}

// Headless Chromium's DOM of `url` after its scripts ran, with the network
// log of the visit in `net_log`.
std::string browser_dom(const TempDir& scratch, const std::string& name, const std::string& url,
                        const fs::path& net_log) {
  return testing::chromium_dom(scratch.path(), name, url, {"--log-net-log=" + net_log.string()});
}

// Chromium's own socket paths have a small bound: the helper's browser still
// runs a page's script under a folder and a TMPDIR whose paths are long.
TEST(HeadlessBrowser, RunsAPageUnderALongFolderAndTemporaryFolder) {
  if (!testing::chromium_installed()) GTEST_SKIP() << "chromium is not installed";
  TempDir scratch;
  const fs::path deep = scratch.path() / std::string(100, 'd');
  fs::create_directories(deep);
  const testing::ScopedEnv tmpdir("TMPDIR", deep.string());
  testing::ForeignPage page("<!doctype html><html><body><div id=\"r\">pending</div><script>"
                            "document.getElementById(\"r\").textContent = \"ran\";</script></body></html>");
  const std::string seen = testing::chromium_dom(deep, "deep", page.url());
  EXPECT_NE(seen.find("<div id=\"r\">ran</div>"), std::string::npos) << seen;
}

// What a person's browser sees: the served page with the desktop headers,
// and a page of another loopback port unable to read an API answer.
TEST(SupervisorServing, BrowserSeesTheDesktopHeadersAndAForeignPageReadsNothing) {
  if (!testing::chromium_installed()) GTEST_SKIP() << "chromium is not installed";
  TempDir scratch;
  const fs::path root = scratch.path() / "profile";
  Headless supervisor(scratch, root, "browser");
  const auto url = supervisor.url();
  REQUIRE_URL(supervisor, url);

  const fs::path own_log = scratch.path() / "own.netlog.json";
  const std::string page = browser_dom(scratch, "own", *url + "/", own_log);
  EXPECT_NE(page.find("<title>Vexlo Quant</title>"), std::string::npos) << page;
  const std::string own = read_text(own_log);
  for (const char* header : {"X-Vexlo-Desktop: 1", "X-Content-Type-Options: nosniff", "Referrer-Policy: no-referrer",
                             "Content-Security-Policy: default-src 'self'"}) {
    EXPECT_NE(own.find(header), std::string::npos) << header;
  }

  testing::ForeignPage foreign("<!doctype html><html><body><div id=\"r\">pending</div><script>"
                      "fetch(\"" + *url + "/api/system/health\").then(r => r.text())"
                      ".then(t => { document.getElementById(\"r\").textContent = \"read:\" + t; })"
                      ".catch(() => { document.getElementById(\"r\").textContent = \"refused\"; });"
                      "</script></body></html>");
  const fs::path foreign_log = scratch.path() / "foreign.netlog.json";
  const std::string seen = browser_dom(scratch, "foreign", foreign.url(), foreign_log);
  EXPECT_NE(seen.find("<div id=\"r\">refused</div>"), std::string::npos) << seen;
  // Refused by the server itself, not only by the browser's own rules.
  EXPECT_NE(read_text(foreign_log).find("HTTP/1.1 403"), std::string::npos);
}

std::set<std::string> entries_of(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.insert(entry.path().filename().string());
  return names;
}

// The README's command: scripts/run builds the executable and starts it
// headless. Here it runs on the build tree that runs these tests, where the
// executable is built already, and a temporary profile: a test never builds
// into the checkout.
TEST(SupervisorServing, RunScriptStartsTheHeadlessSupervisor) {
  TempDir scratch;
  const fs::path root = scratch.path() / "profile";
  const fs::path checkout_builds = fs::path(VEXLO_SOURCE_DIR) / "build";
  const std::set<std::string> before = entries_of(checkout_builds);
  Headless script(scratch, "run", {std::string(VEXLO_SOURCE_DIR) + "/scripts/run", "--data-root", root.string()},
                  {"VEXLO_BUILD_DIR=" VEXLO_BUILD_DIR, "VEXLO_JOBS=2"});
  const auto url = script.url();
  REQUIRE_URL(script, url);
  // The script ended in the tree's own executable.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(script.pid()) + "/exe"), fs::canonical(VEXLO_EXECUTABLE));
  LoopbackRequest health;
  health.path = "/api/system/health";
  health.timeout_seconds = 5;
  const auto answer = loopback_request(port_of(*url), health);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  ASSERT_EQ(::kill(script.pid(), SIGINT), 0);
  const auto status = script.wait(STOP_TERM_SECONDS + STOP_KILL_SECONDS + 2);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << script.output();
  EXPECT_EQ(entries_of(checkout_builds), before);
}

}  // namespace
}  // namespace vexlo::desktop
