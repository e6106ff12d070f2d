/*
 * Serves an agent session's provider over HTTP: saved conversations and attachments, the
 * connection itself, turns, questions, permissions and a live event stream. Handlers validate
 * input, have the action service check the owner, and send slow gate or session calls to the
 * blocking pool so that the event loop stays free. Connecting, listing models and deleting a
 * conversation take turns through one start lock that is held across awaits, while mutex_ only
 * covers short looks at the maps of sessions and start tasks. Closing a session stops its provider
 * first, waits for an unfinished start, then withdraws the session's open work.
 */
#include "http/routes/provider_routes.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <stdexcept>
#include <set>
#include <utility>
#include <vector>

#include "agent/action_service.h"
#include "agent/errors.h"
#include "agent/providers/chat_gate.h"
#include "agent/providers/codex_session.h"
#include "agent/providers/persistent_gate.h"
#include "foundation/request_model.h"
#include "foundation/server/task_runner.h"
#include "http/application.h"
#include "http/body_reader.h"
#include "http/errors.h"
#include "http/route_models.h"
#include "http/router.h"
#include "http/routes/research_support.h"
#include "research/records.h"

namespace vexlo::http {

namespace asio = boost::asio;
using agent::ActionError;
using agent::ProviderSession;
using foundation::ValidatedModel;
using research::flag;
using research::integer;
using research::Kind;
using research::list;
using research::mapping;
using research::record;
using research::Strict;
using research::text;

namespace {

// Refusal texts that the code below throws as ActionError. PROVIDER_STOPPED is the exception:
// stop_work hands it to the workflow as the reason why a waiting step ended.
constexpr const char* CONNECT_FIRST = "Connect an authorized provider first";
constexpr const char* CONVERSATIONS_UNAVAILABLE = "Persistent conversations unavailable";
constexpr const char* ROUTE_DISABLED = "Native Codex route is disabled";
constexpr const char* USER_ROUTE_UNAVAILABLE = "User-driven route unavailable";
constexpr const char* CHAT_ROUTE_UNAVAILABLE = "Chat route unavailable";
constexpr const char* STEER_NEEDS_SAVED = "Saved chat required for steering";
constexpr const char* ACCESS_UNAVAILABLE = "Workspace access unavailable";
constexpr const char* CHANGE_PROVIDER = "Close the session before changing provider";
constexpr const char* PROCESS_BUDGET = "Two-provider process budget exhausted";
constexpr const char* SEPARATE_CONVERSATION = "Start a separate conversation to change provider";
constexpr const char* FIXTURE_DISABLED = "Protocol fixture is not enabled in this native app";
constexpr const char* STARTUP_CANCELLED = "Provider startup cancelled";
constexpr const char* CLOSE_BEFORE_NEW = "Close the current session before starting a new conversation";
constexpr const char* CLOSE_BEFORE_SELECT = "Close the current session before changing conversations";
constexpr const char* CLOSE_OTHER_WINDOWS = "Close this chat in other Vexlo windows before deleting it.";
constexpr const char* CLOSE_BEFORE_DELETE = "Close the current session before deleting this chat.";
constexpr const char* WAIT_CLOSING = "Wait for this chat to finish closing before deleting it.";
constexpr const char* PROVIDER_STOPPED = "Provider stopped before permission was decided.";
// It has no id line, so a browser's EventSource keeps the last event id it had.
constexpr const char* RESET_FRAME = "event: reset\ndata: {}\n\n";
// In an event stream a line that starts with a colon is a comment: it shows traffic on the
// connection without raising an event in the client.
constexpr const char* KEEPALIVE_FRAME = ": keepalive\n\n";
constexpr const char* CAPABILITY_PATTERN = "^.{32,128}$";
// Exactly 32 lowercase hex digits. Conversation ids are held to the same form in selection_body.
constexpr const char* REQUEST_ID_PATTERN = "^[a-f0-9]{32}$";
// 64 lowercase hex digits, the length of a SHA-256 digest in hex.
constexpr const char* DIGEST_PATTERN = "^[0-9a-f]{64}$";

// ---- the body models ----

research::StrictField capability() { return text("capability").length(32, 128).require(); }

// The upload route also reads this body under ATTACHMENT_UPLOAD_MAX_BYTES, so raising the content
// bound alone may change nothing: both limits apply.
const Strict& upload_body() {
  static const Strict model{"AttachmentUpload",
                            {text("name").length(1, 160).require(), text("content").length(1, 5'600'000).require()}};
  return model;
}
// The fixture name passes validation on purpose of the code path in connect, which answers it with
// a message of its own instead of a validation error.
const Strict& connect_body() {
  static const Strict model{"Connect",
                            {text("provider").choice({"codex-fixture", "codex", "claude"}).require(), capability()}};
  return model;
}
// A chartTarget that is absent or null reaches the gate as null in both cases.
const Strict& plan_body() {
  static const Strict model{"PlanRequest",
                            {text("chartTarget").at_most(512).or_null().with_default(nullptr), capability()}};
  return model;
}
// The timeframe runs from one minute (60000 ms) to 30 days: 30 x 86400000 = 2592000000 ms. With up
// to 10000 candles this is the largest part of a user plan, which is why that route has its own
// byte limit.
const Strict& user_context_body() {
  static const Strict model{"UserContext",
                            {text("target").at_most(512).or_null().with_default(nullptr),
                             list("candles").of(Kind::Mapping).at_most(10000),
                             integer("timeframeMs").range(60000, 2592000000.0).with_default(60000),
                             text("draft").at_most(100000).with_default(""), mapping("strategy")}};
  return model;
}
const Strict& user_plan_body() {
  static const Strict model{"UserPlan",
                            {capability(), text("prompt").length(1, 24000).require(),
                             record("context", user_context_body()).require()}};
  return model;
}
// Workspace access is false unless the client asks for it, so leaving the field out never requests
// it.
const Strict& user_confirm_body() {
  static const Strict model{"UserConfirm",
                            {capability(), text("planDigest").pattern(DIGEST_PATTERN).require(),
                             flag("workspaceAccess").with_default(false)}};
  return model;
}
// The requestId may be left out here, and then reaches the gate as an empty optional. Steering and
// saved submissions require one.
const Strict& chat_message_body() {
  static const Strict model{"ChatMessage",
                            {list("attachments").of(Kind::Text).at_most(4),
                             text("requestId").pattern(REQUEST_ID_PATTERN).or_null().with_default(nullptr),
                             text("text").length(1, 24000).require(),
                             text("contextSha256").pattern(DIGEST_PATTERN).require()}};
  return model;
}
const Strict& prompt_body() {
  static const Strict model{"Prompt", {text("text").length(1, 32000).require()}};
  return model;
}
// The client names the turn it means to steer, and the gate receives that name with the text.
const Strict& steer_body() {
  static const Strict model{"Steer",
                            {list("attachments").of(Kind::Text).at_most(4),
                             text("requestId").pattern(REQUEST_ID_PATTERN).require(),
                             text("expectedTurnId").length(1, 128).require(), text("text").length(1, 24000).require()}};
  return model;
}
const Strict& question_body() {
  static const Strict model{"QuestionAnswer", {mapping("answers").of(Kind::Text).at_most(3),
                                               flag("skip").with_default(false)}};
  return model;
}
// There is no approving choice: this route can turn a provider's permission request down but
// cannot grant it.
const Strict& provider_decision_body() {
  static const Strict model{"ProviderDecision", {text("decision").choice({"decline", "cancel"}).require()}};
  return model;
}
const Strict& selection_body() {
  static const Strict model{"ConversationSelection", {text("conversationId").pattern(REQUEST_ID_PATTERN).require()}};
  return model;
}
const Strict& model_metadata_body() {
  static const Strict model{"ModelMetadata", {capability()}};
  return model;
}
// One letter or digit followed by at most 127 further characters, so a name has 1 to 128
// characters and cannot begin with a dash, dot or slash.
const Strict& model_selection_body() {
  static const Strict model{"ModelSelection",
                            {text("model").pattern("^[A-Za-z0-9][A-Za-z0-9._:/-]{0,127}$").require(),
                             text("effort").at_most(12).or_null().with_default(nullptr)}};
  return model;
}
// The default is the same provider that the handler picks when no body is sent; change the two
// together.
const Strict& new_conversation_body() {
  static const Strict model{"NewConversation", {text("provider").choice({"codex", "claude"}).with_default("codex")}};
  return model;
}
// Unlike a chat message this carries no context digest, because the text is only stored and not
// sent to a provider.
const Strict& saved_submission_body() {
  static const Strict model{"SavedSubmission",
                            {list("attachments").of(Kind::Text).at_most(4),
                             text("requestId").pattern(REQUEST_ID_PATTERN).require(),
                             text("text").length(1, 24000).require()}};
  return model;
}

std::string sid_of(const Request& request) { return request.path_param("sid"); }

// Turns a validated field that may be null into an optional, so null becomes an empty optional and
// not an empty string.
std::optional<std::string> optional_text(const Json& value) {
  return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
}

// The program sessions' own controls.
class ProgramControls final : public ProviderControls {
 public:
  // The adapter must belong to the session passed with it, since holding the session is what keeps
  // the reference valid.
  ProgramControls(std::shared_ptr<ProviderSession> session, agent::CodexPersonalAdapter& adapter)
      : session_(std::move(session)), adapter_(adapter) {}
  Json events_after(long long cursor) const override { return adapter_.after(cursor); }
  Json cancel_turn() override { return adapter_.cancel(); }
  Json decide(const std::string& id, const std::string& decision) override { return adapter_.decide(id, decision); }
  Json answer(const std::string& id, const Json& answers, bool skip) override {
    return adapter_.questions().answer(id, answers, skip);
  }

