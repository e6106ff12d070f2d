/*
 * Runs a study or a historical strategy from a self-contained request and packs request, runtime
 * lock and outputs into a checksummed bundle that can later be run again and compared. A request
 * passes through validation, then a spawned worker that runs the engines under a time budget, and
 * comes back as outputs plus measurements. Outputs are hashed and compared, while measurements
 * travel beside them because timings change from run to run. Checksums rest on one canonical JSON
 * text with sorted keys, which also enforces finiteness and the size limit. Verification checks
 * the envelope, fields, checksums and runtime lock, in that order, before it starts a worker.
 */
#include "worker/capture/reproduction.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <set>
#include <vector>

#include <boost/version.hpp>

#include "backtest/config.h"
#include "common/errors.h"
#include "common/sha256.h"
#include "foundation/request_model.h"
#include "oxle/core/errors.h"
#include "worker/capture/function_profile.h"
#include "worker/host/host.h"

namespace vexlo::worker {

namespace {

using oxle::OxleError;

// The error messages in request_spec spell these limits out as digits, so a change to the code or
// candle limits needs the matching message changed too.
constexpr std::size_t MAX_CODE_CHARACTERS = 100000;
constexpr std::size_t MIN_CANDLES = 2;
constexpr std::size_t REPRODUCTION_MAX_CANDLES = 100000;
constexpr std::int64_t MIN_TIMEFRAME_MS = 60000;
// 365 days in milliseconds (365 x 86400000), which does not fit in 32 bits.
constexpr std::int64_t MAX_TIMEFRAME_MS = 31536000000;
constexpr std::size_t MAX_INPUTS = 64;
constexpr std::size_t MAX_LIBRARIES = 32;
constexpr std::size_t MAX_STREAMS = 16;
// Only the program's own functions are listed in a profile.
constexpr std::string_view PROFILED_SOURCE_ROOT = "src/";

// Stored inside the payload and so covered by the bundle's checksum: rewording it changes the
// sha256 of new bundles, even for identical runs. Verification requires the field but does not
// compare its text.
const char* const PRIVACY =
    "Only explicitly supplied source/data/inputs/libraries/config are included. No automatic credential or workspace "
    "collection. Review user-authored strings before sharing.";
// Goes into the measurements, which are not hashed, so its wording has no effect on a bundle.
const char* const SCOPE =
    "Offline evaluation only; phase timings are callback-delimited, include profiler overhead when enabled, and "
    "exclude UI/network. Cooperative budget is not a sandbox.";
const char* const BOUNDARY =
    "Spawned process with parent wall deadline and sampled RSS watchdog; not an OS privilege sandbox. See worker "
    "qualification for measured overshoot.";
const char* const QUALIFICATION =
    "Exact supplied offline artifact comparison; no independent Pine oracle or second-machine qualification implied.";

// The configuration's field names; in step with BacktestConfig.
const char* const CONFIG_FIELDS[] = {
    "initial_capital", "commission_pct", "slippage_pct", "max_leverage", "maintenance_margin_pct", "size_type",
    "size_value", "tp_pct", "sl_pct", "long_tp_pct", "long_sl_pct", "short_tp_pct", "short_sl_pct", "stop_tp_policy",
    "tp_gap_policy", "pyramiding_enabled", "pyramiding_max_entries", "reverse_enabled", "hedging_enabled",
    "fee_discount_pct", "execution_model", "funding_rate_per_bar", "size_basis", "quantity_policy",
    "instrument_identity", "arithmetic_profile", "commission_cash_per_order"};

// Seconds on a monotonic clock with an arbitrary origin: only differences mean anything, and
// changes to the system time cannot stretch or shorten the budget.
double reproduction_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Signed and unsigned integers share one name, so a 1 held as signed and a 1 parsed as unsigned do
// not count as a type difference. Integer and float stay apart, so 1 against 1.0 does.
const char* kind_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "text";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "float";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::null: return "null";
    case Json::value_t::binary:
    case Json::value_t::discarded: return "other";
  }
  return "other";
}

