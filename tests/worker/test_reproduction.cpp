/*
 * Tests how a reproduction bundle is made, replayed and refused. create_bundle runs a request and
 * stores its outputs under digests; reproduce checks those digests and the engine identity, runs
 * the request again and reports the first difference in a record. The tests build on
 * strategy_request, edit copies of a good bundle and compare the refusal text or the reported
 * path. An edit reaches the rerun only after its digests are recomputed. The comparison, canonical
 * text and document reader are also tested directly on small values, and the last test replays an
 * Oxle script with the worker executable.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "backtest_support.h"
#include "host_support.h"
#include "oxle/core/errors.h"
#include "test_entries.h"
#include "worker/capture/reproduction.h"
#include "../temp_folder.h"

namespace vexlo::worker {
namespace {

// Every configuration field, the optional ones explicit.
Json full_config() {
  Json cfg = testing::config_fields();
  cfg["funding_rate_per_bar"] = 0.0;
  cfg["size_basis"] = "cash";
  // A null counts as a stated choice: requests with these three at null are accepted, while
  // erasing size_basis outright is refused.
  cfg["quantity_policy"] = nullptr;
  cfg["instrument_identity"] = nullptr;
  cfg["arithmetic_profile"] = nullptr;
  return cfg;
}

// Leaves finalize out on purpose; the bundle test finds it filled in as true in the stored
// payload.
Json strategy_request() {
  return Json{{"mode", "historical_strategy"}, {"code", "script(name='S', kind=strategy)\n"},
              {"candles", testing::walk_candles(200)}, {"timeframeMs", 3600000},
              {"inputs", {{"fast", 5}, {"slow", 21}}}, {"config", full_config()}};
}

// Returns the message so that a test can tell which check refused. "(none)" means the action
// completed, and an exception outside the OxleError family passes through and fails the test.
std::string refusal(const std::function<void()>& action) {
  try {
    action();
  } catch (const oxle::OxleError& error) {
    return error.what();
  }
  return "(none)";
}

// A bundle replays only under the identity it was made with, so the tests pass this one value to
// both create_bundle and reproduce.
const Json ENGINE = test_engine_identity();

// Rewrites the bundle's digests after an edit, as a forger would.
void reseal(Json& bundle) {
  // The inner digest goes first because the outer one covers the whole payload, outputSha256
  // included. In the other order the outer digest would already be stale.
  bundle["payload"]["outputSha256"] = sha(bundle["payload"]["outputs"]);
  bundle["sha256"] = sha(bundle["payload"]);
}

TEST(Reproduction, ABundleRoundTripsAndEditedOutputsFailWithTheFirstDifference) {
  const Bundle made = create_bundle(strategy_request(), ENGINE);
  const Json& payload = made.bundle["payload"];
  EXPECT_EQ(payload["schema"], "oxle-reproduction-1");
  EXPECT_EQ(payload["request"]["finalize"], true);
  // One event per candle: strategy_request supplies 200 candles.
  EXPECT_EQ(payload["outputs"]["trace"].size(), 200u);
  EXPECT_EQ(made.measurements["traceEvents"], 200);
  EXPECT_TRUE(made.measurements["worker"].contains("pid"));
  const Verification same = reproduce(made.bundle, ENGINE);
  EXPECT_EQ(same.record["passed"], true);
  EXPECT_TRUE(same.record["firstDifference"].is_null());
  EXPECT_EQ(same.record["actualOutputSha256"], payload["outputSha256"]);

  Json edited = made.bundle;
  // Index 3 is the fourth equity point. With both digests recomputed the edit gets past the
  // checksums, and the mismatch comes back as a record with passed false, not as an exception.
  edited["payload"]["outputs"]["result"]["equity"][3]["equity"] = 1.5;
  reseal(edited);
  const Verification differs = reproduce(edited, ENGINE);
  EXPECT_EQ(differs.record["passed"], false);
  EXPECT_EQ(differs.record["firstDifference"],
            (Json{{"path", R"($["result"]["equity"][3]["equity"])"}, {"kind", "value"}}));

  // Both digests still hold here; the additional key beside payload and sha256 is enough for a
  // refusal.
  Json envelope = made.bundle;
  envelope["extra"] = 1;
  EXPECT_EQ(refusal([&] { reproduce(envelope, ENGINE); }), "Reproduction checksum or envelope mismatch.");
  Json touched = made.bundle;
  touched["payload"]["privacy"] = "x";
  EXPECT_EQ(refusal([&] { reproduce(touched, ENGINE); }), "Reproduction checksum or envelope mismatch.");
  Json schema = made.bundle;
  schema["payload"]["schema"] = "oxle-reproduction-2";
  // Only the outer digest needs recomputing, as the outputs are unchanged. Without it the checksum
  // message would come before the schema one.
  schema["sha256"] = sha(schema["payload"]);
  EXPECT_EQ(refusal([&] { reproduce(schema, ENGINE); }), "Unsupported reproduction schema/fields.");
  Json unsealed = made.bundle;
  // The outer digest is recomputed but outputSha256 still describes the full trace, so the inner
  // check is the one that fails.
  unsealed["payload"]["outputs"]["trace"] = Json::array();
  unsealed["sha256"] = sha(unsealed["payload"]);
  EXPECT_EQ(refusal([&] { reproduce(unsealed, ENGINE); }), "Reproduction data/output checksum mismatch.");
  Json other_engine = ENGINE;
  other_engine["compiler"] = "other";
  EXPECT_EQ(refusal([&] { reproduce(made.bundle, other_engine); }),
            "Runtime/source/dependency lock mismatch; use the exact retained build, never silently upgrade a run.");
}

TEST(Reproduction, StudyModeAndConfigurationRules) {
  Json study = strategy_request();
  study["mode"] = "study";
  study.erase("config");
  const Bundle made = create_bundle(study, ENGINE);
  EXPECT_EQ(made.bundle["payload"]["outputs"]["trace"], Json::array());
  EXPECT_EQ(reproduce(made.bundle, ENGINE).record["passed"], true);
  const OxleEngines engines = test_engines();
  // An empty object is refused as well: in study mode the presence of config counts, not its
  // content.
  study["config"] = Json::object();
  EXPECT_EQ(refusal([&] { execute(study, engines); }), "Study reproduction does not accept broker configuration.");
  Json no_cash = strategy_request();
  EXPECT_EQ(refusal([&] { execute(no_cash, engines); }), "(none)");  // commission_cash_per_order may be left out
  const std::string complete =
      "Historical strategy reproduction requires every BacktestConfig field, including funding, quantity, instrument "
      "and arithmetic policies; no implicit defaults.";
  // A field too few and a field too many give the same message, so the names in config must match
  // the expected set. A null config, below, has its own message.
  Json missing = strategy_request();
  missing["config"].erase("size_basis");
  EXPECT_EQ(refusal([&] { execute(missing, engines); }), complete);
  Json extra = strategy_request();
  extra["config"]["leverage"] = 1;
  EXPECT_EQ(refusal([&] { execute(extra, engines); }), complete);
  Json null_config = strategy_request();
  null_config["config"] = nullptr;
  EXPECT_EQ(refusal([&] { execute(null_config, engines); }),
            "Historical strategy reproduction requires explicit complete broker configuration.");
  // The callback answers true from its first call, so the run ends as cancelled even though the
  // request is valid.
  EXPECT_EQ(refusal([&] { execute(strategy_request(), engines, [] { return true; }); }), "Reproduction cancelled.");
}

TEST(Reproduction, StrictRequestRecord) {
  // Each row spoils one field of a request that is otherwise accepted. Types are strict: 3600000.0
  // is refused although it equals the valid 3600000, and 1 does not stand for true. 59999 is one
  // millisecond short of a minute.
  for (const auto& [key, value] : std::vector<std::pair<std::string, Json>>{
           {"timeframeMs", "3600000"}, {"timeframeMs", 3600000.0}, {"timeframeMs", 59999}, {"finalize", 1},
           {"mode", "replay"}, {"code", ""}, {"unknown", 1}}) {
    Json request = strategy_request();
    request[key] = value;
    EXPECT_THROW(validate_reproduction_request(request), InvalidInputError) << key << " " << value;
  }
  Json one_candle = strategy_request();
  one_candle["candles"] = Json::array({one_candle["candles"][0]});
  EXPECT_THROW(validate_reproduction_request(one_candle), InvalidInputError);
}

TEST(Reproduction, FirstDifferenceKindsAndPaths) {
  using D = std::optional<Json>;
  // The first argument is the expected side. 1 and 1.0 are the same number, so the difference
  // shows only because types are compared as well as values.
  EXPECT_EQ(first_difference(1, 1.0), D(Json{{"path", "$"}, {"kind", "type"}, {"expectedType", "integer"},
                                             {"actualType", "float"}}));
  EXPECT_EQ(first_difference(true, 1)->at("kind"), "type");
  // "b" is only on the actual side, so it is listed as extra, and the path names the object that
  // holds the fields, not the field.
  EXPECT_EQ(first_difference(Json{{"a", 1}}, Json{{"a", 1}, {"b", 2}}),
            D(Json{{"path", "$"}, {"kind", "fields"}, {"missing", Json::array()}, {"extra", {"b"}}}));
  EXPECT_EQ(first_difference(Json::array({1, 2}), Json::array({1})),
            D(Json{{"path", "$"}, {"kind", "length"}, {"expectedLength", 2}, {"actualLength", 1}}));
  // The key is the two UTF-8 bytes of one letter; a path writes it as an escape, whereas canonical
  // keeps the raw bytes.
  EXPECT_EQ(first_difference(Json{{"\xC3\xA9", {{"b", {1, "x"}}}}}, Json{{"\xC3\xA9", {{"b", {1, "y"}}}}}),
            D(Json{{"path", R"($["\u00e9"]["b"][1])"}, {"kind", "value"}}));
  // Members compare in sorted order, and a zero's sign is no difference.
  EXPECT_EQ(first_difference(Json{{"b", 1}, {"a", 1}}, Json{{"b", 2}, {"a", 2}})->at("path"), R"($["a"])");
  // Digest and comparison disagree here: 0.0 and -0.0 have different digests yet no first
  // difference, so unequal digests alone do not prove that one will be found.
  EXPECT_FALSE(first_difference(Json{{"z", 0.0}}, Json{{"z", -0.0}}));
  EXPECT_NE(sha(Json{{"z", 0.0}}), sha(Json{{"z", -0.0}}));
}

TEST(Reproduction, CanonicalFormAndDocuments) {
  EXPECT_EQ(canonical(Json{{"b", 1}, {"a", "\xC3\xA9"}}), "{\"a\":\"\xC3\xA9\",\"b\":1}");
  EXPECT_EQ(refusal([] { canonical(Json{{"a", std::nan("")}}); }), "Reproduction data must be finite JSON.");
  const vexlo::testing::TempFolder folder;
  const std::filesystem::path& dir = folder.path();
  // The unnamed stream is destroyed at the end of its statement, which flushes and closes the file
  // before the path is returned for reading. Binary mode keeps the bytes as given.
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  };
  EXPECT_EQ(read_document(write("ok.json", R"({"a":[1,2.5]})")), (Json{{"a", {1, 2.5}}}));
  EXPECT_EQ(refusal([&] { read_document(write("dup.json", R"({"a":1,"a":2})")); }), "Invalid finite reproduction JSON.");
  EXPECT_EQ(refusal([&] { read_document(write("nan.json", R"({"a":NaN})")); }), "Invalid finite reproduction JSON.");
  EXPECT_EQ(refusal([&] { read_document(write("inf.json", R"([Infinity])")); }), "Invalid finite reproduction JSON.");
  // 1e999 is well-formed JSON but too large for a double, so it is refused for not being finite,
  // while NaN and Infinity are not JSON tokens and fail in parsing.
  EXPECT_EQ(refusal([&] { read_document(write("big.json", "[1e999]")); }), "Reproduction data must be finite JSON.");
  // One byte over the limit. Blanks alone would fail as invalid JSON, so the size message shows
  // that the length is checked before parsing.
  EXPECT_EQ(refusal([&] { read_document(write("huge.json", std::string(REPRODUCTION_MAX_BYTES + 1, ' '))); }),
            "Reproduction input exceeds 16 MiB.");
  try {
    // Reads the file written for the duplicate field case above. The outer message is general, and
    // the nested exception carries the exact cause.
    read_document((dir / "dup.json").string());
  } catch (const oxle::OxleError& error) {
    try {
      std::rethrow_if_nested(error);
    } catch (const InvalidInputError& cause) {
      EXPECT_STREQ(cause.what(), "Duplicate JSON field in reproduction artifact.");
    }
  }
}

// The script has to close trades on the 200 candles, because the test below edits the first one.
const char* const OXLE_CODE =
    "script(name='S', kind=strategy, version=2)\nbar:\nfast = ema(close, 5)\nslow = ema(close, 21)\n"
    "trade(when=fast > slow, enter=long, size=pct(10))\ntrade(when=fast < slow, exit=long)\n";

// The worker executable replays an Oxle backtest bundle through the driver.
TEST(OxleReproduction, ABundleRoundTripsInTheWorkerExecutable) {
  // Stays in scope to the end of the test, so the capture and each replay run while it is in
  // place.
  const testing::RealWorkerChild child;
  Json request = strategy_request();
  request["code"] = OXLE_CODE;
  request["inputs"] = Json::object();
  const Json engine = Json::object();  // the executable's driver has no engine identity of its own
  const Bundle made = create_bundle(request, engine);
  const Json& outputs = made.bundle["payload"]["outputs"];
  // ASSERT stops the test here, since an edit below indexes trades[0].
  ASSERT_FALSE(outputs["result"]["trades"].empty());
  EXPECT_TRUE(outputs["result"].contains("executionIdentity"));
  EXPECT_TRUE(outputs["strategy"].is_object());
  // The driver's audit events are the trace, counted in the measurements.
  EXPECT_FALSE(outputs["trace"].empty());
  EXPECT_EQ(made.measurements["traceEvents"], outputs["trace"].size());
  EXPECT_FALSE(made.measurements["phaseSeconds"].empty());

  const Verification same = reproduce(made.bundle, engine);
  EXPECT_EQ(same.record["passed"], true);
  EXPECT_EQ(same.record["actualOutputSha256"], made.bundle["payload"]["outputSha256"]);

  // Edits under recomputed digests pass every check, run again and fail at the edit.
  struct Case {
    const char* label;
    std::function<std::string(Json& outputs)> edit;  // returns the edited path
  };
  const Case cases[] = {
      {"a trade's number",
       [](Json& o) {
         Json& trade = o["result"]["trades"][0];
         // Changes the first float member and returns at once, so there is one difference. Adding
         // 1.0 keeps the value a float, which leaves its type alone.
         for (auto& [key, value] : trade.items()) {
           if (value.is_number_float()) {
             value = value.get<double>() + 1.0;
             return std::string(R"($["result"]["trades"][0][")") + key + "\"]";
           }
         }
         return std::string("(no number)");
       }},
      {"the last trace event",
       [](Json& o) {
         const std::size_t last = o["trace"].size() - 1;
         // Naming the last index as the first difference requires all earlier events to compare
         // equal in the rerun.
         o["trace"][last] = "edited";
         return std::string(R"($["trace"][)") + std::to_string(last) + "]";
       }},
      {"a dropped metric",
       [](Json& o) {
         // A removed key is reported at the object that lost it, so the path stops at metrics.
         o["result"]["metrics"].erase(o["result"]["metrics"].begin());
         return std::string(R"($["result"]["metrics"])");
       }},
  };
  for (const Case& c : cases) {
    // A new copy for each case keeps the edits from adding up.
    Json edited = made.bundle;
    const std::string path = c.edit(edited["payload"]["outputs"]);
    reseal(edited);
    const Verification differs = reproduce(edited, engine);
    EXPECT_EQ(differs.record["passed"], false) << c.label;
    EXPECT_EQ(differs.record["firstDifference"]["path"], path) << c.label;
    // The actual digest comes from the rerun, and the request was not edited, so it still equals
    // the digest of the unedited bundle.
    EXPECT_EQ(differs.record["actualOutputSha256"], made.bundle["payload"]["outputSha256"]) << c.label;
  }
}

}  // namespace
}  // namespace vexlo::worker
