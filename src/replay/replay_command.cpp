/*
 * Carries one replay command to a worker process and turns the reply into a value or a typed
 * error. A command is checked against the list of operations and a byte limit, normalized, and
 * sent with absolute root paths to either the caller's host or the default one. Failures before
 * sending are OxleError; once the host has been called, a missing or malformed reply becomes
 * ReplayWorkerUnavailable, because the operation may have been committed and should be retried
 * under the same id.
 */
#include "replay/replay_command.h"

#include <algorithm>

#include "common/json_big_integers.h"
#include "oxle/core/errors.h"
#include "replay/replay_store.h"

namespace vexlo::replay {

namespace {

using oxle::OxleError;

// Thrown by the counting sink once the limit is passed, so that the writer
// stops there instead of encoding the rest.
struct LimitPassed {};

// Stores no text, only the byte count. Reaching the limit exactly is allowed: with a limit of 10,
// writes of 6 and 4 bytes pass and one more byte throws.
class CountingSink final : public TextSink {
 public:
  explicit CountingSink(std::size_t limit) : limit_(limit) {}
  void write(std::string_view bytes) override {
    used_ += bytes.size();
    if (used_ > limit_) throw LimitPassed{};
  }

 private:
  std::size_t limit_;
  std::size_t used_ = 0;
};

const JsonWriteOptions COMPACT_ASCII{.ensure_ascii = true};

}  // namespace

bool is_replay_operation(std::string_view operation) noexcept {
  return std::find(OPERATIONS.begin(), OPERATIONS.end(), operation) != OPERATIONS.end();
}

// Returns the argument itself, not a copy, so the reference lives only as long as what the caller
// passed.
const Json& _bounded(const Json& value, std::size_t limit, std::string_view message) {
  CountingSink sink(limit);
  try {
    write_json(value, sink, COMPACT_ASCII);
  } catch (const LimitPassed&) {
    throw OxleError(std::string(message));
  }
  return value;
}

Json run_replay_command(std::string_view operation, const Json& value, const ReplayCommandOptions& options) {
  if (!is_replay_operation(operation)) throw OxleError(std::string(UNSUPPORTED_OPERATION));
  if (!value.is_object()) throw OxleError(std::string(UNSUPPORTED_OPERATION));
  _bounded(value, MAX_COMMAND_BYTES, COMMAND_TOO_LARGE);
  // Whole numbers past 64 bits (exact order amounts) survive the round trip.
  Json normalized = parse_json_exact_integers(write_json(value, COMPACT_ASCII));

  Json command = Json::object();
  command["operation"] = std::string(operation);
  command["value"] = std::move(normalized);
  command["stateRoot"] = std::filesystem::absolute(options.state_root).string();
  command["contextRoot"] = std::filesystem::absolute(options.context_root).string();

  worker::WorkerRun run;
  run.cancelled = options.cancelled ? options.cancelled : std::make_shared<worker::Cancellation>();
  run.progress = [](std::string_view, double) {};
  run.seconds = options.seconds;
  run.output_limit = MAX_REPLY_BYTES;
  run.worker = options.worker;
  run.observer = options.observer;
  if (options.rss_limit) run.rss_limit = *options.rss_limit;

  Json reply;
  try {
    reply = options.host ? options.host(command, run) : worker::run_study_worker(command, run);
  } catch (const std::exception& failure) {
    // Any exception from the host ends here, cancellation included if the host reports it by
    // throwing.
    throw ReplayWorkerUnavailable(std::string(WORKER_UNAVAILABLE_PREFIX) + failure.what());
  }

  // A reply that is not an object yields end(), so one test covers both a wrong type and a missing
  // "ok".
  const auto ok = reply.is_object() ? reply.find("ok") : reply.end();
  if (ok == reply.end() || !ok->is_boolean()) throw ReplayWorkerUnavailable(std::string(INVALID_REPLY));
  if (ok->get<bool>()) {
    const auto result = reply.find("value");
    if (result == reply.end() || !result->is_object()) {
      throw ReplayWorkerUnavailable(std::string(INVALID_REPLY_VALUE));
    }
    return std::move(*result);
  }
  const auto error_it = reply.find("error");
  // A missing error becomes an empty object and so fails the same check as one without its
  // members.
  const Json error = error_it == reply.end() ? Json::object() : *error_it;
  const auto kind = error.is_object() ? error.find("kind") : error.end();
  const auto message = error.is_object() ? error.find("message") : error.end();
  if (kind == error.end() || message == error.end() || !kind->is_string() || !message->is_string()) {
    throw ReplayWorkerUnavailable(std::string(INVALID_REPLY_ERROR));
  }
  const std::string& text = message->get_ref<const std::string&>();
  const std::string& name = kind->get_ref<const std::string&>();
  if (name == "conflict") throw ReplayConflict(text);
  if (name == "recovery") throw ReplayRecoveryRequired(text);
  if (name == "source") throw OxleError(text);
  // A kind outside the three above is treated as a malformed reply, and its message is dropped.
  throw ReplayWorkerUnavailable(std::string(INVALID_REPLY_ERROR));
}

}  // namespace vexlo::replay