// Counts UTF-8 code points by skipping continuation bytes (binary 10xxxxxx). A two-byte character
// C3 A9 counts once: C3 & C0 is C0 and is counted, A9 & C0 is 80 and is skipped.
std::size_t text_length(const Json& text) {
  std::size_t n = 0;
  for (const char c : text.get_ref<const std::string&>()) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// `ok` is worked out by the caller before this runs; it matters only if `raw` holds the field at
// the time of the check.
void require_kind(const Json& raw, const char* name, bool ok, const char* what) {
  if (raw.contains(name) && !ok) throw InvalidInputError(std::string(name) + ": " + what);
}

// Built once, on the first call, and shared afterwards. The first hook sees the raw JSON and
// checks kinds before any conversion; the second sees the finished record and checks the sizes of
// code and candles.
const foundation::ModelSpec& request_spec() {
  static const foundation::ModelSpec spec{
      "ReproductionRequest",
      {foundation::text_field("mode").require().choice({"study", "historical_strategy"}),
       foundation::text_field("code").require(),
       foundation::list_field("candles").require().items(foundation::FieldType::Mapping),
       foundation::integer_field("timeframeMs").require().strict().min(MIN_TIMEFRAME_MS).max(MAX_TIMEFRAME_MS),
       foundation::mapping_field("inputs").with_default(Json::object()).at_most(MAX_INPUTS),
       foundation::mapping_field("libraries").with_default(Json::object()).at_most(MAX_LIBRARIES),
       foundation::mapping_field("streamCandles").with_default(Json::object()).at_most(MAX_STREAMS),
       foundation::mapping_field("config").or_null().with_default(Json()),
       foundation::bool_field("finalize").with_default(true)},
      foundation::ExtraKeys::Refuse,
      [](Json& raw) {
        // The lookups below need an object, so any other value is passed on untouched.
        if (!raw.is_object()) return;
        // No coercion: the record layer would read "1" as a number and 1 as a boolean.
        for (const char* name : {"mode", "code"}) require_kind(raw, name, raw[name].is_string(), "must be text");
        // `contains` comes first because operator[] on a mutable object inserts a null for a key
        // that is not there. A float such as 60000.0 is refused, since is_number_integer looks at
        // the stored kind and not at the value.
        require_kind(raw, "timeframeMs", raw.contains("timeframeMs") && raw["timeframeMs"].is_number_integer(),
                     "must be an integer");
        // An absent `finalize` passes and takes its default of true.
        require_kind(raw, "finalize", raw.contains("finalize") && raw["finalize"].is_boolean(), "must be a boolean");
      },
      [](foundation::ValidatedModel& record) {
        // The byte count is enough to detect empty text. The upper limit counts code points
        // instead, so 100000 four-byte characters, 400000 bytes, are still admitted.
        const std::size_t code = record["code"].get_ref<const std::string&>().size();
        if (code < 1 || text_length(record["code"]) > MAX_CODE_CHARACTERS) {
          throw InvalidInputError("code: must hold 1 to 100000 characters");
        }
        const std::size_t candles = record["candles"].size();
        if (candles < MIN_CANDLES || candles > REPRODUCTION_MAX_CANDLES) {
          throw InvalidInputError("candles: must hold 2 to 100000 items");
        }
      }};
  return spec;
}

// {result, trace}: a study evaluation.
Json study_outputs(const Json& plain, const OxleEngines& engines, const Control& control) {
  // A study has no broker, so a configuration is refused rather than ignored.
  const ProfiledScope scope("study_outputs");
  if (!plain["config"].is_null()) throw OxleError("Study reproduction does not accept broker configuration.");
  if (!engines.evaluate_study) refuse_missing_study_evaluation();
  Json study = plain;
  // The evaluator receives just the fields that bear on a study; `finalize` therefore has no
  // effect in this mode.
  for (const char* key : {"mode", "config", "finalize"}) study.erase(key);
  Json outputs = Json::object();
  outputs["result"] = engines.evaluate_study(study, control);
  // A study records no audit events, but the empty array keeps `trace` present in both modes.
  outputs["trace"] = Json::array();
  return outputs;
}

// {result, strategy, trace}: a historical backtest with its audit trace.
Json strategy_outputs(const Json& plain, const OxleEngines& engines, const Control& control, const Audit& audit,
                      const Json& trace) {
  const ProfiledScope scope("strategy_outputs");
  const Json& config = plain["config"];
  if (config.is_null()) {
    throw OxleError("Historical strategy reproduction requires explicit complete broker configuration.");
  }
  // Compares key sets, so an unknown field is refused just like an absent one. Two sets pass: all
  // 27 names, or the 26 without commission_cash_per_order. A field added to BacktestConfig must be
  // added to CONFIG_FIELDS, or configurations that carry it are turned away here.
  std::set<std::string> names;
  for (const auto& [key, v] : config.items()) names.insert(key);
  std::set<std::string> all(std::begin(CONFIG_FIELDS), std::end(CONFIG_FIELDS));
  std::set<std::string> without_cash = all;
  without_cash.erase("commission_cash_per_order");
  if (names != all && names != without_cash) {
    throw OxleError(
        "Historical strategy reproduction requires every BacktestConfig field, including funding, quantity, "
        "instrument and arithmetic policies; no implicit defaults.");
  }
  const backtest::BacktestConfig cfg = backtest::BacktestConfig::from_mapping(config);
  if (!engines.run_oxle_backtest) refuse_missing_oxle_backtest();
  const Json strategy = {{"code", plain["code"]},
                         {"inputs", plain["inputs"]},
                         {"libraries", plain["libraries"]},
                         {"streamCandles", plain["streamCandles"]}};
  OxleBacktestOutput out = engines.run_oxle_backtest({.candles = plain["candles"],
                                                      .cfg = cfg,
                                                      .strategy = strategy,
                                                      .finalize = plain["finalize"].get<bool>(),
                                                      .control = control,
                                                      .audit = audit});
  Json outputs = Json::object();
  outputs["result"] = std::move(out.result);
  outputs["strategy"] = std::move(out.meta);
  // `trace` refers to the array in execute that `audit` appends to during the backtest, so it must
  // be copied after the run; copied earlier, it would lack the events.
  outputs["trace"] = trace;
  return outputs;
}

}  // namespace

