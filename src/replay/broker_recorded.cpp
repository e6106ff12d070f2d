/*
 * Replays recorded trade prints by folding them into bars and re-running the backtest over the
 * seed and the prints accepted so far. RecordedSteps does the folding and the checks; walk_steps
 * runs it once up front to check the input and bound the cost, and the factory hands the same walk
 * to the driver. The session keeps its inputs and accepted trace in State, whose evaluate refuses
 * a run that alters events already accepted. push and finish build a receipt from the evaluation
 * and only then accept it, so a failed run leaves the session as it was. restore repeats the runs
 * from a checkpoint's inputs and compares the outcome.
 */
#include "replay/broker_recorded.h"

#include <cmath>
#include <utility>

#include "common/canonical.h"
#include "common/quantity_policy.h"
#include "oxle/check/reference_validation.h"
#include "oxle/core/errors.h"
#include "oxle/core/value.h"
#include "oxle/engine_identity.h"
#include "oxle/parse_oxle.h"

namespace vexlo::replay {

using backtest::BacktestConfig;
using backtest::oxle_driver::OxleRunServices;
using backtest::oxle_driver::RecordedRun;
using backtest::oxle_driver::RecordedStep;
using broker_detail::whole;
using oxle::OxleError;

namespace {

constexpr std::string_view EVENTS_CHANGED = "Previously accepted recorded broker events changed.";
constexpr std::string_view TIMES_UNORDERED = "Recorded event and receipt times must be ordered integer milliseconds.";
constexpr std::string_view PROVENANCE_REQUIRED = "Explicit recorded-trades source provenance is required.";
// The texts are matched to the struct by position: checksum, schema, engine, reference. Swapping
// two would compile and report the wrong cause.
constexpr broker_detail::CheckpointWords RECORDED_CHECKPOINT{
    "Recorded checkpoint checksum mismatch.", "Unsupported recorded checkpoint schema/profile.",
    "Recorded checkpoint engine mismatch.", "Recorded checkpoint reference graph mismatch."};

// Booleans, strings and null pass neither test. Integers need no finiteness check, and their
// 64-bit range is tested by whole or integral where it matters.
bool finite_number(const Json& v) {
  if (v.is_number_integer()) return true;
  return v.is_number_float() && std::isfinite(v.get<double>());
}

// A finite number with a whole value in the 64-bit range.
std::optional<std::int64_t> integral(const Json& v) {
  // An integer outside the signed 64-bit range gives nothing here and then fails the float test,
  // so it is refused rather than rounded.
  if (const std::optional<std::int64_t> w = whole(v)) return w;
  if (!v.is_number_float()) return std::nullopt;
  const double d = v.get<double>();
  // 1000.0 gives 1000 and 1000.5 gives nothing. The limit of 9.2e18 lies just inside the signed
  // 64-bit maximum of about 9.223e18, which keeps the cast below defined.
  if (!std::isfinite(d) || std::floor(d) != d || d < -9.2e18 || d > 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

// Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx), so length limits apply
// to characters: a two-byte accented letter counts as 1.
std::size_t code_points(const std::string& text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0U) != 0x80U ? 1 : 0;
  return n;
}

// The floor of a time to a multiple of the interval (times are never negative here).
std::int64_t bar_open(std::int64_t time, std::int64_t interval) { return time - time % interval; }

}  // namespace

RecordedSteps::RecordedSteps(const Json& seed, const Json& observations, std::int64_t interval_ms, bool snapshots)
    : seed_(seed), observations_(observations), interval_ms_(interval_ms), snapshots_(snapshots) {}

// The owned values are declared before the references and so are initialized first; the references
// then point into this same object. A member-wise copy would point at the source object, which is
// why copying is deleted.
RecordedSteps::RecordedSteps(Json&& seed, Json&& observations, std::int64_t interval_ms, bool snapshots)
    : owned_seed_(std::move(seed)),
      owned_observations_(std::move(observations)),
      seed_(owned_seed_),
      observations_(owned_observations_),
      interval_ms_(interval_ms),
      snapshots_(snapshots) {}

// Runs on the first next() call, so seed errors surface there and not in the constructor. It runs
// even when there are no observations, which lets a caller check a seed alone.
void RecordedSteps::start() {
  started_ = true;
  if (!seed_.is_array()) throw OxleError("Recorded broker requires at least two closed warmup bars.");
  // closed_row also normalizes each bar: only the known fields are kept and the time becomes an
  // integer, which the get calls below rely on.
  for (const Json& bar : seed_) bars_.push_back(closed_row(bar, interval_ms_));
  if (bars_.size() < 2) throw OxleError("Recorded broker requires at least two closed warmup bars.");
  for (std::size_t i = 1; i < bars_.size(); ++i) {
    // With an interval of 60000, a bar at 120000 must be followed by one at 180000; a gap, a
    // duplicate or a reversed pair fails.
    if (bars_[i]["time"].get<std::int64_t>() != bars_[i - 1]["time"].get<std::int64_t>() + interval_ms_) {
      throw OxleError("Warmup bars must be contiguous.");
    }
  }
  if (!observations_.is_array() || static_cast<std::int64_t>(observations_.size()) > MAX_OBSERVATIONS) {
    throw OxleError("Recorded observation limit exceeded.");
  }
}

// Every check comes before the first change to the bars, ids, previous times or cursor, so a
// refused observation is not half applied. The end of the list gives an empty optional.
std::optional<RecordedStep> RecordedSteps::next() {
  if (!started_) start();
  if (next_ >= observations_.size()) return std::nullopt;
  const Json& obs = observations_[next_];
  static constexpr const char* KEYS[] = {"id", "time", "observedAt", "price", "volume", "final"};
  // Six members together with the six required keys being present means that no extra key can slip
  // in.
  bool shaped = obs.is_object() && obs.size() == 6;
  for (const char* key : KEYS) shaped = shaped && obs.contains(key);
  if (!shaped) throw OxleError("Recorded observations require exactly id,time,observedAt,price,volume,final.");
  const Json& id = obs["id"];
  // An id holds 1 to 160 characters and may occur once in a walk; ids_ gains it only after the
  // observation has been folded in.
  if (!id.is_string() || id.get_ref<const std::string&>().empty() ||
      code_points(id.get_ref<const std::string&>()) > 160 || ids_.contains(id.get<std::string>())) {
    throw OxleError("Recorded observation IDs must be unique nonempty strings.");
  }
  if (!obs["final"].is_boolean()) throw OxleError("Recorded finality must be explicit Boolean.");
  for (const char* key : {"time", "observedAt", "price", "volume"}) {
    if (!finite_number(obs[key])) throw OxleError("Recorded fields must be finite numbers.");
  }
  const std::optional<std::int64_t> time = integral(obs["time"]);
  const std::optional<std::int64_t> observed = integral(obs["observedAt"]);
  // Equal times are allowed, so several prints may share a millisecond. Receipt may not precede
  // the print's own time or the previous receipt. Both previous values start at -1 and therefore
  // do not restrict the first print.
  if (!time || !observed || *time < 0 || *time < previous_time_ || *observed < std::max(*time, previous_observed_)) {
    throw OxleError(std::string(TIMES_UNORDERED));
  }
  const double price = obs["price"].get<double>();
  const double volume = obs["volume"].get<double>();
  if (price <= 0.0 || volume < 0.0) throw OxleError("Recorded price/volume is invalid.");
  const bool final = obs["final"].get<bool>();
  // With an interval of 60000, a print at 125000 belongs to the bar that opens at 120000 and
  // closes at 180000.
  const std::int64_t open_time = bar_open(*time, interval_ms_);
  const std::int64_t close_time = open_time + interval_ms_;
  // Together with the next check this ties the flag to the receipt time: for a close at 180000, a
  // print received at 179999 must be non-final and one received at 180000 must be final.
  if (final && *observed < close_time) throw OxleError("A final bar cannot be known before its close.");
  if (!final && *observed >= close_time) {
    throw OxleError("Late forming observation requires an explicit resynchronization.");
  }
  Json& last = bars_.back();
  const bool last_final = last["final"] == Json(true);
  if (last_final) {
    // After a final bar, which the last seed bar is too, the print must open the very next
    // interval. An interval without prints cannot be skipped.
    if (open_time != last["time"].get<std::int64_t>() + interval_ms_) {
      throw OxleError("Recorded observations must begin the next contiguous bar.");
    }
    Json bar = Json::object();
    // The print's own JSON values are copied, so an integer price stays an integer in the bar.
    bar["time"] = open_time;
    bar["open"] = obs["price"];
    bar["high"] = obs["price"];
    bar["low"] = obs["price"];
    bar["close"] = obs["price"];
    bar["volume"] = obs["volume"];
    bar["final"] = final;
    bars_.push_back(std::move(bar));
  } else {
    // While a bar is forming, prints must stay inside it. It has to be closed by a print marked
    // final before the next interval may begin.
    if (open_time != last["time"].get<std::int64_t>()) {
      throw OxleError("Missing finality before the next recorded bar.");
    }
    Json bar = Json::object();
    bar["time"] = open_time;
    bar["open"] = last["open"];
    // The comparison uses doubles, but the winning JSON value is stored unchanged, again keeping
    // its number type. The open is carried over from the first print of the bar.
    bar["high"] = price > last["high"].get<double>() ? obs["price"] : last["high"];
    bar["low"] = price < last["low"].get<double>() ? obs["price"] : last["low"];
    bar["close"] = obs["price"];
    const Json& before = last["volume"];
    const Json& added = obs["volume"];
    // Volumes add up as integers only when both are integers: 2 and 3 give 5, while 2 and 0.5 give
    // the double 2.5.
    if (before.is_number_integer() && added.is_number_integer() && whole(before) && whole(added)) {
      bar["volume"] = *whole(before) + *whole(added);
    } else {
      bar["volume"] = before.get<double>() + added.get<double>();
    }
    bar["final"] = final;
    last = std::move(bar);
  }
  // Looked up again because push_back may have moved the element that `last` refers to.
  Json& current = bars_.back();
  // Only a forming bar carries its receipt time. The bar is rebuilt as a new object for each
  // print, so the final form has no observedAt left from an earlier one.
  if (!final) current["observedAt"] = *observed;
  ids_.insert(id.get<std::string>());
  previous_time_ = *time;
  previous_observed_ = *observed;
  ++next_;
  RecordedStep step;
  // The index is that of the bar, not of the print: after a seed of two bars, each print of the
  // first new bar gives 2.
  step.index = static_cast<std::int64_t>(bars_.size()) - 1;
  step.bar = current;
  step.observation = obs;
  // Downstream, `time` means when the print was received, since nothing could act on it earlier;
  // the trade's own time moves to exchangeTime.
  step.observation["time"] = *observed;
  step.observation["exchangeTime"] = *time;
  // This copies the whole list for each step, the cost that snapshots=false avoids.
  if (snapshots_) step.bars = bars_;
  return step;
}

// Moves both lists into the owning constructor, so the returned walk does not depend on the
// caller's values.
std::unique_ptr<RecordedSteps> recorded_steps(Json seed, Json observations, std::int64_t interval_ms) {
  return std::make_unique<RecordedSteps>(std::move(seed), std::move(observations), interval_ms);
}

std::unique_ptr<backtest::oxle_driver::RecordedStepSource> RecordedStepsFactory::steps(
    const RecordedRun& recorded) const {
  // The arguments are const lvalues and select the borrowing constructor, so `recorded` must
  // outlive the returned source.
  return std::make_unique<RecordedSteps>(recorded.seed, recorded.observations, recorded.interval_ms);
}

namespace {

// The result of a full walk: the summed list lengths and the bar list as it stands after the last
// print.
struct Walk {
  std::int64_t work = 0;
  Json bars;
};

Walk walk_steps(const Json& seed, const Json& observations, std::int64_t interval_ms) {
  RecordedSteps steps(seed, observations, interval_ms, false);
  Walk out;
  while (steps.next()) {
    // The sum stands for the bars looked at if each print re-reads its whole history. Two seed
    // bars and three prints in one new bar cost 3 + 3 + 3 = 9.
    out.work += static_cast<std::int64_t>(steps.bar_count());
    if (out.work > MAX_RECORDED_PREFIX_WORK) {
      throw OxleError("Recorded replay prefix-work bound exceeded before evaluation.");
    }
  }
  out.bars = steps.bars();
  return out;
}

}  // namespace

std::int64_t recorded_prefix_work(const Json& seed, const Json& observations, std::int64_t interval_ms) {
  return walk_steps(seed, observations, interval_ms).work;
}

// Adds the recorded inputs to the accepted trace, sequence, last event and last receipt kept by
// the base. `seed` holds normalized rows, and `observations` only the prints already accepted.
struct OxleRecordedBrokerReplay::State : broker_detail::AcceptedTrace {
  explicit State(BacktestConfig config) : cfg(std::move(config)) {}
  Json strategy;
  BacktestConfig cfg;
  std::int64_t timeframe_ms = 0;
  Json engine;
  Json provenance;
  Json seed = Json::array();
  Json observations = Json::array();
  bool finished = false;
  BrokerBacktest backtest;

