/*
 * Ties each agent session to one saved conversation and manages the provider connections that
 * serve it. The usual path is models(), which opens a metadata-only connection and caches its
 * catalogue, then select_model(), which stores a choice picked from that catalogue, then
 * prepare(), which promotes the waiting connection to the session's gate entry or has a new one
 * built. conversation_record() resolves the session's conversation along the way. mutex_ guards
 * the session maps, entries_mutex_ the gate entries and the service lock the session records; they
 * are taken one after another, not nested. revoke() and the destructor close connections before
 * they join delivery threads.
 */
#include "agent/providers/persistent_gate.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <set>
#include <thread>
#include <utility>

#include "agent/action_service.h"
#include "agent/providers/models.h"
#include "common/sha256.h"

namespace vexlo::agent {

namespace {

constexpr const char* ALLOW_MODELS = "Allow workspace access before loading account model metadata.";
constexpr const char* FINISH_FIRST = "Finish or close the current connection before preparing another";
constexpr const char* STILL_PREPARING = "Connection is still preparing";
constexpr const char* OPEN_ELSEWHERE = "This conversation is open in another session";
constexpr const char* PROCESS_BUDGET = "Two-provider process budget exhausted";
constexpr const char* ACCESS_REVOKED = "Workspace access was revoked";
constexpr const char* WAIT_CONNECTION = "Wait for the connection before changing models";
constexpr const char* CATALOG_STALE = "Refresh the model catalog before choosing";
constexpr const char* CLOSE_OTHER_WINDOW = "Close this conversation in its other window before changing models";
constexpr const char* OPEN_ELSEWHERE_RECONNECT =
    "This conversation is open in another session. Close it there before reconnecting.";
constexpr const char* CHOOSE_MODEL_FIRST =
    "Choose a model for this saved conversation before reconnecting. No request was sent.";
constexpr const char* WAIT_PREPARATION = "Wait for connection preparation";
constexpr const char* CONVERSATION_CHANGED = "Conversation changed; reconnect before sending";

// A connection that is still starting or already closed does not count, so callers that need a
// usable chat connection refuse both.
bool live(const std::string& state) { return state == "ready" || state == "running"; }

// JSON null and every other non-string value become nullopt, so prepare() can pass on a stored
// choice that has a model but a null effort.
std::optional<std::string> optional_string(const Json& value) {
  return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
}

}  // namespace

// Each part of the persistent options is moved out separately: the base takes only chat, so
// extraction and provider_factories are still intact when the members after it are initialised.
PersistentUserAgentGate::PersistentUserAgentGate(ActionService& service, GateOptions options,
                                                 PersistentGateOptions persistent)
    : UserAgentGate(service, std::move(options), std::move(persistent.chat)),
      conversations_(service),
      attachments_(service, std::move(persistent.extraction)),
      provider_factories_(std::move(persistent.provider_factories)) {}

PersistentUserAgentGate::~PersistentUserAgentGate() {
  // The connections' event sinks and the delivery tasks use the stores of
  // this object: close every connection and wait for every task first.
  std::map<std::string, std::shared_ptr<ProviderSession>> metadata;
  std::map<DeliveryKey, std::shared_ptr<DeliveryTask>> tasks;
  {
    // Both maps are emptied under the lock but closed and joined outside it, because a delivery
    // thread that needs mutex_ could never finish while this thread held it and waited.
    std::lock_guard guard(mutex_);
    metadata.swap(metadata_);
    tasks.swap(deliveries_);
  }
  for (auto& [id, connection] : metadata) {
    // A destructor must not let an exception escape, which would end the process. Catching per
    // connection also lets the remaining ones still be closed.
    try {
      connection->close("metadata access closed");
    } catch (...) {
    }
  }
  {
    std::lock_guard guard(entries_mutex_);
    for (auto& [id, held] : entries_) {
      try {
        held->adapter->close("session authorization revoked");
        // The base gates close again after the stores are gone.
        held->adapter->set_conversation_events({});
      } catch (...) {
      }
    }
  }
  // Destroying a std::thread that is still joinable terminates the process, so each one is joined
  // before the task map goes away.
  for (auto& [key, task] : tasks)
    if (task->thread.joinable()) task->thread.join();
}

// ---- bindings ----

Session& PersistentUserAgentGate::session_record(const std::string& session_id) {
  // The callers already hold the service lock and this takes it again, so that lock has to be
  // recursive. The returned reference outlives this guard, which is why the caller's own lock must
  // cover its use.
  std::lock_guard guard(service_.lock());
  const auto it = service_.sessions.find(session_id);
  if (it == service_.sessions.end()) throw SessionUnavailable("Session expired or unavailable");
  return it->second;
}

// Reads the binding, lets the store resolve it, then writes the resolved id back. For example, an
// unbound session passes nullopt, the store answers with c7, and c7 is kept in both the session
// record and bound_, so the next call asks for c7 directly. mutex_ is released before the service
// lock is taken and picked up again afterwards.
Json PersistentUserAgentGate::conversation_record(const std::string& session_id) {
  std::optional<std::string> bound;
  {
    std::lock_guard guard(mutex_);
    const auto it = bound_.find(session_id);
    if (it != bound_.end()) bound = it->second;
  }
  Json record;
  {
    std::lock_guard guard(service_.lock());
    Session& session = session_record(session_id);
    record = conversations_.record(session.workspace, bound);
    const std::string id = record["id"].get<std::string>();
    // Research workflows belong to one conversation.
    if (session.conversation_id != id) session.workflow_id.reset();
    // Must come after the comparison above. Assigned earlier, the ids would always match and the
    // previous conversation's workflow would stay attached.
    session.conversation_id = id;
  }
  std::lock_guard guard(mutex_);
  bound_[session_id] = record["id"].get<std::string>();
  return record;
}

// The lookup comes before the binding is changed, so a refused conversation leaves the old binding
// in place. The closing conversation_record() call then updates the session record and drops a
// workflow that belonged to the former conversation.
Json PersistentUserAgentGate::bind_conversation(const std::string& session_id, const std::string& conversation_id) {
  {
    std::lock_guard guard(service_.lock());
    conversations_.record(session_record(session_id).workspace, conversation_id);  // refuses another workspace's
  }
  {
    std::lock_guard guard(mutex_);
    bound_[session_id] = conversation_id;
  }
  return conversation_record(session_id);
}

// A registered factory wins over the defaults, even for codex. For a provider without one, the
// failure is put inside the returned factory, so it appears when a session is built and not when
// the factory is looked up.
ProviderSessionFactory PersistentUserAgentGate::factory_for(const std::string& conversation_id) {
  const std::string provider = conversations_.provider(conversation_id);
  const auto it = provider_factories_.find(provider);
  if (it != provider_factories_.end()) return it->second;
  if (provider == "codex") return options_.adapter_factory;
  // The Claude session class is wired in by the application; until then a
  // conversation of another provider needs a factory of its own.
  return [](const ProviderSessionArgs&) -> std::shared_ptr<ProviderSession> {
    throw ActionError("Provider session unavailable");
  };
}

LayerInventory PersistentUserAgentGate::configuration_inventories(const std::string& session_id,
                                                                  const std::string& owner) {
  // Another client's conversation never reads the Codex configuration, so a
  // broken Codex setup cannot hold it back.
  service_.require(session_id, owner, std::nullopt);
  const std::string id = conversation_record(session_id)["id"].get<std::string>();
  if (conversations_.provider(id) != "codex") return {};
  return UserAgentGate::configuration_inventories(session_id, owner);
}

// Sessions of one workspace and provider share a cached catalogue. Workspace w1 gives the key w1
// for codex and w1:claude for a provider named claude, so the two lists cannot overwrite each
// other.
std::string PersistentUserAgentGate::catalog_key(const Session& record, const std::string& conversation_id) {
  const std::string provider = conversations_.provider(conversation_id);
  return provider == "codex" ? record.workspace : record.workspace + ":" + provider;
}

Json PersistentUserAgentGate::conversation(const std::string& session_id, const std::string& owner) {
  std::string workspace;
  {
    std::lock_guard guard(service_.lock());
    // The workspace is copied while the lock is held, since the session record may change once it
    // is released.
    workspace = service_.require(session_id, owner, std::nullopt).workspace;
  }
  const std::string id = conversation_record(session_id)["id"].get<std::string>();
  Json history = conversations_.history(workspace, id);
  attachments_.history(id, history["messages"]);
  return history;
}

// ---- connections ----

std::shared_ptr<ProviderSession> PersistentUserAgentGate::metadata_connection(const std::string& session_id) {
  std::lock_guard guard(mutex_);
  const auto it = metadata_.find(session_id);
  return it == metadata_.end() ? nullptr : it->second;
}

// Removes the connection only if it is still the registered one. If another has taken its place
// under the same session id, the pointers differ and the newer one stays.
void PersistentUserAgentGate::forget_metadata(const std::string& session_id, const ProviderSession* connection) {
  std::lock_guard guard(mutex_);
  const auto it = metadata_.find(session_id);
  if (it != metadata_.end() && it->second.get() == connection) metadata_.erase(it);
}

std::shared_ptr<ProviderSession> PersistentUserAgentGate::connection_of(const std::string& session_id) {
  if (std::shared_ptr<GateEntry> held = entry(session_id)) return held->adapter;
  return metadata_connection(session_id);
}

// Collects the other session ids first and looks up their connections after releasing mutex_,
// because connection_of() can lock it again and std::mutex is not recursive. A session merely
// bound to the conversation does not block it; it needs a connection that is not closed.
bool PersistentUserAgentGate::open_elsewhere(const std::string& session_id, const std::string& conversation_id) {
  std::vector<std::string> others;
  {
    std::lock_guard guard(mutex_);
    for (const auto& [other, id] : bound_)
      if (other != session_id && id == conversation_id) others.push_back(other);
  }
  for (const std::string& other : others) {
    const std::shared_ptr<ProviderSession> connection = connection_of(other);
    if (connection && connection->state() != "closed") return true;
  }
  return false;
}

// Counts distinct connections by address. While prepare() hands a metadata connection over, it can
// sit in both maps, and the set keeps it from using up two places in the budget. Gate entries
// count only once they have a process.
std::size_t PersistentUserAgentGate::live_processes() {
  std::set<const ProviderSession*> counted;
  {
    std::lock_guard guard(mutex_);
    for (const auto& [id, connection] : metadata_)
      if (connection->state() != "closed") counted.insert(connection.get());
  }
  {
    std::lock_guard guard(entries_mutex_);
    for (const auto& [id, held] : entries_)
      if (held->adapter->has_process() && held->adapter->state() != "closed") counted.insert(held->adapter.get());
  }
  return counted.size();
}

// Routes a connection's events to the store under the conversation id captured here, so rebinding
// the session later does not redirect them. The sink keeps a raw pointer because a shared_ptr held
// by the connection's own callback would keep the connection alive forever. It also captures this
// gate, so it must not be called after the gate's stores are gone.
void PersistentUserAgentGate::install_events(ProviderSession& connection, const std::string& conversation_id) {
  ProviderSession* source = &connection;
  connection.set_conversation_events([this, source, conversation_id](const Json& event) {
    // The sink runs inside the connection, which lives while it emits.
    ConversationSessionView view;
    view.thread_id = source->thread_id();
    view.resume_thread_id = source->resume_thread_id();
    view.model_choice = source->model_choice();
    view.turn_id = source->turn_id();
    conversations_.event(conversation_id, view, event);
  });
}

// Runs the start-up on a helper thread while the caller polls for its result, so the wait can be
// ended by the gate's clock. On return the connection has started; on any exception it has been
// closed and removed from metadata_, and the helper has been joined.
void PersistentUserAgentGate::start_metadata(const std::shared_ptr<ProviderSession>& connection,
                                             const std::string& session_id) {
  // The consent outlasts the wait: with the clock at 1000 it runs to 1060, while the wait gives up
  // at about 1055. Shared ownership keeps it valid for the helper thread, which is handed only the
  // raw pointer.
  auto consent = std::make_shared<SessionConsent>(
      SessionConsent{METADATA_EVIDENCE, connection->plan_digest(), clock_() + METADATA_CONSENT_SECONDS, false});
  // The wait runs on the gate's clock; the start-up itself on real time.
  const double deadline = clock_() + METADATA_START_SECONDS;
  auto started = std::make_shared<std::promise<void>>();
  std::future<void> done = started->get_future();
  std::thread starter([connection, consent, started] {
    try {
      connection->start_metadata(consent.get());
      started->set_value();
    } catch (...) {
      // An exception leaving a thread function would end the process, so it is carried through the
      // promise and thrown again by done.get() on the calling thread.
      started->set_exception(std::current_exception());
    }
  });
  bool finished = false;
  // The result is polled before the deadline is tested, so a start-up that completes during the
  // last 5 ms slice still counts as finished.
  while (!(finished = done.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) &&
         clock_() < deadline) {
  }
  try {
    if (!finished) {
      // The close has to precede the join, because the join waits for start_metadata() to return
      // and closing is what is meant to cut it short.
      connection->close("connection preparation failed");
      starter.join();
      forget_metadata(session_id, connection.get());
      throw ConnectionPreparationTimeout();
    }
    // Joined before get(), which may throw: unwinding past a joinable thread would terminate the
    // process.
    starter.join();
    done.get();
  } catch (const ConnectionPreparationTimeout&) {
    // The timeout branch has already closed and forgotten the connection, so it passes through
    // without the clean-up below.
    throw;
  } catch (...) {
    connection->close("connection preparation failed");
    forget_metadata(session_id, connection.get());
    throw;
  }
}

// Takes the catalogue from the live chat connection when there is one, and otherwise reuses or
// starts a metadata-only connection. The result is cached for select_model() under the workspace
// and provider key. Workspace access is checked before any connection is started.
Json PersistentUserAgentGate::models(const std::string& session_id, const std::string& owner,
                                     const std::string& capability) {
  service_.require(session_id, owner, std::nullopt);
  service_.require(session_id, std::nullopt, capability);
  {
    std::lock_guard guard(service_.lock());
    if (!service_.workspace_trusted(service_.require(session_id, owner, std::nullopt)))
      throw ActionError(ALLOW_MODELS);
  }
  std::shared_ptr<ProviderSession> connection;
  Json catalog;
  std::shared_ptr<GateEntry> held = entry(session_id);
  if (held && live(held->adapter->state()) && held->adapter->model_catalog().is_array() &&
      !held->adapter->model_catalog().empty()) {
    connection = held->adapter;
    catalog = connection->model_catalog();
  } else {
    // An entry that is not live, or has no catalogue rows, still occupies the session, so no
    // second connection is opened beside it.
    if (held) throw ActionError(FINISH_FIRST);
    const std::string id = conversation_record(session_id)["id"].get<std::string>();
    connection = metadata_connection(session_id);
    if (connection) {
      // A ready but signed-out connection is replaced, so that refreshing after a sign-in starts a
      // new one. A ready, signed-in connection is reused, a closed one is dropped, and any other
      // state is refused as still preparing.
      if (connection->state() == "ready" && connection->auth_ready() == false) {
        connection->close("refresh Claude sign-in");
        forget_metadata(session_id, connection.get());
        connection.reset();
      } else if (connection->state() == "closed") {
        forget_metadata(session_id, connection.get());
        connection.reset();
      } else if (connection->state() != "ready") {
        throw ActionError(STILL_PREPARING);
      }
    }
    if (!connection) {
      if (open_elsewhere(session_id, id)) throw ActionError(OPEN_ELSEWHERE);
      // The count covers all sessions of this gate. With a budget of 2, a count of 0 or 1 lets the
      // start go ahead and a count of 2 refuses it.
      if (live_processes() >= PROVIDER_PROCESS_BUDGET) throw ActionError(PROCESS_BUDGET);
      ProviderSessionArgs args{options_.root,
                               options_.bundle,
                               options_.url,
                               session_id,
                               capability,
                               configuration_inventories(session_id, owner),
                               METADATA_PROMPT,
                               {},
                               CHAT_LIMITS,
                               clock_};
      connection = factory_for(id)(args);
      if (!connection) throw ActionError("Provider session unavailable");
      const auto [thread, scope] = conversations_.connection_state(id);
      connection->configure_conversation(id, thread, scope);
      // Installed before the start-up so that events emitted during it already reach the
      // conversation store.
      install_events(*connection, id);
      {
        std::lock_guard guard(mutex_);
        // Registered before it is started, so that status() can report it as starting, revoke()
        // can close it and live_processes() counts it.
        metadata_[session_id] = connection;
      }
      start_metadata(connection, session_id);
    }
    bool trusted = false;
    {
      // Access is checked again because the start-up may have taken most of a minute, during which
      // the owner could have withdrawn it. The connection closed below stays in metadata_ until
      // the next models() or prepare() call drops it.
      std::lock_guard guard(service_.lock());
      trusted = service_.workspace_trusted(service_.require(session_id, owner, std::nullopt));
    }
    if (!trusted) {
      connection->close("workspace access revoked");
      throw ActionError(ACCESS_REVOKED);
    }
    catalog = connection->model_catalog();
  }
  // A missing catalogue is cached as an empty list, which select_model() treats like a stale one.
  if (!catalog.is_array()) catalog = Json::array();
  const std::string id = conversation_record(session_id)["id"].get<std::string>();
  std::string key;
  {
    std::lock_guard guard(service_.lock());
    key = catalog_key(service_.require(session_id, owner, std::nullopt), id);
  }
  {
    std::lock_guard guard(mutex_);
    catalogs_[key] = Catalog{clock_(), catalog};
  }
  const bool signed_out = connection->auth_ready() == false;
  return Json{{"models", catalog},
              {"inference", false},
              {"entitlementVerified", false},
              {"connectionPrepared",
               (connection->metadata_ready() || connection->admission().has_value()) && !signed_out},
              {"signInRequired", signed_out},
              {"startupTimings", connection->startup_timings()}};
}

// Looks for a catalogue in order of directness: the chat connection, then a ready metadata
// connection configured for this same conversation, then the cache. The choice is stored with the
// conversation first and only then offered to the running connection, so it is kept even if that
// connection cannot take it now.
Json PersistentUserAgentGate::select_model(const std::string& session_id, const std::string& owner,
                                           const std::string& model, const std::optional<std::string>& effort) {
  service_.require(session_id, owner, std::nullopt);
  const std::shared_ptr<GateEntry> held = entry(session_id);
  if (held && !live(held->adapter->state())) throw ActionError(WAIT_CONNECTION);
  const std::string id = conversation_record(session_id)["id"].get<std::string>();
  Json catalog;
  const std::shared_ptr<ProviderSession> metadata = metadata_connection(session_id);
  if (held) {
    catalog = held->adapter->model_catalog();
  } else if (metadata && metadata->state() == "ready" && metadata->conversation_identity() == id) {
    catalog = metadata->model_catalog();
  } else {
    std::string key;
    {
      std::lock_guard guard(service_.lock());
      key = catalog_key(service_.require(session_id, owner, std::nullopt), id);
    }
    std::lock_guard guard(mutex_);
    const auto it = catalogs_.find(key);
    // The limit is inclusive: rows loaded at 1000 are still used at 1600 but not at 1601.
    // Otherwise catalog stays null and the check below refuses the choice.
    if (it != catalogs_.end() && clock_() - it->second.loaded <= CATALOG_FRESH_SECONDS) catalog = it->second.rows;
  }
  if (!catalog.is_array() || catalog.empty()) throw ModelCatalogStale(CATALOG_STALE);
  const ModelChoice choice = choose_model(catalog, model, effort);
  const std::string again = conversation_record(session_id)["id"].get<std::string>();
  if (open_elsewhere(session_id, again)) throw ActionError(CLOSE_OTHER_WINDOW);
  conversations_.set_model(again, choice.to_json());
  if (held) {
    std::shared_ptr<std::mutex> chat_lock;
    {
      std::lock_guard guard(entries_mutex_);
      // The shared_ptr is copied so the mutex stays alive after entries_mutex_ is released.
      chat_lock = held->chat_lock;
    }
    ProviderSession& adapter = *held->adapter;
    // A running turn keeps its choice; the stored one applies from the next.
    if (chat_lock && adapter.state() == "ready" && !adapter.turn_id() && !adapter.turn_starting()) {
      // Only tries the lock, so choosing a model does not wait behind whoever holds it. If it is
      // taken, the adapter is left alone and the stored choice remains.
      std::unique_lock<std::mutex> free(*chat_lock, std::try_to_lock);
      if (free.owns_lock()) adapter.set_model_choice(choice.to_json());
    }
  }
  return conversation(session_id, owner);
}

// Builds the gate entry through the base class, then fits it to the saved conversation. A waiting
// metadata connection is handed over as the prepared adapter; without one, the conversation's
// provider factory is supplied and the new connection is given the saved thread here.
Json PersistentUserAgentGate::prepare(const std::string& session_id, const std::string& owner,
                                      const std::string& capability, const LayerInventory& inventories,
                                      const std::string& prompt, PrepareOptions options) {
  service_.require(session_id, owner, std::nullopt);
  // A second preparation is refused before anything else is looked at.
  if (entry(session_id)) return NativeSessionGate::prepare(session_id, owner, capability, inventories, prompt);
  const std::string id = conversation_record(session_id)["id"].get<std::string>();
  if (open_elsewhere(session_id, id)) throw ActionError(OPEN_ELSEWHERE_RECONNECT);
  const auto [thread, scope] = conversations_.connection_state(id);
  const Json stored = conversations_.model_choice(id);
  // A conversation that already has a thread must have a stored model before it is resumed. One
  // without a thread may go on with no choice.
  if (thread && stored.is_null()) throw ActionError(CHOOSE_MODEL_FIRST);

  std::shared_ptr<ProviderSession> metadata = metadata_connection(session_id);
  if (metadata && metadata->state() == "closed") {
    forget_metadata(session_id, metadata.get());
    metadata.reset();
  }
  if (metadata) {
    if (metadata->state() != "ready" || metadata->phase() != "metadata-only") throw ActionError(WAIT_PREPARATION);
    // The connection was configured for one conversation and thread. If models() ran for c1 and
    // the session has since moved to c2, it would resume the wrong thread, so it is refused.
    if (metadata->conversation_identity() != id || metadata->resume_thread_id() != thread)
      throw ActionError(CONVERSATION_CHANGED);
    metadata->set_approved_prompt(prompt);
    // Hashing the earlier digest together with the prompt ties the plan to this exact request: the
    // same connection with another prompt gets another digest.
    metadata->set_plan_digest(sha256_hex(metadata->plan_digest() + prompt));
    options.prepared_adapter = metadata;
  }
  options.adapter_factory = factory_for(id);
  Json prepared = NativeSessionGate::prepare(session_id, owner, capability, inventories, prompt, std::move(options));
  const std::shared_ptr<GateEntry> held = entry(session_id);
  if (!held) throw ActionError("Chat unavailable");
  ProviderSession& connection = *held->adapter;
  if (metadata) {
    // The gate entry now holds the connection, so its metadata registration is dropped. It was
    // configured for this conversation in models() and needs no second configure_conversation().
    forget_metadata(session_id, metadata.get());
  } else {
    connection.configure_conversation(id, thread, scope);
  }
  if (stored.is_object()) {
    connection.configure_model(optional_string(stored["model"]), optional_string(stored["effort"]));
  } else {
    connection.configure_model(std::nullopt, std::nullopt);
  }
  install_events(connection, id);
  // Read last, after the conversation and model are configured, so the caller receives the digest
  // the connection holds at that point.
  prepared["planDigest"] = connection.plan_digest();
  return prepared;
}

Json PersistentUserAgentGate::status(const std::string& session_id, const std::string& owner) {
  Json out = UserAgentGate::status(session_id, owner);
  const Json record = conversation_record(session_id);
  const std::string id = record["id"].get<std::string>();
  out["conversationId"] = id;
  out["persistentConversation"] = true;
  out["reconnectsSameThread"] = record["threadId"].is_string();
  out["modelChoice"] = conversations_.model_choice(id);
  const std::shared_ptr<ProviderSession> metadata = metadata_connection(session_id);
  // An empty string stands for no metadata connection, which makes both flags below false. They
  // also turn false once prepare() has taken the connection over.
  const std::string metadata_state = metadata ? metadata->state() : "";
  const bool signed_out = metadata && metadata_state == "ready" && metadata->auth_ready() == false;
  out["connectionPreparing"] = metadata_state == "starting";
  out["connectionPrepared"] = metadata_state == "ready" && !signed_out;
  if (signed_out) {
    out["signInRequired"] = true;
    out["reason"] = SIGN_IN_REASON;
  }
  const std::shared_ptr<GateEntry> held = owned_entry(session_id, owner);
  if (held) {
    const Json snapshot = held->adapter->snapshot();
    out["startupDiagnosis"] = snapshot.contains("startupDiagnosis") ? snapshot["startupDiagnosis"] : Json();
    std::vector<std::string> diagnostics = held->adapter->startup_diagnostics();
    // Sorted so that the same set of diagnostics is reported in the same order on every poll.
    std::sort(diagnostics.begin(), diagnostics.end());
    out["startupDiagnostics"] = diagnostics;
    const std::optional<double> started = held->adapter->transport_started();
    if (held->adapter->state() == "starting" && held->adapter->launch_deadline() && started)
      out["startupElapsedMs"] = std::llround((clock_() - *started) * 1000);
  } else if (metadata) {
    const Json snapshot = metadata->snapshot();
    out["startupDiagnosis"] = snapshot.contains("startupDiagnosis") ? snapshot["startupDiagnosis"] : Json();
  }
  return out;
}

// Closes the metadata connection and the base gate's session first, so deliveries waiting on them
// can end, and joins their threads last without holding mutex_. It must not run on one of this
// session's delivery threads, since a thread cannot join itself.
void PersistentUserAgentGate::revoke(const std::string& session_id) {
  std::shared_ptr<ProviderSession> metadata;
  {
    std::lock_guard guard(mutex_);
    const auto it = metadata_.find(session_id);
    if (it != metadata_.end()) {
      metadata = std::move(it->second);
      metadata_.erase(it);
    }
  }
  if (metadata) metadata->close("metadata access closed");
  UserAgentGate::revoke(session_id);
  std::vector<std::shared_ptr<DeliveryTask>> tasks;
  {
    std::lock_guard guard(mutex_);
    for (auto it = deliveries_.begin(); it != deliveries_.end();) {
      if (it->first.first == session_id) {
        tasks.push_back(std::move(it->second));
        it = deliveries_.erase(it);
      } else {
        ++it;
      }
    }
    // Without a binding, a later conversation_record() call for this id lets the store choose the
    // conversation again.
    bound_.erase(session_id);
  }
  for (const std::shared_ptr<DeliveryTask>& task : tasks)
    if (task->thread.joinable()) task->thread.join();
}

}  // namespace vexlo::agent

