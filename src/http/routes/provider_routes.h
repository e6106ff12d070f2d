#pragma once
// The provider routes under "/api/agent/v1": the web view connects the owner's
// agent program to an agent session through the chat gate, chats with it,
// answers its questions and permission requests, follows its events and
// manages the workspace's saved conversations and attachments.
//
// ProviderAPI owns the live provider sessions of the server, one per agent
// session; start-ups, model loads and conversation deletions are serialised
// by one start lock, and at most two agent processes live at once. A session
// whose provider closes or whose turn is interrupted has its pending work
// stopped, so that nothing waits for a provider that is gone.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agent/providers/clock.h"
#include "agent/providers/launch_gate.h"
#include "common/json.h"
#include "foundation/server/activity_probe.h"
#include "http/routes/agent_routes.h"

namespace vexlo::agent {
class UserAgentGate;
class PersistentUserAgentGate;
}  // namespace vexlo::agent

namespace vexlo::http {

inline constexpr std::size_t USER_PLAN_MAX_BYTES = 4'322'304;
inline constexpr std::size_t ATTACHMENT_UPLOAD_MAX_BYTES = 6'291'456;
inline constexpr double EVENT_KEEPALIVE_SECONDS = 10;

// What the routes drive of a running provider session beyond the gates' view:
// its numbered events, its turn cancel, its approvals and questions. The
// program sessions provide it; a session kind of its own may implement it.
class ProviderControls {
 public:
  virtual ~ProviderControls() = default;
  // The events after `cursor`; ActionError for a cursor outside the history.
  virtual Json events_after(long long cursor) const = 0;
  virtual Json cancel_turn() = 0;
  virtual Json decide(const std::string& permission_id, const std::string& decision) = 0;
  virtual Json answer(const std::string& question_id, const Json& answers, bool skip) = 0;
};

// The controls of a provider session (keeping it alive), or null when it has none.
std::shared_ptr<ProviderControls> provider_controls(const std::shared_ptr<agent::ProviderSession>& session);

struct ProviderRouteOptions {
  std::filesystem::path root;    // scratch root of the provider sessions
  std::filesystem::path bundle;  // the agent bundle
  std::string url;               // the server's loopback origin
  // The chat gate; null: no real provider route.
  std::shared_ptr<agent::NativeSessionGate> gate;
  // The stream's keepalive clock (monotonic seconds); steady when empty.
  agent::MonotonicClock clock;
  // How often an idle event stream looks for news.
  double poll_seconds = 0.05;
};

class ProviderAPI final : public AgentProviders {
 public:
  // Attaches itself as the agent API's providers.
  ProviderAPI(AgentAPI& api, ProviderRouteOptions options);
  ~ProviderAPI() override;
  ProviderAPI(const ProviderAPI&) = delete;
  ProviderAPI& operator=(const ProviderAPI&) = delete;

  // The routes, each path under AGENT_ROUTE_PREFIX.
  void include_routes(Router& router);

  bool user_prompt_mode() const override { return chat_ != nullptr; }
  bool persistent_conversations() const override { return persistent_ != nullptr; }
  bool has_chat_gate() const override { return chat_ != nullptr; }
  boost::asio::awaitable<void> close_session(std::string session_id) override;
  // Ends every open event stream at once, then closes every session.
  boost::asio::awaitable<void> close() override;
  // Ends every open event stream at once (the server is stopping).
  void end_streams() noexcept { *streams_ended_ = true; }

  // Stops the session's pending jobs, permissions and chart effects.
  void stop_work(const std::string& session_id, bool cancel_workflow = false);

  // Read by the update fence's inventory: whether anything is starting or live.
  bool busy() const;
  // The update fence's view: unfinished starts and deliveries, and every live
  // provider session (the routes' and the gate's with a process).
  foundation::ProviderActivity activity() const;

 private:
  struct StartTask {
    std::shared_future<Json> result;
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<agent::ProviderSession> session;
  };
  class StartLock;

  boost::asio::awaitable<Json> connect(const std::string& session_id, const std::string& who,
                                       const std::string& provider, const std::string& capability);
  boost::asio::awaitable<Json> cancel(const std::string& session_id, const std::string& who);
  boost::asio::awaitable<Json> delete_conversation(const std::string& session_id, const std::string& who,
                                                   const std::string& conversation_id);
  boost::asio::awaitable<void> acquire_start_lock();
  void release_start_lock();
  boost::asio::awaitable<void> wait_start(const std::shared_ptr<StartTask>& task);
  std::shared_ptr<agent::ProviderSession> provider_of(const std::string& session_id, const std::string& who);
  agent::AuditCallback audit_callback(const std::string& session_id);
  void check_owner(const std::string& session_id, const std::string& who,
                   const std::optional<std::string>& capability = std::nullopt);
  Json conversation_view(const std::string& session_id, const std::string& who);

  AgentAPI& api_;
  ProviderRouteOptions options_;
  agent::UserAgentGate* chat_ = nullptr;
  agent::PersistentUserAgentGate* persistent_ = nullptr;
  mutable std::mutex mutex_;  // the two maps
  std::map<std::string, std::shared_ptr<agent::ProviderSession>> adapters_;
  std::map<std::string, std::shared_ptr<StartTask>> start_tasks_;
  std::atomic<bool> start_locked_{false};
  // Shared with the open streams, which may outlive this object.
  std::shared_ptr<std::atomic<bool>> streams_ended_ = std::make_shared<std::atomic<bool>>(false);
};

// Builds the provider routes over the application's agent API and serves
// them ahead of every route registered before (the front-end's catch-all
// included). The caller keeps the object while the application serves.
std::unique_ptr<ProviderAPI> attach_provider_routes(Application& app, ProviderRouteOptions options);

}  // namespace vexlo::http
