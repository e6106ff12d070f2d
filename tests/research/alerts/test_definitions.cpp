// Alert definitions: the strict records, the timing rules, the interval
// grammar, every admission refusal of freezing, and the capability document.
#include "research/alerts/definitions.h"

#include <gtest/gtest.h>

#include "alert_fixtures.h"
#include "common/canonical.h"
#include "oxle/engine_identity.h"

namespace vexlo::research::alert_testing {
namespace {

using vexlo::testing::refusal;

// Returns the text of the error that freezing raises, taken through the shared refusal helper. The
// helper gives "<no refusal>" when nothing is thrown, so a comparison with a full message also
// fails when freezing succeeds.
std::string freeze_refusal(const Json& raw) { return refusal([&] { freeze_definition(raw); }); }

// The expected texts also fix which rule answers first. Cooldown on schema 1 is the telling case:
// it is a live frequency without live timing too, yet the schema text comes back, so the schema
// rule has to run before the candle-close rule.
TEST(AlertSpec, TimingRulesInOrder) {
  struct Case {
    const char* name;
    Json changes;
    const char* message;
  };
  const Case cases[] = {
      {"live on schema 1", Json{{"timing", "live"}}, "Live timing and frequency require alert schemaVersion 2."},
      {"cooldown on schema 1", Json{{"frequency", "cooldown"}, {"cooldownMs", 5000}},
       "Live timing and frequency require alert schemaVersion 2."},
      {"candle close with each crossing", Json{{"schemaVersion", 2}, {"frequency", "each_crossing"}},
       "Candle-close alerts retain their existing triggerMode; live frequency applies only to Live timing."},
      {"cooldown without its length", Json{{"schemaVersion", 2}, {"timing", "live"}, {"frequency", "cooldown"}},
       "Set cooldownMs only for cooldown frequency (1000–86400000 ms)."},
      {"each crossing with a length",
       Json{{"schemaVersion", 2}, {"timing", "live"}, {"frequency", "each_crossing"}, {"cooldownMs", 5000}},
       "Set cooldownMs only for cooldown frequency (1000–86400000 ms)."},
  };
  for (const Case& c : cases) EXPECT_EQ(freeze_refusal(spec(c.changes)), c.message) << c.name;
}

TEST(AlertSpec, CooldownBoundsAndKindsAreTheRecords) {
  const Json live{{"schemaVersion", 2}, {"timing", "live"}, {"frequency", "cooldown"}};
  // The first two values lie one step outside the range 1000 to 86400000. The others have the
  // wrong kind: 5000.0 is refused although its amount is in range, so the field takes JSON
  // integers and converts neither floats, text nor booleans.
  for (const Json& bad : {Json(999), Json(86400001), Json(5000.0), Json("5000"), Json(true)}) {
    Json changes = live;
    changes["cooldownMs"] = bad;
    // Calls the record directly instead of freezing, so the refusal comes from the field check and
    // not from the timing rules. Just the field name is looked for, which leaves the rest of the
    // wording free.
    const std::string message = refusal([&] { alert_spec().validate(spec(changes)); });
    EXPECT_NE(message.find("cooldownMs"), std::string::npos) << bad.dump() << ": " << message;
  }
  Json ok = live;
  // The lower bound is inclusive: 1000 passes where 999 fails.
  ok["cooldownMs"] = 1000;
  EXPECT_EQ(alert_spec().complete(spec(ok))["cooldownMs"], 1000);
  // An undeclared key is refused by name. In the check after it, a fault inside a nested record is
  // reported by its dotted path, and the text "true" does not count as a boolean.
  EXPECT_NE(refusal([&] { alert_spec().validate(spec(Json{{"extra", 1}})); }).find("extra"), std::string::npos);
  EXPECT_NE(refusal([&] { alert_spec().validate(spec(Json{{"delivery", Json{{"native", "true"}}}})); })
                .find("delivery.native"),
            std::string::npos);
}

// Freezing on schema 1 leaves the three live fields out instead of writing their defaults. The
// digest is taken over the frozen spec, so writing them out would give a schema 1 definition a
// different digest.
TEST(FreezeDefinition, SchemaOneHasNoLiveFields) {
  const Json frozen = freeze_definition(spec());
  const Json& s = frozen["spec"];
  EXPECT_FALSE(s.contains("timing"));
  EXPECT_FALSE(s.contains("frequency"));
  EXPECT_FALSE(s.contains("cooldownMs"));
  EXPECT_EQ(frozen["profile"], PROFILE);
  EXPECT_EQ(frozen["schemaVersion"], 1);
  EXPECT_EQ(frozen["timeframeMs"], HOUR);
  EXPECT_EQ(frozen["engine"], oxle::engine_identity());
  // The digest covers the spec object alone. The profile, engine identity and interval length
  // stored beside it do not enter, so a change of engine identity leaves the digest as it was.
  EXPECT_EQ(frozen["definitionSha256"], digest(s));
  // The frozen inputs hold the effective values, with the script's defaults filled in, and
  // inputsSha256 is taken over that completed set.
  EXPECT_EQ(s["strategy"]["inputs"], (Json{{"level", 100.0}, {"unused", 3}}));
  EXPECT_EQ(frozen["inputsSha256"], digest(s["strategy"]["inputs"]));
  EXPECT_EQ(s["delivery"], (Json{{"native", false}, {"sound", false}}));
}

// Freezing rewrites an interval to the largest unit that divides it evenly and refuses the rest
// with one of two texts: one for a form outside the grammar, one for a well-formed interval that
// is too long.
TEST(FreezeDefinition, IntervalsInNormalForm) {
  struct Case {
    const char* bar;
    const char* normal;  // nullptr: refused with `message`
    const char* message = nullptr;
  };
  const char* grammar = "Alert interval must be explicit, such as 5m, 4H or 1D.";
  const char* bound = "Alert interval exceeds the supported 31-day admission bound.";
  // 60m becomes 1H, while 90m stays because it is not a whole number of hours, and 36H stays
  // because it is not a whole number of days. The bound is 31 days: 744h is 31 × 24 and becomes
  // 31D, and 44641m is one minute more than 31 × 1440 = 44640. Zero, a leading zero, a sign, a
  // space and week or month units fail the grammar.
  const Case cases[] = {
      {"60m", "1H"},        {"1h", "1H"},           {"1440m", "1D"},      {"24h", "1D"},
      {"90m", "90m"},       {"36H", "36H"},         {"31D", "31D"},       {"744h", "31D"},
      {"32D", nullptr, bound}, {"44641m", nullptr, bound}, {"123456789012345m", nullptr, bound},
      {"999999999999999D", nullptr, bound},
      {"0m", nullptr, grammar}, {"05m", nullptr, grammar}, {"1W", nullptr, grammar}, {"1M", nullptr, grammar},
      {"5", nullptr, grammar},  {"m", nullptr, grammar},   {"-5m", nullptr, grammar}, {"5 m", nullptr, grammar},
  };
  for (const Case& c : cases) {
    if (c.normal) {
      EXPECT_EQ(freeze_definition(spec(Json{{"bar", c.bar}}))["spec"]["bar"], c.normal) << c.bar;
    } else {
      EXPECT_EQ(freeze_refusal(spec(Json{{"bar", c.bar}})), c.message) << c.bar;
    }
  }
  EXPECT_EQ(alert_interval("31D").ms, MAX_INTERVAL_MS);
  // This count does not fit in 64 bits even before it is multiplied by the length of a day. It
  // must still get the bound text, so the parser may neither wrap around nor report a grammar
  // fault on long digit strings.
  EXPECT_EQ(refusal([] { alert_interval("99999999999999999999999999D"); }), bound);
  EXPECT_EQ(alert_interval("44640m").ms, MAX_INTERVAL_MS);
  // The interval is put in normal form before the digest is taken, so two spellings of one
  // interval give one definition.
  EXPECT_EQ(freeze_definition(spec(Json{{"bar", "60m"}}))["definitionSha256"],
            freeze_definition(spec(Json{{"bar", "1H"}}))["definitionSha256"]);
}

// Defaults are filled in before the digest, so naming level at its default of 100.0 changes
// nothing, while 101.0 gives another digest. Without that order, the same alert could get two
// digests depending on how fully it was written.
TEST(FreezeDefinition, DefaultsWrittenOutGiveTheSameDigest) {
  Json same = spec();
  same["strategy"]["inputs"] = Json{{"level", 100.0}};
  EXPECT_EQ(freeze_definition(same)["definitionSha256"], freeze_definition(spec())["definitionSha256"]);
  Json other = spec();
  other["strategy"]["inputs"] = Json{{"level", 101.0}};
  EXPECT_NE(freeze_definition(other)["definitionSha256"], freeze_definition(spec())["definitionSha256"]);
}

TEST(FreezeDefinition, AdmissionRefusals) {
  const std::string header = "script(name='t', version=2)\n";
  // Applies the changes to the base spec first and sets the code last, so a case can vary the
  // timing or the interval without losing its script.
  const auto with_code = [](const std::string& code, Json changes = Json::object()) {
    Json s = spec(changes);
    s["strategy"]["code"] = code;
    return s;
  };
  // Reaches the one-market refusal from the spec side, with a stream context reference and an
  // unchanged script. The foreign stream case reaches the same text through a stream declared in
  // the code.
  Json refs = spec();
  refs["strategy"]["streamContextRefs"] = Json{{"btc", std::string(64, 'a')}};
  struct Case {
    const char* name;
    Json raw;
    const char* message;
  };
  // Each row expects the full text of one refusal. In the lower-timeframe row, 4H is 240 minutes,
  // which 45-minute candles do not divide evenly. The warm-up row needs both schema 2 and live
  // timing, since the same script freezes as a closed-bar alert further down. The price level is
  // refused when it is zero and also when no inputs are given, so omitting it does not get past
  // the check.
  const Case cases[] = {
      {"no such declaration", spec(Json{{"condition", "flat"}}),
       "Select an existing named Oxle alert condition; no rule was substituted."},
      {"version 1", with_code("script(name='t', version=1)\nbar:\nalert up = close > open\n"),
       "Local signal alerts require causal Oxle V2; the original source was preserved."},
      {"references", with_code("script(name='t', version=2, references=\"bar-cells-1\")\nbar:\nalert up = close > open\n"),
       "Retained-reference alert programs need a separately qualified monitoring profile."},
      {"account state",
       with_code("script(name='t', kind=strategy, version=2)\nbar:\nalert up = position_qty(long) > 0\n"),
       "This alert requires simulation account history; use a future paper-execution alert profile."},
      {"foreign stream",
       with_code(header + "stream btc = ohlcv(exchange='bybit', symbol='ETHUSDT')\nbar:\nalert up = btc.close > 0\n"),
       "This alert profile supports one chart market; foreign/native streams require another live-clock profile."},
      {"stream context reference", refs,
       "This alert profile supports one chart market; foreign/native streams require another live-clock profile."},
      {"native lower timeframe", with_code(header + "bar:\nalert up = htf(close, '4H') > 0\n", Json{{"bar", "45m"}}),
       "This condition needs native lower-timeframe data; it is not admitted by the initial live alert profile."},
      {"live warm-up", with_code(header + "bar:\nalert up = close > sma(close, 4999)\n", Json{{"schemaVersion", 2},
                                                                                              {"timing", "live"}}),
       "Live Oxle warmup exceeds the 5000-candle reconstruction bound; reduce declared dependencies."},
      {"price level zero", price_spec(Json{{"strategy", Json{{"code", price_script()}, {"inputs", {{"level", 0}}}}}}),
       "Live Price level must be greater than zero."},
      {"price level absent", price_spec(Json{{"strategy", Json{{"code", price_script()}}}}),
       "Live Price level must be greater than zero."},
  };
  for (const Case& c : cases) EXPECT_EQ(freeze_refusal(c.raw), c.message) << c.name;

  // The largest admitted live warm-up; a closed-bar alert has no such bound.
  EXPECT_EQ(freeze_definition(with_code(header + "bar:\nalert up = close > sma(close, 4998)\n",
                                        Json{{"schemaVersion", 2}, {"timing", "live"}}))["profile"],
            LIVE_OXLE_PROFILE);
  EXPECT_EQ(freeze_definition(with_code(header + "bar:\nalert up = close > sma(close, 4999)\n"))["profile"], PROFILE);
  // The slice is what counts: an unrelated position read elsewhere does not refuse.
  EXPECT_EQ(freeze_definition(with_code("script(name='t', kind=strategy, version=2)\nbar:\nheld = position_qty(long) "
                                        "> 0\nalert up = close > open\n"))["profile"],
            PROFILE);
  // Parse and input errors keep their own texts.
  EXPECT_NE(freeze_refusal(with_code(header + "bar:\nalert up = close >\n")), "<no refusal>");
  // An input that the script does not declare is refused by name instead of being dropped, so a
  // misspelt input cannot silently leave the default in force.
  Json unknown = spec();
  unknown["strategy"]["inputs"] = Json{{"nope", 1}};
  EXPECT_EQ(freeze_refusal(unknown), "Unknown Oxle input: nope");
}

TEST(FreezeDefinition, LivePriceProfileNeedsTheExactScript) {
  // Stops the test when the script text could not be loaded, and prints the path. The edit below
  // indexes into the text and needs at least one character.
  ASSERT_FALSE(price_script().empty()) << price_script_path();
  EXPECT_TRUE(checked_price_rule(price_spec()));
  EXPECT_EQ(freeze_definition(price_spec())["profile"], LIVE_PRICE_PROFILE);
  // With the condition that price_spec sets itself, these three also reach the live price profile,
  // so the choice does not hang on one direction.
  for (const char* condition : {"below", "crossing_above", "crossing_below"}) {
    EXPECT_EQ(freeze_definition(price_spec(Json{{"condition", condition}}))["profile"], LIVE_PRICE_PROFILE);
  }
  Json changed = price_spec();
  std::string code = changed["strategy"]["code"].get<std::string>();
  // Swaps one character in the middle for a different one: a space becomes a tab, anything else a
  // space. The length stays the same, so a check that compared lengths alone would miss it.
  code[code.size() / 2] = code[code.size() / 2] == ' ' ? '\t' : ' ';
  changed["strategy"]["code"] = code;
  EXPECT_FALSE(checked_price_rule(changed));
  Json libraries = price_spec();
  // The code is untouched here. A library entry, even an empty one, is enough for the rule to
  // answer false, and it does so without raising an error.
  libraries["strategy"]["libraries"] = Json{{"x@1.0.0", Json::object()}};
  EXPECT_FALSE(checked_price_rule(libraries));
  // A closed-candle alert on the same script keeps the closed-bar profile.
  EXPECT_EQ(freeze_definition(price_spec(Json{{"schemaVersion", 1}, {"timing", "candle_close"}}))["profile"], PROFILE);
}

// Measures the encoded definition with an empty pad, then fills the pad to land one byte over the
// bound and exactly on it. The pad is plain "x", which needs no JSON escapes, so one character
// adds one byte.
TEST(FreezeDefinition, DefinitionBoundIsExact) {
  Json raw = spec();
  raw["strategy"]["inputs"] = Json{{"pad", ""}};
  Json frozen_form = alert_spec().complete(raw);
  // Freezing leaves these fields out on schema 1. If they stayed in the measured form, the base
  // would be too large and both pads would come out too short.
  for (const char* key : {"timing", "frequency", "cooldownMs"}) frozen_form.erase(key);
  const std::size_t base = encoded(frozen_form).size();
  // The total is 1048577 bytes, one more than allowed. The second pad gives 1048576, which passes
  // the bound and fails later on the undeclared input. The size check therefore runs before inputs
  // are matched against the script.
  raw["strategy"]["inputs"]["pad"] = std::string(1048577 - base, 'x');
  EXPECT_EQ(freeze_refusal(raw), "Alert definition reached its storage bound; existing state was retained.");
  raw["strategy"]["inputs"]["pad"] = std::string(1048576 - base, 'x');
  EXPECT_EQ(freeze_refusal(raw), "Unknown Oxle input: pad");
}

// A null counts as not supplied, and a single null refuses the whole patch even beside a good
// field, as with name and bar. The delivery record follows the same rule with a text of its own.
TEST(AlertPatch, SuppliedFieldsOnly) {
  const char* empty = "Supply at least one non-null alert change.";
  EXPECT_EQ(refusal([] { alert_patch_fields(Json::object()); }), empty);
  EXPECT_EQ(refusal([] { alert_patch_fields(Json{{"cooldownMs", nullptr}}); }), empty);
  EXPECT_EQ(refusal([] { alert_patch_fields(Json{{"name", "x"}, {"bar", nullptr}}); }), empty);
  EXPECT_EQ(refusal([] { alert_patch_fields(Json{{"delivery", Json::object()}}); }),
            "Supply at least one non-null delivery setting.");
  EXPECT_EQ(refusal([] { alert_patch_fields(Json{{"delivery", Json{{"sound", nullptr}}}}); }),
            "Supply at least one non-null delivery setting.");
  // Fields named in the patch contract are still checked by value: schemaVersion may be patched,
  // but not to 1. The script code is not a patch field at all.
  EXPECT_NE(refusal([] { alert_patch_fields(Json{{"schemaVersion", 1}}); }), "<no refusal>");
  EXPECT_NE(refusal([] { alert_patch_fields(Json{{"code", "x"}}); }), "<no refusal>");
  // The result holds what was supplied and nothing else. Filling in defaults here would overwrite
  // stored settings that the caller never mentioned, such as delivery.native.
  EXPECT_EQ(alert_patch_fields(Json{{"delivery", Json{{"sound", true}}}, {"inputs", Json{{"level", 5}}}}),
            (Json{{"inputs", Json{{"level", 5}}}, {"delivery", Json{{"sound", true}}}}));
}

TEST(AlertSample, FinalAndCompleteAreExactlyTrue) {
  // The sample carries no quality receipt, so the record writes one with status unknown. A null
  // value is legal and stays null.
  const Json good{{"candleOpenTimeMs", 0}, {"candleCloseTimeMs", HOUR}, {"observedAtMs", HOUR},
                  {"candleSha256", std::string(64, 'a')}, {"value", nullptr}, {"final", true}, {"complete", true}};
  const Json sample = alert_sample_record(good);
  EXPECT_EQ(sample["qualityReceipt"], (Json{{"version", 1}, {"status", "unknown"}}));
  EXPECT_TRUE(sample["value"].is_null());
  // There is no truthiness: the text "true", the number 1 and null are refused just like false,
  // and a missing flag gets the same message.
  for (const Json& bad : {Json("true"), Json(false), Json(1), Json(nullptr)}) {
    for (const char* key : {"final", "complete"}) {
      Json raw = good;
      raw[key] = bad;
      EXPECT_EQ(refusal([&] { alert_sample_record(raw); }), "Alert observations must be explicitly final and complete.")
          << key << " " << bad.dump();
    }
  }
  Json no_flag = good;
  no_flag.erase("final");
  EXPECT_EQ(refusal([&] { alert_sample_record(no_flag); }), "Alert observations must be explicitly final and complete.");
  // The letter A is a hexadecimal digit and the length is right, so the upper case alone causes
  // the refusal. Digests are compared as text, and two spellings of one digest would not match.
  Json upper = good;
  upper["candleSha256"] = std::string(64, 'A');
  EXPECT_NE(refusal([&] { alert_sample_record(upper); }), "<no refusal>");
}

// Pins the published document by value, so a change to a market, a bar list or a checked limit has
// to be made here as well. Six exchanges with a spot and a futures market give the twelve entries.
TEST(CapabilityContract, MarketsAndLimits) {
  const Json doc = capability_contract();
  EXPECT_EQ(doc["supportedExchanges"],
            (Json{"blofin", "bybit", "bitget", "bitunix", "okx", "hyperliquid"}));
  ASSERT_EQ(doc["markets"].size(), 12u);
  EXPECT_EQ(doc["markets"][0], (Json{{"exchange", "blofin"}, {"market", "spot"},
                                     {"bars", Json{"1m", "5m", "15m", "1H", "4H", "1D"}}}));
  EXPECT_EQ(doc["markets"][1]["bars"],
            (Json{"1m", "3m", "5m", "15m", "30m", "1H", "2H", "4H", "6H", "12H", "1D"}));
  // The order of the bars is part of the comparison and does not follow their length: 8H and 3D
  // come after 1D here.
  EXPECT_EQ(doc["markets"][11], (Json{{"exchange", "hyperliquid"}, {"market", "futures"},
                                      {"bars", Json{"1m", "3m", "5m", "15m", "30m", "1H", "2H", "4H", "12H", "1D",
                                                    "8H", "3D"}}}));
  const Json& limits = doc["limits"];
  // The count covers limits that are not checked one by one, so adding or removing a limit fails
  // here. definitionBytes is the bound that DefinitionBoundIsExact reaches, and liveOxlePrefixRows
  // is the 5000 named in the live warm-up refusal.
  EXPECT_EQ(limits.size(), 20u);
  EXPECT_EQ(limits["definitions"], 128);
  EXPECT_EQ(limits["definitionBytes"], 1048576);
  EXPECT_EQ(limits["deliveryLeaseMs"], 30000);
  EXPECT_EQ(limits["monitorPrefixRows"], 100000);
  EXPECT_EQ(limits["monitorPrefixBytes"], 67108864);
  EXPECT_EQ(limits["liveOxlePrefixRows"], 5000);
  EXPECT_EQ(doc["partialUpdateFields"],
            (Json{"name", "exchange", "symbol", "market", "bar", "condition", "triggerMode", "schemaVersion", "timing",
                  "frequency", "cooldownMs", "inputs", "delivery"}));
  EXPECT_EQ(alert_capabilities()(), doc);
}

}  // namespace
}  // namespace vexlo::research::alert_testing
