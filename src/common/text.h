#pragma once
// UTF-8 text helpers on ICU. Positions and lengths count code points.
// Invalid UTF-8 is refused with InvalidInputError "Invalid UTF-8 text." where a
// function must decode; it is never read past.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexlo::text {

bool is_valid_utf8(std::string_view bytes) noexcept;
// Decodes UTF-8; throws InvalidInputError on invalid input (overlong forms,
// surrogates, code points past U+10FFFF, truncated sequences).
std::u32string decode(std::string_view utf8);
// Encoding refuses surrogates and values past U+10FFFF with InvalidInputError.
std::string encode(std::u32string_view code_points);
std::string encode(char32_t code_point);

std::size_t length(std::string_view utf8);  // code points
// Byte offset of code point `index` (== size() when index >= length).
std::size_t byte_offset(std::string_view utf8, std::size_t index);
// Code points [start, start + count), clamped to the text.
std::string substring(std::string_view utf8, std::size_t start, std::size_t count = std::string::npos);

// Unicode character classes. Values that are not code points (surrogates,
// past U+10FFFF) belong to none of them.
// White space: general category Zs, or bidirectional class WS, B or S
// (space, tab, LF, VT, FF, CR, 0x1C-0x1F, U+0085, U+00A0, U+2028, U+2029, ...).
bool is_white_space(char32_t c) noexcept;
bool is_letter(char32_t c) noexcept;          // general category Lu, Ll, Lt, Lm, Lo
bool is_decimal_digit(char32_t c) noexcept;   // general category Nd (Numeric_Type decimal)
bool is_digit(char32_t c) noexcept;           // Numeric_Type decimal or digit (also superscripts)
bool is_numeric_char(char32_t c) noexcept;    // Numeric_Type decimal, digit or numeric
bool is_alphanumeric(char32_t c) noexcept;    // letter or numeric_char
bool is_word_char(char32_t c) noexcept;       // alphanumeric or "_" (regex \w in Unicode mode)
bool is_identifier_start(char32_t c) noexcept;     // XID_Start or "_"
bool is_identifier_continue(char32_t c) noexcept;  // XID_Continue
// A whole text is an identifier: one identifier_start, then identifier_continue
// characters. No normalisation is applied (the XID sets are closed under NFKC).
// Empty or invalid UTF-8 text is not an identifier.
bool is_identifier(std::string_view utf8);

// Unicode full lower-casing (root locale); "İ" becomes "i̇", "ẞ" becomes "ß",
// a word-final sigma becomes "ς".
std::string to_lower(std::string_view utf8);
std::string to_upper(std::string_view utf8);
// Unicode full case folding for case-insensitive comparisons ("ß" folds to "ss").
std::string fold_case(std::string_view utf8);

// Trimming with the white-space set above. Invalid bytes count as content, so
// trimming never fails.
std::string_view trim(std::string_view utf8);
std::string_view trim_left(std::string_view utf8);
std::string_view trim_right(std::string_view utf8);

// Splits at every line boundary: LF, CR, CR LF, VT, FF, 0x1C, 0x1D, 0x1E, U+0085,
// U+2028, U+2029. A final boundary does not start an empty extra line; an empty
// text has no lines. The views point into `utf8`. Never fails.
std::vector<std::string_view> split_lines(std::string_view utf8);

// Where `have` first departs from `want`, line by line as split_lines splits
// them, for a check that names the line to fix: `line` counts from 1, and
// `wanted` is that line of `want` (pointing into it), absent past its end.
struct LineDifference {
  std::size_t line = 0;
  std::optional<std::string_view> wanted;
};
LineDifference first_differing_line(std::string_view have, std::string_view want);

// Python-style repr of a text ('abc', "it's"), used in messages that quote names.
// Never fails: a byte that is not valid UTF-8 is shown as \xNN.
std::string quote_repr(std::string_view utf8);

// Text bound for a terminal or a log, with its control characters visible:
// every C0 control but the line feed, DEL and every C1 control become \t, \r
// or \xNN (quote_repr's forms), as does each byte that is not UTF-8; all else
// is kept. Never fails.
std::string escape_controls(std::string_view text);
// Where a cut of `utf8` to at most `max_bytes` from its start (its end) falls
// between characters: the prefix's length (the suffix's offset). Never inside
// a UTF-8 sequence, so a cut may take up to three bytes fewer.
std::size_t prefix_boundary(std::string_view utf8, std::size_t max_bytes) noexcept;
std::size_t suffix_boundary(std::string_view utf8, std::size_t max_bytes) noexcept;

}  // namespace vexlo::text