  // The observations evaluated; the result carries the recorded identity entries.
  broker_detail::Evaluation evaluate(const Json& observations, bool finalize, const ReplayControl& control) const {
    // The parameter hides the member of the same name, so a candidate list can be tried without
    // touching the accepted one. The walk comes first: bad input or too much work is refused
    // before any backtest runs.
    const Walk walk = walk_steps(seed, observations, timeframe_ms);
    // Reached when finish is called before the first print; the seed alone is not evaluated.
    if (observations.empty()) throw OxleError("Need a recorded observation before evaluation.");
    std::optional<RecordedRun> recorded(std::in_place);
    recorded->seed = seed;
    recorded->observations = observations;
    recorded->interval_ms = timeframe_ms;
    OxleRunServices services;
    // The driver takes its steps from the same class as the walk above, so both build equal bars
    // from equal input.
    services.recorded_steps = std::make_shared<RecordedStepsFactory>();
    // The lambda holds its own copy of the identity stored at construction and does not refer back
    // to this State.
    services.engine_identity = [engine = engine] { return engine; };
    broker_detail::Evaluation e =
        broker_detail::evaluate(backtest, walk.bars, cfg, strategy, finalize, std::move(recorded), services, control,
                                trace, trace_text, EVENTS_CHANGED);
    if (!e.result.is_object()) e.result = Json::object();
    Json& identity = e.result["executionIdentity"];
    if (!identity.is_object()) identity = Json::object();
    identity["executionProfile"] = RECORDED_PROFILE;
    // The digests cover the inputs of this very run, including a print that has not been accepted
    // yet, so the result can be matched to its exact input.
    identity["observationsSha256"] = digest(observations);
    identity["seedSha256"] = digest(seed);
    identity["provenanceSha256"] = digest(provenance);
    identity["finalized"] = finalize;
    Json& contract = e.result["executionContract"];
    if (!contract.is_object()) contract = Json::object();
    contract["provenance"] = provenance;
    contract["fillTimestamp"] = "observation-receipt-time";
    return e;
  }

