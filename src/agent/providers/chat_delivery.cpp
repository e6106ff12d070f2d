// Delivery of chat messages and follow-ups by the persistent gate: one task
// per (agent session, request id), a durable receipt reserved before the
// provider is asked, and an outcome that a retry reads rather than repeats.
#include <sys/random.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <future>
#include <utility>

#include "agent/action_service.h"
#include "agent/providers/models.h"
#include "agent/providers/persistent_gate.h"
#include "agent/store/canonical.h"
#include "common/sha256.h"
#include "common/text.h"

namespace vexlo::agent {

namespace {

constexpr const char* CHAT_UNAVAILABLE = "Chat unavailable";
constexpr const char* INVALID_REQUEST_ID = "Invalid request identity";
constexpr const char* MESSAGE_INVALID = "Message or chart context is invalid";
constexpr const char* CONNECTION_BUSY = "Chat connection is busy or expired. Reconnect before sending a new message.";
constexpr const char* REQUEST_CHANGED = "The confirmed request changed. Review it again.";
constexpr const char* INVALID_FOLLOW_UP = "Invalid follow-up";
constexpr const char* CHAT_ACCESS_REQUIRED = "Workspace chat access is required";
constexpr const char* TURN_CHANGED = "The active turn changed. Review the conversation before sending again.";
constexpr const char* FOLLOW_UP_BUDGET = "Connection follow-up budget exhausted";

bool request_id_valid(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The limit applies to the trimmed text, so a message of blanks counts as 0 and is refused, while
// surrounding blanks never push a message over the limit. Invalid UTF-8 is refused before anything
// is counted.
bool trimmed_within(const std::string& value, std::size_t limit) {
  if (!text::is_valid_utf8(value)) return false;
  const std::size_t length = text::length(text::trim(value));
  return length >= 1 && length <= limit;
}

// 16 random bytes become the 32 hex characters that request_id_valid asks for. getrandom may
// deliver fewer bytes than requested, so the loop carries on from the part already filled.
std::string random_request_id() {
  unsigned char bytes[16];
  std::size_t done = 0;
  while (done < sizeof bytes) {
    const ssize_t n = getrandom(bytes + done, sizeof bytes - done, 0);
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  return to_hex(bytes, sizeof bytes);
}

std::optional<std::string> optional_string_of(const Json& record, const char* key) {
  return record.contains(key) && record[key].is_string() ? std::optional<std::string>(record[key].get<std::string>())
                                                         : std::nullopt;
}

// A caller may pass null for "no attachments"; from here on that is the same as an empty list.
Json attachment_list(const Json& ids) { return ids.is_null() ? Json::array() : ids; }

// The ids are added only when there are some, so null and an empty list give one fingerprint:
// [text, sha] without attachments, [text, sha, [id1, id2]] with two. The list goes in as it
// stands, so the same ids in another order make a different request.
std::string fingerprint_of(Json material, const Json& ids) {
  if (ids.is_array() && !ids.empty()) material.push_back(ids);
  return sha256_hex(encoded(material));
}

// The result stays a null Json while the row has no result, so callers look at the status before
// they use it.
struct StoredReceipt {
  std::string fingerprint;
  std::string status;
  Json result;
};

// The stored receipt with its fingerprint, read under the service lock.
std::optional<StoredReceipt> stored_receipt(ActionService& service, const std::string& conversation,
                                            const std::string& request_id) {
  std::lock_guard guard(service.lock());
  SQLite::Statement q(service.db().connection(),
                      "SELECT fingerprint, status, result FROM agent_message_receipts WHERE conversation = ? AND id = ?");
  q.bind(1, conversation);
  q.bind(2, request_id);
  if (!q.executeStep()) return std::nullopt;
  StoredReceipt out{q.getColumn(0).getString(), q.getColumn(1).getString(), Json()};
  if (!q.getColumn(2).isNull()) out.result = parse_json(q.getColumn(2).getString());
  return out;
}

}  // namespace

// An explicit model choice wins; without a model string in it, the model the connection reports at
// run time is used.
ProviderInputSession PersistentUserAgentGate::input_session(const ProviderSession& connection) {
  ProviderInputSession out;
  out.model_catalog = connection.model_catalog();
  const Json choice = connection.model_choice();
  if (choice.is_object() && choice.contains("model") && choice["model"].is_string())
    out.model = choice["model"].get<std::string>();
  else
    out.model = connection.runtime_model();
  out.scratch = connection.scratch();
  return out;
}

// Finds the task already started for this request, running or finished, so a retry shares its
// outcome instead of asking the provider again. The same id with another fingerprint is refused,
// and null means no task is registered.
std::shared_ptr<PersistentUserAgentGate::DeliveryTask> PersistentUserAgentGate::joined_task(
    const DeliveryKey& key, const std::string& fingerprint) {
  std::lock_guard guard(mutex_);
  const auto it = deliveries_.find(key);
  if (it == deliveries_.end()) return nullptr;
  if (it->second->fingerprint != fingerprint) throw ActionError(DIFFERENT_MESSAGE);
  return it->second;
}

// Runs the body on a thread and returns a future that the first caller and its retries can all
// wait on. Callers hold submit_mutex_ and have reserved the receipt first, since the thread
// settles that receipt when the body ends.
std::shared_future<Json> PersistentUserAgentGate::start_task(const DeliveryKey& key, const std::string& fingerprint,
                                           std::function<Json()> body, std::function<int()> counter,
                                           const std::string& conversation_id) {
  auto task = std::make_shared<DeliveryTask>();
  task->fingerprint = fingerprint;
  auto promise = std::make_shared<std::promise<Json>>();
  task->result = promise->get_future().share();
  const std::string request_id = key.second;
  // Its own thread: no caller's departure stops it, and its failure is kept
  // in the future whether or not anyone waits.
  task->thread = std::thread([this, promise, body = std::move(body), counter = std::move(counter), conversation_id,
                              request_id] {
    // The count is taken before the body runs, as the baseline for telling a failure before the
    // provider was asked from one after it.
    const int before = counter();
    try {
      Json result = body();
      // The receipt is settled before the promise, so whoever wakes from the future finds the
      // accepted result already stored. If storing throws, waiters get that error instead of the
      // result.
      conversations_.accepted(conversation_id, request_id, result);
      promise->set_value(std::move(result));
    } catch (...) {
      // An unmoved counter proves the provider was never asked; otherwise the
      // receipt stays "submitting" and nothing is resent.
      try {
        if (counter() == before) conversations_.not_sent(conversation_id, request_id);
      } catch (...) {
      }
      // A failure while marking the receipt is swallowed above, so the promise is still settled
      // and waiters receive the body's own error.
      promise->set_exception(std::current_exception());
    }
  });
  std::lock_guard guard(mutex_);
  deliveries_[key] = task;
  return task->result;
}

// Answers what became of a request without sending anything. An accepted receipt is final and
// returned at once; otherwise a request still under way in the live entry is reported as pending,
// and failing that the stored receipt is returned as it is.
Json PersistentUserAgentGate::message_receipt(const std::string& session_id, const std::string& owner,
                                              const std::string& request_id) {
  std::string workspace;
  {
    std::lock_guard guard(service_.lock());
    workspace = service_.require(session_id, owner, std::nullopt).workspace;
  }
  if (!request_id_valid(request_id)) throw ActionError(INVALID_REQUEST_ID);
  const std::string id = conversation_record(session_id)["id"].get<std::string>();
  Json receipt = conversations_.receipt(workspace, request_id, id);
  if (receipt["status"] == "accepted") return receipt;
  if (const std::shared_ptr<GateEntry> held = entry(session_id)) {
    std::lock_guard guard(entries_mutex_);
    const auto found = held->message_requests.find(request_id);
    if (found != held->message_requests.end() &&
        found->second.task.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      return Json{{"status", "pending"}};
  }
  return receipt;
}

Json PersistentUserAgentGate::submit_message(const std::string& session_id, const std::string& owner,
                                             const std::string& text, const std::string& context_sha,
                                             const std::optional<std::string>& request_id,
                                             const Json& attachment_ids) {
  // Without an id from the caller a fresh one is made, so such a message can't be matched with an
  // earlier attempt.
  const std::string rid = request_id ? *request_id : random_request_id();
  service_.require(session_id, owner, std::nullopt);
  const std::shared_ptr<GateEntry> held = owned_entry(session_id, owner);
  if (!held) throw ActionError(CHAT_UNAVAILABLE);
  if (!request_id_valid(rid)) throw ActionError(INVALID_REQUEST_ID);
  std::string confirmed_sha;
  std::optional<std::string> user_prompt;
  {
    std::lock_guard guard(entries_mutex_);
    confirmed_sha = held->context_sha256;
    user_prompt = held->user_prompt;
  }
  // The context hash must equal the one held in the entry, so a message written against another
  // context is refused before anything is bound or reserved.
  if (context_sha != confirmed_sha || !trimmed_within(text, CHAT_PROMPT_CHARACTERS))
    throw ActionError(MESSAGE_INVALID);
  const std::string id = conversation_record(session_id)["id"].get<std::string>();
  const Json ids = attachment_list(attachment_ids);
  attachments_.bind(id, rid, ids);
  const std::string fingerprint = fingerprint_of(Json::array({text, context_sha}), ids);
  const DeliveryKey key{session_id, rid};

  // Held from the task lookup until the new task is registered; two identical requests arriving
  // together would otherwise both find no task and both go on to send.
  std::unique_lock submitting(submit_mutex_);
  if (const std::shared_ptr<DeliveryTask> running = joined_task(key, fingerprint)) {
    // Released before waiting, so a slow delivery doesn't hold up other submissions.
    submitting.unlock();
    return running->result.get();
  }
  const std::shared_ptr<ProviderSession> connection = held->adapter;
  ProviderSession& adapter = *connection;
  require_chat_connection(adapter, clock_());
  // Built before the receipt is reserved, so an attachment that can't be delivered refuses the
  // message without leaving a reservation behind.
  const Json inputs = attachments_.provider_inputs(attachments_.rows(id, ids), input_session(adapter));
  const std::optional<double> deadline = adapter.launch_deadline();
  // A new message needs an idle connection with turns left and time remaining; a connection
  // without a deadline counts as expired.
  if (adapter.state() != "ready" || adapter.turn_id() || adapter.turn_starting() ||
      adapter.turn_count() >= adapter.maximum_turns() || !deadline || clock_() >= *deadline)
    throw ActionError(CONNECTION_BUSY);
  // The first turn must carry exactly the prompt held in the entry. Other text passes only as a
  // retry of a request already accepted, which gets its stored result and starts no turn.
  if (adapter.turn_count() == 0 && (!user_prompt || text != *user_prompt)) {
    const std::optional<StoredReceipt> stored = stored_receipt(service_, id, rid);
    if (stored && stored->fingerprint == fingerprint && stored->status == "accepted") return stored->result;
    throw ActionError(REQUEST_CHANGED);
  }
  // A value here is the outcome of an earlier attempt and ends the call; without one the receipt
  // is now reserved and the task may start.
  if (std::optional<Json> result = conversations_.reserve(id, rid, fingerprint, text)) return *result;

  // Captures the connection by shared pointer, so the session outlives the entry if that lets go
  // of it while the task runs. The model choice saved with the conversation is applied just before
  // sending.
  auto body = [this, connection, session_id, owner, text, context_sha, rid, inputs, id]() -> Json {
    const Json stored = conversations_.model_choice(id);
    if (stored.is_object()) {
      const ModelChoice choice = choose_model(connection->model_catalog(), optional_string_of(stored, "model"),
                                              optional_string_of(stored, "effort"));
      connection->set_model_choice(choice.to_json());
    }
    // The qualified name calls the base class directly; a plain call would come back to this
    // method, inside the very task it is meant to carry out.
    return UserAgentGate::submit_message(session_id, owner, text, context_sha, rid, inputs);
  };
  auto counter = [connection] { return connection->turn_count(); };
  // Registered before the lock goes, so an identical retry joins it.
  const std::shared_future<Json> result = start_task(key, fingerprint, std::move(body), std::move(counter), id);
  submitting.unlock();
  // Rethrows the task's exception, so the first caller and a joined retry see the same failure.
  return result.get();
}

Json PersistentUserAgentGate::submit_steering(const std::string& session_id, const std::string& owner,
                                              const std::string& text, const std::string& expected_turn,
                                              const std::string& request_id, const Json& attachment_ids) {
  Session* record = nullptr;
  {
    std::lock_guard guard(service_.lock());
    record = &service_.require(session_id, owner, std::nullopt);
  }
  const std::shared_ptr<GateEntry> held = owned_entry(session_id, owner);
  if (!held) throw ActionError(CHAT_UNAVAILABLE);
  if (!trimmed_within(text, CHAT_PROMPT_CHARACTERS) || !request_id_valid(request_id))
    throw ActionError(INVALID_FOLLOW_UP);
  const std::string id = conversation_record(session_id)["id"].get<std::string>();
  const Json ids = attachment_list(attachment_ids);
  attachments_.bind(id, request_id, ids);
  // The "steer" tag keeps follow-ups apart from messages: ["steer", text, turn] against [text,
  // sha]. Both kinds share the task map, so an id used for one can't be joined as the other.
  const std::string fingerprint = fingerprint_of(Json::array({"steer", text, expected_turn}), ids);
  const DeliveryKey key{session_id, request_id};

  std::unique_lock submitting(submit_mutex_);
  if (const std::shared_ptr<DeliveryTask> running = joined_task(key, fingerprint)) {
    submitting.unlock();
    return running->result.get();
  }
  const std::shared_ptr<ProviderSession> connection = held->adapter;
  bool consumed = false;
  {
    std::lock_guard guard(entries_mutex_);
    consumed = held->consent && held->consent->consumed;
  }
  bool trusted = false;
  {
    std::lock_guard guard(service_.lock());
    trusted = service_.workspace_trusted(*record);
  }
  // A running turn isn't enough for a follow-up: workspace trust, the connection's admission and a
  // consumed consent are each required again.
  if (!trusted || !connection->admission() || !consumed) throw ActionError(CHAT_ACCESS_REQUIRED);
  // Looked up before the turn is checked, so a retry of an accepted follow-up still gets its
  // result after that turn has ended.
  if (const std::optional<StoredReceipt> stored = stored_receipt(service_, id, request_id)) {
    if (stored->fingerprint != fingerprint) throw ActionError(DIFFERENT_MESSAGE);
    if (stored->status == "accepted") return stored->result;
  }
  // The follow-up is tied to the turn the caller saw. With no active turn the id is empty and
  // never equals the expected one, so that is refused too.
  if (connection->state() != "running" || connection->turn_starting() || connection->turn_id() != expected_turn)
    throw ActionError(TURN_CHANGED);
  if (connection->steering_attempts() >= CHAT_MAXIMUM_FOLLOW_UPS) throw ActionError(FOLLOW_UP_BUDGET);
  const Json inputs = attachments_.provider_inputs(attachments_.rows(id, ids), input_session(*connection));
  if (std::optional<Json> result = conversations_.reserve(id, request_id, fingerprint, text)) return *result;

  auto body = [connection, text, expected_turn, request_id, inputs]() -> Json {
    return connection->steer(text, expected_turn, request_id, inputs);
  };
  // A follow-up joins the running turn, so the attempts made to steer, not the turns, show whether
  // the provider was asked.
  auto counter = [connection] { return connection->steering_attempts(); };
  const std::shared_future<Json> result = start_task(key, fingerprint, std::move(body), std::move(counter), id);
  submitting.unlock();
  return result.get();
}

}  // namespace vexlo::agent
