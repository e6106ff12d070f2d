/*
 * Compiles small Oxle scripts with inspection on and checks the JSON manifest that comes with the
 * program: node paths and ids, source positions, dependencies, effects, costs and limits. Most
 * tests take the manifest from to_dict and look nodes up by path or by call name. The node and
 * artifact limits are tested on programs built by hand and given straight to build_ir_manifest.
 * Several tests also compare the inspected program, or its error text, with what parse_oxle gives.
 */
#include "oxle/tracing/ir_manifest.h"

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/sha256.h"
#include "oxle/compile_manifest.h"
#include "oxle/core/errors.h"
#include "oxle/parse_oxle.h"
#include "oxle/placeholder_services.h"

namespace vexlo::oxle {
namespace {

constexpr const char* SCRIPT =
    "script(name='M', kind=strategy, version=2)\n"
    "calc f(a: number) -> number:\n"
    "  let b = a + 1\n"
    "  return b * 2\n"
    "calc tally(n: number) -> number:\n"
    "  let total = 0\n"
    "  for i in range(0, 10, 3) limit 8:\n"
    "    set total = total + i\n"
    "  for j in range(0, n, 1) limit 4:\n"
    "    set total = total + j\n"
    "  return total\n"
    "bar:\n"
    "x = close + f(close)\n"
    "y = sma(x, 14) > x and tally(3) > 1\n"
    "trade(when=y, enter=long)\n";

class IrManifest : public ::testing::Test {
 protected:
  // gtest runs this before each test body, so a single test picked by a filter also finds the
  // services installed.
  void SetUp() override { install_placeholder_services(); }
};

using Spot = std::pair<std::int64_t, std::int64_t>;  // line, column
Spot spot(const Json& position) { return {position["line"].get<std::int64_t>(), position["column"].get<std::int64_t>()}; }
Spot start_of(const Json& node) { return spot(node["origin"]["start"]); }
// Lines and columns count from 1, and the end column is the one after the last character: "
// return b * 2" has 14 characters and ends at column 15.
Spot end_of(const Json& node) { return spot(node["origin"]["end"]); }

const Json& node_at(const Json& manifest, std::string_view path) {
  for (const Json& n : manifest["nodes"]) {
    if (n["path"] == path) return n;
  }
  // The static value gives a failed lookup something to return a reference to after the call.
  // ADD_FAILURE records the failure without leaving the test, so the caller goes on with this
  // empty value.
  static const Json none;
  ADD_FAILURE() << "no node at " << path;
  return none;
}

std::vector<const Json*> calls_named(const Json& manifest, std::string_view name) {
  std::vector<const Json*> out;
  for (const Json& n : manifest["nodes"]) {
    if (n["kind"] == "ExprCall" && n["attributes"]["name"] == name) out.push_back(&n);
  }
  return out;
}

// 2^depth - 1 nodes: binary "+" over the identifier x.
ExprPtr balanced(int depth) {
  if (depth == 1) return make_expr(ExprIdent{.name = "x"});
  // The two recursive calls build separate subtrees, so no record occurs twice within one tree:
  // depth 3 gives 1 + 2 + 4 = 7 nodes.
  return make_expr(ExprBinary{.op = "+", .left = balanced(depth - 1), .right = balanced(depth - 1)});
}

// One tree shared by `statements` derive assignments: each place is a node of its own.
OxleProgram wide_program(int statements, int depth) {
  OxleProgram p;
  p.version = "2";
  p.kind = "indicator";
  const ExprPtr tree = balanced(depth);
  // Each assignment holds the same pointer, which keeps the memory at one tree while the manifest
  // counts it anew for each: 6 statements of depth 11 count 6 x 2047 expression nodes.
  for (int i = 0; i < statements; ++i) p.derive.push_back(OxleAssignment{.names = {"v" + std::to_string(i)}, .expr = tree});
  return p;
}

// Gives an empty string when nothing is thrown, so a comparison with a real message fails then
// too. Exceptions that are not an OxleError pass through to the caller.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const OxleError& e) {
    return e.what();
  }
  return "";
}

