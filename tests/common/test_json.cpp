/*
 * Exercises the JSON reader and writer from text to tree and back. The reader is held against
 * nlohmann's own parser for values and number kinds, then against its limits: 64-bit integers, the
 * double range, nesting depth and, on request, repeated keys. The writer is checked on escapes,
 * number text, key order, layout and output in blocks, with a JsonWriteOptions per variant.
 * Refusals surface as InvalidInputError, or TypeMismatchError for kinds JSON lacks, and many tests
 * match the message text as well as the type.
 */
#include "common/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/errors.h"

namespace vexlo {
namespace {

using ::testing::HasSubstr;

constexpr double JSON_INF = std::numeric_limits<double>::infinity();
constexpr double JSON_QUIET_NAN = std::numeric_limits<double>::quiet_NaN();

// Returns the refusal's message, or a marker that matches none of the expected fragments, so text
// wrongly accepted fails the caller's matcher. An exception of another type is not caught here and
// fails the test.
std::string parse_error_of(std::string_view text, std::size_t max_depth = 512) {
  try {
    parse_json(text, max_depth);
  } catch (const InvalidInputError& e) {
    return e.what();
  }
  return "<no error>";
}

// Keeps one string per write call, so a test can see where the writer cut its blocks as well as
// the joined bytes.
class ChunkSink : public TextSink {
 public:
  void write(std::string_view bytes) override { chunks.emplace_back(bytes); }
  std::string joined() const {
    std::string all;
    for (const auto& c : chunks) all += c;
    return all;
  }
  std::vector<std::string> chunks;
};

TEST(ParseJson, KeepsWholeNumbersAndFloatsApart) {
  // Item 4 is 2^64-1, which fits only the unsigned kind, and item 5 is -2^63, the lowest signed
  // value. A point or an exponent makes a float even when the value is whole, while a bare -0
  // stays an integer.
  const Json v = parse_json(R"([1, 1.0, 1e3, -5, 18446744073709551615, -9223372036854775808, 0, -0])");
  EXPECT_TRUE(v[0].is_number_integer());
  EXPECT_FALSE(v[0].is_number_float());
  EXPECT_TRUE(v[1].is_number_float());
  EXPECT_TRUE(v[2].is_number_float());
  EXPECT_EQ(v[2].get<double>(), 1000.0);
  EXPECT_EQ(v[3].get<std::int64_t>(), -5);
  EXPECT_TRUE(v[4].is_number_unsigned());
  EXPECT_EQ(v[4].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(v[5].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(v[7].is_number_integer());
}

// Every value must be what the general reader (nlohmann's own) makes of the
// same text, down to which number kind holds it.
bool same_kinds(const Json& a, const Json& b) {
  // The type is compared first because nlohmann's == converts between number kinds: 1 == 1.0 holds
  // there, and a wrong kind would slip through.
  if (a.type() != b.type() || a != b) return false;
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_kinds(a[i], b[i])) return false;
    }
  }
  if (a.is_object()) {
    auto it = b.begin();
    // The two iterators advance together, so member order counts too. Since a equals b at this
    // point, both have the same size and the second iterator cannot run past its end.
    for (auto member = a.begin(); member != a.end(); ++member, ++it) {
      if (member.key() != it.key() || !same_kinds(member.value(), it.value())) return false;
    }
  }
  return true;
}

TEST(ParseJson, SameValuesAsTheGeneralReader) {
  std::vector<std::string> texts = {
      "0.1", "2.2250738585072011e-308", "4.9406564584124654e-324", "1.7976931348623157e308", "9007199254740993",
      "9007199254740993.0", "123456789012345678901234567890e-10", "1E+2", "-0.0", "1e-400", "0e0", "-0",
      "18446744073709551615", "-9223372036854775808", "0.30000000000000004", "1.00000000000000011102230246251565",
      "\"\\u00e9\\ud83d\\ude00\\u0000\\/\\b\\f\\n\\r\\t\\\"\\\\\"", "\"caf\xc3\xa9 \xf0\x9f\x98\x80 \x7f\"",
      "\xef\xbb\xbf {\"a\" : [ 1 , 2.5 , true , false , null , {} , [] ] ,\r\n\t\"\" : \"\" }",
      R"({"a":1,"b":{"c":[1,{"d":-2.5e-3}]},"a":2})", "[[[[]]],{\"k\":{\"k\":{}}}]", "  7  ",
  };
  std::mt19937_64 random(3);
  std::string floats = "[";
  for (int i = 0; i < 20000; ++i) {
    // Random bits reach all magnitudes, subnormals included. Infinities and NaNs are skipped
    // because JSON has no number for them.
    const double v = std::bit_cast<double>(random());
    if (!std::isfinite(v)) continue;
    char buf[40];
    // 17 significant digits identify a double exactly, and the %.6e form gives short texts. The
    // longest result, such as -1.7976931348623157e+308 with its comma, is 25 characters and fits
    // the buffer.
    std::snprintf(buf, sizeof buf, i % 2 ? "%.17g," : "%.6e,", v);
    floats += buf;
  }
  // Overwrites the trailing comma, which would otherwise make the list malformed.
  floats.back() = ']';
  texts.push_back(floats);
  // Decimals of prices and amounts, which a shorter exact path reads: up to 17
  // digits with the point anywhere, and powers of ten about the path's bound.
  std::string decimals = "[900719925474099.3,999999999999999e22,1e22,1e23,1e-22,1.5e-22,0.0000000000000000000001,"
                         "-0e0,0.000,100000000000000000000000e-2,";
  for (int i = 0; i < 20000; ++i) {
    const int width = 1 + static_cast<int>(random() % 17);
    std::string digits;
    for (int d = 0; d < width; ++d) digits += static_cast<char>('0' + random() % 10);
    const std::size_t point = random() % (digits.size() + 1);
    std::string whole = digits.substr(0, point);
    // JSON allows no leading zeros, so they are cut from the whole part. Digits 00450 with the
    // point at 3 give 004, then 4, and the text 4.50. When the part is empty or all zeros the
    // search finds nothing, min clamps that to the size, the part becomes empty, and a single 0
    // stands in for it below.
    whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size()));
    std::string text = (random() % 4 == 0 ? "-" : "") + (whole.empty() ? std::string("0") : whole);
    if (point < digits.size()) text += "." + digits.substr(point);
    // Exponents run from -30 to 29.
    if (random() % 3 == 0) text += "e" + std::to_string(static_cast<int>(random() % 60) - 30);
    decimals += text + ",";
  }
  decimals.back() = ']';
  texts.push_back(decimals);
  // Objects that outgrow their room while their earlier members hold lists,
  // objects and repeated keys: the members move when the object grows.
  std::string wide = "{";
  // Indexes 257 to 299 come round to k0 to k42 again, so 43 early members are replaced after the
  // object has grown.
  for (int i = 0; i < 300; ++i) {
    wide += "\"k" + std::to_string(i % 257) + "\":{\"v\":[" + std::to_string(i) + ",{\"n\":\"" + std::to_string(i) +
            "\"}],\"w\":" + std::to_string(i) + "},";
  }
  wide += "\"last\":[1,2,3]}";
  texts.push_back(wide);
  texts.push_back("[" + wide + "," + wide + ",{\"a\":1}]");
  for (const std::string& text : texts) {
    const Json expected = Json::parse(text);
    EXPECT_TRUE(same_kinds(parse_json(text), expected)) << text.substr(0, 80);
  }
}

