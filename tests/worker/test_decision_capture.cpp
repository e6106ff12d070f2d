// Decision capture and its read side: capture -> receipt -> decode -> page,
// the construction refusals, the bounds checked before inflating, and the
// transport that gives the capture up first.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include <zlib.h>

#include "../oxle/tracing/manifest_fixture.h"
#include "common/canonical.h"
#include "common/errors.h"
#include "foundation/server/base64.h"
#include "oxle/core/budget.h"
#include "oxle/core/errors.h"
#include "oxle/eval/core/eval_context.h"
#include "oxle/eval/program/output_records.h"
#include "oxle/parse_oxle.h"
#include "oxle/tracing/executed_conditions.h"
#include "study_support.h"
#include "worker/capture/decision_receipts.h"

using namespace vexlo;
using namespace vexlo::worker;
using oxle::Value;
using oxle::ValueMap;

namespace {

const char* const SCRIPT = R"(script(name='Capture', kind=strategy, version=2)
bar:
fast = ema(close, 2)
guard up = close > open
trade(when=up, enter=long, size=pct(10))
trade(when=close < fast, exit=long)
)";

constexpr std::int64_t BARS = 5;

// The manifest is built from the parsed source inside this process, and the second argument is
// ignored. No worker child is needed, and the origins in the manifest are the fixture's, not real
// script positions.
ManifestCompiler fixture_compiler() {
  return [](std::string_view source, const Json&) {
    return oxle::testing::ManifestFixture(oxle::parse_oxle(source)).manifest();
  };
}

// Any standard exception is accepted, so callers check the text of a refusal and not its type.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

// Builds the nested state from which the capture reads the long quantity. Only qty is filled,
// which is enough for account longQty.
Value long_position(double qty) {
  return Value(ValueMap{{"position_metrics",
                         Value(ValueMap{{"long", Value(ValueMap{{"", Value(ValueMap{{"qty", Value(qty)}})}})}})}});
}

// One recorded run over BARS candles: rule 0 at every bar, rule 1 from bar 1;
// "fast" holds NaN at bar 2 and "up" is two bars short.
struct CapturedRun {
  oxle::OxleProgram program = oxle::parse_oxle(SCRIPT);
  Json rows = worker::testing::candles(BARS);
  // The decoder compares this execution identity with the one in the receipt, so a test that
  // alters it here after the capture gets a refusal.
  Json result = Json{{"executionIdentity", {{"engineSha256", std::string(64, 'e')}}}, {"metrics", Json::object()}};

  // Follows the order of a real run: conditions and then a sample for each bar, events and
  // admissions afterwards, and finish last. The defaults supply a configuration, which is what
  // makes the broker profile available on a page.
  Json receipt(InspectionOptions options = {.manifest = fixture_compiler(), .config = Json{{"fee", 0.1}}}) {
    // The inputs are set even when a caller passes its own options, so the recorded inputs are the
    // same in every receipt built here.
    options.inputs = ValueMap{{"length", Value(std::int64_t{3})}};
    InspectionCapture capture(program, SCRIPT, BARS, std::move(options));
    auto series = std::make_shared<oxle::SeriesTable>();
    series->set("fast", oxle::Column::numbers({1.0, 2.0, std::nan(""), 4.0, 5.0}));
    // Three values for five bars. The third is a present null, while bars 3 and 4 have no value at
    // all. With fast as bit 0 and up as bit 1, the NaN at bar 2 gives mask 1 and the missing bars
    // give mask 2, so the masks read 0, 0, 1, 2, 2.
    series->set("up", oxle::Column::from_values({Value(true), Value(false), Value()}));
    oxle::EvalContext ctx = oxle::build_eval_context(series, std::make_shared<oxle::InputTable>(), Value("2"),
                                                     "causal-1");
    for (std::int64_t i = 0; i < BARS; ++i) {
      // The last two arguments are whether the condition held and whether the rule triggered. Rule
      // 0 holds on bars 0, 2 and 4 but triggers only on bar 2, so bar 4 is true without a trigger.
      capture.condition(i, 0, Value(i % 2 == 0), i % 2 == 0, i == 2);
      // Skipping bar 0 leaves rule 1 without an observation there, which must later read as
      // unavailable and not as false.
      if (i > 0) capture.condition(i, 1, Value(i), true, i == 1);
      // The state is null before bar 3, so the quantity is recorded as null for bars 0 to 2 and as
      // 2.5 from then on.
      ctx.runtime_state = i >= 3 ? long_position(2.5) : Value();
      // A sample is needed for every bar; a single gap makes finish return an unavailable receipt.
      capture.sample(i, ctx, 1000.0 + static_cast<double>(i), 1000.5);
    }
    // The member extra is there to be dropped: the decoded event keeps only the four others.
    capture.event({{"kind", "fill"}, {"barIndex", 3}, {"ruleId", 0}, {"reason", "entry"}, {"extra", 1}});
    oxle::OxleOrderEvent order;
    // The order's own index is 2, but the admission is recorded for bar 3. The page must list it
    // under bar 3, beside the fill.
    order.index = 2;
    order.rule_id = 0;
    order.side = "long";
    capture.admission(3, order, "deferred", "max_open_positions");
    return capture.finish(result, rows);
  }
};