TEST_F(IrManifest, RerunsAreByteIdenticalAndTheProgramIsTheOrdinaryOne) {
  const OxleCompileInspection a = compile_oxle_inspection(SCRIPT);
  const OxleCompileInspection b = compile_oxle_inspection(SCRIPT);
  EXPECT_EQ(a.canonical_manifest(), b.canonical_manifest());
  // Inspection leaves no trace in the records.
  EXPECT_TRUE(a.program() == parse_oxle(SCRIPT));

  Json m = a.to_dict();
  Json digest_input = m;
  // The digest can't cover itself, so its field is taken out before hashing. The rest is written
  // with sorted keys, as the canonical text is, which makes the hash independent of insertion
  // order.
  digest_input.erase("manifestSha256");
  EXPECT_EQ(m["manifestSha256"],
            sha256_hex(write_json(digest_input, {.sort_keys = true, .non_finite = NonFinite::Refuse})));
  EXPECT_EQ(write_json(m, {.sort_keys = true}), a.canonical_manifest());
  const std::string root = "script:" + sha256_hex(SCRIPT);
  for (const Json& n : m["nodes"]) {
    EXPECT_EQ(n["id"], manifest_node_id(root, n["path"].get<std::string>()));
    EXPECT_EQ(n["id"].get<std::string>().size(), 26U);
  }
  EXPECT_EQ(m["schema"], "oxle-normalized-ir-1");
  EXPECT_EQ(m["analysis"]["normalizedNodeCount"], m["nodes"].size());
  EXPECT_EQ(m["sources"], Json::array({{{"id", root}, {"identity", "script"}, {"sha256", sha256_hex(SCRIPT)}}}));

  // Every call gives an independent copy.
  Json edited = a.to_dict();
  edited["schema"] = "changed";
  EXPECT_EQ(a.to_dict(), m);
}

TEST_F(IrManifest, NodesCarryOriginsDependenciesAndEffects) {
  const Json m = compile_oxle_inspection(SCRIPT).to_dict();
  // derive/0 is the assignment to x. Its expression is the sum close + f(close), so the right side
  // is the call, whose first letter stands in column 13.
  const Json& call = node_at(m, "derive/0/expr/right");
  EXPECT_EQ(call["kind"], "ExprCall");
  EXPECT_EQ(call["directDependencies"], Json::array({node_at(m, "functions/f")["id"]}));
  EXPECT_EQ(call["directEffects"], Json::array());
  EXPECT_EQ(start_of(call), (Spot{13, 13}));
  EXPECT_EQ(call["origin"]["precision"], "expression");
  const Json& arg = node_at(m, "derive/0/expr/right/args/0");
  EXPECT_EQ(arg["origin"]["role"], "argument-expression");

  const Json& rule = node_at(m, "execute/0");
  EXPECT_EQ(rule["effectClass"], "order");
  EXPECT_EQ(rule["origin"]["precision"], "statement");
  const Json& condition = node_at(m, "execute/0/condition");
  // The condition is the bare name y, which resolves to the second assignment, derive/1.
  EXPECT_EQ(condition["directDependencies"], Json::array({node_at(m, "derive/1")["id"]}));
  // The condition reaches tally's lowered loops through y.
  EXPECT_EQ(condition["effects"],
            Json::array({"bounded-local-iteration", "history-read", "series-read", "value-allocation"}));
  EXPECT_EQ(condition["effectClass"], "read");

  const Json& fn = node_at(m, "functions/f");
  EXPECT_EQ(fn["origin"]["precision"], "declaration");
  EXPECT_EQ(start_of(fn), (Spot{2, 1}));
  EXPECT_EQ(end_of(fn), (Spot{4, 15}));
  EXPECT_EQ(fn["cost"]["runtimeWorkClass"], "callee-dependent");
  EXPECT_EQ(node_at(m, "functions/f/parameters/0")["attributes"], (Json{{"name", "a"}, {"type", "number"}}));
  // The return reads the body's let through the function's scope.
  EXPECT_EQ(node_at(m, "functions/f/returns/0/left")["directDependencies"],
            Json::array({node_at(m, "functions/f/body/0")["id"]}));

  // The reference outlives the temporary vector because the stored pointer leads into m. at(0)
  // throws when the call is missing, where plain indexing would be undefined.
  const Json& sma = *calls_named(m, "sma").at(0);
  EXPECT_EQ(sma["cost"]["runtimeWorkClass"], "history-window");
  EXPECT_EQ(sma["cost"]["windowLength"], (Json{{"kind", "literal"}, {"value", 14.0}}));
  EXPECT_EQ(m["sections"]["derive"].size(), 2U);
  EXPECT_EQ(m["sections"]["functions"].size(), 2U);
  EXPECT_FALSE(m["sections"].contains("inputs"));
  // These are the effects of the condition plus the order-intent of the trade rule. JSON arrays
  // compare by position, so the alphabetical order is part of the check.
  EXPECT_EQ(m["analysis"]["entrypointEffects"],
            Json::array({"bounded-local-iteration", "history-read", "order-intent", "series-read", "value-allocation"}));
}

