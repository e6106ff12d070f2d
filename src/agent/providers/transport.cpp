/*
 * Runs a provider as a child process and exchanges JSON with it, one message per line, over pipes.
 * launch starts three threads: the reader splits stdout into frames and dispatches them, the
 * drainer counts stderr, and the watcher applies deadlines. A caller's request registers a slot,
 * writes a frame and waits until the reader settles that slot. Session state lives under mu_,
 * which nested calls on one thread take again. fail hands the shutdown to a thread of its own,
 * because close joins the other three.
 */
#include "agent/providers/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <algorithm>
#include <cctype>

#include "agent/providers/discovery.h"
#include "agent/providers/models.h"
#include "agent/store/records.h"
#include "common/text.h"
#include "foundation/workspace/files.h"

namespace vexlo::agent {
namespace fs = std::filesystem;
namespace {

constexpr const char* READ_FAILURE = "Provider disconnected or sent invalid/over-budget output";

void pause_briefly(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

bool loopback_origin(const std::string& url) {
  // "http://127.0.0.1:" and an explicit port; no path, query, fragment or user.
  static constexpr std::string_view PREFIX = "http://127.0.0.1:";
  if (url.size() <= PREFIX.size() || url.size() > PREFIX.size() + 5) return false;
  for (std::size_t i = 0; i < PREFIX.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != PREFIX[i]) return false;
  const std::string port = url.substr(PREFIX.size());
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // The checks above leave one to five digits, so stoi can neither throw nor overflow. 65535
  // passes and 65536 does not.
  return std::stoi(port) <= 65535;
}

// Gives non-text values a printable form, so that an item id or an approval detail of any JSON
// type can be shown and used as a key.
std::string as_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  return write_json(value, {.non_finite = NonFinite::Names});
}

std::string cut(const std::string& text, std::size_t most) {
  return text::length(text) <= most ? text : text::substring(text, 0, most);
}

bool transport_same_identity(const Json& a, const Json& b) { return a.type() == b.type() && a == b; }

// Returns a literal with static lifetime. Unlisted names become "other", so the trace holds only
// names from this table.
const char* traced_method(const std::string& method) {
  static constexpr const char* TRACED[] = {"initialize",  "thread/start", "thread/resume",
                                           "turn/start",  "turn/steer",   "turn/interrupt",
                                           "model/list",  "config/read",  "configRequirements/read",
                                           "account/read", "mcpServerStatus/list"};
  for (const char* m : TRACED)
    if (method == m) return m;
  return "other";
}

bool is_approval_method(const std::string& method) {
  return method == "item/fileChange/requestApproval" || method == "item/commandExecution/requestApproval" ||
         method == "mcpServer/elicitation/request" || method == "item/permissions/requestApproval";
}

// Resetting the descriptor to -1 makes a repeated call harmless; the destructor goes over
// descriptors that close may already have released.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Waits for `fd` to be readable or the wake pipe to be signalled; false on wake.
bool wait_readable(int fd, int wake) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;  // the read reports the error
    // The wake pipe is looked at first, so a shutdown wins over output that is still waiting to be
    // read.
    if (fds[1].revents != 0) return false;
    return true;
  }
}

}  // namespace

// Returns 0 or the error number of posix_spawn; pid has meaning only on 0. argv must not be empty,
// and its first entry is used as a path with no PATH search. The caller still owns in, out and
// err.
int spawn_in_session(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::filesystem::path& folder, int in, int out, int err, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // The copies made by dup2 do not inherit close-on-exec, so descriptors 0 to 2 survive the exec
  // while the pipe ends they came from do not.
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  // The actions run in the order they are added. This one must follow the dup2 calls, or it would
  // close their sources first.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The disposition of SIGKILL and SIGSTOP cannot be changed, so both are taken out of the set to
  // reset.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  // The child would otherwise inherit the calling thread's blocked signals and the server's
  // ignored ones.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // The new session makes the child leader of a group whose id equals its pid.
  // signal_process_group depends on that when it signals -pid.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args, envp;
  // The pointers refer into argv and env, which outlive the spawn call. posix_spawn takes
  // non-const pointers, hence the casts.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const int rc = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return rc;
}

// A frame must be a single line, since send ends it with a newline and the peer's frames are split
// the same way in take_output.
std::string encode_frame(const Json& message) {
  return write_json(message, {.ensure_ascii = true, .non_finite = NonFinite::Refuse});
}

// questions_ receives *this before construction has finished. That works because its constructor
// only stores the reference and calls nothing on it.
CodexReviewAdapter::CodexReviewAdapter(AdapterOptions options)
    : initialize_seconds_(options.request_seconds),
      transport_started_(0),
      clock_(options.clock ? std::move(options.clock) : steady_clock_source()),
      request_seconds_(options.request_seconds),
      turn_seconds_(options.turn_seconds),
      lifetime_seconds_(options.lifetime_seconds),
      audit_(options.audit ? std::move(options.audit) : AuditCallback([](const std::string&, const Json&) {})),
      secret_(options.capability),
      questions_(*this, clock_) {
  // Both checks come before the scratch folder is made, so refused options leave nothing on disk.
  if (!loopback_origin(options.url)) throw ActionError("Explicit loopback review origin required");
  const Json bundle = bundle_check(options.bundle);
  // A result without a "valid" member counts as failed.
  if (bundle.value("valid", false) != true) throw ActionError("Review helper bundle failed integrity verification");
  // The random folder name separates connections and also appears as connectionId in the snapshot.
  scratch_ = options.root / foundation::workspace::random_hex(32);
  foundation::workspace::make_private_directories(scratch_);
  transport_started_ = clock_();
  // write_line and take_output read the frame and byte counters back as integers, so they have to
  // exist before the first frame.
  transport_ = Json{{"sentFrames", 0},      {"sentBytes", 0},          {"stdoutBytes", 0},
                    {"receivedFrames", 0},  {"pendingLineBytes", 0},   {"stderrBytes", 0},
                    {"readOutcome", "waiting"}, {"cleanupSignalled", false}};
}

