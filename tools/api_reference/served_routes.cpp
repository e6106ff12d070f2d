// The route table the server child serves: the application with its local
// replay, research and agent route sets and the owner-chat routes ahead of
// them, built over a scratch data root and never served.
#include "served_routes.h"

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include <boost/asio/io_context.hpp>

#include "foundation/machine_profile.h"
#include "foundation/settings.h"
#include "http/agent_app.h"
#include "http/application.h"
#include "http/node_link.h"
#include "http/routes/agent_routes.h"
#include "http/routes/local_oxle.h"
#include "http/routes/provider_routes.h"
#include "http/routes/research_routes.h"

namespace vexlo::api_reference {

namespace {

namespace fs = std::filesystem;

// The routes never run, so the link only has to exist.
class IdleNodeLink final : public http::NodeLink {
 public:
  // Its own answers are fixed: a vault is present, no token is authorized, nothing is remembered,
  // and the coroutines finish at once without touching a network or a disk.
  bool has_credential_vault() const override { return true; }
  bool is_authorized_token(std::string_view) override { return false; }
  boost::asio::awaitable<bool> activate_token(std::string) override { co_return false; }
  void load_link() override {}
  void store_authorized_token(std::string_view) override {}
  std::optional<std::string> remembered_member_token() override { return std::nullopt; }
  Json public_status() override { return Json::object(); }
  void set_bootstrap_token(std::string_view) override {}
  boost::asio::awaitable<void> start() override { co_return; }
  boost::asio::awaitable<void> stop() override { co_return; }
};

// Owns one folder from construction to destruction, so whatever keeps files in it must be gone
// before this object is.
class ScratchRoot {
 public:
  ScratchRoot() {
    // mkdtemp replaces the six X characters in place, hence a mutable string whose final value is
    // the real path. On failure the constructor throws and no destructor runs, so nothing is
    // removed.
    std::string pattern = (fs::temp_directory_path() / "vexlo-api-reference-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a scratch folder");
    path_ = pattern;
  }
  ~ScratchRoot() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The setenv below changes the whole process and is not undone when this returns.
std::vector<http::RouteInfo> routes_over(const fs::path& root) {
  // As the workbench sets it for its server child.
  ::setenv(std::string(http::AGENT_ENABLED_VARIABLE).c_str(), "1", 1);
  // Only these three names get a value. Any other setting looked up here reads as unset, whatever
  // the caller's own environment holds.
  const foundation::EnvLookup env = [&root](const std::string& name) -> std::optional<std::string> {
    if (name == "DATA_DIR") return (root / "data").string();
    if (name == "RESULTS_DIR") return (root / "results").string();
    if (name == "STATE_DIR") return (root / "state").string();
    return std::nullopt;
  };
  // Declared before the application so that it is destroyed after it. Nothing calls run() here, so
  // no handler queued on it executes.
  boost::asio::io_context loop(1);
  http::ApplicationParts parts;
  parts.settings = foundation::settings_from(env, foundation::MachineProfile{});
  parts.web_dir = root / "web";
  parts.log_sink = [](const std::string&) {};
  parts.node_link = [](boost::asio::any_io_executor, const foundation::RuntimeSettings&, foundation::StateDB&) {
    return std::make_unique<IdleNodeLink>();
  };
  parts.local_oxle_api = [](http::Application& app) { return http::make_local_oxle_api(app, {}); };
  parts.research_api = http::research_api_factory();
  parts.agent_enabled = true;
  parts.agent_api = http::agent_api_factory();
  http::Application app(loop.get_executor(), std::move(parts));
  // Not used by name, but kept alive while the routes are read from the same application.
  const http::AgentApp owner_chat = http::create_agent_app(app, "http://127.0.0.1:8896");
  return app.router().routes();
}

}  // namespace

std::vector<http::RouteInfo> served_routes() {
  // The root outlives the call below, so the application is destroyed before its folder is
  // removed.
  const ScratchRoot root;
  return routes_over(root.path());
}

}  // namespace vexlo::api_reference
