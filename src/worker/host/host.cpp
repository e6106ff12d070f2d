#include "worker/host/host.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/errors.h"
#include "common/text.h"
#include "foundation/memory_admission.h"
#include "oxle/core/diagnostics.h"
#include "oxle/core/errors.h"
#include "oxle/engine_identity.h"
#include "worker/host/protocol.h"
#include "worker/host/transport.h"
#include "worker/host/worker_stopped.h"

namespace vexlo::worker {

namespace {

using oxle::OxleError;

constexpr int QUEUE_CAPACITY = 4;
constexpr int LOWEST_HOST_FD = 10;  // pipe ends stay clear of the child's fixed descriptors
constexpr int PIPE_BYTES = 1 << 20;
constexpr const char* CHILD_PATH = "/usr/local/bin:/usr/bin:/bin";
// Diagnostics settings of the sanitizers; the only part of the host's environment a child sees.
constexpr const char* PASSED_ENVIRONMENT[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};
// A child lives for one run, so what it frees need not go back to the
// system, and a run over many candles would otherwise take a page fault for
// much of what it allocates: its allocator asks for huge pages and big steps
// and keeps what is freed, sparing most of those faults for a few per cent
// more peak memory. Blocks of 32 MiB and more are still mapped on their own.
constexpr const char* CHILD_ALLOCATOR =
    "GLIBC_TUNABLES=glibc.malloc.hugetlb=1:glibc.malloc.mmap_threshold=33554432:"
    "glibc.malloc.trim_threshold=4294967296:glibc.malloc.top_pad=134217728";

const char* const CANCELLED = "Study evaluation cancelled.";
const char* const SHUTTING_DOWN = "Isolated worker host is shutting down.";
const char* const CLEANUP_UNVERIFIED = "Isolated worker cleanup was not verified; host process restart required.";
const char* const UNSTOPPABLE = "Study worker could not be stopped; no new study should be admitted.";

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void sleep_for(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// What a process's or thread's stat record says of it.
struct TaskStat {
  char state = '?';
  long long group = 0;
  double cpu_seconds = 0.0;
};

// "pid (name) state ppid pgrp session tty tpgid flags minflt cminflt majflt
// cmajflt utime stime ...": the name may hold anything, ')' too.
std::optional<TaskStat> parse_task_stat(char* text, ssize_t size) {
  if (size <= 0) return std::nullopt;
  text[size] = '\0';
  const char* close_paren = std::strrchr(text, ')');
  TaskStat stat;
  unsigned long long user = 0;
  unsigned long long system = 0;
  if (close_paren == nullptr ||
      std::sscanf(close_paren + 1, " %c %*d %lld %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &stat.state, &stat.group,
                  &user, &system) != 4) {
    return std::nullopt;
  }
  static const double tick = 1.0 / static_cast<double>(std::max(1L, ::sysconf(_SC_CLK_TCK)));
  stat.cpu_seconds = static_cast<double>(user + system) * tick;
  return stat;
}

std::optional<TaskStat> read_task_stat(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[1024];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  return parse_task_stat(text, n);
}

// A process's record, given its leader's (whose CPU time is the whole
// process's): runnable while any of its threads is. A leader that has exited
// shows as a zombie while the process's other threads still end.
std::optional<TaskStat> process_stat(pid_t pid, std::optional<TaskStat> leader) {
  if (!leader || leader->state == 'R') return leader;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* folder = ::opendir(tasks.c_str());
  if (folder == nullptr) return leader;
  while (const dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const std::optional<TaskStat> thread = read_task_stat(tasks + "/" + entry->d_name + "/stat");
    if (thread && thread->state == 'R') {
      leader->state = 'R';
      break;
    }
  }
  ::closedir(folder);
  return leader;
}

// The time a task has had to end: its CPU time while it is runnable, and
// the time between samples while it sleeps, is stopped or cannot be read.
// The time it waits for a CPU is left out, so a bound kept on this clock
// tells a task that cannot end (blocked, or running on past its signals)
// from one that a busy machine has not run yet. A gap between samples longer
// than two polls is the sampling thread's own wait for a CPU, and counts as
// two polls: a blocked task is seen blocked in as many samples as on an idle
// machine before its bound is reached.
class TaskClock {
 public:
  // Adds what passed since the last sample; the seconds counted so far.
  double add(const std::optional<TaskStat>& stat) {
    const double wall = now();
    if (started_) {
      if (stat && stat->state == 'R') {
        counted_ += std::max(0.0, stat->cpu_seconds - last_cpu_);
      } else if (!stat || (stat->state != 'Z' && stat->state != 'X')) {
        counted_ += std::min(wall - last_wall_, 2 * POLL_SECONDS);
      }
    }
    started_ = true;
    last_wall_ = wall;
    if (stat) last_cpu_ = stat->cpu_seconds;
    return counted_;
  }

 private:
  bool started_ = false;
  double last_wall_ = 0.0;
  double last_cpu_ = 0.0;
  double counted_ = 0.0;
};

// A pipe thread with a bounded join: `done` is set as its last act. The
// bound is the thread's own time (TaskClock), not the machine's.
struct ThreadState {
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;
  std::atomic<pid_t> id{0};  // set by the thread as its first act
  void begin() { id.store(static_cast<pid_t>(::gettid())); }
  void finish() {
    std::lock_guard guard(lock);
    done = true;
    finished.notify_all();
  }
  // A thread that has not run yet is runnable and has used no CPU.
  std::optional<TaskStat> stat() const {
    const pid_t tid = id.load();
    if (tid <= 0) return TaskStat{.state = 'R'};
    return read_task_stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  }
  bool wait(double seconds) {
    TaskClock clock;
    std::unique_lock guard(lock);
    while (!done) {
      if (clock.add(stat()) > seconds) return false;
      finished.wait_for(guard, std::chrono::duration<double>(POLL_SECONDS));
    }
    return true;
  }
};

// What a poisoned run leaves behind: never reused, never released.
struct Unverified {
  pid_t pid;
  std::shared_ptr<void> pipes;
};

struct HostState {
  std::mutex memory_config;
  std::unique_ptr<foundation::MemoryAdmission> memory;
  std::recursive_mutex process_status;
  std::mutex metrics;
  std::int64_t active = 0;
  std::int64_t peak = 0;
  std::mutex lifecycle;
  std::condition_variable lifecycle_changed;
  std::map<std::uint64_t, std::shared_ptr<Cancellation>> pending;
  std::uint64_t next_token = 1;
  bool stopping = false;
  std::optional<std::string> broken;
  std::vector<Unverified> unverified;
  CountingSlots slots{MAX_ACTIVE_WORKERS};
  std::mutex settings_lock;
  HostSettings settings;
  std::vector<std::function<void()>> stop_hooks;  // under settings_lock
};

// Never destroyed: a poisoned run's detached threads may outlive main.
HostState& host() {
  static HostState* state = new HostState();
  return *state;
}

HostSettings settings() {
  std::lock_guard guard(host().settings_lock);
  return host().settings;
}

std::vector<std::function<void()>> stop_hooks() {
  std::lock_guard guard(host().settings_lock);
  return host().stop_hooks;
}

foundation::MemoryAdmission& memory_admission() {
  HostState& h = host();
  std::lock_guard guard(h.memory_config);
  if (!h.memory) {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    std::optional<std::int64_t> total;
    if (pages > 0 && page_size > 0) total = static_cast<std::int64_t>(pages) * page_size;
    h.memory = std::make_unique<foundation::MemoryAdmission>(foundation::capacity_from_host(total), now);
  }
  return *h.memory;
}

void poison_host(const std::string& reason, Unverified resources) {
  HostState& h = host();
  std::lock_guard guard(h.lifecycle);
  h.stopping = true;
  h.broken = reason;
  h.unverified.push_back(std::move(resources));
  for (auto& [token, cancel] : h.pending) cancel->set();
}

bool poisoned() {
  std::lock_guard guard(host().lifecycle);
  return host().broken.has_value();
}

// ------------------------------------------------------------ one child process

// A pipe pair whose ends sit at LOWEST_HOST_FD or above, all close-on-exec.
void make_pipe(int& read_end, int& write_end) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw RuntimeFailure("Worker pipe could not be created.");
  for (int i = 0; i < 2; ++i) {
    const int moved = ::fcntl(ends[i], F_DUPFD_CLOEXEC, LOWEST_HOST_FD);
    ::close(ends[i]);
    ends[i] = moved;
  }
  read_end = ends[0];
  write_end = ends[1];
  if (read_end < 0 || write_end < 0) {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
    throw RuntimeFailure("Worker pipe could not be created.");
  }
  // Room for a few whole data frames, so that a run's megabytes of candles and
  // results cross with fewer wake-ups on each side; where the system allows
  // less, the default stays.
  ::fcntl(write_end, F_SETPIPE_SZ, PIPE_BYTES);
}

// A process group as a whole: whether any member other than a zombie
// remains, and one record for all of them: runnable while any member is,
// ended (a zombie) once none is live, with their CPU time summed. Orphans are reaped by whatever adopts them, and
// that may be never, so a zombie counts as ended: it holds no descriptor and
// runs nothing. Where /proc cannot be read, the group is live, with no record.
struct GroupStat {
  bool live = false;
  std::optional<TaskStat> stat{};
};

GroupStat read_group(pid_t group) {
  if (::kill(-group, 0) != 0 && errno == ESRCH) return {.live = false, .stat = TaskStat{.state = 'X'}};
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return {.live = true, .stat = std::nullopt};
  GroupStat out{.live = false, .stat = TaskStat{.state = 'Z', .group = group}};
  while (const dirent* entry = ::readdir(proc)) {
    const char* name = entry->d_name;
    if (name[0] < '1' || name[0] > '9') continue;
    const std::optional<TaskStat> leader = read_task_stat(std::string("/proc/") + name + "/stat");
    if (!leader || leader->group != group) continue;
    const std::optional<TaskStat> member = process_stat(static_cast<pid_t>(std::atoll(name)), leader);
    out.stat->cpu_seconds += member->cpu_seconds;
    if (member->state == 'Z' || member->state == 'X') continue;
    out.live = true;
    if (out.stat->state != 'R') out.stat->state = member->state;
  }
  ::closedir(proc);
  return out;
}

// One child in a process group of its own, which it leads. The leader is
// seen to exit without being reaped, so that its id (the group's) cannot be
// reused while the group is signalled; it is reaped once the group is ended.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (statm_fd_ >= 0) ::close(statm_fd_);
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  void start(const std::string& executable, const std::vector<std::string>& args, int input_fd, int result_fd) {
    // Everything the new process uses before exec is made here: between vfork
    // and exec it may only make system calls, on memory it shares with this
    // process (whose thread waits meanwhile). Unlike fork, vfork copies none of
    // this process's mappings, which for a host holding a sweep's candles took
    // milliseconds per child on the way to each run.
    std::vector<std::string> environment = {std::string("PATH=") + CHILD_PATH, "LANG=C.UTF-8", "VEXLO_WORKER=1",
                                            CHILD_ALLOCATOR};
    for (const char* key : PASSED_ENVIRONMENT) {
      if (const char* value = std::getenv(key)) environment.push_back(std::string(key) + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = args;
    argv_text.insert(argv_text.begin(), executable);
    std::vector<char*> argv;
    for (auto& entry : argv_text) argv.push_back(entry.data());
    argv.push_back(nullptr);
    int report_read = -1;
    int report_write = -1;  // carries exec's errno; closed by a successful exec
    make_pipe(report_read, report_write);
    const pid_t parent = ::getpid();
    // No handler of the host may run in the new process before exec (it
    // would run on this process's memory).
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    {
      std::lock_guard guard(host().process_status);
      pid_ = ::vfork();
      if (pid_ == 0) {
        exec_child(executable.c_str(), argv.data(), envp.data(), input_fd, result_fd, report_write, parent, previous);
      }
      // Set on both sides, so that the group exists before either goes on.
      if (pid_ > 0) ::setpgid(pid_, pid_);
    }
    const int fork_error = errno;  // read only where vfork failed: the child's calls share it
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(report_write);
    if (pid_ < 0) {
      ::close(report_read);
      pid_ = -1;
      throw RuntimeFailure("Isolated worker could not be started: " + std::string(std::strerror(fork_error)));
    }
    int exec_error = 0;
    ssize_t got = 0;
    do {
      got = ::read(report_read, &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    ::close(report_read);
    if (got == static_cast<ssize_t>(sizeof exec_error)) {
      {
        std::lock_guard guard(host().process_status);
        ::waitpid(pid_, nullptr, 0);
      }
      pid_ = -1;
      throw RuntimeFailure("Isolated worker could not be started: " + std::string(std::strerror(exec_error)));
    }
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    const std::string statm = "/proc/" + std::to_string(pid_) + "/statm";
    statm_fd_ = ::open(statm.c_str(), O_RDONLY | O_CLOEXEC);
    if (statm_fd_ < 0) throw RuntimeFailure("Isolated worker memory could not be observed.");
  }

  bool started() const noexcept { return pid_ > 0; }
  pid_t pid() const noexcept { return pid_; }
  std::optional<int> exitcode() const noexcept { return exitcode_; }

  // False once the child itself has exited, whatever its descendants do.
  bool alive() {
    std::lock_guard guard(host().process_status);
    observe_exit();
    return !exitcode_.has_value();
  }

  // Resident bytes, or nothing once the child is gone.
  std::optional<std::int64_t> resident_bytes() const {
    char text[128];
    const ssize_t n = ::pread(statm_fd_, text, sizeof text - 1, 0);
    if (n <= 0) return std::nullopt;
    text[n] = '\0';
    long long size = 0;
    long long resident = 0;
    if (std::sscanf(text, "%lld %lld", &size, &resident) != 2) return std::nullopt;
    return static_cast<std::int64_t>(resident) * ::sysconf(_SC_PAGE_SIZE);
  }

  // Signals the child's whole group while the child lives.
  void signal(int number, const HostSettings& s) {
    std::lock_guard guard(host().process_status);
    observe_exit();
    if (exitcode_) return;
    send(number, s);
  }

  // Blocks until the child's exit is signalled or `seconds` have passed. Once
  // signalled, the exit may not be reapable yet (a tracer still holds it):
  // later calls sleep a poll at most instead of finding the signal at once.
  void wait_for_exit(double seconds) {
    if (pidfd_ < 0 || exit_signalled_) return sleep_for(std::min(POLL_SECONDS, seconds));
    pollfd wait{pidfd_, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(std::ceil(seconds * 1000.0))) > 0) exit_signalled_ = true;
  }

  // Waits until the child has exited or `seconds` have passed.
  void join(double seconds) {
    const double deadline = now() + seconds;
    while (alive()) {
      const double remaining = deadline - now();
      if (remaining <= 0) return;
      wait_for_exit(remaining);
    }
  }

  // Once the child has exited: KILL whatever of its group remains (nothing
  // it started may outlive it, and one holding its pipes would hold the
  // run). Sent once, before the child is reaped.
  void end_descendants(const HostSettings& s) {
    std::lock_guard guard(host().process_status);
    observe_exit();
    if (!exitcode_ || descendants_killed_ || reaped_) return;
    descendants_killed_ = true;
    send(SIGKILL, s);
  }

  // Ends the child: a grace wait, TERM and a wait, KILL and a wait, each to
  // its whole group; then the rest of the group, and the child is reaped. A
  // killed process ends once it runs, which on a busy machine may be seconds
  // later, and its exit may wait on another member of the group (a tracer it
  // started): the waits after KILL count the group's own time (TaskClock),
  // so only a group that is blocked, or runs on past its KILL, fails them.
  void terminate(const HostSettings& s) {
    join(s.grace_seconds);
    if (alive()) {
      signal(SIGTERM, s);
      join(s.terminate_seconds);
    }
    if (alive()) {
      signal(SIGKILL, s);
      TaskClock clock;
      while (true) {
        const double counted = clock.add(read_group(pid_).stat);
        if (!alive()) break;
        if (counted > s.kill_seconds) throw RuntimeFailure(UNSTOPPABLE);
        wait_for_exit(POLL_SECONDS);
      }
    }
    end_descendants(s);
    reap();
    TaskClock clock;
    for (GroupStat group = read_group(pid_); group.live; group = read_group(pid_)) {
      if (clock.add(group.stat) > s.kill_seconds) throw RuntimeFailure(UNSTOPPABLE);
      sleep_for(POLL_SECONDS);
    }
  }

 private:
  // The new process: its own group, ended by the kernel when the host
  // thread that started it ends, stdin and stdout on /dev/null and the two
  // pipes at their fixed numbers. Only system calls from here to exec.
  [[noreturn]] static void exec_child(const char* executable, char* const* argv, char* const* envp, int input_fd,
                                      int result_fd, int report_fd, pid_t parent, const sigset_t& mask) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number) {
      struct sigaction current {};
      if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
        ::sigaction(number, &default_action, nullptr);
      }
    }
    int error = 0;
    auto fail = [&] {
      error = errno;
      ssize_t ignored = ::write(report_fd, &error, sizeof error);
      static_cast<void>(ignored);
      ::_exit(127);
    };
    if (::setpgid(0, 0) != 0) fail();
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
    // The host may have died before the death signal was armed.
    if (::getppid() != parent) ::_exit(127);
    // The pipes and the report end move above the fixed numbers first: any of
    // them may be 0, 1, 3 or 4 already, and dup2 onto itself would keep its
    // close-on-exec flag (or one dup2 would close the next one's source).
    const int lowest = CHILD_RESULT_FD + 1;
    input_fd = ::fcntl(input_fd, F_DUPFD_CLOEXEC, lowest);
    result_fd = ::fcntl(result_fd, F_DUPFD_CLOEXEC, lowest);
    if (const int moved = ::fcntl(report_fd, F_DUPFD_CLOEXEC, lowest); moved >= 0) report_fd = moved;
    if (input_fd < 0 || result_fd < 0) fail();
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) fail();
    if (::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0) fail();
    if (::dup2(input_fd, CHILD_INPUT_FD) < 0 || ::dup2(result_fd, CHILD_RESULT_FD) < 0) fail();
    // Everything above the two pipes closes, but the report end only at exec.
    if (report_fd > CHILD_RESULT_FD + 1) ::close_range(CHILD_RESULT_FD + 1, static_cast<unsigned>(report_fd) - 1, 0);
    ::close_range(static_cast<unsigned>(report_fd) + 1, ~0U, 0);
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    ::execve(executable, argv, envp);
    fail();
    ::_exit(127);
  }

