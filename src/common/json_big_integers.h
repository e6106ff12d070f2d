#pragma once
// Whole numbers past the 64-bit range, kept exactly where a format wants
// integer literals exact at any length (the order-event documents): read with
// `parse_json_exact_integers`, held as a binary value of their own subtype that
// carries the decimal digits (an optional "-", no leading zeros), and written
// back as those digits by every writer, in every canonical form.
#include <cstdint>
#include <string_view>

#include "common/json.h"

namespace vexlo {

inline constexpr std::uint8_t BIG_INTEGER_SUBTYPE = 0x69;

Json big_integer_json(std::string_view digits);
// The digits of such a value; nullptr for every other value.
const Json::binary_t* big_integer_digits(const Json& value) noexcept;

// parse_json, except that a whole number past the 64-bit range is kept exact
// (big_integer_json) instead of refused.
Json parse_json_exact_integers(std::string_view text, const JsonReadOptions& options = {});

}  // namespace vexlo