// The identity is the digest of the receipt without its identity, so the old one has to be erased
// before hashing. The argument is a copy, which leaves the caller's receipt as it was.
Json resign(Json receipt) {
  receipt.erase("identity");
  receipt["identity"] = digest(receipt);
  return receipt;
}

std::string zlib_of(const std::string& text) {
  // This starts as the worst-case capacity, and compress2 overwrites it with the real length. The
  // resize then cuts the unused tail, which would otherwise count as trailing bytes after the
  // stream.
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
            static_cast<uLong>(text.size()), 6);
  out.resize(size);
  return out;
}

TEST(DecisionCapture, ReceiptDecodesAndPages) {
  CapturedRun run;
  const Json receipt = run.receipt();
  ASSERT_EQ(receipt["status"], "ready") << receipt.dump();
  EXPECT_EQ(receipt["phase"], INSPECTION_PHASE);
  EXPECT_EQ(receipt["encoding"], "zlib-json-1");
  EXPECT_EQ(receipt["candleCount"], BARS);
  Json rest = receipt;
  rest.erase("identity");
  EXPECT_EQ(receipt["identity"], digest(rest));
  // The same run packs to the same bytes.
  EXPECT_EQ(CapturedRun().receipt().dump(), receipt.dump());

  // Decoding needs the result and the candles as well as the receipt, because it checks that the
  // receipt still belongs to both.
  const Json payload = decode_inspection(receipt, run.result, run.rows);
  EXPECT_EQ(payload["variables"].size(), 2u);
  EXPECT_EQ(payload["variables"][0]["name"], "fast");
  EXPECT_EQ(payload["variables"][0]["kind"], "value");
  EXPECT_EQ(payload["variables"][1]["kind"], "condition");
  EXPECT_EQ(payload["variables"][0]["origin"]["start"]["line"], 1);  // the fixture's derive/0
  EXPECT_EQ(payload["rules"][1]["action"], "exit");
  EXPECT_TRUE(payload["rules"][0]["conditionDependencies"].is_object());
  // The NaN at bar 2 comes back as null, since JSON has no NaN; only the mask tells it apart from
  // a recorded null.
  EXPECT_EQ(payload["columns"]["fast"], Json::parse("[1.0,2.0,null,4.0,5.0]"));
  EXPECT_EQ(payload["columns"]["up"], Json::parse("[true,false,null,null,null]"));
  // NaN and a missing bar set the variable's bit; a present null does not.
  EXPECT_EQ(payload["unknownScalarMasks"], Json::parse("[0,0,1,2,2]"));
  EXPECT_EQ(payload["account"]["longQty"], Json::parse("[null,null,null,2.5,2.5]"));
  // Conditions are keyed by the rule number as text, then indexed by bar.
  EXPECT_EQ(payload["conditions"]["1"][0], nullptr);
  EXPECT_EQ(payload["events"][0], Json::parse(R"({"kind":"fill","barIndex":3,"ruleId":0,"reason":"entry"})"));
  EXPECT_EQ(payload["inputs"], Json::parse(R"({"length":3})"));

  Json saved = run.result;
  // Paging reads the receipt from this member of the saved result, and the identity passed in must
  // match it.
  saved["oxleInspection"] = receipt;
  const Json page = inspection_page(saved, run.rows, receipt["identity"], 0, 64);
  // A limit of 64 is cut to the five bars that exist. A next offset equal to the bar count means
  // that nothing is left to page.
  EXPECT_EQ(page["nextOffset"], BARS);
  EXPECT_TRUE(page["brokerProfileAvailable"].get<bool>());
  ASSERT_EQ(page["bars"].size(), static_cast<std::size_t>(BARS));
  const Json& first = page["bars"][0];
  EXPECT_EQ(first["rules"][1]["value"], nullptr);
  // This flag separates a condition that was never observed from one that was observed as false;
  // triggered alone is false in both cases.
  EXPECT_FALSE(first["rules"][1]["conditionAvailable"].get<bool>());
  EXPECT_FALSE(first["rules"][1]["triggered"].get<bool>());
  EXPECT_EQ(first["rules"][1]["conditionTrace"]["status"], "not-recorded");
  std::vector<std::string> texts;
  // Bar 3 combines every source of text, rules first and events after them. Rule 0 is false on an
  // odd bar, rule 1 has held since bar 1 and so has no new edge, and then come the fill and the
  // deferred order, whose reason is shown with spaces in place of underscores.
  for (const Json& e : page["bars"][3]["explanations"]) texts.push_back(e["text"]);
  EXPECT_EQ(texts, (std::vector<std::string>{"Condition false", "Condition remains true; no new rising edge",
                                             "Fill \u00b7 entry", "deferred \u00b7 max open positions"}));
  EXPECT_EQ(page["bars"][2]["explanations"][0]["text"], "Rule triggered; check recorded order decisions and fills");
  EXPECT_EQ(page["bars"][3]["events"].size(), 2u);

  // Starting at bar 4 returns one bar, and the next offset stops at 5 instead of running on by the
  // limit.
  const Json last = inspection_page(saved, run.rows, receipt["identity"], BARS - 1, 64);
  EXPECT_EQ(last["bars"].size(), 1u);
  EXPECT_EQ(last["nextOffset"], BARS);
}

