/*
 * Has the client create its own state in an empty folder by launching it once from a throwaway
 * home. initialize_empty_state takes a lock beside the folder, then drives a Setup through a fixed
 * order: make the home, start the child, send one initialize request, check the reply, close its
 * input, and wait for its exit and the end of its standard error. One deadline covers the lock
 * wait and the waits on the child. A second thread empties standard error meanwhile, sharing its
 * outcome through a mutex and a condition variable.
 */
#include "agent/providers/codex_state.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/providers/clock.h"
#include "agent/providers/transport.h"
#include "common/json.h"

namespace vexlo::agent {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void failed() { throw ActionError(STATE_INIT_FAILED); }

// Resetting to -1 makes a second call harmless, so close_stdin can run before the destructor
// closes the same descriptor.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int remaining_ms(double deadline) {
  const double left = deadline - steady_seconds();
  return left <= 0 ? 0 : static_cast<int>(left * 1000) + 1;
}

// One throwaway launch of the client and everything it holds. The destructor
// is the clean-up of every path: the group killed and the child reaped, the
// drain stopped, the throwaway home removed, the descriptors closed.
class Setup {
 public:
  // The order matters: the child dies before its home is removed, and the drain thread is joined
  // before the descriptors it polls are closed.
  ~Setup() {
    kill_child();
    stop_drain();
    remove_home();
    for (int* fd : {&in_, &out_, &err_, &wake_read_, &wake_write_}) close_fd(*fd);
  }

  void make_home(const fs::path& parent) {
    std::string pattern = (parent / (std::string(STATE_HOME_PREFIX) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) failed();
    // Stored before canonical, which can throw, so the destructor still finds the folder to
    // remove. The resolved form is needed later, when acknowledged compares it with the path in
    // the reply.
    home_ = pattern;
    home_ = fs::canonical(home_);
  }
  const fs::path& home() const { return home_; }

  void start(const fs::path& executable, const fs::path& state) {
    // Quoting as JSON keeps a path with spaces or quotes a single string value.
    const auto json_text = [](const std::string& text) { return write_json(Json(text)); };
    const std::vector<std::string> argv = {
        executable.string(),
        "app-server",
        "-c",
        "sqlite_home=" + json_text(state.string()),
        "-c",
        "log_dir=" + json_text((home_ / "logs").string()),
        "-c",
        "cli_auth_credentials_store=" + json_text("ephemeral"),
        "-c",
        "analytics.enabled=false",
        "-c",
        "check_for_update_on_startup=false",
    };
    // HOME and CODEX_HOME both name the throwaway folder, while sqlite_home above names the real
    // state folder: the state lands there without the user's own home being named.
    const std::vector<std::string> env = {"HOME=" + home_.string(), "CODEX_HOME=" + home_.string(),
                                          "TMPDIR=" + home_.string(), "PATH=/usr/bin:/bin"};
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, wake[2] = {-1, -1};
    const bool piped = ::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0 &&
                       ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0;
    // Handed to the members before the check, so on failure the destructor closes these ends and
    // only the child's ends are closed by hand.
    in_ = in[1], out_ = out[0], err_ = err[0], wake_read_ = wake[0], wake_write_ = wake[1];
    if (!piped) {
      for (int fd : {in[0], out[1], err[1]})
        if (fd >= 0) ::close(fd);
      failed();
    }
    pid_t pid = -1;
    const int rc = spawn_in_session(argv, env, home_, in[0], out[1], err[1], pid);
    // The parent must drop its copies of the child's ends, or reads on the output pipes would
    // never see end of file after the child exits.
    for (int fd : {in[0], out[1], err[1]}) ::close(fd);
    if (rc != 0) failed();
    pid_ = pid;
    // The pid is passed by value so that the thread never reads pid_, which kill_child changes.
    drain_ = std::thread([this, pid] { drain(pid); });
  }

  void write_request() {
    JsonWriteOptions spaced;
    spaced.spaced = true;
    const std::string line =
        write_json(Json{{"id", 1},
                        {"method", "initialize"},
                        {"params", {{"clientInfo", {{"name", "vexlo_state_setup"}, {"version", "1"}}}}}},
                   spaced) +
        "\n";
    // A child that is gone makes the write fail with EPIPE, not kill the server.
    sigset_t pipe_signal, previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    std::size_t done = 0;
    bool ok = true;
    while (done < line.size()) {
      const ssize_t n = ::write(in_, line.data() + done, line.size() - done);
      if (n > 0)
        done += static_cast<std::size_t>(n);
      else if (n < 0 && errno == EINTR)
        continue;
      else {
        ok = false;
        break;
      }
    }
    // A SIGPIPE raised by the write is still pending here. It is taken off with a zero timeout
    // first, since restoring the mask would otherwise deliver it.
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!ok) failed();
  }

