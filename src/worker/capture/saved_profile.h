#pragma once
// The saved-run profile: a saved Oxle backtest run again in a worker with source
// costs profiled, counted only when the re-run is provably the same run (the
// same receipt, engine, source, candles and contexts before; the same execution
// identity and financial digest after).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "worker/entries.h"
#include "worker/host/protocol.h"

namespace vexlo::worker {

inline constexpr std::int64_t MIN_PROFILE_BARS = 2;
inline constexpr std::int64_t MAX_PROFILE_BARS = 5000;
inline constexpr std::int64_t MAX_CONTEXT_ROWS = 50000;
inline constexpr std::int64_t MAX_PROFILE_SOURCE_CHARACTERS = 100000;
inline constexpr std::string_view FINANCIAL_FIELDS[] = {
    "metrics", "trades", "equity", "capitalDepletion", "financialArithmetic",
    "executionContract", "account", "openPositions", "pending"};
inline constexpr double PROFILE_SECONDS = 60.0;
inline constexpr std::int64_t PROFILE_OUTPUT_BYTES = 2097152;

// `digest` over the members of `result` named in FINANCIAL_FIELDS that it has.
std::string financial_digest(const Json& result);

// The strict records: unknown members refused, no coercion (RequestValidationError).
Json validate_profile_selection(const Json& body);  // {identity}
Json validate_profile_work(const Json& body);       // the worker body, `profile` defaulted

// What building the request needs of the language services and the inspection
// read side; an empty one refuses.
struct SavedRunServices {
  std::function<Json()> engine_identity{};
  // The verified inspection payload of a saved run (receipt, result, candles).
  std::function<Json(const Json& receipt, const Json& result, const Json& rows)> decode{};
  std::function<Json(const Json& contexts, const Json& refs)> merge_context_refs{};
};

// The worker body for a profile of `result` over its saved candles `rows`, or
// a value error naming the first check that fails.
Json saved_profile_request(const Json& result, const Json& rows, std::string_view identity,
                           const SavedRunServices& services);

// The entry run in the child. Without a source-cost profile in the engines the
// re-run is still made and checked, and only then refused for want of one.
void saved_profile_worker(ResultChannel& send, const Json& body, std::int64_t output_limit, const OxleEngines& engines);

// Refuses a re-run whose identity or financial digest differs from the saved run's.
void verify_reconstruction(const Json& rerun, const Json& expected_identity, std::string_view expected_financial_sha);

}  // namespace vexlo::worker
