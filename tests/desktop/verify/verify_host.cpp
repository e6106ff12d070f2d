// The supervisor's self-test path with one collaborator changed, for the
// self-test's failure cases:
//   verify_host plain <report>
//   verify_host late-cancel <report>         the cancelled sweep stops after two runs
//   verify_host resources <report> <root>    the example scripts come from <root>
// It is its own credential helper; its worker processes are the workbench's.
#include <iostream>
#include <string>
#include <vector>

#include "desktop/launcher.h"
#include "desktop/verify_engine.h"
#include "foundation/server/vault_helper.h"
#include "runner/sweep.h"
#include "worker/host/host.h"

int main(int argc, char** argv) {
  using namespace vexlo;
  if (const int helper = foundation::run_keychain_helper_mode(argc, argv); helper >= 0) return helper;
  if (argc < 3) {
    std::cerr << "usage: verify_host plain|late-cancel|resources REPORT [ROOT]" << std::endl;
    return 2;
  }
  const std::string mode = argv[1];
  desktop::VerifyOptions options;
  if (mode == "late-cancel") {
    options.run_sweep = [](const runner::SweepRequest& request) {
      runner::SweepRequest changed = request;
      if (request.on_progress && request.cancel_event) {
        // Progress reaches the self-test one completed run late.
        changed.on_progress = [inner = request.on_progress](std::int64_t done, std::int64_t total,
                                                            std::int64_t completed, std::int64_t errors) {
          if (completed >= 2) inner(done, total, completed - 1, errors);
        };
      }
      return runner::run_sweep(runner::runner(), changed);
    };
  } else if (mode == "resources" && argc >= 4) {
    options.resource_root = argv[3];
  } else if (mode != "plain") {
    std::cerr << "unknown mode " << mode << std::endl;
    return 2;
  }
  worker::HostSettings settings;
  settings.executable = VEXLO_EXECUTABLE;
  worker::configure_worker_host(std::move(settings));
  desktop::SupervisorHooks hooks = desktop::default_hooks();
  hooks.self_test = [&options](const std::string& output) { desktop::verify(output, options); };
  return desktop::supervisor_main({"--self-test", argv[2]}, hooks);
}
