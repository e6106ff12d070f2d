// The shipped executable's modes without a window load no toolkit and no web
// engine: a worker child is started for every run, and the window libraries
// alone cost it most of its start. A windowed start whose window module is
// missing fails with its message and starts nothing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "common/proc_stat.h"
#include "headless_server.h"
#include "worker/host/protocol.h"

namespace vexlo::http::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* WINDOW_LIBRARIES[] = {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk"};

std::vector<std::string> mapped_files(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::vector<std::string> files;
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.find('/');
    if (slash != std::string::npos) files.push_back(line.substr(slash));
  }
  return files;
}

// The process has reached its main function and waits (for its input, say):
// every library it links is mapped by then.
bool waiting(pid_t pid) {
  const auto fields = vexlo::proc_stat_fields("/proc/" + std::to_string(pid) + "/stat");
  return fields && !fields->empty() && (*fields)[0] == "S";
}

void expect_no_window_library(pid_t pid, const std::string& mode) {
  const std::vector<std::string> files = mapped_files(pid);
  ASSERT_FALSE(files.empty()) << mode;
  bool engine = false;
  for (const std::string& file : files) {
    engine = engine || file.ends_with("/oxle.so");
    for (const char* library : WINDOW_LIBRARIES) EXPECT_EQ(file.find(library), std::string::npos) << mode << ": " << file;
  }
  EXPECT_TRUE(engine) << mode << ": the engine library is not mapped, so the maps were read too early";
}

// A child that waits on its input pipe until the test closes it.
class WaitingChild {
 public:
  explicit WaitingChild(const std::vector<std::string>& arguments) {
    int input[2];
    int result[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(result, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // The worker's pipes on its fixed descriptors, its standard input the same
    // pipe for the modes that read that.
    try {
      pid_ = spawn(arguments, child_environment({{"HOME", home_.path().string()}}), input[0], -1, -1,
                   {{input[0], worker::CHILD_INPUT_FD}, {result[1], worker::CHILD_RESULT_FD}});
    } catch (const std::runtime_error&) {
      pid_ = -1;
    }
    ::close(input[0]);
    ::close(result[1]);
    input_ = input[1];
    result_ = result[0];
  }
  ~WaitingChild() {
    ::close(input_);
    ::close(result_);
    if (pid_ <= 0) return;
    if (!eventually([this] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 10)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  WaitingChild(const WaitingChild&) = delete;
  WaitingChild& operator=(const WaitingChild&) = delete;
  pid_t pid() const { return pid_; }

 private:
  TempDir home_;
  pid_t pid_ = -1;
  int input_ = -1;
  int result_ = -1;
};

TEST(WindowFreeModes, WorkerChildAndToolFacadeMapNoWindowLibrary) {
  const std::string limit = std::to_string(1 << 20);
  const std::vector<std::pair<std::string, std::vector<std::string>>> modes = {
      {"worker child", {VEXLO_EXECUTABLE, std::string(worker::WORKER_MODE_FLAG), "study", limit, limit}},
      {"tool facade", {VEXLO_EXECUTABLE, "--agent-mcp"}},
  };
  for (const auto& [mode, arguments] : modes) {
    WaitingChild child(arguments);
    ASSERT_GT(child.pid(), 0) << mode;
    ASSERT_TRUE(eventually([&] { return waiting(child.pid()); }, 30)) << mode;
    expect_no_window_library(child.pid(), mode);
  }
}

TEST(WindowFreeModes, HeadlessSupervisorAndServerChildMapNoWindowLibrary) {
  TempDir scratch;
  HeadlessServer server(scratch.path() / "profile", scratch.path() / "server.out",
                        {{"HOME", (scratch.path() / "home").string()}});
  ASSERT_TRUE(server.port()) << server.output();
  expect_no_window_library(server.pid(), "headless supervisor");
  const std::vector<pid_t> children = child_processes(server.pid());
  ASSERT_EQ(children.size(), 1u) << server.output();
  expect_no_window_library(children.front(), "server child");
}

// The build's libraries beside the test, without the window module, on the
// library path: the executable takes its application root from where the
// engine library was found.
TEST(WindowFreeModes, AWindowedStartWithoutItsWindowModuleFailsWithItsMessageAlone) {
  TempDir scratch;
  const fs::path build = fs::canonical(VEXLO_EXECUTABLE).parent_path().parent_path().parent_path();
  ASSERT_TRUE(fs::exists(build / "lib" / "libvexlo_window.so")) << build;
  const fs::path root = scratch.path() / "app";
  fs::create_directories(root);
  fs::create_directory_symlink(build / "desktop", root / "desktop");  // the build information
  for (const char* folder : {"lib", "src"}) {
    fs::create_directories(root / folder);
    for (const fs::directory_entry& entry : fs::directory_iterator(build / folder)) {
      if (entry.path().extension() == ".so" && entry.path().filename() != "libvexlo_window.so") {
        fs::create_symlink(entry.path(), root / folder / entry.path().filename());
      }
    }
  }
  const fs::path profile = scratch.path() / "profile";
  const fs::path output = scratch.path() / "out";
  const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const pid_t pid = spawn({VEXLO_EXECUTABLE, "--data-root", profile.string()},
                          child_environment({{"HOME", (scratch.path() / "home").string()},
                                             {"LD_LIBRARY_PATH", (root / "lib").string() + ":" + (root / "src").string()},
                                             {"DISPLAY", ":0"}}),
                          -1, fd, fd);
  ::close(fd);
  int status = 0;
  ASSERT_TRUE(eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60)) << read_text(output);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << read_text(output);
  const std::string text = read_text(output);
  EXPECT_NE(text.find("The native window could not be loaded ("), std::string::npos) << text;
  EXPECT_NE(text.find("start with --headless to run without one."), std::string::npos) << text;
  // No server was started and no web-view identity made: the profile holds
  // what any start makes before it (its folders, lock and log) and no more.
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(profile)) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"data", "desktop.lock", "desktop.log", "results", "state"}));
  EXPECT_TRUE(fs::is_empty(profile / "state"));
}

}  // namespace
}  // namespace vexlo::http::testing
