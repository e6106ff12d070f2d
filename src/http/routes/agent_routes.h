#pragma once
// The agent routes under "/api/agent/v1" (AGENT_API): the owner's web view
// (status, discovery of agent programs, action sessions, approvals,
// acknowledgements, saved agent runs) and the agent's one tools route, which
// the request authentication lets through without a token and which the
// action service admits only with the session capability of its header.
//
//   parts.agent_api = agent_api_factory();   // the application's slot
//
// AgentAPI owns the action service with its tool execution, jobs and
// workflow store. Routes run on the event loop and call the service there;
// discovery and the saved-run reads run on the blocking pool.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/action_service.h"
#include "agent/execution.h"
#include "agent/jobs/jobs.h"
#include "agent/state/agent_market.h"
#include "common/json.h"
#include "http/errors.h"
#include "http/request.h"
#include "http/slots.h"
#include "research/agent_operations.h"
#include "research/records.h"

namespace vexlo::http {

class Application;
class Router;

inline constexpr std::string_view AGENT_ROUTE_PREFIX = "/api/agent/v1";
inline constexpr std::string_view AGENT_CAPABILITY_HEADER = "X-Vexlo-Agent-Capability";
inline constexpr std::string_view OWNER_AUTHENTICATION_REQUIRED = "Owner authentication required";
inline constexpr std::string_view INVALID_TOOL_ARGUMENTS = "Invalid versioned action arguments";
inline constexpr std::string_view AGENT_FOLDER = "agent";
inline constexpr std::string_view AGENT_REVIEW_FOLDER = "agent-review";
inline constexpr std::int64_t AGENT_PROFILE_OUTPUT_BYTES = 2'097'152;
inline constexpr std::string_view MARKET_SELECTION_UNAVAILABLE = "Market selection is unavailable in this host.";

// The request bodies: strict records, nothing converted between kinds.
const research::Strict& session_body();   // {workspace: 1 to 128 characters}
const research::Strict& call_body();      // {name, arguments: object, empty when absent}
const research::Strict& decision_body();  // {allow}
const research::Strict& ack_body();       // {success, target, uiState, error}
const research::Strict& profile_selection_body();  // {identity: 64 lower-case hex digits}

// The owner identity of a request: the digest request authentication stored,
// else the digest of its token; 401 OWNER_AUTHENTICATION_REQUIRED when the
// request carries no token at all.
std::string owner(const Request& request);

// Finding the outside agent programs (blocking). Never launches one.
class AgentDiscovery {
 public:
  virtual ~AgentDiscovery() = default;
  // The discovery rows, given executables already checked, by agent id.
  virtual Json discover(const std::map<std::string, std::filesystem::path>& known) = 0;
  // The owner-facing state of one row with the provider evidence.
  virtual Json provider_state(const Json& row, const Json& evidence) = 0;
};
// Over the executable discovery of the provider side.
std::shared_ptr<AgentDiscovery> program_discovery();

// The provider routes as these routes see them, once they attach themselves.
class AgentProviders {
 public:
  virtual ~AgentProviders() = default;
  // Whether their chat gate prompts the owner's own agent ("personal" mode).
  virtual bool user_prompt_mode() const = 0;
  virtual bool persistent_conversations() const = 0;
  virtual bool has_chat_gate() const = 0;
  // Closes the provider side of one session.
  virtual boost::asio::awaitable<void> close_session(std::string session_id) = 0;
  // Stops every provider session.
  virtual boost::asio::awaitable<void> close() = 0;
};

struct AgentOptions {
  // The agent store directory (the state directory's "agent").
  std::filesystem::path root;
  // Service options; an empty executor gets the tool execution below.
  agent::ServiceOptions service{};
  agent::ExecutionServices execution{};
  agent::JobServices jobs{};
  // Null: discovery answers no agents.
  std::shared_ptr<AgentDiscovery> discovery{};
  // The downloads of market selections; none: the market route refuses.
  std::optional<agent::SelectionServices> selection{};
};

class AgentAPI final : public AgentApi {
 public:
  AgentAPI(Application& app, AgentOptions options);
  ~AgentAPI() override;

  void include_routes(Router& router) override;
  void add_error_families(ErrorAnswers& errors) override;
  void set_research(ResearchApi* research) override;
  bool has_providers() const override { return providers_ != nullptr; }
  boost::asio::awaitable<void> close_providers() override;
  void close_service() override;

  agent::ActionService& service() noexcept { return *service_; }
  Application& application() noexcept { return app_; }
  // Null until the provider routes attach themselves.
  AgentProviders* providers() noexcept { return providers_; }
  void attach_providers(AgentProviders* providers) noexcept { providers_ = providers; }
  // Agent id → its evidence record (executable, nativeExecutable, digests, ...).
  std::map<std::string, Json>& provider_evidence() noexcept { return provider_evidence_; }

  // GET /status.
  Json status() const;

 private:
  Json forward_research(const std::string& owner, const Json& arguments);
  Json forward_alerts(const std::string& owner, const Json& arguments);

  Application& app_;
  std::shared_ptr<AgentDiscovery> discovery_;
  std::optional<research::ActionBackend> research_;
  AgentProviders* providers_ = nullptr;
  std::map<std::string, Json> provider_evidence_;
  std::filesystem::path context_root_;
  std::optional<agent::SelectionServices> selection_;
  std::unique_ptr<agent::ActionService> service_;
};

// `agent_action_error`: an ActionError from any route → 409 {detail, code}.
ErrorFamily agent_action_error();

// The agent API of one application: the store under the state directory's
// "agent" ("agent-review" unless VEXLO_AGENT_ENABLED is "1"), context
// acquisition over the data directory and the application's history storage,
// the provider discovery. `adjust` may change the options first.
//
// A market selection needs venues: `selection_services` binds its downloads
// to a public market facade (which must outlive the application) with the
// application's storage admission, backfills folder and workers.
agent::SelectionServices selection_services(Application& app, market::PublicMarkets& markets);

std::function<std::unique_ptr<AgentApi>(Application&)> agent_api_factory(
    std::function<void(Application&, AgentOptions&)> adjust = {});

}  // namespace vexlo::http