  void send(int number, const HostSettings& s) {
    if (s.send_signal) {
      s.send_signal(-pid_, number);
    } else {
      ::kill(-pid_, number);
    }
  }

  // Records the child's exit without reaping it.
  void observe_exit() {
    if (pid_ <= 0 || exitcode_) return;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return;
    if (info.si_pid != pid_) return;
    exitcode_ = info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
  }

  void reap() {
    std::lock_guard guard(host().process_status);
    if (reaped_ || !exitcode_) return;
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int statm_fd_ = -1;
  std::optional<int> exitcode_{};
  bool exit_signalled_ = false;  // the exit sentinel (pidfd) has fired
  bool descendants_killed_ = false;
  bool reaped_ = false;
};

// ------------------------------------------------------------ the two pipe threads

struct QueueItem {
  bool failure = false;
  std::string frame;
};

// Everything the pipe threads share with the watchdog; held by shared_ptr so a
// poisoned run's threads can outlive the call.
struct Pipes {
  int input_read = -1;
  int input_write = -1;
  int result_read = -1;
  int result_write = -1;
  std::atomic<bool> reader_stop{false};
  std::mutex queue_lock;
  std::condition_variable queue_changed;
  std::deque<QueueItem> queue;
  std::mutex error_lock;
  std::exception_ptr writer_error;
  std::atomic<std::int64_t> input_bytes{0};
  std::shared_ptr<ThreadState> reader = std::make_shared<ThreadState>();
  std::shared_ptr<ThreadState> writer = std::make_shared<ThreadState>();
  bool reader_started = false;
  bool writer_started = false;