CodexReviewAdapter::~CodexReviewAdapter() {
  try {
    CodexReviewAdapter::close("closed by owner");
  } catch (...) {
  }
  // The thread started by fail may still be inside close, so it is joined before the descriptors
  // go away. Worker threads come next, as a close running on one of them cannot join that one.
  if (close_task_.joinable()) close_task_.join();
  for (std::thread* t : {&reader_, &drainer_, &watcher_})
    if (t->joinable()) t->join();
  if (pid_ > 0 && !reaped_) {
    // Picks up a child that close could not reap within its waiting time. WNOHANG keeps the
    // destructor from blocking on it.
    int status = 0;
    ::waitpid(pid_, &status, WNOHANG);
  }
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  close_fd(wake_read_);
  close_fd(wake_write_);
}

std::optional<std::string> CodexReviewAdapter::turn_id() const {
  std::lock_guard lock(mu_);
  return turn_id_;
}

std::string CodexReviewAdapter::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

long long CodexReviewAdapter::sequence() const {
  std::lock_guard lock(mu_);
  return sequence_;
}

void CodexReviewAdapter::set_state(const std::string& state) {
  std::lock_guard lock(mu_);
  state_ = state;
}

void CodexReviewAdapter::set_thread(const std::string& thread_id) {
  std::lock_guard lock(mu_);
  thread_id_ = thread_id;
}

void CodexReviewAdapter::set_scratch(const fs::path& scratch) {
  std::lock_guard lock(mu_);
  scratch_ = scratch;
}

// Counts and opens a turn whose id is already known, with a fresh deadline. prompt does the same
// in two steps, because it learns the id only from the reply.
void CodexReviewAdapter::open_turn(const std::string& turn_id) {
  std::lock_guard lock(mu_);
  ++turn_count_;
  turn_id_ = turn_id;
  state_ = "running";
  turn_deadline_ = clock_() + turn_seconds_;
}

Json CodexReviewAdapter::turn_failure(const Json& error) const { return provider_failure(error); }

std::optional<std::string> CodexReviewAdapter::thread_id() const {
  std::lock_guard lock(mu_);
  return thread_id_;
}

int CodexReviewAdapter::turn_count() const {
  std::lock_guard lock(mu_);
  return turn_count_;
}

bool CodexReviewAdapter::turn_starting() const {
  std::lock_guard lock(mu_);
  return turn_starting_;
}

void CodexReviewAdapter::set_transport_field(const std::string& key, Json value) {
  std::lock_guard lock(mu_);
  transport_[key] = std::move(value);
}

Json CodexReviewAdapter::transport_field(const std::string& key) const {
  std::lock_guard lock(mu_);
  return transport_.contains(key) ? transport_[key] : Json();
}

Json CodexReviewAdapter::last_event() const {
  std::lock_guard lock(mu_);
  return events_.empty() ? Json() : events_.back();
}

// Redacting the serialized text reaches keys and nested values alike, without walking the tree.
Json CodexReviewAdapter::redacted(const Json& value) const {
  std::lock_guard lock(mu_);
  return parse_json(redact(write_json(value, {.ensure_ascii = true})));
}

// The caller must hold mu_, since close clears secret_ under it. An empty secret has to return
// early: find would match it at every position and the loop would not end. The search resumes
// after the inserted marker, so replaced text is not scanned again.
std::string CodexReviewAdapter::redact(std::string text) const {
  if (secret_.empty()) return text;
  for (std::size_t at = text.find(secret_); at != std::string::npos;
       at = text.find(secret_, at + std::char_traits<char>::length(CAPABILITY_REDACTED)))
    text.replace(at, secret_.size(), CAPABILITY_REDACTED);
  return text;
}

void CodexReviewAdapter::emit(const std::string& kind, Json fields) {
  std::lock_guard lock(mu_);
  if (!fields.is_object()) fields = Json::object();
  // Redaction comes before both the history and the audit, so the two receive the same cleaned
  // fields.
  fields = parse_json(redact(write_json(fields, {.ensure_ascii = true})));
  Json event{{"sequence", ++sequence_}, {"kind", kind}};
  for (auto& [key, value] : fields.items()) event[key] = value;
  events_.push_back(std::move(event));
  // The oldest event gives way at the limit. after detects the gap from the first sequence number
  // still held.
  if (events_.size() > EVENT_LIMIT) events_.pop_front();
  changed_.notify_all();
  if (kind == "delta" || kind == "message") return;
  // The event is already stored, so these members are removed from the audit copy alone.
  for (const char* hidden : {"detail", "text", "questions", "answers"}) fields.erase(hidden);
  try {
    // The callback runs with mu_ held, so it must not wait for another thread that needs this
    // adapter.
    audit_("provider." + kind, fields);
  } catch (...) {
    // The audit trail is the service's; its failure does not end the session.
  }
}

bool CodexReviewAdapter::wait_changed(long long cursor, double seconds) const {
  std::unique_lock lock(mu_);
  // Settled replies notify the same condition. The predicate sends such wakes back to waiting, so
  // false means the time ran out with nothing newer than the cursor.
  return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return sequence_ > cursor; });
}

Json CodexReviewAdapter::approval_public(const Approval& a) const {
  return Json{{"id", a.id},           {"method", a.method}, {"status", a.status},
              {"expires", a.expires}, {"detail", a.detail}, {"decisions", Json::array({"decline", "cancel"})}};
}

// The caller holds mu_, and questions_.snapshot takes the register's lock under it. That is the
// lock order the register is built around.
Json CodexReviewAdapter::snapshot_locked() const {
  Json approvals = Json::array();
  for (const Approval& a : approvals_) approvals.push_back(approval_public(a));
  Json record{{"mode", mode_},
              {"realClient", real_client_},
              {"profile", profile_},
              {"connectionId", scratch_.filename().string()},
              {"state", state_},
              {"threadId", thread_id_ ? Json(*thread_id_) : Json()},
              {"turnId", turn_id_ ? Json(*turn_id_) : Json()},
              {"sequence", sequence_},
              {"questions", questions_.snapshot()},
              {"approvals", approvals}};
  return parse_json(redact(write_json(record, {.ensure_ascii = true})));
}

Json CodexReviewAdapter::snapshot() const {
  std::lock_guard lock(mu_);
  return snapshot_locked();
}

Json CodexReviewAdapter::after(long long cursor) const {
  std::lock_guard lock(mu_);
  if (cursor < 0 || cursor > sequence_) throw ActionError("Invalid event cursor");
  // If the oldest held event is 5, cursor 4 still works because 5 comes next, while cursor 3 fails
  // because event 4 is gone.
  if (!events_.empty() && cursor < events_.front()["sequence"].get<long long>() - 1)
    throw ActionError("Event history expired; reconnect and inspect current state");
  Json out = Json::array();
  for (const Json& e : events_)
    if (e["sequence"].get<long long>() > cursor) out.push_back(e);
  return out;
}

