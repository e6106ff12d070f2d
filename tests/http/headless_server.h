#pragma once
// The workbench executable as the tests start it: `vexlo --headless` on a
// temporary data root with its output in a file, and the children the tests
// spawn beside it, on an environment cleared of the workbench's own,
// proxy and session-bus variables; and the waits and process-tree reads
// the tests make of them.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace vexlo::http::testing {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The test's environment without agent, proxy and session-bus variables, plus `extra`.
inline std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (name.rfind("VEXLO_", 0) == 0 || name.find("proxy") != std::string::npos ||
        name.find("PROXY") != std::string::npos || name == "DBUS_SESSION_BUS_ADDRESS" || extra.count(name) != 0) {
      continue;
    }
    variables.push_back(text);
  }
  for (const auto& [name, value] : extra) variables.push_back(name + "=" + value);
  return variables;
}

// A child that leads a process group of its own takes everything it starts
// down with it when the group is signalled.
enum class ProcessGroup { Shared, Own };

// `in`, `out` and `err` go to the child's 0, 1 and 2 (one below zero leaves
// the test's own), then each (descriptor, target) of `more` to its target.
inline pid_t spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& environment, int in, int out,
                   int err, const std::vector<std::pair<int, int>>& more = {}, ProcessGroup group = ProcessGroup::Shared) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, 2);
  for (const auto& [fd, target] : more) posix_spawn_file_actions_adddup2(&actions, fd, target);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (group == ProcessGroup::Own) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  std::vector<std::string> args = arguments;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = environment;
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, args[0].c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

// True once `condition` holds, looked at every 20 ms for `seconds` and once at the end.
template <class F>
bool eventually(F&& condition, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// The children of `pid` by the kernel's lists, those of every thread: a child
// is listed under the thread that started it.
inline std::vector<pid_t> child_processes(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream list(read_text(task.path() / "children"));
    for (pid_t child = 0; list >> child;) children.push_back(child);
  }
  return children;
}

// `pid` first, then every process below it (the headless launcher serves from a child).
inline std::vector<pid_t> process_tree(pid_t pid) {
  std::vector<pid_t> tree{pid};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const pid_t child : child_processes(tree[i])) {
      // A pid reused while the lists are read must not make a loop.
      if (std::find(tree.begin(), tree.end(), child) == tree.end()) tree.push_back(child);
    }
  }
  return tree;
}

// `vexlo --headless` on a data root, or a command that ends in it, its output in a file.
class HeadlessServer {
 public:
  HeadlessServer(const std::filesystem::path& root, const std::filesystem::path& output, const std::map<std::string, std::string>& env = {})
      : HeadlessServer({VEXLO_EXECUTABLE, "--headless", "--data-root", root.string()}, output, env) {}
  // In a group of its own the child's input is empty: a background group that
  // read the terminal would be stopped.
  HeadlessServer(const std::vector<std::string>& arguments, const std::filesystem::path& output,
                 const std::map<std::string, std::string>& env, ProcessGroup group = ProcessGroup::Shared)
      : output_(output), group_(group) {
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int in = group == ProcessGroup::Own ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
    try {
      pid_ = spawn(arguments, child_environment(env), in, fd, fd, {}, group);
    } catch (...) {
      ::close(fd);
      if (in >= 0) ::close(in);
      throw;
    }
    ::close(fd);
    if (in >= 0) ::close(in);
  }
  ~HeadlessServer() { stop(); }
  HeadlessServer(const HeadlessServer&) = delete;
  HeadlessServer& operator=(const HeadlessServer&) = delete;
  // SIGTERM, then SIGKILL after six seconds; true when it ended by itself.
  // A group leader's whole group is signalled, and given ten seconds: the
  // daemons it started beside the server end after it.
  bool stop() {
    if (pid_ <= 0) return true;
    const pid_t pid = pid_;
    pid_ = -1;
    const pid_t target = group_ == ProcessGroup::Own ? -pid : pid;
    const int looks = group_ == ProcessGroup::Own ? 500 : 300;
    ::kill(target, SIGTERM);
    for (int i = 0; i < looks; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(target, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
  }
  // The port of the printed URL; none when the server ended first.
  std::optional<int> port() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      const std::string text = read_text(output_);
      const std::size_t at = text.find("http://127.0.0.1:");
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        return std::stoi(text.substr(at + 17, text.find('\n', at) - at - 17));
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }
  // Its exit status (128 + the signal's number for a signal) once it ends by
  // itself within `seconds`; none while it runs.
  std::optional<int> ended(double seconds) {
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::string output() const { return read_text(output_); }
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path output_;
  ProcessGroup group_ = ProcessGroup::Shared;
  pid_t pid_ = -1;
};

}  // namespace vexlo::http::testing
