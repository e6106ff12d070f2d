#pragma once
// The two canonical JSON text forms that stored digests are computed over.
// Both: keys sorted by code point at every level, "," and ":" without blanks,
// every character outside printable ASCII escaped as \uXXXX (surrogate pairs
// beyond U+FFFF), whole numbers in decimal, floats by the number text rule.
//  - stable form (provenance `stable_hash`): NaN, Infinity, -Infinity are written;
//    a binary or discarded value is written as a text holding its fixed plain
//    text form (see OtherKinds::AsText in json.h).
//  - digest form (engine identity `digest`, candle digests): NaN and the
//    infinities are refused with InvalidInputError, binary and discarded values
//    with TypeMismatchError, and no digest is produced.
// Invalid UTF-8 in a text or key is refused in both (InvalidInputError).
#include <string>

#include "common/json.h"

namespace vexlo {

enum class CanonicalForm { Stable, Digest };

std::string canonical_json(const Json& value, CanonicalForm form);
void write_canonical_json(const Json& value, CanonicalForm form, TextSink& sink);

// SHA-256 (lower-case hex) of the canonical text, streamed into the hash in
// blocks of a few KiB: the whole text is never held in memory.
std::string canonical_sha256(const Json& value, CanonicalForm form);

// `digest` of the language layer: canonical_sha256 in the digest form.
inline std::string digest(const Json& value) { return canonical_sha256(value, CanonicalForm::Digest); }

}  // namespace vexlo
