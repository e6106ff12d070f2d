#pragma once
// The owner's agent conversations, kept per workspace key in the agent
// database: conversation records with their provider, thread and model choice,
// message texts with their statuses, and the delivery receipts that make a
// message's delivery idempotent. Nothing read from a provider account, no
// capability, launch environment, candle or protocol frame is written here.
// Reading a history launches nothing and resends nothing.
//
// Every call takes the agent database's re-entrant lock; a call that writes
// several rows writes them in one transaction (joining the caller's, when one
// is open) and commits. Refusals are ActionError with the owner's text, and
// change nothing.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "agent/action_service.h"
#include "common/json.h"

namespace vexlo::agent {

inline constexpr std::size_t MAX_CONVERSATION_MESSAGES = 512;
inline constexpr std::size_t MAX_MESSAGE_CHARS = 100000;
inline constexpr std::size_t MAX_LISTED_CONVERSATIONS = 100;
inline constexpr std::size_t MAX_TITLE_CHARS = 80;
inline constexpr double PARTIAL_WRITE_SECONDS = 0.25;
inline constexpr const char* NEW_CONVERSATION_TITLE = "New conversation";
inline constexpr const char* CONVERSATION_UNAVAILABLE = "Conversation unavailable in this workspace";
inline constexpr const char* DIFFERENT_MESSAGE = "Request identity belongs to a different message";
inline constexpr const char* HISTORY_FULL =
    "Conversation history is full. Start a new chat; this history remains saved.";
inline constexpr const char* NOT_SENT_RECEIPT = "Request stopped before inference. Reconnect to send it.";

// What the event sink reads of the provider session that emitted the event.
struct ConversationSessionView {
  std::optional<std::string> thread_id;         // the live thread
  std::optional<std::string> resume_thread_id;  // the thread it was asked to resume
  Json model_choice;                            // {model, effort} in force, or null
  std::optional<std::string> turn_id;           // the active turn
};

class ConversationStore {
 public:
  // Creates the tables when missing, runs the start-up fill and commits.
  explicit ConversationStore(ActionService& service);
  ConversationStore(const ConversationStore&) = delete;
  ConversationStore& operator=(const ConversationStore&) = delete;

  // The workspace's current conversation, or a new "codex" one.
  Json current(const std::string& workspace);
  // A new conversation (current at once): {id, threadId, title}.
  Json new_conversation(const std::string& workspace, const std::string& provider = "codex");
  // Deletes it with every row of its own; the replacement's record or null.
  Json delete_conversation(const std::string& workspace, const std::string& id, bool replace = false);
  // {replacement} for a deleted id, nothing when it was never deleted.
  std::optional<Json> deletion_receipt(const std::string& workspace, const std::string& id);
  std::string provider(const std::string& id);
  // The record of `id` (the current one when empty), refused outside the workspace.
  Json record(const std::string& workspace, const std::optional<std::string>& id);
  Json select(const std::string& workspace, const std::string& id);
  // At most 100 {id, title, updated, provider}, most recently updated first.
  Json listing(const std::string& workspace);
  Json history(const std::string& workspace, const std::optional<std::string>& id);

  // Upserts one message; nothing when the conversation no longer exists.
  void message(const std::string& id, const std::string& key, const std::string& role, const std::string& text,
               const std::string& status, const std::optional<std::string>& phase = std::nullopt);
  Json model_choice(const std::string& id);  // {model, effort} or null
  void set_model(const std::string& id, const Json& choice);
  // (thread, state scope) ahead of a launch; clears a provisional thread on
  // which nothing was ever delivered.
  std::pair<std::optional<std::string>, std::optional<std::string>> connection_state(const std::string& id);
  void bind_thread(const std::string& id, const std::string& thread, bool provisional = false);
  // The provider session's event sink: the event record holds `kind` and its fields.
  void event(const std::string& id, const ConversationSessionView& session, const Json& event);

  // Null: go ahead and deliver; otherwise the stored acceptance result.
  std::optional<Json> reserve(const std::string& id, const std::string& request_id, const std::string& fingerprint,
                              const std::string& text);
  void stage(const std::string& id, const std::string& request_id, const std::string& text);
  Json receipt(const std::string& workspace, const std::string& request_id, const std::optional<std::string>& id);
  void not_sent(const std::string& id, const std::string& request_id);
  void accepted(const std::string& id, const std::string& request_id, const Json& result);

 private:
  struct Partial {
    std::string text;
    std::string status;
    std::optional<std::string> phase;
    double written = 0;
    bool ever_written = false;
  };

  bool exists(const std::string& id);
  bool belongs(const std::string& workspace, const std::string& id);
  Json record_of(const std::string& id);
  std::size_t message_count(const std::string& id);
  bool any_submitting(const std::string& id);
  // Nothing delivered: no receipt but "not_sent", no line but unsent user text.
  bool nothing_delivered(const std::string& id);
  void touch(const std::string& id);
  void buffer(const std::string& id, const ConversationSessionView& session, const Json& event, bool complete);
  void end_turn(const std::string& id, const Json& event, const std::string& status);

  ActionService& service_;
  // (conversation, message key) → the newest streamed text; never persisted.
  std::map<std::pair<std::string, std::string>, Partial> partial_;
};

}  // namespace vexlo::agent
