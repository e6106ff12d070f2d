// The process modes of the workbench program.
#include "main/workbench.h"

#include <dlfcn.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/mcp/mcp.h"
#include "common/errors.h"
#include "desktop/build_info.h"
#include "desktop/launcher.h"
#include "desktop/window/native_shell.h"
#include "foundation/server/vault_helper.h"
#include "main/serve.h"
#include "main/worker_mode.h"
#include "oxle/check/documentation.h"
#include "oxle/engine_identity.h"
#include "worker/host/host.h"
#include "worker/host/protocol.h"

namespace vexlo::app_main {

namespace {

constexpr std::string_view AGENT_MCP_FLAG = "--agent-mcp";

// The window library, opened on the first use of the window and never
// closed: the toolkit keeps its own state for the rest of the process. A
// module that cannot be opened (a toolkit library missing, say) refuses only
// the windowed start, and the next use tries again.
const desktop::WindowFunctions& open_window_module() {
#if defined(__SANITIZE_ADDRESS__)
  // The leak checker of the sanitizer builds faults walking the thread-local
  // blocks of libraries opened at run time: this process's one check runs now,
  // before the toolkit is loaded, instead of at exit.
  __lsan_do_leak_check();
#endif
  const std::string path = (oxle::application_root() / desktop::WINDOW_MODULE_PATH).string();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    throw RuntimeFailure("The native window could not be loaded (" + std::string(reason ? reason : path) +
                         "); start with --headless to run without one.");
  }
  using Entry = const desktop::WindowFunctions* (*)();
  const auto entry = reinterpret_cast<Entry>(::dlsym(handle, desktop::WINDOW_MODULE_ENTRY.data()));
  const desktop::WindowFunctions* found = entry != nullptr ? entry() : nullptr;
  if (found == nullptr) {
    ::dlclose(handle);
    throw RuntimeFailure("The native window could not be loaded (" + path +
                         " has no window entry); start with --headless to run without one.");
  }
  return *found;
}

const desktop::WindowFunctions& window_module() {
  static const desktop::WindowFunctions& functions = open_window_module();
  return functions;
}

int run_workbench(int argc, char** argv, const std::shared_ptr<desktop::ShellTestHook>& test_hook) {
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
  hooks.serve = serve_application;
  hooks.shell = [test_hook](const desktop::NativeShellLaunch& launch) {
    desktop::ShellOptions options;
    options.update_token = launch.update_token;
    options.backend_shutdown = launch.backend_shutdown;
    options.test_hook = test_hook;
    window_module().run_native_shell(launch.url, launch.root, launch.record, options);
  };
  hooks.window_available = [] { return window_module().native_display_available(); };
  hooks.refusal_alert = [test_hook](const std::string& message) {
    return window_module().show_refusal_alert(message, test_hook);
  };
  // The worker processes of the server child are this executable again.
  worker::HostSettings settings;
  settings.executable = desktop::self_executable().string();
  worker::configure_worker_host(std::move(settings));
  return desktop::supervisor_main(std::vector<std::string>(argv + 1, argv + argc), hooks);
}

}  // namespace

int workbench_main(int argc, char** argv, std::shared_ptr<desktop::ShellTestHook> test_hook) {
  if (worker::is_worker_invocation(argc, argv)) {
    return worker::worker_main(argc, argv, workbench_worker_entries());
  }
  if (argc == 2 && argv[1] == foundation::KEYCHAIN_HELPER_FLAG) {
    foundation::run_keychain_helper_mode(argc, argv);
    return 0;
  }
  if (argc == 2 && argv[1] == AGENT_MCP_FLAG) {
    agent::mcp::main();
    return 0;
  }
  return run_workbench(argc, argv, test_hook);
}

}  // namespace vexlo::app_main
