#pragma once
// How remote job payloads read their values: texts with a default for empty
// values, and whole numbers converted as the service's numbers allow.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"

namespace vexlo::uplink {

// The member `key` as text: its default when absent or empty (null, false, 0,
// "", [] or {}), a string as it is, any other value its JSON text.
std::string payload_text(const Json& payload, const char* key, std::string_view fallback);

// A whole number: an integer as it is, a float cut toward zero, a boolean as
// 0 or 1, a text of decimal digits (trimmed, an optional sign, "_" between
// digits) as that number. Values past the 64-bit range saturate. NaN, the
// infinities, null and every other value fail with InvalidInputError.
std::int64_t whole_number(const Json& value);

}  // namespace vexlo::uplink
