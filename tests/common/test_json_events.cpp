// read_json_events against parse_json: the same values in text order and the
// same refusals, whichever of the two readers takes the text.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "common/json_events.h"

namespace vexlo {
namespace {

// Rebuilds the tree from the events (duplicate keys keep the first place and
// the last value, as parse_json does) and counts the restarts.
class TreeFromEvents final : public JsonEvents {
 public:
  void restart() override {
    ++restarts;
    root = Json();
    stack_.clear();
  }
  void null() override { put(Json(nullptr)); }
  void boolean(bool value) override { put(Json(value)); }
  void number_integer(std::int64_t value) override { put(Json(value)); }
  void number_unsigned(std::uint64_t value) override { put(Json(value)); }
  void number_float(double value) override { put(Json(value)); }
  void string(std::string& value) override { put(Json(std::move(value))); }
  void key(std::string& name) override { key_ = std::move(name); }
  void start_object() override { stack_.push_back(put(Json::object())); }
  void start_array() override { stack_.push_back(put(Json::array())); }
  void end_object() override { stack_.pop_back(); }
  void end_array() override { stack_.pop_back(); }

  Json root;
  int restarts = 0;

 private:
  Json* put(Json&& value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    Json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }

  std::vector<Json*> stack_;
  std::string key_;
};

std::string refusal_of(const std::function<void()>& read) {
  try {
    read();
  } catch (const InvalidInputError& e) {
    return e.what();
  }
  return "<accepted>";
}

TEST(JsonEvents, GiveTheValuesParseJsonBuilds) {
  struct Case {
    std::string text;
    bool general_reader;  // a text the fast reader leaves to the general one
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"b":-2,"c":18446744073709551615,"d":1.5,"e":1e3,"f":"x\"\\\/\u00e9\ud83d\ude00"})", false},
      {R"([null,true,false,[],{},[[{"k":[1,{"z":0}]}]]])", false},
      {R"({"k":1,"j":2,"k":3})", false},
      {"\xEF\xBB\xBF {\"bom\" : [ 1 , 2 ] } ", false},
      {R"("just text")", false},
      {"-9223372036854775808", false},
      // An underflow the general reader rounds to zero.
      {R"({"rows":[{"time":1},{"time":1e-400}],"after":"x"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TreeFromEvents events;
    read_json_events(c.text, events);
    const Json expected = parse_json(c.text);
    EXPECT_EQ(events.root, expected);
    EXPECT_EQ(events.root.dump(), expected.dump());  // also the kinds: 1 and 1.0 apart
    EXPECT_EQ(events.restarts, c.general_reader ? 1 : 0);
  }
}

TEST(JsonEvents, RefuseAsParseJsonRefuses) {
  const std::vector<std::string> texts = {
      "",
      R"({"a":[1,2)",
      R"({"a":1,})",
      R"({"a":18446744073709551616})",
      R"([-9223372036854775809])",
      "[\"\xC3\x28\"]",
      R"(["\ud800"])",
      std::string(513, '[') + std::string(513, ']'),
      "{} x",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    const std::string expected = refusal_of([&] { parse_json(text); });
    ASSERT_NE(expected, "<accepted>");
    TreeFromEvents events;
    EXPECT_EQ(refusal_of([&] { read_json_events(text, events); }), expected);
  }
  // The depth limit is the caller's, as with parse_json.
  const std::string deep = std::string(4, '[') + std::string(4, ']');
  TreeFromEvents events;
  EXPECT_EQ(refusal_of([&] { read_json_events(deep, events, 3); }), refusal_of([&] { parse_json(deep, 3); }));
  EXPECT_NO_THROW(read_json_events(deep, events, 4));
}

}  // namespace
}  // namespace vexlo
