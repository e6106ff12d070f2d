#pragma once
// One owner-approved session with the installed Codex client in app-server
// mode, on the child-process transport. It starts only under a one-use
// consent bound to its plan digest and, before any prompt, proves the pinned
// executables, the client's identity and version, its effective
// configuration, managed policy and account, the model catalogue, the
// thread's settings and the live tool catalogue. Only fixed labels of those
// proofs leave the session; the replies themselves never do.
//
// A metadata-only start proves the client and lists its models without a
// thread; a later full start then reuses that child (a warm start).
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/providers/codex_plan.h"
#include "agent/providers/codex_validation.h"
#include "agent/providers/discovery.h"
#include "agent/providers/phase_budget.h"
#include "agent/providers/transport.h"

namespace vexlo::agent {

inline constexpr const char* CODEX_PROFILE = "codex-0.153.4";
inline constexpr double CODEX_INITIALIZE_SECONDS = 30;
inline constexpr double CODEX_SESSION_SECONDS = 90;
inline constexpr std::size_t STDERR_SCAN_TAIL = 256;

// The user's home with links resolved, and the client's own state home under
// it; both resolved once per process.
const std::filesystem::path& codex_user_home();
const std::filesystem::path& codex_client_home();
// The wrapper and native executables of `codex_paths`, resolved once per process.
const std::pair<std::filesystem::path, std::filesystem::path>& codex_executables();

using ConversationEventSink = std::function<void(const Json& event)>;

struct CodexSessionOptions {
  std::filesystem::path root;
  std::filesystem::path bundle;
  std::string url;
  std::string sid;
  std::string capability;
  LayerInventory inventories;  // the client's configuration layers, whose servers the plan disables
  std::string prompt;                // the approved prompt
  AuditCallback audit;
  std::optional<std::filesystem::path> frozen_mcp_executable;  // the workbench itself when absent
  std::optional<PhaseLimits> phase_limits;
  MonotonicClock clock;
  // This process's own when absent.
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> executables;
  std::optional<Pins> pins;
  // The ChatGPT backend the plan pins; the deployment's when absent.
  std::optional<std::string> chatgpt_base_url;
};

class CodexPersonalAdapter : public CodexReviewAdapter {
 public:
  explicit CodexPersonalAdapter(CodexSessionOptions options);
  ~CodexPersonalAdapter() override;

  virtual void configure_conversation(const std::string& identity,
                                      const std::optional<std::string>& thread = std::nullopt,
                                      const std::optional<std::string>& state_scope = std::nullopt);
  void configure_model(const std::optional<std::string>& model, const std::optional<std::string>& effort);

  // A null consent is refused. Returns the snapshot.
  virtual Json start(SessionConsent* consent, bool initialize_only = false, bool metadata_only = false);
  Json prompt(const std::string& text, const Json& extra_inputs = Json::array()) override;
  virtual Json check_runtime();

  void emit(const std::string& kind, Json fields) override;
  Json snapshot() const override;
  void handle(const Json& message) override;
  void close(const std::string& reason = "closed by owner") override;

  const std::string& plan_digest() const noexcept { return plan_digest_; }
  const NativeReviewPlan& plan() const noexcept { return plan_; }
  const Json& expected() const noexcept { return expected_; }
  std::string phase() const;
  std::string session_connection_id() const { return connection_id_; }
  std::vector<std::string> startup_diagnostics() const;
  std::vector<std::string> startup_diagnostic_fields() const;
  const Json& admission_diagnostics() const noexcept { return admission_diagnostics_; }
  const Json& config_facts() const noexcept { return config_facts_; }
  const std::optional<std::filesystem::path>& provider_state_home() const noexcept { return provider_state_home_; }

  // Set by the chat gates.
  void set_conversation_events(ConversationEventSink sink);
  void set_approval_waiting(std::function<bool()> waiting);
  void set_chat_scope(bool chat_scope, int maximum_turns);
  void set_approved_prompt(std::string prompt);

  // Read and set by the launch gates.
  void set_plan_digest(std::string digest);
  std::optional<PhaseLimits> phase_limits() const;
  std::optional<Json> admission() const;
  bool prompt_attempted() const;
  std::optional<std::string> runtime_model() const;
  std::string approved_prompt() const;
  std::optional<double> launch_deadline() const;
  // When the child's transport started (monotonic seconds), once launched.
  std::optional<double> transport_started() const;
  // Whether the client reported a signed-in account; a client that reports
  // none gives nothing, which the gates count as signed in.
  virtual std::optional<bool> auth_ready() const { return std::nullopt; }
  int maximum_turns() const;
  Json startup_timings() const;
  using CodexReviewAdapter::turn_count;
  using CodexReviewAdapter::turn_starting;

 protected:
  void watch() override;
  void drain_stderr() override;
  // Starts the child of the plan (after the state set-up of a conversation
  // with a state home).
  virtual void spawn();

 // The state below is shared with the session of the other client, which
 // replaces the launch, the turn and the frames but keeps these.
 protected:
  void build_plan();
  void compute_digest(const std::optional<std::string>& conversation);
  void set_phase(const std::string& phase);
  void record_timing(const std::string& key, double since);
  void fail_admission(double started);
  void admit(double started, bool warm, const Json& runtime);
  void scan_stderr(const std::string& text, bool final_pass);
  bool idle_locked() const;

  std::string connection_id_;
  std::filesystem::path bundle_path_;
  std::string origin_, session_id_, capability_;
  LayerInventory inventories_;
  std::optional<std::filesystem::path> frozen_mcp_executable_;
  std::pair<std::filesystem::path, std::filesystem::path> executables_;
  Pins pins_;
  std::optional<std::string> chatgpt_base_url_;
  NativeReviewPlan plan_;
  Json expected_;
  std::string approved_prompt_;
  std::optional<PhaseLimits> phase_limits_;
  std::unique_ptr<PhaseBudget> phase_budget_;
  std::function<bool()> approval_waiting_ = [] { return false; };
  bool turn_completed_ = false;
  std::string plan_digest_;
  std::optional<Json> admission_;
  std::optional<std::string> runtime_model_;
  std::optional<std::string> requested_model_, requested_effort_;
  Json model_catalog_ = Json::array();
  std::string phase_ = "not-started";
  bool prompt_attempted_ = false, chat_scope_ = false, admitting_turn_ = false;
  Json turn_timings_ = Json::array();
  Json startup_timings_ = Json::object();
  bool startup_reused_ = false;
  std::optional<double> launch_deadline_;
  std::set<std::string> startup_diagnostics_, startup_diagnostic_fields_;
  std::vector<std::string> scan_fields_;
  Json admission_diagnostics_ = Json::array();
  Json config_facts_ = Json::object();
  std::optional<std::string> resume_thread_id_, conversation_identity_;
  bool metadata_ready_ = false;
  ConversationEventSink conversation_events_;
  std::optional<std::filesystem::path> provider_state_home_;
};

}  // namespace vexlo::agent
