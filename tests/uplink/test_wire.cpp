/*
 * Checks the helpers that shape what the node link sends and reports: JSON text, UTC stamps,
 * validation messages, the link exceptions and the truth of a JSON value. They are called
 * directly, without a client, socket or database; only the fake clock is borrowed from the
 * fixtures. Texts are compared in full, so a changed space or digit fails a test. The larger
 * tables run under SCOPED_TRACE, which prints the name of the failing row.
 */
#include "uplink/wire.h"
#include "common/json_truth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "foundation/request_model.h"
#include "uplink_fixtures.h"

namespace vexlo::uplink {
namespace {

using foundation::FieldError;
using foundation::RequestValidationError;

TEST(CompactJson, WritesTheWireFormOfEveryOutboundMessage) {
  // "b" goes in before "a", so a writer or container that sorts its keys would fail the first row.
  Json ordered = Json::object();
  ordered["b"] = 1;
  ordered["a"] = Json::array({true, nullptr, "\xc3\xa9t\xc3\xa9"});
  struct Case {
    const char* name;
    Json value;
    std::string text;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The number rows mark where the notation switches: 1e15 is written out with ".0" but 1e16 is
  // not, and 0.0001 is written out but 0.00001 is not. 9007199254740993 is 2^53 + 1, which a
  // double cannot hold, so a detour through double would change its last digit. NaN and the
  // infinities are written as bare words, which standard JSON does not have.
  const std::vector<Case> cases = {
      {"insertion order, no spaces, raw UTF-8", ordered, "{\"b\":1,\"a\":[true,null,\"\xc3\xa9t\xc3\xa9\"]}"},
      {"two", 2.0, "2.0"},
      {"ten to the 15th", 1e15, "1000000000000000.0"},
      {"ten to the 16th", 1e16, "1e+16"},
      {"small", 1e-05, "1e-05"},
      {"ten to the -4th", 0.0001, "0.0001"},
      {"integer in full", Json(9007199254740993LL), "9007199254740993"},
      {"not a number", nan, "NaN"},
      {"infinities", Json::array({inf, -inf}), "[Infinity,-Infinity]"},
      {"control characters", "a\x01\x1f\n\t\"\\", "\"a\\u0001\\u001f\\n\\t\\\"\\\\\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_json_dumps(c.value), c.text);
  }
}

TEST(CompactJson, RefusesAValueWithoutAJsonFormAndWritesNothing) {
  std::string out = "untouched";
  EXPECT_ANY_THROW(out = _json_dumps(Json{{"blob", Json::binary({1, 2, 3})}}));
  EXPECT_EQ(out, "untouched");
}

TEST(UtcStamp, CarriesMicrosecondsOnlyOffAWholeSecond) {
  using namespace std::chrono;
  // 2026-12-17T01:45:03Z
  const system_clock::time_point base{seconds(1797471903)};
  EXPECT_EQ(_utc_iso(base), "2026-12-17T01:45:03+00:00");
  // A fraction has six digits, padded on both sides: 120500 microseconds give .120500 and a single
  // one gives .000001.
  EXPECT_EQ(_utc_iso(base + microseconds(120500)), "2026-12-17T01:45:03.120500+00:00");
  EXPECT_EQ(_utc_iso(base + microseconds(1)), "2026-12-17T01:45:03.000001+00:00");
  // The rest is cut, not rounded: 999 ns become 0 microseconds, and the stamp then counts as a
  // whole second without a fraction.
  EXPECT_EQ(_utc_iso(base + nanoseconds(999)), "2026-12-17T01:45:03+00:00");  // below a microsecond
  testing::FakeLinkClock clock;
  clock.set(base + milliseconds(5));
  EXPECT_EQ(_utc_now_iso(clock), "2026-12-17T01:45:03.005000+00:00");
}

TEST(ValidationMessage, TakesTheFirstErrorWithoutItsValueErrorPrefix) {
  struct Case {
    const char* name;
    std::vector<FieldError> errors;
    std::string expected;
  };
  // The rows walk down the fallbacks: the first message without its prefix, then the joined text
  // of all errors, then a fixed sentence. If only blanks follow the prefix, the trimmed "value
  // error," is returned instead of an empty text. The two spaces in "start:  ;" are the separator
  // and the blank message itself.
  const std::vector<Case> cases = {
      {"prefix dropped, case kept", {{"bar", "value error, Bar Must Be 1m"}}, "Bar Must Be 1m"},
      {"prefix in capitals", {{"bar", "VALUE ERROR, unsupported"}}, "unsupported"},
      {"prefix then blanks", {{"bar", "value error,    "}}, "value error,"},
      {"plain message trimmed", {{"", "  Field required "}, {"x", "second"}}, "Field required"},
      // The whole text as the request model joins its errors.
      {"empty first message: the whole text", {{"start", " "}, {"end", "later"}}, "start:  ; end: later"},
      {"nothing at all", {{"", ""}}, "Invalid remote backtest payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_validation_message(RequestValidationError(c.errors)), c.expected);
  }
}

TEST(LinkExceptions, AreRuntimeFailuresCarryingTheCloseData) {
  const LinkAuthFailed bare("http 401");
  EXPECT_EQ(bare.close_code, std::nullopt);
  EXPECT_EQ(bare.close_reason, std::nullopt);
  const LinkCredentialRejected revoked("close 4403", 4403, "revoked");
  EXPECT_STREQ(revoked.what(), "close 4403");
  EXPECT_EQ(revoked.close_code, 4403);
  EXPECT_EQ(revoked.close_reason, "revoked");
  // One handler for RuntimeFailure catches this type too, so a handler for the narrower type has
  // to stand before it.
  EXPECT_NE(dynamic_cast<const RuntimeFailure*>(&revoked), nullptr);
}

TEST(Presence, FollowsTheTruthOfAJsonValue) {
  for (const Json& absent : {Json(), Json(false), Json(0), Json(0.0), Json(""), Json::array(), Json::object()})
    EXPECT_FALSE(json_truthy(absent)) << absent.dump();
  // Emptiness decides, not content: a single blank, an array holding just 0 and an object whose
  // member is null are all present. NaN is present as well, since it does not equal zero.
  for (const Json& present : {Json(true), Json(-1), Json(0.5), Json(" "), Json::array({0}), Json{{"a", nullptr}},
                              Json(std::nan(""))})
    EXPECT_TRUE(json_truthy(present)) << present.dump();
}

}  // namespace
}  // namespace vexlo::uplink