  ~Pipes() {
    for (int fd : {input_read, input_write, result_read, result_write}) {
      if (fd >= 0) ::close(fd);
    }
  }
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  bool reader_alive() {
    if (!reader_started) return false;
    std::lock_guard guard(reader->lock);
    return !reader->done;
  }
  void put(QueueItem item) {
    std::unique_lock guard(queue_lock);
    while (queue.size() >= QUEUE_CAPACITY) {
      if (reader_stop.load()) return;
      queue_changed.wait_for(guard, std::chrono::duration<double>(POLL_SECONDS));
    }
    queue.push_back(std::move(item));
    queue_changed.notify_all();
  }
  std::optional<QueueItem> take(double seconds) {
    std::unique_lock guard(queue_lock);
    if (!queue_changed.wait_for(guard, std::chrono::duration<double>(seconds), [this] { return !queue.empty(); })) {
      return std::nullopt;
    }
    QueueItem item = std::move(queue.front());
    queue.pop_front();
    queue_changed.notify_all();
    return item;
  }
};

void reader_loop(std::shared_ptr<Pipes> pipes) {
  pipes->reader->begin();
  std::string frame;
  while (!pipes->reader_stop.load()) {
    const FrameStatus status = read_frame(pipes->result_read, frame);
    if (status != FrameStatus::Frame) {
      pipes->put({.failure = true, .frame = {}});
      break;
    }
    pipes->put({.failure = false, .frame = std::move(frame)});
  }
  pipes->reader->finish();
}

struct StopWriting {};

// The L frames' text for a child of this host: empty when there is no identity
// to hand over or its record would pass the child's bound.
std::string child_launch_text(const HostSettings& s) {
  Json identity;
  try {
    identity = s.engine_identity ? s.engine_identity() : oxle::engine_identity();
  } catch (const std::exception&) {
    // Not this run's failure: a child that needs the identity meets the same one.
    return {};
  }
  if (identity.is_null()) return {};
  std::string text = launch_record_text(identity);
  if (static_cast<std::int64_t>(text.size()) > MAX_LAUNCH_BYTES) return {};
  return text;
}

void writer_loop(std::shared_ptr<Pipes> pipes, const Json* body, std::int64_t input_limit,
                 std::shared_ptr<Cancellation> cancelled, std::string launch,
                 std::shared_ptr<const EncodedMember> encoded) {
  pipes->writer->begin();
  // A write to a pipe whose child died fails with EPIPE instead of killing the host.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  try {
    if (!body->is_object()) throw InvalidInputError("Worker input must be a JSON object.");
    for (std::string_view rest = launch; !rest.empty();) {
      if (pipes->reader_stop.load() || cancelled->is_set()) throw StopWriting{};
      const std::string_view piece = rest.substr(0, PACKET_BYTES);
      write_frame(pipes->input_write, FRAME_LAUNCH, piece);
      rest.remove_prefix(piece.size());
    }
    std::string pending;
    pending.reserve(PACKET_BYTES);
    std::int64_t size = 0;
    auto piece = [&](std::string_view bytes) {
      if (pipes->reader_stop.load() || cancelled->is_set()) throw StopWriting{};
      size += static_cast<std::int64_t>(bytes.size());
      if (size > input_limit) {
        throw InvalidInputError("Worker input exceeds the " + std::to_string(input_limit) +
                                "-byte JSON transport budget.");
      }
      if (pending.size() + bytes.size() > PACKET_BYTES) {
        write_frame(pipes->input_write, FRAME_DATA, pending);
        pending.clear();
      }
      pending.append(bytes);
    };
    if (encoded) {
      json_parts_with(*body, *encoded, piece);
    } else {
      json_parts(*body, piece);
    }
    if (!pending.empty()) write_frame(pipes->input_write, FRAME_DATA, pending);
    write_frame(pipes->input_write, FRAME_END, {});
    pipes->input_bytes.store(size);
  } catch (const StopWriting&) {
  } catch (...) {
    std::lock_guard guard(pipes->error_lock);
    if (!pipes->reader_stop.load() && !pipes->writer_error) pipes->writer_error = std::current_exception();
  }
  // Seen by the cleanup only after `finish`, through the thread state's lock.
  ::close(pipes->input_write);
  pipes->input_write = -1;
  pipes->writer->finish();
}