TEST(DecisionCapture, ConstructionRefusalsBecomeUnavailableReceipts) {
  const std::string v1 = "script(name='Old', kind=strategy, version=1)\nbar:\ntrade(when=close > open, enter=long, size=pct(10))\n";
  std::string many = "script(name='Many', kind=strategy, version=2)\nbar:\n";
  // One rule more than the 32 that are allowed, with a bar count small enough that only the rule
  // limit can be the cause.
  for (int i = 0; i < 33; ++i) many += "trade(when=close > open, enter=long, size=pct(10))\n";
  std::string two = "script(name='Two', kind=strategy, version=2)\nbar:\n";
  for (int i = 0; i < 2; ++i) two += "trade(when=close > open, enter=long, size=pct(10))\n";
  const std::string one = "script(name='One', kind=strategy, version=2)\nbar:\ntrade(when=close > open, enter=long, size=pct(10))\n";
  // The bar count is given separately from the script, so the limits can be tested without
  // building any candles.
  struct Case {
    std::string code;
    std::int64_t n;
    const char* reason;
  };
  // Each case breaks one limit. The last has two rules over 100000 bars, which passes both the
  // rule limit and the bar limit and fails only on their combined cell budget.
  const Case cases[] = {
      {v1, 10, "Decision inspection requires V2; legacy values are not presented as causal decisions."},
      {many, 10, "Inspection supports at most 32 rules and 100,000 bars; the financial run is retained."},
      {one, 100001, "Inspection supports at most 32 rules and 100,000 bars; the financial run is retained."},
      {two, 100000, "Inspection cell budget exceeded; use a shorter range to record decision detail."},
  };
  const Json result = Json{{"executionIdentity", {{"x", 1}}}};
  for (const Case& c : cases) {
    // The constructor does not throw for these. It keeps the reason, and finish turns it into a
    // receipt, so the financial run can go on without an inspection.
    InspectionCapture capture(oxle::parse_oxle(c.code), c.code, c.n, {.manifest = fixture_compiler()});
    ASSERT_TRUE(capture.error()) << c.reason;
    const Json receipt = capture.finish(result, Json::array());
    EXPECT_EQ(receipt["status"], "unavailable");
    EXPECT_EQ(receipt["reason"], c.reason);
    // Having no identity, an unavailable receipt cannot be addressed by a page request, though it
    // still names the execution it belongs to.
    EXPECT_FALSE(receipt.contains("identity"));
    EXPECT_EQ(receipt["executionIdentity"], result["executionIdentity"]);
  }
  // The same 100000 bars with one rule are accepted, so the budget refusal above depends on the
  // number of rules as well as on the bars.
  InspectionCapture fits(oxle::parse_oxle(one), one, 100000, {.manifest = fixture_compiler()});
  EXPECT_FALSE(fits.error());
  EXPECT_EQ(fits.capacity(), 2);
  // A manifest that does not compile gives its own text.
  InspectionCapture broken(oxle::parse_oxle(one), one, 10,
                           {.manifest = [](std::string_view, const Json&) -> Json { throw oxle::OxleError("bad map"); }});
  // The exception thrown by the manifest callback does not leave the constructor; its message
  // becomes the capture's error.
  EXPECT_EQ(broken.error().value_or(""), "bad map");
  // Bars that were never sampled (a late decision start) make it unavailable.
  CapturedRun run;
  InspectionCapture partial(run.program, SCRIPT, BARS, {.manifest = fixture_compiler()});
  oxle::EvalContext ctx = oxle::build_eval_context(std::make_shared<oxle::SeriesTable>(),
                                                   std::make_shared<oxle::InputTable>(), Value("2"), "causal-1");
  // The loop starts at 1, so bar 0 is never observed while the other four are.
  for (std::int64_t i = 1; i < BARS; ++i) partial.sample(i, ctx, 1.0, 1.0);
  EXPECT_EQ(partial.finish(run.result, run.rows)["reason"],
            "Complete decision observations were not recorded; no account reconstruction was substituted.");
}