TEST_F(IrManifest, NamesResolveThroughTheScopeInStatementOrder) {
  const std::string script = "script(name='S', kind=indicator, version=2)\n"
                             "calc twice(a: number) -> number:\n"
                             "  return a * 2\n"
                             "bar:\n"
                             "x = 1\n"
                             "y = x + twice(close)\n"
                             "x = 2\n"
                             "z = x\n";
  // Paths number the assignments in statement order, repeated names included: derive/0 is x = 1,
  // derive/1 is y, derive/2 is x = 2 and derive/3 is z.
  const Json m = compile_oxle_inspection(script).to_dict();
  // A calc call depends on the calc and has no call effect of its own.
  const Json& call = node_at(m, "derive/1/expr/right");
  EXPECT_EQ(call["directDependencies"], Json::array({node_at(m, "functions/twice")["id"]}));
  EXPECT_EQ(call["directEffects"], Json::array());
  // References before the second assignment of x bind to the first, after it to the second.
  EXPECT_EQ(node_at(m, "derive/1/expr/left")["directDependencies"], Json::array({node_at(m, "derive/0")["id"]}));
  EXPECT_EQ(node_at(m, "derive/3/expr")["directDependencies"], Json::array({node_at(m, "derive/2")["id"]}));
}

TEST_F(IrManifest, BoundedRangesCountLiteralIterations) {
  const Json m = compile_oxle_inspection(SCRIPT).to_dict();
  const std::vector<const Json*> ranges = calls_named(m, "$bounded_range");
  ASSERT_EQ(ranges.size(), 2U);
  const Json& literal = (*ranges[0])["cost"];
  EXPECT_EQ(literal["runtimeWorkClass"], "bounded-range");
  // range(0, 10, 3) gives 0, 3, 6 and 9, so the count is 4. The limit of 8 is reported apart from
  // it as the upper bound.
  EXPECT_EQ(literal["literalRangeCount"], 4);
  EXPECT_EQ(literal["declaredIterationsUpperBound"], 8);
  EXPECT_EQ(literal["admission"], "requires count <= declared limit when reached");
  const Json& dynamic = (*ranges[1])["cost"];
  // This range ends at the parameter n. The cost belongs to the body of tally and not to one call
  // of it, so no count is given even though the script passes the literal 3.
  EXPECT_EQ(dynamic["iterationCount"], "dynamic; checked when reached");
  EXPECT_FALSE(dynamic.contains("literalRangeCount"));
  EXPECT_EQ(dynamic["declaredIterationsUpperBound"], 4);
  // Loop lowering marks what it made.
  EXPECT_FALSE(m["originCoverage"]["generatedNodes"].empty());
}

TEST_F(IrManifest, SizeLimits) {
  const std::string huge = "script(name='H', kind=indicator, version=2)\n" + std::string(OXLE_MAX_SOURCE_BYTES, ' ');
  try {
    compile_oxle_inspection(huge);
    FAIL();
  } catch (const OxleLimitError& e) {
    EXPECT_STREQ(e.what(), "Oxle source exceeds the 200 KB limit");
  }
  EXPECT_EQ(message_of([] { compile_oxle_inspection_value(Value(1)); }), "Oxle source must be text");

  // About 776 bytes a node: 6 x 2047 nodes fit, 11 x 2047 outgrow 16 MB.
  {
    const OriginTrace trace("");
    const std::string fits = build_ir_manifest(wide_program(6, 11), trace);
    // A tree of depth 11 has 2^11 - 1 = 2047 nodes and each assignment adds one node of its own,
    // which makes 6 x 2048 = 12288.
    EXPECT_EQ(parse_json(fits)["analysis"]["normalizedNodeCount"], 6 * 2047 + 6);
  }
  {
    const OriginTrace trace("");
    EXPECT_EQ(message_of([&] { build_ir_manifest(wide_program(11, 11), trace); }),
              "Compiler inspection exceeds the 16 MB artifact limit.");
  }
}

TEST_F(IrManifest, NodeLimit) {
  // 49 x 2048 nodes: the limit is met while nodes are added, before any
  // summary or text is built.
  {
    const OriginTrace trace("");
    try {
      build_ir_manifest(wide_program(49, 11), trace);
      FAIL();
    } catch (const OxleLimitError& e) {
      // The text tells the two limits apart. 49 x 2048 = 100352 nodes would outgrow the artifact
      // limit as well, so this message shows that the node count is checked first.
      EXPECT_STREQ(e.what(), "Compiler inspection node limit exceeded.");
    }
  }
}

