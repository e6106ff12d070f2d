/*
 * Keeps a provider session from being launched until its owner has approved the exact plan
 * prepared for it. The gate holds one entry per session id, and the calls come in order: prepare
 * stores a session, authorize attaches a consent that expires and is tied to the plan digest, and
 * take hands both to the launcher. Revoking an entry or destroying the gate closes the session.
 * The entries mutex guards the map and the consent in each entry. The Codex session at the top is
 * mostly a forwarding layer over its adapter, and is what the gate builds by default.
 */
#include "agent/providers/launch_gate.h"

#include <utility>
#include <vector>

#include "agent/action_service.h"
#include "agent/providers/codex_session.h"
#include "common/errors.h"
#include "common/text.h"

namespace vexlo::agent {

namespace {

constexpr const char* ALREADY_PREPARED = "Session already prepared; close it before a new approval";
constexpr const char* BOUNDED_PROMPT = "Exact bounded prompt required";
constexpr const char* NO_TEMPLATE = "No reviewed session plan configured";
constexpr const char* PREPARED_REQUIRED = "Prepared owner session required";
constexpr const char* ALREADY_ISSUED = "Session authorization already issued";
constexpr const char* EXACT_APPROVAL = "Exact named-session approval required";

// The length is measured only once the text is known to be valid UTF-8; an empty prompt is
// refused, and one of exactly the maximum length passes.
bool bounded_prompt(const std::string& prompt) {
  if (!text::is_valid_utf8(prompt)) return false;
  const std::size_t length = text::length(prompt);
  return length >= 1 && length <= PROMPT_MAXIMUM_CHARACTERS;
}

}  // namespace

// Without phase limits the plan, the audit record and the status all report the same unlimited
// constant.
double maximum_seconds(const std::optional<PhaseLimits>& limits) {
  return limits ? limits->totalSeconds : UNLIMITED_SESSION_SECONDS;
}

// ---- the Codex session ----

CodexProviderSession::CodexProviderSession(std::unique_ptr<CodexPersonalAdapter> adapter)
    : adapter_(std::move(adapter)) {
  // Refusing null here lets every other method use the adapter without a check.
  if (!adapter_) throw InvalidInputError("A provider session needs its adapter");
}

CodexProviderSession::~CodexProviderSession() = default;

std::string CodexProviderSession::plan_digest() const { return adapter_->plan_digest(); }
void CodexProviderSession::set_plan_digest(std::string digest) { adapter_->set_plan_digest(std::move(digest)); }
std::optional<PhaseLimits> CodexProviderSession::phase_limits() const { return adapter_->phase_limits(); }
std::string CodexProviderSession::state() const { return adapter_->state(); }
std::optional<Json> CodexProviderSession::admission() const { return adapter_->admission(); }
bool CodexProviderSession::prompt_attempted() const { return adapter_->prompt_attempted(); }
std::optional<std::string> CodexProviderSession::runtime_model() const { return adapter_->runtime_model(); }
int CodexProviderSession::turn_count() const { return adapter_->turn_count(); }
int CodexProviderSession::maximum_turns() const { return adapter_->maximum_turns(); }
std::optional<std::string> CodexProviderSession::turn_id() const { return adapter_->turn_id(); }
bool CodexProviderSession::turn_starting() const { return adapter_->turn_starting(); }
std::optional<double> CodexProviderSession::launch_deadline() const { return adapter_->launch_deadline(); }
std::string CodexProviderSession::phase() const { return adapter_->phase(); }
std::string CodexProviderSession::approved_prompt() const { return adapter_->approved_prompt(); }
void CodexProviderSession::set_approved_prompt(std::string prompt) { adapter_->set_approved_prompt(std::move(prompt)); }
Json CodexProviderSession::startup_timings() const { return adapter_->startup_timings(); }
// A snapshot without "requests" gives an empty array, so callers can iterate without a test.
Json CodexProviderSession::request_trace() const {
  const Json diagnostic = adapter_->diagnostic_snapshot();
  return diagnostic.contains("requests") ? diagnostic["requests"] : Json::array();
}
void CodexProviderSession::set_audit(AuditCallback audit) { adapter_->set_audit(std::move(audit)); }
void CodexProviderSession::set_approval_waiting(std::function<bool()> waiting) {
  adapter_->set_approval_waiting(std::move(waiting));
}
void CodexProviderSession::set_chat_scope(bool chat_scope, int maximum_turns) {
  adapter_->set_chat_scope(chat_scope, maximum_turns);
}
Json CodexProviderSession::start(SessionConsent* consent) { return adapter_->start(consent); }
Json CodexProviderSession::prompt(const std::string& text, const Json& extra_inputs) {
  return adapter_->prompt(text, extra_inputs);
}
void CodexProviderSession::close(const std::string& reason) { adapter_->close(reason); }

namespace {
// An absent key and a null value both give the fallback. Key test and value come from one
// snapshot, so they cannot disagree.
Json snapshot_member(const CodexPersonalAdapter& adapter, const char* key, Json fallback) {
  const Json record = adapter.snapshot();
  return record.contains(key) && !record[key].is_null() ? record[key] : fallback;
}
}  // namespace

Json CodexProviderSession::model_catalog() const { return snapshot_member(*adapter_, "models", Json::array()); }
Json CodexProviderSession::model_choice() const { return snapshot_member(*adapter_, "modelChoice", Json()); }
void CodexProviderSession::set_model_choice(const Json& choice) {
  // The app-server session fixes its choice when it starts; before that the
  // choice is part of its configuration.
  const std::string now = adapter_->state();
  // In any other state the choice is dropped without an error, so a caller that must know has to
  // look at the model choice afterwards.
  if (now != "new" && !(now == "ready" && adapter_->phase() == "metadata-only")) return;
  // A null choice leaves the configuration as it is; an object has to carry both "model" and
  // "effort" as strings.
  if (choice.is_object())
    adapter_->configure_model(choice["model"].get<std::string>(), choice["effort"].get<std::string>());
}
void CodexProviderSession::configure_conversation(const std::string& identity, const std::optional<std::string>& thread,
                                                  const std::optional<std::string>& state_scope) {
  // The adapter goes first: if it throws, the identity and thread remembered here stay as they
  // were. The state scope is passed on but not kept.
  adapter_->configure_conversation(identity, thread, state_scope);
  std::lock_guard guard(configured_mutex_);
  identity_ = identity;
  resume_thread_ = thread;
}
void CodexProviderSession::configure_model(const std::optional<std::string>& model,
                                           const std::optional<std::string>& effort) {
  adapter_->configure_model(model, effort);
}
std::optional<std::string> CodexProviderSession::conversation_identity() const {
  std::lock_guard guard(configured_mutex_);
  return identity_;
}
// This is the thread asked for at configuration, while thread_id reads the one the adapter
// currently reports; the two may differ.
std::optional<std::string> CodexProviderSession::resume_thread_id() const {
  std::lock_guard guard(configured_mutex_);
  return resume_thread_;
}
std::optional<std::string> CodexProviderSession::thread_id() const {
  const Json thread = snapshot_member(*adapter_, "threadId", Json());
  return thread.is_string() ? std::optional<std::string>(thread.get<std::string>()) : std::nullopt;
}
bool CodexProviderSession::metadata_ready() const {
  return adapter_->state() == "ready" && adapter_->phase() == "metadata-only";
}
std::optional<bool> CodexProviderSession::auth_ready() const { return adapter_->auth_ready(); }
// A child pid of zero or below counts as no process.
bool CodexProviderSession::has_process() const { return adapter_->child_pid() > 0; }
std::optional<double> CodexProviderSession::transport_started() const { return adapter_->transport_started(); }
std::vector<std::string> CodexProviderSession::startup_diagnostics() const { return adapter_->startup_diagnostics(); }
Json CodexProviderSession::snapshot() const { return adapter_->snapshot(); }
void CodexProviderSession::set_conversation_events(std::function<void(const Json& event)> sink) {
  adapter_->set_conversation_events(std::move(sink));
}
Json CodexProviderSession::start_metadata(SessionConsent* consent) { return adapter_->start(consent, false, true); }
Json CodexProviderSession::steer(const std::string& text, const std::string& expected_turn,
                                 const std::string& request_id, const Json& extra_inputs) {
  // Counted before the call, so a steer that throws is still an attempt.
  ++steering_attempts_;
  return adapter_->steer(text, expected_turn, request_id, extra_inputs);
}
std::filesystem::path CodexProviderSession::scratch() const { return adapter_->scratch(); }

CodexSessionOptions session_options(const ProviderSessionArgs& args) {
  CodexSessionOptions options;
  options.root = args.root;
  options.bundle = args.bundle;
  options.url = args.url;
  options.sid = args.sid;
  options.capability = args.capability;
  options.inventories = args.inventories;
  options.prompt = args.prompt;
  options.audit = args.audit;
  options.phase_limits = args.phase_limits;
  options.clock = args.clock;
  return options;
}

// Each call builds a new adapter owned by its session alone. The session itself is shared, because
// the gate's entry and the launcher that took it both hold it.
ProviderSessionFactory codex_session_factory() {
  return [](const ProviderSessionArgs& args) -> std::shared_ptr<ProviderSession> {
    return std::make_shared<CodexProviderSession>(std::make_unique<CodexPersonalAdapter>(session_options(args)));
  };
}

// ---- the gate ----

NativeSessionGate::NativeSessionGate(ActionService& service, GateOptions options)
    : service_(service), options_(std::move(options)), clock_(options_.clock ? options_.clock : steady_clock_source()) {
  // With this default in place, prepare has a factory even when neither the gate nor the call
  // supplied one.
  if (!options_.adapter_factory) options_.adapter_factory = codex_session_factory();
}

NativeSessionGate::~NativeSessionGate() { close_entries(); }

void NativeSessionGate::close_entries() {
  // Every connection closes before the entries (and the deliveries they hold) go.
  std::map<std::string, std::shared_ptr<GateEntry>> entries;
  {
    std::lock_guard guard(entries_mutex_);
    // Swapping the map out keeps the lock short: the closes run without it, so a slow one does not
    // block other callers. The entries are destroyed when the local map goes out of scope.
    entries.swap(entries_);
  }
  for (auto& [id, held] : entries) {
    // One failing close must not keep the rest from closing, and an exception leaving the
    // destructor, which calls this, would end the process.
    try {
      held->adapter->close("session authorization revoked");
    } catch (...) {
    }
  }
}

// Returns a shared pointer, so the entry stays alive for the caller even if it is revoked right
// after the lock is released.
std::shared_ptr<GateEntry> NativeSessionGate::entry(const std::string& session_id) const {
  std::lock_guard guard(entries_mutex_);
  const auto it = entries_.find(session_id);
  return it == entries_.end() ? nullptr : it->second;
}

std::shared_ptr<GateEntry> NativeSessionGate::owned_entry(const std::string& session_id,
                                                          const std::string& owner) const {
  auto found = entry(session_id);
  // An entry of another owner looks exactly like no entry. The owner is set before the entry
  // enters the map, so it is read here without the lock.
  return found && found->owner == owner ? found : nullptr;
}

void NativeSessionGate::write_audit(const std::string& session_id, const std::string& event, const Json& detail) {
  // The service lock is taken here after the callers have released the entries mutex; keeping the
  // two apart rules out a deadlock from opposite lock orders.
  std::lock_guard guard(service_.lock());
  service_.audit(session_id, event, detail);
}

Json NativeSessionGate::prepare(const std::string& session_id, const std::string& owner, const std::string& capability,
                                const LayerInventory& inventories, const std::string& prompt, PrepareOptions options) {
  // Owner and capability are checked in separate calls whose results are unused, so a refusal has
  // to arrive as an exception.
  service_.require(session_id, owner, std::nullopt);
  service_.require(session_id, std::nullopt, capability);
  // This early test only saves building a session for nothing. The lock is released again at once,
  // so the insertion further down is what really decides.
  if (entry(session_id)) throw ActionError(ALREADY_PREPARED);
  if (!bounded_prompt(prompt)) throw ActionError(BOUNDED_PROMPT);

  // A session supplied by the caller is used as it is: no factory runs, and the audit callback and
  // phase limits in the options are not applied to it here.
  std::shared_ptr<ProviderSession> adapter = options.prepared_adapter;
  if (!adapter) {
    // A factory given for this call takes precedence over the gate's own.
    const ProviderSessionFactory& factory =
        options.adapter_factory ? options.adapter_factory : options_.adapter_factory;
    ProviderSessionArgs args{options_.root, options_.bundle, options_.url,  session_id,           capability,
                             inventories,   prompt,          options.audit, options.phase_limits, clock_};
    adapter = factory(args);
    if (!adapter) throw ActionError("Provider session unavailable");
  }
  auto created = std::make_shared<GateEntry>();
  created->owner = owner;
  created->adapter = adapter;
  {
    std::lock_guard guard(entries_mutex_);
    // Another preparation may have won while the session was being built.
    if (!entries_.emplace(session_id, created).second) {
      adapter->close("session authorization revoked");
      throw ActionError(ALREADY_PREPARED);
    }
  }
  // Read once, so the audit record and the reply carry the same digest. The owner's approval must
  // repeat it exactly in authorize.
  const std::string digest = adapter->plan_digest();
  write_audit(session_id, "provider.plan_prepared", Json{{"planDigest", digest}});
  return Json{{"planDigest", digest},
              {"prompt", prompt},
              {"maximumSeconds", maximum_seconds(adapter->phase_limits())},
              {"maximumTurns", 1}};
}

Json NativeSessionGate::prepare_review(const std::string& session_id, const std::string& owner,
                                       const std::string& capability, const Json& /*target*/) {
  service_.require(session_id, owner, std::nullopt);
  service_.require(session_id, std::nullopt, capability);
  // Can be repeated: with an entry in place nothing is built and the current status is returned,
  // even if no template is configured.
  if (!entry(session_id)) {
    if (!options_.review_template) throw ActionError(NO_TEMPLATE);
    prepare(session_id, owner, capability, options_.review_template->inventories, options_.review_template->prompt);
  }
  return status(session_id, owner);
}

void NativeSessionGate::authorize(const std::string& session_id, const std::string& owner, const std::string& evidence,
                                  const std::string& plan_digest, double expires_in) {
  service_.require(session_id, owner, std::nullopt);
  std::shared_ptr<GateEntry> held = owned_entry(session_id, owner);
  if (!held) throw ActionError(PREPARED_REQUIRED);
  std::optional<PhaseLimits> limits;
  {
    // Testing for a consent and storing one happen under a single lock, so of two simultaneous
    // approvals only one succeeds.
    std::lock_guard guard(entries_mutex_);
    // An expired or consumed consent still counts as issued, because nothing here clears it. A
    // further approval needs the entry revoked and prepared again.
    if (held->consent) throw ActionError(ALREADY_ISSUED);
    // `!(x > 0)` also refuses NaN.
    if (evidence.empty() || plan_digest != held->adapter->plan_digest() || !(expires_in > 0) ||
        expires_in > CONSENT_MAXIMUM_SECONDS)
      throw ActionError(EXACT_APPROVAL);
    // The expiry is an instant on the gate's clock: approved at 100 for 60 seconds, it is usable
    // while the clock is below 160. The object is shared because take hands out this same one, so
    // once its holder marks it consumed, the status shows it.
    held->consent =
        std::make_shared<SessionConsent>(SessionConsent{evidence, plan_digest, clock_() + expires_in, false});
    limits = held->adapter->phase_limits();
  }
  write_audit(session_id, "provider.session_authorized",
              Json{{"planDigest", plan_digest}, {"maximumSeconds", maximum_seconds(limits)}, {"maximumTurns", 1}});
}

// Also answers for a null entry, with a complete record: no digest, phase "not-started" and the
// unlimited maximum.
Json NativeSessionGate::base_status(const std::shared_ptr<GateEntry>& held) const {
  std::shared_ptr<SessionConsent> consent;
  if (held) {
    std::lock_guard guard(entries_mutex_);
    // Only the pointer is copied under the lock; the calls into the session below run without it.
    consent = held->consent;
  }
  const ProviderSession* adapter = held ? held->adapter.get() : nullptr;
  const bool authorized = consent && !consent->consumed && clock_() < consent->expires;
  const bool admitted = adapter && adapter->admission().has_value();
  // One reading of the state serves both the readiness and the closed flag, so they cannot
  // contradict each other.
  const std::string state = adapter ? adapter->state() : "";
  // True only with a session present, since the state is empty without one; the uses of the
  // adapter guarded by this flag rely on that.
  const bool runtime_ready = (state == "ready" || state == "running") && admitted;
  // One prompt per session: once an attempt is recorded, the runtime can stay ready but no turn is
  // left.
  const bool turn_available = runtime_ready && !adapter->prompt_attempted();
  const std::optional<PhaseLimits> limits = adapter ? adapter->phase_limits() : std::nullopt;
  std::optional<std::string> model = runtime_ready ? adapter->runtime_model() : std::nullopt;

  std::string reason;
  // The most advanced stage wins, so an admitted runtime is described as such even while its
  // consent is still unused. The last text covers no entry, no approval, an expired one and a
  // consumed one alike; take reuses it as its refusal.
  if (turn_available) {
    reason = "Runtime admitted; one approved prompt available.";
  } else if (runtime_ready) {
    reason = "Approved turn submitted; no further turns authorized.";
  } else if (authorized) {
    reason = "One named session authorized; runtime admission required.";
  } else {
    reason = "No unused named-session approval. Client discovery does not authorize a launch.";
  }
  // Unknown values are sent as null, not left out. "planAvailable" tells of the configured
  // template, not of this entry, and "currentAuthVerified" simply follows the runtime's readiness.
  // The approved prompt is shown only while it can still be used, under a live consent or an open
  // turn.
  return Json{{"routeAvailable", true},
              {"planAvailable", options_.review_template.has_value()},
              {"planPrepared", adapter != nullptr},
              {"planDigest", adapter ? Json(adapter->plan_digest()) : Json()},
              {"testAuthorized", authorized},
              {"runtimeReady", runtime_ready},
              {"turnAvailable", turn_available},
              {"currentAuthVerified", runtime_ready},
              {"model", model ? Json(*model) : Json()},
              {"runtimeAdmitted", admitted},
              {"inferenceSubmitted", adapter && adapter->turn_count() > 0},
              {"sessionClosed", state == "closed"},
              {"attemptPhase", adapter ? adapter->phase() : std::string("not-started")},
              {"attemptConsumed", consent && consent->consumed},
              {"maximumSeconds", maximum_seconds(limits)},
              {"maximumTurns", 1},
              {"phaseLimits", limits ? limits->to_json() : Json()},
              {"approvedPrompt", (authorized || turn_available) ? Json(adapter->approved_prompt()) : Json()},
              {"reason", reason}};
}

Json NativeSessionGate::status(const std::string& session_id, const std::string& owner) {
  service_.require(session_id, owner, std::nullopt);
  return base_status(owned_entry(session_id, owner));
}

std::pair<std::shared_ptr<ProviderSession>, std::shared_ptr<SessionConsent>> NativeSessionGate::take(
    const std::string& session_id, const std::string& owner, AuditCallback audit) {
  // The status applies the owner check and the expiry test, so both are judged afresh at the
  // moment of launch.
  const Json record = status(session_id, owner);
  if (!record["testAuthorized"].get<bool>()) throw ActionError(record["reason"].get<std::string>());
  // Looked up again because the entry may have been revoked since the status was built.
  std::shared_ptr<GateEntry> held = owned_entry(session_id, owner);
  if (!held) throw ActionError(record["reason"].get<std::string>());
  // Set before the session is handed over, so the launcher's own calls already run with this
  // callback.
  held->adapter->set_audit(std::move(audit));
  std::lock_guard guard(entries_mutex_);
  // The consent is not marked consumed here; that is left to whoever uses it. Shared ownership
  // keeps both objects valid if the entry is revoked meanwhile.
  return {held->adapter, held->consent};
}

void NativeSessionGate::revoke(const std::string& session_id) {
  std::shared_ptr<GateEntry> removed;
  {
    std::lock_guard guard(entries_mutex_);
    const auto it = entries_.find(session_id);
    // An unknown or already revoked id is no error, so repeating the call is harmless.
    if (it == entries_.end()) return;
    // Taken out of the map under the lock, so of two concurrent revocations only one closes the
    // session. The id is free for a new preparation from here on, even if the close below throws.
    removed = std::move(it->second);
    entries_.erase(it);
  }
  // Closing first ends a delivery that still waits on the connection, so the
  // entry's ledger can go without waiting for a whole turn.
  removed->adapter->close("session authorization revoked");
}

}  // namespace vexlo::agent
