/*
 * Exercises the desktop launcher against real files, sockets, pipes and child processes. The
 * runtime record and the requested port lead to a port choice, the choice to a reserved socket,
 * and the supervisor turns a refusal on that path into an exit code and, when a window was wanted,
 * an alert. Children receive chosen descriptors and environment entries, take secrets through a
 * pipe, and are ended as a whole process group. The loops that wait for a child are bounded, so a
 * child that never gets there fails an expectation.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/env_secrets.h"
#include "desktop/build_info.h"
#include "desktop/launcher.h"
#include "desktop/webkit_profile.h"
#include "desktop_test_support.h"

namespace vexlo::desktop {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_text;
using testing::write_text;

TEST(RuntimeRecord, UnreadableRecordsAreRefusedAndLeftIntact) {
  TempDir dir;
  const fs::path record = dir.path() / "desktop-runtime.json";
  // A record that does not exist is no error: it gives no port, which leaves the choice open.
  EXPECT_EQ(read_runtime_port(record), std::nullopt);
  for (const std::string text :
       {R"({"port": 0})", R"({"port": 70000})", R"({"url": "x"})", R"([8000])", "{not json", "", R"({"port": -5})",
        R"({"port": null})", R"({"port": 99999999999999999999})", R"({"port": "eighty"})", R"({"port": "80.0"})",
        R"({"port": "0x50"})", R"({"port": ""})", R"({"port": " "})", R"({"port": "+"})", R"({"port": "8 0"})",
        R"({"port": "0"})", R"({"port": "-80"})", R"({"port": "65536"})", R"({"port": "99999999999999999999999"})",
        R"({"port": true})", R"({"port": [80]})"}) {
    write_text(record, text);
    try {
      // The call is expected to throw, so reaching the next line is the failure. It is not fatal,
      // and the remaining texts still run.
      read_runtime_port(record);
      ADD_FAILURE() << "accepted " << text;
    } catch (const ProfilePortInUse& error) {
      EXPECT_EQ(error.what(), std::string(UNREADABLE_RECORD_MESSAGE)) << text;
    }
    EXPECT_EQ(read_text(record), text);
  }
  write_text(record, "{\"port\": 48001, \"url\": \"http://127.0.0.1:48001\", \"pid\": 7}\n");
  EXPECT_EQ(read_runtime_port(record), 48001);
  write_text(record, R"({"port": 65535})");
  EXPECT_EQ(read_runtime_port(record), 65535);
  // The value is converted to an integer: decimal text is taken.
  const std::pair<std::string, int> texts[] = {{R"("80")", 80},       {R"(" 8080\n")", 8080}, {R"("+443")", 443},
                                               {R"("065535")", 65535}, {R"("1")", 1},        {"80.9", 80}};
  // Text may have surrounding whitespace, a plus sign and leading zeros, so " 8080\n" gives 8080.
  // A fraction is refused in text ("80.0"), while the bare number 80.9 is cut to 80.
  for (const auto& [port, expected] : texts) {
    write_text(record, "{\"port\": " + port + "}");
    EXPECT_EQ(read_runtime_port(record), expected) << port;
  }
}

// Every profile whose origin cannot be reopened gets the refusal alert when a
// window was wanted, as a refused web-view identity does; headless, only the
// standard error line.
TEST(Supervisor, OriginRefusalsShowTheAlertWhenAWindowWasWanted) {
  // Port 0 lets the system pick a free port. The descriptor stays open until the loops are done,
  // which is what keeps the recorded port busy for the supervisor.
  const Reservation busy = reserve_port(0, false);
  ASSERT_GE(busy.fd, 0);
  struct Case {
    std::string record;
    std::vector<std::string> args;
    std::string message;
  };
  // In the last row the recorded port is both busy and different from the requested 1. The
  // mismatch message wins, so the disagreement is reported ahead of the port being in use.
  const Case cases[] = {
      {"{\"port\": " + std::to_string(busy.port) + "}", {}, port_in_use_message(busy.port)},
      {"{\"port\": \"" + std::to_string(busy.port) + "\"}", {}, port_in_use_message(busy.port)},
      {R"({"port": "x"})", {}, std::string(UNREADABLE_RECORD_MESSAGE)},
      {"{\"port\": " + std::to_string(busy.port) + "}", {"--port", "1"}, std::string(PORT_MISMATCH_MESSAGE)},
  };
  for (const Case& c : cases) {
    for (const bool headless : {false, true}) {
      TempDir dir;
      const fs::path root = dir.path() / "profile";
      configure(root);
      load_or_create_profile(root);
      write_text(root / RUNTIME_RECORD_FILE, c.record);
      std::vector<std::string> alerts;
      bool shell = false;
      // The hooks that could open a window or dialog are replaced and the others keep their
      // defaults. window_available answers true so that the result does not depend on the machine
      // having a display.
      SupervisorHooks hooks = default_hooks();
      hooks.shell = [&](const NativeShellLaunch&) { shell = true; };
      hooks.window_available = [] { return true; };
      hooks.refusal_alert = [&](const std::string& message) {
        alerts.push_back(message);
        return true;
      };
      std::vector<std::string> args = {"--data-root", root.string()};
      if (headless) args.push_back("--headless");
      args.insert(args.end(), c.args.begin(), c.args.end());
      EXPECT_EQ(supervisor_main(args, hooks), EXIT_PROFILE_REFUSED) << c.record;
      EXPECT_FALSE(shell);
      EXPECT_EQ(alerts, headless ? std::vector<std::string>{} : std::vector<std::string>{c.message})
          << c.record << (headless ? " headless" : " windowed");
      // The record survives the refusal, so a later start can ask for the same port again.
      EXPECT_EQ(read_text(root / RUNTIME_RECORD_FILE), c.record);
    }
  }
  ::close(busy.fd);
}

TEST(RuntimeRecord, WritesOneOwnerOnlyLineAtomically) {
  TempDir dir;
  const fs::path record = dir.path() / "desktop-runtime.json";
  // The file starts with looser permissions, so the 0600 check below proves that the writer sets
  // the mode itself and does not keep the old one.
  write_text(record, "old");
  ::chmod(record.c_str(), 0644);
  write_runtime_record(record, 48002, 1234);
  EXPECT_EQ(read_text(record), "{\"port\": 48002, \"url\": \"http://127.0.0.1:48002\", \"pid\": 1234}\n");
  struct stat info {};
  ASSERT_EQ(::stat(record.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(read_runtime_port(record), 48002);
  // A second entry would be a temporary file left behind by the replacement.
  int entries = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    ++entries;
    EXPECT_EQ(entry.path().filename(), "desktop-runtime.json");
  }
  EXPECT_EQ(entries, 1);
}

// The stable flag tells reserve_port whether it may fall back to another port. It is set when the
// port comes from the record. A request of 0 means no wish, and asking for the recorded port
// itself is no conflict.
TEST(PortChoice, SavedPortIsARequirementAndRequestedPortAWish) {
  EXPECT_EQ(choose_port(std::nullopt, 0).preferred, 0);
  EXPECT_FALSE(choose_port(std::nullopt, 0).stable);
  EXPECT_EQ(choose_port(std::nullopt, 48003).preferred, 48003);
  EXPECT_FALSE(choose_port(std::nullopt, 48003).stable);
  EXPECT_EQ(choose_port(48004, 0).preferred, 48004);
  EXPECT_TRUE(choose_port(48004, 0).stable);
  EXPECT_EQ(choose_port(48004, 48004).preferred, 48004);
  EXPECT_TRUE(choose_port(48004, 48004).stable);
  try {
    choose_port(48004, 48005);
    ADD_FAILURE();
  } catch (const ProfilePortInUse& error) {
    EXPECT_EQ(error.what(), std::string(PORT_MISMATCH_MESSAGE));
  }
}

TEST(ReservePort, BusyPortFallsBackUnlessStable) {
  const Reservation busy = reserve_port(0, false);
  ASSERT_GE(busy.fd, 0);
  ASSERT_GT(busy.port, 0);
  // Close-on-exec keeps the reserved socket out of child programs unless it is handed over on
  // purpose.
  EXPECT_EQ(::fcntl(busy.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  // The same busy port is tried both ways: without the stable flag another port is returned, with
  // it the call throws, since a different port would be a different web origin.
  const Reservation fallback = reserve_port(busy.port, false);
  ASSERT_GE(fallback.fd, 0);
  EXPECT_NE(fallback.port, busy.port);
  ::close(fallback.fd);

  try {
    reserve_port(busy.port, true);
    ADD_FAILURE();
  } catch (const ProfilePortInUse& error) {
    EXPECT_EQ(error.what(), port_in_use_message(busy.port));
    // The wording is spelled out as well, because the comparison above would pass with whatever
    // text the helper returned.
    EXPECT_EQ(error.what(), "Vexlo cannot reopen this workspace because local port " + std::to_string(busy.port) +
                                " is in use. Close the application using that port, then reopen Vexlo. Your "
                                "workspace and saved files have not changed.");
  }
  const int port = busy.port;
  ::close(busy.fd);
  // Address reuse: the freed port opens again at once, stable.
  const Reservation again = reserve_port(port, true);
  EXPECT_EQ(again.port, port);
  ::close(again.fd);
}

TEST(InstanceLock, OneHolderPerDataRoot) {
  TempDir dir;
  auto first = InstanceLock::acquire(dir.path());
  ASSERT_TRUE(first.has_value());
  // The second attempt comes from the same process and must still fail. POSIX record locks belong
  // to the process and would let it through.
  EXPECT_FALSE(InstanceLock::acquire(dir.path()).has_value());
  first->release();
  // The first lock object still exists here, so it is release(), not destruction, that frees the
  // folder.
  EXPECT_TRUE(InstanceLock::acquire(dir.path()).has_value());
}

TEST(StartFailure, PermissionAndFullDiskGetTheirAdvice) {
  const std::string tail = "\n\nYour saved workspace was not reset. Reopen Vexlo after resolving this error.";
  // std::system_error joins its prefix, a colon and the system's wording, here "open: " and the
  // text for EACCES. The advice goes in front of that and the reassurance behind it.
  EXPECT_EQ(start_failure_message(std::system_error(EACCES, std::generic_category(), "open")),
            "Vexlo cannot write to its local files. Check the data folder permissions, then reopen Vexlo.\n\nopen: " +
                std::string(std::strerror(EACCES)) + tail);
  // filesystem_error derives from system_error, but its full text is up to the library, so only
  // the beginning is compared: rfind with position 0 acts as a starts-with test.
  EXPECT_EQ(start_failure_message(fs::filesystem_error("mkdir", std::make_error_code(std::errc::permission_denied)))
                .rfind("Vexlo cannot write to its local files.", 0),
            0u);
  EXPECT_EQ(start_failure_message(std::system_error(ENOSPC, std::generic_category(), "write")),
            "Your computer is out of free disk space. Free some space, then reopen Vexlo.\n\nwrite: " +
                std::string(std::strerror(ENOSPC)) + tail);
  EXPECT_EQ(start_failure_message(std::runtime_error("boom")), "boom" + tail);
  // Secrets in a failure's text never reach the user's screen.
  const std::string redacted = start_failure_message(std::runtime_error("Authorization: Bearer abcdefabcdef123456"));
  EXPECT_EQ(redacted.find("abcdefabcdef123456"), std::string::npos) << redacted;
}

TEST(DataRoot, DefaultFollowsXdgAndHomeIsExpanded) {
  testing::ScopedEnv home("HOME", "/home/tester");
  {
    testing::ScopedEnv xdg("XDG_DATA_HOME", "/xdg/data");
    EXPECT_EQ(default_data_root(), fs::path("/xdg/data/vexlo-backtester"));
  }
  {
    testing::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(default_data_root(), fs::path("/home/tester/.local/share/vexlo-backtester"));
  }
  EXPECT_EQ(expand_home("~/x"), fs::path("/home/tester/x"));
  EXPECT_EQ(expand_home("~"), fs::path("/home/tester"));
  // A tilde counts only at the start of the path; later ones are ordinary characters.
  EXPECT_EQ(expand_home("/abs/~x"), fs::path("/abs/~x"));
}

TEST(BuildInfo, AgentDataRootIsOptionalAndTheFileMustBeAnObject) {
  TempDir dir;
  testing::ScopedEnv home("HOME", "/home/tester");
  const fs::path file = dir.path() / "build-info.json";
  // The file does not exist yet. That is a failure, unlike a valid object without agentDataRoot,
  // which gives nullopt.
  EXPECT_THROW(read_agent_data_root(file), RuntimeFailure);
  for (const std::string bad : {"[1]", "\"x\"", "{broken", ""}) {
    write_text(file, bad);
    EXPECT_THROW(read_agent_data_root(file), RuntimeFailure) << bad;
  }
  write_text(file, R"({"schemaVersion": 1})");
  EXPECT_EQ(read_agent_data_root(file), std::nullopt);
  write_text(file, R"({"agentDataRoot": ""})");
  EXPECT_EQ(read_agent_data_root(file), std::nullopt);
  write_text(file, R"({"agentDataRoot": "~/x"})");
  EXPECT_EQ(read_agent_data_root(file), fs::path("/home/tester/x"));
}

TEST(Configure, CreatesPrivateFoldersAndSetsTheEnvironment) {
  TempDir dir;
  // Starting from another value shows that configure overwrites an inherited setting.
  testing::ScopedEnv storage("VEXLO_CREDENTIAL_STORAGE", "legacy");
  const fs::path root = dir.path() / "a" / "b";
  configure(root);
  for (const fs::path& folder : {root, root / "data", root / "results", root / "state"}) {
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }
  EXPECT_EQ(std::string(std::getenv("DATA_DIR")), (root / "data").string());
  EXPECT_EQ(std::string(std::getenv("RESULTS_DIR")), (root / "results").string());
  EXPECT_EQ(std::string(std::getenv("STATE_DIR")), (root / "state").string());
  EXPECT_EQ(std::string(std::getenv("APP_BIND_HOST")), "127.0.0.1");
  EXPECT_EQ(std::string(std::getenv("VEXLO_DESKTOP")), "1");
  EXPECT_EQ(std::string(std::getenv("VEXLO_CREDENTIAL_STORAGE")), "keychain");
  const std::string memory = std::getenv("VEXLO_DESKTOP_MEMORY_BYTES");
  EXPECT_GT(std::stoll(memory), 0);
  // Converting to a number and back must give the same text, which rules out units, padding and
  // leading zeros.
  EXPECT_EQ(std::to_string(std::stoll(memory)), memory);
}

TEST(UpdateToken, ThirtyTwoRandomBytesAsUrlSafeText) {
  const std::string a = make_update_token();
  const std::string b = make_update_token();
  // 32 bytes are 256 bits. At 6 bits a character that is 42.67, so 43 characters; base64 padding
  // would make it 44.
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  for (char c : a) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
}

TEST(ChildProcess, InheritsOnlyTheGivenDescriptorsInItsOwnSession) {
  TempDir dir;
  const fs::path log = dir.path() / "child.log";
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(log_fd, 0);
  const Reservation socket = reserve_port(0, false);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  // A stray descriptor of the parent without close-on-exec, as a library or
  // the user's shell may leave one.
  const int stray = ::open("/dev/null", O_RDONLY);
  ChildLaunch launch;
  launch.argv = {"/bin/sleep", "30"};
  launch.extra_environment = {"VEXLO_NATIVE_UPDATE_TOKEN=abc"};
  launch.log_fd = log_fd;
  // Order matters: the first entry becomes descriptor 3 in the child and the second becomes 4,
  // whatever their numbers are in the parent.
  launch.inherited_fds = {socket.fd, pipe_fds[0]};
  // The parent already has this variable, so the child's value must replace it. With two entries
  // of one name, which one counts would depend on the reader.
  testing::ScopedEnv earlier("VEXLO_NATIVE_UPDATE_TOKEN", "from-the-user");
  const pid_t pid = spawn_child(launch);
  const fs::path proc = "/proc/" + std::to_string(pid);
  // Seen from outside once the program sleeps: past its start (where sleep
  // holds its locale open for a moment), it holds what it inherited.
  const auto sleeping = [&] {
    // Which of the two calls sleep ends up in depends on the C library, so both count.
    const auto call = testing::blocked_call(proc);
    return call == SYS_clock_nanosleep || call == SYS_nanosleep;
  };
  for (int i = 0; i < 3000 && !sleeping(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(sleeping()) << read_text(proc / "syscall");
  // The standard streams and the two given descriptors. Any other number would be a leak, such as
  // the stray one, which exec alone would not close.
  const std::set<int> expected{0, 1, 2, 3, 4};
  std::set<int> fds;
  for (const auto& entry : fs::directory_iterator(proc / "fd")) fds.insert(std::stoi(entry.path().filename()));
  EXPECT_EQ(fds, expected);
  // For sockets and pipes these links name the kernel object by its inode, so equal links prove
  // that both processes hold the same one.
  EXPECT_EQ(fs::read_symlink(proc / "fd" / "3"), fs::read_symlink("/proc/self/fd/" + std::to_string(socket.fd)));
  EXPECT_EQ(fs::read_symlink(proc / "fd" / "4"), fs::read_symlink("/proc/self/fd/" + std::to_string(pipe_fds[0])));
  EXPECT_EQ(fs::read_symlink(proc / "fd" / "1"), log);
  EXPECT_EQ(fs::read_symlink(proc / "fd" / "2"), log);
  std::istringstream stat(read_text(proc / "stat"));
  std::string field;
  // The sixth field is the session, after pid, name, state, parent and group. Splitting at spaces
  // works because the name, (sleep), contains none.
  for (int i = 0; i < 6; ++i) stat >> field;
  EXPECT_EQ(field, std::to_string(pid));  // its own session
  const std::string environment = read_text(proc / "environ");
  // Entries in environ end in a NUL byte. Searching for it too makes the value match exactly and
  // not merely as a prefix.
  EXPECT_NE(environment.find(std::string("VEXLO_NATIVE_UPDATE_TOKEN=abc") + '\0'), std::string::npos);
  EXPECT_EQ(environment.find("from-the-user"), std::string::npos);
  stop_process(pid, 2, 2);
  for (int fd : {log_fd, socket.fd, pipe_fds[0], pipe_fds[1], stray}) ::close(fd);
}

// Signal 0 only probes and delivers nothing. An error other than ESRCH, such as EPERM, still means
// that the group has members.
bool group_exists(pid_t group) { return ::killpg(group, 0) == 0 || errno != ESRCH; }

TEST(ChildProcess, StopEndsTheWholeGroupEvenWhenTermIsIgnored) {
  TempDir dir;
  const fs::path log = dir.path() / "child.log";
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(log_fd, 0);
  ChildLaunch launch;
  // The child ignores TERM and leaves a grandchild in its group (which
  // inherits the ignored TERM), and only then says so: a TERM before the trap
  // would end it by itself.
  launch.argv = {"/bin/sh", "-c", "trap '' TERM; sleep 60 & echo ready; sleep 60"};
  launch.log_fd = log_fd;
  const pid_t pid = spawn_child(launch);
  ::close(log_fd);
  for (int i = 0; i < 3000 && read_text(log) != "ready\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The assertion below leaves the test at once, so a child that never became ready is ended
  // first; otherwise it would outlive the test.
  if (read_text(log) != "ready\n") stop_process(pid, 0, 2);
  ASSERT_EQ(read_text(log), "ready\n");
  ASSERT_TRUE(group_exists(pid));
  const auto start = std::chrono::steady_clock::now();
  // TERM has no effect on this group, so the call must go on to a signal that cannot be ignored
  // once the 0.3 seconds are over. Both sleeps last 60 seconds, so returning within 3 shows they
  // were not waited out.
  stop_process(pid, 0.3, 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // reaped
  // The grandchild is not this process's to reap. Once killed it stays in the group as a zombie
  // until its new parent collects it, so the group may linger; up to 2 seconds are allowed.
  for (int i = 0; i < 100 && group_exists(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(group_exists(pid));
  // A group already gone returns at once.
  stop_process(pid, 5, 5);
}

// The secrets cross the parent pipe whole, an empty member token included
// and one past the pipe's usual size; a block cut short, malformed or naming
// another variable stops the child's start.
TEST(ParentPipe, HandsTheSecretsOverOrRefusesTheBlock) {
  const std::string update(UPDATE_TOKEN_VARIABLE);
  const std::string member(MEMBER_TOKEN_VARIABLE);
  // These secrets belong to the whole process, so the earlier values are kept and put back at the
  // end.
  const std::optional<std::string> update_before = env_secret(update);
  const std::optional<std::string> member_before = env_secret(member);
  // Both ends run on one thread, so the write must finish before anything is read; a writer that
  // blocked on a full pipe would hang here. The write end is also still open while take_handover
  // reads, so it cannot count on end-of-file to find the end of the block or to notice an empty
  // pipe.
  const auto through_pipe = [](const std::function<void(int)>& write) {
    struct Pipe {
      int fds[2] = {-1, -1};
      // The destructor does the closing because take_handover throws for refused blocks.
      ~Pipe() {
        for (const int fd : fds) {
          if (fd >= 0) ::close(fd);
        }
      }
    } pipe;
    if (::pipe2(pipe.fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    write(pipe.fds[1]);
    take_handover(pipe.fds[0]);
  };
  // 204800 bytes, against the 65536 a Linux pipe usually holds.
  const std::string large(200 * 1024, 'm');
  through_pipe([&](int fd) { write_handover(fd, {{update, "update-token"}, {member, large}}); });
  EXPECT_EQ(env_secret(update), "update-token");
  EXPECT_EQ(env_secret(member), large);
  through_pipe([&](int fd) { write_handover(fd, {{member, ""}}); });
  EXPECT_EQ(env_secret(member), "");
  EXPECT_EQ(env_secret(update), "update-token");
  // Nothing in the pipe: a server started without a supervisor keeps its own.
  through_pipe([](int) {});
  EXPECT_EQ(env_secret(update), "update-token");

  const struct {
    std::string block;
    // Each entry ends in a NUL and the block in one more. The first row lacks both and the second
    // lacks the last one; the third is complete but has no equals sign; the fourth is well formed
    // but names a variable that is not accepted. Lengths are given where a literal contains NULs,
    // since a plain conversion would stop at the first.
    std::string message;
  } refused[] = {
      {update + "=cut", "The parent pipe's secrets were cut short."},
      {update + std::string("=cut\0", 5), "The parent pipe's secrets were cut short."},
      {std::string("no-value\0\0", 10), "The parent pipe's secrets are malformed."},
      {std::string("PATH=/bin\0\0", 11), "The parent pipe's secrets name an unknown variable."},
  };
  for (const auto& row : refused) {
    try {
      // The bytes are written directly, past write_handover's own formatting. The negation under
      // the cast quiets the compiler's warning about an unused result.
      through_pipe([&](int fd) { (void)!::write(fd, row.block.data(), row.block.size()); });
      ADD_FAILURE() << row.message;
    } catch (const RuntimeFailure& error) {
      EXPECT_EQ(error.what(), row.message);
    }
  }
  // A name containing an equals sign would make the entry A=B=x, which cannot be split without
  // doubt. RuntimeFailure from either end satisfies the check.
  EXPECT_THROW(through_pipe([&](int fd) { write_handover(fd, {{"A=B", "x"}}); }), RuntimeFailure);
  set_env_secret(update, update_before);
  set_env_secret(member, member_before);
}

TEST(ParentWatcher, ClosedPipeTerminatesTheOwnGroup) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  // The child takes a session of its own so that the group signal cannot reach the test runner. It
  // must also close its copy of the write end: while any copy is open, the reader sees no
  // end-of-file. Close-on-exec does not help, as the child never calls exec.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setsid();
    ::close(pipe_fds[1]);
    start_parent_watcher(pipe_fds[0]);
    ::pause();
    ::_exit(0);
  }
  ::close(pipe_fds[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);  // still waiting on the pipe
  ::close(pipe_fds[1]);
  int status = 0;
  // Waits up to 5 seconds (250 times 20 ms). On a timeout status keeps its 0, which reads as a
  // normal exit and fails the check below.
  for (int i = 0; i < 250 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

}  // namespace
}  // namespace vexlo::desktop