Json CodexReviewAdapter::diagnostic_snapshot() const {
  std::lock_guard lock(mu_);
  Json out = transport_;
  Json rows = Json::array();
  for (const TraceRow& row : trace_) {
    Json r{{"method", row.method}, {"outcome", row.outcome}};
    // A request still waiting for its reply has no elapsed time, so the member is left out.
    if (row.elapsed_ms) r["elapsedMs"] = *row.elapsed_ms;
    rows.push_back(std::move(r));
  }
  out["requests"] = std::move(rows);
  return out;
}

void CodexReviewAdapter::set_audit(AuditCallback audit) {
  std::lock_guard lock(mu_);
  // An empty callback is replaced by one that does nothing, so emit can call audit_ without a
  // test.
  audit_ = audit ? std::move(audit) : AuditCallback([](const std::string&, const Json&) {});
}

void CodexReviewAdapter::set_outcome(const std::string& outcome) {
  std::lock_guard lock(mu_);
  transport_["readOutcome"] = outcome;
}

// ---- the child ----

void CodexReviewAdapter::launch(const std::vector<std::string>& argv) {
  // spawn_in_session takes the first argument as the program, so there must be one.
  if (argv.empty()) throw ActionError("Provider process could not be started");
  int in[2], out[2], err[2], wake[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw ActionError("Provider process could not be started");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]);
    throw ActionError("Provider process could not be started");
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    throw ActionError("Provider process could not be started");
  }
  // Non-blocking, so that the write in stop_tasks cannot hang the shutdown.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    throw ActionError("Provider process could not be started");
  }
  std::vector<std::string> environment;
  {
    std::lock_guard lock(mu_);
    environment = env_;
  }
  pid_t pid = -1;
  // The parent closes its copies of the child's ends right after this, whatever the result. If it
  // kept the write end of stdout, the reader would never see end of file.
  const int rc = spawn_in_session(argv, environment, scratch_, in[0], out[1], err[1], pid);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    for (int fd : {in[1], out[0], err[0], wake[0], wake[1]}) ::close(fd);
    throw ActionError("Provider process could not be started");
  }
  ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
  {
    // The descriptors are stored before the threads start, because the read loops use them without
    // taking the lock.
    std::lock_guard lock(mu_);
    pid_ = pid;
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];
    stderr_fd_ = err[0];
    wake_read_ = wake[0];
    wake_write_ = wake[1];
  }
  reader_ = std::thread([this] { read_loop(); });
  drainer_ = std::thread([this] {
    drain_stderr();
    // The flag lets wait_stderr_drained watch for the end without joining the thread.
    drainer_done_ = true;
  });
  watcher_ = std::thread([this] { watch(); });
}

bool CodexReviewAdapter::check_process_exit() {
  std::lock_guard lock(mu_);
  if (pid_ <= 0) return false;
  if (exit_status_) return true;
  // WNOWAIT: the leader stays unreaped, so its group id cannot be taken by
  // another process before the group kill of the close.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  // With WNOHANG and nothing to report, waitid succeeds and leaves si_pid at 0.
  if (info.si_pid != pid_) return false;
  // An exit code is kept as it is and a fatal signal is stored negated: exit 3 gives 3, death by
  // SIGKILL gives -9.
  exit_status_ = info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
  return true;
}

void CodexReviewAdapter::signal_process_group(int signal) {
  pid_t group;
  {
    std::lock_guard lock(mu_);
    group = pid_;
  }
  if (group <= 0) return;
  const double began = clock_();
  for (;;) {
    // ESRCH means no process of the group is left, which is as good as a delivered signal.
    if (::kill(-group, signal) == 0 || errno == ESRCH) return;
    if (errno != EPERM) return;
    // EPERM while the leader lives is a real refusal. Once the leader has exited, the signal is
    // tried again for up to half a second and then given up.
    if (!check_process_exit()) throw ActionError("Provider process group could not be signalled");
    if (clock_() - began >= 0.5) return;
    pause_briefly(0.05);
  }
}

bool CodexReviewAdapter::wait_exit(double seconds) {
  const double began = clock_();
  for (;;) {
    // The exit is tested before the time, so a child that has already ended is noticed even with a
    // wait of zero.
    if (check_process_exit()) return true;
    if (clock_() - began >= seconds) return false;
    pause_briefly(0.005);
  }
}

// ---- writing ----

void CodexReviewAdapter::send(const Json& message) {
  {
    // The lock covers only the test of the state. It is released before the write, which may take
    // as long as a whole request timeout.
    std::lock_guard lock(mu_);
    if (pid_ <= 0 || state_ == "closing" || state_ == "closed") throw ActionError("Provider process unavailable");
  }
  if (check_process_exit()) throw ActionError("Provider process unavailable");
  std::string line = encode_frame(message);
  // The newline added below counts toward the limit.
  if (line.size() + 1 > FRAME_LIMIT) throw ActionError("Protocol frame exceeds budget");
  line.push_back('\n');
  write_line(line, true);
}

void CodexReviewAdapter::write_line(const std::string& line, bool timed) {
  // The state lock is never taken under the write lock: the reader holds the
  // state lock while it answers the child, and may wait here behind a long
  // write. The descriptor only changes under the write lock (the close).
  std::unique_lock writing(write_lock_);
  const int fd = stdin_fd_;
  if (fd < 0) throw ActionError("Provider process unavailable");
  // A write to a pipe whose reader died fails with EPIPE instead of killing the server.
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  // A failed write leaves a SIGPIPE pending on this thread. It has to be consumed before the old
  // mask returns, or it would be delivered then. Each way out of the write loop calls this first.
  const auto restore = [&] {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  };
  // One deadline covers the whole line. It starts once the write lock is held, so time spent
  // queueing behind another writer is not counted.
  const double deadline = clock_() + request_seconds_;
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n > 0) {
      // The pipe may take only part of the line; the loop continues from the first unwritten byte.
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // launch made the descriptor non-blocking, so a full pipe shows up here. The short poll brings
    // control back every 10 ms to look at the deadline.
    if (n < 0 && errno == EAGAIN) {
      if (timed && clock_() >= deadline) {
        restore();
        throw ProviderTimeout("Provider request timed out");
      }
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 10);
      continue;
    }
    restore();
    throw ActionError("Provider process unavailable");
  }
  restore();
  writing.unlock();
  std::lock_guard lock(mu_);
  transport_["sentFrames"] = transport_["sentFrames"].get<long long>() + 1;
  transport_["sentBytes"] = transport_["sentBytes"].get<long long>() + static_cast<long long>(line.size());
}

