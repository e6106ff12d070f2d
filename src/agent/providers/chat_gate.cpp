/*
 * Runs an owner's chat over a launch-gated provider session: it validates the chart context,
 * composes the first prompt, ties tool calls to that context and turns messages into provider
 * turns. prepare_user comes first, then confirm_user unless the workspace is already trusted, and
 * submit_message works once the session is ready with its consent consumed. Messages with a
 * request id run on their own threads, and their futures stay in the gate entry, where
 * message_receipt polls them. The chart context and tool policy sit in the service's session under
 * its lock; the hash, prompt, consent and receipts sit in the entry under entries_mutex_. Where
 * locks nest here, the service lock is taken before entries_mutex_, and entries_mutex_ before
 * deliveries_mutex_.
 */
#include "agent/providers/chat_gate.h"

#include <chrono>
#include <cmath>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "agent/action_service.h"
#include "agent/reference/reference.h"
#include "agent/state/owner_context.h"
#include "agent/store/canonical.h"
#include "agent/tools/argument_models.h"
#include "common/sha256.h"
#include "common/text.h"

namespace vexlo::agent {

namespace {

constexpr const char* BOUNDED_REQUEST = "Enter a bounded prompt";
constexpr const char* REFRESH_NEEDS_GRANT = "Workspace access is required to refresh the chat context";
constexpr const char* WAIT_FOR_REQUEST = "Wait for the current request before changing context";
constexpr const char* WAIT_FOR_WORK = "Wait for current chart updates and research jobs";
constexpr const char* CHAT_GATE_CHAT_UNAVAILABLE = "Chat unavailable";
constexpr const char* CHAT_GATE_INVALID_REQUEST_ID = "Invalid request identity";
constexpr const char* OTHER_MESSAGE = "Request identity belongs to a different message";
constexpr const char* RECEIPT_BUDGET = "Request receipt budget reached; start a new chat";
constexpr const char* ALLOW_FIRST = "Allow the selected agent access to this chat first";
constexpr const char* ACCESS_UNAVAILABLE = "Chat access is unavailable. Check the current connection.";
constexpr const char* CONTEXT_CHANGED = "Chart context changed. Review access again.";
constexpr const char* EMPTY_MESSAGE = "Enter a message before sending";
constexpr const char* CHAT_GATE_REQUEST_CHANGED = "The confirmed request changed. Review it again.";
constexpr const char* MESSAGE_LIMIT = "Chat message limit reached. Start a new chat.";
constexpr const char* DID_NOT_FINISH = "Request did not finish starting. Check the conversation before retrying.";

// 1 to `limit` code points once trimmed.
bool chat_gate_trimmed_within(const std::string& value, std::size_t limit) {
  // Only the measurement is trimmed. Callers keep the text as given, so 24000 characters between
  // blanks pass and travel on with the blanks.
  if (!text::is_valid_utf8(value)) return false;
  const std::size_t length = text::length(text::trim(value));
  return length >= 1 && length <= limit;
}

// Uppercase hex is refused, so an id has one spelling and can serve directly as the key of the
// receipt map.
bool chat_gate_request_id_valid(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// An absent key, a stored null and a record that is not an object all come back as null, so
// callers test one case. The result is a copy.
Json member_or_null(const Json& record, const char* key) {
  return record.is_object() && record.contains(key) ? record[key] : Json();
}

bool has_target(const Json& context) {
  const Json target = member_or_null(context, "target");
  return target.is_string() && !target.get<std::string>().empty();
}

// A context without an integer step counts as one minute. A backtest asking for 60000 then matches
// such a context, and one asking for 300000 does not.
std::int64_t timeframe_of(const Json& context) {
  const Json step = member_or_null(context, "timeframeMs");
  return step.is_number_integer() ? step.get<std::int64_t>() : 60000;
}

}  // namespace

LayerInventory default_chat_inventories() { return {ConfigLayer{"user", {"computer-use", "node_repl"}}}; }

// Refuses a connection that can take no further turn, for example an idle one with 32 of 32 turns
// used, or one exactly at its deadline. A ready session with a turn running or starting passes
// whatever its budget, so the caller must deal with a busy session itself.
void require_chat_connection(const ProviderSession& session, double now) {
  const std::string state = session.state();
  if (state == "closing" || state == "closed") throw ChatReconnectRequired();
  if (state == "ready" && !session.turn_id() && !session.turn_starting()) {
    const std::optional<double> deadline = session.launch_deadline();
    if (session.turn_count() >= session.maximum_turns() || !deadline || now >= *deadline) throw ChatReconnectRequired();
  }
}

std::string canonical(const Json& value) { return encoded(value); }

ActionPolicy context_policy(std::function<Json()> read_context) {
  return [read = std::move(read_context)](std::string_view tool, const Json& arguments) -> bool {
    // A read that names no target is allowed even when the context has none; the prompt tells the
    // agent to poll this way while a chart selection loads.
    if (tool == "vexlo_v1_chart_read" && member_or_null(arguments, "target").is_null()) return true;
    if (tool == "vexlo_v1_chart_read" || tool == "vexlo_v1_chart_upsert") {
      const Json context = read();
      // has_target has to come first: it proves that the key exists before context["target"] is
      // read, and it stops a null target from matching a missing one.
      return has_target(context) && member_or_null(arguments, "target") == context["target"];
    }
    if (tool == "vexlo_v1_backtest_start") {
      const Json context = read();
      const Json candles = member_or_null(context, "candles");
      // Fewer than two candles end the check before any range is resolved, so selected_candles
      // sees only a real series.
      if (!candles.is_array() || candles.size() < 2) return false;
      const Json picked = selected_candles(context, member_or_null(arguments, "range"));
      const Json step = member_or_null(arguments, "timeframeMs");
      // The candles in the call must equal the picked ones in full, not merely lie within them,
      // and the step must be the context's own. Altered, added or dropped candles refuse the call.
      return member_or_null(arguments, "candles") == picked && step.is_number_integer() &&
             step.get<std::int64_t>() == timeframe_of(context);
    }
    // Other tools are not tied to the chart context, so this policy lets them through.
    return true;
  };
}

// Holds a fixed copy of the context, so later changes to the session's chart are not seen.
// live_policy is the variant that follows them.
ActionPolicy context_policy(Json context) {
  return context_policy([held = std::move(context)] { return held; });
}

// Nothing is inserted between the parts: the instructions end with their own newline, and the
// reference has to bring one too if the target line is to start on a fresh line. The owner's
// request comes last.
std::string compose_chat_prompt(const std::string& reference, const Json& target, const std::string& request) {
  std::string out = CHAT_INSTRUCTIONS;
  out += reference;
  out += "Selected chart target: ";
  out += target.is_string() && !target.get<std::string>().empty() ? target.get<std::string>() : std::string("none");
  out += "\nUser request:\n";
  out += request;
  return out;
}

std::string chat_bounds_text() {
  // The cast drops the fraction and keeps the digits plain; to_string on a double would print six
  // decimals and change the text, and with it every digest built on it.
  return "bounded-chat:" + std::to_string(CHAT_MAXIMUM_TURNS) +
         "-turns:" + std::to_string(static_cast<long long>(CHAT_LIMITS.totalSeconds)) + "-seconds";
}

std::string chained_plan_digest(const std::string& plan_digest, const std::string& context_sha256) {
  // Hashing the three texts together binds a confirmation to one plan, one chart context and one
  // set of bounds. A change to the turn limit or the total seconds therefore yields a different
  // digest for the same plan.
  return sha256_hex(plan_digest + context_sha256 + chat_bounds_text());
}

// ---- the gate ----

UserAgentGate::UserAgentGate(ActionService& service, GateOptions options, ChatGateOptions chat)
    : NativeSessionGate(service, std::move(options)), chat_(std::move(chat)) {}

UserAgentGate::~UserAgentGate() {
  // Deliveries call back into this object: close their connections so that
  // they end, and wait for them before anything of the gate goes.
  close_entries();
  std::vector<Delivery> running;
  {
    std::lock_guard guard(deliveries_mutex_);
    // Taking the list out under the lock lets the joins run without it. Each thread must be
    // joined, because destroying a joinable std::thread terminates the process.
    running.swap(deliveries_);
  }
  for (Delivery& d : running)
    if (d.thread.joinable()) d.thread.join();
}

std::string UserAgentGate::reference_text() const {
  return chat_.reference ? chat_.reference() : oxle_reference_prompt();
}

// Wall time serves the context check alone. Deadlines are compared with clock_, so the two must
// not be mixed.
std::int64_t UserAgentGate::now_ms() const {
  if (chat_.wall_ms) return chat_.wall_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

LayerInventory UserAgentGate::configuration_inventories(const std::string& session_id, const std::string& owner) {
  // The returned session is not used; the call is there to refuse a caller who does not own it.
  service_.require(session_id, owner, std::nullopt);
  return chat_.inventory_reader ? chat_.inventory_reader() : default_chat_inventories();
}

// Answers without throwing whether another turn fits. Unlike require_chat_connection it also
// demands an admission, and it ignores a running turn, so refresh_context tests for that
// separately.
bool UserAgentGate::chat_reusable(const ProviderSession& session) const {
  const std::optional<double> deadline = session.launch_deadline();
  return session.admission().has_value() && session.state() == "ready" &&
         session.turn_count() < session.maximum_turns() && deadline && clock_() < *deadline;
}

Json UserAgentGate::prepare_user(const std::string& session_id, const std::string& owner, const std::string& capability,
                                 const std::string& prompt, const Json& context) {
  if (!chat_gate_trimmed_within(prompt, CHAT_PROMPT_CHARACTERS)) throw ActionError(BOUNDED_REQUEST);
  // From here on only the checked form is used. The hash covers its text, and a later message must
  // carry that same hash to be delivered.
  const OwnerContext checked = validate_owner_context(context, now_ms());
  const std::string context_sha = sha256_hex(checked.text);
  // An existing entry means the chat is already prepared: only its chart context is replaced. The
  // prompt has been checked for size but is not stored; it reaches the agent through
  // submit_message.
  if (entry(session_id))
    return refresh_context(session_id, owner, capability, checked.context, context_sha, checked.candles.size());

  const std::string full = compose_chat_prompt(reference_text(), member_or_null(checked.context, "target"), prompt);
  PrepareOptions prepared;
  prepared.phase_limits = CHAT_LIMITS;
  prepare(session_id, owner, capability, configuration_inventories(session_id, owner), full, std::move(prepared));

  bool trusted = false;
  {
    std::lock_guard guard(service_.lock());
    Session& session = service_.require(session_id, owner, std::nullopt);
    session.chart_context = checked.context;
    // The policy is installed in the same locked step as the context it reads, so no other holder
    // of the service lock sees one without the other.
    session.action_policy = live_policy(session_id);
    trusted = service_.workspace_trusted(session);
  }
  std::shared_ptr<GateEntry> held = owned_entry(session_id, owner);
  if (!held) throw ActionError(CHAT_GATE_CHAT_UNAVAILABLE);
  ActionService* service = &service_;
  // Tells the adapter whether this session has a permission still waiting for the owner. The
  // callback holds the service pointer and a copy of the id rather than the gate, and takes the
  // service lock on each call.
  held->adapter->set_approval_waiting([service, session_id] {
    std::lock_guard guard(service->lock());
    for (const Permission& p : service->pending)
      if (p.session_id == session_id && p.status == "pending") return true;
    return false;
  });
  held->adapter->set_chat_scope(true, CHAT_MAXIMUM_TURNS);
  const std::string chained = chained_plan_digest(held->adapter->plan_digest(), context_sha);
  {
    std::lock_guard guard(entries_mutex_);
    held->user_prompt = prompt;
    // The chat lock doubles as the sign that preparation got this far: while it is null, deliver
    // and refresh_context both refuse.
    held->chat_lock = std::make_shared<std::mutex>();
    held->context_sha256 = context_sha;
    // The adapter must carry the chained digest before authorize is called with that same value
    // below.
    held->adapter->set_plan_digest(chained);
  }
  // On a trusted workspace the standing grant replaces the confirmation step, so the plan is
  // authorised at once, with evidence text that differs from confirm_user's.
  if (trusted) {
    {
      std::lock_guard guard(service_.lock());
      service_.require(session_id, owner, std::nullopt).workspace_access = true;
    }
    authorize(session_id, owner, OWNER_GRANT_EVIDENCE, chained, CONSENT_DEFAULT_SECONDS);
  }
  return status(session_id, owner);
}

// Looks the session up at each tool call, so a context replaced later applies without a new
// policy. Once the session is gone the context reads as null, which refuses targeted reads,
// upserts and backtests.
ActionPolicy UserAgentGate::live_policy(const std::string& session_id) {
  ActionService* service = &service_;
  return context_policy([service, session_id]() -> Json {
    std::lock_guard guard(service->lock());
    const auto it = service->sessions.find(session_id);
    return it == service->sessions.end() ? Json() : it->second.chart_context;
  });
}

// Swaps the chart of a live chat while keeping its connection, consent and used turns. As no new
// confirmation is asked for, workspace trust is required. Everything is checked before the first
// change, so a refusal leaves the old context in place.
Json UserAgentGate::refresh_context(const std::string& session_id, const std::string& owner,
                                    const std::string& capability, const Json& context, const std::string& context_sha,
                                    std::size_t candle_count) {
  // Two separate checks: the first ties the session to the owner, the second to the capability.
  service_.require(session_id, owner, std::nullopt);
  service_.require(session_id, std::nullopt, capability);
  std::shared_ptr<GateEntry> held = entry(session_id);
  bool granted = false;
  {
    std::lock_guard guard(service_.lock());
    granted = service_.workspace_trusted(service_.require(session_id, owner, std::nullopt));
  }
  if (!held || held->owner != owner || !granted) throw ActionError(REFRESH_NEEDS_GRANT);
  ProviderSession& adapter = *held->adapter;
  require_chat_connection(adapter, clock_());
  std::shared_ptr<std::mutex> chat_lock;
  {
    std::lock_guard guard(entries_mutex_);
    chat_lock = held->chat_lock;
  }
  // Holding the chat lock keeps a delivery from starting during the refresh.
  std::unique_lock<std::mutex> busy;
  // Trying rather than waiting makes a refresh fail at once while a message is being delivered,
  // instead of blocking the caller until it ends.
  if (chat_lock) busy = std::unique_lock<std::mutex>(*chat_lock, std::try_to_lock);
  // Owning the lock is not enough, since it covers just the deliver call: the adapter must also be
  // ready, with no turn running or starting, and have turns and time left.
  if (!chat_lock || !busy.owns_lock() || adapter.state() != "ready" || adapter.turn_id() || adapter.turn_starting() ||
      !chat_reusable(adapter))
    throw ActionError(WAIT_FOR_REQUEST);
  {
    // The scan and the replacement share one hold of the service lock, so work cannot be
    // registered under that lock in between and end up running against a different chart. A job
    // record without a status does not block.
    std::lock_guard guard(service_.lock());
    for (const auto& [id, job] : service_.jobs) {
      if (job.session_id != session_id) continue;
      const Json status = member_or_null(job.record, "status");
      if (status == "queued" || status == "running" || status == "cancelling") throw ActionError(WAIT_FOR_WORK);
    }
    for (const auto& [id, effect] : service_.effects)
      if (effect.session_id == session_id && effect.status == "pending") throw ActionError(WAIT_FOR_WORK);
    Session& session = service_.require(session_id, owner, std::nullopt);
    session.chart_context = context;
    session.action_policy = live_policy(session_id);
    session.market_selection.reset();
    {
      // The hash changes while the service lock is still held, together with the context it
      // describes. Code that already holds entries_mutex_ must not take the service lock, or the
      // two orders could deadlock.
      std::lock_guard entries_guard(entries_mutex_);
      held->context_sha256 = context_sha;
    }
    service_.audit(session_id, "provider.context_updated",
                   Json{{"contextSha256", context_sha}, {"candleCount", candle_count}});
  }
  busy.unlock();
  return status(session_id, owner);
}

Json UserAgentGate::confirm_user(const std::string& session_id, const std::string& owner, const std::string& capability,
                                 const std::string& plan_digest, bool workspace_access) {
  service_.require(session_id, owner, std::nullopt);
  service_.require(session_id, std::nullopt, capability);
  // Authorising comes before the trust change: if the digest is refused, the exception leaves
  // workspace trust as it was.
  authorize(session_id, owner, OWNER_CONFIRM_EVIDENCE, plan_digest, CONSENT_DEFAULT_SECONDS);
  if (workspace_access) {
    std::lock_guard guard(service_.lock());
    service_.set_workspace_trust(session_id, owner, true);
    service_.require(session_id, owner, std::nullopt).workspace_access = true;
  }
  return status(session_id, owner);
}

// With a request id, a repeat of the same message joins the first delivery and gets its result or
// its exception. Without one, the delivery runs on the caller's thread and leaves no receipt.
Json UserAgentGate::submit_message(const std::string& session_id, const std::string& owner, const std::string& text,
                                   const std::string& context_sha, const std::optional<std::string>& request_id,
                                   const Json& extra_inputs) {
  service_.require(session_id, owner, std::nullopt);
  std::shared_ptr<GateEntry> held = owned_entry(session_id, owner);
  if (!held) throw ActionError(CHAT_GATE_CHAT_UNAVAILABLE);
  if (!request_id) return deliver(session_id, owner, text, context_sha, extra_inputs);
  if (!chat_gate_request_id_valid(*request_id)) throw ActionError(CHAT_GATE_INVALID_REQUEST_ID);

  Json material = Json::array({text, context_sha});
  // Extra inputs enter the fingerprint only when present, so a retry that sends null and one that
  // sends an empty array count as the same message.
  if (extra_inputs.is_array() && !extra_inputs.empty()) material.push_back(extra_inputs);
  const std::string fingerprint = sha256_hex(canonical(material));

  // Declared outside the lock so that the wait happens after its release. The delivery needs
  // entries_mutex_ itself, and waiting with it held would deadlock.
  std::shared_future<Json> task;
  {
    // Lookup and insertion share one hold of the lock, so two simultaneous calls with one id
    // cannot start two deliveries.
    std::lock_guard guard(entries_mutex_);
    const auto found = held->message_requests.find(*request_id);
    if (found != held->message_requests.end()) {
      if (found->second.fingerprint != fingerprint) throw ActionError(OTHER_MESSAGE);
      task = found->second.task;
    } else {
      // Receipts stay after their delivery ends, failed ones included. With 32 ids stored, a 33rd
      // is refused, while repeats of the known ids still get their answer.
      if (held->message_requests.size() >= CHAT_REQUEST_LIMIT) throw ActionError(RECEIPT_BUDGET);
      // std::function needs a copyable callable and a promise can only be moved, hence the shared
      // pointer.
      auto promise = std::make_shared<std::promise<Json>>();
      task = promise->get_future().share();
      held->message_requests.emplace(*request_id, MessageRequest{fingerprint, task});
      // Everything is captured by value, because the thread may outlive the caller's arguments.
      // Only the gate is held by pointer, which its destructor covers by joining.
      start_delivery([this, promise, session_id, owner, text, context_sha, extra_inputs] {
        try {
          promise->set_value(deliver(session_id, owner, text, context_sha, extra_inputs));
        } catch (...) {
          // The error goes to whoever waits on the future. Left to escape the thread, it would
          // terminate the process.
          promise->set_exception(std::current_exception());
        }
      });
    }
  }
  // The delivery runs on its own thread: a caller that stops waiting leaves it running to its end.
  return task.get();
}

void UserAgentGate::start_delivery(std::function<void()> body) {
  std::lock_guard guard(deliveries_mutex_);
  // Reap the deliveries that ended.
  for (auto it = deliveries_.begin(); it != deliveries_.end();) {
    // The flag is set after the body has returned, so this join waits only for the thread to exit.
    // That matters because submit_message holds entries_mutex_ here, which a running body may
    // need.
    if (it->done->load()) {
      it->thread.join();
      it = deliveries_.erase(it);
    } else {
      ++it;
    }
  }
  Delivery d;
  // The thread keeps its own reference to the flag, since the Delivery is moved into the vector
  // and may be moved again as the vector grows.
  auto done = d.done;
  d.thread = std::thread([body = std::move(body), done] {
    body();
    done->store(true);
  });
  deliveries_.push_back(std::move(d));
}

Json UserAgentGate::deliver(const std::string& session_id, const std::string& owner, const std::string& text,
                            const std::string& context_sha, const Json& extra_inputs) {
  service_.require(session_id, owner, std::nullopt);
  std::shared_ptr<GateEntry> held = owned_entry(session_id, owner);
  std::shared_ptr<std::mutex> chat_lock;
  std::shared_ptr<SessionConsent> consent;
  if (held) {
    std::lock_guard guard(entries_mutex_);
    chat_lock = held->chat_lock;
  }
  if (!held || !chat_lock) throw ActionError(ALLOW_FIRST);
  // Messages queue here and go out one at a time. The connection is checked after the wait,
  // because an earlier message may have used the last turn or the deadline may have passed
  // meanwhile.
  std::lock_guard chat(*chat_lock);
  ProviderSession& adapter = *held->adapter;
  require_chat_connection(adapter, clock_());
  std::string confirmed_sha;
  std::optional<std::string> user_prompt;
  {
    // Read after the chat lock is gained, so a refresh that finished during the wait is seen: a
    // message still carrying the old hash is then refused instead of running against the new
    // chart.
    std::lock_guard guard(entries_mutex_);
    consent = held->consent;
    confirmed_sha = held->context_sha256;
    user_prompt = held->user_prompt;
  }
  const std::optional<double> deadline = adapter.launch_deadline();
  // Consent must be consumed, not just given: a plan that is authorised but not yet started is
  // refused here.
  if (!consent || !consent->consumed || !adapter.admission() || adapter.state() != "ready" || !deadline ||
      clock_() >= *deadline)
    throw ActionError(ACCESS_UNAVAILABLE);
  if (context_sha != confirmed_sha) throw ActionError(CONTEXT_CHANGED);
  if (!chat_gate_trimmed_within(text, CHAT_PROMPT_CHARACTERS)) throw ActionError(EMPTY_MESSAGE);
  const int turns = adapter.turn_count();
  // The owner's raw text is compared, not the composed prompt, and must match the prepared one
  // exactly, blanks included.
  if (turns == 0) {
    // The first turn sends the composed prompt the owner confirmed.
    if (!user_prompt || text != *user_prompt) throw ActionError(CHAT_GATE_REQUEST_CHANGED);
  } else {
    if (turns >= adapter.maximum_turns()) throw ActionError(MESSAGE_LIMIT);
    // Later turns send the message alone, without instructions or reference: it replaces the
    // approved prompt that is read back below.
    adapter.set_approved_prompt(text);
  }
  const bool extra = extra_inputs.is_array() && !extra_inputs.empty();
  return adapter.prompt(adapter.approved_prompt(), extra ? extra_inputs : Json::array());
}

Json UserAgentGate::message_receipt(const std::string& session_id, const std::string& owner,
                                    const std::string& request_id) {
  service_.require(session_id, owner, std::nullopt);
  std::shared_ptr<GateEntry> held = owned_entry(session_id, owner);
  if (!held) throw ActionError(CHAT_GATE_CHAT_UNAVAILABLE);
  std::shared_future<Json> task;
  {
    std::lock_guard guard(entries_mutex_);
    const auto found = held->message_requests.find(request_id);
    // Also the answer for a message submitted without an id, since only requests with one are
    // recorded.
    if (found == held->message_requests.end()) return Json{{"status", "unknown"}};
    task = found->second.task;
  }
  // A zero wait polls without blocking, so the receipt can be asked for while the delivery runs.
  if (task.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return Json{{"status", "pending"}};
  try {
    // get rethrows a failed delivery's exception. The receipt then carries a general text, and the
    // specific error reaches only the submit_message callers.
    return Json{{"status", "accepted"}, {"result", task.get()}};
  } catch (...) {
    return Json{{"status", "failed"}, {"error", DID_NOT_FINISH}};
  }
}

Json UserAgentGate::status(const std::string& session_id, const std::string& owner) {
  service_.require(session_id, owner, std::nullopt);
  std::shared_ptr<GateEntry> held = owned_entry(session_id, owner);
  Json record = base_status(held);
  bool trusted = false;
  Json chart_context;
  {
    std::lock_guard guard(service_.lock());
    Session& session = service_.require(session_id, owner, std::nullopt);
    trusted = service_.workspace_trusted(session);
    chart_context = session.chart_context;
  }
  record["workspaceTrusted"] = trusted;
  record["chatScope"] = true;
  record["maximumTurns"] = CHAT_MAXIMUM_TURNS;
  record["userPromptMode"] = true;
  record["planAvailable"] = false;

  std::string reason;
  // The first matching case wins, so the order matters: a closed session reports its end even if
  // it had already submitted a request.
  if (!record["planPrepared"].get<bool>()) {
    reason = "Enter a request. Confirm the exact prompt and selected context before the agent starts.";
  } else if (record["sessionClosed"].get<bool>()) {
    reason = "Request ended. Send another request to start a newly confirmed session.";
  } else if (record["inferenceSubmitted"].get<bool>()) {
    reason = "Chat connected. Changes still need your approval.";
  } else if (record["testAuthorized"].get<bool>()) {
    reason = "Request confirmed. Agent startup checks will run before sending it.";
  } else {
    reason = "Request prepared. Confirm the exact request and context to connect.";
  }
  // Trust overrides whichever text was chosen above, including the one for a chat not yet
  // prepared.
  if (trusted)
    reason = "Workspace access allowed. Routine Vexlo research actions run automatically; revoke in Agent settings.";
  record["reason"] = reason;

  // These fields exist only when the owner has an entry, so a client has to expect them to be
  // absent before preparation.
  if (held) {
    const ProviderSession& adapter = *held->adapter;
    const int remaining_turns = adapter.maximum_turns() - adapter.turn_count();
    // Before launch there is no deadline, and the full budget is reported. Afterwards the
    // remainder is rounded and floored at zero: with 0.4 seconds left it shows 0 while
    // chatReusable, which compares exact times, can still be true.
    double remaining_seconds = CHAT_LIMITS.totalSeconds;
    if (const std::optional<double> deadline = adapter.launch_deadline())
      remaining_seconds = std::max(0.0, std::nearbyint(*deadline - clock_()));
    const Json candles = member_or_null(chart_context, "candles");
    const Json draft = member_or_null(chart_context, "draft");
    std::string context_sha;
    {
      std::lock_guard guard(entries_mutex_);
      context_sha = held->context_sha256;
    }
    record["startupTimings"] = adapter.startup_timings();
    record["protocolTimings"] = adapter.request_trace();
    record["chatReusable"] = chat_reusable(adapter);
    record["remainingTurns"] = std::max(0, remaining_turns);
    record["remainingSeconds"] = static_cast<long long>(remaining_seconds);
    record["contextSummary"] = Json{{"target", member_or_null(chart_context, "target")},
                                    {"candles", candles.is_array() ? candles.size() : 0},
                                    {"draftCharacters", draft.is_string() ? text::length(draft.get<std::string>()) : 0},
                                    {"sha256", context_sha}};
  }
  return record;
}

}  // namespace vexlo::agent
