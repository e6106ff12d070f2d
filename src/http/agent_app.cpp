/*
 * Adds the owner chat to an already built Application. create_agent_app records the Codex evidence
 * on the agent API, builds the persistent gate with one session factory per provider, and then
 * attaches the provider routes to that gate. Gate and routes take the same scratch folder, bundle
 * and origin, so a change to one of these must reach both. The gate is shared between the returned
 * AgentApp and the route options.
 */
#include "http/agent_app.h"

#include <filesystem>
#include <stdexcept>
#include <utility>

#include "agent/providers/claude_session.h"
#include "agent/providers/codex_config.h"
#include "agent/providers/codex_session.h"
#include "agent/providers/discovery.h"
#include "agent/providers/launch_gate.h"
#include "agent/providers/persistent_gate.h"
#include "common/application_files.h"
#include "http/application.h"
#include "http/routes/agent_routes.h"
#include "http/routes/provider_routes.h"

namespace vexlo::http {

agent::ProviderSessionFactory claude_session_factory() {
  return [](const agent::ProviderSessionArgs& args) -> std::shared_ptr<agent::ProviderSession> {
    // The session class is the one named for Codex; the adapter handed to it is what makes the
    // session a Claude one.
    return std::make_shared<agent::CodexProviderSession>(
        std::make_unique<agent::ClaudePersonalAdapter>(agent::session_options(args)));
  };
}

namespace {

// The pinned Codex client for discovery. A machine without Codex still
// serves: the paths are then empty, the pins stay.
Json codex_evidence() {
  Json evidence{{"executable", ""},
                {"nativeExecutable", ""},
                {"sha256", ""},
                {"nativeSha256", ""},
                {"version", agent::CODEX_VERSION},
                {"schemaVerified", true}};
  // The order decides what survives a failure: the hashes are stored before codex_paths runs, so a
  // throw there leaves them filled. A throw from build_pins leaves hashes and paths empty, with
  // only the version and the schema flag set.
  try {
    const agent::Pins& pins = agent::build_pins();
    evidence["sha256"] = pins.wrapper_sha256;
    evidence["nativeSha256"] = pins.native_sha256;
    const auto [wrapper, native] = agent::codex_paths();
    evidence["executable"] = wrapper.string();
    evidence["nativeExecutable"] = native.string();
  } catch (const std::exception&) {
  }
  return evidence;
}

}  // namespace

// Defaulted here and not in the header, where ProviderAPI is only declared: destroying the
// unique_ptr needs the complete type.
AgentApp::AgentApp() = default;
AgentApp::AgentApp(AgentApp&&) noexcept = default;
AgentApp& AgentApp::operator=(AgentApp&&) noexcept = default;
AgentApp::~AgentApp() = default;

AgentApp create_agent_app(Application& app, const std::string& origin) {
  // The cast gives null both when no agent API was built and when it is another implementation, so
  // the two cases end in the same error, before anything has been changed.
  auto* agent_api = dynamic_cast<AgentAPI*>(app.agent_api());
  if (agent_api == nullptr) throw std::runtime_error("Agent feature not enabled");
  agent_api->provider_evidence() = {{"codex", codex_evidence()}};

  // With a web directory of /opt/app/web, the parent is /opt/app and the bundle is looked for
  // under that.
  const std::filesystem::path bundle = app.web_dir().parent_path() / std::string(application_files::AGENT_BUNDLE);
  const std::filesystem::path scratch = app.settings().state_dir / "agent-processes";
  agent::GateOptions gate_options;
  gate_options.root = scratch;
  gate_options.bundle = bundle;
  gate_options.url = origin;
  gate_options.adapter_factory = agent::codex_session_factory();
  agent::PersistentGateOptions persistent;
  // The client's configuration layers, read at each preparation.
  persistent.chat.inventory_reader = [] { return agent::launch_mcp_inventory(agent::codex_client_home().string()); };
  persistent.provider_factories["codex"] = agent::codex_session_factory();
  persistent.provider_factories["claude"] = claude_session_factory();
  AgentApp out;
  out.gate = std::make_shared<agent::PersistentUserAgentGate>(agent_api->service(), std::move(gate_options),
                                                              std::move(persistent));
  ProviderRouteOptions options;
  options.root = scratch;
  options.bundle = bundle;
  options.url = origin;
  options.gate = out.gate;
  out.providers = attach_provider_routes(app, std::move(options));
  return out;
}

}  // namespace vexlo::http