// ------------------------------------------------------------ the supervised run

struct Metrics {
  std::int64_t peak_rss = 0;
  std::optional<pid_t> pid;
  double elapsed = 0.0;
  std::optional<int> exitcode;
  std::int64_t input_bytes = 0;
  std::optional<double> startup_input;
  bool reader_stopped = true;
  bool writer_stopped = true;

  Json to_json() const {
    Json m = Json::object();
    m["peakRssBytes"] = peak_rss;
    if (pid) m["pid"] = *pid;
    m["elapsedSeconds"] = elapsed;
    if (exitcode) m["exitcode"] = *exitcode;
    m["inputBytes"] = input_bytes;
    if (startup_input) m["startupInputSeconds"] = *startup_input;
    m["readerStopped"] = reader_stopped;
    m["writerStopped"] = writer_stopped;
    return m;
  }
};

std::string code_text(const std::optional<int>& code) { return code ? std::to_string(*code) : "unknown"; }

// JSON from the child, decoded strictly. Malformed text is a worker failure
// like any other on this side: an OxleError in the reader's own words.
Json child_json(std::string_view bytes) {
  try {
    return strict_loads(bytes);
  } catch (const InvalidInputError& error) {
    throw OxleError(error.what());
  }
}

[[noreturn]] void raise_child_error(const std::string& payload) {
  const Json record = child_json(payload);
  if (record.is_object() && record.contains("diagnostic") && record["diagnostic"].is_object()) {
    oxle::oxle_error_from_diagnostic(record["diagnostic"]).raise();
  }
  const Json message = record.is_object() ? record.value("message", Json()) : Json();
  throw OxleError(message.is_string() ? message.get<std::string>() : std::string("Study worker failed."));
}