// Sorted keys make the text independent of insertion order, so equal documents hash equally.
// Several callers drop the returned text and call this only for its two checks: finite numbers and
// the size limit. A text of exactly REPRODUCTION_MAX_BYTES passes.
std::string canonical(const Json& value) {
  const ProfiledScope scope("canonical");
  std::string text;
  try {
    text = write_json(value, {.sort_keys = true});
  } catch (const Error&) {
    throw OxleError("Reproduction data must be finite JSON.");
  }
  if (static_cast<std::int64_t>(text.size()) > REPRODUCTION_MAX_BYTES) {
    throw OxleError("Reproduction artifact exceeds 16 MiB; use a smaller explicit data range.");
  }
  return text;
}

// Inherits the checks of canonical, so it throws for a value that is too large or not finite
// instead of returning a hash.
std::string sha(const Json& value) { return sha256_hex(canonical(value)); }

Json read_document(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw RuntimeFailure("Cannot open " + path);
  // One byte more than the limit is requested: if that byte arrives, the file is too large, and
  // the rest need not be read. The full buffer is allocated even for a small file.
  std::string bytes(static_cast<std::size_t>(REPRODUCTION_MAX_BYTES + 1), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A shorter file ends the read early and sets the stream's fail state, which is expected here;
  // gcount tells how many bytes really came.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (static_cast<std::int64_t>(bytes.size()) > REPRODUCTION_MAX_BYTES) {
    throw OxleError("Reproduction input exceeds 16 MiB.");
  }
  Json value;
  try {
    value = parse_json(bytes, JsonReadOptions{.overflow_to_infinity = true,
                                              .duplicate_keys_message = "Duplicate JSON field in reproduction artifact."});
  } catch (const InvalidInputError&) {
    // The parser's own error stays attached as the nested exception, so the precise cause is not
    // lost behind the general text.
    std::throw_with_nested(OxleError("Invalid finite reproduction JSON."));
  }
  // An overflowing number reads as an infinity, which the canonical form refuses.
  canonical(value);
  return value;
}