 private:
  std::shared_ptr<ProviderSession> session_;  // keeps the adapter alive
  agent::CodexPersonalAdapter& adapter_;
};

// Each event as one frame, default separators and ASCII escapes.
std::string event_frame(const Json& event) {
  // The sequence doubles as the event id, so a client can name the last event it saw when it
  // reconnects. An event {"sequence": 7} becomes the line "id: 7", the line "data: {"sequence":
  // 7}" and a blank line that ends the frame. JSON escapes line breaks inside strings, so text in
  // an event cannot cut the data line short.
  JsonWriteOptions options;
  options.spaced = true;
  options.ensure_ascii = true;
  return "id: " + std::to_string(event.at("sequence").get<long long>()) + "\ndata: " + write_json(event, options) +
         "\n\n";
}

// Suspends only the calling coroutine; the executor goes on with other work. Fractions of a second
// are kept down to a microsecond, so 0.01 waits 10000 microseconds.
asio::awaitable<void> pause(double seconds) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::microseconds(static_cast<long long>(seconds * 1e6)));
  co_await timer.async_wait(asio::use_awaitable);
}

// The event stream of one provider session (see the events route).
class EventStream final : public ResponseStream {
 public:
  // `gone`: the client has left or the server is stopping.
  EventStream(std::function<Json(long long)> read, std::function<std::string()> state, std::function<bool()> gone,
              agent::MonotonicClock clock, double poll, long long cursor)
      : read_(std::move(read)), state_(std::move(state)), gone_(std::move(gone)), clock_(std::move(clock)),
        poll_(poll), cursor_(cursor), idle_since_(clock_()) {}

  // Gives one chunk of output per call, and an empty optional once the stream is over. Events are
  // read before the closed state is looked at, so those already waiting when a session closes are
  // still delivered.
  asio::awaitable<std::optional<std::string>> next() override {
    while (!ended_) {
      Json events;
      try {
        // The reader repeats the owner check on each poll, so it can throw in the middle of a
        // stream. The headers have been sent by then and no error status is possible, so the
        // client gets one reset frame and the next call ends the stream.
        events = read_(cursor_);
      } catch (const ActionError&) {
        ended_ = true;
        co_return std::string(RESET_FRAME);
      }
      // Everything waiting goes out as one chunk, and the cursor follows each event. Starting from
      // cursor 4 with events 5, 6 and 7, the client gets three frames and the next read asks for
      // what comes after 7.
      if (!events.empty()) {
        std::string frames;
        for (const Json& event : events) {
          frames += event_frame(event);
          cursor_ = event.at("sequence").get<long long>();
        }
        // Real events count as traffic too, so a busy stream sends no keepalives.
        idle_since_ = clock_();
        co_return frames;
      }
      // An idle stream writes nothing for a long while: without this look it
      // would keep its connection, and a stopping server, waiting.
      if (state_() == "closed" || gone_()) {
        ended_ = true;
        break;
      }
      // The idle time starts again with each keepalive, so a quiet stream sends one per interval.
      // It may come late by about one poll pause, because the clock is only looked at between
      // pauses.
      if (clock_() - idle_since_ >= EVENT_KEEPALIVE_SECONDS) {
        idle_since_ = clock_();
        co_return std::string(KEEPALIVE_FRAME);
      }
      // Events are polled for, not pushed, so a new one can wait for about poll_ seconds before it
      // is sent.
      co_await pause(poll_);
    }
    co_return std::nullopt;
  }

 private:
  std::function<Json(long long)> read_;
  std::function<std::string()> state_;
  std::function<bool()> gone_;
  agent::MonotonicClock clock_;
  double poll_;
  // Sequence of the last event sent, or the client's starting point before any was sent.
  long long cursor_;
  double idle_since_;
  // Lets the call after a reset frame end the stream without another read.
  bool ended_ = false;
};

}  // namespace

// Finds the controls for either kind of session: one that implements ProviderControls itself, or a
// Codex program session that needs the wrapper above. Any other session, and a null pointer, gives
// null, so callers must test the result.
std::shared_ptr<ProviderControls> provider_controls(const std::shared_ptr<ProviderSession>& session) {
  // This shared_ptr points at the controls but shares ownership of the session, so holding the
  // controls keeps the session alive without a second owner count.
  if (auto* own = dynamic_cast<ProviderControls*>(session.get())) return std::shared_ptr<ProviderControls>(session, own);
  if (auto* program = dynamic_cast<agent::CodexProviderSession*>(session.get()))
    return std::make_shared<ProgramControls>(session, program->codex());
  return nullptr;
}

// ---- ProviderAPI ----

