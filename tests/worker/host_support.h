#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "worker/host/host.h"

namespace vexlo::worker::testing {

// The test binary's own path: the child the host starts in these tests.
const std::string& self_executable();

// A run of one entry with short budgets and its observed metrics and progress.
struct HostRun {
  std::string entry;
  Json body = Json::object();
  double seconds = 20.0;
  std::int64_t output_limit = std::int64_t{1} << 20;
  std::int64_t rss_limit = MAX_WORKER_RSS;
  std::int64_t input_limit = MAX_INPUT_BYTES;
  std::shared_ptr<Cancellation> cancelled = std::make_shared<Cancellation>();
  WorkerSlots* admission = nullptr;

  std::function<void(std::string_view)> on_progress{};  // with each stage, as it comes

  std::vector<Json> metrics{};
  std::vector<std::pair<std::string, double>> progress{};

  Json go() {
    WorkerRun run{.cancelled = cancelled,
                  .progress =
                      [this](std::string_view stage, double f) {
                        progress.emplace_back(stage, f);
                        if (on_progress) on_progress(stage);
                      },
                  .seconds = seconds,
                  .output_limit = output_limit,
                  .rss_limit = rss_limit,
                  .input_limit = input_limit,
                  .worker = entry,
                  .observer = [this](const Json& m) { metrics.push_back(m); },
                  .admission = admission};
    return run_study_worker(body, run);
  }
};

// Short termination waits, so that tests of ended children stay quick.
inline HostSettings quick_settings(const std::string& executable) {
  return {.executable = executable, .grace_seconds = 0.05, .terminate_seconds = 0.2, .kill_seconds = 0.5,
          .join_seconds = 1.0};
}

// Runs the worker executable as the child while in scope; the test binary again after.
class RealWorkerChild {
 public:
  RealWorkerChild() { configure_worker_host(quick_settings(VEXLO_WORKER_EXECUTABLE)); }
  ~RealWorkerChild() { configure_worker_host(quick_settings(self_executable())); }
  RealWorkerChild(const RealWorkerChild&) = delete;
  RealWorkerChild& operator=(const RealWorkerChild&) = delete;
};

}  // namespace vexlo::worker::testing