TEST(DecisionCapture, AdmittedScalarsAndTheEventCap) {
  // The limit for text is 128 characters, and longer text becomes null instead of being cut.
  EXPECT_EQ(admitted_scalar(Value(std::string(128, 'a'))), std::string(128, 'a'));
  EXPECT_EQ(admitted_scalar(Value(std::string(129, 'a'))), nullptr);
  // The accented letter takes two bytes in UTF-8, so this text is 129 bytes but 128 characters.
  // Admitting it shows that characters are counted, not bytes.
  EXPECT_EQ(admitted_scalar(Value("\u00e9" + std::string(127, 'a'))), "\u00e9" + std::string(127, 'a'));
  EXPECT_EQ(admitted_scalar(Value(std::numeric_limits<double>::infinity())), nullptr);
  EXPECT_EQ(admitted_scalar(Value(std::int64_t{7})), 7);
  EXPECT_EQ(admitted_scalar(Value(false)), false);
  // A list is not a scalar, so it is recorded as null even when it holds a single number.
  EXPECT_EQ(admitted_scalar(Value(oxle::ValueList{Value(1.0)})), nullptr);

  CapturedRun run;
  InspectionCapture capture(run.program, SCRIPT, BARS, {.manifest = fixture_compiler()});
  oxle::OxleOrderEvent order;
  // Fills the event store exactly to its cap, so that the admission after it is the first to be
  // left out.
  for (std::size_t i = 0; i < INSPECTION_MAX_EVENTS; ++i) capture.event({{"kind", "fill"}, {"barIndex", 0}});
  capture.admission(0, order, "admitted", "ok");  // the 10,001st, counted only
  oxle::EvalContext ctx = oxle::build_eval_context(std::make_shared<oxle::SeriesTable>(),
                                                   std::make_shared<oxle::InputTable>(), Value("2"), "causal-1");
  // All bars are sampled, because the receipt would otherwise be unavailable and the omitted count
  // could not be decoded.
  for (std::int64_t i = 0; i < BARS; ++i) capture.sample(i, ctx, 1.0, 1.0);
  const Json receipt = capture.finish(run.result, run.rows);
  const Json payload = decode_inspection(receipt, run.result, run.rows);
  EXPECT_EQ(payload["omittedEvents"], 1);
  EXPECT_EQ(payload["events"].size(), INSPECTION_MAX_EVENTS);
}