TEST(ParseJson, RefusesNumbersThatDoNotFit) {
  // One above the unsigned maximum, and below it one under the signed minimum. They are refused
  // instead of being turned into floats, which would lose digits.
  EXPECT_THAT(parse_error_of("18446744073709551616"), HasSubstr("18446744073709551616"));
  EXPECT_THAT(parse_error_of("[-9223372036854775809]"), HasSubstr("64-bit range"));
  EXPECT_THAT(parse_error_of("{\"a\": 100000000000000000000000000}"), HasSubstr("64-bit range"));
  // Floats past the double range would read as infinity, which JSON cannot hold.
  EXPECT_THAT(parse_error_of("1e400"), HasSubstr("1e400"));
  EXPECT_THAT(parse_error_of("[-1e400]"), HasSubstr("Invalid JSON"));
  // Underflow is treated differently from overflow: the value rounds to zero and is accepted.
  EXPECT_EQ(parse_json("1e-400").get<double>(), 0.0);
}

TEST(ParseJson, RefusesMalformedTextWithPosition) {
  const char* cases[] = {
      "", "   ", "{", "[1,]", "{\"a\" 1}", "{\"a\":1,}", "tru", "[1] x", "NaN", "Infinity", "01",
      "'a'", "[1 2]", "{1:2}", "\"\\x\"", "\"a", "/* c */ 1", "[\"\xff\"]", "\"\xed\xa0\x80\"",
      "\"tab\there\"",
  };
  for (const char* text : cases) {
    const std::string message = parse_error_of(text);
    EXPECT_THAT(message, HasSubstr("Invalid JSON")) << text;
    EXPECT_THAT(message, HasSubstr("column")) << text;
  }
  // Lines and columns both count from 1: two spaces precede the x, so it stands in column 3.
  EXPECT_THAT(parse_error_of("[1,\n  2,\n  x]"), HasSubstr("line 3, column 3"));
}