ProviderAPI::ProviderAPI(AgentAPI& api, ProviderRouteOptions options) : api_(api), options_(std::move(options)) {
  // Event streams call the clock at once when they are built, so it must not be left empty.
  if (!options_.clock) options_.clock = agent::steady_seconds;
  // The same gate is viewed as two narrower types, and either pointer is null when the gate does
  // not offer that interface. Neither owns anything: options_.gate keeps the object alive, so
  // these are valid only while it is held.
  chat_ = dynamic_cast<agent::UserAgentGate*>(options_.gate.get());
  persistent_ = dynamic_cast<agent::PersistentUserAgentGate*>(options_.gate.get());
  api_.attach_providers(this);
  // The callback holds the shared flag and not this object, so it can still run after the API has
  // been destroyed.
  api_.application().on_stopping([ended = streams_ended_] { *ended = true; });
}

ProviderAPI::~ProviderAPI() {
  // Detaches only if this object is still the registered one, so a successor that was attached in
  // the meantime stays in place.
  if (api_.providers() == this) api_.attach_providers(nullptr);
}

// A start task counts until connect has removed it, even when its thread is already done. After
// that the session counts through its own state.
bool ProviderAPI::busy() const {
  std::lock_guard guard(mutex_);
  if (!start_tasks_.empty()) return true;
  for (const auto& [id, session] : adapters_)
    if (session->state() != "closed") return true;
  return false;
}

// Collects what is live for others to inspect. The maps are copied under mutex_, and the gate and
// the sessions are asked only after it is released, so the parts of the result may be from
// slightly different moments.
foundation::ProviderActivity ProviderAPI::activity() const {
  foundation::ProviderActivity out;
  // Holding shared pointers keeps the sessions alive for the reads below, even if one is closed
  // and removed from the map meanwhile.
  std::vector<std::shared_ptr<ProviderSession>> live;
  std::set<std::string> ids;
  {
    std::lock_guard guard(mutex_);
    // A wait of zero seconds only asks whether the start has ended and does not block.
    for (const auto& [id, task] : start_tasks_)
      if (task->result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) out.unfinished_start_task = true;
    for (const auto& [id, session] : adapters_) {
      live.push_back(session);
      ids.insert(id);
    }
  }
  // The gate can hold connections that are not in adapters_, so both sources are merged. The ids
  // are merged as well, because a delivery may be unfinished under either.
  if (persistent_) {
    for (const auto& connection : persistent_->process_connections()) live.push_back(connection);
    for (const std::string& id : persistent_->connected_sessions()) ids.insert(id);
    for (const std::string& id : ids)
      if (persistent_->delivering(id)) out.unfinished_delivery = true;
  }
  std::set<const ProviderSession*> seen;
  // The same session can come from both sources; comparing addresses reports it once.
  for (const auto& session : live) {
    if (!seen.insert(session.get()).second) continue;
    foundation::ProviderAdapterActivity adapter;
    adapter.state = session->state();
    adapter.has_turn_id = session->turn_id().has_value();
    adapter.starting_turn = session->turn_starting();
    out.adapters.push_back(std::move(adapter));
  }
  return out;
}

// Throws through require when the session, owner or capability does not fit. The lock is released
// on return, so the answer holds only for that moment and code that awaits afterwards has to ask
// again.
void ProviderAPI::check_owner(const std::string& session_id, const std::string& who,
                              const std::optional<std::string>& capability) {
  std::lock_guard guard(api_.service().lock());
  (void)api_.service().require(session_id, who, capability);
}

// The owner is checked before the map is searched, so a stranger does not learn whether a provider
// is connected. The session returned may already be closed: an entry stays in the map until
// close_session removes it or a later connect replaces it.
std::shared_ptr<ProviderSession> ProviderAPI::provider_of(const std::string& session_id, const std::string& who) {
  check_owner(session_id, who);
  std::lock_guard guard(mutex_);
  const auto it = adapters_.find(session_id);
  if (it == adapters_.end()) throw ActionError(CONNECT_FIRST);
  return it->second;
}

// Requires persistent_ to be set; the callers here have tested it first.
Json ProviderAPI::conversation_view(const std::string& session_id, const std::string& who) {
  return persistent_->conversation(session_id, who);
}

// A lock for coroutines: it tries, then sleeps 10 ms, so waiting never blocks the event loop. It
// is a flag and not a mutex because it is held across co_await, and a mutex must be unlocked by
// the thread that locked it. Waiters are not served in order.
asio::awaitable<void> ProviderAPI::acquire_start_lock() {
  bool expected = false;
  while (!start_locked_.compare_exchange_strong(expected, true)) {
    // A failed exchange writes the flag's present value, true, into expected. Without this reset
    // the next try would succeed while someone else holds the lock.
    expected = false;
    co_await pause(0.01);
  }
}

void ProviderAPI::release_start_lock() { start_locked_ = false; }

// Holds the start lock for a scope; take it with acquire_start_lock first.
class ProviderAPI::StartLock {
 public:
  // Takes over a lock that is already held. Build it right after acquire_start_lock, because
  // anything that throws between the two would leave the lock taken for good.
  explicit StartLock(ProviderAPI& api) : api_(api) {}
  ~StartLock() { api_.release_start_lock(); }
  // A copy would release the lock a second time, possibly while another caller holds it.
  StartLock(const StartLock&) = delete;
  StartLock& operator=(const StartLock&) = delete;

 private:
  ProviderAPI& api_;
};

// Waits without reading the result, so an exception from the start is not raised here. It comes
// out in connect, which calls get.
asio::awaitable<void> ProviderAPI::wait_start(const std::shared_ptr<StartTask>& task) {
  while (task->result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) co_await pause(0.01);
}

// Builds the function through which a provider session reports its events. It is called for the
// session's whole life and uses this object, so the API must outlive the sessions it starts.
agent::AuditCallback ProviderAPI::audit_callback(const std::string& session_id) {
  return [this, session_id](const std::string& event, const Json& detail) {
    {
      // The lock covers the audit entry only; stop_work below takes it again by itself.
      std::lock_guard guard(api_.service().lock());
      api_.service().audit(session_id, event, detail);
    }
    // A detail that is not an object, or has no status, counts as an empty status and stops
    // nothing.
    const std::string status = detail.is_object() ? detail.value("status", std::string()) : std::string();
    // A turn with status "failed" or "interrupted" withdraws the work it left behind. A turn with
    // any other status is only audited, so jobs it started go on.
    if (event == "provider.closed" || (event == "provider.turn" && (status == "interrupted" || status == "failed")))
      stop_work(session_id);
  };
}

