// The compile contract of whole scripts: member order, the identities beside
// the program's own declarations, and the refusals.
#include "oxle/compile_contract.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "common/sha256.h"
#include "oxle/check/documentation.h"
#include "oxle/compile_manifest.h"
#include "oxle/core/errors.h"
#include "oxle/engine_identity.h"

namespace vexlo::oxle {
namespace {

const Json COMPILE_CONTRACT_ALERTS = Json{{"schemaVersion", 1}, {"profile", "test-alerts"}};
// Only the alert supplier is set; the identity suppliers keep their defaults, which the failure
// cases further down replace one at a time.
const CompileServices SERVICES{.alerts = [] { return COMPILE_CONTRACT_ALERTS; }};

// Declares four parameters and three streams, one stream for each way of choosing a market. The
// ema length is the parameter fast, so the history need follows that parameter's value.
const std::string STRATEGY =
    "script(name='Probe', kind=strategy, version=2)\n"
    "param fast = int('Fast length', 20, min=2, step=1)\n"
    "param mode = select('Mode', 'a', options=['a', 'b'])\n"
    "param plain = int(3)\n"
    "param sym = symbol(BTC)\n"
    "stream daily = ohlcv(timeframe='1d')\n"
    "stream eth = ohlcv(exchange='okx', symbol='ETH/USDT', timeframe='4h')\n"
    "stream alt = ohlcv(symbol=sym)\n"
    "bar:\n"
    "signal go = ema(close, fast) > close\n"
    "trade(when=go, enter=long)\n";

// No kind is given, so this script also shows that the kind falls back to indicator.
const std::string INDICATOR =
    "script(name='Plain', version=1)\n"
    "param len = int(14)\n"
    "bar:\n"
    "s = sma(close, len)\n"
    "draw(type=line, series=s)\n";

// Builds the three members that compile_payload requires. An empty registry is the default, and
// libraries is taken by value so that it can be moved into the object.
Json payload(const std::string& code, bool inspection = false, Json libraries = Json::object()) {
  return Json{{"code", code}, {"libraries", std::move(libraries)}, {"includeInspection", inspection}};
}

// Returns member names in iteration order, which lets the tests pin the order as well as the set
// of names.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// The order every successful compile is held to here; inspection, when requested, comes after
// settings.
const std::vector<std::string> MEMBERS = {"name",         "version",  "kind",         "compilerIdentity",
                                          "documentation", "capabilities", "libraryLock", "dataStreams",
                                          "semantics",    "warnings", "historyRequirements", "params",
                                          "settings"};

TEST(CompileContract, StrategyMembersInOrderWithIdentities) {
  const Json contract = compile_payload(payload(STRATEGY), SERVICES);
  EXPECT_EQ(keys(contract), MEMBERS);
  EXPECT_EQ(contract["name"], "Probe");
  // The script writes version=2 as a number, but the contract reports it as text.
  EXPECT_EQ(contract["version"], "2");
  EXPECT_EQ(contract["kind"], "strategy");
  EXPECT_EQ(contract["compilerIdentity"], engine_identity());
  EXPECT_EQ(contract["documentation"], documentation_identity());
  EXPECT_EQ(keys(contract["capabilities"]), (std::vector<std::string>{"boundedLoops", "manifest"}));
  EXPECT_EQ(contract["capabilities"]["manifest"], capability_identity(2, SERVICES.alerts));
  EXPECT_EQ(contract["capabilities"]["boundedLoops"]["supported"], true);
  EXPECT_EQ(contract["libraryLock"], Json::array());
  // The same semantics value appears at the top level and inside settings, and the two must not
  // drift apart.
  EXPECT_EQ(contract["semantics"], contract["settings"]["semantics"]);
  EXPECT_TRUE(contract["warnings"].is_array());
  // The 20 closed buckets come from the default of fast, which is the ema length. The timeframe is
  // null because the call reads the script's own close and not a declared stream.
  EXPECT_EQ(contract["historyRequirements"],
            Json::array({{{"function", "ema"}, {"timeframe", nullptr}, {"closedBuckets", 20}}}));
}

TEST(CompileContract, ParamsFollowTheDeclarations) {
  const Json params = compile_payload(payload(STRATEGY), SERVICES)["params"];
  // Stops the test before the fixed indexes below could reach past the end.
  ASSERT_EQ(params.size(), 4u);
  const std::vector<std::string> order = {"name", "type", "default", "label", "min", "max", "step", "hint", "options"};
  for (const Json& p : params) EXPECT_EQ(keys(p), order) << p.dump();
  // Bounds the script leaves out stay in the entry as null, so each parameter has the same nine
  // keys. Here min and step are given, while max, hint and options are not.
  EXPECT_EQ(params[0], (Json{{"name", "fast"}, {"type", "int"}, {"default", 20}, {"label", "Fast length"},
                             {"min", 2.0}, {"max", nullptr}, {"step", 1.0}, {"hint", nullptr}, {"options", nullptr}}));
  EXPECT_EQ(params[1]["options"], Json::array({"a", "b"}));
  EXPECT_EQ(params[1]["default"], "a");
  // Metadata without a label or bounds: the name, and nulls.
  EXPECT_EQ(params[2], (Json{{"name", "plain"}, {"type", "int"}, {"default", 3}, {"label", "plain"},
                             {"min", nullptr}, {"max", nullptr}, {"step", nullptr}, {"hint", nullptr},
                             {"options", nullptr}}));
}

TEST(CompileContract, DataStreams) {
  const Json streams = compile_payload(payload(STRATEGY), SERVICES)["dataStreams"];
  // Timeframes are also reported in milliseconds: 1d is 24 * 3600000 = 86400000 and 4h is 4 *
  // 3600000 = 14400000.
  ASSERT_EQ(streams.size(), 3u);
  // A timeframe alone is the chart's own market.
  EXPECT_EQ(streams[0], (Json{{"name", "daily"}, {"type", "ohlcv"}, {"external", false}, {"timeframe", "1d"},
                              {"timeframeMs", 86400000}}));
  // Naming an exchange and a symbol marks the stream as external, and both are copied into the
  // entry.
  EXPECT_EQ(streams[1], (Json{{"name", "eth"}, {"type", "ohlcv"}, {"external", true}, {"exchange", "okx"},
                              {"symbol", "ETH/USDT"}, {"timeframe", "4h"}, {"timeframeMs", 14400000}}));
  // A symbol expression makes the stream external and is not copied.
  EXPECT_EQ(streams[2], (Json{{"name", "alt"}, {"type", "ohlcv"}, {"external", true}}));
}

TEST(CompileContract, HistoryInputsOverrideOnlyVersionTwo) {
  Json body = payload(STRATEGY);
  // The value 55 takes the place of the default 20 for fast, so the ema now needs 55 closed
  // buckets.
  body["historyInputs"] = {{"fast", 55}};
  EXPECT_EQ(compile_payload(body, SERVICES)["historyRequirements"][0]["closedBuckets"], 55);
  // A version-1 program never reports history needs.
  const std::string v1 = "script(name='Old', kind=strategy, version=1)\nbar:\nsignal go = ema(close, 50) > close\n"
                         "trade(when=go, enter=long)\n";
  Json old = payload(v1);
  // The override is accepted without complaint although this script declares no parameter called
  // fast, and even the literal ema length of 50 yields no entry.
  old["historyInputs"] = {{"fast", 55}};
  const Json contract = compile_payload(old, SERVICES);
  EXPECT_EQ(contract["historyRequirements"], Json::array());
  EXPECT_EQ(contract["kind"], "strategy");
}

TEST(CompileContract, VersionOneIndicatorNeedsNoAlertDocument) {
  // No services are passed at all: a version-1 compile does not need the alert document that
  // version 2 fails without.
  const Json contract = compile_payload(payload(INDICATOR));
  EXPECT_EQ(keys(contract), MEMBERS);
  EXPECT_EQ(contract["kind"], "indicator");
  EXPECT_EQ(contract["version"], "1");
  EXPECT_EQ(contract["semantics"], "legacy-1");
  EXPECT_EQ(contract["capabilities"]["manifest"], capability_identity(1));
  EXPECT_EQ(contract["capabilities"]["boundedLoops"]["supported"], false);
  EXPECT_EQ(contract["dataStreams"], Json::array());
  EXPECT_FALSE(contract.contains("inspection"));
}

TEST(CompileContract, InspectionOnlyWhenAsked) {
  const Json with = compile_payload(payload(STRATEGY, true), SERVICES);
  std::vector<std::string> members = MEMBERS;
  members.push_back("inspection");
  EXPECT_EQ(keys(with), members);
  // The member must equal what a separate inspection of the same source gives.
  EXPECT_EQ(with["inspection"], compile_oxle_inspection(STRATEGY).to_dict());
  // Removing the one extra member must leave exactly the plain result, so asking for inspection
  // changes nothing else in the contract.
  Json without = with;
  without.erase("inspection");
  EXPECT_EQ(without, compile_payload(payload(STRATEGY), SERVICES));
}

TEST(CompileContract, PinnedLibrariesAndTheEmptyRegistry) {
  // The script pins the module by the digest of its text, so the digest is computed from this
  // string and spliced into the script. Editing the module then keeps script and registry in step.
  const std::string module = "export calc twice(x):\n  return x * 2\n";
  const std::string script = "script(name='Lib', version=2)\nuse m = library(\"math.tools\", \"1.0.0\", sha256=\"" +
                             sha256_hex(module) + "\")\nbar:\ny = m.twice(close)\ndraw(type=line, series=y)\n";
  // Registry keys join name and version with an @ sign, matching the two arguments of library() in
  // the script.
  const Json registry = {{"math.tools@1.0.0", {{"source", module}, {"sha256", sha256_hex(module)}}}};
  // Both settings of the inspection flag must resolve the library and record the lock.
  for (const bool inspection : {false, true}) {
    const Json contract = compile_payload(payload(script, inspection, registry), SERVICES);
    ASSERT_EQ(contract["libraryLock"].size(), 1u) << inspection;
    EXPECT_EQ(contract["libraryLock"][0]["name"], "math.tools");
    EXPECT_EQ(contract["libraryLock"][0]["sha256"], sha256_hex(module));
  }
  // An empty registry is no registry: the module is unknown either way.
  auto message = [&](const Json& body) {
    try {
      compile_payload(body, SERVICES);
    } catch (const OxleError& e) {
      return e.message();
    }
    // Returned when nothing was thrown, so that an unexpected success shows up as a text that
    // differs from a real message.
    return std::string("<no refusal>");
  };
  // A null registry and an empty object must lead to the same refusal.
  Json none = payload(script);
  none["libraries"] = nullptr;
  EXPECT_EQ(message(payload(script)), message(none));
  // Without this check the comparison above would also hold if both compiles had succeeded.
  EXPECT_NE(message(payload(script)), "<no refusal>");
}

TEST(CompileContract, ScriptErrorsPassWithTheirPosition) {
  for (const bool inspection : {false, true}) {
    try {
      // The unknown call stands on the third line of the source, after script() and bar:, which is
      // the line the error must carry.
      compile_payload(payload("script(version=2)\nbar:\nx = nosuchfn(close)\n", inspection), SERVICES);
      ADD_FAILURE() << "no refusal";
    } catch (const OxleError& e) {
      EXPECT_EQ(e.line(), 3) << inspection;
      EXPECT_NE(e.message().find("nosuchfn"), std::string::npos) << e.message();
    }
  }
  try {
    // Source that is not text is refused as a script error, with a message of its own, even though
    // no services are given.
    compile_payload(Json{{"code", 5}, {"libraries", Json::object()}, {"includeInspection", false}});
    ADD_FAILURE() << "no refusal";
  } catch (const OxleError& e) {
    EXPECT_EQ(e.message(), "Oxle source must be text");
  }
}

TEST(CompileContract, MissingMembersAreInternalFailures) {
  // An absent member surfaces as the JSON library's own exception and not as an OxleError, so
  // callers can tell a malformed request from a faulty script.
  for (const char* member : {"code", "libraries", "includeInspection"}) {
    Json body = payload(INDICATOR);
    body.erase(member);
    EXPECT_THROW(compile_payload(body), Json::out_of_range) << member;
  }
  Json body = payload(INDICATOR);
  // A text is not converted to a Boolean; the wrong type throws as well.
  body["includeInspection"] = "yes";
  EXPECT_THROW(compile_payload(body), Json::type_error);
}

TEST(CompileContract, IdentityFailuresKeepTheirMessages) {
  // Each case breaks one supplier and names the message that must come through unchanged.
  struct Case {
    const char* name;
    CompileServices services;
    std::string message;
  };
  // The first two cases keep a working alert supplier, so the failure can only come from the
  // identity under test. The last case has no suppliers set and fails for want of the alert
  // document.
  const Case cases[] = {
      {"engine",
       {.engine_identity = []() -> Json { throw RuntimeFailure(std::string(ENGINE_IDENTITY_INVALID)); },
        .alerts = SERVICES.alerts},
       std::string(ENGINE_IDENTITY_INVALID)},
      {"documentation",
       {.documentation_identity = []() -> Json { throw RuntimeFailure("Packaged Oxle documentation is unreadable."); },
        .alerts = SERVICES.alerts},
       "Packaged Oxle documentation is unreadable."},
      {"no alert document", {}, "The alert capability document is not available in this build."},
  };
  for (const Case& c : cases) {
    try {
      compile_payload(payload(STRATEGY), c.services);
      ADD_FAILURE() << c.name;
    } catch (const OxleError& e) {
      EXPECT_EQ(e.message(), c.message) << c.name;
      // These failures do not belong to a place in the script, so no line may be attached.
      EXPECT_FALSE(e.line().has_value()) << c.name;
    }
  }
}

}  // namespace
}  // namespace vexlo::oxle