TEST(DecisionCapture, ActiveTraceIsPacked) {
  CapturedRun run;
  oxle::ExecutedConditionTrace trace;
  // The scope makes this trace the active one while the receipt is built. No trace callback is
  // passed in the options, so the packed trace can only have come from here.
  const oxle::TraceScope scope(&trace);
  const Json payload = decode_inspection(run.receipt(), run.result, run.rows);
  ASSERT_TRUE(payload.contains("conditionTrace"));
  EXPECT_EQ(payload["conditionTrace"], trace.snapshot());
}

TEST(DecisionCapture, AnOversizedTraceGivesWayToItsOmissionRecord) {
  // A fixed seed makes the noise, and so its packed size, the same on every run.
  std::mt19937 random(7);
  std::string noisy(9u << 20, '0');  // about 4.5 MiB packed: over the packed bound only
  // Sixteen equally likely characters carry four bits each, so compression can only about halve
  // the text. That keeps it over the packed bound.
  for (char& c : noisy) c = "0123456789abcdef"[random() % 16];
  const Json omission = Json::parse(R"({"schemaVersion":1,"status":"unavailable","reason":"Executed-condition trace )"
                                    R"(exceeded the recording byte budget; ordinary recorded decisions and financial )"
                                    R"(results are retained."})");
  // The second text is the opposite case: one repeated letter packs to very little but is a byte
  // over the raw bound before its JSON wrapping is added. Each bound is therefore tested without
  // the other.
  for (const std::string& blob : {noisy, std::string(INSPECTION_MAX_RAW + 1, 'a')}) {
    CapturedRun run;
    const Json receipt = run.receipt({.manifest = fixture_compiler(),
                                      .condition_trace = [&blob]() -> std::optional<Json> { return Json{{"blob", blob}}; }});
    // Only the trace is given up. The receipt stays ready, and the rest of the observations remain
    // readable.
    ASSERT_EQ(receipt["status"], "ready") << receipt.value("reason", "");
    EXPECT_EQ(decode_inspection(receipt, run.result, run.rows)["conditionTrace"], omission) << blob.size();
  }
}

