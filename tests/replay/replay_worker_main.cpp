// The replay tests' own binary doubles as the replay child: started with the
// worker-mode arguments it runs the "replay" entry, or the test entry that
// commits and then dies before it replies.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include <unistd.h>

#include "broker_fixtures.h"
#include "oxle/engine_identity.h"
#include "replay/replay_command.h"
#include "replay/replay_worker.h"
#include "replay_worker_support.h"
#include "worker/host/host.h"
#include "worker/host/protocol.h"

namespace {
std::string self_path;
}

const std::string& replay_test::self_executable() { return self_path; }

int main(int argc, char** argv) {
  if (vexlo::worker::is_worker_invocation(argc, argv)) {
    replay_test::broker_services();
    vexlo::worker::EntryTable entries;
    entries.emplace(std::string(vexlo::replay::REPLAY_ENTRY), vexlo::replay::replay_worker);
    entries.emplace(std::string(replay_test::COMMIT_THEN_DIE_ENTRY),
                    [](vexlo::worker::ResultChannel&, const vexlo::Json& command, std::int64_t) {
                      vexlo::replay::dispatch_replay(command);
                      ::_exit(7);  // after COMMIT, before any reply
                    });
    return vexlo::worker::worker_main(argc, argv, entries);
  }
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  self_path = self;
  vexlo::worker::configure_worker_host({.executable = self_path, .grace_seconds = 0.05, .terminate_seconds = 0.2,
                                        .kill_seconds = 0.5, .join_seconds = 1.0});
  static_cast<void>(vexlo::oxle::engine_identity());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