namespace vexlo::agent {

// Tests for presence only, so a closed metadata connection that has not been dropped yet still
// counts.
bool PersistentUserAgentGate::connected(const std::string& session_id) {
  if (entry(session_id)) return true;
  std::lock_guard guard(mutex_);
  return metadata_.count(session_id) != 0;
}

std::vector<std::string> PersistentUserAgentGate::connected_sessions() {
  // The set lists a session once even when it appears in both maps, and returns the ids in sorted
  // order.
  std::set<std::string> ids;
  {
    std::lock_guard guard(entries_mutex_);
    for (const auto& [id, held] : entries_) ids.insert(id);
  }
  {
    std::lock_guard guard(mutex_);
    for (const auto& [id, connection] : metadata_) ids.insert(id);
  }
  return {ids.begin(), ids.end()};
}

std::vector<std::string> PersistentUserAgentGate::bound_sessions(const std::string& conversation_id) {
  std::vector<std::string> out;
  std::lock_guard guard(mutex_);
  for (const auto& [session, id] : bound_)
    if (id == conversation_id) out.push_back(session);
  return out;
}

bool PersistentUserAgentGate::delivering(const std::string& session_id) {
  std::lock_guard guard(mutex_);
  for (const auto& [key, task] : deliveries_) {
    if (key.first != session_id) continue;
    // A zero wait only polls the future. Finished tasks can remain in deliveries_, so their
    // presence alone does not mean a delivery is running.
    if (task->result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return true;
  }
  return false;
}

std::shared_ptr<ProviderSession> PersistentUserAgentGate::prepared(const std::string& session_id) {
  const std::shared_ptr<GateEntry> held = entry(session_id);
  return held ? held->adapter : nullptr;
}

std::vector<std::shared_ptr<ProviderSession>> PersistentUserAgentGate::process_connections() {
  std::vector<std::shared_ptr<ProviderSession>> out;
  {
    std::lock_guard guard(mutex_);
    for (const auto& [id, connection] : metadata_)
      if (connection->state() != "closed") out.push_back(connection);
  }
  // Taken only after the scope above has released mutex_, so the two locks are not held together.
  std::lock_guard guard(entries_mutex_);
  for (const auto& [id, held] : entries_)
    if (held->adapter->has_process() && held->adapter->state() != "closed") out.push_back(held->adapter);
  return out;
}

}  // namespace vexlo::agent
