#pragma once
// One replay command on the server side: checked, sent to a freshly spawned
// worker process through the worker host, and its reply mapped back into a
// value or a typed error. The child end is replay_worker.h.
//
//   auto cancel = std::make_shared<worker::Cancellation>();
//   Json receipt = run_replay_command("visual.push", value,
//                                     {.state_root = state_dir, .context_root = data_dir / "oxle-contexts",
//                                      .cancelled = cancel});
//
// The command carries only the two roots the server passes; nothing in a
// value can name a path. Blocks its calling thread for the whole command.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/json.h"
#include "worker/host/host.h"

namespace vexlo::replay {

inline constexpr std::size_t MAX_COMMAND_BYTES = 2'097'152;
inline constexpr std::int64_t MAX_REPLY_BYTES = 8'389'632;  // the 8 MiB page bound and room for the envelope
inline constexpr std::size_t MAX_PAGE_BYTES = 8'388'608;
inline constexpr std::size_t MAX_ORDER_STATUS_BYTES = 2'097'152;
inline constexpr double REPLAY_SECONDS = 60.0;  // queueing for a worker slot included
inline constexpr std::size_t MAX_REPLY_MESSAGE_CHARACTERS = 4096;
inline constexpr std::string_view REPLAY_ENTRY = "replay";

inline constexpr std::array<std::string_view, 17> OPERATIONS = {
    "visual.create", "visual.push",   "visual.contexts", "visual.recover", "visual.status", "visual.output",
    "broker.create", "broker.push",   "broker.finish",   "broker.recover", "broker.status", "broker.trace",
    "order.create",  "order.push",    "order.recover",   "order.status",   "order.page"};
inline constexpr std::array<std::string_view, 6> CHANNELS = {"legs",   "trace",   "alerts",
                                                             "orders", "signals", "policyDecisions"};

inline constexpr std::string_view UNSUPPORTED_OPERATION = "Unsupported isolated replay operation.";
inline constexpr std::string_view COMMAND_TOO_LARGE = "Local replay command exceeds the 2 MiB budget.";
inline constexpr std::string_view WORKER_UNAVAILABLE_PREFIX =
    "Local replay worker did not return an acknowledged result. The operation may already be committed; read "
    "session status or retry the same operation ID. ";
inline constexpr std::string_view INVALID_REPLY = "Invalid replay worker reply; retry the same operation ID.";
inline constexpr std::string_view INVALID_REPLY_VALUE = "Invalid replay worker value; retry the same operation ID.";
inline constexpr std::string_view INVALID_REPLY_ERROR = "Invalid replay worker error; retry the same operation ID.";

// The worker gave no valid reply; the operation may or may not have committed.
// A runtime failure, never a script error.
class ReplayWorkerUnavailable : public UnavailableError {
 public:
  using UnavailableError::UnavailableError;
};

bool is_replay_operation(std::string_view operation) noexcept;

// The value unchanged when its compact ASCII JSON fits in `limit` bytes, else
// OxleError `message`; counting stops as soon as the limit is passed. A
// non-finite number is refused as an invalid value.
const Json& _bounded(const Json& value, std::size_t limit, std::string_view message);

// Runs a command through the worker host: the host's run_study_worker unless
// a caller puts its own in between (tests count the processes started).
using ReplayHost = std::function<Json(const Json& command, const worker::WorkerRun& run)>;

struct ReplayCommandOptions {
  std::filesystem::path state_root;
  std::filesystem::path context_root;
  std::shared_ptr<worker::Cancellation> cancelled{};
  double seconds = REPLAY_SECONDS;
  worker::Observer observer{};
  std::string worker{REPLAY_ENTRY};
  std::optional<std::int64_t> rss_limit{};  // the host's default otherwise
  ReplayHost host{};
};

// The reply value (an object), or ReplayConflict, ReplayRecoveryRequired,
// OxleError (also an invalid value) or ReplayWorkerUnavailable.
Json run_replay_command(std::string_view operation, const Json& value, const ReplayCommandOptions& options);

}  // namespace vexlo::replay
