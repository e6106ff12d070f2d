#pragma once
// Whether an agent program may be launched for one agent session. Per session
// the gate holds at most one prepared launch: a provider session built for an
// exact prompt, whose plan digest fixes what will run, and, once the owner
// acted, one consent for that digest. The consent is issued at most once per
// prepared launch, lives at most 300 s on the monotonic clock and is spent by
// the provider session's own start, never here. Nothing is persisted: a
// restart drops every prepared launch and consent.
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/providers/clock.h"
#include "agent/providers/codex_plan.h"
#include "agent/providers/codex_validation.h"
#include "agent/providers/phase_budget.h"
#include "agent/providers/transport.h"
#include "agent/errors.h"
#include "common/json.h"

namespace vexlo::agent {

class ActionService;
class CodexPersonalAdapter;
struct CodexSessionOptions;

inline constexpr double CONSENT_MAXIMUM_SECONDS = 300;
inline constexpr double CONSENT_DEFAULT_SECONDS = 120;
inline constexpr std::size_t PROMPT_MAXIMUM_CHARACTERS = 32000;
inline constexpr double UNLIMITED_SESSION_SECONDS = 90;  // reported without phase limits

// What the gates read and set of one running connection to an agent program.
class ProviderSession {
 public:
  virtual ~ProviderSession() = default;

  virtual std::string plan_digest() const = 0;
  // The chat gate chains its context and bounds into the digest the consent names.
  virtual void set_plan_digest(std::string digest) = 0;
  virtual std::optional<PhaseLimits> phase_limits() const = 0;
  // "new", "starting", "ready", "running", "closing", "closed".
  virtual std::string state() const = 0;
  virtual std::optional<Json> admission() const = 0;
  virtual bool prompt_attempted() const = 0;
  virtual std::optional<std::string> runtime_model() const = 0;
  virtual int turn_count() const = 0;
  virtual int maximum_turns() const = 0;
  virtual std::optional<std::string> turn_id() const = 0;
  virtual bool turn_starting() const = 0;
  virtual std::optional<double> launch_deadline() const = 0;  // monotonic seconds, set by the start
  virtual std::string phase() const = 0;                      // "not-started" before any start
  virtual std::string approved_prompt() const = 0;
  virtual void set_approved_prompt(std::string prompt) = 0;
  virtual Json startup_timings() const = 0;  // an object, empty before the start
  virtual Json request_trace() const = 0;    // a list
  virtual void set_audit(AuditCallback audit) = 0;
  virtual void set_approval_waiting(std::function<bool()> waiting) = 0;
  virtual void set_chat_scope(bool chat_scope, int maximum_turns) = 0;

  // Spends the consent against the plan digest before anything launches.
  virtual Json start(SessionConsent* consent) = 0;
  virtual Json prompt(const std::string& text, const Json& extra_inputs) = 0;
  virtual void close(const std::string& reason) = 0;