TEST(DecisionReceipts, TamperedReceiptsAreRefused) {
  CapturedRun run;
  const Json receipt = run.receipt();
  const std::string payload = receipt["payload"];
  // Signing again gets the altered receipt past the identity check, so decoding goes on to the
  // payload itself. The payload digest stays the original one, so text that unpacks and parses is
  // still refused in the end.
  auto with_payload = [&](const std::string& text) {
    Json r = receipt;
    r["payload"] = text;
    return resign(r);
  };
  // Two bytes short of the bound, to leave room for the quotes that make it a JSON string of
  // exactly INSPECTION_MAX_RAW bytes.
  const std::string raw_limit(INSPECTION_MAX_RAW - 2, 'a');
  struct Case {
    const char* name;
    std::function<void(Json& receipt, Json& result, Json& rows)> edit;
    const char* message;
  };
  // The messages show how far each edit gets. The encoding and candle count edits are not signed
  // again and fail on the receipt's identity. Bad base64, bad zlib data and bad JSON share the
  // longer text, while a stream that is incomplete, has bytes after its end or inflates past the
  // bound gives the shorter one.
  const Case cases[] = {
      {"unavailable", [](Json& r, Json&, Json&) { r = Json{{"status", "unavailable"}, {"reason", "why"}}; }, "why"},
      {"none", [](Json& r, Json&, Json&) { r = Json(); },
       "This older run has no recorded inspection. Run Backtest to record it."},
      {"identity", [](Json&, Json& res, Json&) { res["executionIdentity"]["engineSha256"] = "f"; },
       "Inspection execution identity changed."},
      {"candle volume", [](Json&, Json&, Json& rows) { rows[2]["volume"] = 11.0; }, "Inspection candle content changed."},
      {"encoding", [](Json& r, Json&, Json&) { r["encoding"] = "zlib-json-2"; }, "Inspection receipt changed."},
      {"candle count", [](Json& r, Json&, Json&) { r["candleCount"] = 6; }, "Inspection receipt changed."},
      {"line break", [&](Json& r, Json&, Json&) { r = with_payload(payload.substr(0, 8) + "\n" + payload.substr(8)); },
       "Invalid bounded inspection payload; the financial result is retained."},
      {"not zlib", [&](Json& r, Json&, Json&) { r = with_payload(foundation::base64_encode("plain bytes")); },
       "Invalid bounded inspection payload; the financial result is retained."},
      {"not json", [&](Json& r, Json&, Json&) { r = with_payload(foundation::base64_encode(zlib_of("{oops"))); },
       "Invalid bounded inspection payload; the financial result is retained."},
      {"cut stream",
       [&](Json& r, Json&, Json&) {
         // A zlib stream ends in a four-byte checksum, so dropping six bytes also removes the end
         // of the compressed data. What remains is valid as far as it goes but never finishes.
         const std::string z = zlib_of(std::string(1000, 'x'));
         r = with_payload(foundation::base64_encode(z.substr(0, z.size() - 6)));
       },
       "Invalid bounded inspection payload."},
      {"trailing bytes",
       [&](Json& r, Json&, Json&) { r = with_payload(foundation::base64_encode(zlib_of("{}") + "zz")); },
       "Invalid bounded inspection payload."},
      {"one byte over the raw bound",
       [&](Json& r, Json&, Json&) {
         // The extra letter makes the JSON string one byte longer than the bound. It is refused
         // for its size, whereas the next case, at the bound itself, gets as far as the digest.
         r = with_payload(foundation::base64_encode(zlib_of("\"" + raw_limit + "a\"")));
       },
       "Invalid bounded inspection payload."},
      {"exactly the raw bound",  // inflated and parsed; only its digest fails
       [&](Json& r, Json&, Json&) { r = with_payload(foundation::base64_encode(zlib_of("\"" + raw_limit + "\""))); },
       "Inspection candles or values changed."},
      {"long text", [&](Json& r, Json&, Json&) { r = with_payload(std::string(INSPECTION_MAX_BASE64 + 1, 'A')); },
       "Oversized inspection payload."},
      {"payload digest", [&](Json& r, Json&, Json&) { r["payloadSha256"] = std::string(64, '0'); r = resign(r); },
       "Inspection candles or values changed."},
  };
  for (const Case& c : cases) {
    // Every case edits fresh copies, so one edit cannot carry over into the next.
    Json r = receipt, res = run.result, rows = run.rows;
    c.edit(r, res, rows);
    EXPECT_EQ(message_of([&] { decode_inspection(r, res, rows); }), c.message) << c.name;
  }
  // This is the padded base64 length of 4 MiB: 4194304 bytes make 1398102 groups of up to three
  // bytes, at four characters each.
  EXPECT_EQ(INSPECTION_MAX_BASE64, 5592408u);
}

