#pragma once
// The agent's canonical JSON text and its digest: the digest form of the
// common canonical writer (sorted keys, compact, non-ASCII as lower-case \u
// escapes, shortest float text, NaN and the infinities refused with
// InvalidInputError). Workspace keys, capability digests, snapshot ids and
// argument fingerprints are all this digest.
#include <string>

#include "common/canonical.h"
#include "common/json.h"

namespace vexlo::agent {

inline std::string encoded(const Json& value) { return canonical_json(value, CanonicalForm::Digest); }
inline std::string digest(const Json& value) { return canonical_sha256(value, CanonicalForm::Digest); }

}  // namespace vexlo::agent