// Withdraws what a session still has open: running jobs, undecided permissions and pending chart
// effects. It all happens under one hold of the service lock, so nobody sees a half-finished
// sweep. Entries of other sessions and those already settled are skipped, so a second call finds
// nothing new to do, and close paths do call it more than once.
void ProviderAPI::stop_work(const std::string& session_id, bool cancel_workflow) {
  agent::ActionService& service = api_.service();
  std::lock_guard guard(service.lock());
  for (auto& [id, job] : service.jobs) {
    if (job.session_id != session_id) continue;
    // Only the cancel flag is raised for a job; its recorded status is not changed here.
    const std::string status = job.record.value("status", std::string());
    if (status == "running" || status == "queued" || status == "cancelling") *job.cancel = true;
  }
  for (agent::Permission& permission : service.pending) {
    // A permission that has been decided keeps its decision; only undecided ones are denied.
    if (permission.session_id != session_id || permission.status != "pending") continue;
    permission.status = "denied";
    if (permission.workflow_step) service.workflows().cancelled(session_id, *permission.workflow_step, PROVIDER_STOPPED);
    service.audit(session_id, "permission.provider_cancelled", Json{{"id", permission.id}});
  }
  for (auto& [id, effect] : service.effects) {
    if (effect.session_id != session_id || !effect.pending()) continue;
    // The status changes first, so that effect_finished is handed an effect that is already
    // cancelled.
    effect.status = "cancelled";
    service.workflows().effect_finished(session_id, effect);
    service.audit(session_id, "chart.provider_cancelled", Json{{"id", id}});
  }
  // Of the callers here only the cancel route asks for this. After a close or a failed turn the
  // workflow is told about its steps and effects, but gets no cancel action of its own.
  if (cancel_workflow) {
    // Looked up with find because the session may have left the service by the time its provider
    // has stopped.
    const auto session = service.sessions.find(session_id);
    if (session != service.sessions.end() && session->second.workflow_id) {
      service.workflows().control(session_id,
                                  Json{{"action", "cancel"}, {"workflowId", *session->second.workflow_id}});
    }
  }
}

// Starts a provider for the session, or returns the snapshot of the one it already has. All
// refusals come before the prepared session is taken from the gate, and the start runs on its own
// thread while this coroutine waits, with the start lock held throughout.
asio::awaitable<Json> ProviderAPI::connect(const std::string& session_id, const std::string& who,
                                           const std::string& provider, const std::string& capability) {
  // This first check refuses a stranger at once instead of letting the request queue for the lock.
  check_owner(session_id, who, capability);
  co_await acquire_start_lock();
  StartLock held(*this);
  // The wait for the lock can be long, and the session or its capability may have changed
  // meanwhile, so the check is repeated.
  check_owner(session_id, who, capability);

  std::shared_ptr<ProviderSession> current;
  {
    std::lock_guard guard(mutex_);
    const auto it = adapters_.find(session_id);
    if (it != adapters_.end()) current = it->second;
  }
  // Connecting again to the same provider starts nothing and returns the present snapshot.
  // "claude" has to meet the mode "claude-personal"; a different live provider must be closed
  // first. A closed session falls through and is replaced.
  if (current && current->state() != "closed") {
    const std::string wanted = provider == "claude" ? "claude-personal" : "codex-personal";
    const Json snapshot = current->snapshot();
    if (snapshot.value("mode", std::string()) != wanted) throw ActionError(CHANGE_PROVIDER);
    co_return snapshot;
  }

  // The connecting session's own prepared provider session does not count.
  const std::shared_ptr<ProviderSession> candidate = persistent_ ? persistent_->prepared(session_id) : nullptr;
  // A set of addresses, because one session can be both in adapters_ and among the gate's
  // connections and must use up only one place.
  std::set<const ProviderSession*> live;
  {
    std::lock_guard guard(mutex_);
    for (const auto& [id, session] : adapters_)
      if (session->state() != "closed") live.insert(session.get());
  }
  if (persistent_) {
    for (const auto& connection : persistent_->process_connections()) live.insert(connection.get());
  }
  // Without a prepared session the candidate is null and nothing is removed.
  live.erase(candidate.get());
  // The session about to start is not in the set, so a count equal to the budget already leaves no
  // room for it.
  if (live.size() >= agent::PROVIDER_PROCESS_BUDGET) throw ActionError(PROCESS_BUDGET);

  if (provider == "codex-fixture") throw ActionError(FIXTURE_DISABLED);
  if (chat_ == nullptr) throw ActionError(ROUTE_DISABLED);
  if (persistent_) {
    // A saved conversation belongs to one provider, so changing provider needs a new conversation
    // and not just a new connection.
    const std::string conversation = persistent_->conversation_record(session_id)["id"].get<std::string>();
    if (persistent_->conversations().provider(conversation) != provider) throw ActionError(SEPARATE_CONVERSATION);
  }
  // Taken only after the checks above, so a refused connect leaves the prepared session and its
  // consent with the gate for another try.
  auto [session, consent] = chat_->take(session_id, who, audit_callback(session_id));

  auto task = std::make_shared<StartTask>();
  task->session = session;
  // start blocks, so it gets a thread of its own. The future is shared because connect, cancel and
  // close_session may all wait on the same start. The last holder of a std::async result blocks
  // until its thread ends, which is why the waiters go through wait_start before letting the task
  // go.
  task->result = std::async(std::launch::async, [session, consent] { return session->start(consent.get()); }).share();
  {
    // Both entries are made before the first wait, so cancel and close_session can find a start
    // that is still under way.
    std::lock_guard guard(mutex_);
    adapters_[session_id] = session;
    start_tasks_[session_id] = task;
  }
  co_await wait_start(task);
  {
    std::lock_guard guard(mutex_);
    const auto it = start_tasks_.find(session_id);
    // Only this call's own task is removed; a different one under the same id is left alone.
    if (it != start_tasks_.end() && it->second == task) start_tasks_.erase(it);
  }
  // Tested before get: a start that was closed under way may well end in an exception, and the
  // client should hear that it was cancelled rather than see that error.
  if (task->cancelled->load()) throw ActionError(STARTUP_CANCELLED);
  try {
    (void)task->result.get();
  } catch (...) {
    // The session is still in adapters_, so it is closed here before the error goes on to the
    // client.
    session->close("startup failed");
    throw;
  }
  co_return session->snapshot();
}

// Stops whatever the provider is doing: a start that has not finished is closed, then the current
// turn is cancelled. The session stays in the map, so this is not a disconnect.
asio::awaitable<Json> ProviderAPI::cancel(const std::string& session_id, const std::string& who) {
  const std::shared_ptr<ProviderSession> session = provider_of(session_id, who);
  std::shared_ptr<StartTask> task;
  {
    std::lock_guard guard(mutex_);
    const auto it = start_tasks_.find(session_id);
    if (it != start_tasks_.end()) task = it->second;
  }
  Json answer;
  if (task && task->result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    // A start cannot be interrupted but by closing what it starts.
    *task->cancelled = true;
    // The close runs on the pool because it may block, and it has to come before wait_start, which
    // would otherwise wait for the start to end by itself.
    auto stop = [session] { session->close("startup cancelled"); };
    co_await foundation::run_blocking(api_.application().blocking_pool(), std::move(stop));
    co_await wait_start(task);
  }
  const std::shared_ptr<ProviderControls> controls = provider_controls(session);
  if (controls) {
    auto turn = [controls] { return controls->cancel_turn(); };
    answer = co_await foundation::run_blocking(api_.application().blocking_pool(), std::move(turn));
  } else {
    // A session without controls has no turn that could be cancelled here, but its open work is
    // still withdrawn below.
    answer = Json{{"cancelled", false}};
  }
  // Comes after the turn is cancelled, so that jobs and permissions the provider asked for up to
  // that point are caught as well.
  stop_work(session_id, true);
  co_return answer;
}