// A receipt over an edited payload, packed and signed as the capture would.
Json sealed(Json receipt, const Json& payload) {
  // Both payload members must be in place before the receipt is signed, since the identity covers
  // them. The digest is taken over the JSON value, not over the packed bytes.
  receipt["payloadSha256"] = digest(payload);
  receipt["payload"] = foundation::base64_encode(zlib_of(write_json(payload, JsonWriteOptions{.ensure_ascii = true})));
  return resign(receipt);
}

TEST(DecisionReceipts, TraceFactsNameTheBarTheyWereRecordedOn) {
  CapturedRun run;
  Json saved = run.result;
  const Json original = run.receipt();
  Json payload = decode_inspection(original, run.result, run.rows);
  // The keys in roots are bar and rule, and the values index into events. Both 3:0 and 4:0 point
  // at event 0, which was recorded on bar 3, so bar 4 shows a fact that belongs to an earlier bar.
  payload["conditionTrace"] = Json::parse(R"({"schemaVersion":1,"status":"complete","reason":null,
      "nodes":{"n1":{"operation":"if","kind":"ExprCall"}},
      "events":[{"nodeId":"n1","barIndex":3,"phase":"broker-condition","complete":true,"selection":"then","children":[]}],
      "roots":{"3:0":0,"4:0":0}})");
  saved["oxleInspection"] = sealed(original, payload);
  // Offset 3 with limit 2 returns bars 3 and 4, which are entries 0 and 1 of the page.
  const Json page = inspection_page(saved, run.rows, saved["oxleInspection"]["identity"], 3, 2);
  const std::string fact = "if selected then; the other branch was not evaluated in this invocation.";
  auto fact_texts = [](const Json& bar) {
    std::vector<std::string> out;
    for (const Json& e : bar["explanations"]) {
      // Not every explanation need carry a kind, so a missing one reads as empty text and is
      // passed over.
      if (e.value("kind", "") == "executed-condition") out.push_back(e["text"]);
    }
    return out;
  };
  EXPECT_EQ(fact_texts(page["bars"][0]), std::vector<std::string>{fact});
  // The same fact gains a prefix when it is shown on another bar, so a reader does not take it for
  // an evaluation on bar 4.
  EXPECT_EQ(fact_texts(page["bars"][1]), std::vector<std::string>{"Recorded bar 3: " + fact});
  // The fact comes directly after its own rule's explanation, before the text for rule 1.
  EXPECT_EQ(page["bars"][1]["explanations"][1]["ruleId"], 0);
  EXPECT_EQ(page["bars"][1]["rules"][0]["conditionTrace"]["facts"].size(), 1u);
  // Times that do not match the candles are a changed payload.
  payload["times"][0] = 1;
  // The payload is sealed again after the edit, so every digest agrees. Only the comparison of the
  // recorded times with the candles can refuse it.
  EXPECT_EQ(message_of([&] { decode_inspection(sealed(original, payload), run.result, run.rows); }),
            "Inspection candles or values changed.");
}