std::string cut_stage(std::string_view stage) {
  if (text::length(stage) <= MAX_STAGE_CHARACTERS) return std::string(stage);
  return text::substring(stage, 0, MAX_STAGE_CHARACTERS);
}

}  // namespace

namespace {

bool reads_summary(const WorkerRun& run) { return !run.summary_lists.empty() && !run.result_validator; }

// The result from its text, or from the summary already read of it.
Json decode_result(std::string_view data, const WorkerRun& run, std::optional<Json> summary) {
  Json result = summary ? std::move(*summary) : child_json(data);
  if (!result.is_object() ||
      (run.worker == STUDY_ENTRY && !(result.contains("renderPlan") && result["renderPlan"].is_array()))) {
    throw OxleError("Invalid study worker result.");
  }
  if (run.result_validator) run.result_validator(result);
  return result;
}


// "Study", "Backtest", "Agent backtest": the name a failure of the worker of
// `entry` gives its run. The entries are defined above the host (the worker's
// own table, the compile, replay, alert and agent entries): keep the names in
// step with them. Any other entry, the study and its append among them, is a
// "Study".
std::string worker_run_name(std::string_view entry) {
  static constexpr std::pair<std::string_view, std::string_view> RUN_NAMES[] = {
      {"backtest", "Backtest"},
      {"agent-backtest", "Agent backtest"},
      {"compile", "Compile"},
      {"migration", "Migration"},
      {"saved-profile", "Saved-run profile"},
      {"reproduction", "Reproduction"},
      {"alert", "Alert"},
      {"forming", "Forming-bar alert"},
      {"replay", "Replay"},
      {"document-text", "Document text"},
  };
  for (const auto& [name, run] : RUN_NAMES)
    if (name == entry) return std::string(run);
  return "Study";
}

}  // namespace


