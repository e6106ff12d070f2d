#pragma once
// The desktop application with owner chat: over a built HTTP application
// whose agent API exists, the Codex pin evidence for discovery, the durable
// chat gate with its "codex" and "claude" sessions, and the provider routes
// ahead of every other route. The server mode adds the front door around it
// (the exact local origin, then the update gate when armed).
#include <memory>
#include <string>

#include "agent/providers/launch_gate.h"

namespace vexlo::http {

class Application;
class ProviderAPI;

struct AgentApp {
  std::shared_ptr<agent::NativeSessionGate> gate;
  std::unique_ptr<ProviderAPI> providers;

  AgentApp();
  AgentApp(AgentApp&&) noexcept;
  AgentApp& operator=(AgentApp&&) noexcept;
  ~AgentApp();
};

// Provider state goes under the state directory's "agent-processes", the
// bundle is "desktop/agent-bundle" beside the front-end's folder; `origin` is
// the loopback origin handed to the provider sessions. Before serving; the
// caller keeps the result while the application serves.
// std::runtime_error "Agent feature not enabled" without an agent API.
AgentApp create_agent_app(Application& app, const std::string& origin);

// Claude Code stream-json sessions.
agent::ProviderSessionFactory claude_session_factory();

}  // namespace vexlo::http