  // Read and set by the persistent conversations gate; a session kind without
  // saved conversations keeps these defaults.
  virtual Json model_catalog() const { return Json::array(); }
  virtual Json model_choice() const { return Json(); }  // {model, effort} in force, or null
  // The choice of the connection's next turn.
  virtual void set_model_choice(const Json& /*choice*/) {}
  virtual void configure_conversation(const std::string& /*identity*/, const std::optional<std::string>& /*thread*/,
                                      const std::optional<std::string>& /*state_scope*/) {}
  virtual void configure_model(const std::optional<std::string>& /*model*/,
                               const std::optional<std::string>& /*effort*/) {}
  virtual std::optional<std::string> conversation_identity() const { return std::nullopt; }
  virtual std::optional<std::string> resume_thread_id() const { return std::nullopt; }
  virtual std::optional<std::string> thread_id() const { return std::nullopt; }
  // Absent counts as signed in.
  virtual std::optional<bool> auth_ready() const { return std::nullopt; }
  virtual bool metadata_ready() const { return false; }
  virtual bool has_process() const { return false; }
  virtual std::optional<double> transport_started() const { return std::nullopt; }  // monotonic seconds
  virtual std::vector<std::string> startup_diagnostics() const { return {}; }
  virtual Json snapshot() const { return Json::object(); }
  virtual void set_conversation_events(std::function<void(const Json& event)> /*sink*/) {}
  // Proves the client and loads its model catalogue without a thread or a turn.
  virtual Json start_metadata(SessionConsent* /*consent*/) {
    throw ActionError("Connection preparation unavailable for this provider");
  }
  virtual int steering_attempts() const { return 0; }
  virtual Json steer(const std::string& /*text*/, const std::string& /*expected_turn*/,
                     const std::string& /*request_id*/, const Json& /*extra_inputs*/) {
    throw ActionError("Follow-ups are unavailable on this connection");
  }
  virtual std::filesystem::path scratch() const { return {}; }
};

// The arguments every provider session is built with.
struct ProviderSessionArgs {
  std::filesystem::path root;
  std::filesystem::path bundle;
  std::string url;
  std::string sid;
  std::string capability;
  LayerInventory inventories;
  std::string prompt;
  AuditCallback audit;
  std::optional<PhaseLimits> phase_limits;  // only when the caller gave them
  MonotonicClock clock;
};

using ProviderSessionFactory = std::function<std::shared_ptr<ProviderSession>(const ProviderSessionArgs&)>;

// The Codex app-server session as a provider session.
class CodexProviderSession final : public ProviderSession {
 public:
  explicit CodexProviderSession(std::unique_ptr<CodexPersonalAdapter> adapter);
  ~CodexProviderSession() override;

  CodexPersonalAdapter& codex() noexcept { return *adapter_; }

  std::string plan_digest() const override;
  void set_plan_digest(std::string digest) override;
  std::optional<PhaseLimits> phase_limits() const override;
  std::string state() const override;
  std::optional<Json> admission() const override;
  bool prompt_attempted() const override;
  std::optional<std::string> runtime_model() const override;
  int turn_count() const override;
  int maximum_turns() const override;
  std::optional<std::string> turn_id() const override;
  bool turn_starting() const override;
  std::optional<double> launch_deadline() const override;
  std::string phase() const override;
  std::string approved_prompt() const override;
  void set_approved_prompt(std::string prompt) override;
  Json startup_timings() const override;
  Json request_trace() const override;
  void set_audit(AuditCallback audit) override;
  void set_approval_waiting(std::function<bool()> waiting) override;
  void set_chat_scope(bool chat_scope, int maximum_turns) override;
  Json start(SessionConsent* consent) override;
  Json prompt(const std::string& text, const Json& extra_inputs) override;
  void close(const std::string& reason) override;

  Json model_catalog() const override;
  Json model_choice() const override;
  void set_model_choice(const Json& choice) override;
  void configure_conversation(const std::string& identity, const std::optional<std::string>& thread,
                              const std::optional<std::string>& state_scope) override;
  void configure_model(const std::optional<std::string>& model, const std::optional<std::string>& effort) override;
  std::optional<std::string> conversation_identity() const override;
  std::optional<std::string> resume_thread_id() const override;
  std::optional<std::string> thread_id() const override;
  std::optional<bool> auth_ready() const override;
  bool metadata_ready() const override;
  bool has_process() const override;
  std::optional<double> transport_started() const override;
  std::vector<std::string> startup_diagnostics() const override;
  Json snapshot() const override;
  void set_conversation_events(std::function<void(const Json& event)> sink) override;
  Json start_metadata(SessionConsent* consent) override;
  // Every follow-up handed to the session counts: a refusal cannot show
  // whether the request was already written, so it is never taken as unsent.
  int steering_attempts() const override { return steering_attempts_.load(); }
  Json steer(const std::string& text, const std::string& expected_turn, const std::string& request_id,
             const Json& extra_inputs) override;
  std::filesystem::path scratch() const override;