// Deletes a saved conversation, and when it was the one on show, binds the session to the
// replacement the store returns. Repeating the request is allowed and is answered from the stored
// receipt.
asio::awaitable<Json> ProviderAPI::delete_conversation(const std::string& session_id, const std::string& who,
                                                       const std::string& conversation_id) {
  // With the start lock held, no connect can start a provider on the conversation while it is
  // being deleted.
  co_await acquire_start_lock();
  StartLock held(*this);
  if (persistent_ == nullptr) throw ActionError(CONVERSATIONS_UNAVAILABLE);
  agent::ActionService& service = api_.service();
  // Held to the end of the function, so that the checks and the deletion are one step for other
  // users of the service. No co_await may be added below, because the coroutine could then hold
  // the lock while suspended.
  std::lock_guard guard(service.lock());
  const std::string workspace = service.require(session_id, who, std::nullopt).workspace;
  agent::ConversationStore& store = persistent_->conversations();
  // A retry finds the receipt instead of an error about a missing conversation. If deleting A led
  // to B, the retry returns B's view while the session still shows B, and null once the user has
  // moved on to C.
  if (const std::optional<Json> receipt = store.deletion_receipt(workspace, conversation_id)) {
    const Json replacement = receipt->is_object() ? receipt->value("replacement", Json()) : Json();
    const std::string current = persistent_->conversation_record(session_id)["id"].get<std::string>();
    const bool shown = replacement.is_string() && replacement.get<std::string>() == current;
    co_return Json{{"deleted", conversation_id}, {"conversation", shown ? conversation_view(session_id, who) : Json()}};
  }
  (void)store.record(workspace, conversation_id);
  const std::string current = persistent_->conversation_record(session_id)["id"].get<std::string>();
  // The gate may still list sessions that the service no longer has; those must not block the
  // deletion.
  std::vector<std::string> bound;
  for (const std::string& other : persistent_->bound_sessions(conversation_id))
    if (service.sessions.count(other) != 0) bound.push_back(other);
  // The three passes fix which refusal wins: another window first, then an open connection, then a
  // delivery still in progress. After the first pass only the asking session can be left in the
  // list.
  for (const std::string& other : bound)
    if (other != session_id) throw ActionError(CLOSE_OTHER_WINDOWS);
  for (const std::string& other : bound)
    if (persistent_->connected(other)) throw ActionError(CLOSE_BEFORE_DELETE);
  for (const std::string& other : bound)
    if (persistent_->delivering(other)) throw ActionError(WAIT_CLOSING);
  // The last argument tells the store whether the session is showing this conversation. A result
  // that is not an object means there is nothing to switch to, and the client gets null for the
  // conversation.
  const Json replacement = store.delete_conversation(workspace, conversation_id, conversation_id == current);
  if (replacement.is_object()) {
    (void)persistent_->bind_conversation(session_id, replacement.at("id").get<std::string>());
    co_return Json{{"deleted", conversation_id}, {"conversation", conversation_view(session_id, who)}};
  }
  co_return Json{{"deleted", conversation_id}, {"conversation", nullptr}};
}

// Disconnects a session in a fixed order: remove it from the map, close the provider, wait for its
// start, withdraw its work, revoke it at the gate. The id is taken by value because the coroutine
// uses it after several awaits, when the caller's string might be gone. A session with no provider
// skips the closing steps.
asio::awaitable<void> ProviderAPI::close_session(std::string session_id) {
  std::shared_ptr<StartTask> task;
  std::shared_ptr<ProviderSession> session;
  {
    std::lock_guard guard(mutex_);
    if (const auto it = start_tasks_.find(session_id); it != start_tasks_.end()) task = it->second;
    if (const auto it = adapters_.find(session_id); it != adapters_.end()) {
      session = it->second;
      // Removed before the slow close begins, so requests that arrive meanwhile are told to
      // connect first instead of reaching a session that is going down.
      adapters_.erase(it);
    }
  }
  if (task && task->result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    *task->cancelled = true;
    // The map may have lost the session to an earlier close while its start still runs; the task
    // keeps its own reference, so it can still be closed.
    if (!session) session = task->session;
  }
  if (session) {
    auto stop = [session] { session->close("closed by owner"); };
    co_await foundation::run_blocking(api_.application().blocking_pool(), std::move(stop));
  }
  if (task) co_await wait_start(task);
  // Only now can the provider add no more work, so the sweep waits until the close and the start
  // are over.
  stop_work(session_id);
  // The gate is optional. The job holds its own shared pointer, so the gate lives until the revoke
  // has run.
  if (options_.gate) {
    auto revoke = [gate = options_.gate, session_id] { gate->revoke(session_id); };
    co_await foundation::run_blocking(api_.application().blocking_pool(), std::move(revoke));
  }
}

// Closes all sessions at shutdown, one after another. The streams are told to end first, since an
// open stream would otherwise hold its connection until its session closes.
asio::awaitable<void> ProviderAPI::close() {
  end_streams();
  // The ids are copied because close_session takes mutex_ and erases from the map itself. A set is
  // used since the gate's connected sessions can repeat ids found there.
  std::set<std::string> ids;
  {
    std::lock_guard guard(mutex_);
    for (const auto& [id, session] : adapters_) ids.insert(id);
  }
  if (persistent_) {
    for (const std::string& id : persistent_->connected_sessions()) ids.insert(id);
  }
  for (const std::string& id : ids) co_await close_session(id);
}

