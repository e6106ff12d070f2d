#pragma once
// One agent program as a child process, spoken to over newline-delimited
// JSON-RPC objects without a "jsonrpc" member. The base of every provider
// session: it owns the child and its process group, the request ids and
// their time limits, the bounded reading of both output streams, the
// numbered event record, the program's approval and question requests, the
// session and turn deadlines and the ordered shutdown. The subclasses launch
// the program and speak its dialect above this.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/errors.h"
#include "agent/providers/clock.h"
#include "agent/providers/questions.h"
#include "common/json.h"

namespace vexlo::agent {

inline constexpr std::size_t FRAME_LIMIT = 1048576;
inline constexpr std::size_t TOTAL_OUTPUT = 8388608;
inline constexpr std::size_t STDERR_LIMIT = 65536;
inline constexpr std::size_t READ_CHUNK = 4096;
inline constexpr std::size_t EVENT_LIMIT = 512;
inline constexpr std::size_t PENDING_LIMIT = 16;
inline constexpr std::size_t APPROVAL_LIMIT = 16;
inline constexpr std::size_t EARLY_LIMIT = 32;
inline constexpr std::size_t DELTA_ITEM_LIMIT = 32;
inline constexpr std::size_t TRACE_LIMIT = 32;
inline constexpr double APPROVAL_SECONDS = 30;
inline constexpr const char* CAPABILITY_REDACTED = "[capability redacted]";

using AuditCallback = std::function<void(const std::string& event, const Json& detail)>;

// A send whose pipe did not drain, or a reply that did not come, in time.
class ProviderTimeout : public ActionError {
 public:
  explicit ProviderTimeout(const std::string& message) : ActionError(message) {}
};

// The compact ASCII line of one message (no newline); non-finite numbers are
// refused.
std::string encode_frame(const Json& message);

// Starts `argv` with exactly `env` in `folder`, its standard input, output and
// error on the three descriptors, in a session of its own (a process group to
// signal as a whole) with no signal mask or disposition of the server. The
// posix_spawn result; `pid` is set on success.
int spawn_in_session(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::filesystem::path& folder, int in, int out, int err, pid_t& pid);

struct AdapterOptions {
  std::filesystem::path root;    // connection directories are made under it
  std::filesystem::path bundle;  // the agent bundle
  std::string url;               // the app's loopback origin
  std::string sid;
  std::string capability;
  double request_seconds = 5;
  double turn_seconds = 90;
  double lifetime_seconds = 300;
  AuditCallback audit;
  MonotonicClock clock;  // steady when empty
};

class CodexReviewAdapter : public QuestionHost {
 public:
  explicit CodexReviewAdapter(AdapterOptions options);
  // A subclass that replaces close closes in its own destructor.
  ~CodexReviewAdapter() override;
  CodexReviewAdapter(const CodexReviewAdapter&) = delete;
  CodexReviewAdapter& operator=(const CodexReviewAdapter&) = delete;

  // QuestionHost
  std::optional<std::string> turn_id() const override;
  std::string state() const override;
  void emit(const std::string& kind, Json fields) override;
  void send(const Json& message) override;

  virtual Json snapshot() const;
  Json after(long long cursor) const;
  Json request(const std::string& method, const Json& params);
  // Sends every request in order without waiting between them, then awaits
  // their replies together; the results in the same order. The first failure
  // passes on once every request that was sent has ended.
  std::vector<Json> requests(const std::vector<std::pair<std::string, Json>>& calls);
  virtual Json prompt(const std::string& text, const Json& extra_inputs = Json::array());
  virtual Json steer(const std::string& text, const std::string& expected_turn, const std::string& request_id,
                     const Json& extra_inputs = Json::array());
  Json decide(const std::string& key, const std::string& decision);
  virtual Json cancel();
  virtual void close(const std::string& reason = "closed by owner");
  void fail(const std::string& reason);
  virtual void handle(const Json& message);
  Json diagnostic_snapshot() const;
  // One chunk of the program's standard output as the reader takes it:
  // counted against the output budget, cut into lines, each line decoded and
  // handled in order. False once the reading failed (and the session with it);
  // nothing more is taken then. Called by one thread at a time.
  bool take_output(std::string_view chunk);
  // Replaces the audit callback (the launch gate installs the routes' own).
  void set_audit(AuditCallback audit);

  QuestionRequests& questions() { return questions_; }
  const std::filesystem::path& scratch() const noexcept { return scratch_; }
  std::string connection_id() const { return scratch_.filename().string(); }
  long long sequence() const;
  pid_t child_pid() const noexcept { return pid_; }
  // Blocks until an event newer than `cursor` exists or `seconds` pass (real time).
  bool wait_changed(long long cursor, double seconds) const;

