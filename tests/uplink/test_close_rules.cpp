// The close rules, the session's reading of a closing, and the decoding of
// inbound frames.
#include <gtest/gtest.h>

#include "session_fixtures.h"

namespace vexlo::uplink::testing {
namespace {

enum class Outcome { Revoked, Refused, Plain };

// Revocation is asked first because the two rules overlap: code 4401 with reason "revoked"
// satisfies both, and must come out as Revoked.
Outcome outcome(const Json& code, const Json& reason) {
  if (_is_revoked_close(code, reason)) return Outcome::Revoked;
  if (_is_unauthorized_close(code, reason)) return Outcome::Refused;
  return Outcome::Plain;
}

TEST(CloseRules, Table) {
  struct Case {
    Json code;
    Json reason;
    Outcome expected;
  };
  // A recognised reason, trimmed and in any case, outranks the code: 4403 with " Unauthorized " is
  // Refused, although 4403 with any other reason here is Revoked. Without such a reason the code
  // decides. It may be a number, 4403.0 or padded digits such as " 4401 ", while an array holding
  // 4403 counts as no code.
  const std::vector<Case> cases = {
      {4403, " Unauthorized ", Outcome::Refused},
      {4403, "", Outcome::Revoked},
      {4403, nullptr, Outcome::Revoked},
      {4403, "bye", Outcome::Revoked},
      {4401, "REVOKED", Outcome::Revoked},
      {4401, "", Outcome::Refused},
      {4401, "bye", Outcome::Refused},
      {1000, "revoked", Outcome::Revoked},
      {1000, " UNAUTHORIZED", Outcome::Refused},
      {1000, "bye", Outcome::Plain},
      {nullptr, nullptr, Outcome::Plain},
      {"4403", nullptr, Outcome::Revoked},
      {" 4401 ", "x", Outcome::Refused},
      {4403.0, "", Outcome::Revoked},
      {"abc", "Revoked", Outcome::Revoked},
      {Json::array({4403}), "", Outcome::Plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(write_json(c.code) + " " + write_json(c.reason));
    EXPECT_EQ(outcome(c.code, c.reason), c.expected);
  }
  // Asked alone, the refusal rule knows nothing of revocation.
  EXPECT_TRUE(_is_unauthorized_close(4401, "revoked"));
  EXPECT_FALSE(_is_unauthorized_close(nullptr, nullptr));
}

// Writes each 16-bit unit as two bytes. For ü, U+00FC, big-endian gives 00 FC and little-endian FC
// 00. Characters beyond 16 bits arrive as surrogate pairs already, so no unit needs special
// treatment.
std::string utf16(std::u16string_view text, bool big, bool bom) {
  std::string out;
  if (bom) out += big ? std::string("\xFE\xFF") : std::string("\xFF\xFE");
  for (char16_t u : text) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += big ? std::string{hi, lo} : std::string{lo, hi};
  }
  return out;
}

std::string utf32(std::u32string_view text, bool big) {
  std::string out;
  for (char32_t u : text) {
    char b[4] = {static_cast<char>(u >> 24), static_cast<char>((u >> 16) & 0xFF), static_cast<char>((u >> 8) & 0xFF),
                 static_cast<char>(u & 0xFF)};
    // The explicit length matters because the leading bytes are usually zero and would end a C
    // string: U+1D11E is 00 01 D1 1E in big-endian order.
    out += big ? std::string(b, 4) : std::string{b[3], b[2], b[1], b[0]};
  }
  return out;
}

TEST(InboundFrames, BinaryFramesInEveryUnicodeFormReadAsTheTextWould) {
  const std::string text = R"({"type":"job.start","runId":"r\u00e9","v":NaN,"v":Infinity,"name":"Zürich 𝄞"})";
  const Json expected = decode_inbound({text, false});
  EXPECT_TRUE(std::isinf(expected["v"].get<double>()));  // the last duplicate wins
  EXPECT_EQ(expected["name"], "Zürich 𝄞");
  const std::u16string u16 = u"{\"type\":\"job.start\",\"runId\":\"r\\u00e9\",\"v\":NaN,\"v\":Infinity,\"name\":\"Zürich 𝄞\"}";
  const std::u32string u32 = U"{\"type\":\"job.start\",\"runId\":\"r\\u00e9\",\"v\":NaN,\"v\":Infinity,\"name\":\"Zürich 𝄞\"}";
  // Only the bytes and the binary flag reach the decoder, so the four UTF-16 and UTF-32 forms
  // without a byte order mark must be told apart by their content.
  const std::vector<std::pair<const char*, std::string>> forms = {
      {"utf-8", text},
      {"utf-8 bom", "\xEF\xBB\xBF" + text},
      {"utf-16-le", utf16(u16, false, false)},
      {"utf-16-be", utf16(u16, true, false)},
      {"utf-16 bom", utf16(u16, false, true)},
      {"utf-32-le", utf32(u32, false)},
      {"utf-32-be", utf32(u32, true)},
  };
  for (const auto& [name, bytes] : forms) {
    SCOPED_TRACE(name);
    const Json decoded = decode_inbound({bytes, true});
    // Infinity has no standard JSON form, so both sides are written with non-finite values by name
    // before they are compared.
    EXPECT_EQ(write_json(decoded, {.non_finite = NonFinite::Names}),
              write_json(expected, {.non_finite = NonFinite::Names}));
  }
  // A text frame is measured in characters and a binary one in bytes; ü takes two bytes in UTF-8,
  // hence 6 against 7.
  EXPECT_EQ(inbound_length({"Zürich", false}), 6u);
  EXPECT_EQ(inbound_length({"Zürich", true}), 7u);
  EXPECT_THROW(decode_inbound({"", false}), InvalidInputError);
  // The length of 2 keeps the leading zero byte. The bytes 00 7B are a lone opening brace in
  // big-endian UTF-16, which is not a complete JSON value.
  EXPECT_THROW(decode_inbound({std::string("\x00{", 2), true}), InvalidInputError);
}

}  // namespace
}  // namespace vexlo::uplink::testing
