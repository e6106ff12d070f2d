// The worker tests' own binary doubles as the child: started with the worker
// mode arguments it runs one of the test entries below (or a standard entry)
// instead of the tests.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include "host_support.h"
#include "oxle/engine_identity.h"
#include "test_entries.h"
#include "worker/host/host.h"
#include "worker/host/protocol.h"

using namespace vexlo;
using namespace vexlo::worker;

namespace {
std::string self_path;
}

const std::string& vexlo::worker::testing::self_executable() { return self_path; }

int main(int argc, char** argv) {
  if (is_worker_invocation(argc, argv)) {
    // The stubborn child ignores TERM from its first instruction: a TERM sent
    // while a loaded machine is still starting it must not end it.
    if (argc > 2 && std::string_view(argv[2]) == "ignore_term") std::signal(SIGTERM, SIG_IGN);
    return worker_main(argc, argv, test_entries());
  }
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  self_path = self;
  configure_worker_host(vexlo::worker::testing::quick_settings(self_path));
  // The host hands its engine identity to every child; computed here once, so
  // that no test's budget pays for hashing the engine.
  static_cast<void>(vexlo::oxle::engine_identity());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