Json decode_worker_result(std::string_view data, const WorkerRun& run) {
  std::optional<Json> summary;
  if (reads_summary(run)) summary = reply_summary_loads(data, run.summary_lists);
  return decode_result(data, run, std::move(summary));
}

bool apply_result_frame(std::string_view frame, const WorkerRun& run, std::string& data, bool& ready) {
  if (frame.empty()) throw OxleError("Invalid study worker message.");
  const char kind = frame[0];
  const std::string_view payload = std::string_view(frame).substr(1);
  switch (kind) {
    case FRAME_READY:
      if (!payload.empty() || ready) throw OxleError("Invalid worker readiness frame.");
      ready = true;
      return false;
    case FRAME_PROGRESS: {
      const Json record = child_json(payload);
      const Json value = record.is_object() ? record.value("progress", Json()) : Json();
      if (!value.is_number() || !std::isfinite(value.get<double>())) throw OxleError("Invalid study worker progress.");
      const Json stage = record.value("stage", Json());
      const double fraction = std::clamp(value.get<double>(), 0.0, 0.99);
      run.progress(stage.is_string() ? cut_stage(stage.get<std::string>()) : std::string(), fraction);
      return false;
    }
    case FRAME_DATA:
      if (static_cast<std::int64_t>(data.size() + payload.size()) > run.output_limit) {
        throw OxleError("Study output exceeds the render transport budget.");
      }
      data.append(payload);
      return false;
    case FRAME_ERROR:
      data.clear();
      raise_child_error(std::string(payload));
    case FRAME_END:
      if (run.cancelled->is_set()) throw OxleError(CANCELLED);
      return true;
    default:
      throw OxleError("Invalid study worker message.");
  }
}

