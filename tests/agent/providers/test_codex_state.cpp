#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "agent/providers/codex_state.h"
#include "../../temp_folder.h"

namespace fs = std::filesystem;
using namespace vexlo::agent;

namespace {

// A state folder beside its future lock file, and the stand-in client behind a
// small launcher that records its arguments and environment and sets the
// stand-in's behaviour (the client's own environment is fixed).
struct CodexStateInit : ::testing::Test {
  vexlo::testing::TempFolder folder;
  fs::path root, state, record;

  // The variable set here is a marker in the test's own environment; the first test checks that it
  // does not reach the client. TearDown removes it so that it does not outlive the test in this
  // process.
  void SetUp() override {
    root = folder.path();
    state = root / "workspace-scope";
    record = root / "record";
    fs::create_directories(state);
    fs::create_directories(record);
    ::setenv("VEXLO_STATE_TEST_LEAK", "1", 1);
  }
  void TearDown() override { ::unsetenv("VEXLO_STATE_TEST_LEAK"); }

  fs::path launcher(const std::string& settings = "") const {
    const fs::path path = root / "codex";
    std::ofstream(path) << "#!/bin/sh\n"
                        << "printf '%s\\n' \"$@\" > '" << (record / "args.txt").string() << "'\n"
                        << "env > '" << (record / "env.txt").string() << "'\n"
                        << settings << "\n"
                        << "exec '" << VEXLO_CODEX_STANDIN << "'\n";
    fs::permissions(path, fs::perms(0755));
    return path;
  }
  // The arguments are the first thing the launcher writes, so this file exists as soon as a client
  // was started, even one that fails later.
  bool started() const { return fs::exists(record / "args.txt"); }
  // Entries beside the state folder other than it and its lock file.
  int throwaway_homes() const {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(root))
      if (entry.path().filename().string().rfind(STATE_HOME_PREFIX, 0) == 0) ++count;
    return count;
  }
  // An empty string means that no ActionError was thrown, whether the initialiser returned true or
  // false. Other exceptions, such as a filesystem_error, pass through to the test.
  std::string failure(const fs::path& executable, double limit = STATE_INIT_SECONDS) const {
    try {
      initialize_empty_state(executable, state, limit);
      return "";
    } catch (const ActionError& e) {
      return e.what();
    }
  }
  static std::string read(const fs::path& path) {
    std::ostringstream out;
    out << std::ifstream(path).rdbuf();
    return out.str();
  }
};

TEST_F(CodexStateInit, InitialisesAnEmptyFolderFromAThrowawayHome) {
  EXPECT_TRUE(initialize_empty_state(launcher(), state));
  EXPECT_TRUE(fs::exists(root / "workspace-scope.initialize.lock"));
  EXPECT_EQ(fs::status(root / "workspace-scope.initialize.lock").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(throwaway_homes(), 0);
  const std::string args = read(record / "args.txt");
  // The text is cut at log_dir so that the value of that setting is not compared.
  EXPECT_EQ(args.substr(0, args.find("log_dir")), "app-server\n-c\nsqlite_home=\"" + state.string() + "\"\n-c\n");
  EXPECT_NE(args.find("\n-c\ncli_auth_credentials_store=\"ephemeral\"\n-c\nanalytics.enabled=false\n-c\n"
                      "check_for_update_on_startup=false\n"),
            std::string::npos);
  const std::string env = read(record / "env.txt");
  EXPECT_NE(env.find("PATH=/usr/bin:/bin\n"), std::string::npos);
  EXPECT_NE(env.find("CODEX_HOME=" + root.string() + "/" + STATE_HOME_PREFIX), std::string::npos);
  EXPECT_EQ(env.find("VEXLO_STATE_TEST_LEAK"), std::string::npos);
}

// The client makes its state in the folder it is given; here the launcher
// does, after a pause that leaves a second initialiser time to collide.
constexpr const char* MAKES_STATE =
    "echo started >> \"$(dirname \"$0\")/record/starts.txt\"\n"
    "for a; do case \"$a\" in sqlite_home=*) p=${a#sqlite_home=}; p=${p#\\\"}; p=${p%\\\"};; esac; done\n"
    "sleep 0.2; echo state > \"$p/state.sqlite\"";

TEST_F(CodexStateInit, ConcurrentInitialisersStartOneClient) {
  // MAKES_STATE finds the root through $0, strips the key and quotes from sqlite_home="/r/s" to
  // get /r/s, and writes there. It appends to starts.txt, so a second start would show as a second
  // line.
  const fs::path client = launcher(MAKES_STATE);
  bool first = false, second = false;
  std::thread other([&] { second = initialize_empty_state(client, state); });
  first = initialize_empty_state(client, state);
  // The join must come before second is read, since the other thread writes it.
  other.join();
  EXPECT_NE(first, second);
  EXPECT_EQ(read(record / "starts.txt"), "started\n");
  EXPECT_EQ(read(state / "state.sqlite"), "state\n");
  EXPECT_FALSE(initialize_empty_state(client, state));
}

TEST_F(CodexStateInit, FolderWithContentIsLeftAloneWithoutAProcess) {
  std::ofstream(state / "state.sqlite") << "x";
  EXPECT_FALSE(initialize_empty_state(launcher(), state));
  EXPECT_FALSE(started());
  EXPECT_EQ(read(state / "state.sqlite"), "x");
}

TEST_F(CodexStateInit, MissingLinkedOrFileFolderIsUnavailable) {
  EXPECT_EQ(failure(launcher(), 8), "");  // the real folder, for contrast
  fs::remove_all(state);
  EXPECT_EQ(failure(launcher()), STATE_UNAVAILABLE);
  fs::create_directories(root / "real");
  // The link points to a real, empty folder, so a check that followed links would accept it.
  fs::create_directory_symlink(root / "real", state);
  EXPECT_EQ(failure(launcher()), STATE_UNAVAILABLE);
  fs::remove(state);
  std::ofstream(state) << "file";
  EXPECT_EQ(failure(launcher()), STATE_UNAVAILABLE);
}

TEST_F(CodexStateInit, LinkInPlaceOfTheLockFailsWithItsFileError) {
  std::ofstream(root / "elsewhere") << "";
  // The target exists and could be opened, so the error can come only from refusing to follow the
  // link.
  fs::create_symlink(root / "elsewhere", root / "workspace-scope.initialize.lock");
  try {
    initialize_empty_state(launcher(), state);
    ADD_FAILURE() << "a linked lock file was opened";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::too_many_symbolic_link_levels);
  }
  EXPECT_FALSE(started());
}

