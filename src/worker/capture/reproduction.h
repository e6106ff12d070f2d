#pragma once
// Reproduction bundles: one explicit evaluation (a study or a historical
// strategy backtest) packed with its request, outputs and a lock on the
// runtime, self-checking by digests, and replayed in a worker to see that the
// same build still gives the same outputs. Every refusal is an OxleError.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.h"
#include "worker/entries.h"
#include "worker/host/protocol.h"

namespace vexlo::worker {

inline constexpr std::string_view REPRODUCTION_SCHEMA = "oxle-reproduction-1";
inline constexpr std::int64_t REPRODUCTION_MAX_BYTES = 16777216;
inline constexpr std::int64_t MAX_TRACE_BYTES = 8388608;
inline constexpr std::size_t MAX_TRACE_EVENTS = 100000;
inline constexpr double REPRODUCTION_SECONDS = 60.0;

using CancelledFn = std::function<bool()>;

// Sorted keys, "," and ":", UTF-8 written as itself, non-finite refused.
std::string canonical(const Json& value);
std::string sha(const Json& value);
Json read_document(const std::string& path);
// The first difference of two values ({path, kind, ...}), or nothing.
std::optional<Json> first_difference(const Json& expected, const Json& actual, const std::string& path = "$");

// The plain form of a request: its nine members with the defaults filled in.
Json validate_reproduction_request(const Json& request);
// {runtime, runtimeVersion, dependencies, engine}.
Json runtime_lock(const Json& engine_identity);

struct Execution {
  Json outputs;
  Json measurements;
};
// Runs the evaluation in this process (in the system: inside the worker).
Execution execute(const Json& request, const OxleEngines& engines, const CancelledFn& cancelled = {},
                  bool profile = false);
void reproduction_worker(ResultChannel& send, const Json& body, std::int64_t output_limit, const OxleEngines& engines);
Execution execute_isolated(const Json& request, bool profile = false, const CancelledFn& cancelled = {});

struct Bundle {
  Json bundle;
  Json measurements;
};
struct Verification {
  Json record;
  Json measurements;
};
// `engine_identity` is the running engine's identity, recorded in and checked
// against the bundle's runtime lock.
Bundle create_bundle(const Json& request, const Json& engine_identity, bool profile = false,
                     const CancelledFn& cancelled = {});
Verification reproduce(const Json& bundle, const Json& engine_identity, bool profile = false,
                       const CancelledFn& cancelled = {});

}  // namespace vexlo::worker