TEST(ParseJson, NestingLimit) {
  // The limit is inclusive, so three levels pass at a limit of 3.
  EXPECT_NO_THROW(parse_json("[[[1]]]", 3));
  EXPECT_THAT(parse_error_of("[[[[1]]]]", 3), HasSubstr("nesting deeper than 3 levels"));
  // Objects and arrays count alike: array, object, object, array makes four levels.
  EXPECT_THAT(parse_error_of("[{\"a\":{\"b\":[]}}]", 3), HasSubstr("nesting"));
  const std::string ok = std::string(512, '[') + std::string(512, ']');
  const std::string deep = std::string(513, '[') + std::string(513, ']');
  // This call relies on the default limit of parse_json itself, whereas parse_error_of passes 512
  // explicitly.
  EXPECT_NO_THROW(parse_json(ok));
  EXPECT_THAT(parse_error_of(deep), HasSubstr("nesting"));
}

// Runs `body` on a thread with a 128 KiB stack, where recursion over 5,000
// levels would overflow.
void run_on_small_stack(void (*body)(bool*), bool* result) {
  pthread_attr_t attr;
  // A failed ASSERT returns from this helper only, not from the test. The caller therefore starts
  // its result at false, and its own check fails if the thread never ran.
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 128 * 1024), 0);
  // Lives on the caller's stack and is handed to the thread by pointer. It stays valid because the
  // join below comes before the return.
  struct Call {
    void (*body)(bool*);
    bool* result;
  } call{body, result};
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  auto* c = static_cast<Call*>(p);
                  c->body(c->result);
                  return nullptr;
                },
                &call),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(ParseJson, VeryDeepNestingNeedsNoRecursion) {
  bool same = false;
  run_on_small_stack(
      [](bool* out) {
        // The lambda must capture nothing to convert to a plain function pointer, so its constants
        // live inside and its result leaves through out.
        constexpr std::size_t JSON_DEPTH = 5000;
        const std::string text =
            std::string(JSON_DEPTH, '[') + "{\"k\":1}" + std::string(JSON_DEPTH, ']');
        // The object in the middle adds one level to the 5000 arrays. The tree is also destroyed
        // on this thread, so parsing, writing and destruction all have to fit the small stack.
        const Json v = parse_json(text, JSON_DEPTH + 1);
        JsonWriteOptions pretty;
        // Zero still breaks lines but adds no padding, which at this depth would grow with the
        // square of the nesting.
        pretty.indent = 0;
        pretty.sort_keys = true;
        *out = write_json(v) == text && !write_json(v, pretty).empty();
      },
      &same);
  EXPECT_TRUE(same);
}

TEST(ParseJson, DuplicateKeysKeepFirstPlaceAndLastValue) {
  const Json v = parse_json(R"({"a":1,"b":2,"a":{"x":[1]}})");
  EXPECT_EQ(write_json(v), R"({"a":{"x":[1]},"b":2})");
  // Past the size where the builder indexes keys.
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // k3 and k39 repeat and k40 is new, so 40 members become 41. The repeats must change values
  // without moving their keys, which the position checks below confirm.
  text += "\"k3\":\"again\",\"k39\":null,\"k40\":40}";
  const Json big = parse_json(text);
  EXPECT_EQ(big.size(), 41u);
  EXPECT_EQ(big["k3"], "again");
  EXPECT_TRUE(big["k39"].is_null());
  std::vector<std::string> keys;
  for (const auto& item : big.items()) keys.push_back(item.key());
  EXPECT_EQ(keys[0], "k0");
  EXPECT_EQ(keys[3], "k3");
  EXPECT_EQ(keys[40], "k40");
}

