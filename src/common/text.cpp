/*
 * Works on UTF-8 text by code point: validating, converting, classifying, trimming, splitting and
 * escaping it. Nearly everything rests on decode_one, which reports malformed bytes as length 0,
 * and each caller decides what that means: throw, answer false, stop, or escape the byte. ASCII is
 * answered from a compile-time table or skipped in runs, and ICU is asked only about the rest. The
 * functions share no mutable state, and those that return views point into the caller's text,
 * which must outlive them.
 */
#include "common/text.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include "common/errors.h"

namespace vexlo::text {
namespace {

constexpr char32_t MAX_CODE_POINT = 0x10FFFF;

[[noreturn]] void throw_invalid_utf8() { throw InvalidInputError("Invalid UTF-8 text."); }

// Decodes one well-formed UTF-8 sequence at p (n >= 1 bytes available).
// Returns its length, or 0 when the bytes there are not well formed
// (overlong forms, surrogates, values past U+10FFFF, truncation).
inline std::size_t decode_one(const unsigned char* p, std::size_t n, char32_t& out) noexcept {
  const unsigned b0 = p[0];
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  auto cont = [](unsigned b) { return (b & 0xC0) == 0x80; };
  if (b0 < 0xC2) return 0;  // stray continuation byte or overlong 2-byte lead
  if (b0 < 0xE0) {
    if (n < 2 || !cont(p[1])) return 0;
    // The lead gives five bits and the next byte six: C3 A9 is 0x03 << 6 | 0x29, or U+00E9.
    out = (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (b0 < 0xF0) {
    if (n < 3) return 0;
    const unsigned b1 = p[1];
    // E0 needs A0..BF (no overlongs); ED needs 80..9F (no surrogates).
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    if (b1 < lo || b1 > hi || !cont(p[2])) return 0;
    // Four bits, then six and six: E2 82 AC gives 0x2000 | 0x80 | 0x2C, or U+20AC.
    out = (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  if (b0 < 0xF5) {
    if (n < 4) return 0;
    const unsigned b1 = p[1];
    // F0 needs 90..BF (no overlongs); F4 needs 80..8F (nothing past U+10FFFF).
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (b1 < lo || b1 > hi || !cont(p[2]) || !cont(p[3])) return 0;
    // Three bits, then three times six: F0 9F 98 80 gives 0x1F000 | 0x600, or U+1F600.
    out = (char32_t(b0 & 0x07) << 18) | (char32_t(b1 & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
          (p[3] & 0x3F);
    return 4;
  }
  // F5 to FF cannot start a sequence, since their values would lie past U+10FFFF.
  return 0;
}

inline const unsigned char* bytes_of(std::string_view s) noexcept {
  // Plain char may be signed, and then a byte such as 0xC3 would compare as negative; the range
  // tests here need 0 to 255.
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Index of the first byte >= 0x80 at or after `from`, or s.size().
inline std::size_t skip_ascii(std::string_view s, std::size_t from) noexcept {
  const unsigned char* p = bytes_of(s);
  std::size_t i = from;
  const std::size_t n = s.size();
  while (i + 8 <= n) {
    std::uint64_t word;
    // Copying avoids an unaligned read through a wider pointer, since i may start anywhere.
    std::memcpy(&word, p + i, 8);
    // Tests the top bit of eight bytes at once. On a hit i stays at the start of the word, and the
    // byte loop below finds the exact position; that loop also handles a tail of fewer than eight
    // bytes.
    if (word & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

inline bool is_ascii(std::string_view s) noexcept { return skip_ascii(s, 0) == s.size(); }

void require_valid(std::string_view utf8) {
  // Callers that ignore a zero length from decode_one must check with this first, or their loops
  // would stop advancing.
  if (!is_valid_utf8(utf8)) throw_invalid_utf8();
}

// The reverse of decode_one. Both throws come before anything is appended for c, so out then still
// ends with the previous character.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // Surrogates are not characters of their own and have no UTF-8 form; decode_one refuses them
    // too.
    if (c >= 0xD800 && c <= 0xDFFF) throw InvalidInputError("Invalid code point for UTF-8 text.");
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c <= MAX_CODE_POINT) {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    throw InvalidInputError("Invalid code point for UTF-8 text.");
  }
}

// ASCII answers from one table so the tokenizer's per-character questions
// never reach ICU for plain text.
enum : std::uint8_t {
  // One bit each, so that a character can carry several properties and one lookup can test a
  // combination of them.
  A_SPACE = 1,
  A_LETTER = 2,
  A_DIGIT = 4,
  A_ID_START = 8,
  A_ID_CONTINUE = 16,
  A_PRINTABLE = 32,
};

constexpr std::array<std::uint8_t, 128> make_ascii_table() {
  std::array<std::uint8_t, 128> t{};
  for (unsigned c = 0x09; c <= 0x0D; ++c) t[c] |= A_SPACE;
  // The separators 1C to 1F count as white space here, beside tab to carriage return and the
  // space.
  for (unsigned c = 0x1C; c <= 0x1F; ++c) t[c] |= A_SPACE;
  t[' '] |= A_SPACE;
  for (unsigned c = 0x20; c < 0x7F; ++c) t[c] |= A_PRINTABLE;
  for (unsigned c = 'a'; c <= 'z'; ++c) t[c] |= A_LETTER | A_ID_START | A_ID_CONTINUE;
  for (unsigned c = 'A'; c <= 'Z'; ++c) t[c] |= A_LETTER | A_ID_START | A_ID_CONTINUE;
  for (unsigned c = '0'; c <= '9'; ++c) t[c] |= A_DIGIT | A_ID_CONTINUE;
  // The underscore may start or continue an identifier but is not a letter, so is_letter and
  // is_alphanumeric refuse it while is_word_char accepts it.
  t['_'] |= A_ID_START | A_ID_CONTINUE;
  return t;
}

// Has 128 entries, so a character must be tested for < 0x80 before it is used as an index.
constexpr std::array<std::uint8_t, 128> ASCII = make_ascii_table();

inline int numeric_type(char32_t c) noexcept {
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
}

// Printable in the sense of a Python repr: everything except the categories
// Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs (the ASCII space is handled by the table).
bool is_printable(char32_t c) noexcept {
  if (c < 0x80) return ASCII[c] & A_PRINTABLE;
  // Checked before the cast, because ICU takes a signed 32-bit code point.
  if (c > MAX_CODE_POINT) return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

icu::StringPiece as_piece(std::string_view utf8) {
  // ICU lengths are signed 32-bit, so longer text is refused before the cast could change its
  // size. The piece only refers to the bytes and does not own them.
  if (utf8.size() > static_cast<std::size_t>(INT32_MAX)) throw InvalidInputError("Text is too long.");
  return icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size()));
}

enum class CaseOp { lower, upper, fold };

// Pure ASCII takes a path without ICU, where folding and lowering are the same thing. Other text
// must be valid and goes through ICU's full mappings, which may change the number of characters:
// upper-casing U+00DF gives "SS".
std::string map_case(std::string_view utf8, CaseOp op) {
  if (is_ascii(utf8)) {
    std::string out(utf8);
    for (char& ch : out) {
      if (op == CaseOp::upper) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
      } else if (ch >= 'A' && ch <= 'Z') {
        ch = static_cast<char>(ch - 'A' + 'a');
      }
    }
    return out;
  }
  require_valid(utf8);
  std::string out;
  // Only a starting size; the sink appends to out and lets it grow where the mapped text is
  // longer.
  out.reserve(utf8.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  // "" is the root locale: no Turkish or Lithuanian special cases. A null
  // locale would mean the process default, which must never matter here.
  switch (op) {
    case CaseOp::lower:
      icu::CaseMap::utf8ToLower("", 0, as_piece(utf8), sink, nullptr, status);
      break;
    case CaseOp::upper:
      icu::CaseMap::utf8ToUpper("", 0, as_piece(utf8), sink, nullptr, status);
      break;
    case CaseOp::fold:
      icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, as_piece(utf8), sink, nullptr, status);
      break;
  }
  if (U_FAILURE(status)) throw RuntimeFailure(std::string("Case mapping failed: ") + u_errorName(status));
  return out;
}

// Length of the white-space character starting at i, or 0 when the character
// there is not white space or not valid UTF-8.
inline std::size_t white_space_at(std::string_view s, std::size_t i) noexcept {
  // The caller must ensure i < s.size(), as the byte is read without a check.
  const unsigned char b = bytes_of(s)[i];
  if (b < 0x80) return (ASCII[b] & A_SPACE) ? 1 : 0;
  char32_t c = 0;
  const std::size_t len = decode_one(bytes_of(s) + i, s.size() - i, c);
  // The length is tested first, because c holds no character when decoding failed.
  return len != 0 && is_white_space(c) ? len : 0;
}

void append_hex(std::string& out, char prefix, std::uint32_t value, int digits) {
  static constexpr char HEX[] = "0123456789abcdef";
  out.push_back('\\');
  out.push_back(prefix);
  // Emits the nibbles from the highest down: 0x2028 with four digits uses shifts 12, 8, 4 and 0
  // and gives 2028. Bits above the requested digits would be dropped, so callers choose a width
  // that fits the value.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(HEX[(value >> shift) & 0xF]);
}

// Each character of `utf8` to `show` (code point and bytes), which appends
// its form; each byte that is not UTF-8 appended as \xNN.
template <class Show>
void escape_each(std::string& out, std::string_view utf8, Show&& show) {
  const unsigned char* p = bytes_of(utf8);
  const std::size_t n = utf8.size();
  for (std::size_t i = 0; i < n;) {
    char32_t c = 0;
    const std::size_t len = decode_one(p + i, n - i, c);
    if (len == 0) {
      // Just one byte is consumed, so decoding resumes at the very next one: E2 41 gives \xe2 and
      // then a normal "A".
      append_hex(out, 'x', p[i], 2);
      ++i;
      continue;
    }
    show(c, utf8.substr(i, len));
    i += len;
  }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  const unsigned char* p = bytes_of(bytes);
  const std::size_t n = bytes.size();
  // For plain ASCII this one scan reaches the end and the loop below does not run. Empty text is
  // valid.
  std::size_t i = skip_ascii(bytes, 0);
  while (i < n) {
    if (p[i] < 0x80) {
      i = skip_ascii(bytes, i);
      continue;
    }
    char32_t c = 0;
    const std::size_t len = decode_one(p + i, n - i, c);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::u32string decode(std::string_view utf8) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is an upper bound and out does not
  // reallocate while it fills.
  out.reserve(utf8.size());
  const unsigned char* p = bytes_of(utf8);
  const std::size_t n = utf8.size();
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      out.push_back(p[i++]);
      continue;
    }
    char32_t c = 0;
    const std::size_t len = decode_one(p + i, n - i, c);
    if (len == 0) throw_invalid_utf8();
    out.push_back(c);
    i += len;
  }
  return out;
}

std::string encode(std::u32string_view code_points) {
  std::string out;
  // A lower bound this time: non-ASCII code points take two to four bytes, and the string grows
  // for them.
  out.reserve(code_points.size());
  for (char32_t c : code_points) append_utf8(out, c);
  return out;
}

std::string encode(char32_t code_point) {
  std::string out;
  append_utf8(out, code_point);
  return out;
}

std::size_t length(std::string_view utf8) {
  const unsigned char* p = bytes_of(utf8);
  const std::size_t n = utf8.size();
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      const std::size_t next = skip_ascii(utf8, i);
      // A run of ASCII has as many characters as bytes, so it is added in one step; only the other
      // characters are decoded one by one.
      count += next - i;
      i = next;
      continue;
    }
    char32_t c = 0;
    const std::size_t len = decode_one(p + i, n - i, c);
    if (len == 0) throw_invalid_utf8();
    i += len;
    ++count;
  }
  return count;
}

std::size_t byte_offset(std::string_view utf8, std::size_t index) {
  // The whole text is checked, even past index, so each decode_one below returns at least 1 and
  // the loop ends.
  require_valid(utf8);
  const unsigned char* p = bytes_of(utf8);
  const std::size_t n = utf8.size();
  std::size_t i = 0;
  for (std::size_t k = 0; k < index && i < n; ++k) {
    char32_t c = 0;
    i += decode_one(p + i, n - i, c);
  }
  // An index past the last character yields the text's size. For "a", U+00E9, "b", index 2 gives 1
  // + 2 = 3.
  return i;
}

std::string substring(std::string_view utf8, std::size_t start, std::size_t count) {
  // This call also validates the text, which the loop below relies on to advance.
  const std::size_t begin = byte_offset(utf8, start);
  const unsigned char* p = bytes_of(utf8);
  const std::size_t n = utf8.size();
  std::size_t end = begin;
  // Counts characters up from zero instead of computing start + count, so a huge count simply runs
  // to the end of the text with no overflow.
  for (std::size_t k = 0; k < count && end < n; ++k) {
    char32_t c = 0;
    end += decode_one(p + end, n - end, c);
  }
  return std::string(utf8.substr(begin, end - begin));
}

bool is_white_space(char32_t c) noexcept {
  if (c < 0x80) return ASCII[c] & A_SPACE;
  if (c > MAX_CODE_POINT) return false;
  const auto cp = static_cast<UChar32>(c);
  // The category is needed beside the direction: the no-break space U+00A0 is a space separator,
  // but its direction class is none of those below.
  if (u_charType(cp) == U_SPACE_SEPARATOR) return true;
  switch (u_charDirection(cp)) {
    // These classes add characters that are not space separators, such as U+0085, U+2028 and
    // U+2029.
    case U_WHITE_SPACE_NEUTRAL:
    case U_BLOCK_SEPARATOR:
    case U_SEGMENT_SEPARATOR:
      return true;
    default:
      return false;
  }
}

bool is_letter(char32_t c) noexcept {
  if (c < 0x80) return ASCII[c] & A_LETTER;
  if (c > MAX_CODE_POINT) return false;
  // The mask covers the five letter categories, so modifier letters and letters without case count
  // as well.
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0;
}

bool is_decimal_digit(char32_t c) noexcept {
  if (c < 0x80) return ASCII[c] & A_DIGIT;
  if (c > MAX_CODE_POINT) return false;
  // The narrowest of the three number tests: the superscript two U+00B2 fails here, passes
  // is_digit and passes is_numeric_char.
  return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

bool is_digit(char32_t c) noexcept {
  if (c < 0x80) return ASCII[c] & A_DIGIT;
  if (c > MAX_CODE_POINT) return false;
  const int type = numeric_type(c);
  return type == U_NT_DECIMAL || type == U_NT_DIGIT;
}

bool is_numeric_char(char32_t c) noexcept {
  if (c < 0x80) return ASCII[c] & A_DIGIT;
  if (c > MAX_CODE_POINT) return false;
  // The widest number test: it also takes fractions such as U+00BD, which is_digit refuses.
  return numeric_type(c) != U_NT_NONE;
}

bool is_alphanumeric(char32_t c) noexcept {
  if (c < 0x80) return ASCII[c] & (A_LETTER | A_DIGIT);
  // Needs no range check of its own, since both functions return false past U+10FFFF.
  return is_letter(c) || is_numeric_char(c);
}

bool is_word_char(char32_t c) noexcept {
  if (c < 0x80) return ASCII[c] & A_ID_CONTINUE;
  return is_alphanumeric(c);
}

bool is_identifier_start(char32_t c) noexcept {
  if (c < 0x80) return ASCII[c] & A_ID_START;
  if (c > MAX_CODE_POINT) return false;
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_XID_START);
}

bool is_identifier_continue(char32_t c) noexcept {
  if (c < 0x80) return ASCII[c] & A_ID_CONTINUE;
  if (c > MAX_CODE_POINT) return false;
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_XID_CONTINUE);
}

bool is_identifier(std::string_view utf8) {
  const unsigned char* p = bytes_of(utf8);
  const std::size_t n = utf8.size();
  std::size_t i = 0;
  while (i < n) {
    char32_t c = 0;
    const std::size_t len = decode_one(p + i, n - i, c);
    if (len == 0) return false;
    // The first character has the stricter rule: "a9" passes and "9a" does not.
    if (i == 0 ? !is_identifier_start(c) : !is_identifier_continue(c)) return false;
    i += len;
  }
  // Empty text never enters the loop and is not an identifier.
  return n != 0;
}

std::string to_lower(std::string_view utf8) { return map_case(utf8, CaseOp::lower); }
std::string to_upper(std::string_view utf8) { return map_case(utf8, CaseOp::upper); }
std::string fold_case(std::string_view utf8) { return map_case(utf8, CaseOp::fold); }

std::string_view trim_left(std::string_view utf8) {
  std::size_t i = 0;
  while (i < utf8.size()) {
    const std::size_t len = white_space_at(utf8, i);
    // Malformed bytes also give 0, so trimming stops in front of them and leaves them in place.
    if (len == 0) break;
    i += len;
  }
  return utf8.substr(i);
}

// Walks backwards, where a character's length is not known until its lead byte is found; ASCII
// needs no such search.
std::string_view trim_right(std::string_view utf8) {
  const unsigned char* p = bytes_of(utf8);
  std::size_t end = utf8.size();
  while (end > 0) {
    if (p[end - 1] < 0x80) {
      if (!(ASCII[p[end - 1]] & A_SPACE)) break;
      --end;
      continue;
    }
    // Back up over at most three continuation bytes to the lead byte; the
    // character counts only when it decodes to exactly the bytes up to `end`.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (p[start] & 0xC0) == 0x80) --start;
    char32_t c = 0;
    const std::size_t len = decode_one(p + start, end - start, c);
    // For E3 80 80 (U+3000) start backs up two bytes, and the decoded length 3 equals end - start,
    // so it is trimmed. C2 A0 80 decodes to length 2 out of 3, so the stray last byte ends the
    // trimming.
    if (len != end - start || !is_white_space(c)) break;
    end = start;
  }
  return utf8.substr(0, end);
}

std::string_view trim(std::string_view utf8) { return trim_right(trim_left(utf8)); }

// The lines are views without their line ends. A final line end adds no empty line, while an empty
// line in between is kept: "a\n\nb\n" gives "a", "" and "b". Empty text gives no lines.
std::vector<std::string_view> split_lines(std::string_view utf8) {
  std::vector<std::string_view> lines;
  const unsigned char* p = bytes_of(utf8);
  const std::size_t n = utf8.size();
  std::size_t start = 0;
  std::size_t i = 0;
  // Byte matching is exact: the lead bytes C2 and E2 never occur inside
  // another sequence, so U+0085, U+2028 and U+2029 cannot be matched falsely.
  while (i < n) {
    const unsigned char b = p[i];
    std::size_t boundary = 0;
    switch (b) {
      case '\n':
      case '\v':
      case '\f':
      case 0x1C:
      case 0x1D:
      case 0x1E:
        boundary = 1;
        break;
      case '\r':
        // A carriage return followed by a line feed is one boundary; taken singly, the pair would
        // add an empty line.
        boundary = (i + 1 < n && p[i + 1] == '\n') ? 2 : 1;
        break;
      case 0xC2:
        if (i + 1 < n && p[i + 1] == 0x85) boundary = 2;
        break;
      case 0xE2:
        if (i + 2 < n && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) boundary = 3;
        break;
      default:
        break;
    }
    if (boundary == 0) {
      // Stepping by bytes instead of characters means malformed text needs no special handling and
      // stays inside its line.
      ++i;
      continue;
    }
    lines.push_back(utf8.substr(start, i - start));
    i += boundary;
    start = i;
  }
  // Takes the last line when the text does not finish with a line end.
  if (start < n) lines.push_back(utf8.substr(start));
  return lines;
}

// Compares line contents only, so texts that differ just in their kind of line end, or in a final
// one, show no difference.
LineDifference first_differing_line(std::string_view have, std::string_view want) {
  const std::vector<std::string_view> have_lines = split_lines(have);
  const std::vector<std::string_view> want_lines = split_lines(want);
  std::size_t at = 0;
  while (at < have_lines.size() && at < want_lines.size() && have_lines[at] == want_lines[at]) ++at;
  LineDifference difference;
  difference.line = at + 1;
  // When want has no such line, wanted keeps its initial value.
  if (at < want_lines.size()) difference.wanted = want_lines[at];
  return difference;
}

std::string quote_repr(std::string_view utf8) {
  const bool has_single = utf8.find('\'') != std::string_view::npos;
  const bool has_double = utf8.find('"') != std::string_view::npos;
  // Double quotes are used only when they save escaping: it's becomes "it's", while text with both
  // kinds gets single quotes and its single quotes are escaped.
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(utf8.size() + 2);
  out.push_back(quote);
  escape_each(out, utf8, [&out, quote](char32_t c, std::string_view bytes) {
    // Tested before is_printable, because the quote and the backslash are printable and would
    // otherwise be copied without their escape.
    if (c == static_cast<char32_t>(quote) || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (is_printable(c)) {
      out.append(bytes);
    } else if (c <= 0xFF) {
      append_hex(out, 'x', c, 2);
    } else if (c <= 0xFFFF) {
      append_hex(out, 'u', c, 4);
    } else {
      append_hex(out, 'U', c, 8);
    }
  });
  out.push_back(quote);
  return out;
}

// Unlike quote_repr, this adds no quotes, leaves backslashes alone and keeps line feeds, so text
// of several lines keeps its layout.
std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  escape_each(out, text, [&out](char32_t c, std::string_view bytes) {
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\n') || (c >= 0x7F && c <= 0x9F)) {
      append_hex(out, 'x', c, 2);
    } else {
      out.append(bytes);
    }
  });
  return out;
}

std::size_t prefix_boundary(std::string_view utf8, std::size_t max_bytes) noexcept {
  // Past this test max_bytes is below the size, so reading the byte at end stays within the text.
  if (max_bytes >= utf8.size()) return utf8.size();
  std::size_t end = max_bytes;
  // The byte at `end` starts the first character left out, unless it
  // continues one that the prefix would split.
  for (int back = 0; back < 3 && end > 0 && (bytes_of(utf8)[end] & 0xC0) == 0x80; ++back) --end;
  // For 61 C3 A9 and a limit of 2, end moves back from A9 to C3 and the result is 1. If a
  // continuation byte is still there after three steps, the text is malformed and the plain limit
  // is used.
  return (bytes_of(utf8)[end] & 0xC0) == 0x80 ? max_bytes : end;
}

// Moves forward where prefix_boundary moves back, so the suffix also stays within max_bytes: for
// C3 A9 61 and a limit of 2, start goes from 1 to 2 and only "a" is left.
std::size_t suffix_boundary(std::string_view utf8, std::size_t max_bytes) noexcept {
  if (max_bytes >= utf8.size()) return 0;
  // A limit of 0 puts start at the end of the text, which the loop condition checks before it
  // reads a byte.
  std::size_t start = utf8.size() - max_bytes;
  for (int ahead = 0; ahead < 3 && start < utf8.size() && (bytes_of(utf8)[start] & 0xC0) == 0x80; ++ahead) ++start;
  return start;
}

}  // namespace vexlo::text