// Walks both values depth first and stops at the first mismatch; nullopt means they are equal.
// Kinds are compared first, then field names or lengths, then children. With path "$", {"a":[1,2]}
// against {"a":[1,3]} gives the path $["a"][1] and kind "value". The differing values themselves
// are not reported, only where they are.
std::optional<Json> first_difference(const Json& expected, const Json& actual, const std::string& path) {
  const std::string expected_kind = kind_name(expected);
  const std::string actual_kind = kind_name(actual);
  if (expected_kind != actual_kind) {
    return Json{{"path", path}, {"kind", "type"}, {"expectedType", expected_kind}, {"actualType", actual_kind}};
  }
  if (expected.is_object()) {
    std::set<std::string> left;
    std::set<std::string> right;
    for (const auto& [key, v] : expected.items()) left.insert(key);
    for (const auto& [key, v] : actual.items()) right.insert(key);
    if (left != right) {
      Json missing = Json::array();
      Json extra = Json::array();
      for (const auto& k : left) if (!right.count(k)) missing.push_back(k);
      for (const auto& k : right) if (!left.count(k)) extra.push_back(k);
      return Json{{"path", path}, {"kind", "fields"}, {"missing", missing}, {"extra", extra}};
    }
    // The key sets are equal by now, which the const operator[] on `actual` relies on: it must not
    // be given an absent key. The set's sorted order also makes the first difference the same on
    // every run.
    for (const auto& key : left) {
      // The key is written as JSON text, so quotes or brackets inside it are not mistaken for path
      // syntax.
      const std::string step = path + "[" + write_json(Json(key), {.ensure_ascii = true}) + "]";
      if (auto d = first_difference(expected[key], actual[key], step)) return d;
    }
    return std::nullopt;
  }
  if (expected.is_array()) {
    if (expected.size() != actual.size()) {
      return Json{{"path", path}, {"kind", "length"}, {"expectedLength", expected.size()},
                  {"actualLength", actual.size()}};
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (auto d = first_difference(expected[i], actual[i], path + "[" + std::to_string(i) + "]")) return d;
    }
    return std::nullopt;
  }
  if (expected != actual) return Json{{"path", path}, {"kind", "value"}};
  return std::nullopt;
}

// Returns the record with defaults filled in, so an omitted `config` comes back as null and an
// omitted `inputs` as an empty object. Its result is validated again further along, in the worker
// and on verification, so a completed record must itself stay a valid request.
Json validate_reproduction_request(const Json& request) {
  return foundation::validate_model(request_spec(), request).values;
}

// Verification compares this whole object, so a different compiler, JSON library, Boost or engine
// identity is enough to have a bundle refused before it runs.
Json runtime_lock(const Json& engine_identity) {
  Json lock = Json::object();
  lock["runtime"] = "vexlo-native";
  lock["runtimeVersion"] = std::string("g++ ") + __VERSION__;
  lock["dependencies"] = {
      {"nlohmann_json", std::to_string(NLOHMANN_JSON_VERSION_MAJOR) + "." + std::to_string(NLOHMANN_JSON_VERSION_MINOR) +
                            "." + std::to_string(NLOHMANN_JSON_VERSION_PATCH)},
      {"boost", std::string(BOOST_LIB_VERSION)}};
  lock["engine"] = engine_identity;
  return lock;
}