TEST(JsonRoundTrip, ParseThenWriteGivesTheSameText) {
  const char* texts[] = {
      R"({"b":1,"a":[1.5,null,true,false,"x"]})",
      R"([1e+16,0.0001,-0.0,1.0,18446744073709551615,-9223372036854775808,1e-05])",
      R"({"s":"é\n\"\\/","e":{},"l":[],"n":{"m":[[],[{}]]}})",
      R"("\u0001\u001f")",
      R"(123456.75)",
  };
  for (const char* text : texts) EXPECT_EQ(write_json(parse_json(text)), text) << text;
  // Here the text is normalised, not kept: spaces go, 1e2 becomes 100.0 and escapes become raw
  // UTF-8.
  EXPECT_EQ(write_json(parse_json(R"( { "a" : 1e2 , "b" : "\u00e9\ud83d\ude00" } )")),
            "{\"a\":100.0,\"b\":\"\xc3\xa9\xf0\x9f\x98\x80\"}");
}

TEST(WriteJson, StringEscapes) {
  // Each row gives the raw UTF-8, the default output and the output with ensure_ascii. Beyond
  // U+FFFF the latter needs a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper bits
  // 0x3D give d83d and whose low ten bits 0x200 give de00.
  const struct {
    const char* raw;
    const char* plain;
    const char* ascii;
  } cases[] = {
      {"a\"b\\c/", R"("a\"b\\c/")", R"("a\"b\\c/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {"\x01\x1f", R"("\u0001\u001f")", R"("\u0001\u001f")"},
      {"\x7f", "\"\x7f\"", R"("\u007f")"},
      {"\xc3\xa9", "\"\xc3\xa9\"", R"("\u00e9")"},
      {"\xe2\x82\xac", "\"\xe2\x82\xac\"", R"("\u20ac")"},
      // The last code point of one escape and the first of a surrogate pair.
      {"\xef\xbf\xbf", "\"\xef\xbf\xbf\"", R"("\uffff")"},
      {"\xf0\x90\x80\x80", "\"\xf0\x90\x80\x80\"", R"("\ud800\udc00")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", R"("\ud83d\ude00")"},
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\"", R"("\udbff\udfff")"},
  };
  JsonWriteOptions ascii;
  ascii.ensure_ascii = true;
  for (const auto& c : cases) {
    EXPECT_EQ(write_json(Json(c.raw)), c.plain) << c.plain;
    EXPECT_EQ(write_json(Json(c.raw), ascii), c.ascii) << c.ascii;
  }
  // The explicit length is needed, since a C string would end at the NUL.
  EXPECT_EQ(write_json(Json(std::string("a\0b", 3))), R"("a\u0000b")");
}

TEST(WriteJson, RefusesInvalidUtf8) {
  // In order: a lead byte without its continuation, an encoded surrogate, an overlong slash, a
  // code point above U+10FFFF, a lone continuation byte, and a sequence cut off after good text.
  const char* bad[] = {"\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80", "\x80", "ok\xe2\x82"};
  JsonWriteOptions ascii;
  ascii.ensure_ascii = true;
  for (const char* text : bad) {
    EXPECT_THROW(write_json(Json(text)), InvalidInputError) << text;
    EXPECT_THROW(write_json(Json(text), ascii), InvalidInputError) << text;
    // Keys must pass the same check as string values.
    Json as_key = Json::object();
    as_key[text] = 1;
    EXPECT_THROW(write_json(as_key), InvalidInputError) << text;
  }
}