TEST(DecisionReceipts, PageArgumentsAndReferences) {
  CapturedRun run;
  Json saved = run.result;
  saved["oxleInspection"] = run.receipt();
  const std::string identity = saved["oxleInspection"]["identity"];
  const char* range = "Inspection pages require a valid offset and 1\u201364 bars.";
  // The pairs are offset and limit. An offset of 5 is already past the last bar, and limits of 0
  // and 65 lie just outside the range. Booleans and 1.0 are refused although they could be
  // converted, because both arguments must be JSON integers.
  const std::pair<Json, Json> bad[] = {{BARS, 1}, {0, 0}, {0, 65}, {true, 1}, {-1, 1}, {0, 1.0}, {0, false}};
  for (const auto& [offset, limit] : bad) {
    EXPECT_EQ(message_of([&] { inspection_page(saved, run.rows, identity, offset, limit); }), range)
        << offset << " " << limit;
  }
  EXPECT_EQ(message_of([&] { inspection_page(saved, run.rows, std::string(64, '0')); }),
            "Recorded inspection identity is unavailable or changed.");
  // A result with no receipt gets the same message as a wrong identity, so callers have one
  // failure to handle.
  EXPECT_EQ(message_of([&] { inspection_page(run.result, run.rows, identity); }),
            "Recorded inspection identity is unavailable or changed.");

  EXPECT_EQ(inspection_reference(saved, "run.json", 60000, "ws"),
            Json::parse(R"({"version":1,"resultFile":"run.json","identity":")" + identity +
                        R"(","timeframeMs":60000,"workspace":"ws"})"));
  // Without a workspace argument the member is left out, not written as null.
  EXPECT_FALSE(inspection_reference(saved, "run.json", 60000).contains("workspace"));
  Json unavailable = run.result;
  unavailable["oxleInspection"] = Json{{"status", "unavailable"}, {"reason", "r"}};
  // Only a ready receipt can be referred to; an unavailable one and an absent one both give null.
  EXPECT_TRUE(inspection_reference(unavailable, "run.json", 60000).is_null());
  EXPECT_TRUE(inspection_reference(run.result, "run.json", 60000).is_null());

  // A recorded-observation run, or one without a configuration, has no broker profile.
  CapturedRun recorded;
  // The configuration is the same as in the default receipt, whose page did offer a broker
  // profile, so the recorded flag alone takes it away.
  Json replayed = recorded.result;
  replayed["oxleInspection"] =
      recorded.receipt({.manifest = fixture_compiler(), .config = Json{{"fee", 0.1}}, .recorded = true});
  EXPECT_FALSE(inspection_page(replayed, recorded.rows, replayed["oxleInspection"]["identity"])["brokerProfileAvailable"]
                   .get<bool>());
}

TEST(DecisionReceipts, TransportGivesTheInspectionUpFirst) {
  CapturedRun run;
  Json document = Json{{"result", run.result}, {"meta", Json::object()}};
  document["result"]["oxleInspection"] = run.receipt();
  // The budget is compared with the size of the whole document as write_json prints it by default.
  // A document of exactly that size is returned unchanged.
  const auto size = static_cast<std::int64_t>(write_json(document).size());
  EXPECT_EQ(fit_inspection_transport(document, size), document);

  // One byte less is enough to replace the receipt with a short unavailable stub, while the
  // financial members stay as they were.
  const Json stubbed = fit_inspection_transport(document, size - 1);
  EXPECT_EQ(stubbed["result"]["oxleInspection"]["status"], "unavailable");
  EXPECT_EQ(stubbed["result"]["oxleInspection"]["reason"],
            "Decision observations did not fit the worker result budget; the financial run was retained.");
  // The stub is smaller than the unavailable receipt that finish builds, which does keep the
  // execution identity.
  EXPECT_FALSE(stubbed["result"]["oxleInspection"].contains("executionIdentity"));
  EXPECT_EQ(stubbed["result"]["metrics"], document["result"]["metrics"]);

  // The stub's reason alone is longer than 40 bytes, so the receipt is removed altogether. The
  // remaining result is still over 40 and is returned anyway: nothing but the inspection is ever
  // given up here.
  const Json removed = fit_inspection_transport(document, 40);
  EXPECT_FALSE(removed["result"].contains("oxleInspection"));
  EXPECT_TRUE(document["result"].contains("oxleInspection"));  // the caller's document is untouched

  Json not_ready = document;
  not_ready["result"]["oxleInspection"] = Json{{"status", "unavailable"}};
  // A receipt that is not ready is left alone, even though the document is far over a limit of 10.
  EXPECT_EQ(fit_inspection_transport(not_ready, 10), not_ready);
}

}  // namespace