// Runs the request in the current process. `control` and `audit` are called back by the engine and
// share the locals below by reference, so they must not be kept beyond this call. The budget
// starts after validation.
Execution execute(const Json& request, const OxleEngines& engines, const CancelledFn& cancelled, bool profile) {
  const Json plain = validate_reproduction_request(request);
  const double start = reproduction_now();
  std::string phase = "admission";
  double phase_start = start;
  Json phases = Json::object();
  // Adds to the phase's earlier total, so a phase may be entered twice: a from 0 to 2, b from 2 to
  // 5 and a again from 5 to 9 give a = 6 and b = 3. It does not move phase_start; the caller does
  // that when another phase follows.
  auto close_phase = [&] {
    const double spent = reproduction_now() - phase_start;
    phases[phase] = phases.value(phase, 0.0) + spent;
  };
  // Cancellation and the time limit take effect only when this is called, so an engine that stops
  // calling it runs on. An empty stage only polls and leaves the current phase open.
  Control control = [&](std::string_view stage, double, double) {
    const ProfiledScope scope("control");
    if (cancelled && cancelled()) throw OxleError("Reproduction cancelled.");
    if (reproduction_now() - start > REPRODUCTION_SECONDS)
      throw OxleError("Reproduction exceeded 60-second cooperative budget.");
    if (!stage.empty() && stage != phase) {
      close_phase();
      phase = std::string(stage);
      phase_start = reproduction_now();
    }
  };
  Json trace = Json::array();
  Json functions = Json::array();
  std::int64_t trace_bytes = 0;
  // Each event is stored as its canonical text parsed back, which refuses non-finite numbers at
  // the event that holds them. trace_bytes sums the event texts without the array's own
  // punctuation: events of 10 and 20 bytes count as 30. The event count is tested before the
  // append, so exactly MAX_TRACE_EVENTS fit.
  Audit audit = [&](const Json& event) {
    const ProfiledScope scope("audit");
    control({}, 0, 0);
    const std::string text = canonical(event);
    trace_bytes += static_cast<std::int64_t>(text.size());
    if (trace.size() >= MAX_TRACE_EVENTS || trace_bytes > MAX_TRACE_BYTES) {
      throw OxleError("Reproduction trace exceeds 100,000 events or 8 MiB; select a smaller range.");
    }
    trace.push_back(parse_json(text));
  };
  // Called for its checks alone: an oversized or non-finite request fails before the engine
  // starts.
  canonical(plain);
  control({}, 0, 0);
  Json outputs;
  {
    // Profiled from here to the last budget check, whatever happens between.
    FunctionProfiler profiler;
    // Declared after the profiler so that it is destroyed first: if the engine throws, the
    // thread's previous profiler is restored before this one goes away.
    std::optional<ActiveFunctionProfile> active;
    if (profile) active.emplace(profiler);
    outputs = plain["mode"] == "study" ? study_outputs(plain, engines, control)
                                       : strategy_outputs(plain, engines, control, audit, trace);
    // Catches a run that went over its budget or was cancelled after the engine's last poll; its
    // outputs are then dropped.
    control({}, 0, 0);
    active.reset();
    if (profile) functions = profiler.rows(PROFILED_SOURCE_ROOT);
  }
  // The round trip through text gives the outputs the form they have when read back from a bundle,
  // and applies the size limit to them. Its time falls into the last phase, which is closed just
  // after.
  outputs = parse_json(canonical(outputs));
  close_phase();
  Json measurements = Json::object();
  measurements["wallSeconds"] = reproduction_now() - start;
  measurements["phaseSeconds"] = phases;
  measurements["traceEvents"] = trace.size();
  measurements["traceBytes"] = trace_bytes;
  measurements["scope"] = SCOPE;
  if (profile) measurements["functions"] = std::move(functions);
  return {std::move(outputs), std::move(measurements)};
}

// Turns exceptions from validation, the run or sending the result into an error answer on the
// channel. The cancel callback is empty because cancelling is handled on the parent's side, in
// execute_isolated; in here only the time budget applies.
void reproduction_worker(ResultChannel& send, const Json& body, std::int64_t output_limit, const OxleEngines& engines) {
  try {
    const Json request = validate_reproduction_request(body.at("request"));
    const Execution run = execute(request, engines, {}, body.value("profile", false));
    send_worker_result(send, Json{{"outputs", run.outputs}, {"measurements", run.measurements}}, output_limit);
  } catch (...) {
    send_worker_error(send, std::current_exception());
  }
  send.close();
}

// Validates before the worker is started, so a malformed request fails in the calling process.
Execution execute_isolated(const Json& request, bool profile, const CancelledFn& cancelled) {
  std::vector<Json> metrics;
  // Captures a copy of the callback, so the shared object does not depend on the caller's
  // reference staying alive.
  auto cancel = std::make_shared<Cancellation>([cancelled] { return cancelled && cancelled(); });
  const Json answer = run_study_worker(
      Json{{"request", validate_reproduction_request(request)}, {"profile", profile}},
      {.cancelled = cancel,
       .progress = [](std::string_view, double) {},
       .seconds = REPRODUCTION_SECONDS,
       .output_limit = REPRODUCTION_MAX_BYTES,
       .worker = std::string(REPRODUCTION_ENTRY),
       .observer = [&metrics](const Json& m) { metrics.push_back(m); },
       .result_validator =
           [](const Json& result) {
             // An absent field reads as null, which is not an object, so one test covers both
             // absent and wrongly typed fields.
             if (!result.value("outputs", Json()).is_object() || !result.value("measurements", Json()).is_object()) {
               throw OxleError("Invalid reproduction worker result.");
             }
           }});
  Json measurements = answer["measurements"];
  // Only the observer's first report is kept; with none, `worker` is an empty object.
  measurements["worker"] = metrics.empty() ? Json::object() : metrics.front();
  measurements["workerBoundary"] = BOUNDARY;
  return {answer["outputs"], std::move(measurements)};
}

