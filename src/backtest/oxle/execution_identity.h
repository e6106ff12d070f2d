#pragma once
// The execution identity of an Oxle run: the engine's identity followed by the
// digests of everything that decides the run's numbers (source, data, inputs,
// settings, contexts, pinned libraries). Saved runs, diagnostics receipts and
// captures read it to tell whether two runs can agree.
#include <string>
#include <string_view>

#include "common/json.h"
#include "oxle/core/value.h"
#include "oxle/syntax/program.h"

namespace vexlo::backtest::oxle_driver {

// `engine` (a map, or null for none) first, then "sourceSha256",
// "languageVersion", "semantics", "dataSha256", "inputsSha256",
// "settingsSha256", "candleCount", "contextsSha256" (non-empty contexts only),
// and "libraryLock" with "librariesSha256" (non-empty lock only). A value the
// digest form refuses (a non-finite number) fails the call. `data_sha256`,
// when given, is digest(candles) already taken (from their typed form).
Json execution_identity(const Json& engine, std::string_view source, const oxle::OxleProgram& program,
                        const Json& candles, const oxle::ValueMap& inputs, const Json& config,
                        const Json& contexts, const std::string* data_sha256 = nullptr);

}  // namespace vexlo::backtest::oxle_driver