void CodexReviewAdapter::send_error_reply(const Json& id, int code, const std::string& message) {
  send(Json{{"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

void CodexReviewAdapter::update_trace(long long id, const std::string& outcome, double began) {
  std::lock_guard lock(mu_);
  // The row may already have been pushed out by TRACE_LIMIT, in which case nothing is recorded. A
  // request of 1.25 seconds is stored as 1250.
  for (TraceRow& row : trace_)
    if (row.id == id) {
      row.outcome = outcome;
      row.elapsed_ms = static_cast<long long>((clock_() - began) * 1000);
    }
}

CodexReviewAdapter::Ticket CodexReviewAdapter::begin_request(const std::string& method, const Json& params) {
  // The start time is taken before the write, so finish_request counts writing and waiting against
  // the same limit.
  Ticket ticket{0, std::make_shared<Slot>(), clock_(), method};
  {
    std::lock_guard lock(mu_);
    if (pending_.size() >= PENDING_LIMIT) throw ActionError("Pending request limit exceeded");
    ticket.id = ++serial_;
    // The slot must be in place before the send, because the reader may receive the reply before
    // send returns. An id without a slot would end the session.
    pending_[ticket.id] = ticket.slot;
    trace_.push_back(TraceRow{ticket.id, traced_method(method), "pending", std::nullopt});
    if (trace_.size() > TRACE_LIMIT) trace_.pop_front();
  }
  try {
    send(Json{{"id", ticket.id}, {"method", method}, {"params", params}});
  } catch (const ProviderTimeout&) {
    // A write that times out ends the whole session through fail. The other failures give up only
    // this request.
    update_trace(ticket.id, "timeout", ticket.began);
    abandon_request(ticket);
    fail("Request timed out");
    throw ProviderTimeout("Provider request timed out");
  } catch (...) {
    update_trace(ticket.id, "failed", ticket.began);
    abandon_request(ticket);
    throw;
  }
  return ticket;
}

void CodexReviewAdapter::abandon_request(const Ticket& ticket) {
  std::lock_guard lock(mu_);
  // The ticket shares ownership of the slot, so finish_request can still read the result after
  // this.
  pending_.erase(ticket.id);
}

Json CodexReviewAdapter::finish_request(const Ticket& ticket) {
  {
    // The caller must not hold mu_: the wait has to release it fully, or the reader could not
    // settle the slot.
    std::unique_lock lock(mu_);
    const double limit = ticket.method == "initialize" ? initialize_seconds_ : request_seconds_;
    const double deadline = ticket.began + limit;
    while (!ticket.slot->settled) {
      if (clock_() >= deadline) {
        lock.unlock();
        update_trace(ticket.id, "timeout", ticket.began);
        abandon_request(ticket);
        fail("Request timed out");
        throw ProviderTimeout("Provider request timed out");
      }
      // Short waits make the loop read clock_ again even when nothing notifies, which matters
      // because the clock can be supplied through the options.
      changed_.wait_for(lock, std::chrono::milliseconds(10));
    }
  }
  // Read without the lock: once a slot is settled, neither dispatch_reply nor close changes it
  // again.
  if (ticket.slot->error) {
    update_trace(ticket.id, "failed", ticket.began);
    abandon_request(ticket);
    throw ActionError(*ticket.slot->error);
  }
  update_trace(ticket.id, "response", ticket.began);
  abandon_request(ticket);
  return ticket.slot->result;
}

Json CodexReviewAdapter::request(const std::string& method, const Json& params) {
  return finish_request(begin_request(method, params));
}

std::vector<Json> CodexReviewAdapter::requests(const std::vector<std::pair<std::string, Json>>& calls) {
  // Every request that went out is awaited, also after another failed: a
  // reply to an abandoned id would end the session as an unexpected response.
  std::vector<Ticket> tickets;
  std::exception_ptr first;
  try {
    // The first call that cannot be sent stops the loop, and the ones after it are not sent. The
    // earliest error is the one thrown at the end.
    for (const auto& [method, params] : calls) tickets.push_back(begin_request(method, params));
  } catch (...) {
    first = std::current_exception();
  }
  std::vector<Json> results;
  for (const Ticket& ticket : tickets) {
    try {
      results.push_back(finish_request(ticket));
    } catch (...) {
      if (!first) first = std::current_exception();
      results.emplace_back();
    }
  }
  if (first) std::rethrow_exception(first);
  return results;
}

// ---- reading ----

void CodexReviewAdapter::read_failed(const char* outcome) {
  set_outcome(outcome);
  fail(READ_FAILURE);
}

void CodexReviewAdapter::read_loop() {
  char chunk[READ_CHUNK];
  for (;;) {
    if (!wait_readable(stdout_fd_, wake_read_) || stopping_) return;
    const ssize_t n = ::read(stdout_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      {
        std::lock_guard lock(mu_);
        // End of file is expected during a shutdown and must not be reported as a failure.
        if (stopping_ || state_ == "closing" || state_ == "closed") return;
      }
      // Leftover bytes show that the child ended in the middle of a message.
      read_failed(output_line_.empty() ? "eof" : "eof-with-partial-line");
      return;
    }
    if (!take_output(std::string_view(chunk, static_cast<std::size_t>(n)))) return;
  }
}

// Returns false once a failure has been recorded, which ends the read loop. A chunk may hold part
// of a line, one line or many; the incomplete rest stays in output_line_ for the next call.
bool CodexReviewAdapter::take_output(std::string_view chunk) {
  const auto failed = [this](const char* outcome) {
    read_failed(outcome);
    return false;
  };
  {
    std::lock_guard lock(mu_);
    // Zero bytes so far means this is the first chunk, so the time to first output is recorded
    // once.
    if (output_bytes_ == 0)
      transport_["firstStdoutMs"] = static_cast<long long>((clock_() - transport_started_) * 1000);
    output_bytes_ += chunk.size();
    transport_["stdoutBytes"] = output_bytes_;
  }
  // Counts everything received over the connection, not only what is buffered.
  if (output_bytes_ > TOTAL_OUTPUT) return failed("output-budget");
  std::string& buffer = output_line_;
  buffer.append(chunk);
  std::size_t start = 0;
  // The search resumes where the last one stopped. If {"a" arrives first, 4 bytes are marked as
  // scanned; when :1} and a newline follow, only the new bytes are searched, yet the line is taken
  // from position 0.
  for (std::size_t newline; (newline = buffer.find('\n', output_scanned_)) != std::string::npos;) {
    const std::string_view line(buffer.data() + start, newline - start);
    output_scanned_ = start = newline + 1;
    if (line.size() + 1 > FRAME_LIMIT) return failed("frame-budget");
    set_outcome("invalid-json");
    Json message;
    try {
      message = parse_json(line);
    } catch (const std::exception&) {
      return failed("invalid-json");
    }
    set_outcome("invalid-envelope");
    // The protocol's messages carry no "jsonrpc" member, and one that has it is refused.
    if (!message.is_object() || message.contains("jsonrpc")) return failed("invalid-envelope");
    {
      // The lock is held through handle, which takes it again, so the state change and the
      // recorded outcome of one message appear together to other threads.
      std::lock_guard lock(mu_);
      transport_["receivedFrames"] = transport_["receivedFrames"].get<long long>() + 1;
      transport_["readOutcome"] = "invalid-response-or-event";
      try {
        handle(message);
      } catch (const std::exception&) {
        return failed("invalid-response-or-event");
      }
      transport_["readOutcome"] = "reading";
    }
  }
  // Consumed lines are removed only after the loop, because line is a view into this buffer.
  buffer.erase(0, start);
  output_scanned_ = buffer.size();
  {
    std::lock_guard lock(mu_);
    transport_["pendingLineBytes"] = buffer.size();
  }
  // Limits a line whose newline has not arrived; the test inside the loop sees only complete
  // lines.
  if (buffer.size() > FRAME_LIMIT) return failed("frame-budget");
  return true;
}

// Returns -1 when woken for shutdown, 0 at end of file or on an error, and otherwise the byte
// count. drain_stderr stops at zero or below.
long CodexReviewAdapter::read_stderr_chunk(char* buffer, std::size_t size) {
  for (;;) {
    if (!wait_readable(stderr_fd_, wake_read_) || stopping_) return -1;
    const ssize_t n = ::read(stderr_fd_, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? 0 : static_cast<long>(n);
  }
}

bool CodexReviewAdapter::wait_stderr_drained(double seconds) const {
  // True as well when the drainer was never started or has already been joined.
  if (!drainer_.joinable()) return true;
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!drainer_done_) {
    if (std::chrono::steady_clock::now() >= until) return false;
    pause_briefly(0.005);
  }
  return true;
}

void CodexReviewAdapter::drain_stderr() {
  // The text is read so that the child does not block on a full pipe. Only its byte count is kept.
  char chunk[READ_CHUNK];
  std::size_t total = 0;
  for (;;) {
    const long n = read_stderr_chunk(chunk, sizeof chunk);
    if (n <= 0) return;
    total += static_cast<std::size_t>(n);
    {
      std::lock_guard lock(mu_);
      transport_["stderrBytes"] = total;
    }
    if (total > STDERR_LIMIT) {
      fail("Provider stderr budget exceeded");
      return;
    }
  }
}

// ---- dispatch ----

void CodexReviewAdapter::handle(const Json& message) {
  std::lock_guard lock(mu_);
  // A message with a "method" is an event or a request from the provider; anything else must be a
  // reply to a request of ours.
  if (!message.contains("method")) return dispatch_reply(message);
  dispatch_method(message);
}

void CodexReviewAdapter::dispatch_reply(const Json& message) {
  const Json& id = member(message, "id");
  // Exceptions thrown from here reach take_output, which ends the session. The ids sent are
  // integers from serial_, so another type cannot belong to a request.
  if (!id.is_number_integer()) throw ActionError("Unexpected response");
  const auto found = pending_.find(id.get<long long>());
  if (found == pending_.end()) throw ActionError("Unexpected response");
  Slot& slot = *found->second;
  const bool has_result = message.contains("result"), has_error = message.contains("error");
  // The comparison refuses a message with both members and one with neither. A slot stays in
  // pending_ until its waiter removes it, so a second reply can still find it settled.
  if (slot.settled || has_result == has_error) throw ActionError("Duplicate or invalid response");
  if (has_error) {
    const Json& code = member(message["error"], "code");
    if (code.is_number_integer() && code.get<long long>() >= INT32_MIN && code.get<long long>() <= INT32_MAX)
      transport_["lastRpcErrorCode"] = code;
    const Json& text = member(message["error"], "message");
    if (text.is_string()) {
      const std::string lowered = text::to_lower(cut(text.get<std::string>(), 8192));
      static constexpr std::pair<const char*, const char*> CATEGORIES[] = {
          {"experimentalapi", "experimental-capability"}, {"askforapproval.granular", "granular-approval"},
          {"not initialized", "not-initialized"},         {"invalid request", "invalid-request"},
          {"invalid type", "invalid-type"},               {"missing field", "missing-field"},
          {"unknown variant", "unknown-variant"}};
      Json labels = Json::array();
      // Only the fixed labels enter the diagnostics; the provider's wording is searched and then
      // dropped.
      for (const auto& [phrase, label] : CATEGORIES)
        if (lowered.find(phrase) != std::string::npos) labels.push_back(label);
      transport_["lastRpcErrorCategories"] = labels;
    }
    slot.error = "Provider rejected protocol request";
  } else {
    if (!message["result"].is_object()) throw ActionError("Invalid response result");
    slot.result = message["result"];
  }
  // Set after the result or error, since the waiter reads those as soon as it sees the slot
  // settled.
  slot.settled = true;
  changed_.notify_all();
}

void CodexReviewAdapter::dispatch_method(const Json& message) {
  const std::string method = message["method"].is_string() ? message["method"].get<std::string>() : as_text(message["method"]);
  Json params = message.contains("params") ? message["params"] : Json::object();
  if (!params.is_object()) throw ActionError("Invalid event parameters");
  const bool is_request = message.contains("id");
  if (!is_request && (method == "thread/started" || method == "mcpServer/startupStatus/updated")) return;
  // Handled ahead of the turn checks below and matched by thread alone, so it also closes requests
  // while a new turn is starting.
  if (!is_request && method == "serverRequest/resolved") {
    if (!thread_id_ || member(params, "threadId") != Json(*thread_id_)) return;
    const Json& request_id = member(params, "requestId");
    if (!request_id.is_null()) questions_.clear("resolved", request_id);
    for (Approval& a : approvals_)
      if (a.status == "pending" && transport_same_identity(a.rpc_id, request_id)) {
        a.status = "resolved";
        emit("approval_resolved", Json{{"id", a.id}, {"decision", "resolved by server"}});
      }
    return;
  }
  // Until the reply to turn/start arrives the turn id is unknown and messages cannot be matched.
  // They are kept in order, requests included, and prompt replays them.
  if (turn_starting_) {
    if (early_.size() >= EARLY_LIMIT) throw ActionError("Too many early turn events");
    early_.push_back(message);
    return;
  }
  // A completion names its turn inside the turn object, the other messages in a turnId member.
  const Json& turn = method == "turn/completed" ? member(member(params, "turn"), "id") : member(params, "turnId");
  if (!thread_id_ || !turn_id_ || member(params, "threadId") != Json(*thread_id_) || turn != Json(*turn_id_)) {
    // A stale notification is dropped silently, but a request gets an error because its sender
    // expects a reply.
    if (is_request) send_error_reply(message["id"], -32602, "Inactive thread or turn");
    return;
  }
  if (is_request) {
    const Json& id = message["id"];
    if (!id.is_string() && !id.is_number_integer()) throw ActionError("Invalid server request id");
    if (method == "item/tool/requestUserInput") {
      // A refused question is answered with an error and the session goes on. Only ActionError is
      // treated this way; other exceptions end the session.
      try {
        questions_.receive(id, params);
      } catch (const ActionError&) {
        send_error_reply(id, -32602, "Unsupported or invalid Vexlo question");
      }
      return;
    }
    if (is_approval_method(method)) {
      // Answered approvals stay in the list, so the limit counts them too. Going past it ends the
      // session.
      if (approvals_.size() >= APPROVAL_LIMIT) throw ActionError("Provider approval budget exceeded");
      for (const Approval& a : approvals_)
        if (a.status == "pending" && transport_same_identity(a.rpc_id, id))
          throw ActionError("Duplicate provider approval request");
      Approval a;
      a.id = foundation::workspace::random_hex(32);
      a.rpc_id = id;
      a.method = method;
      a.status = "pending";
      a.expires = clock_() + APPROVAL_SECONDS;
      a.detail = Json::object();
      // Only these members are shown to the owner, each as text cut to 2048.
      for (const char* key : {"command", "cwd", "reason"})
        if (params.contains(key)) a.detail[key] = cut(as_text(params[key]), 2048);
      approvals_.push_back(a);
      emit("approval", approval_public(a));
      return;
    }
    // -32601 is the JSON-RPC code for a method that does not exist.
    send_error_reply(id, -32601, "Unsupported client operation");
    emit("request_rejected", Json{{"method", cut(method, 128)}});
    return;
  }
  if (method == "item/agentMessage/delta") return handle_delta(params);
  if (method == "item/completed") {
    const Json& item = member(params, "item");
    if (member(item, "type") != "agentMessage") return;
    const Json& text = member(item, "text");
    if (!text.is_string() || text::length(text.get<std::string>()) > 100000)
      throw ActionError("Invalid agent message");
    const std::string key = cut(as_text(member(item, "id")), 128);
    // The complete message includes the text held back from its deltas, so the tail is dropped
    // rather than emitted.
    delta_tails_.erase(key);
    Json event{{"text", text}, {"itemId", key}};
    const Json& phase = member(item, "phase");
    // An unknown phase is left out of the event instead of failing the message.
    if (phase == "commentary" || phase == "final_answer") event["phase"] = phase;
    emit("message", std::move(event));
    return;
  }
  if (method == "turn/completed") return turn_completed(params);
}

void CodexReviewAdapter::handle_delta(const Json& params) {
  const Json& delta = member(params, "delta");
  if (!delta.is_string() || text::length(delta.get<std::string>()) > 64000) throw ActionError("Invalid message delta");
  const std::string key = cut(as_text(member(params, "itemId")), 128);
  // An item whose tail is empty still counts until its message completes or the turn ends.
  if (!delta_tails_.contains(key) && delta_tails_.size() >= DELTA_ITEM_LIMIT)
    throw ActionError("Message budget exceeded");
  std::string& tail = delta_tails_[key];
  if (secret_.empty()) {
    // Nothing left to hide: the held text goes out with the delta.
    std::string text = tail + delta.get<std::string>();
    tail.clear();
    if (!text.empty()) emit("delta", Json{{"text", text}, {"itemId", key}});
    return;
  }
  // The last L - 1 characters stay held, so that a capability split across
  // deltas is whole in the text before any of it leaves.
  const std::string text = redact(tail + delta.get<std::string>());
  const std::size_t held = text::length(secret_) - 1;
  const std::size_t length = text::length(text);
  // With a secret of 8 characters 7 are held: a text of 10 releases the first 3, while a text of 5
  // releases nothing yet.
  const std::size_t cut_at = length > held ? length - held : 0;
  tail = text::substring(text, cut_at);
  if (cut_at > 0) emit("delta", Json{{"text", text::substring(text, 0, cut_at)}, {"itemId", key}});
}

void CodexReviewAdapter::turn_completed(const Json& params) {
  const Json& turn = member(params, "turn");
  const Json& status = member(turn, "status");
  if (status != "completed" && status != "interrupted" && status != "failed") throw ActionError("Invalid completion");
  questions_.clear("cancelled");
  for (Approval& a : approvals_)
    if (a.status == "pending") a.status = "cancelled";
  // No delta can follow in this turn, so the held tails go out now, ahead of the turn event that
  // tells listeners the turn is over.
  for (auto& [key, tail] : delta_tails_)
    if (!tail.empty()) emit("delta", Json{{"text", tail}, {"itemId", key}});
  delta_tails_.clear();
  // dispatch_method has matched the message against turn_id_, so it is set here. It must not be
  // reset before this line.
  Json event{{"turnId", *turn_id_}, {"status", status}};
  if (status == "failed") event["error"] = turn_failure(member(turn, "error"));
  emit("turn", std::move(event));
  // Clearing the id is what cancel waits for, and the ready state lets prompt open the next turn.
  turn_id_.reset();
  turn_deadline_.reset();
  state_ = "ready";
}

// ---- owner operations ----

Json CodexReviewAdapter::decide(const std::string& key, const std::string& decision_in) {
  // The only accepted decisions are refusals, so no path through here grants a permission.
  if (decision_in != "decline" && decision_in != "cancel")
    throw ActionError("Shell, filesystem, network and credential permissions are outside review scope");
  std::string decision = decision_in;
  Json rpc_id, result;
  {
    std::lock_guard lock(mu_);
    Approval* found = nullptr;
    for (Approval& a : approvals_)
      if (a.id == key) found = &a;
    if (found == nullptr || found->status != "pending") throw ActionError("Approval unavailable or already answered");
    // An answer that comes too late becomes a cancel, which also interrupts the turn below.
    if (clock_() >= found->expires) decision = "cancel";
    // Each kind of request has its own form of refusal: an empty permission set, a declined
    // elicitation, or the decision word itself.
    if (found->method == "item/permissions/requestApproval")
      result = Json{{"permissions", Json::object()}, {"scope", "turn"}};
    else if (found->method == "mcpServer/elicitation/request")
      result = Json{{"action", "decline"}, {"content", nullptr}, {"_meta", nullptr}};
    else
      result = Json{{"decision", decision}};
    rpc_id = found->rpc_id;
  }
  // Sent without the lock because the write may block. If it throws, the approval stays pending.
  send(Json{{"id", rpc_id}, {"result", result}});
  {
    std::lock_guard lock(mu_);
    for (Approval& a : approvals_)
      if (a.id == key) a.status = decision;
    emit("approval_resolved", Json{{"id", key}, {"decision", decision}});
  }
  if (decision == "cancel") cancel();
  return Json{{"id", key}, {"status", decision}};
}

Json CodexReviewAdapter::cancel() {
  std::optional<std::string> active;
  bool starting;
  std::optional<std::string> thread;
  {
    std::lock_guard lock(mu_);
    // During a turn start the id is not known yet, so there is nothing to name in an interrupt.
    active = turn_starting_ ? std::nullopt : turn_id_;
    starting = turn_starting_;
    thread = thread_id_;
  }
  if (active) {
    std::exception_ptr failure;
    try {
      // The reply is settled by the reader thread, so cancel must not run on that thread.
      request("turn/interrupt", Json{{"threadId", thread ? Json(*thread) : Json()}, {"turnId", *active}});
    } catch (...) {
      failure = std::current_exception();
    }
    // Compared with the id read at the start, so a newer turn does not count as the old one still
    // running.
    const auto still_active = [&] { return turn_id() == active; };
    const double began = clock_();
    while (!failure && still_active() && clock_() - began < 1.0) pause_briefly(0.02);
    // The provider gets up to one second to report the end of the turn. If the interrupt itself
    // failed there is no wait, and an active turn closes the session at once.
    if (still_active()) close("interrupt did not complete");
    if (failure) std::rethrow_exception(failure);
  } else if (starting) {
    // Without a turn id the start cannot be interrupted, so the session is ended.
    close("cancelled during turn start");
  }
  return snapshot();
}

Json CodexReviewAdapter::prompt(const std::string& text, const Json& extra_inputs) {
  Json params;
  {
    std::lock_guard lock(mu_);
    if (state_ != "ready" || turn_id_ || turn_starting_) throw ActionError("Provider not ready or turn already active");
    if (text::trim(text).empty() || text::length(text) > 32000)
      throw ActionError("Prompt must contain 1–32000 characters");
    if (turn_count_ >= maximum_turns_)
      throw ActionError("Connection turn budget exhausted; reconnect this conversation");
    // Counted before the request goes out, so a failed start also uses up a turn.
    ++turn_count_;
    // Set before the request is sent, so that the reader holds back events that arrive ahead of
    // the reply.
    turn_starting_ = true;
    state_ = "running";
    turn_deadline_ = clock_() + turn_seconds_;
    Json input = Json::array({Json{{"type", "text"}, {"text", text}}});
    for (const Json& extra : extra_inputs) input.push_back(extra);
    params = Json{{"threadId", thread_id_ ? Json(*thread_id_) : Json()},
                  {"input", input},
                  {"cwd", scratch_.string()},
                  {"approvalPolicy", approval_policy_},
                  {"sandboxPolicy", {{"type", "readOnly"}, {"networkAccess", false}}}};
    // Applied last, so a key of the model choice replaces a parameter of the same name.
    if (model_choice_)
      for (const auto& [key, value] : model_choice_->items()) params[key] = value;
  }
  try {
    const Json reply = request("turn/start", params);
    const Json& id = member(member(reply, "turn"), "id");
    if (!id.is_string() || id.get<std::string>().empty() || text::length(id.get<std::string>()) > 128)
      throw ActionError("Invalid turn response");
    std::lock_guard lock(mu_);
    turn_id_ = id.get<std::string>();
    // Must be cleared before the replay, or handle would put each held message straight back into
    // early_.
    turn_starting_ = false;
    emit("turn", Json{{"turnId", id}, {"status", "inProgress"}});
    // Held under the lock, so that the reader's next message comes after them.
    std::vector<Json> held;
    held.swap(early_);
    for (const Json& m : held) {
      try {
        handle(m);
      } catch (const std::exception&) {
        set_outcome("invalid-response-or-event");
        // A bad held message ends the session as it would in the reader, but the caller still gets
        // the turn id because the turn did start.
        fail(READ_FAILURE);
        break;
      }
    }
    return Json{{"turnId", id}};
  } catch (...) {
    {
      std::lock_guard lock(mu_);
      turn_starting_ = false;
      early_.clear();
    }
    // The provider may have started a turn whose id never arrived, so the session cannot be
    // reused.
    close("turn start failed");
    throw;
  }
}

Json CodexReviewAdapter::steer(const std::string& text, const std::string& expected_turn,
                               const std::string& request_id, const Json& extra_inputs) {
  Json params;
  {
    std::lock_guard lock(mu_);
    // The caller names the turn it saw. If that turn has ended or been replaced, the text is
    // refused instead of reaching another turn.
    if (state_ != "running" || turn_starting_ || expected_turn.empty() || !turn_id_ || *turn_id_ != expected_turn)
      throw ActionError("The active turn changed. Review the conversation before sending again.");
    const std::size_t length = text::length(text::trim(text));
    if (length < 1 || length > 24000) throw ActionError("Enter a bounded follow-up");
    if (steering_attempts_ >= 32) throw ActionError("Connection follow-up budget exhausted");
    // Counted before the request, so failed attempts use up the budget as well.
    ++steering_attempts_;
    Json input = Json::array({Json{{"type", "text"}, {"text", text}}});
    for (const Json& extra : extra_inputs) input.push_back(extra);
    params = Json{{"threadId", thread_id_ ? Json(*thread_id_) : Json()},
                  {"expectedTurnId", expected_turn},
                  {"clientUserMessageId", request_id},
                  {"input", input}};
  }
  const Json reply = request("turn/steer", params);
  if (member(reply, "turnId") != expected_turn) throw ActionError("Unexpected steering receipt");
  return Json{{"turnId", expected_turn}, {"steered", true}};
}

// ---- tasks and shutdown ----

void CodexReviewAdapter::watch() {
  // One pass runs about every 50 ms. Each deadline ends the session through fail and then ends
  // this thread, which lets the close join it.
  const double began = clock_();
  while (!stopping_) {
    if (state() == "closed") return;
    if (check_process_exit()) return fail("Provider process exited");
    const double now = clock_();
    if (now - began >= lifetime_seconds_) return fail("Five-minute session budget expired");
    {
      std::lock_guard lock(mu_);
      if (turn_deadline_ && now >= *turn_deadline_) return fail("Turn deadline expired");
    }
    questions_.expire();
    expire_approvals();
    // The pause is cut into five slices of 10 ms so that a stop is noticed quickly.
    for (int slice = 0; slice < 5 && !stopping_; ++slice) pause_briefly(0.01);
  }
}

void CodexReviewAdapter::expire_approvals() {
  // The keys are collected first because decide sends and may interrupt the turn, neither of which
  // may happen under the lock.
  std::vector<std::string> overdue;
  {
    std::lock_guard lock(mu_);
    for (const Approval& a : approvals_)
      if (a.status == "pending" && clock_() >= a.expires) overdue.push_back(a.id);
  }
  for (const std::string& key : overdue) {
    try {
      // The approval is already overdue, so decide turns this "decline" into a cancel and the turn
      // is interrupted.
      decide(key, "decline");
    } catch (const std::exception&) {
      // The close that follows a failed interrupt has already ended the session.
    }
  }
}

void CodexReviewAdapter::fail(const std::string& reason) {
  std::lock_guard lock(mu_);
  // The first failure wins. A second one must not get further, since assigning to a thread that is
  // still joinable terminates the program.
  if (state_ == "closing" || state_ == "closed" || close_started_) return;
  close_started_ = true;
  emit("error", Json{{"message", reason}});
  // fail is called from the reader, drainer and watcher, and close has to join those, so the close
  // runs on its own thread.
  close_task_ = std::thread([this, reason] {
    try {
      close(reason);
    } catch (...) {
    }
  });
}

void CodexReviewAdapter::stop_tasks() {
  // The flag is set before the wake, so a thread that wakes up already sees it.
  stopping_ = true;
  if (wake_write_ >= 0) {
    const char byte = 1;
    // Nobody reads this byte. The pipe stays readable, and so one write wakes both the reader and
    // the drainer.
    [[maybe_unused]] const ssize_t n = ::write(wake_write_, &byte, 1);
  }
  const auto self = std::this_thread::get_id();
  // A thread cannot join itself; when close runs on one of these, the destructor joins it later.
  for (std::thread* t : {&reader_, &drainer_, &watcher_})
    if (t->joinable() && t->get_id() != self) t->join();
}

bool CodexReviewAdapter::on_task_thread() const {
  const auto self = std::this_thread::get_id();
  // A thread object that was not started or is already joined has an id that equals no running
  // thread's.
  return self == reader_.get_id() || self == drainer_.get_id() || self == watcher_.get_id();
}

void CodexReviewAdapter::close(const std::string& reason) {
  // A task that reaches close while another close waits for the tasks to end
  // leaves the close to that one.
  while (!lifecycle_lock_.try_lock()) {
    // Without this way out the task would wait for the lock while its holder waits in stop_tasks
    // for the task.
    if (on_task_thread() && (state() == "closing" || state() == "closed")) return;
    pause_briefly(0.001);
  }
  std::lock_guard life(lifecycle_lock_, std::adopt_lock);
  {
    std::lock_guard lock(mu_);
    // A repeated close does nothing, so the "closed" event is emitted once.
    if (state_ == "closed") return;
    state_ = "closing";
    // Settling the open slots frees the callers waiting in finish_request at once, instead of at
    // their timeouts.
    for (auto& [id, slot] : pending_)
      if (!slot->settled) {
        slot->error = "Provider session closed";
        slot->settled = true;
      }
    changed_.notify_all();
  }
  questions_.clear("cancelled");
  {
    std::lock_guard lock(mu_);
    for (Approval& a : approvals_)
      if (a.status == "pending") a.status = "cancelled";
  }
  if (pid_ > 0) {
    // Looked up before any signal is sent, so the diagnostics can tell a child that ended by
    // itself from one stopped here.
    const bool exited = check_process_exit();
    {
      std::lock_guard lock(mu_);
      transport_["exitCodeBeforeCleanup"] = exited ? Json(*exit_status_) : Json();
      transport_["cleanupSignalled"] = !exited;
    }
    try {
      signal_process_group(SIGTERM);
    } catch (const std::exception&) {
    }
    // The group has half a second to end after SIGTERM before SIGKILL follows.
    wait_exit(0.5);
    // Also when the leader has exited: members of its group may live on.
    try {
      signal_process_group(SIGKILL);
    } catch (const std::exception&) {
    }
    if (wait_exit(1.0)) {
      int status = 0;
      // Reaping comes after the last group signal, because from here on the system may give the
      // pid to another process.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
    }
  }
  // The threads are stopped before the session is marked closed, so no further output is
  // dispatched after the final event.
  stop_tasks();
  {
    // Holding the write lock means no writer is using the descriptor when it is closed.
    std::lock_guard writing(write_lock_);
    std::lock_guard lock(mu_);
    close_fd(stdin_fd_);
  }
  {
    std::lock_guard lock(mu_);
    env_.clear();
    turn_id_.reset();
    turn_deadline_.reset();
    // Set before the event is emitted, so a listener woken by it already finds the closed state.
    state_ = "closed";
    emit("closed", Json{{"reason", reason}});
    // Cleared last, because the emit above still needs the secret to redact the reason.
    secret_.clear();
  }
}

}  // namespace vexlo::agent