TEST(WriteJson, NumbersAndNonFinitePolicies) {
  // Floats keep a point or an exponent so that they read back as floats. The switch to exponent
  // form falls between 1e15 and 1e16.
  Json v = Json::array({1, -2, std::numeric_limits<std::uint64_t>::max(), 1.0, 1e15, 1e16, -0.0});
  EXPECT_EQ(write_json(v), "[1,-2,18446744073709551615,1.0,1000000000000000.0,1e+16,-0.0]");

  const Json non_finite = Json::array({JSON_QUIET_NAN, JSON_INF, -JSON_INF});
  try {
    write_json(non_finite);
    FAIL() << "expected a refusal";
  } catch (const InvalidInputError& e) {
    EXPECT_STREQ(e.what(), "Out of range float values are not JSON compliant");
  }
  JsonWriteOptions names;
  // These names are not standard JSON; parse_json takes them back only with non_finite_literals
  // set.
  names.non_finite = NonFinite::Names;
  EXPECT_EQ(write_json(non_finite, names), "[NaN,Infinity,-Infinity]");
  JsonWriteOptions null;
  null.non_finite = NonFinite::Null;
  EXPECT_EQ(write_json(non_finite, null), "[null,null,null]");
  EXPECT_EQ(write_json(Json::object({{"x", JSON_QUIET_NAN}}), null), R"({"x":null})");
}

TEST(WriteJson, SortKeysByCodePoint) {
  Json v = Json::object();
  v["b"] = 1;
  v["\xf0\x9f\x98\x80"] = 2;  // U+1F600
  v["\xee\x80\x80"] = 3;      // U+E000: before U+1F600 by code point, after it in UTF-16
  v["a"] = Json::object({{"z", 1}, {"y", 2}});
  v["B"] = 4;
  // Sorting reaches nested objects too, so y comes before z. Comparing UTF-8 bytes gives code
  // point order: 0xEE sorts before 0xF0, whereas in UTF-16 the surrogate D83D would come before
  // E000.
  JsonWriteOptions sorted;
  sorted.sort_keys = true;
  EXPECT_EQ(write_json(v, sorted),
            "{\"B\":4,\"a\":{\"y\":2,\"z\":1},\"b\":1,\"\xee\x80\x80\":3,\"\xf0\x9f\x98\x80\":2}");
  // Unsorted keeps insertion order.
  EXPECT_EQ(write_json(v).substr(0, 6), "{\"b\":1");
}

TEST(WriteJson, SeparatorsAndIndent) {
  const Json v = parse_json(R"({"a":[1,2],"b":{},"c":{"d":[]}})");
  JsonWriteOptions spaced;
  spaced.spaced = true;
  EXPECT_EQ(write_json(v, spaced), R"({"a": [1, 2], "b": {}, "c": {"d": []}})");
  JsonWriteOptions pretty;
  // Empty containers stay closed on one line even when the output is indented.
  pretty.indent = 2;
  EXPECT_EQ(write_json(v, pretty),
            "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n  \"c\": {\n    \"d\": []\n  }\n}");
  // An indent of 0 is not the same as no indent: items still get their own lines.
  pretty.indent = 0;
  EXPECT_EQ(write_json(Json::array({1, 2}), pretty), "[\n1,\n2\n]");
}

TEST(WriteJson, OtherKindsAreRefusedOrWrittenAsText) {
  const Json bytes = Json::binary({0x00, 'A', '\'', 0xff});
  EXPECT_THROW(write_json(bytes), TypeMismatchError);
  // The unsupported kind is refused inside a container as well as at the root.
  EXPECT_THROW(write_json(Json::array({1, Json(Json::value_t::discarded)})), TypeMismatchError);
  JsonWriteOptions as_text;
  as_text.other_kinds = OtherKinds::AsText;
  // The bytes hold a single quote and no double one, so the literal is wrapped in double quotes,
  // which JSON then escapes. Its backslashes are doubled for the same reason. The next case has no
  // quote and takes single ones.
  EXPECT_EQ(write_json(bytes, as_text), R"("b\"\\x00A'\\xff\"")");
  EXPECT_EQ(write_json(Json::binary({'a', '\n'}), as_text), R"("b'a\\n'")");
  EXPECT_EQ(write_json(Json(Json::value_t::discarded), as_text), R"("<discarded>")");
}

