#pragma once
// The JSON value model of the system: nlohmann's ordered_json, which keeps whole
// numbers (number_integer / number_unsigned) and floats (number_float) apart and
// keeps insertion order. The system reads and writes JSON text only through the
// functions here: nlohmann's own writer prints NaN as null and 1e15 as "1e+15",
// and its reader rounds whole numbers past 64 bits into floats; both are wrong here.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vexlo {

using Json = nlohmann::ordered_json;

// What a writer does with NaN and the infinities.
enum class NonFinite {
  Refuse,  // InvalidInputError "Out of range float values are not JSON compliant"
  Names,   // NaN, Infinity, -Infinity
  Null,    // null
};

// What a writer does with values that have no JSON text (nlohmann's binary and
// discarded values).
enum class OtherKinds {
  Refuse,  // TypeMismatchError
  AsText,  // a string holding the value's fixed plain text form: b'\x00A' for
           // binary (bytes shown as the scripting layer shows them), <discarded>
};

struct JsonWriteOptions {
  bool sort_keys = false;      // sort members by key (code point order) at every level
  bool ensure_ascii = false;   // escape DEL and everything beyond ASCII as \uXXXX
  bool spaced = false;         // ", " and ": " separators instead of "," and ":"
  // >= 0: pretty-print, each element on its own line indented by this many
  // spaces per level; separators are then "," and ": ".
  int indent = -1;
  NonFinite non_finite = NonFinite::Refuse;
  OtherKinds other_kinds = OtherKinds::Refuse;
};

// Parses JSON text. Refuses (InvalidInputError) malformed text, invalid UTF-8,
// a whole number outside the 64-bit range, and nesting deeper than max_depth.
// "1" parses to an integer, "1.0" and "1e3" to floats.
Json parse_json(std::string_view text, std::size_t max_depth = 512);

struct JsonReadOptions {
  std::size_t max_depth = 512;
  // Also read the literals NaN, Infinity and -Infinity, and a float literal past
  // the double range as an infinity, so that the caller can refuse non-finite
  // numbers with its own message instead of a syntax error.
  bool non_finite_literals = false;
  bool overflow_to_infinity = false;
  // When set, a member name repeated in one object refuses the text
  // (InvalidInputError with this message) instead of keeping the last value.
  std::string duplicate_keys_message{};
};
Json parse_json(std::string_view text, const JsonReadOptions& options);

// Writes JSON text; floats by the number text rule (format_float in numbers.h).
// Texts must be valid UTF-8 (InvalidInputError "Invalid UTF-8 text." otherwise).
// Iterative: any depth that parse_json admits is written without recursion.
std::string write_json(const Json& value, const JsonWriteOptions& options = {});

// A byte sink for the streaming writers (hashing without building one big string).
class TextSink {
 public:
  virtual ~TextSink() = default;
  virtual void write(std::string_view bytes) = 0;
};

void write_json(const Json& value, TextSink& sink, const JsonWriteOptions& options = {});

// Equality by value, as saved documents and traces mean it: members compare
// regardless of order and numbers by value (1 equals 1.0; true is no number).
bool same_json_value(const Json& a, const Json& b);

}  // namespace vexlo