  Json receipt(std::int64_t seq, std::string_view status, broker_detail::Evaluation& e) const {
    return AcceptedTrace::receipt(RECORDED_PROFILE, seq, status, e);
  }

  // The receipt time of the latest accepted fill; -1 without one.
  double last_fill_time() const {
    // Scans from the newest record back and stops at the first fill with a numeric time; other
    // records and fills without one are passed over. The -1 for no fill lies below any valid print
    // time.
    for (auto it = trace.rbegin(); it != trace.rend(); ++it) {
      const auto kind = it->find("kind");
      if (kind == it->end() || *kind != Json("fill")) continue;
      const auto time = it->find("time");
      if (time != it->end() && time->is_number()) return time->get<double>();
    }
    return -1.0;
  }
};

OxleRecordedBrokerReplay::OxleRecordedBrokerReplay(std::unique_ptr<State> state) : s_(std::move(state)) {}
OxleRecordedBrokerReplay::~OxleRecordedBrokerReplay() = default;
OxleRecordedBrokerReplay::OxleRecordedBrokerReplay(OxleRecordedBrokerReplay&&) noexcept = default;
OxleRecordedBrokerReplay& OxleRecordedBrokerReplay::operator=(OxleRecordedBrokerReplay&&) noexcept = default;

// Nothing but the config reaches State until every check has passed.
OxleRecordedBrokerReplay::OxleRecordedBrokerReplay(const Json& strategy, const BacktestConfig& cfg,
                                                   const Json& timeframe_ms, const Json& seed, const Json& provenance,
                                                   const RecordedBrokerOptions& options)
    : s_(std::make_unique<State>(cfg)) {
  if (cfg->quantity_policy && cfg->quantity_policy->version() == "explicit-step-v1") {
    throw OxleError("explicit-step-v1 excludes recorded observations");
  }
  BrokerReplayOptions closed_options;
  closed_options.merge_context_refs = options.merge_context_refs;
  // A temporary closed-bar session applies the shared checks on strategy, config and timeframe,
  // and merges the context references. It never receives a bar, so no backtest needs to be handed
  // to it.
  const OxleBrokerReplay closed(strategy, cfg, timeframe_ms, closed_options);
  {
    const Json& merged = closed.strategy();
    // Declared outside the branch because the parse options keep a pointer to it, which must stay
    // valid until parsing is done.
    std::optional<oxle::Value> libraries;
    oxle::ParseOxleOptions parse_options;
    const auto libs = merged.find("libraries");
    if (libs != merged.end() && !libs->is_null()) {
      libraries = oxle::value_from_json(*libs);
      parse_options.libraries = &*libraries;
    }
    const auto code = merged.find("code");
    const oxle::OxleProgram program =
        oxle::parse_oxle_value(oxle::value_from_json(code == merged.end() ? Json("") : *code), parse_options);
    oxle::validate_recorded_reference_program(program);
  }
  // The shared config check also admits same_close, so the narrower rule has to be applied here.
  if (cfg->execution_model != "next_open") {
    throw OxleError("Recorded simulation requires next_open config; its effective timing is next-observation.");
  }
  bool shaped = provenance.is_object() && provenance.size() == 5;
  for (const char* key : {"kind", "exchange", "symbol", "market", "coverageStartMs"}) {
    shaped = shaped && provenance.contains(key);
  }
  if (!shaped || provenance["kind"] != Json("recorded-trades")) throw OxleError(std::string(PROVENANCE_REQUIRED));
  for (const char* key : {"exchange", "symbol", "market"}) {
    const Json& v = provenance[key];
    if (!v.is_string() || v.get_ref<const std::string&>().empty() ||
        code_points(v.get_ref<const std::string&>()) > 128) {
      throw OxleError("Recorded source identity is required.");
    }
  }
  // Under a quantity policy the recording must name the exact instrument of the config; a config
  // without an instrument identity is refused as well.
  if (cfg->quantity_policy) {
    const auto& identity = cfg->instrument_identity;
    if (!identity || provenance["exchange"] != Json(identity->exchange) ||
        provenance["symbol"] != Json(identity->symbol) || provenance["market"] != Json(identity->market)) {
      throw OxleError("Recorded provenance does not match quantity-policy instrument identity.");
    }
  }
  const std::int64_t tf = closed.timeframe_ms();
  Json bars = Json::array();
  if (seed.is_array()) {
    for (const Json& bar : seed) bars.push_back(closed_row(bar, tf));
  }
  // A seed that is not a list leaves `bars` empty and ends in this same error.
  if (!seed.is_array() || bars.size() < 2 || static_cast<std::int64_t>(bars.size()) > MAX_BROKER_BARS) {
    throw OxleError("Recorded warmup requires 2..100000 bars.");
  }
  // With no observations the walk only runs its seed checks, here for contiguity; the result is
  // dropped.
  walk_steps(bars, Json::array(), tf);
  const Json& coverage = provenance["coverageStartMs"];
  const std::int64_t expected = bars.back()["time"].get<std::int64_t>() + tf;
  const std::optional<std::int64_t> start = integral(coverage);
  // If the last seed bar opens at 120000 and the interval is 60000, coverage must start at 180000,
  // leaving neither gap nor overlap between seed and prints.
  if (coverage.is_boolean() || !start || *start != expected) {
    throw OxleError("Recorded coverage must begin immediately after warmup.");
  }
  s_->strategy = closed.strategy();
  s_->engine = closed.engine();
  s_->timeframe_ms = tf;
  s_->provenance = provenance;
  s_->seed = std::move(bars);
  s_->backtest = options.backtest;
}

// Takes the next print, or answers a repeat of the last one. A new print is evaluated on a copy of
// the list, and session state changes only once that has succeeded.
Json OxleRecordedBrokerReplay::push(const Json& observation, const Json& sequence, const ReplayControl& control) {
  State& s = *s_;
  const std::optional<std::int64_t> seq = whole(sequence);
  if (!seq || *seq < 0) throw OxleError("Recorded sequence must be nonnegative integer.");
  Json event = Json::object();
  event["kind"] = "observation";
  event["value"] = observation;
  // A repeated number with an identical event returns the stored receipt without a new run, so a
  // caller that lost the answer can ask again. Different content under the same number is a
  // conflict.
  if (*seq == s.sequence) {
    if (!broker_detail::same(event, s.last_event)) throw OxleError("Conflicting recorded retry.");
    return s.last_receipt;
  }
  if (s.finished || *seq != s.sequence + 1) {
    throw OxleError("Recorded sequence gap/out-of-order or finished session.");
  }
  if (observation.is_object()) {
    const auto time = observation.find("time");
    // With the last fill received at 125000, a print traded at 124999 is refused and one at 125000
    // may go on. An observation that is not an object passes by here and fails the shape check in
    // the walk.
    if (time != observation.end() && time->is_number() && time->get<double>() < s.last_fill_time()) {
      throw OxleError("Recorded print predates an accepted fill availability; explicit resynchronization required.");
    }
  }
  Json observations = s.observations;
  observations.push_back(observation);
  broker_detail::Evaluation e = s.evaluate(observations, false, control);
  // The receipt must be built before accept, which moves the new records and the hash out of the
  // evaluation.
  Json receipt = s.receipt(*seq, "ready", e);
  s.observations = std::move(observations);
  s.accept(e, *seq, std::move(event), receipt);
  return receipt;
}

Json OxleRecordedBrokerReplay::finish(const Json& sequence, const ReplayControl& control) {
  State& s = *s_;
  const std::optional<std::int64_t> seq = whole(sequence);
  if (!seq) throw OxleError("Invalid recorded finish sequence.");
  Json event = Json::object();
  event["kind"] = "finish";
  // Tested before the finished flag, since a repeated finish arrives when that flag is already
  // set.
  if (*seq == s.sequence && broker_detail::same(s.last_event, event)) return s.last_receipt;
  if (s.finished || *seq != s.sequence + 1) throw OxleError("Invalid recorded finish sequence.");
  // Runs the same observations again with finalize on. The accepted events must reappear
  // unchanged; whatever finalizing adds becomes the events of this receipt.
  broker_detail::Evaluation e = s.evaluate(s.observations, true, control);
  Json receipt = s.receipt(*seq, "finished", e);
  s.accept(e, *seq, std::move(event), receipt);
  s.finished = true;
  return receipt;
}

// Saves the inputs and the trace hash but not the trace itself, which restore recomputes.
Json OxleRecordedBrokerReplay::checkpoint() const {
  const State& s = *s_;
  Json payload = Json::object();
  payload["schema"] = 1;
  payload["profile"] = RECORDED_PROFILE;
  payload["strategy"] = s.strategy;
  payload["config"] = s.cfg.config_dict();
  payload["engine"] = s.engine;
  payload["timeframeMs"] = s.timeframe_ms;
  payload["seed"] = s.seed;
  payload["provenance"] = s.provenance;
  payload["observations"] = s.observations;
  payload["sequence"] = s.sequence;
  payload["finished"] = s.finished;
  payload["traceHash"] = s.trace_hash;
  return broker_detail::sealed_checkpoint(std::move(payload), s.last_receipt);
}

OxleRecordedBrokerReplay OxleRecordedBrokerReplay::restore(const Json& checkpoint,
                                                           const BrokerRestoreOptions& options) {
  try {
    const Json payload = broker_detail::opened_checkpoint(checkpoint, RECORDED_PROFILE, RECORDED_CHECKPOINT);
    const BacktestConfig cfg = BacktestConfig::from_mapping(payload.at("config"));
    RecordedBrokerOptions build;
    build.backtest = options.backtest;
    // The constructor repeats all its checks on the stored values. No context merger is passed, as
    // the saved strategy already has its references merged in.
    OxleRecordedBrokerReplay session(payload.at("strategy"), cfg, payload.at("timeframeMs"), payload.at("seed"),
                                     payload.at("provenance"), build);
    State& s = *session.s_;
    const Json& observations = payload.at("observations");
    if (!observations.is_array() || static_cast<std::int64_t>(observations.size()) > MAX_OBSERVATIONS) {
      throw OxleError("Recorded checkpoint observation bound exceeded.");
    }
    const auto n = static_cast<std::int64_t>(observations.size());
    if (n > 0) {
      Json head = observations;
      head.erase(head.size() - 1);
      // One run rebuilds the trace of all prints but the last. With a single print the head is
      // empty, which evaluate would refuse, so the run is skipped.
      if (!head.empty()) {
        broker_detail::Evaluation e = s.evaluate(head, false, options.control);
        broker_detail::extend(s.trace, s.trace_text, e);
        s.trace_hash = std::move(e.hash);
      }
      s.observations = std::move(head);
      // For five prints the head holds four, the sequence is set to 3 and the last print is pushed
      // as 4. Going through push rebuilds the last event and receipt, which later retries need.
      s.sequence = n - 2;
      session.push(observations[observations.size() - 1], n - 1, options.control);
    }
    if (payload.at("finished").get<bool>()) session.finish(n, options.control);
    // Sequences here have no gaps, so n prints must end at n - 1, or at n when finished, and the
    // recomputed trace must give the stored hash.
    if (payload.at("sequence") != Json(s.sequence) || payload.at("traceHash") != Json(s.trace_hash)) {
      throw OxleError("Recorded checkpoint trace/sequence mismatch.");
    }
    broker_detail::check_reference_state(payload, s.last_receipt, RECORDED_CHECKPOINT);
    return session;
  } catch (const OxleError&) {
    // Specific messages pass through unchanged; other failures, such as a missing key or a wrong
    // JSON type, get the general text below.
    throw;
  } catch (const std::exception&) {
    throw OxleError("Invalid recorded checkpoint.");
  }
}

std::int64_t OxleRecordedBrokerReplay::sequence() const noexcept { return s_->sequence; }
// The references returned here and below point into State: they end with the session, and a
// moved-from session has no State to read.
const BacktestConfig& OxleRecordedBrokerReplay::config() const noexcept { return s_->cfg; }
const Json& OxleRecordedBrokerReplay::strategy() const noexcept { return s_->strategy; }
const Json& OxleRecordedBrokerReplay::seed() const noexcept { return s_->seed; }
const Json& OxleRecordedBrokerReplay::provenance() const noexcept { return s_->provenance; }
const Json& OxleRecordedBrokerReplay::observations() const noexcept { return s_->observations; }
const Json& OxleRecordedBrokerReplay::trace() const noexcept { return s_->trace; }
bool OxleRecordedBrokerReplay::finished() const noexcept { return s_->finished; }
const Json& OxleRecordedBrokerReplay::last_receipt() const noexcept { return s_->last_receipt; }

}  // namespace vexlo::replay