// The validated request is stored, not the one passed in, so defaults are written out and a later
// run does not depend on what they are then. The inner checksums cover candles and outputs; the
// outer one covers the whole payload and so must be taken after its last field is set.
Bundle create_bundle(const Json& request, const Json& engine_identity, bool profile, const CancelledFn& cancelled) {
  const Json plain = validate_reproduction_request(request);
  const Json lock = runtime_lock(engine_identity);
  Execution run = execute_isolated(plain, profile, cancelled);
  Json payload = Json::object();
  payload["schema"] = REPRODUCTION_SCHEMA;
  payload["request"] = plain;
  payload["runtime"] = lock;
  payload["outputs"] = run.outputs;
  payload["dataSha256"] = sha(plain["candles"]);
  payload["outputSha256"] = sha(run.outputs);
  payload["privacy"] = PRIVACY;
  Json bundle = Json::object();
  bundle["payload"] = payload;
  bundle["sha256"] = sha(payload);
  // The payload passed the size limit when it was hashed, but the envelope adds field names and 64
  // hex digits, so the whole is checked once more.
  canonical(bundle);
  return {std::move(bundle), std::move(run.measurements)};
}

// A damaged, unsupported or differently built bundle throws, whereas outputs that merely differ
// give a normal record with `passed` false and the first difference.
Verification reproduce(const Json& bundle, const Json& engine_identity, bool profile, const CancelledFn& cancelled) {
  // The order matters: presence is established before `payload` is looked up, because the const
  // operator[] must not be given an absent key.
  if (!bundle.is_object() || bundle.size() != 2 || !bundle.contains("payload") || !bundle.contains("sha256") ||
      Json(sha(bundle["payload"])) != bundle["sha256"]) {
    throw OxleError("Reproduction checksum or envelope mismatch.");
  }
  const Json& payload = bundle["payload"];
  const char* const members[] = {"schema", "request", "runtime", "outputs", "dataSha256", "outputSha256", "privacy"};
  // Equal size plus presence of each name means exactly these fields, with nothing extra.
  bool shaped = payload.is_object() && payload.size() == std::size(members);
  for (const char* m : members) shaped = shaped && payload.contains(m);
  if (!shaped || payload["schema"] != REPRODUCTION_SCHEMA) throw OxleError("Unsupported reproduction schema/fields.");
  const Json request = validate_reproduction_request(payload["request"]);
  // The candles are hashed from the validated request, as they were when the bundle was created.
  if (payload["dataSha256"] != Json(sha(request["candles"])) ||
      payload["outputSha256"] != Json(sha(payload["outputs"]))) {
    throw OxleError("Reproduction data/output checksum mismatch.");
  }
  if (first_difference(payload["runtime"], runtime_lock(engine_identity))) {
    throw OxleError(
        "Runtime/source/dependency lock mismatch; use the exact retained build, never silently upgrade a run.");
  }
  Execution run = execute_isolated(request, profile, cancelled);
  // Expected comes first, so `missing` lists fields the new run lacks and `extra` those it added.
  const std::optional<Json> difference = first_difference(payload["outputs"], run.outputs);
  Json record = Json::object();
  record["passed"] = !difference.has_value();
  record["firstDifference"] = difference ? *difference : Json();
  record["expectedOutputSha256"] = payload["outputSha256"];
  record["actualOutputSha256"] = sha(run.outputs);
  record["qualification"] = QUALIFICATION;
  return {std::move(record), std::move(run.measurements)};
}

}  // namespace vexlo::worker