TEST_F(CodexStateInit, LockHeldPastTheLimitFails) {
  // An flock belongs to the open file description, so this descriptor blocks a separate open of
  // the same file even within one process.
  const int held = ::open((root / "workspace-scope.initialize.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  EXPECT_EQ(failure(launcher(), 0.3), STATE_INIT_FAILED);
  EXPECT_FALSE(started());
  EXPECT_TRUE(fs::is_empty(state));
  // Released within the limit, the lock is taken on a retry.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::close(held);
  });
  EXPECT_EQ(failure(launcher(), 5), "");
  release.join();
}

// A launcher line that acknowledges with a reply line of `bytes` bytes before
// its newline, then waits for the end of its input.
std::string padded_reply(std::size_t bytes) {
  // The fixed parts take 35, 11 and 3 bytes. With bytes at 1000 and a home path of 51, the pad is
  // 1000 - 49 - 51 = 900. The home length is measured in the shell because the path is known only
  // when the client runs.
  const std::string head = R"({"id": 1, "result": {"codexHome": ")";
  const std::string middle = R"(", "pad": ")";
  const std::string tail = R"("}})";
  return "home_length=$(printf '%s' \"$CODEX_HOME\" | wc -c)\n"
         "pad=$(head -c $((" +
         std::to_string(bytes - head.size() - middle.size() - tail.size()) +
         " - home_length)) /dev/zero | tr '\\0' a)\n"
         "printf '%s%s%s%s%s\\n' '" +
         head + "' \"$CODEX_HOME\" '" + middle + "' \"$pad\" '" + tail +
         "'\n"
         "cat > /dev/null; exit 0";
}

TEST_F(CodexStateInit, FailuresOfTheClientGiveTheRetryText) {
  struct Case {
    const char* what;
    std::string settings;
  };
  const std::vector<Case> cases = {
      {"another client home", "export STANDIN_MODE=wrong-home"},
      {"too much error output", "export STANDIN_ON_INIT='stderr 65537'"},
      {"a non-zero exit", "export STANDIN_ON_INIT='exit 3'"},
      {"no reply", "export STANDIN_MODE=stall"},
      {"a reply that is no JSON", "echo 'not json'; exit 0"},
      {"a reply that is no object", "echo '[1]'; cat > /dev/null; exit 0"},
      {"an error reply", "echo '{\"id\": 1, \"error\": {}}'; cat > /dev/null; exit 0"},
      {"no client home named", "echo '{\"id\": 1, \"result\": {}}'; cat > /dev/null; exit 0"},
      {"an acknowledgement past the line buffer", padded_reply(STATE_REPLY_LIMIT)},
      {"no client", "exec /nonexistent/codex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(failure(launcher(c.settings), 2), STATE_INIT_FAILED);
    EXPECT_EQ(throwaway_homes(), 0);
    // A folder left with content would make the next case return without starting a client, so
    // this also keeps the cases independent.
    EXPECT_TRUE(fs::is_empty(state));
  }
  // Just within the bounds of error output and of the reply line.
  EXPECT_EQ(failure(launcher("export STANDIN_ON_INIT='stderr 65536'"), 5), "");
  EXPECT_EQ(failure(launcher(padded_reply(STATE_REPLY_LIMIT - 1)), 5), "");
}

}  // namespace