TEST_F(IrManifest, LibraryNodesPointIntoTheLibrarySource) {
  const std::string library = "# doubles\nexport calc twice(x):\n  let y = helper(x)\n  return y\ncalc helper(x):\n"
                              "  return x * 2\n";
  const Value registry(ValueMap{
      {"my.lib@1.0.0", Value(ValueMap{{"source", Value(library)}, {"sha256", Value(sha256_hex(library))}})}});
  const std::string script = "script(name='L', kind=indicator, version=2)\n"
                             "use m = library(\"my.lib\", \"1.0.0\", sha256=\"" +
                             sha256_hex(library) + "\")\nbar:\nv = m.twice(close)\n";
  const OxleCompileInspection ins = compile_oxle_inspection(script, {.libraries = &registry});
  EXPECT_TRUE(ins.program() == parse_oxle(script, {.libraries = &registry}));
  const Json m = ins.to_dict();
  const std::string library_id = "library:my.lib@1.0.0:" + sha256_hex(library);
  ASSERT_EQ(m["sources"].size(), 2U);
  EXPECT_EQ(m["sources"][0]["id"], library_id);

  // The parser reads the library behind one header line; origins keep the
  // library's own line numbers.
  const Json& call = node_at(m, "functions/m.twice/body/0/expr");
  EXPECT_EQ(call["origin"]["sourceId"], library_id);
  EXPECT_EQ(start_of(call), (Spot{3, 11}));
  EXPECT_EQ(call["origin"]["transform"], "library-qualification");
  EXPECT_EQ(call["origin"]["sourceName"], "helper");
  // helper is not exported, so its qualified name carries the __private_ part, while the exported
  // twice becomes plain m.twice. sourceName keeps the name as the library spells it.
  EXPECT_EQ(call["origin"]["normalizedName"], "m.__private_helper");
  EXPECT_EQ(call["directDependencies"], Json::array({node_at(m, "functions/m.__private_helper")["id"]}));
  const Json& fn = node_at(m, "functions/m.__private_helper");
  EXPECT_EQ(fn["origin"]["sourceId"], library_id);
  EXPECT_EQ(start_of(fn), (Spot{5, 1}));
  EXPECT_EQ(start_of(node_at(m, "functions/m.__private_helper/returns/0")), (Spot{6, 10}));
  // The script's own call stays in the script.
  EXPECT_EQ(node_at(m, "derive/0/expr")["origin"]["sourceId"], "script:" + sha256_hex(script));
}

TEST_F(IrManifest, TypedLoopedAndPinnedProgramsAreUnchangedByInspection) {
  std::ifstream in(std::string(VEXLO_TEST_DATA_DIR) + "/../corpus/strategy_v2_types_loops_libraries.oxle");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration. A file that can't be opened gives an empty text, which the assertion below stops
  // on.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(text.empty());
  const OxleCompileInspection ins = compile_oxle_inspection(text);
  EXPECT_TRUE(ins.program() == parse_oxle(text));
  const Json m = ins.to_dict();
  // The record constructor and the loop lowering are marked as generated.
  bool constructor = false;
  bool lowered = false;
  for (const Json& n : m["nodes"]) {
    const std::string transform = n["origin"].value("transform", std::string());
    constructor = constructor || transform == "record-constructor";
    lowered = lowered || transform == "bounded-loop-lowering";
  }
  EXPECT_TRUE(constructor);
  EXPECT_TRUE(lowered);
  EXPECT_EQ(m["sections"]["render"].size(), 2U);
  EXPECT_EQ(node_at(m, "render/0")["effects"], Json::array({"render-definition", "series-read"}));
}

TEST_F(IrManifest, ParseErrorsPassUnchanged) {
  const std::string bad = "script(name='B', kind=indicator, version=2)\nbar:\nx = (close\n";
  std::string plain;
  try {
    parse_oxle(bad);
  } catch (const OxleError& e) {
    plain = e.what();
  }
  // Without this check the test could pass on nothing: message_of also gives an empty string when
  // no error is thrown, and two empty strings are equal.
  EXPECT_FALSE(plain.empty());
  EXPECT_EQ(message_of([&] { compile_oxle_inspection(bad); }), plain);
}

TEST_F(IrManifest, ControlIsPolledAsWorkGrows) {
  int polls = 0;
  compile_oxle_inspection(SCRIPT, {.control = [&polls] { ++polls; }});
  EXPECT_GT(polls, 2);
  // An exception thrown by the callback leaves the compile with its text unchanged, which lets a
  // caller stop the work from inside.
  EXPECT_EQ(message_of([] {
              compile_oxle_inspection(SCRIPT, {.control = [] { throw OxleError("stopped"); }});
            }),
            "stopped");
}

}  // namespace
}  // namespace vexlo::oxle
