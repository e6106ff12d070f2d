// The JSON writer driven value by value, and splices inside trees, against
// write_json of the same tree: the same bytes under every writer option.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/json_stream.h"

namespace vexlo {
namespace {

// Every value kind, empty and nested containers, escapes and text past ASCII.
Json sample() {
  Json doc = Json::object();
  doc["a"] = Json::array({1, -2, std::int64_t{9'007'199'254'740'993}, 0.1, 1e15, 5e-324, -0.0, 1e300});
  doc["text"] = "tab\there \"q\" \\ \x01 caf\xc3\xa9 \xf0\x9f\x98\x80";
  doc["empty object"] = Json::object();
  doc["empty list"] = Json::array();
  doc["flags"] = Json::array({true, false, nullptr});
  doc["deep"] = Json::array({Json::array({Json::object({{"k", Json::array({Json::object()})}})})});
  doc["big"] = Json(std::uint64_t{18'446'744'073'709'551'615u});
  return doc;
}

// The tree driven through the stream item by item (the whole tree through
// value() below a depth, to mix the two ways).
void stream_tree(JsonStream& out, const Json& v, int depth) {
  if (depth >= 3 || !v.is_structured() || v.is_binary()) {
    if (depth >= 3 || v.is_number_unsigned()) {
      out.value(v);
    } else if (v.is_null()) {
      out.null();
    } else if (v.is_boolean()) {
      out.boolean(v.get<bool>());
    } else if (v.is_number_integer()) {
      out.integer(v.get<std::int64_t>());
    } else if (v.is_number_float()) {
      out.number(v.get<double>());
    } else {
      out.text(v.get_ref<const std::string&>());
    }
    return;
  }
  if (v.is_object()) {
    out.begin_object();
    for (const auto& [key, item] : v.items()) {
      out.key(key);
      stream_tree(out, item, depth + 1);
    }
    out.end_object();
  } else {
    out.begin_array();
    for (const Json& item : v) stream_tree(out, item, depth + 1);
    out.end_array();
  }
}

const JsonWriteOptions OPTIONS[] = {
    {},
    {.ensure_ascii = true},
    {.spaced = true},
    {.indent = 0},
    {.indent = 3, .non_finite = NonFinite::Names},
};

TEST(JsonStream, WritesTheBytesOfTheSameTree) {
  Json doc = sample();
  for (const JsonWriteOptions& options : OPTIONS) {
    std::string text;
    JsonStream out(text, options);
    stream_tree(out, doc, 0);
    out.finish();
    EXPECT_EQ(text, write_json(doc, options)) << options.indent;
  }
  // The non-finite rule of the options, refusal included.
  const JsonWriteOptions names{.non_finite = NonFinite::Names};
  std::string text;
  JsonStream out(text, names);
  out.begin_array();
  out.number(std::numeric_limits<double>::quiet_NaN());
  out.number(-std::numeric_limits<double>::infinity());
  out.end_array();
  out.finish();
  EXPECT_EQ(text, "[NaN,-Infinity]");
  std::string refused;
  JsonStream strict(refused);
  EXPECT_THROW(strict.number(std::numeric_limits<double>::infinity()), InvalidInputError);
  EXPECT_THROW(strict.text("\xc3"), InvalidInputError);
}

struct Blocks final : TextSink {
  std::vector<std::string> seen;
  void write(std::string_view bytes) override { seen.emplace_back(bytes); }
};

// A series long enough to cut many blocks, points at every offset of a block:
// the one-step point gives the tree's bytes in the tree's blocks, for keys
// that need escapes and values the non-finite rule words.
TEST(JsonStream, AWholeAndNumberPointWritesTheTreesBlocks) {
  const JsonWriteOptions options_list[] = {{},
                                           {.ensure_ascii = true},
                                           {.spaced = true},
                                           {.indent = 2},
                                           {.non_finite = NonFinite::Names},
                                           {.non_finite = NonFinite::Null}};
  const std::pair<std::string, std::string> key_pairs[] = {
      {"time", "equity"}, {"t\"q", "caf\xc3\xa9"}, {std::string(40, 'k'), "v"}};
  for (const JsonWriteOptions& options : options_list) {
    for (const auto& [whole_key, number_key] : key_pairs) {
      Json tree = Json::array();
      Blocks streamed;
      JsonStream out(streamed, options);
      out.begin_array();
      for (int i = 0; i < 4000; ++i) {
        const std::int64_t whole = (i % 7 == 0 ? -1 : 1) * (std::int64_t{1} << (i % 63));
        double number = i % 5 == 0 ? 10'000.0 : 10'000.0 + i / 3.0 * 1.000000001;
        if (i % 97 == 0 && options.non_finite != NonFinite::Refuse) number = std::numeric_limits<double>::infinity();
        tree.push_back(Json{{whole_key, whole}, {number_key, number}});
        out.whole_and_number(whole_key, whole, number_key, number);
      }
      out.end_array();
      out.finish();
      Blocks whole_tree;
      write_json(tree, whole_tree, options);
      ASSERT_GT(whole_tree.seen.size(), 10u);
      EXPECT_EQ(streamed.seen, whole_tree.seen) << options.indent << whole_key;
    }
  }
  std::string text;
  JsonStream sorted(text, {.sort_keys = true});
  EXPECT_THROW(sorted.whole_and_number("a", 1, "b", 2.0), RuntimeFailure);
}

TEST(JsonStream, RefusesSortedKeysAndMisplacedMembers) {
  std::string text;
  JsonStream sorted(text, {.sort_keys = true});
  EXPECT_THROW(sorted.begin_object(), RuntimeFailure);
  JsonStream out(text);
  EXPECT_THROW(out.key("a"), RuntimeFailure);
  out.begin_array();
  EXPECT_THROW(out.key("a"), RuntimeFailure);
  EXPECT_THROW(out.end_object(), RuntimeFailure);
}

class SampleSplice final : public JsonSplice {
 public:
  void write(JsonStream& out) const override {
    out.begin_object();
    out.key("x");
    stream_tree(out, sample(), 0);
    out.key("y");
    out.begin_array();
    out.end_array();
    out.end_object();
  }
};

class OpenSplice final : public JsonSplice {
 public:
  void write(JsonStream& out) const override { out.begin_array(); }
};

// A placeholder writes its splice's value where it stands: as the root, an
// item, a member, at depth (pretty lines indented by the tree's depth), and
// the sink gets the blocks of the tree written whole.
TEST(JsonSplice, APlaceholderWritesItsValueInPlace) {
  const auto splice = std::make_shared<const SampleSplice>();
  const Json value = Json{{"x", sample()}, {"y", Json::array()}};
  const Json placeholder = splice_json(splice);
  ASSERT_TRUE(placeholder.is_binary());
  EXPECT_EQ(spliced_writer(placeholder), splice);
  EXPECT_EQ(spliced_writer(Json::binary({1, 2, 3})), nullptr);

  Json tree = Json::array({1, value, Json{{"a", value}, {"b", Json::array({value, value})}}});
  for (int k = 0; k < 200; ++k) tree.push_back(value);
  Json spliced = Json::array({1, placeholder, Json{{"a", placeholder}, {"b", Json::array({placeholder, value})}}});
  for (int k = 0; k < 200; ++k) spliced.push_back(placeholder);
  for (const JsonWriteOptions& options : OPTIONS) {
    EXPECT_EQ(write_json(placeholder, options), write_json(value, options));
    Blocks whole;
    Blocks parts;
    write_json(tree, whole, options);
    write_json(spliced, parts, options);
    ASSERT_GT(whole.seen.size(), 1u);
    EXPECT_EQ(parts.seen, whole.seen) << options.indent;
  }
  EXPECT_THROW(write_json(spliced, {.sort_keys = true}), RuntimeFailure);
  EXPECT_THROW(write_json(splice_json(std::make_shared<const OpenSplice>())), RuntimeFailure);
}

TEST(JsonSplice, APlaceholderOutlivingItsSpliceFailsWhenWritten) {
  Json held;
  {
    const auto splice = std::make_shared<const SampleSplice>();
    held = Json::array({splice_json(splice), splice_json(splice)});
    EXPECT_EQ(held[0], held[1]);  // one splice, one name
    EXPECT_NO_THROW(write_json(held));
  }
  EXPECT_THROW(write_json(held), RuntimeFailure);
}

}  // namespace
}  // namespace vexlo