// Registers the routes below the agent session prefix. The handlers keep this object and
// references to the service and the pool, so all three must live as long as the router serves
// requests.
void ProviderAPI::include_routes(Router& router) {
  const std::string prefix = std::string(AGENT_ROUTE_PREFIX) + "/sessions/{sid}";
  agent::ActionService& service = api_.service();
  asio::thread_pool& pool = api_.application().blocking_pool();

  // The conversations check: the owner's session and a gate with saved conversations.
  auto conversations = [this](const Request& request) -> agent::PersistentUserAgentGate& {
    const std::string who = owner(request);
    check_owner(sid_of(request), who);
    if (persistent_ == nullptr) throw ActionError(CONVERSATIONS_UNAVAILABLE);
    return *persistent_;
  };

  router.add(
      {"GET"}, prefix + "/conversation",
      [this, conversations](Request& request) -> asio::awaitable<Response> {
        (void)conversations(request);
        co_return json_response(conversation_view(sid_of(request), owner(request)));
      },
      "provider_conversation");

  router.add(
      {"POST"}, prefix + "/attachments",
      [this, conversations, &pool](Request& request) -> asio::awaitable<Response> {
        // Checked before the body is read, so a large upload from someone who does not own the
        // session is refused without being taken in.
        agent::PersistentUserAgentGate& gate = conversations(request);
        const ValidatedModel b = co_await body(request, upload_body().spec(), ATTACHMENT_UPLOAD_MAX_BYTES);
        // The conversation is fixed now; if the session switches while the upload is on the pool,
        // the file still goes to the one it was sent for.
        const std::string conversation = gate.conversation_record(sid_of(request))["id"].get<std::string>();
        auto upload = [&gate, conversation, name = b["name"].get<std::string>(),
                       content = b["content"].get<std::string>()] {
          return gate.attachments().upload(conversation, name, content);
        };
        const Json metadata = co_await foundation::run_blocking(pool, std::move(upload));
        co_return json_response(metadata);
      },
      "provider_attachment_upload");

  router.add(
      {"GET"}, prefix + "/attachments/{aid}",
      [conversations](Request& request) -> asio::awaitable<Response> {
        agent::PersistentUserAgentGate& gate = conversations(request);
        const std::string conversation = gate.conversation_record(sid_of(request))["id"].get<std::string>();
        // The lookup is given the session's own conversation along with the id, so the id by
        // itself does not select a file.
        const std::vector<agent::AttachmentRow> rows =
            gate.attachments().rows(conversation, Json::array({request.path_param("aid")}));
        Response response;
        response.body = rows.at(0).data;
        // The bytes come from an upload. nosniff makes the browser keep to the stored type instead
        // of guessing one from the content, and no-store keeps the file out of caches.
        response.headers = {{"content-type", rows.at(0).mime},
                            {"cache-control", "no-store"},
                            {"x-content-type-options", "nosniff"}};
        co_return response;
      },
      "provider_attachment");

  router.add(
      {"GET"}, prefix + "/attachments/{aid}/text",
      [conversations](Request& request) -> asio::awaitable<Response> {
        agent::PersistentUserAgentGate& gate = conversations(request);
        const std::string conversation = gate.conversation_record(sid_of(request))["id"].get<std::string>();
        const std::vector<agent::AttachmentRow> rows =
            gate.attachments().rows(conversation, Json::array({request.path_param("aid")}));
        const agent::AttachmentRow& row = rows.at(0);
        // Stored text wins; a plain text file falls back to its own bytes; any other type gives an
        // empty string and no error.
        std::string out;
        if (row.text) {
          out = *row.text;
        } else if (row.mime == "text/plain") {
          out = row.data;
          // Drops a UTF-8 byte order mark, which would otherwise show up as an invisible first
          // character. The bytes EF BB BF 68 69 become "hi".
          if (out.rfind("\xEF\xBB\xBF", 0) == 0) out.erase(0, 3);
        }
        co_return json_response(Json{{"text", out}});
      },
      "provider_attachment_text");

  router.add(
      {"GET"}, prefix + "/conversations",
      [&service, conversations](Request& request) -> asio::awaitable<Response> {
        agent::PersistentUserAgentGate& gate = conversations(request);
        std::string workspace;
        {
          // The lock is needed only to read the workspace from the service and is released before
          // the listing.
          std::lock_guard guard(service.lock());
          workspace = service.require(sid_of(request), owner(request), std::nullopt).workspace;
        }
        co_return json_response(Json{{"conversations", gate.conversations().listing(workspace)}});
      },
      "provider_conversations");

  router.add(
      {"DELETE"}, prefix + "/conversations/{cid}",
      [this](Request& request) -> asio::awaitable<Response> {
        // No separate conversations check here: delete_conversation tests the owner and the gate
        // itself, once it holds the locks.
        const std::string who = owner(request);
        co_return json_response(co_await delete_conversation(sid_of(request), who, request.path_param("cid")));
      },
      "provider_conversation_delete");

  router.add(
      {"POST"}, prefix + "/conversation/messages",
      [&service, conversations](Request& request) -> asio::awaitable<Response> {
        const ValidatedModel b = co_await body(request, saved_submission_body().spec());
        agent::PersistentUserAgentGate& gate = conversations(request);
        const std::string conversation = gate.conversation_record(sid_of(request))["id"].get<std::string>();
        const std::string request_id = b["requestId"].get<std::string>();
        {
          // Attachments are bound before the text is staged, under one hold of the lock. If the
          // binding throws, no text is saved with files missing.
          std::lock_guard guard(service.lock());
          gate.attachments().bind(conversation, request_id, b["attachments"]);
          gate.conversations().stage(conversation, request_id, b["text"].get<std::string>());
        }
        co_return json_response(Json{{"saved", true}, {"sent", false}});
      },
      "provider_conversation_stage");

  router.add(
      {"POST"}, prefix + "/conversation/new",
      [this, &service, conversations](Request& request) -> asio::awaitable<Response> {
        agent::PersistentUserAgentGate& gate = conversations(request);
        const std::string sid = sid_of(request);
        // A live provider is tied to the conversation it was started for, so the session has to be
        // disconnected before it moves to another.
        if (gate.connected(sid)) throw ActionError(CLOSE_BEFORE_NEW);
        // The body is optional. It is read only when a content-length header is present and is not
        // "0"; otherwise the provider is codex.
        const std::optional<std::string> length = request.header("content-length");
        std::string provider = "codex";
        if (length && *length != "0") {
          const ValidatedModel b = co_await body(request, new_conversation_body().spec());
          provider = b["provider"].get<std::string>();
        }
        std::string workspace;
        {
          std::lock_guard guard(service.lock());
          workspace = service.require(sid, owner(request), std::nullopt).workspace;
        }
        const Json made = gate.conversations().new_conversation(workspace, provider);
        (void)gate.bind_conversation(sid, made.at("id").get<std::string>());
        co_return json_response(conversation_view(sid, owner(request)));
      },
      "provider_conversation_new");

  router.add(
      {"POST"}, prefix + "/conversation/select",
      [this, &service, conversations](Request& request) -> asio::awaitable<Response> {
        const ValidatedModel b = co_await body(request, selection_body().spec());
        agent::PersistentUserAgentGate& gate = conversations(request);
        const std::string sid = sid_of(request);
        if (gate.connected(sid)) throw ActionError(CLOSE_BEFORE_SELECT);
        const std::string id = b["conversationId"].get<std::string>();
        {
          // The id is looked up in the session's own workspace first. If that throws, the binding
          // below is not reached and the session keeps its conversation.
          std::lock_guard guard(service.lock());
          const std::string workspace = service.require(sid, owner(request), std::nullopt).workspace;
          (void)gate.conversations().select(workspace, id);
        }
        (void)gate.bind_conversation(sid, id);
        co_return json_response(conversation_view(sid, owner(request)));
      },
      "provider_conversation_select");

  router.add(
      {"POST"}, prefix + "/provider/models",
      [this, conversations, &pool](Request& request) -> asio::awaitable<Response> {
        const ValidatedModel b = co_await body(request, model_metadata_body().spec());
        agent::PersistentUserAgentGate& gate = conversations(request);
        // Held until the gate has answered, so no connect can count or take provider sessions
        // while models are being loaded.
        co_await acquire_start_lock();
        StartLock held(*this);
        auto load = [&gate, sid = sid_of(request), who = owner(request), capability = b["capability"].get<std::string>()] {
          return gate.models(sid, who, capability);
        };
        const Json models = co_await foundation::run_blocking(pool, std::move(load));
        co_return json_response(models);
      },
      "provider_models");

  router.add(
      {"POST"}, prefix + "/conversation/model",
      [conversations](Request& request) -> asio::awaitable<Response> {
        const ValidatedModel b = co_await body(request, model_selection_body().spec());
        agent::PersistentUserAgentGate& gate = conversations(request);
        // A null effort is passed as an empty optional, which is not the same as an empty string.
        co_return json_response(gate.select_model(sid_of(request), owner(request), b["model"].get<std::string>(),
                                                  optional_text(b["effort"])));
      },
      "provider_model_select");

  router.add(
      {"GET"}, prefix + "/provider/admission",
      [this](Request& request) -> asio::awaitable<Response> {
        const std::string who = owner(request);
        check_owner(sid_of(request), who);
        // A missing gate is a normal answer here, not an error: the client gets false for each
        // readiness flag and a reason it can show.
        if (!options_.gate) {
          co_return json_response(Json{{"routeAvailable", false},
                                       {"testAuthorized", false},
                                       {"runtimeReady", false},
                                       {"reason", "Real provider route not configured"}});
        }
        co_return json_response(options_.gate->status(sid_of(request), who));
      },
      "provider_admission");

  router.add(
      {"POST"}, prefix + "/provider/plan",
      [this, &pool](Request& request) -> asio::awaitable<Response> {
        const ValidatedModel b = co_await body(request, plan_body().spec());
        const std::string who = owner(request);
        check_owner(sid_of(request), who, b["capability"].get<std::string>());
        if (!options_.gate) throw ActionError(ROUTE_DISABLED);
        auto prepare = [gate = options_.gate, sid = sid_of(request), who, capability = b["capability"].get<std::string>(),
                        target = b["chartTarget"]] { return gate->prepare_review(sid, who, capability, target); };
        const Json status = co_await foundation::run_blocking(pool, std::move(prepare));
        co_return json_response(status);
      },
      "provider_plan");

  router.add(
      {"POST"}, prefix + "/provider/user-plan",
      [this, &pool](Request& request) -> asio::awaitable<Response> {
        // Read under a limit of its own, since the context may hold thousands of candles.
        const ValidatedModel b = co_await body(request, user_plan_body().spec(), USER_PLAN_MAX_BYTES);
        if (chat_ == nullptr) throw ActionError(USER_ROUTE_UNAVAILABLE);
        const std::string who = owner(request);
        check_owner(sid_of(request), who, b["capability"].get<std::string>());
        // The job runs on a pool thread after this line has passed, so it holds copies of its
        // inputs. The gate is a plain pointer and relies on this object keeping the gate alive.
        auto prepare = [gate = chat_, sid = sid_of(request), who, capability = b["capability"].get<std::string>(),
                        prompt = b["prompt"].get<std::string>(), context = b["context"]] {
          return gate->prepare_user(sid, who, capability, prompt, context);
        };
        const Json plan = co_await foundation::run_blocking(pool, std::move(prepare));
        co_return json_response(plan);
      },
      "provider_user_plan");

  router.add(
      {"POST"}, prefix + "/provider/confirm",
      [this, &pool](Request& request) -> asio::awaitable<Response> {
        const ValidatedModel b = co_await body(request, user_confirm_body().spec());
        if (chat_ == nullptr) throw ActionError(USER_ROUTE_UNAVAILABLE);
        // The digest says which plan the user agreed to, so it must be the one that came with that
        // plan.
        auto confirm = [gate = chat_, sid = sid_of(request), who = owner(request),
                        capability = b["capability"].get<std::string>(), digest = b["planDigest"].get<std::string>(),
                        access = b["workspaceAccess"].get<bool>()] {
          return gate->confirm_user(sid, who, capability, digest, access);
        };
        const Json confirmed = co_await foundation::run_blocking(pool, std::move(confirm));
        co_return json_response(confirmed);
      },
      "provider_confirm");

  router.add(
      {"DELETE"}, prefix + "/provider/workspace-access",
      [this, &service](Request& request) -> asio::awaitable<Response> {
        const std::string who = owner(request);
        const std::string sid = sid_of(request);
        check_owner(sid, who);
        if (chat_ == nullptr) throw ActionError(ACCESS_UNAVAILABLE);
        std::vector<std::string> same;
        {
          // Trust belongs to the workspace, so withdrawing it reaches each session that shares it.
          // Trust is removed first, then the ids are collected, and the slow closes follow outside
          // the lock, because close_session awaits and takes the lock itself.
          std::lock_guard guard(service.lock());
          (void)service.set_workspace_trust(sid, who, false);
          const std::string workspace = service.sessions.at(sid).workspace;
          for (const auto& [id, session] : service.sessions)
            if (session.workspace == workspace) same.push_back(id);
        }
        for (const std::string& id : same) {
          co_await close_session(id);
          {
            std::lock_guard guard(service.lock());
            // Looked up again after the await: the session may have ended meanwhile, and an
            // iterator from before the wait could be invalid.
            const auto it = service.sessions.find(id);
            if (it != service.sessions.end()) it->second.workspace_access = false;
          }
          // close_session has swept once already, but before this session's access flag was
          // cleared; this second sweep catches work opened in between.
          stop_work(id);
        }
        co_return json_response(Json{{"revoked", true}});
      },
      "provider_workspace_access_revoke");

  router.add(
      {"POST"}, prefix + "/provider",
      [this](Request& request) -> asio::awaitable<Response> {
        const ValidatedModel b = co_await body(request, connect_body().spec());
        const std::string who = owner(request);
        const Json snapshot = co_await connect(sid_of(request), who, b["provider"].get<std::string>(),
                                               b["capability"].get<std::string>());
        co_return json_response(snapshot);
      },
      "provider_connect");

  router.add(
      {"GET"}, prefix + "/provider",
      [this](Request& request) -> asio::awaitable<Response> {
        co_return json_response(provider_of(sid_of(request), owner(request))->snapshot());
      },
      "provider_snapshot");

  router.add(
      {"POST"}, prefix + "/provider/messages",
      [this, &pool](Request& request) -> asio::awaitable<Response> {
        const ValidatedModel b = co_await body(request, chat_message_body().spec());
        const std::string who = owner(request);
        (void)provider_of(sid_of(request), who);
        if (chat_ == nullptr) throw ActionError(CHAT_ROUTE_UNAVAILABLE);
        auto submit = [this, sid = sid_of(request), who, text = b["text"].get<std::string>(),
                       context = b["contextSha256"].get<std::string>(), request_id = optional_text(b["requestId"]),
                       attachments = b["attachments"]] {
          // Only the persistent gate's call takes attachments, so it is preferred whenever the
          // gate offers it.
          if (persistent_ != nullptr) {
            return persistent_->submit_message(sid, who, text, context, request_id, attachments);
          }
          return chat_->submit_message(sid, who, text, context, request_id);
        };
        const Json receipt = co_await foundation::run_blocking(pool, std::move(submit));
        co_return json_response(receipt);
      },
      "provider_message");

  router.add(
      {"GET"}, prefix + "/provider/messages/{request_id}",
      [this](Request& request) -> asio::awaitable<Response> {
        // No connected provider is needed here, so a client that lost the reply to its message can
        // still ask what became of it after a disconnect.
        if (chat_ == nullptr) throw ActionError(CHAT_ROUTE_UNAVAILABLE);
        const std::string who = owner(request);
        const std::string rid = request.path_param("request_id");
        if (persistent_ != nullptr) co_return json_response(persistent_->message_receipt(sid_of(request), who, rid));
        co_return json_response(chat_->message_receipt(sid_of(request), who, rid));
      },
      "provider_message_receipt");

  router.add(
      {"POST"}, prefix + "/provider/steer",
      [this, &pool](Request& request) -> asio::awaitable<Response> {
        const ValidatedModel b = co_await body(request, steer_body().spec());
        const std::string who = owner(request);
        (void)provider_of(sid_of(request), who);
        // Steering exists only on the persistent gate; a plain chat gate is refused.
        if (persistent_ == nullptr) throw ActionError(STEER_NEEDS_SAVED);
        auto steer = [gate = persistent_, sid = sid_of(request), who, text = b["text"].get<std::string>(),
                      turn = b["expectedTurnId"].get<std::string>(), request_id = b["requestId"].get<std::string>(),
                      attachments = b["attachments"]] {
          return gate->submit_steering(sid, who, text, turn, request_id, attachments);
        };
        const Json receipt = co_await foundation::run_blocking(pool, std::move(steer));
        co_return json_response(receipt);
      },
      "provider_steer");

  router.add(
      {"POST"}, prefix + "/provider/turns",
      [this, &pool](Request& request) -> asio::awaitable<Response> {
        const ValidatedModel b = co_await body(request, prompt_body().spec());
        const std::shared_ptr<ProviderSession> session = provider_of(sid_of(request), owner(request));
        // This prompt goes straight to the session with an empty attachment list and does not pass
        // through the gate's message calls.
        auto turn = [session, text = b["text"].get<std::string>()] { return session->prompt(text, Json::array()); };
        const Json result = co_await foundation::run_blocking(pool, std::move(turn));
        co_return json_response(result);
      },
      "provider_turn");

  router.add(
      {"POST"}, prefix + "/provider/cancel",
      [this](Request& request) -> asio::awaitable<Response> {
        const std::string who = owner(request);
        co_return json_response(co_await cancel(sid_of(request), who));
      },
      "provider_cancel");

  router.add(
      {"POST"}, prefix + "/provider/questions/{qid}",
      [this, &pool](Request& request) -> asio::awaitable<Response> {
        const ValidatedModel b = co_await body(request, question_body().spec());
        const std::shared_ptr<ProviderSession> session = provider_of(sid_of(request), owner(request));
        const std::shared_ptr<ProviderControls> controls = provider_controls(session);
        // A session type that offers no controls is answered as if no provider were connected.
        if (!controls) throw ActionError(CONNECT_FIRST);
        auto answer = [controls, qid = request.path_param("qid"), answers = b["answers"],
                       skip = b["skip"].get<bool>()] { return controls->answer(qid, answers, skip); };
        const Json result = co_await foundation::run_blocking(pool, std::move(answer));
        co_return json_response(result);
      },
      "provider_question");

  router.add(
      {"POST"}, prefix + "/provider/permissions/{pid}",
      [this, &pool](Request& request) -> asio::awaitable<Response> {
        const ValidatedModel b = co_await body(request, provider_decision_body().spec());
        const std::shared_ptr<ProviderSession> session = provider_of(sid_of(request), owner(request));
        const std::shared_ptr<ProviderControls> controls = provider_controls(session);
        if (!controls) throw ActionError(CONNECT_FIRST);
        // The decision has been narrowed by the model to "decline" or "cancel" before it gets
        // here.
        auto decide = [controls, pid = request.path_param("pid"), decision = b["decision"].get<std::string>()] {
          return controls->decide(pid, decision);
        };
        const Json result = co_await foundation::run_blocking(pool, std::move(decide));
        co_return json_response(result);
      },
      "provider_permission");

  router.add(
      {"GET"}, prefix + "/provider/transcript",
      [this, conversations](Request& request) -> asio::awaitable<Response> {
        // Needs both a connected provider and saved conversations, because the reply joins the
        // stored conversation with the provider's current snapshot.
        const std::shared_ptr<ProviderSession> session = provider_of(sid_of(request), owner(request));
        (void)conversations(request);
        co_return json_response(
            Json{{"conversation", conversation_view(sid_of(request), owner(request))}, {"provider", session->snapshot()}});
      },
      "provider_transcript");

  router.add(
      {"GET"}, prefix + "/provider/events",
      [this](Request& request) -> asio::awaitable<Response> {
        const std::string who = owner(request);
        const std::string sid = sid_of(request);
        // Without the parameter the stream starts from 0. A value of 12 asks for what follows
        // event 12, while -1 or text is refused before any session is looked up.
        const Json after = integer_query(request, "after", 0);
        if (!after.is_number_integer() || after.get<long long>() < 0)
          throw UnprocessableRequest("Invalid event cursor");
        const std::shared_ptr<ProviderSession> session = provider_of(sid, who);
        const std::shared_ptr<ProviderControls> controls = provider_controls(session);
        if (!controls) throw ActionError(CONNECT_FIRST);
        // The cursor is tried once while an ordinary error status can still be sent. After the
        // stream has begun, the same failure could only show as a reset frame.
        const long long cursor = after.get<long long>();
        (void)controls->events_after(cursor);  // an invalid cursor is an ordinary 409
        // Each read repeats the owner check; a session gone resets the stream.
        auto read = [this, controls, sid, who](long long from) {
          check_owner(sid, who);
          return controls->events_after(from);
        };
        // Holds the session itself, so its state can still be read after close_session has taken
        // it out of the map.
        auto state = [session] { return session->state(); };
        // Takes the shared flag and the probe instead of the request, because the stream goes on
        // after this handler has returned. Without a probe only the server's stopping ends it this
        // way.
        auto gone = [ended = streams_ended_, probe = request.probe()] {
          return ended->load() || (probe && probe->disconnected());
        };
        Response response = _sse_response(std::make_shared<EventStream>(
            std::move(read), std::move(state), std::move(gone), options_.clock, options_.poll_seconds, cursor));
        response.set_header("cache-control", "no-store");
        co_return response;
      },
      "provider_events");
}

