// Strict records: kinds never converted, undeclared fields refused at every
// level, and the complete form with every default present.
#include "research/records.h"

#include <gtest/gtest.h>

#include "../refusal.h"
#include "research/agent_operations.h"
#include "research/experiments/contracts.h"

namespace vexlo::research {
namespace {

using foundation::RequestValidationError;

// Parses the body and returns the text of the validation error, so cases can compare exact
// messages. Only RequestValidationError is named as the expected type.
std::string refusal(const Strict& model, const char* body) {
  return vexlo::testing::refusal<RequestValidationError>([&] { model.validate(parse_json(body)); });
}

// The function-local static is built once and lives until the program ends, so models that embed
// it can hold the returned reference safely.
const Strict& leaf() {
  static const Strict model{"Leaf", {integer("n").with_default(1).range(1, 3)}};
  return model;
}

// One field of every kind the builder offers.
const Strict& sample() {
  // Declaration order matters: it is the order of keys in the complete form and of messages when
  // several fields fail. Fields with neither require() nor a default may still be left out, and
  // the first test shows what each becomes.
  static const Strict model{
      "Sample",
      {
          text("name").require().length(1, 4),
          integer("count").with_default(0).range(0, 10),
          fraction("ratio").with_default(0.5),
          flag("on").with_default(false),
          flag("maybe").or_null(),
          integer("version").one_of({1, 2}).with_default(1),
          list("indexes").of(Kind::Integer).length(1, 3).with_default(Json::array({0})),
          list("weights").of(Kind::Fraction),
          list("switches").of(Kind::Flag),
          mapping("labels").of(Kind::Text).at_most(2),
          record("leaf", leaf()),
          list("leaves").of(leaf()),
          text("code").with_default("ab").rule([](const Json& v) -> std::optional<std::string> {
            // A rule returns nullopt to accept a value, or the message to report. It reads the
            // value as a string without checking, which relies on the field being a text field.
            if (v.get<std::string>().starts_with("a")) return std::nullopt;
            return "Input should start with a";
          }),
      }};
  return model;
}

TEST(StrictRecord, CompleteFormHasEveryDefault) {
  // Only three fields are supplied. The 3 for ratio is accepted and written as 3.0, since a whole
  // number is a valid fraction; the empty object in leaves is completed to n = 1 just like the
  // omitted leaf.
  const foundation::ValidatedModel r = sample().validate(parse_json(R"({"name":"éé","ratio":3,"leaves":[{}]})"));
  // Omitted lists and mappings become empty, the nullable flag becomes null and the nested record
  // is filled from its own defaults.
  EXPECT_EQ(write_json(r.values),
            R"({"name":"éé","count":0,"ratio":3.0,"on":false,"maybe":null,"version":1,"indexes":[0],"weights":[],)"
            R"("switches":[],"labels":{},"leaf":{"n":1},"leaves":[{"n":1}],"code":"ab"})");
  // The values alone no longer tell a default from a supplied field, so the validated model keeps
  // track of what the caller sent.
  EXPECT_TRUE(r.was_supplied("ratio"));
  EXPECT_FALSE(r.was_supplied("count"));
}

// Each body holds a value that a lenient parser might convert: "2" or 2.0 to an integer, 1 to
// true, true to a number. Here each one is refused.
TEST(StrictRecord, KindsAreNeverConverted) {
  struct Case {
    const char* body;
    std::string message;
  };
  // Messages start with the path to the value, joined by dots and with list positions counted from
  // 0, so indexes.1 is the second element. Null in a field that does not allow it has its own
  // message, and allowing null for maybe does not make it accept 0.
  const Case cases[] = {
      {R"({"name":1})", "name: Input should be a valid string"},
      {R"({"name":"a","count":2.0})", "count: Input should be a valid integer"},
      {R"({"name":"a","count":true})", "count: Input should be a valid integer"},
      {R"({"name":"a","count":"2"})", "count: Input should be a valid integer"},
      {R"({"name":"a","ratio":true})", "ratio: Input should be a valid number"},
      {R"({"name":"a","ratio":"0.5"})", "ratio: Input should be a valid number"},
      {R"({"name":"a","on":1})", "on: Input should be a valid boolean"},
      {R"({"name":"a","on":"true"})", "on: Input should be a valid boolean"},
      {R"({"name":"a","on":null})", "on: Input should not be None"},
      {R"({"name":"a","maybe":0})", "maybe: Input should be a valid boolean"},
      {R"({"name":"a","indexes":[1,2.0]})", "indexes.1: Input should be a valid integer"},
      {R"({"name":"a","indexes":[false]})", "indexes.0: Input should be a valid integer"},
      {R"({"name":"a","weights":[1,true]})", "weights.1: Input should be a valid number"},
      {R"({"name":"a","switches":[true,1]})", "switches.1: Input should be a valid boolean"},
      {R"({"name":"a","labels":{"x":2}})", "labels.x: Input should be a valid string"},
      {R"({"name":"a","labels":[]})", "labels: Input should be a valid dictionary"},
      {R"({"name":"a","indexes":{}})", "indexes: Input should be a valid list"},
      {R"({"name":"a","leaf":{"n":1.0}})", "leaf.n: Input should be a valid integer"},
      {R"({"name":"a","leaves":[{},{"n":"1"}]})", "leaves.1.n: Input should be a valid integer"},
      {R"({"name":"a","leaves":[null]})", "leaves.0: Input should not be None"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(sample(), c.body), c.message) << c.body;
}

TEST(StrictRecord, UndeclaredFieldsBoundsAndRules) {
  struct Case {
    const char* body;
    std::string message;
  };
  // Lengths and bounds are inclusive, so each case sits just past one: 11 against 10, four items
  // against three, none against one. A body that is no object at all has no path in front of its
  // message.
  const Case cases[] = {
      {R"({"name":"a","other":1})", "other: Extra inputs are not permitted"},
      {R"({"name":"a","leaf":{"n":1,"m":2}})", "leaf.m: Extra inputs are not permitted"},
      {R"({"name":"a","leaves":[{"x":1}]})", "leaves.0.x: Extra inputs are not permitted"},
      {R"({})", "name: Field required"},
      {R"({"name":""})", "name: Input should have at least 1 character"},
      // Characters, not bytes: four two-byte characters pass, five do not.
      {R"({"name":"ééééé"})", "name: Input should have at most 4 characters"},
      {R"({"name":"a","count":11})", "count: Input should be less than or equal to 10"},
      {R"({"name":"a","version":3})", "version: Input should be 1 or 2"},
      {R"({"name":"a","indexes":[]})", "indexes: Input should have at least 1 item"},
      {R"({"name":"a","indexes":[1,2,3,4]})", "indexes: Input should have at most 3 items"},
      {R"({"name":"a","labels":{"a":"","b":"","c":""}})", "labels: Input should have at most 2 items"},
      {R"({"name":"a","code":"b"})", "code: Input should start with a"},
      {R"({"name":"a","leaf":{"n":4}})", "leaf.n: Input should be less than or equal to 3"},
      {R"([])", "Input should be a valid dictionary"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(sample(), c.body), c.message) << c.body;
  // Validation does not stop at the first fault. Messages are joined with "; " in the order the
  // fields are declared, so name comes before on.
  EXPECT_EQ(refusal(sample(), R"({"name":"ééééé","on":1})"),
            "name: Input should have at most 4 characters; on: Input should be a valid boolean");
  // Faults inside a nested record join the same list as those of the outer one.
  EXPECT_EQ(refusal(sample(), R"({"name":"a","count":1.5,"leaf":{"m":1}})"),
            "count: Input should be a valid integer; leaf.m: Extra inputs are not permitted");
}

// Integer bounds stay whole numbers end to end: the schema publishes the
// 64-bit maximum itself (as a double it would be 2^63, which no value meets),
// every value up to it passes, and bounds past 2^53 compare without rounding.
TEST(StrictRecord, IntegerBoundsAreExactOverTheWholeRange) {
  // Each field takes a different route to its bound: the 64-bit maximum inclusive and exclusive,
  // an integer just where doubles lose precision, a fraction with integer bounds and an integer
  // with a double bound.
  static const Strict wide{"Wide",
                           {
                               integer("revision").range(1, NO_UPPER_BOUND).with_default(1),
                               integer("near").maximum(std::int64_t{1} << 53).with_default(0),
                               integer("below").below(NO_UPPER_BOUND).with_default(0),
                               fraction("ratio").range(0, 1).with_default(0.5),
                               integer("wide").maximum(4294967295.0).with_default(0),
                           }};
  // The schema is checked as text because clients read these digits; a maximum that had passed
  // through a double would print differently.
  const Json schema = wide.json_schema();
  EXPECT_EQ(write_json(schema["properties"]["revision"]),
            R"({"type":"integer","minimum":1,"maximum":9223372036854775807,"default":1})");
  // An exclusive bound is published under its own keyword with its value unchanged, not as an
  // inclusive bound lowered by one.
  EXPECT_EQ(write_json(schema["properties"]["below"]),
            R"({"type":"integer","exclusiveMaximum":9223372036854775807,"default":0})");
  // A fraction's bounds are numbers; an integer's whole double bound an integer.
  EXPECT_EQ(write_json(schema["properties"]["ratio"]), R"({"type":"number","minimum":0.0,"maximum":1.0,"default":0.5})");
  // The bound was given as 4294967295.0 but is printed without a fraction, in keeping with the
  // field's integer type.
  EXPECT_EQ(write_json(schema["properties"]["wide"]), R"({"type":"integer","maximum":4294967295,"default":0})");
  // The same exactness in a model from production code. The field offers alternatives under anyOf,
  // and the first is the integer with its bounds.
  EXPECT_EQ(write_json(alert_action().json_schema()["properties"]["expectedRevision"]["anyOf"][0]),
            R"({"type":"integer","minimum":1,"maximum":9223372036854775807})");

  // Values right at the limits: the largest and smallest allowed revision, 2^53 itself, one below
  // the exclusive bound, and the lowest 64-bit integer for a field that has no lower bound.
  for (const char* body : {R"({"revision":9223372036854775807})", R"({"revision":1})", R"({"near":9007199254740992})",
                           R"({"below":9223372036854775806})", R"({"below":-9223372036854775808})"}) {
    EXPECT_NO_THROW(wide.validate(parse_json(body))) << body;
  }
  struct Case {
    const char* body;
    std::string message;
  };
  // 9223372036854775808 is one more than a signed 64-bit integer can hold, so it is refused as no
  // valid integer before any bound applies. The lowest 64-bit integer does fit, so it reaches the
  // bound and fails there.
  const Case cases[] = {
      {R"({"revision":0})", "revision: Input should be greater than or equal to 1"},
      {R"({"revision":-9223372036854775808})", "revision: Input should be greater than or equal to 1"},
      {R"({"revision":9223372036854775808})", "revision: Input should be a valid integer"},
      // 2^53 + 1 rounds to 2^53 as a double.
      {R"({"near":9007199254740993})", "near: Input should be less than or equal to 9007199254740992"},
      {R"({"below":9223372036854775807})", "below: Input should be less than 9223372036854775807"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(wide, c.body), c.message) << c.body;
}

TEST(ResearchStrategy, BoundsAndCompleteForm) {
  // complete() returns the full JSON directly, where validate() returns a model that also knows
  // which fields were supplied.
  EXPECT_EQ(write_json(research_strategy().complete(parse_json(R"({"code":"x"})"))),
            R"({"code":"x","inputs":{},"libraries":{},"streamContextRefs":{}})");
  EXPECT_EQ(refusal(research_strategy(), R"({"code":""})"), "code: Input should have at least 1 character");
  EXPECT_EQ(refusal(research_strategy(), R"({"code":"x","streamContextRefs":{"s":1}})"),
            "streamContextRefs.s: Input should be a valid string");
  Json inputs = Json::object();
  // Builds 65 entries, one too many. Removing i0 below leaves 64, which passes, so the limit is 64
  // inclusive.
  for (int i = 0; i < 65; ++i) inputs["i" + std::to_string(i)] = i;
  EXPECT_THROW(research_strategy().validate(Json{{"code", "x"}, {"inputs", inputs}}), RequestValidationError);
  inputs.erase("i0");
  EXPECT_NO_THROW(research_strategy().validate(Json{{"code", "x"}, {"inputs", inputs}}));
  // Each x is one byte and one character, so this checks the exact limit without depending on how
  // longer characters are counted.
  EXPECT_NO_THROW(research_strategy().validate(Json{{"code", std::string(MAX_CODE_CHARACTERS, 'x')}}));
  EXPECT_THROW(research_strategy().validate(Json{{"code", std::string(MAX_CODE_CHARACTERS + 1, 'x')}}),
               RequestValidationError);
}

TEST(ExperimentSpec, CompleteFormAndNestedRefusals) {
  // The smallest body accepted here. Whatever else appears in the expected text below comes from
  // defaults, in the specification or in the records nested in it.
  const char* minimal =
      R"({"name":"e","strategy":{"code":"x"},"datasetRefs":["d"],"candidates":[{}],)"
      R"("chronology":{"trainBars":2,"validationBars":2,"testBars":2},"stresses":[{"feeMultiplier":3}]})";
  // The defaults reach every nested record: the strategy gains its three mappings, and the single
  // stress gains slippageMultiplier 2.0 while its 3 becomes 3.0. The empty candidate stays empty,
  // as it is a free-form object.
  EXPECT_EQ(write_json(experiment_spec().complete(parse_json(minimal))),
            R"({"schemaVersion":1,"name":"e","strategy":{"code":"x","inputs":{},"libraries":{},"streamContextRefs":{}},)"
            R"("datasetRefs":["d"],"candidates":[{}],"config":{},)"
            R"("chronology":{"mode":"split","trainBars":2,"validationBars":2,"testBars":2,"stepBars":null,"warmupBars":0},)"
            R"("score":"totalPnlPct","minimumTrainingTrades":1,"stresses":[{"feeMultiplier":3.0,"slippageMultiplier":2.0}],)"
            R"("bootstrapSamples":200,"seed":1})");

  Json body = parse_json(minimal);
  // Works on a copy, so one bad value does not carry over into the next case and each message
  // stands for a single fault.
  const auto refused = [&](const char* pointer, Json value) {
    Json changed = body;
    changed[Json::json_pointer(pointer)] = std::move(value);
    return vexlo::testing::refusal<RequestValidationError>([&] { experiment_spec().validate(changed); });
  };
  // An undeclared field is refused in the strategy, the chronology and a stress alike, so a
  // misspelt setting cannot be silently ignored at a deeper level.
  EXPECT_EQ(refused("/strategy/extra", 1), "strategy.extra: Extra inputs are not permitted");
  EXPECT_EQ(refused("/chronology/extra", 1), "chronology.extra: Extra inputs are not permitted");
  EXPECT_EQ(refused("/stresses/0/extra", 1), "stresses.0.extra: Extra inputs are not permitted");
  EXPECT_EQ(refused("/chronology/trainBars", 2.0), "chronology.trainBars: Input should be a valid integer");
  EXPECT_EQ(refused("/stresses/0/feeMultiplier", true), "stresses.0.feeMultiplier: Input should be a valid number");
  // A multiplier below 1 would make a stress cheaper than the plain run, and the lower bound
  // excludes it.
  EXPECT_EQ(refused("/stresses/0/feeMultiplier", 0.5),
            "stresses.0.feeMultiplier: Input should be greater than or equal to 1");
  EXPECT_EQ(refused("/schemaVersion", 2), "schemaVersion: Input should be 1");
  // 4294967296 is 2^32, one past the largest unsigned 32-bit value, which is the highest seed
  // allowed.
  EXPECT_EQ(refused("/seed", 4294967296), "seed: Input should be less than or equal to 4294967295");
  EXPECT_EQ(refused("/score", "sortino"),
            "score: Input should be 'totalPnlPct', 'sharpeRatio' or 'profitFactor'");
  EXPECT_EQ(refused("/candidates", Json::array()), "candidates: Input should have at least 1 item");
  // Candidates are free in their keys but not in their kind: each one must still be an object.
  EXPECT_EQ(refused("/candidates/0", 1), "candidates.0: Input should be a valid dictionary");
  // Nine names against a limit of eight.
  EXPECT_EQ(refused("/datasetRefs", Json::array({"a", "b", "c", "d", "e", "f", "g", "h", "i"})),
            "datasetRefs: Input should have at most 8 items");
  // stepBars is null when omitted, yet a supplied number must still be at least 1; 0 does not
  // stand for "not set".
  EXPECT_EQ(refused("/chronology/stepBars", 0), "chronology.stepBars: Input should be greater than or equal to 1");
}

}  // namespace
}  // namespace vexlo::research
