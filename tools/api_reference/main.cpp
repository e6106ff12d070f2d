// Writes or checks the API reference from the server child's route table.
//
//   api_reference --write <docs/api.md>   writes it
//   api_reference --check <docs/api.md>   exits 1, naming what is wrong, when the
//                                         committed text is not what it would write
//
// The table is the one the server child serves: the application with its
// local replay, research and agent route sets and the owner-chat routes ahead
// of them, built over a scratch data root and never served.
#include <stdlib.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>

#include <boost/asio/io_context.hpp>

#include "common/durable_file.h"
#include "foundation/machine_profile.h"
#include "foundation/settings.h"
#include "http/agent_app.h"
#include "http/application.h"
#include "http/node_link.h"
#include "http/router.h"
#include "http/routes/agent_routes.h"
#include "http/routes/local_oxle.h"
#include "http/routes/provider_routes.h"
#include "http/routes/research_routes.h"
#include "reference.h"
#include "texts.h"

namespace {

namespace fs = std::filesystem;
using namespace vexlo;

// The routes never run, so the link only has to exist.
class IdleNodeLink final : public http::NodeLink {
 public:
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

class ScratchRoot {
 public:
  ScratchRoot() {
    std::string pattern = (fs::temp_directory_path() / "vexlo-api-reference-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a scratch folder");
    path_ = pattern;
  }
  ~ScratchRoot() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::vector<http::RouteInfo> served_routes(const fs::path& root) {
  // As the workbench sets it for its server child.
  ::setenv(std::string(http::AGENT_ENABLED_VARIABLE).c_str(), "1", 1);
  const foundation::EnvLookup env = [&root](const std::string& name) -> std::optional<std::string> {
    if (name == "DATA_DIR") return (root / "data").string();
    if (name == "RESULTS_DIR") return (root / "results").string();
    if (name == "STATE_DIR") return (root / "state").string();
    return std::nullopt;
  };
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
  const http::AgentApp owner_chat = http::create_agent_app(app, "http://127.0.0.1:8896");
  return app.router().routes();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 3 ? argv[1] : "";
  if (mode != "--write" && mode != "--check") {
    std::cerr << "usage: api_reference --write|--check <docs/api.md>\n";
    return 2;
  }
  const fs::path target = argv[2];
  try {
    std::vector<http::RouteInfo> routes;
    {
      const ScratchRoot root;
      routes = served_routes(root.path());
    }
    const api_reference::Reference reference =
        api_reference::write_reference(routes, api_reference::route_models(), api_reference::route_texts(),
                                       api_reference::worked_examples(), api_reference::route_body_models(),
                                       api_reference::answer_probes());
    if (mode == "--write") {
      for (const std::string& problem : reference.problems) std::cerr << "api_reference: " << problem << '\n';
      vexlo::write_file_atomic(target, reference.text);
      return reference.problems.empty() ? 0 : 1;
    }
    const std::vector<std::string> problems = api_reference::check_reference(read_file(target), reference, routes);
    for (const std::string& problem : problems) std::cerr << "api_reference: " << problem << '\n';
    if (!problems.empty()) {
      std::cerr << "api_reference: rewrite it with `api_reference --write " << target.string() << "`\n";
      return 1;
    }
  } catch (const std::exception& e) {
    std::cerr << "api_reference: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