TEST(WriteJson, SinkReceivesTheSameBytesInBlocks) {
  Json rows = Json::array();
  const std::string note = std::string(200, 'x') + "\xc3\xa9";
  // The notes alone come to 150 times 202 bytes, over 30,000, which is enough for the writer to
  // cut more than one block.
  for (int i = 0; i < 150; ++i) {
    rows.push_back(Json::object({{"time", i}, {"close", i * 0.5}, {"note", note}}));
  }
  JsonWriteOptions options;
  options.sort_keys = true;
  ChunkSink sink;
  write_json(rows, sink, options);
  EXPECT_GT(sink.chunks.size(), 1u);
  EXPECT_EQ(sink.joined(), write_json(rows, options));

  ChunkSink small;
  write_json(Json(7), small);
  // Short output arrives in a single write, with no empty one before or after it.
  ASSERT_EQ(small.chunks.size(), 1u);
  EXPECT_EQ(small.chunks[0], "7");
}


TEST(ParseJson, NonFiniteOptionReadsTheLiteralsAndOverflowForTheCallerToRefuse) {
  const JsonReadOptions read{.non_finite_literals = true, .overflow_to_infinity = true};
  const Json v = parse_json(R"({"a":NaN,"b":Infinity,"c":-Infinity,"d":1e999,"e":-1.5e400,"f":1e-400,"g":-1})", read);
  EXPECT_TRUE(std::isnan(v["a"].get<double>()));
  EXPECT_EQ(v["b"].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(v["c"].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(v["d"].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(v["e"].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(v["f"].get<double>(), 0.0);
  EXPECT_TRUE(v["g"].is_number_integer());
  // Without the option these stay syntax errors, and malformed text is refused either way.
  for (const char* text : {"NaN", "[Infinity]", "1e999", "-Infinity"}) {
    EXPECT_THROW(parse_json(text), InvalidInputError) << text;
  }
  // Near misses of the literals and broken structure stay refused with both options on.
  for (const char* text : {"Nan", "[-Inf]", "{\"a\":}", "-"}) {
    EXPECT_THROW(parse_json(text, read), InvalidInputError) << text;
  }
  // The depth limit still applies when the literals are allowed.
  EXPECT_THROW(parse_json("[[1]]", JsonReadOptions{.max_depth = 1, .non_finite_literals = true}), InvalidInputError);
  // Either half alone.
  const JsonReadOptions overflow{.overflow_to_infinity = true};
  EXPECT_EQ(parse_json("[1e999]", overflow)[0].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_THROW(parse_json("[NaN]", overflow), InvalidInputError);
  EXPECT_THROW(parse_json("[1e999]", JsonReadOptions{.non_finite_literals = true}), InvalidInputError);
}

TEST(ParseJson, DuplicateKeysCanBeRefused) {
  // The given message replaces the usual one entirely; the exact comparison below leaves no room
  // for a position.
  const JsonReadOptions strict{.duplicate_keys_message = "Duplicate member."};
  // Repeats are judged within one object, so an inner a under an outer a is fine.
  EXPECT_EQ(parse_json(R"({"a":1,"b":{"a":2}})", strict)["b"]["a"], 2);
  for (const char* text : {R"({"a":1,"a":1})", R"([{"x":0,"k":1,"k":2}])", R"({"a":{"b":1,"b":2}})"}) {
    try {
      parse_json(text, strict);
      ADD_FAILURE() << text;
    } catch (const InvalidInputError& error) {
      EXPECT_STREQ(error.what(), "Duplicate member.") << text;
    }
  }
  // An object big enough for the key index.
  std::string big = "{";
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":0,";
  big += "\"k7\":1}";
  EXPECT_THROW(parse_json(big, strict), InvalidInputError);
  // Without the option the same text is accepted and the last value wins.
  EXPECT_EQ(parse_json(big)["k7"], 1);
}

}  // namespace

TEST(SameJsonValue, MembersInAnyOrderAndNumbersByValue) {
  // Members may come in any order but list items may not, and a missing member differs from a null
  // one. The pair -1 and 2^64-1 has the same 64-bit pattern, so a comparison by plain cast would
  // wrongly call them equal.
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {R"({"a":1,"b":[1,2]})", R"({"b":[1.0,2],"a":1})", true},
      {"1", "1.0", true},
      {"-1", "18446744073709551615", false},
      {"true", "1", false},
      {"[1,2]", "[2,1]", false},
      {R"({"a":1})", R"({"a":1,"b":null})", false},
      {R"("x")", R"("x")", true},
      {"null", "0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_json_value(parse_json(c.a), parse_json(c.b)), c.same) << c.a << " vs " << c.b;
  }
}

}  // namespace vexlo