namespace {

void raise_writer_error(Pipes& pipes) {
  std::lock_guard guard(pipes.error_lock);
  if (!pipes.writer_error) return;
  try {
    std::rethrow_exception(pipes.writer_error);
  } catch (const InvalidInputError& error) {
    throw OxleError(error.what());
  } catch (...) {
    throw WorkerStopped("Worker input transfer failed (pipe error).");
  }
}

// The text of the run's result into `data`; read once the child is gone and
// its admission released, so that the next run need not wait for the reading.
// A summary (`summary`) is read meanwhile, while the child exits and is reaped.
void supervised_run(const Json& body, const WorkerRun& run, double deadline, const Observer& observer,
                    std::string& data, std::future<std::optional<Json>>& summary) {
  if (run.cancelled->is_set()) throw OxleError(CANCELLED);
  const HostSettings s = settings();
  if (s.executable.empty()) throw RuntimeFailure("Isolated worker executable is not configured.");
  std::string launch = child_launch_text(s);
  auto pipes = std::make_shared<Pipes>();
  make_pipe(pipes->result_read, pipes->result_write);
  make_pipe(pipes->input_read, pipes->input_write);
  Child child;
  const double started = now();
  Metrics metrics;
  std::thread reader;
  std::thread writer;
  bool finished = false;
  std::exception_ptr failure;
  try {
    std::vector<std::string> args = {std::string(WORKER_MODE_FLAG), run.worker, std::to_string(run.output_limit),
                                      std::to_string(run.input_limit)};
    if (!run.candles_digest.empty()) args.push_back(std::string(CANDLES_DIGEST_ARGUMENT) + run.candles_digest);
    child.start(s.executable, args, pipes->input_read, pipes->result_write);
    Pipes::close_fd(pipes->result_write);
    Pipes::close_fd(pipes->input_read);
    metrics.pid = child.pid();
    reader = std::thread(reader_loop, pipes);
    pipes->reader_started = true;
    writer = std::thread(writer_loop, pipes, &body, run.input_limit, run.cancelled, std::move(launch),
                         run.encoded_member);
    pipes->writer_started = true;
    bool ready = false;
    bool exited = false;
    // The reader's own time since the child's exit or its last frame.
    TaskClock reader_waiting;
    while (!finished) {
      if (run.cancelled->is_set()) throw OxleError(CANCELLED);
      if (now() > deadline) {
        throw OxleError("Study exceeded the " + format_budget_seconds(run.seconds) +
                        "-second compute budget; simplify the script or select a smaller history range.");
      }
      raise_writer_error(*pipes);
      if (!exited && !child.alive()) {
        // What the child wrote is in the pipe already; nothing it started
        // may go on writing there or holding it open.
        exited = true;
        reader_waiting = TaskClock{};
        child.end_descendants(s);
      }
      if (const auto rss = child.resident_bytes()) {
        metrics.peak_rss = std::max(metrics.peak_rss, *rss);
        if (*rss > run.rss_limit) {
          throw OxleError("Study exceeded the worker memory budget; simplify the script or select a smaller history range.");
        }
      }
      std::optional<QueueItem> item = pipes->take(POLL_SECONDS);
      if (!item) {
        if (exited) {
          // Once the child's group is ended, only a process that left the
          // group can hold the pipe open: its end of file is not awaited.
          int unread = 0;
          const bool drained = ::ioctl(pipes->result_read, FIONREAD, &unread) != 0 || unread == 0;
          const double waited = reader_waiting.add(pipes->reader->stat());
          if (!pipes->reader_alive() || (drained && waited > s.kill_seconds)) {
            throw WorkerStopped(worker_run_name(run.worker) + " worker exited unexpectedly (code " +
                                code_text(child.exitcode()) + ").");
          }
        }
        continue;
      }
      reader_waiting = TaskClock{};
      // A child that lost its input answers for it; the writer's failure is the cause.
      raise_writer_error(*pipes);
      if (item->failure) {
        child.alive();
        throw WorkerStopped(worker_run_name(run.worker) + " worker stopped before returning a complete result (code " +
                            code_text(child.exitcode()) + ").");
      }
      const bool was_ready = ready;
      finished = apply_result_frame(item->frame, run, data, ready);
      if (ready && !was_ready) metrics.startup_input = now() - started;
      if (finished && reads_summary(run)) {
        // The text is whole and no longer changes.
        summary = std::async(std::launch::async,
                             [&data, &run] { return reply_summary_loads(data, run.summary_lists); });
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }

  // Cleanup, whatever happened.
  std::optional<std::string> cleanup_error;
  pipes->reader_stop.store(true);
  Pipes::close_fd(pipes->result_write);
  Pipes::close_fd(pipes->input_read);
  if (child.started()) {
    try {
      child.terminate(s);
    } catch (const std::exception& error) {
      cleanup_error = error.what();
    }
    metrics.exitcode = child.exitcode();
  }
  // The child is gone: the reader meets end of file, a blocked writer EPIPE.
  metrics.writer_stopped = !pipes->writer_started || pipes->writer->wait(s.join_seconds);
  metrics.reader_stopped = !pipes->reader_started || pipes->reader->wait(s.join_seconds);
  metrics.elapsed = now() - started;
  metrics.input_bytes = pipes->input_bytes.load();
  if ((!metrics.reader_stopped || !metrics.writer_stopped) && !cleanup_error) {
    cleanup_error = "Worker pipe thread did not stop.";
  }
  for (auto [thread, stopped] : {std::pair{&reader, metrics.reader_stopped}, std::pair{&writer, metrics.writer_stopped}}) {
    if (!thread->joinable()) continue;
    if (stopped) {
      thread->join();
    } else {
      thread->detach();
    }
  }
  if (cleanup_error) {
    poison_host(*cleanup_error, {child.pid(), pipes});
  } else {
    Pipes::close_fd(pipes->result_read);
    if (!pipes->writer_started) Pipes::close_fd(pipes->input_write);
  }
  if (observer) observer(metrics.to_json());
  if (cleanup_error) {
    try {
      throw RuntimeFailure(*cleanup_error);
    } catch (...) {
      std::throw_with_nested(OxleError(CLEANUP_UNVERIFIED));
    }
  }
  if (failure) std::rethrow_exception(failure);
}

Json admitted_run(const Json& body, const WorkerRun& run) {
  if (!run.candles_digest.empty() && !is_candles_digest(run.candles_digest)) {
    throw OxleError("Invalid worker candle digest.");
  }
  foundation::MemoryAdmission* memory = nullptr;
  std::int64_t reservation_size = 0;
  try {
    memory = &memory_admission();
    reservation_size = foundation::reservation_bytes(run.rss_limit, run.input_limit, run.output_limit);
    memory->validate_request(reservation_size);
  } catch (const foundation::MemoryAdmissionError& error) {
    throw OxleError(error.what());
  }
  WorkerSlots& slots = run.admission != nullptr ? *run.admission : host().slots;
  const double queued = now();
  const double deadline = queued + run.seconds;
  bool told_waiting = false;
  while (true) {
    if (run.cancelled->is_set()) throw OxleError(CANCELLED);
    const double remaining = deadline - now();
    if (remaining <= 0) throw OxleError("Study exceeded its compute budget while waiting for an isolated worker.");
    if (slots.try_acquire_for(std::min(POLL_SECONDS, remaining))) break;
    if (!told_waiting) {
      told_waiting = true;
      run.progress("Waiting for isolated worker", 0.0);
    }
  }
  std::optional<foundation::Reservation> reservation;
  bool counted = false;
  std::string data;
  // Read from `data` on a thread of its own: declared after it, so gone first.
  std::future<std::optional<Json>> summary;
  auto release = [&] {
    if (counted) {
      std::lock_guard guard(host().metrics);
      --host().active;
    }
    try {
      if (reservation) {
        if (poisoned()) {
          reservation->retain();
        } else {
          reservation->release();
        }
      }
    } catch (...) {
      slots.release();
      throw;
    }
    slots.release();
  };
  try {
    double acquired = 0.0;
    try {
      reservation = memory->acquire(
          reservation_size,
          {.cancelled = run.cancelled->flag(),
           .deadline = deadline,
           .waiting = [&run] { run.progress("Waiting for shared worker memory", 0.0); }});
    } catch (const foundation::MemoryAdmissionError& error) {
      throw OxleError(error.what());
    }
    acquired = now();
    if (run.cancelled->is_set()) throw OxleError(CANCELLED);
    {
      std::lock_guard guard(host().metrics);
      ++host().active;
      host().peak = std::max(host().peak, host().active);
      counted = true;
    }
    const Observer observer = [&](const Json& metrics) {
      Json extended = metrics;
      extended["queueSeconds"] = acquired - queued;
      extended["totalSeconds"] = now() - queued;
      if (run.observer) run.observer(extended);
    };
    supervised_run(body, run, deadline, observer, data, summary);
    release();
  } catch (...) {
    try {
      release();
    } catch (...) {
    }
    throw;
  }
  if (summary.valid()) return decode_result(data, run, summary.get());
  return decode_worker_result(data, run);
}

}  // namespace

bool CountingSlots::try_acquire_for(double seconds) {
  return permits_.try_acquire_for(std::chrono::duration<double>(seconds));
}

std::string format_budget_seconds(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

void configure_worker_host(HostSettings s) {
  std::lock_guard guard(host().settings_lock);
  host().settings = std::move(s);
}

void on_workers_stopped(std::function<void()> clear) {
  std::lock_guard guard(host().settings_lock);
  host().stop_hooks.push_back(std::move(clear));
}

}  // namespace vexlo::worker

namespace vexlo::worker {

Json run_study_worker(const Json& body, const WorkerRun& run) {
  HostState& h = host();
  std::uint64_t token = 0;
  {
    std::lock_guard guard(h.lifecycle);
    if (h.stopping) throw OxleError(SHUTTING_DOWN);
    token = h.next_token++;
    h.pending.emplace(token, run.cancelled);
  }
  auto unregister = [&] {
    std::lock_guard guard(h.lifecycle);
    h.pending.erase(token);
    h.lifecycle_changed.notify_all();
  };
  try {
    Json result = admitted_run(body, run);
    unregister();
    return result;
  } catch (...) {
    unregister();
    throw;
  }
}

void resume_workers() {
  HostState& h = host();
  std::lock_guard guard(h.lifecycle);
  if (h.broken) throw OxleError(CLEANUP_UNVERIFIED);
  if (!h.pending.empty()) throw OxleError("Previous isolated workers are still shutting down.");
  {
    std::lock_guard memory_guard(h.memory_config);
    if (h.memory && h.memory->snapshot()["reservedBytes"].get<std::int64_t>() > 0) {
      throw OxleError("Previous worker memory reservations remain; host process restart required.");
    }
  }
  h.stopping = false;
}

void stop_workers(double timeout) {
  HostState& h = host();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                              std::chrono::duration<double>(timeout));
  {
    std::unique_lock guard(h.lifecycle);
    h.stopping = true;
    for (auto& [token, cancel] : h.pending) cancel->set();
    if (!h.lifecycle_changed.wait_until(guard, deadline, [&] { return h.pending.empty(); })) {
      throw OxleError("Isolated worker shutdown exceeded its bounded wait.");
    }
  }
  for (const auto& clear : stop_hooks()) clear();
  const HostSettings s = settings();
  if (s.on_stopped) s.on_stopped();
}

Json worker_concurrency() {
  HostState& h = host();
  const Json memory = memory_admission().snapshot();
  Json out = Json::object();
  {
    std::lock_guard guard(h.metrics);
    out["active"] = h.active;
    out["peak"] = h.peak;
  }
  out["sharedSlots"] = MAX_ACTIVE_WORKERS;
  out["aggregateMemoryCap"] = memory["capacityBytes"];
  out["memoryAdmission"] = memory;
  out["memoryAdmissionScope"] = "backend-process";
  out["cleanupUnverified"] = poisoned();
  return out;
}

}  // namespace vexlo::worker