 private:
  std::atomic<int> steering_attempts_{0};
  std::unique_ptr<CodexPersonalAdapter> adapter_;
  mutable std::mutex configured_mutex_;
  std::optional<std::string> identity_, resume_thread_;
};

// A session's options from the gate's arguments, for every session factory.
CodexSessionOptions session_options(const ProviderSessionArgs& args);

// The default factory: a Codex app-server session on the gate's clock.
ProviderSessionFactory codex_session_factory();

// A reviewed plan that prepares a session without a prompt of the owner's.
struct ReviewedTemplate {
  LayerInventory inventories;
  std::string prompt;
};

// One request of a chat's ledger: the fingerprint of its message and the
// delivery, which runs to its end whoever waits for it.
struct MessageRequest {
  std::string fingerprint;
  std::shared_future<Json> task;
};

struct GateEntry {
  std::string owner;
  std::shared_ptr<ProviderSession> adapter;
  std::shared_ptr<SessionConsent> consent;  // once authorised
  // Added by the chat gate.
  std::optional<std::string> user_prompt;
  std::shared_ptr<std::mutex> chat_lock;
  std::string context_sha256;
  std::map<std::string, MessageRequest> message_requests;
};

struct GateOptions {
  std::filesystem::path root;              // provider sessions make their connection folders here
  std::filesystem::path bundle;            // the agent bundle
  std::string url;                         // the server's loopback origin
  ProviderSessionFactory adapter_factory;  // Codex sessions when empty
  std::optional<ReviewedTemplate> review_template;
  MonotonicClock clock;  // steady when empty
};

struct PrepareOptions {
  AuditCallback audit;
  std::optional<PhaseLimits> phase_limits;
  std::shared_ptr<ProviderSession> prepared_adapter;
  ProviderSessionFactory adapter_factory;
};

class NativeSessionGate {
 public:
  NativeSessionGate(ActionService& service, GateOptions options);
  virtual ~NativeSessionGate();
  NativeSessionGate(const NativeSessionGate&) = delete;
  NativeSessionGate& operator=(const NativeSessionGate&) = delete;

  // {planDigest, prompt, maximumSeconds, maximumTurns}.
  virtual Json prepare(const std::string& session_id, const std::string& owner, const std::string& capability,
                       const LayerInventory& inventories, const std::string& prompt, PrepareOptions options = {});
  // The status, after preparing the reviewed template when nothing is prepared.
  Json prepare_review(const std::string& session_id, const std::string& owner, const std::string& capability,
                      const Json& target = Json());
  void authorize(const std::string& session_id, const std::string& owner, const std::string& evidence,
                 const std::string& plan_digest, double expires_in = CONSENT_DEFAULT_SECONDS);
  virtual Json status(const std::string& session_id, const std::string& owner);
  // The provider session with its consent while the consent is live.
  std::pair<std::shared_ptr<ProviderSession>, std::shared_ptr<SessionConsent>> take(const std::string& session_id,
                                                                                    const std::string& owner,
                                                                                    AuditCallback audit);
  // Drops the entry and waits for its provider session to close.
  virtual void revoke(const std::string& session_id);

  ActionService& service() noexcept { return service_; }
  double now() const { return clock_(); }

 protected:
  // Closes every entry's connection and drops the entries; the destructors
  // of the gate and its subclasses call it first.
  void close_entries();
  // The entry of the session, or null.
  std::shared_ptr<GateEntry> entry(const std::string& session_id) const;
  // The entry when it belongs to the owner, or null.
  std::shared_ptr<GateEntry> owned_entry(const std::string& session_id, const std::string& owner) const;
  // The launch gate's record for an owned entry (null: none).
  Json base_status(const std::shared_ptr<GateEntry>& entry) const;
  void write_audit(const std::string& session_id, const std::string& event, const Json& detail);

  ActionService& service_;
  GateOptions options_;
  MonotonicClock clock_;
  mutable std::mutex entries_mutex_;  // the map only; entries are shared with running deliveries
  std::map<std::string, std::shared_ptr<GateEntry>> entries_;
};

// The total seconds of the limits, or 90 without them.
double maximum_seconds(const std::optional<PhaseLimits>& limits);

}  // namespace vexlo::agent
