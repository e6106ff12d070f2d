/*
 * Turns a caller's alert record into a frozen, hashed definition and publishes what the alert
 * system accepts. Strict models check the shape, the bounds and the combinations of fields;
 * freeze_definition then completes the spec, parses its script, cuts it down to the chosen
 * condition and refuses whatever that condition needs beyond one chart market. Patches and samples
 * have models of their own, and the delivery part of a patch passes through a second one. The
 * capability record reads its patch fields and exchanges from the same sources as the models. The
 * state kept between calls is the constant tables built on first use.
 */
#include "research/alerts/definitions.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "common/canonical.h"
#include "common/errors.h"
#include "common/sha256.h"
#include "market/public_markets.h"
#include "oxle/check/documentation.h"
#include "oxle/check/input_checks.h"
#include "oxle/check/runtime_state.h"
#include "oxle/core/errors.h"
#include "oxle/engine_identity.h"
#include "oxle/eval/program/program_eval.h"
#include "oxle/history_requirements.h"
#include "oxle/native_contexts.h"
#include "oxle/parse_oxle.h"
#include "research/alerts/alert_json.h"
#include "research/alerts/evaluation.h"

namespace vexlo::research {
namespace {

using foundation::ValidatedModel;

using alert_json::member;
using alert_json::refuse;

constexpr std::string_view TIMING_SCHEMA = "Live timing and frequency require alert schemaVersion 2.";
constexpr std::string_view TIMING_CLOSE =
    "Candle-close alerts retain their existing triggerMode; live frequency applies only to Live timing.";
constexpr std::string_view TIMING_COOLDOWN = "Set cooldownMs only for cooldown frequency (1000–86400000 ms).";
constexpr std::string_view PATCH_EMPTY = "Supply at least one non-null alert change.";
constexpr std::string_view DELIVERY_PATCH_EMPTY = "Supply at least one non-null delivery setting.";
constexpr std::string_view SAMPLE_FLAGS = "Alert observations must be explicitly final and complete.";
constexpr std::string_view INTERVAL_GRAMMAR = "Alert interval must be explicit, such as 5m, 4H or 1D.";
constexpr std::string_view INTERVAL_BOUND = "Alert interval exceeds the supported 31-day admission bound.";

// Feeds both the choices of the exchange field and supportedExchanges in the capability record, so
// what is advertised and what is accepted cannot drift apart.
const std::vector<std::string>& exchange_names() {
  static const std::vector<std::string> names(market::EXCHANGES.begin(), market::EXCHANGES.end());
  return names;
}

// Written out as ASCII ranges so that the answer does not depend on the locale, and bytes of
// non-ASCII characters are refused.
bool alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Returns the refusal text, or nothing when the value passes. The first character must be a letter
// or digit, so BTC-USDT passes and -BTC does not. The quoted pattern is only text: a change to the
// check needs the same change there.
std::optional<std::string> symbol_rule(const Json& value) {
  const std::string text = value.get<std::string>();
  const bool ok = !text.empty() && alnum(text.front()) &&
                  std::all_of(text.begin(), text.end(), [](char c) { return alnum(c) || c == '_' || c == '-'; });
  if (ok) return std::nullopt;
  return "String should match pattern '^[A-Za-z0-9][A-Za-z0-9_-]*$'";
}

std::optional<std::string> hex_rule(const Json& value) {
  if (is_lower_hex(value.get<std::string>(), 64)) return std::nullopt;
  return "String should match pattern '^[0-9a-f]{64}$'";
}

Json unknown_receipt() { return Json{{"version", 1}, {"status", "unknown"}}; }

// The fields a spec and a patch share, with the same bounds.
StrictField name_field() { return text("name").length(1, 128); }
StrictField exchange_field() { return text("exchange").choice(exchange_names()); }
StrictField symbol_field() { return text("symbol").length(1, 128).rule(symbol_rule); }
StrictField market_field() { return text("market").choice({"spot", "futures"}); }
StrictField bar_field() { return text("bar").length(1, 16); }
StrictField condition_field() { return text("condition").length(1, 128); }
StrictField trigger_field() { return text("triggerMode").choice({"once_per_closed_bar", "false_to_true"}); }
StrictField timing_field() { return text("timing").choice({"candle_close", "live"}); }
StrictField frequency_field() { return text("frequency").choice({"once_per_candle", "each_crossing", "cooldown"}); }
StrictField cooldown_field() {
  return integer("cooldownMs").range(MIN_COOLDOWN_MS, MAX_COOLDOWN_MS);
}

// The supplied settings of a delivery patch.
Json delivery_patch_fields(const Json& raw) {
  const ValidatedModel record = alert_delivery_patch().validate(raw);
  Json out = Json::object();
  for (const char* key : {"native", "sound"}) {
    // {"sound": true} comes out as just that, without a native key, so the setting the caller left
    // out is not mistaken for a requested change.
    if (record.was_supplied(key)) out[key] = record.values[key];
  }
  return out;
}

// Reads timing and frequency as text without testing for null, so the defaults must be filled in
// before it runs. The order decides the message: a cooldown on a version-1 spec is told about the
// schema version, the same cooldown on a version-2 candle-close spec about the timing.
void timing_contract(ValidatedModel& record) {
  const Json& v = record.values;
  const bool schema_one = v["schemaVersion"] == 1;
  const std::string timing = v["timing"].get<std::string>();
  const std::string frequency = v["frequency"].get<std::string>();
  const bool cooldown = !v["cooldownMs"].is_null();
  if (schema_one && (timing != "candle_close" || frequency != "once_per_candle" || cooldown)) refuse(TIMING_SCHEMA);
  if (timing == "candle_close" && (frequency != "once_per_candle" || cooldown)) refuse(TIMING_CLOSE);
  // Both directions are covered for live alerts: frequency cooldown without cooldownMs is refused,
  // and so is each_crossing with cooldownMs 5000; cooldown with 5000 passes.
  if (cooldown != (frequency == "cooldown")) refuse(TIMING_COOLDOWN);
}

// Every supplied field non-null, and at least one.
void supplied_non_null(const ValidatedModel& record, std::string_view message) {
  // The patch fields are nullable, so an explicit null gets through the field checks and is
  // refused here with the patch's own message. Only what the caller sent may count as supplied: if
  // the null default of inputs counted too, every patch without inputs would be refused.
  if (record.supplied.empty()) refuse(message);
  for (const std::string& name : record.supplied) {
    if (record.values[name].is_null()) refuse(message);
  }
}

// Binary mode keeps the bytes as they are on disk, which the exact comparison in
// checked_price_rule relies on. A file that cannot be opened or read gives no value rather than an
// exception.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// One selecting field is enough, whether given as a plain value or as an expression: a stream that
// names only a timeframe already counts. Streams that set none of these fields do not.
bool has_stream_selector(const oxle::OxleProgram& program) {
  for (const oxle::OxleStreamRecord& s : program.streams) {
    if (s.exchange || s.symbol || s.timeframe || s.timeframe_ms || s.exchange_expr || s.symbol_expr ||
        s.timeframe_expr) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Builds a new object on each call, so capability_contract can add the monitor's limits to its own
// copy.
Json alert_limits() {
  return Json{{"definitions", LIMIT_DEFINITIONS},
              {"enabledAlerts", LIMIT_ENABLED_ALERTS},
              {"feedContexts", LIMIT_FEED_CONTEXTS},
              {"liveOxleAlerts", LIMIT_LIVE_OXLE_ALERTS},
              {"revisionsPerAlert", LIMIT_REVISIONS_PER_ALERT},
              {"commandsPerOwner", LIMIT_COMMANDS_PER_OWNER},
              {"commitsPerAlert", LIMIT_COMMITS_PER_ALERT},
              {"eventsPerAlert", LIMIT_EVENTS_PER_ALERT},
              {"pageItems", LIMIT_PAGE_ITEMS},
              {"definitionBytes", LIMIT_DEFINITION_BYTES},
              {"checkpointBytes", LIMIT_CHECKPOINT_BYTES},
              {"qualityBytes", LIMIT_QUALITY_BYTES},
              {"deliveryAttempts", LIMIT_DELIVERY_ATTEMPTS},
              {"deliveryLeaseMs", LIMIT_DELIVERY_LEASE_MS}};
}

std::filesystem::path price_script_path() { return oxle::application_root() / PRICE_PATH; }

const Strict& alert_delivery() {
  static const Strict model{"AlertDelivery", {flag("native").with_default(false), flag("sound").with_default(false)}};
  return model;
}

// An omitted schemaVersion becomes 1, so a live alert has to state 2 itself; otherwise
// timing_contract refuses it.
const Strict& alert_spec() {
  static const Strict model{"AlertSpec",
                            {
                                integer("schemaVersion").one_of({1, 2}).with_default(1),
                                name_field().require(),
                                exchange_field().require(),
                                symbol_field().require(),
                                market_field().with_default("futures"),
                                bar_field().require(),
                                record("strategy", research_strategy()).require(),
                                condition_field().require(),
                                trigger_field().with_default("once_per_closed_bar"),
                                timing_field().with_default("candle_close"),
                                frequency_field().with_default("once_per_candle"),
                                cooldown_field().or_null(),
                                record("delivery", alert_delivery()),
                            },
                            timing_contract};
  return model;
}

// The fields are nullable here, unlike in alert_delivery, so that a missing setting stays apart
// from one set to false.
const Strict& alert_delivery_patch() {
  static const Strict model{"AlertDeliveryPatch",
                            {flag("native").or_null(), flag("sound").or_null()},
                            [](ValidatedModel& r) { supplied_non_null(r, DELIVERY_PATCH_EMPTY); }};
  return model;
}

// The fields are checked one by one, not against each other: {"timing": "live"} passes here, and
// the timing rules apply once a complete spec goes through alert_spec. schemaVersion takes only 2,
// so a patch can raise the version but not lower it. There is no strategy field: a patch can
// change the inputs but not the script.
const Strict& alert_patch() {
  static const Strict model{"AlertPatch",
                            {
                                name_field().or_null(),
                                exchange_field().or_null(),
                                symbol_field().or_null(),
                                market_field().or_null(),
                                bar_field().or_null(),
                                condition_field().or_null(),
                                trigger_field().or_null(),
                                integer("schemaVersion").one_of({2}).or_null(),
                                timing_field().or_null(),
                                frequency_field().or_null(),
                                cooldown_field().or_null(),
                                mapping("inputs").at_most(MAX_STRATEGY_INPUTS).or_null().with_default(nullptr),
                                mapping("delivery").or_null().with_default(nullptr),
                            },
                            [](ValidatedModel& r) {
                              // Has to come first: a null delivery is refused here before it can
                              // reach delivery_patch_fields, which validates it as a record.
                              supplied_non_null(r, PATCH_EMPTY);
                              // Checked here so that its own refusal keeps its text.
                              if (r.was_supplied("delivery")) r.set("delivery", delivery_patch_fields(r["delivery"]));
                            }};
  return model;
}

// The value key must be sent but may hold null, so a sample without a result has to say so. final
// and complete accept false at this level; alert_sample_record is what insists on true.
const Strict& alert_sample() {
  static const Strict model{"AlertSample",
                            {
                                integer("candleOpenTimeMs").require().range(0, NO_UPPER_BOUND),
                                integer("candleCloseTimeMs").require().range(1, NO_UPPER_BOUND),
                                integer("observedAtMs").require().range(1, NO_UPPER_BOUND),
                                text("candleSha256").require().rule(hex_rule),
                                flag("value").require().or_null(),
                                flag("final").require(),
                                flag("complete").require(),
                                mapping("qualityReceipt").with_default(unknown_receipt()),
                                mapping("observationReceipt").with_default(unknown_receipt()),
                            }};
  return model;
}

Json alert_sample_record(const Json& raw) {
  // Runs before the model so that a missing, false or non-boolean flag gets this one message
  // instead of a field error. It also stops a sample with final false, which the model alone would
  // accept.
  if (!raw.is_object() || member(raw, "final") != Json(true) || member(raw, "complete") != Json(true) ||
      !member(raw, "final").is_boolean() || !member(raw, "complete").is_boolean()) {
    refuse(SAMPLE_FLAGS);
  }
  return alert_sample().complete(raw);
}

// Keeps the supplied fields only, so the defaults the model fills in for inputs and delivery do
// not show up as changes. The delivery copied here is the one already reduced by the model's own
// check: {"name": "x", "delivery": {"sound": true}} comes back with exactly those two members.
Json alert_patch_fields(const Json& raw) {
  const ValidatedModel record = alert_patch().validate(raw);
  Json out = Json::object();
  for (const auto& field : alert_patch().spec().fields) {
    if (!record.was_supplied(field.name)) continue;
    out[field.name] = record.values[field.name];
  }
  return out;
}

std::string encoded(const Json& value) { return canonical_json(value, CanonicalForm::Digest); }

// Hands back the reference it was given, so the argument must outlive the use of the result. The
// size is that of the canonical text, not of the caller's formatting, and a value exactly at the
// limit passes.
const Json& bounded(const Json& value, std::int64_t limit, std::string_view label) {
  if (static_cast<std::int64_t>(encoded(value).size()) > limit) {
    refuse(std::string(label) + " reached its storage bound; existing state was retained.");
  }
  return value;
}

// Recognises the shipped price script by its whole text, not by a name or a flag. One changed
// space in the code, or a condition outside PRICE_CONDITIONS, makes it an ordinary script, which
// freeze_definition then holds to the live warm-up bound. The inputs play no part here; the level
// is checked when the definition is frozen.
bool checked_price_rule(const Json& spec) {
  const Json& strategy = member(spec, "strategy");
  const Json& code = member(strategy, "code");
  const Json& condition = member(spec, "condition");
  if (!code.is_string() || !condition.is_string()) return false;
  const std::string name = condition.get<std::string>();
  if (std::find(PRICE_CONDITIONS.begin(), PRICE_CONDITIONS.end(), name) == PRICE_CONDITIONS.end()) return false;
  for (const char* key : {"libraries", "streamContextRefs"}) {
    const Json& v = member(strategy, key);
    // An absent member and an empty object both mean none; anything else, even an empty array,
    // rules out the price rule.
    if (!v.is_null() && !(v.is_object() && v.empty())) return false;
  }
  // The file is read on each call that gets this far. If it cannot be read the answer is no, so a
  // live alert falls back to the general route instead of failing here.
  const std::optional<std::string> script = read_text_file(price_script_path());
  return script && *script == code.get<std::string>();
}

Json capability_contract() {
  Json markets = Json::array();
  for (std::string_view exchange : market::EXCHANGES) {
    for (const char* kind : {"spot", "futures"}) {
      markets.push_back(Json{{"exchange", exchange}, {"market", kind}, {"bars", market::bars(exchange, kind)}});
    }
  }
  Json patch_fields = Json::array();
  // Taken from the patch model itself, so a field added to alert_patch is advertised without a
  // change here.
  for (const auto& field : alert_patch().spec().fields) patch_fields.push_back(field.name);
  Json limits = alert_limits();
  limits["monitorPrefixRows"] = MAX_PREFIX_ROWS;
  limits["monitorPrefixBytes"] = MAX_PREFIX_BYTES;
  limits["monitorWorkerConcurrency"] = 2;
  limits["monitorRepairRounds"] = MAX_REPAIR_ROUNDS;
  limits["liveOxlePrefixRows"] = LIVE_OXLE_MAX_ROWS;
  limits["liveOxleEvaluationSeconds"] = 3;
  return Json{
      {"schemaVersion", 1},
      {"profile", PROFILE},
      {"phase", 4},
      {"supportedExchanges", exchange_names()},
      {"markets", std::move(markets)},
      {"availability", "local-market-alert-monitor"},
      {"languageVersions", Json::array({"2"})},
      {"triggerModes", Json::array({"once_per_closed_bar", "false_to_true"})},
      {"timingModes", Json::array({"candle_close", "live"})},
      {"liveConditionKinds", Json::array({"checked_price_rule", "causal_single_market_oxle"})},
      {"livePriceProfile", LIVE_PRICE_PROFILE},
      {"liveFrequencies", Json::array({"once_per_candle", "each_crossing", "cooldown"})},
      {"liveOxleConditions", true},
      {"liveOxleProfile", LIVE_OXLE_PROFILE},
      {"liveCooldownMs", Json{{"min", MIN_COOLDOWN_MS}, {"max", MAX_COOLDOWN_MS}}},
      {"liveMonitoring", true},
      {"externalDelivery", false},
      {"hostedMonitoring", false},
      {"nativeNotifications", true},
      {"nativeNotificationProfile", "macos-user-notifications-1"},
      {"nativeRequires", "Packaged macOS app, UserNotifications framework and explicit OS permission"},
      {"agentControls", true},
      {"agentSkill", "alert-management"},
      {"partialUpdates", true},
      {"partialUpdateFields", std::move(patch_fields)},
      {"localChannels", Json::array({"in_app", "macos"})},
      {"limits", std::move(limits)},
      {"limitsQualification", "engineering-bounds-not-throughput-qualification"},
      {"documentationId", "alert-storage"},
      {"limitation",
       "Local alerts require Vexlo running on an awake Mac. Live Oxle reconstructs a bounded confirmed prefix plus "
       "one forming candle; foreign/native-lower, retained-reference and account state are excluded. Provider "
       "batching and gaps are explicit. Native submission is not proof of display; hosted and external delivery "
       "are unavailable."},
  };
}

// Hands over a function rather than a finished record, so the contract is built when it is asked
// for.
oxle::AlertCapabilities alert_capabilities() { return [] { return capability_contract(); }; }

// Parses a count and a unit into milliseconds and a normal spelling. Hours and days take either
// case, minutes only the lower one, so 5M is refused and not read as minutes.
AlertInterval alert_interval(std::string_view bar) {
  // Two characters are the least that hold a digit and a unit; digits.front() below relies on
  // there being one.
  if (bar.size() < 2) refuse(INTERVAL_GRAMMAR);
  const char unit = bar.back();
  const std::string_view digits = bar.substr(0, bar.size() - 1);
  std::int64_t scale = 0;
  if (unit == 'm') {
    scale = 60000;
  } else if (unit == 'h' || unit == 'H') {
    scale = 3600000;
  } else if (unit == 'd' || unit == 'D') {
    scale = 86400000;
  } else {
    refuse(INTERVAL_GRAMMAR);
  }
  // Refuses 0m as well as 05m, so the count is at least 1 and has no leading zeros.
  if (digits.front() < '1' || digits.front() > '9') refuse(INTERVAL_GRAMMAR);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    refuse(INTERVAL_GRAMMAR);
  }
  // The count may have more digits than any bar length holds: stop once past the bound.
  const std::int64_t most = MAX_INTERVAL_MS / scale;
  std::int64_t count = 0;
  for (const char c : digits) {
    count = count * 10 + (c - '0');
    if (count > most) refuse(INTERVAL_BOUND);
  }
  const std::int64_t ms = count * scale;
  if (ms > MAX_INTERVAL_MS) refuse(INTERVAL_BOUND);
  AlertInterval out{.ms = ms, .bar = {}};
  // Tries the largest unit first, so equal lengths get one spelling: 24H is 86400000 ms and
  // becomes 1D, 60m becomes 1H, while 90m is 5400000 ms, not a whole number of hours, and stays
  // 90m.
  if (ms % 86400000 == 0) {
    out.bar = std::to_string(ms / 86400000) + "D";
  } else if (ms % 3600000 == 0) {
    out.bar = std::to_string(ms / 3600000) + "H";
  } else {
    out.bar = std::to_string(ms / 60000) + "m";
  }
  return out;
}

// A definition without an integer schemaVersion is read as version 1, the same default the spec
// model uses.
std::int64_t definition_schema_version(const Json& definition) {
  const Json& v = member(definition, "schemaVersion");
  return v.is_number_integer() ? v.get<std::int64_t>() : 1;
}

std::string definition_profile(const Json& definition) {
  const Json& v = member(definition, "profile");
  return v.is_string() ? v.get<std::string>() : std::string(PROFILE);
}

// The fallback is needed for version-1 specs: freeze_definition removes their timing member, and
// they must still read as candle_close.
std::string spec_timing(const Json& spec) {
  const Json& v = member(spec, "timing");
  return v.is_string() ? v.get<std::string>() : "candle_close";
}

// Both settings start as off and only a real boolean replaces them, so a missing delivery or a
// value such as 1 or "true" turns nothing on. The result has both keys whatever the spec holds.
Json spec_delivery(const Json& spec) {
  const Json& v = member(spec, "delivery");
  Json out{{"native", false}, {"sound", false}};
  if (v.is_object()) {
    for (const char* key : {"native", "sound"}) {
      if (v.contains(key) && v[key].is_boolean()) out[key] = v[key];
    }
  }
  return out;
}

// Works on a completed copy and stops at the first refusal, so the caller gets either the whole
// frozen record or an exception, and raw stays as it was. Nothing is stored here.
Json freeze_definition(const Json& raw) {
  // 1-2: the complete record; a version-1 spec carries no live fields.
  Json spec = alert_spec().complete(raw);
  const bool schema_one = spec["schemaVersion"] == 1;
  // timing_contract has already refused a version-1 spec with other than the default live fields,
  // so only defaults are dropped. Leaving them in would change the digest of the spec.
  if (schema_one) {
    spec.erase("timing");
    spec.erase("frequency");
    spec.erase("cooldownMs");
  }
  // Goes through spec_timing because the timing member may just have been erased.
  const bool live = spec_timing(spec) == "live";
  // Settled once and used three times below: it asks for a positive level, skips the warm-up bound
  // and picks the profile.
  const bool live_price = live && checked_price_rule(spec);
  // Measured before parsing, so an oversized definition is refused before any work is spent on its
  // script.
  bounded(spec, LIMIT_DEFINITION_BYTES, "Alert definition");

  // 5-8: the script and its named condition.
  Json& strategy = spec["strategy"];
  const std::string code = strategy["code"].get<std::string>();
  const std::string condition = spec["condition"].get<std::string>();
  const oxle::OxleProgram program = parse_strategy(strategy);
  if (program.version != "2" || oxle::program_semantics(program) != "causal-1") {
    refuse("Local signal alerts require causal Oxle V2; the original source was preserved.");
  }
  // A setting that is absent, null or empty text counts as no reference; any other value refuses
  // the script.
  if (const oxle::Value* references = program.settings.find("references");
      references != nullptr && !references->is_null() && !(references->is_text() && references->as_text().empty())) {
    refuse("Retained-reference alert programs need a separately qualified monitoring profile.");
  }
  const bool declared = std::any_of(program.alerts.begin(), program.alerts.end(),
                                    [&](const oxle::OxleAlertDef& a) { return a.name == condition; });
  // The name must match a declared alert exactly. This comes before the slicing below, which is
  // built around that name.
  if (!declared) refuse("Select an existing named Oxle alert condition; no rule was substituted.");

  // 9-10: the complete input values.
  const oxle::ValueMap inputs = oxle::validate_inputs(program, oxle::value_from_json(strategy["inputs"]));
  const Json input_values = oxle::value_to_json(oxle::Value(inputs));
  if (live_price) {
    // A missing or non-numeric level is taken as 0 and so refused. The negated comparison also
    // catches NaN, which value <= 0.0 would let through.
    const Json& level = member(input_values, "level");
    const double value = level.is_number() ? level.get<double>() : 0.0;
    if (!(value > 0.0)) refuse("Live Price level must be greater than zero.");
  }

  // 11-13: every later check looks at the condition's slice only.
  const oxle::OxleProgram slice = condition_slice(program, condition);
  if (oxle::program_uses_runtime_state(slice)) {
    refuse("This alert requires simulation account history; use a future paper-execution alert profile.");
  }
  // The two halves differ in reach: the context references belong to the whole strategy, so a
  // non-empty set refuses even when this condition does not use it, while the stream selectors are
  // looked for in the slice alone.
  if (!strategy["streamContextRefs"].empty() || has_stream_selector(slice)) {
    refuse("This alert profile supports one chart market; foreign/native streams require another live-clock profile.");
  }

  // 14-16: the interval and its normal form.
  const AlertInterval interval = alert_interval(spec["bar"].get<std::string>());
  // Written back before the spec is hashed, so requests for 60m and 1H that are otherwise equal
  // freeze to the same definition.
  spec["bar"] = interval.bar;

  // 17-18: no native lower timeframe; a bounded live warm-up.
  if (!oxle::native_requests(slice, inputs, interval.ms).empty()) {
    refuse("This condition needs native lower-timeframe data; it is not admitted by the initial live alert profile.");
  }
  // Candle-close alerts and the recognised price rule are not held to this warm-up bound.
  if (live && !live_price) {
    // The condition's name is the only root, so the history counted is what this condition reads.
    const std::vector<oxle::ExprPtr> roots{oxle::make_expr(oxle::ExprIdent{.name = condition})};
    const auto requirements = oxle::entry_history_requirements(slice, inputs, std::nullopt, roots);
    // The single candle at time 0 is a placeholder: only minimumCandles is taken from the answer,
    // not how much of the history is covered.
    const Json coverage = oxle::history_coverage(requirements, Json::array({Json{{"time", 0}}}), interval.ms);
    // Two rows are counted on top of the warm-up: against a bound of 5000, a minimum of 4998
    // candles passes and 4999 is refused.
    if (coverage["minimumCandles"].get<std::int64_t>() + 2 > LIVE_OXLE_MAX_ROWS) {
      refuse("Live Oxle warmup exceeds the 5000-candle reconstruction bound; reduce declared dependencies.");
    }
  }

  // 19-21.
  strategy["inputs"] = input_values;
  // live_price implies live, so it has to be tested first. A candle-close alert gets the general
  // profile even when it uses the shipped price script.
  const std::string_view profile = live_price ? LIVE_PRICE_PROFILE : live ? LIVE_OXLE_PROFILE : PROFILE;
  Json lock = Json::array();
  for (const oxle::ValueMap& entry : program.library_lock) lock.push_back(oxle::value_to_json(oxle::Value(entry)));
  // The spec is hashed only now, after the version-1 fields are gone and the bar and inputs are in
  // their final form. An edit to spec after this point would leave definitionSha256 describing
  // something else. The digest covers the spec alone; the engine identity and library lock stand
  // beside it.
  Json frozen{{"schemaVersion", spec["schemaVersion"]},
              {"profile", profile},
              {"spec", spec},
              {"timeframeMs", interval.ms},
              {"engine", oxle::engine_identity()},
              {"sourceSha256", sha256_hex(code)},
              {"librariesSha256", digest(strategy["libraries"])},
              {"libraryLock", std::move(lock)},
              {"inputsSha256", digest(input_values)},
              {"definitionSha256", digest(spec)}};
  // A second check is needed because the frozen record wraps the spec in the lock, the engine
  // identity and the hashes, and its inputs are now complete: a spec just under the limit earlier
  // can end up over it.
  bounded(frozen, LIMIT_DEFINITION_BYTES, "Frozen alert definition");
  return frozen;
}

}  // namespace vexlo::research
