/*
 * Runs a broker simulation over closed bars that arrive one by one, repeating the whole backtest
 * for each event and accepting it only if the events accepted earlier come out the same. The
 * helpers in broker_detail do the run, the comparison, the hashing and the checkpoint sealing, and
 * the recorded-print session uses them too. An event passes through the input checks, evaluate,
 * receipt and accept in that order, because accept empties the evaluation. The accepted trace is
 * kept both as JSON and as joined text, and the two must grow together. restore rebuilds a session
 * by running its stored bars again.
 */
#include "replay/broker_replay.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "backtest/oxle/run_oxle_backtest.h"
#include "common/canonical.h"
#include "common/errors.h"
#include "common/quantity_policy.h"
#include "common/sha256.h"
#include "oxle/core/errors.h"
#include "oxle/core/value.h"
#include "oxle/engine_identity.h"
#include "oxle/parse_oxle.h"

namespace vexlo::replay {

using backtest::BacktestConfig;
using backtest::oxle_driver::OxleBacktestArgs;
using backtest::oxle_driver::OxleBacktestOutcome;
using backtest::oxle_driver::OxleRunServices;
using backtest::oxle_driver::RecordedRun;
using oxle::OxleError;

namespace broker_detail {

// Accepts integers that fit signed 64 bits and nothing else: 3 gives 3, while 3.0, true and "3"
// give nothing.
std::optional<std::int64_t> whole(const Json& value) {
  // Unsigned has to be tested first, because is_number_integer is also true for unsigned values,
  // and a large one would turn negative in the plain conversion.
  if (value.is_number_unsigned()) {
    const std::uint64_t u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// Deep equality that ignores the key order of objects but keeps integers and floats apart.
// Retries, traces and checkpoints are all compared with it.
bool same(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    // Records of one run share their key order: walk both in step, and look a
    // key up only where the orders part.
    auto other = b.begin();
    // The sizes are equal, so `other` cannot run past the end. Keys are unique, so finding each
    // key of one object in the other proves that the key sets match.
    for (auto it = a.begin(); it != a.end(); ++it, ++other) {
      if (other.key() == it.key()) {
        if (!same(*it, *other)) return false;
        continue;
      }
      const auto found = b.find(it.key());
      if (found == b.end() || !same(*it, *found)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  // The library's == treats 1 and 1.0 as equal, yet they are written differently in JSON text, so
  // a difference in number kind is settled here.
  if (a.is_number() && b.is_number() && a.is_number_float() != b.is_number_float()) return false;
  return a == b;
}

// Computed once and kept, as it is the starting hash of each evaluation.
const std::string& empty_trace_hash() {
  static const std::string hash = digest(Json::array());
  return hash;
}

// `accepted` and `accepted_text` must describe the same records, the text being their canonical
// forms joined by commas without brackets. The function changes neither; the caller decides
// afterwards whether to take over the new part.
Evaluation evaluate(const BrokerBacktest& backtest, const Json& rows, const BacktestConfig& cfg, const Json& strategy,
                    bool finalize, std::optional<RecordedRun> recorded, const OxleRunServices& services,
                    const ReplayControl& control, const Json& accepted, const std::string& accepted_text,
                    std::string_view changed) {
  Evaluation out;
  out.hash = empty_trace_hash();
  // With fewer than two rows no backtest runs: the result and meta stay null, nothing is added and
  // the hash is that of an empty trace.
  if (rows.size() < 2) return out;
  std::size_t seen = 0;
  bool diverged = false;
  OxleBacktestArgs args{.cfg = cfg, .strategy = strategy};
  args.control = control;
  args.finalize = finalize;
  args.recorded = std::move(recorded);
  // A run's end marker never enters the trace. The run goes on after a
  // divergence, so that its own failures keep their precedence.
  args.audit = [&](const Json& record) {
    const auto kind = record.find("kind");
    if (kind != record.end() && kind->is_string() && kind->get_ref<const std::string&>() == "checkpoint") return;
    // The first records are compared with the accepted ones and the rest are new. With 3 accepted
    // and 5 emitted, records 0 to 2 are compared and records 3 and 4 are added.
    if (seen < accepted.size()) {
      diverged = diverged || !same(record, accepted[seen]);
    } else {
      out.added.push_back(record);
    }
    ++seen;
  };
  // An injected backtest replaces the built-in driver but receives the same arguments, including
  // the audit callback.
  OxleBacktestOutcome outcome =
      backtest ? backtest(rows, args, services) : backtest::oxle_driver::run_oxle_backtest(rows, args, services);
  // A run that emits fewer records than were accepted has also changed history, even if each one
  // it did emit matches.
  if (diverged || seen < accepted.size()) throw OxleError(std::string(changed));
  for (const Json& record : out.added) {
    // The text gets no leading or trailing comma, so that it can be joined to the accepted text
    // later.
    if (!out.text.empty()) out.text += ',';
    out.text += canonical_json(record, CanonicalForm::Digest);
  }
  Sha256 hash;
  // Hashes the trace as one JSON list without writing the old records again: accepted "a,b" and
  // new "c" give "[a,b,c]". The comma goes in only when both sides hold text; otherwise an empty
  // side would produce invalid JSON and another hash.
  hash.update("[");
  hash.update(accepted_text);
  if (!accepted_text.empty() && !out.text.empty()) hash.update(",");
  hash.update(out.text);
  hash.update("]");
  out.hash = hash.finish_hex();
  out.result = std::move(outcome.result);
  out.meta = std::move(outcome.meta);
  return out;
}

// Any missing level gives null, so a session without a receipt or a result compares like one
// without a reference state.
Json receipt_reference_state(const Json& receipt) {
  if (!receipt.is_object()) return nullptr;
  const auto result = receipt.find("result");
  if (result == receipt.end() || !result->is_object()) return nullptr;
  const auto state = result->find("referenceState");
  return state == result->end() ? Json(nullptr) : *state;
}

// Takes the payload by value because it may add the reference state to it. The key is added only
// when the last result has one.
Json sealed_checkpoint(Json payload, const Json& last_receipt) {
  if (last_receipt.is_object()) {
    const auto result = last_receipt.find("result");
    if (result != last_receipt.end() && result->is_object() && result->contains("referenceState")) {
      payload["referenceState"] = (*result)["referenceState"];
    }
  }
  Json out = Json::object();
  // The digest has to follow the addition above and precede the move below, or it would not cover
  // the payload that is stored.
  out["sha256"] = digest(payload);
  out["payload"] = std::move(payload);
  return out;
}

// Missing keys make `at` throw a JSON exception, which the restore functions turn into their
// general message. The words let both session kinds share these checks under their own texts.
Json opened_checkpoint(const Json& checkpoint, std::string_view profile, const CheckpointWords& words) {
  Json payload = checkpoint.at("payload");
  const Json& sha = checkpoint.at("sha256");
  // The checksum is compared before any field of the payload is interpreted.
  if (!sha.is_string() || sha.get<std::string>() != digest(payload)) throw OxleError(std::string(words.checksum));
  const std::optional<std::int64_t> schema = whole(payload.at("schema"));
  // Requiring a Boolean `finished` here is what lets the restore functions read it as bool
  // directly.
  if (!schema || *schema != 1 || !payload.at("finished").is_boolean() || payload.at("profile") != Json(profile)) {
    throw OxleError(std::string(words.schema));
  }
  // Restoring recomputes the trace, which is meaningful only on the engine that produced it, so
  // the stored identity must equal the running one.
  if (!same(payload.at("engine"), oxle::engine_identity())) throw OxleError(std::string(words.engine));
  return payload;
}

void check_reference_state(const Json& payload, const Json& last_receipt, const CheckpointWords& words) {
  // An absent key reads as null and so matches a receipt without a reference state, the case in
  // which sealed_checkpoint leaves the key out.
  const Json stored = payload.contains("referenceState") ? payload["referenceState"] : Json();
  if (!same(receipt_reference_state(last_receipt), stored)) throw OxleError(std::string(words.reference));
}

// Moves the records out of the evaluation, so it may be applied only once to each. The comma
// follows the same rule as in the hash, which keeps the text equal to the joined records.
void extend(Json& trace, std::string& text, Evaluation& e) {
  for (Json& record : e.added) trace.push_back(std::move(record));
  if (!text.empty() && !e.text.empty()) text += ',';
  text += e.text;
}

// Result and meta are moved, while events and hash are copied, because accept still needs those
// two from the same evaluation.
Json AcceptedTrace::receipt(std::string_view profile, std::int64_t seq, std::string_view status, Evaluation& e) {
  Json r = Json::object();
  r["profile"] = profile;
  r["sequence"] = seq;
  r["status"] = status;
  r["result"] = std::move(e.result);
  r["meta"] = std::move(e.meta);
  r["events"] = e.added;
  r["traceHash"] = e.hash;
  return r;
}

// Makes an evaluation part of the session. It comes after receipt, as it leaves `e` without its
// records and hash; the event and receipt kept here are what a retry is checked against and
// answered with.
void AcceptedTrace::accept(Evaluation& e, std::int64_t seq, Json event, const Json& receipt) {
  extend(trace, trace_text, e);
  trace_hash = std::move(e.hash);
  sequence = seq;
  last_event = std::move(event);
  last_receipt = receipt;
}

}  // namespace broker_detail

using broker_detail::whole;

namespace {

constexpr std::string_view TRACE_CHANGED =
    "Accepted broker trace changed during reconstruction; session retained unchanged.";
constexpr std::string_view INVALID_CHECKPOINT = "Invalid broker checkpoint.";
constexpr broker_detail::CheckpointWords BROKER_CHECKPOINT{
    "Broker checkpoint checksum mismatch.", "Unsupported broker checkpoint schema/profile.",
    "Broker checkpoint engine mismatch.", "Broker checkpoint reference graph mismatch."};

bool broker_replay_finite_number(const Json& v) {
  if (v.is_number_integer()) return true;
  return v.is_number_float() && std::isfinite(v.get<double>());
}

double as_double(const Json& v) { return v.get<double>(); }

// Inclusive allows the bound itself and Exclusive does not; with None the number beside it is
// ignored. Thus maintenance_margin_pct may be 0 but must stay below 1.
enum class Bound { None, Inclusive, Exclusive };

// `optional` lets a null or absent field skip all its checks; a required field that is absent
// reads as null and fails as non-numeric.
struct NumericRule {
  std::string_view name;
  bool optional;
  Bound lower_kind;
  double lower;
  Bound upper_kind;
  double upper;
};

// The numeric fields in the order they are checked.
constexpr NumericRule NUMERIC_RULES[] = {
    {"initial_capital", false, Bound::Exclusive, 0.0, Bound::None, 0.0},
    {"commission_pct", false, Bound::Inclusive, 0.0, Bound::None, 0.0},
    {"slippage_pct", false, Bound::Inclusive, 0.0, Bound::None, 0.0},
    {"size_value", false, Bound::Inclusive, 0.0, Bound::None, 0.0},
    {"commission_cash_per_order", true, Bound::Inclusive, 0.0, Bound::None, 0.0},
    {"max_leverage", true, Bound::Exclusive, 0.0, Bound::None, 0.0},
    {"maintenance_margin_pct", true, Bound::Inclusive, 0.0, Bound::Exclusive, 1.0},
    {"tp_pct", true, Bound::Inclusive, 0.0, Bound::None, 0.0},
    {"sl_pct", true, Bound::Inclusive, 0.0, Bound::None, 0.0},
    {"long_tp_pct", true, Bound::Inclusive, 0.0, Bound::None, 0.0},
    {"long_sl_pct", true, Bound::Inclusive, 0.0, Bound::None, 0.0},
    {"short_tp_pct", true, Bound::Inclusive, 0.0, Bound::None, 0.0},
    {"short_sl_pct", true, Bound::Inclusive, 0.0, Bound::None, 0.0},
    {"fee_discount_pct", false, Bound::Inclusive, 0.0, Bound::Inclusive, 100.0},
    {"funding_rate_per_bar", false, Bound::None, 0.0, Bound::None, 0.0},
};

// An initializer_list does not own its strings, so the rules are built directly in a static table,
// whose backing arrays live as long as the table.
struct ChoiceRule {
  std::string_view name;
  std::initializer_list<std::string_view> allowed;
};

// A field of the map; the two defaulted fields read as their defaults when absent.
const Json& field_of(const Json& fields, std::string_view name) {
  // The fallbacks are static because the function returns a reference. They stand in only for an
  // absent key: a key that is present but null is returned as null.
  static const Json null_value;
  static const Json funding_default = 0.0;
  static const Json basis_default = "cash";
  const auto it = fields.find(std::string(name));
  if (it != fields.end()) return *it;
  if (name == "funding_rate_per_bar") return funding_default;
  if (name == "size_basis") return basis_default;
  return null_value;
}

// Whether a number is below (above) a bound, compared exactly for integers.
bool below(const Json& v, double bound, bool exclusive) {
  const double d = as_double(v);
  return exclusive ? d <= bound : d < bound;
}
bool above(const Json& v, double bound, bool exclusive) {
  const double d = as_double(v);
  return exclusive ? d >= bound : d > bound;
}

// False for null, false, zero, and empty strings, lists and objects; the string "0" is true.
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  // An integer too large for signed 64 bits gives no value from whole, and the fallback of 1 makes
  // it count as nonzero.
  if (v.is_number_integer()) return whole(v).value_or(1) != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

// A number with a whole value in the 64-bit range (an integral float counts).
std::optional<std::int64_t> broker_replay_integral(const Json& v) {
  // Trying the integer form first keeps integers above 2^53 exact; through a double they could
  // lose their last digits.
  if (const std::optional<std::int64_t> w = whole(v)) return w;
  if (!v.is_number_float()) return std::nullopt;
  const double d = v.get<double>();
  if (!std::isfinite(d) || std::floor(d) != d || d < -9.2e18 || d > 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

oxle::OxleProgram parse_strategy(const Json& strategy) {
  const auto code = strategy.find("code");
  // A strategy without code is parsed as empty text, which leaves the verdict to the parser.
  const Json source = code == strategy.end() ? Json("") : *code;
  oxle::ParseOxleOptions options;
  // Must outlive the branch below, since the options hold only a pointer to it during the parse.
  std::optional<oxle::Value> libraries;
  const auto libs = strategy.find("libraries");
  if (libs != strategy.end() && !libs->is_null()) {
    libraries = oxle::value_from_json(*libs);
    options.libraries = &*libraries;
  }
  return oxle::parse_oxle_value(oxle::value_from_json(source), options);
}

Json bar_event(const Json& row) {
  Json event = Json::object();
  event["kind"] = "bar";
  event["row"] = row;
  return event;
}

Json finish_event() {
  Json event = Json::object();
  event["kind"] = "finish";
  return event;
}

}  // namespace

// Checks stop at the first failure, in a fixed order: numbers, flags, entry count, choices. Keys
// outside these rules are not looked at. The argument itself is returned so that a call can be
// chained.
const Json& validate_broker_config(const Json& fields) {
  if (!fields.is_object()) throw OxleError("Broker replay requires BacktestConfig.");
  for (const NumericRule& rule : NUMERIC_RULES) {
    const Json& v = field_of(fields, rule.name);
    if (rule.optional && v.is_null()) continue;
    const std::string name(rule.name);
    if (!broker_replay_finite_number(v)) throw OxleError("Broker config " + name + " must be finite numeric.");
    if (rule.lower_kind != Bound::None && below(v, rule.lower, rule.lower_kind == Bound::Exclusive)) {
      throw OxleError("Broker config " + name + " is below its allowed range.");
    }
    if (rule.upper_kind != Bound::None && above(v, rule.upper, rule.upper_kind == Bound::Exclusive)) {
      throw OxleError("Broker config " + name + " is above its allowed range.");
    }
  }
  for (std::string_view flag : {"pyramiding_enabled", "reverse_enabled", "hedging_enabled"}) {
    if (!field_of(fields, flag).is_boolean()) {
      throw OxleError("Broker config " + std::string(flag) + " must be Boolean.");
    }
  }
  // Only a true integer passes: 3 is accepted, 3.0 is not, and neither are 0 or 21.
  const std::optional<std::int64_t> entries = whole(field_of(fields, "pyramiding_max_entries"));
  if (!entries || *entries < 1 || *entries > 20) {
    throw OxleError("Broker pyramiding_max_entries must be integer1..20.");
  }
  static const ChoiceRule choices[] = {
      {"size_type", {"fixed_quote", "percent_equity", "fixed_base"}},
      {"stop_tp_policy", {"sl_first", "tp_first", "worst_case"}},
      {"tp_gap_policy", {"limit", "open", "best"}},
      {"execution_model", {"next_open", "same_close"}},
      {"size_basis", {"cash", "equity"}},
  };
  for (const ChoiceRule& rule : choices) {
    // An absent size_basis arrives here as "cash" and passes; the other choices have no default
    // and fail when absent.
    const Json& v = field_of(fields, rule.name);
    bool ok = false;
    if (v.is_string()) {
      for (std::string_view allowed : rule.allowed) ok = ok || v.get_ref<const std::string&>() == allowed;
    }
    if (!ok) throw OxleError("Invalid broker config " + std::string(rule.name) + ".");
  }
  return fields;
}

const BacktestConfig& validate_broker_config(const BacktestConfig& cfg) {
  // Converted to its field map first, so that both overloads apply the same rules.
  const Json fields = cfg.config_dict();
  validate_broker_config(fields);
  return cfg;
}

// Returns a new row with the six checked fields and final; other keys of the input are dropped.
// Prices and volume keep their number type.
Json closed_row(const Json& bar, std::int64_t interval_ms) {
  // Only the Boolean true counts as final; 1 or "true" is refused.
  if (!bar.is_object() || !bar.contains("final") || bar["final"] != Json(true)) {
    throw OxleError(
        "Broker bar events require explicit final:true; use the recorded-observation profile for intrabar simulation.");
  }
  const auto partial = bar.find("partial");
  const auto complete = bar.find("complete");
  // The two flags are read differently: any truthy `partial` refuses the bar, but `complete` does
  // so only when it is exactly false, so an absent or null one passes.
  if ((partial != bar.end() && truthy(*partial)) || (complete != bar.end() && *complete == Json(false))) {
    throw OxleError("Incomplete historical bars cannot enter broker replay.");
  }
  Json row = Json::object();
  for (const char* key : {"time", "open", "high", "low", "close", "volume"}) {
    const auto it = bar.find(key);
    const Json v = it == bar.end() ? Json() : *it;
    if (!broker_replay_finite_number(v)) throw OxleError("Broker OHLCV fields must be finite numbers.");
    row[key] = v;
  }
  const std::optional<std::int64_t> time = broker_replay_integral(row["time"]);
  // The interval is tested before the remainder is taken, so a zero interval cannot cause a
  // division by zero. At 60000, a time of 120000 passes and 120001 fails.
  if (!time || *time < 0 || interval_ms <= 0 || *time % interval_ms != 0) {
    throw OxleError("Broker bars require aligned nonnegative millisecond timestamps.");
  }
  const double open = as_double(row["open"]), high = as_double(row["high"]), low = as_double(row["low"]),
               close = as_double(row["close"]), volume = as_double(row["volume"]);
  // For an open of 10 and a close of 12, the low may be at most 10 and the high at least 12. Equal
  // prices are allowed, and a positive low makes the other prices positive too.
  if (low <= 0.0 || low > std::min(open, close) || high < std::max(open, close) || volume < 0.0) {
    throw OxleError("Invalid broker OHLCV geometry.");
  }
  // A time given as 60000.0 becomes the integer 60000, so that rows compare and hash alike and
  // later reads as a 64-bit integer hold.
  row["time"] = *time;
  row["final"] = true;
  return row;
}

// Adds the inputs of the runs to the accepted trace in the base. `rows` holds normalized bars that
// follow one another without gaps.
struct OxleBrokerReplay::State : broker_detail::AcceptedTrace {
  explicit State(BacktestConfig config) : cfg(std::move(config)) {}
  Json strategy;
  BacktestConfig cfg;
  std::int64_t timeframe_ms = 0;
  std::int64_t max_bars = MAX_BROKER_BARS;
  Json engine;
  Json rows = Json::array();
  bool finished = false;
  BrokerBacktest backtest;

  OxleRunServices services() const {
    OxleRunServices out;
    // The identity is copied into the lambda, so the services stay usable on their own and each
    // run reports the identity taken at construction.
    out.engine_identity = [engine = engine] { return engine; };
    return out;
  }

  Json receipt(std::int64_t seq, std::string_view status, broker_detail::Evaluation& e) const {
    return AcceptedTrace::receipt(BROKER_PROFILE, seq, status, e);
  }
};

OxleBrokerReplay::OxleBrokerReplay(std::unique_ptr<State> state) : s_(std::move(state)) {}
// Defined here, where State is complete, because unique_ptr needs the full type to delete it; the
// header only declares it.
OxleBrokerReplay::~OxleBrokerReplay() = default;
OxleBrokerReplay::OxleBrokerReplay(OxleBrokerReplay&&) noexcept = default;
OxleBrokerReplay& OxleBrokerReplay::operator=(OxleBrokerReplay&&) noexcept = default;

// Works on a copy of the strategy and fills State after the last check.
OxleBrokerReplay::OxleBrokerReplay(const Json& strategy, const BacktestConfig& cfg, const Json& timeframe_ms,
                                   const BrokerReplayOptions& options)
    : s_(std::make_unique<State>(cfg)) {
  const std::optional<std::int64_t> tf = whole(timeframe_ms);
  if (!tf || *tf < MIN_BROKER_TIMEFRAME_MS) {
    throw OxleError("Broker replay timeframe must be integer milliseconds >=60000.");
  }
  const std::optional<std::int64_t> max_bars = whole(options.max_bars);
  if (!max_bars || *max_bars < 2 || *max_bars > MAX_BROKER_BARS) {
    throw OxleError("Broker replay max_bars must be 2.." + std::to_string(MAX_BROKER_BARS) + ".");
  }
  if (!strategy.is_object()) throw OxleError("Broker strategy must be an object.");
  Json copy = strategy;
  const auto refs = copy.find("streamContextRefs");
  if (refs != copy.end() && truthy(*refs)) {
    // Copied before the erase, which removes the element that the iterator refers to.
    const Json references = *refs;
    copy.erase("streamContextRefs");
    const auto inline_it = copy.find("streamCandles");
    // Inline contexts may be absent or null; both reach the merger as an empty object.
    const Json inline_contexts = inline_it == copy.end() || inline_it->is_null() ? Json::object() : *inline_it;
    // References cannot be resolved without a merger. This raises a different error type from the
    // input checks, so a caller can tell the two apart.
    if (!options.merge_context_refs) throw UnavailableError("Saved Oxle contexts are not available");
    copy["streamCandles"] = options.merge_context_refs(inline_contexts, references);
  }
  const oxle::OxleProgram program = parse_strategy(copy);
  if (program.kind != "strategy") throw OxleError("Broker replay requires a strategy script.");
  validate_broker_config(cfg);
  // Needs the parsed program as well as the config, so it can only follow the parse.
  quantity::validate_program(cfg.config_dict(), program);
  s_->strategy = std::move(copy);
  s_->timeframe_ms = *tf;
  s_->max_bars = *max_bars;
  s_->engine = oxle::engine_identity();
  s_->backtest = options.backtest;
}

Json OxleBrokerReplay::push(const Json& bar, const Json& sequence, const ReplayControl& control) {
  State& s = *s_;
  const std::optional<std::int64_t> seq = whole(sequence);
  if (!seq || *seq < 0) throw OxleError("Broker sequence must be a nonnegative integer.");
  // The bar is checked before the retry test, so even a repeated number needs a valid closed bar.
  const Json row = closed_row(bar, s.timeframe_ms);
  const Json event = bar_event(row);
  if (*seq == s.sequence) {
    // The comparison uses the normalized row, so a retry that differs only in dropped keys still
    // matches, while a price of 1 in place of 1.0 conflicts.
    if (!broker_detail::same(event, s.last_event)) throw OxleError("Conflicting broker retry.");
    return s.last_receipt;
  }
  if (s.finished) throw OxleError("Broker replay is finished; create a new session.");
  // Only going back is refused. After sequence 4, a bar numbered 9 is taken and one numbered 3 is
  // not; the bars themselves must still follow one another in time.
  if (*seq < s.sequence) throw OxleError("Out-of-order broker sequence.");
  if (!s.rows.empty() &&
      row["time"].get<std::int64_t>() != s.rows.back()["time"].get<std::int64_t>() + s.timeframe_ms) {
    throw OxleError("Broker replay requires contiguous closed bars; no fabricated gaps.");
  }
  // A full history refuses new bars instead of dropping old ones, since each run starts from the
  // first row.
  if (static_cast<std::int64_t>(s.rows.size()) >= s.max_bars) {
    throw OxleError("Broker replay history bound reached; no history eviction.");
  }
  // The new bar joins the rows for the run and leaves them again unless it is accepted.
  s.rows.push_back(row);
  broker_detail::Evaluation e;
  try {
    e = broker_detail::evaluate(s.backtest, s.rows, s.cfg, s.strategy, false, std::nullopt, s.services(), control,
                                s.trace, s.trace_text, TRACE_CHANGED);
  } catch (...) {
    // Up to this point the row list is the only part of the session that has changed, so removing
    // the last row restores it fully before the error goes on.
    s.rows.erase(s.rows.size() - 1);
    throw;
  }
  // The first bar is accepted with a null result and no events, because evaluate does not run a
  // backtest on a single row.
  const std::string_view status = s.rows.size() < 2 ? "awaiting-two-bars" : "ready";
  Json receipt = s.receipt(*seq, status, e);
  s.accept(e, *seq, event, receipt);
  return receipt;
}

Json OxleBrokerReplay::finish(const Json& sequence, const ReplayControl& control) {
  State& s = *s_;
  const std::optional<std::int64_t> seq = whole(sequence);
  if (!seq || *seq < 0) throw OxleError("Invalid finish sequence.");
  const Json event = finish_event();
  // Comes before the finished test so that a repeated finish gets its receipt again instead of an
  // error.
  if (*seq == s.sequence && broker_detail::same(s.last_event, event)) return s.last_receipt;
  if (*seq <= s.sequence || s.finished) throw OxleError("Finished or out-of-order broker event.");
  // evaluate would return quietly without a run for fewer rows, and the session would then be
  // finished without a result.
  if (s.rows.size() < 2) throw OxleError("Need two bars before finishing broker replay.");
  broker_detail::Evaluation e = broker_detail::evaluate(s.backtest, s.rows, s.cfg, s.strategy, true, std::nullopt,
                                                        s.services(), control, s.trace, s.trace_text, TRACE_CHANGED);
  Json receipt = s.receipt(*seq, "finished", e);
  s.accept(e, *seq, event, receipt);
  s.finished = true;
  return receipt;
}

// Stores bars, settings and the last event, but of the trace only its hash, which restore uses to
// check the trace it recomputes.
Json OxleBrokerReplay::checkpoint() const {
  const State& s = *s_;
  Json payload = Json::object();
  payload["schema"] = 1;
  payload["profile"] = BROKER_PROFILE;
  payload["engine"] = s.engine;
  payload["strategy"] = s.strategy;
  payload["config"] = s.cfg.config_dict();
  payload["timeframeMs"] = s.timeframe_ms;
  payload["maxBars"] = s.max_bars;
  payload["rows"] = s.rows;
  payload["sequence"] = s.sequence;
  payload["lastEvent"] = s.last_event;
  payload["finished"] = s.finished;
  payload["traceHash"] = s.trace_hash;
  return broker_detail::sealed_checkpoint(std::move(payload), s.last_receipt);
}

OxleBrokerReplay OxleBrokerReplay::restore(const Json& checkpoint, const BrokerRestoreOptions& options) {
  try {
    const Json payload = broker_detail::opened_checkpoint(checkpoint, BROKER_PROFILE, BROKER_CHECKPOINT);
    const BacktestConfig cfg = BacktestConfig::from_mapping(payload.at("config"));
    BrokerReplayOptions build;
    // Passed on as raw JSON, so the constructor applies its own integer and range checks to the
    // stored value.
    build.max_bars = payload.at("maxBars");
    build.backtest = options.backtest;
    OxleBrokerReplay session(payload.at("strategy"), cfg, payload.at("timeframeMs"), build);
    State& s = *session.s_;
    const Json& rows = payload.at("rows");
    if (!rows.is_array() || static_cast<std::int64_t>(rows.size()) > s.max_bars) {
      throw OxleError("Broker checkpoint history bound exceeded.");
    }
    // All rows are normalized and checked for gaps before the first run, since the head below goes
    // to evaluate directly and bypasses the checks in push.
    Json closed = Json::array();
    for (const Json& bar : rows) {
      Json row = closed_row(bar, s.timeframe_ms);
      if (!closed.empty() &&
          row["time"].get<std::int64_t>() != closed.back()["time"].get<std::int64_t>() + s.timeframe_ms) {
        throw OxleError("Broker checkpoint bars are not contiguous.");
      }
      closed.push_back(std::move(row));
    }
    const bool finished = payload.at("finished").get<bool>();
    const auto n = static_cast<std::int64_t>(closed.size());
    if (n > 0) {
      Json head = closed;
      head.erase(head.size() - 1);
      // The head is run once against an empty trace, so all its records count as new. An empty or
      // one-bar head needs no special case, because evaluate returns early for it.
      broker_detail::Evaluation e =
          broker_detail::evaluate(s.backtest, head, s.cfg, s.strategy, false, std::nullopt, s.services(),
                                  options.control, Json::array(), std::string(), TRACE_CHANGED);
      s.rows = std::move(head);
      broker_detail::extend(s.trace, s.trace_text, e);
      s.trace_hash = std::move(e.hash);
      // For three bars the head holds two, the sequence is set to 1 and the last bar is pushed as
      // 2, which rebuilds the last event and receipt.
      s.sequence = n - 2;
      session.push(closed[closed.size() - 1], n - 1, options.control);
    }
    if (finished) session.finish(n, options.control);
    if (payload.at("traceHash") != Json(s.trace_hash)) throw OxleError("Broker checkpoint trace mismatch.");
    broker_detail::check_reference_state(payload, s.last_receipt, BROKER_CHECKPOINT);
    const std::optional<std::int64_t> stored_sequence = whole(payload.at("sequence"));
    // The stored number may exceed the rebuilt one because push allows jumps. It cannot be lower:
    // three bars need at least 2, or 3 once finished.
    if (!stored_sequence || *stored_sequence < n - 1 + (finished ? 1 : 0)) {
      throw OxleError("Invalid broker checkpoint sequence.");
    }
    if (!broker_detail::same(payload.at("lastEvent"), s.last_event))
      throw OxleError("Broker checkpoint last event mismatch.");
    // The rebuilt numbers count bars from 0, so the stored number is put back here and in the
    // receipt. A retry under the caller's own number then still matches.
    s.sequence = *stored_sequence;
    if (s.last_receipt.is_object()) s.last_receipt["sequence"] = *stored_sequence;
    return session;
  } catch (const OxleError&) {
    throw;
  } catch (const std::exception&) {
    throw OxleError(std::string(INVALID_CHECKPOINT));
  }
}

std::int64_t OxleBrokerReplay::sequence() const noexcept { return s_->sequence; }
const BacktestConfig& OxleBrokerReplay::config() const noexcept { return s_->cfg; }
// This is the merged copy, not the caller's object. The recorded-print session takes its strategy,
// engine and timeframe from these accessors.
const Json& OxleBrokerReplay::strategy() const noexcept { return s_->strategy; }
const Json& OxleBrokerReplay::engine() const noexcept { return s_->engine; }
std::int64_t OxleBrokerReplay::timeframe_ms() const noexcept { return s_->timeframe_ms; }
const Json& OxleBrokerReplay::rows() const noexcept { return s_->rows; }
const Json& OxleBrokerReplay::trace() const noexcept { return s_->trace; }
bool OxleBrokerReplay::finished() const noexcept { return s_->finished; }
const Json& OxleBrokerReplay::last_receipt() const noexcept { return s_->last_receipt; }

}  // namespace vexlo::replay
