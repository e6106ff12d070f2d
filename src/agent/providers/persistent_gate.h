#pragma once
// The chat gate the application uses: the owner chat of UserAgentGate made
// durable. Every agent session shows one saved conversation of its workspace
// and its connections resume that conversation's thread with its stored model
// choice. Before any inference a metadata-only connection loads the provider's
// model catalogue, and becomes the chat connection once the owner confirms a
// request. Messages and follow-ups are delivered once per request id across
// retries, reconnections and restarts, through the conversation store's
// delivery receipts.
#include <functional>
#include <future>
#include <map>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/providers/attachments.h"
#include "agent/providers/chat_gate.h"
#include "agent/providers/conversation_store.h"

namespace vexlo::agent {

inline constexpr double METADATA_START_SECONDS = 55;
inline constexpr double METADATA_CONSENT_SECONDS = 60;
inline constexpr double CATALOG_FRESH_SECONDS = 600;
inline constexpr int CHAT_MAXIMUM_FOLLOW_UPS = 32;
inline constexpr std::size_t PROVIDER_PROCESS_BUDGET = 2;
inline constexpr const char* METADATA_PROMPT = "Metadata only; no inference.";
inline constexpr const char* METADATA_EVIDENCE = "owner-workspace connection preparation";
inline constexpr const char* SIGN_IN_REASON = "Sign in using Claude Code, then refresh models to reconnect.";

// A metadata-only start-up that outlasted its wait. Not an ActionError: the
// request ends as an internal error.
class ConnectionPreparationTimeout : public std::runtime_error {
 public:
  ConnectionPreparationTimeout() : std::runtime_error("connection preparation failed") {}
};

struct PersistentGateOptions {
  ChatGateOptions chat;
  // Provider name to a factory that replaces the default one; empty in the application.
  std::map<std::string, ProviderSessionFactory> provider_factories;
  ExtractionSettings extraction;
};

class PersistentUserAgentGate : public UserAgentGate {
 public:
  static constexpr bool persistent_conversations = true;

  PersistentUserAgentGate(ActionService& service, GateOptions options, PersistentGateOptions persistent = {});
  ~PersistentUserAgentGate() override;

  ConversationStore& conversations() noexcept { return conversations_; }
  AttachmentStore& attachments() noexcept { return attachments_; }

  ProviderSessionFactory factory_for(const std::string& conversation_id);
  LayerInventory configuration_inventories(const std::string& session_id, const std::string& owner) override;
  std::string catalog_key(const Session& record, const std::string& conversation_id);
  void revoke(const std::string& session_id) override;

  // The bound conversation's history, messages with their attachments.
  Json conversation(const std::string& session_id, const std::string& owner);
  // Binds the session (to the workspace's current conversation when unbound).
  Json conversation_record(const std::string& session_id);
  // The routes move a session to another conversation of its workspace.
  Json bind_conversation(const std::string& session_id, const std::string& conversation_id);

  Json models(const std::string& session_id, const std::string& owner, const std::string& capability);
  Json select_model(const std::string& session_id, const std::string& owner, const std::string& model,
                    const std::optional<std::string>& effort);
  Json prepare(const std::string& session_id, const std::string& owner, const std::string& capability,
               const LayerInventory& inventories, const std::string& prompt, PrepareOptions options = {}) override;
  Json status(const std::string& session_id, const std::string& owner) override;

  // What the provider routes read of the gate's connections.
  // A gate entry or a metadata-only connection.
  bool connected(const std::string& session_id);
  std::vector<std::string> connected_sessions();
  std::vector<std::string> bound_sessions(const std::string& conversation_id);
  bool delivering(const std::string& session_id);
  // The entry's provider session, prepared or started; null without an entry.
  std::shared_ptr<ProviderSession> prepared(const std::string& session_id);
  // Metadata-only connections and entries' sessions with a child, not closed.
  std::vector<std::shared_ptr<ProviderSession>> process_connections();

  // Delivery of messages and follow-ups, once per (agent session, request id).
  Json message_receipt(const std::string& session_id, const std::string& owner, const std::string& request_id);
  Json submit_message(const std::string& session_id, const std::string& owner, const std::string& text,
                      const std::string& context_sha, const std::optional<std::string>& request_id = std::nullopt,
                      const Json& attachment_ids = Json::array());
  Json submit_steering(const std::string& session_id, const std::string& owner, const std::string& text,
                       const std::string& expected_turn, const std::string& request_id,
                       const Json& attachment_ids = Json::array());

 private:
  struct Catalog {
    double loaded = 0;
    Json rows;
  };
  struct DeliveryTask {
    std::string fingerprint;
    std::shared_future<Json> result;
    std::thread thread;
  };
  using DeliveryKey = std::pair<std::string, std::string>;

  // The agent session record, whatever its owner; call with the service lock held.
  Session& session_record(const std::string& session_id);
  std::shared_ptr<ProviderSession> metadata_connection(const std::string& session_id);
  void forget_metadata(const std::string& session_id, const ProviderSession* connection);
  // The entry's connection, else the metadata-only one.
  std::shared_ptr<ProviderSession> connection_of(const std::string& session_id);
  bool open_elsewhere(const std::string& session_id, const std::string& conversation_id);
  std::size_t live_processes();
  void install_events(ProviderSession& connection, const std::string& conversation_id);
  void start_metadata(const std::shared_ptr<ProviderSession>& connection, const std::string& session_id);
  // The running task of the request, or null; a different fingerprint is refused.
  std::shared_ptr<DeliveryTask> joined_task(const DeliveryKey& key, const std::string& fingerprint);
  // Starts the task and registers it; the caller holds the submit lock.
  std::shared_future<Json> start_task(const DeliveryKey& key, const std::string& fingerprint, std::function<Json()> body,
                    std::function<int()> counter, const std::string& conversation_id);
  ProviderInputSession input_session(const ProviderSession& connection);

  ConversationStore conversations_;
  AttachmentStore attachments_;
  std::map<std::string, ProviderSessionFactory> provider_factories_;
  std::mutex mutex_;          // the maps below; never held while waiting on the service
  std::mutex submit_mutex_;   // a request's checks, reservation and task start as one step
  std::map<std::string, std::string> bound_;
  std::map<std::string, Catalog> catalogs_;
  std::map<std::string, std::shared_ptr<ProviderSession>> metadata_;
  std::map<DeliveryKey, std::shared_ptr<DeliveryTask>> deliveries_;
};

}  // namespace vexlo::agent