std::unique_ptr<ProviderAPI> attach_provider_routes(Application& app, ProviderRouteOptions options) {
  // The cast gives null both when there is no agent API and when it is of another type, so one
  // test covers the two cases.
  auto* agent = dynamic_cast<AgentAPI*>(app.agent_api());
  if (agent == nullptr) throw std::runtime_error("Agent feature not enabled");
  auto providers = std::make_unique<ProviderAPI>(*agent, std::move(options));
  ProviderAPI* api = providers.get();
  // The routes keep a plain pointer to the new object, so the caller must hold the returned owner
  // for as long as the router can serve requests.
  app.router().prepend([api](Router& router) { api->include_routes(router); });
  return providers;
}

// Lists the body model of each route above that reads one; a name must equal the one given to
// router.add. The plain model slot is null since these are all Strict models.
std::vector<RouteModel> provider_route_models() {
  const auto strict = [](const char* route, const Strict& model) { return RouteModel{route, nullptr, &model}; };
  return {strict("provider_attachment_upload", upload_body()),
          strict("provider_conversation_stage", saved_submission_body()),
          strict("provider_conversation_new", new_conversation_body()),
          strict("provider_conversation_select", selection_body()),
          strict("provider_models", model_metadata_body()),
          strict("provider_model_select", model_selection_body()),
          strict("provider_plan", plan_body()),
          strict("provider_user_plan", user_plan_body()),
          strict("provider_confirm", user_confirm_body()),
          strict("provider_connect", connect_body()),
          strict("provider_message", chat_message_body()),
          strict("provider_steer", steer_body()),
          strict("provider_turn", prompt_body()),
          strict("provider_question", question_body()),
          strict("provider_permission", provider_decision_body())};
}

}  // namespace vexlo::http
