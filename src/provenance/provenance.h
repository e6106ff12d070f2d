#pragma once
// Run provenance: canonical digests that any later reader can recompute, the
// candle fingerprint, and the provenance record that stamps every run.
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace vexlo::provenance {

// The three version texts the settings record carries; the settings record
// fills this when it exists.
struct ProvenanceVersions {
  std::string schema_version;
  std::string app_version;
  std::string engine_version;
};

// SHA-256 (64 lower-case hex) of the canonical JSON text: keys sorted at every
// level, compact separators, ASCII escapes, NaN and infinities written.
std::string stable_hash(const Json& payload);

struct ProvenanceInputs {
  std::string execution_model;
  Json strategy;
  Json config;
  Json data_coverage;
  std::string data_fingerprint;
  std::optional<std::string> job_id;
};

// Keys in this order: schemaVersion, appVersion, engineVersion, executionModel,
// strategyHash, configHash, dataCoverage, dataFingerprint, runTimestamp, and
// jobId last only when the job id is non-empty.
Json build_provenance(const ProvenanceVersions& settings, const ProvenanceInputs& inputs);

// Digest of the candle count followed by at most 100 sampled candles (the whole
// list up to 100, else the first 50 and the last 50), each row
// time|open|high|low|close|volume. Throws InvalidInputError unless `candles` is
// a list of objects.
std::string fingerprint_candles(const Json& candles);

}  // namespace vexlo::provenance