 protected:
  // Starts the program `argv` in the connection directory with exactly `env_`,
  // in a session of its own, and the three tasks.
  void launch(const std::vector<std::string>& argv);
  bool check_process_exit();
  void signal_process_group(int signal);
  void set_state(const std::string& state);
  void set_thread(const std::string& thread_id);
  // Moves the connection's working directory (the child is started there).
  void set_scratch(const std::filesystem::path& scratch);
  // Opens a turn the subclass started itself: counts it, state "running" and
  // the turn deadline.
  void open_turn(const std::string& turn_id);
  // Writes one whole line (its newline included) under the write lock and
  // counts it; `timed` bounds the drain by the request time-out.
  void write_line(const std::string& line, bool timed);
  // The owner's label of a failed turn's error record.
  virtual Json turn_failure(const Json& error) const;

  // The bodies of the watcher and the error-output drainer.
  virtual void watch();
  virtual void drain_stderr();
  // One chunk of the child's error output: its size, 0 at its end, -1 when
  // the tasks are stopping.
  long read_stderr_chunk(char* buffer, std::size_t size);
  // Answers every pending approval past its expiry (as "cancel").
  void expire_approvals();
  // Waits at most `seconds` for the error drainer to end by itself; true when
  // there is none or it ended.
  bool wait_stderr_drained(double seconds) const;
  bool on_task_thread() const;
  bool stopping() const noexcept { return stopping_; }
  // The fields below are read under `state_mutex()`.
  std::recursive_mutex& state_mutex() const { return mu_; }
  std::optional<std::string> thread_id() const;
  int turn_count() const;
  bool turn_starting() const;
  void set_transport_field(const std::string& key, Json value);
  Json transport_field(const std::string& key) const;
  Json last_event() const;
  // `value` with every occurrence of the capability replaced.
  Json redacted(const Json& value) const;

  // Set by the subclasses.
  std::vector<std::string> env_;
  Json mode_, real_client_, profile_;
  Json approval_policy_ = "never";
  std::optional<Json> model_choice_;
  double initialize_seconds_;
  int maximum_turns_ = 8;
  double transport_started_;
  const MonotonicClock clock_;
  const double request_seconds_, turn_seconds_, lifetime_seconds_;

 private:
  struct Slot {
    bool settled = false;
    Json result;
    std::optional<std::string> error;
  };
  struct Approval {
    std::string id;
    Json rpc_id;
    std::string method;
    std::string status;
    double expires = 0;
    Json detail;
  };
  struct TraceRow {
    long long id;
    std::string method;
    std::string outcome;
    std::optional<long long> elapsed_ms;
  };

  struct Ticket {
    long long id;
    std::shared_ptr<Slot> slot;
    double began;
    std::string method;
  };
  Ticket begin_request(const std::string& method, const Json& params);
  Json finish_request(const Ticket& ticket);
  void abandon_request(const Ticket& ticket);

  void read_loop();
  void read_failed(const char* outcome);
  void dispatch_reply(const Json& message);
  void dispatch_method(const Json& message);
  void handle_delta(const Json& params);
  void turn_completed(const Json& params);
  Json approval_public(const Approval& a) const;
  std::string redact(std::string text) const;
  void set_outcome(const std::string& outcome);
  void update_trace(long long id, const std::string& outcome, double began);
  void stop_tasks();
  bool wait_exit(double seconds);
  void send_error_reply(const Json& id, int code, const std::string& message);
  Json snapshot_locked() const;

  AuditCallback audit_;
  std::filesystem::path scratch_;
  std::string secret_;

  mutable std::recursive_mutex mu_;  // every field below
  mutable std::condition_variable_any changed_;
  std::mutex write_lock_;
  std::mutex lifecycle_lock_;

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::optional<int> exit_status_;
  int stdin_fd_ = -1, stdout_fd_ = -1, stderr_fd_ = -1;
  int wake_read_ = -1, wake_write_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread reader_, drainer_, watcher_, close_task_;
  std::atomic<bool> drainer_done_{false};
  bool close_started_ = false;

  std::map<long long, std::shared_ptr<Slot>> pending_;
  std::vector<Approval> approvals_;
  std::deque<Json> events_;
  long long sequence_ = 0, serial_ = 0;
  std::size_t output_bytes_ = 0;
  // The output after the last whole line, searched for a newline up to
  // output_scanned_; the reader's own, outside mu_.
  std::string output_line_;
  std::size_t output_scanned_ = 0;
  int turn_count_ = 0, steering_attempts_ = 0;
  std::optional<std::string> thread_id_, turn_id_;
  std::string state_ = "new";
  std::optional<double> turn_deadline_;
  bool turn_starting_ = false;
  std::vector<Json> early_;
  std::map<std::string, std::string> delta_tails_;
  Json transport_;
  std::deque<TraceRow> trace_;

  QuestionRequests questions_;
};

}  // namespace vexlo::agent