  // One line of standard output (without its newline), before the deadline.
  std::string read_line(double deadline) {
    std::string buffer;
    char piece[READ_CHUNK];
    for (;;) {
      const std::size_t newline = buffer.find('\n');
      if (newline != std::string::npos) return buffer.substr(0, newline);
      // The read below asks for no more than the room left, so the buffer stops at exactly
      // STATE_REPLY_LIMIT bytes; reaching that without a newline is a failure.
      if (buffer.size() >= STATE_REPLY_LIMIT) failed();
      pollfd p{out_, POLLIN, 0};
      const int ready = ::poll(&p, 1, remaining_ms(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || steady_seconds() >= deadline) failed();
      const ssize_t n = ::read(out_, piece, std::min(sizeof piece, STATE_REPLY_LIMIT - buffer.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed();
      // End of file also ends a line: text that came without a newline is returned, and nothing at
      // all is a failure.
      if (n == 0) {
        if (buffer.empty()) failed();
        return buffer;
      }
      buffer.append(piece, static_cast<std::size_t>(n));
    }
  }

  void close_stdin() { close_fd(in_); }

  // The exit status once the child has exited, before the deadline. The leader
  // stays unreaped, so its group id cannot pass to another process before the
  // group kill of the clean-up.
  int wait_exit(double deadline) {
    for (;;) {
      // Zeroed because waitid with WNOHANG also returns 0 when the child is still running; si_pid
      // then stays 0 and the loop goes on.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_)
        return info.si_code == CLD_EXITED ? info.si_status : -1;
      if (steady_seconds() >= deadline) failed();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Waits for the end of standard error; false when it grew past the bound.
  bool wait_drain(double deadline) {
    std::unique_lock lock(mu_);
    // The leader's exit does not end standard error if a process it started still holds the pipe,
    // so this wait needs the deadline as well.
    const bool finished = drained_.wait_for(
        lock, std::chrono::duration<double>(std::max(0.0, deadline - steady_seconds())), [&] { return drain_done_; });
    if (!finished) failed();
    return !exceeded_;
  }

 private:
  // Runs on its own thread so that a child writing much to standard error cannot block on a full
  // pipe while the caller waits for its reply. The text is counted and dropped.
  void drain(pid_t group) {
    char piece[READ_CHUNK];
    std::size_t total = 0;
    for (;;) {
      pollfd p[2] = {{err_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[1].revents != 0) break;
      const ssize_t n = ::read(err_, piece, sizeof piece);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
      if (total > STDERR_LIMIT) {
        ::kill(-group, SIGKILL);
        // This guard is released by the break, before the same mutex is locked again after the
        // loop.
        std::lock_guard lock(mu_);
        exceeded_ = true;
        break;
      }
    }
    std::lock_guard lock(mu_);
    drain_done_ = true;
    drained_.notify_all();
  }

  void kill_child() {
    // Without this check a pid_ of -1 would turn the group kill into a kill of process 1, and 0
    // would hit the caller's own group.
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);  // a group that is already gone is fine
    // Collects the child that wait_exit left unreaped.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  void stop_drain() {
    if (!drain_.joinable()) return;
    const char wake = 1;
    // The byte wakes the poll even if some process still holds standard error open; without it the
    // join could hang.
    [[maybe_unused]] const ssize_t n = ::write(wake_write_, &wake, 1);
    drain_.join();
  }

  void remove_home() {
    if (home_.empty()) return;
    // The error_code form does not throw on file system errors, which matters because this runs
    // inside a destructor.
    std::error_code ec;
    fs::remove_all(home_, ec);
    home_.clear();
  }

  fs::path home_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1, wake_read_ = -1, wake_write_ = -1;
  std::thread drain_;
  std::mutex mu_;
  std::condition_variable drained_;
  // Both are guarded by mu_, as the drain thread writes them and wait_drain reads them.
  bool drain_done_ = false, exceeded_ = false;
};

// Accepts a reply only if it has the integer id 1, carries no error and names the throwaway home,
// which shows that the client took up the home it was given.
bool acknowledged(const std::string& line, const fs::path& home) {
  Json reply;
  try {
    reply = parse_json(line);
  } catch (const std::exception&) {
    return false;
  }
  if (!reply.is_object() || !reply.contains("id") || !reply["id"].is_number_integer() || reply["id"] != 1 ||
      reply.contains("error"))
    return false;
  const auto result = reply.find("result");
  // A reply without codexHome is treated as naming the root folder, which does not match the
  // throwaway home and so is refused.
  std::string named = "/";
  if (result != reply.end() && result->is_object()) {
    const auto home_it = result->find("codexHome");
    if (home_it != result->end()) {
      if (!home_it->is_string()) return false;
      named = home_it->get<std::string>();
    }
  } else if (result != reply.end() && !result->is_null()) {
    return false;
  }
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(fs::path(named), ec);
  return !ec && resolved == home;
}

}  // namespace

bool initialize_empty_state(const fs::path& executable, const fs::path& state_folder, double limit_seconds) {
  // lstat looks at the entry itself, so a link to a folder is refused.
  struct stat status {};
  if (::lstat(state_folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) throw ActionError(STATE_UNAVAILABLE);

  // Trailing slashes must go, or the lock file would land inside the folder and make it non-empty:
  // /a/state/ would give /a/state/.initialize.lock instead of /a/state.initialize.lock.
  std::string folder_text = state_folder.string();
  while (folder_text.size() > 1 && folder_text.back() == '/') folder_text.pop_back();
  const std::string lock_path = folder_text + STATE_LOCK_SUFFIX;
  // O_CLOEXEC keeps the child from inheriting the descriptor and, with it, the lock.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock_fd < 0)
    throw fs::filesystem_error("Cannot open the state lock file", fs::path(lock_path),
                               std::error_code(errno, std::generic_category()));
  // Closing the descriptor releases the lock, on every path.
  struct LockFile {
    int fd;
    ~LockFile() { ::close(fd); }
  } lock{lock_fd};

  try {
    // Shared by all later waits: if the lock takes 3 of 8 seconds, about 5 are left for the child.
    const double deadline = steady_seconds() + limit_seconds;
    while (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) failed();
      if (steady_seconds() + STATE_LOCK_RETRY_SECONDS > deadline) failed();
      std::this_thread::sleep_for(std::chrono::duration<double>(STATE_LOCK_RETRY_SECONDS));
    }
    // Checked under the lock, so a process that waited while another filled the folder returns
    // false here and launches nothing.
    if (!fs::is_empty(state_folder)) return false;
    const fs::path state = fs::canonical(state_folder);

    // Declared after the lock, so its clean-up is finished before the lock is released.
    Setup setup;
    setup.make_home(state.parent_path());
    setup.start(executable, state);
    setup.write_request();
    if (!acknowledged(setup.read_line(deadline), setup.home())) failed();
    setup.close_stdin();
    // A child ended by a signal reports -1, so the drain's kill for too much output fails here as
    // well.
    if (setup.wait_exit(deadline) != 0) failed();
    if (!setup.wait_drain(deadline)) failed();
    return true;
  } catch (const ActionError&) {
    throw;
  } catch (const std::exception&) {
    // File system and thread errors from the steps above get the same message as the other
    // failures.
    failed();
  }
}

}  // namespace vexlo::agent
