// The workbench executable: decides the process mode and does nothing else.
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <vector>

#include "agent/mcp.h"
#include "desktop/build_info.h"
#include "desktop/launcher.h"
#include "desktop/window/native_shell.h"
#include "foundation/server/vault_helper.h"
#include "main/serve.h"
#include "main/worker_mode.h"
#include "oxle/check/documentation.h"
#include "oxle/engine_identity.h"
#include "worker/host.h"
#include "worker/protocol.h"

namespace {

constexpr std::string_view AGENT_MCP_FLAG = "--agent-mcp";

int run_workbench(int argc, char** argv) {
  using namespace vexlo;
  ::setenv("VEXLO_AGENT_ENABLED", "1", 1);
  ::unsetenv("VEXLO_AGENT_REVIEW");
  ::unsetenv("VEXLO_NATIVE_AGENT_REVIEW");
  desktop::SupervisorHooks hooks = desktop::default_hooks();
  try {
    const auto agent_root = desktop::read_agent_data_root(oxle::application_root() / oxle::BUILD_INFO_PATH);
    if (agent_root) hooks.data_root = [root = *agent_root] { return root; };
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    return desktop::EXIT_START_FAILURE;
  }
  hooks.serve = app_main::serve_application;
  hooks.shell = [](const desktop::NativeShellLaunch& launch) {
    desktop::ShellOptions options;
    options.update_token = launch.update_token;
    options.backend_shutdown = launch.backend_shutdown;
    desktop::run_native_shell(launch.url, launch.root, launch.record, options);
  };
  hooks.window_available = desktop::native_display_available;
  hooks.refusal_alert = desktop::show_refusal_alert;
  // The worker processes of the server child are this executable again.
  worker::HostSettings settings;
  settings.executable = desktop::self_executable().string();
  worker::configure_worker_host(std::move(settings));
  return desktop::supervisor_main(std::vector<std::string>(argv + 1, argv + argc), hooks);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vexlo;
  if (worker::is_worker_invocation(argc, argv)) {
    return worker::worker_main(argc, argv, app_main::workbench_worker_entries());
  }
  if (argc == 2 && argv[1] == foundation::KEYCHAIN_HELPER_FLAG) {
    foundation::run_keychain_helper_mode(argc, argv);
    return 0;
  }
  if (argc == 2 && argv[1] == AGENT_MCP_FLAG) {
    agent::mcp::main();
    return 0;
  }
  return run_workbench(argc, argv);
}
