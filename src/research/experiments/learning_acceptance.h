#pragma once
// Acceptance of a human usability study of one frozen build: did enough
// representative traders, each working unaided, complete the four learning
// tasks with the packaged application, with every piece of evidence present
// and unchanged? It only judges records that people supplied; it starts
// nothing and drives no user interface. A stand-alone check: nothing else in
// the application calls it.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/json.h"
#include "research/records.h"

namespace vexlo::research {

// The four learning tasks, in order.
inline constexpr std::array<std::string_view, 4> LEARNING_TASKS = {"create-and-style", "convert-pine",
                                                                   "data-backtest-explain", "research-reopen"};
inline constexpr std::uintmax_t MAX_STUDY_ARTIFACT_BYTES = 16777216;  // 16 MiB per evidence file
inline constexpr std::size_t MIN_STUDY_PARTICIPANTS = 5;
inline constexpr double MIN_UNASSISTED_SUCCESS_RATE = 0.9;

// The identity of the frozen build under study: `buildId` (a UTC timestamp such
// as 20250101T120000Z, a hyphen and 12 lowercase hex characters),
// `sourceDigest` and `documentationSha256` (64 lowercase hex characters each).
const Strict& study_candidate();
const Strict& learning_study();

// The qualification receipt of `study` against the expected candidate, with its
// evidence files read from `evidence_dir` (only regular files inside it, at
// most 16 MiB each, checked against their SHA-256). A study that validates but
// does not pass gives a receipt with `qualified` false; refusals are
// InvalidInputError (record validation: RequestValidationError).
Json qualify_learning(const Json& study, const Json& expected_candidate, const std::filesystem::path& evidence_dir);

}  // namespace vexlo::research
