// One backtest of run parameters: strategy normalisation, candle loading, the
// quantity-policy identity check, configuration, native preparation, the run in
// an isolated worker, and the enriched result record.
#include <algorithm>
#include <array>
#include <string>
#include <unordered_set>
#include <utility>

#include "backtest/config.h"
#include "common/errors.h"
#include "foundation/json_values.h"
#include "foundation/strategy_rules.h"
#include "market/candle_store.h"
#include "oxle/context_store.h"
#include "provenance/provenance.h"
#include "runner/candle_digests.h"
#include "runner/runner.h"
#include "worker/engine/backtest_worker.h"
#include "worker/host/host.h"
#include "worker/host/transport.h"
#include "worker/host/worker_stopped.h"

namespace vexlo::runner {
namespace {

constexpr std::string_view SAME_CLOSE = "same_close";
constexpr std::string_view SAME_CLOSE_WARNING =
    "Execution model same_close is optimistic and should only be used for compatibility checks.";
constexpr std::string_view NATIVE_WARNING =
    "Native timeframe prerequisites were supplied on their own source clocks; the selected chart interval and "
    "strategy source were retained.";
// The result's lists a summary keeps only the lengths of.
constexpr std::array<std::string_view, 3> SUMMARY_LISTS = {"trades", "equity", "panels"};
// More than an enriched result ever holds, its run key among them.
constexpr std::size_t ENRICHED_MEMBERS = 32;
// This text goes out in an error record rather than as an exception, so a caller sees an ordinary
// failed run.
constexpr std::string_view IDENTITY_MISMATCH =
    "Quantity policy requires matching explicit run exchange/symbol/market identity";

// Gives null for a missing key and for a record that is not an object, while a key holding JSON
// null gives a pointer to that null. Callers for whom null means absent must therefore test
// is_null() or use non_empty. The pointer leads into the record and must not be kept across a
// change that adds or removes members.
const Json* single_run_find(const Json& record, const char* key) {
  if (!record.is_object()) return nullptr;
  const auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

// The exception leaves run_single_backtest when a parameter is missing before its try blocks, so a
// malformed request raises where a failed backtest returns an error record.
const Json& single_run_required(const Json& record, const char* key) {
  if (const Json* value = single_run_find(record, key)) return *value;
  throw InvalidInputError(std::string("Missing run parameter: ") + key);
}

// A null pointer and a value that foundation counts as empty are treated alike, which lets
// optional members be tested in one step after single_run_find.
bool non_empty(const Json* value) { return value && !foundation::is_empty_value(*value); }

// A string is returned as its bare characters, because a JSON dump would put quotes around an
// exchange or symbol name.
std::string single_run_text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : foundation::text_form(value);
}

// A missing or null bound means the range is open on that side. A fractional time loses its
// fraction, so 1700.9 gives 1700. A text or a boolean throws, so "1700" in quotes is refused
// rather than parsed.
std::optional<std::int64_t> optional_ms(const Json& params, const char* key) {
  const Json* value = single_run_find(params, key);
  if (!value || value->is_null()) return std::nullopt;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) return static_cast<std::int64_t>(value->get<double>());
  throw InvalidInputError(std::string(key) + " must be a time in milliseconds");
}

// The sweep recognises this shape by summary.cancelled and drops the run without counting it, so
// the two must change together.
Json cancelled_record() { return Json{{"summary", Json{{"cancelled", true}}}}; }

// The presence of "error" is what marks a failed run: the sweep tests for that key and copies
// error, params and warnings into its error row.
Json error_record(const std::string& text, Json params, const std::vector<std::string>& warnings,
                  Json data_validation) {
  Json out = Json::object();
  out["error"] = text;
  out["params"] = std::move(params);
  out["warnings"] = warnings;
  out["dataValidation"] = std::move(data_validation);
  return out;
}

// Moves the candles into the worker body for the call and back afterwards, so
// that the run holds one copy of them.
class LentCandles {
 public:
  // While the loan lasts the owner holds JSON null. In run_single_backtest the names run_candles
  // and candles refer to that same owner, so nothing may read them until the loan ends.
  LentCandles(Json& owner, Json& body) : owner_(owner), body_(body) { body_["candles"] = std::move(owner_); }
  // Runs on a throw as well as on a normal return, so the rows are back in place before
  // enrich_result counts them and the capture takes them. The body must outlive this object, and
  // its "candles" member must not be removed meanwhile.
  ~LentCandles() { owner_ = std::move(body_["candles"]); }
  LentCandles(const LentCandles&) = delete;
  LentCandles& operator=(const LentCandles&) = delete;

 private:
  Json& owner_;
  Json& body_;
};

}  // namespace

// Builds the record in three stages: warnings are merged, provenance is formed, then the members
// are filled in from params, candles and result. Members taken from a result that the caller gave
// up are moved, so reads of such a member have to come before its take.
Json Runner::enrich_result(const EnrichInputs& in) const {
  const Json& params = in.params;
  const Json& result = in.result;
  const Json strategy = foundation::normalize_strategy_payload(in.meta);
  const Json config = single_run_required(params, "config");
  // The model the run used: the configuration's own normalised value.
  const std::string execution_model =
      in.execution_model ? *in.execution_model
                         : backtest::normalize_execution_model(
                               single_run_find(config, "executionModel") ? config["executionModel"] : Json(),
                               settings_.execution_model_default);
  // Warnings keep the order of first appearance and repeats are dropped. With run warnings A, B
  // and result warnings B, C the list becomes A, B, C, and the cap is applied after that, so
  // repeats do not use up room.
  Json merged = Json::array();
  std::unordered_set<std::string> seen;
  const auto add = [&](const std::string& text) {
    if (seen.insert(text).second) merged.push_back(text);
  };
  for (const std::string& text : in.warnings) add(text);
  if (const Json* own = single_run_find(result, "warnings"); own && own->is_array()) {
    for (const Json& text : *own) add(single_run_text_of(text));
  }
  const std::vector<std::string> warnings = cap_warning_list(merged);
  const Json& run_strategy = single_run_required(params, "strategy");
  // The inputs are const, so a copy is made here that can be moved into the provenance fields.
  std::optional<std::string> job_id = in.job_id;
  // Coverage and fingerprint are worked out from the candles when the caller passes none. A sweep
  // passes the ones formed once per market, which saves a pass over the same rows for its runs.
  const Json provenance = provenance::build_provenance(
      {.schema_version = settings_.schema_version,
       .app_version = settings_.app_version,
       .engine_version = settings_.engine_version},
      {.execution_model = execution_model,
       .strategy = run_strategy,
       .config = config,
       .data_coverage = in.coverage ? *in.coverage : coverage(in.candles),
       .data_fingerprint = in.fingerprint ? *in.fingerprint : provenance::fingerprint_candles(in.candles),
       .job_id = std::move(job_id)});

  // A member of the result, moved out where the caller gave the result up.
  const bool owned = in.owned_result == &in.result;
  // Ownership counts only if owned_result points at this very result; otherwise the value is
  // copied and the caller's result stays whole. After a move the source member is null, so a
  // member can be taken once.
  const auto take = [owned](const Json& value) -> Json {
    return owned ? std::move(const_cast<Json&>(value)) : value;  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  };
  Json out = Json::object();
  // Room for every member: growing, the record would copy the long lists it
  // already holds (a run's trades and equity) instead of moving them.
  out.get_ref<Json::object_t&>().reserve(ENRICHED_MEMBERS);
  out["exchange"] = single_run_required(params, "exchange");
  out["symbol"] = single_run_required(params, "symbol");
  out["bar"] = single_run_required(params, "bar");
  out["strategy"] = strategy;
  out["config"] = config;
  // Tested first because indexing a const JSON object with a key it lacks is undefined behaviour,
  // not an exception.
  if (!single_run_find(result, "metrics")) throw InvalidInputError("The backtest result has no metrics");
  out["metrics"] = take(result["metrics"]);
  const Json* panels = single_run_find(result, "panels");
  out["panels"] = panels ? take(*panels) : Json::array();
  const Json* trades = single_run_find(result, "trades");
  // Counted before the next line moves the list away. In a summary-only run the list comes back as
  // nulls of the same length, so the count still gives the real number of trades.
  out["tradesCount"] = trades && (trades->is_array() || trades->is_object()) ? trades->size() : 0;
  out["trades"] = trades ? take(*trades) : Json::array();
  const Json* equity = single_run_find(result, "equity");
  out["equity"] = equity ? take(*equity) : Json::array();
  if (const Json* depletion = single_run_find(result, "capitalDepletion")) out["capitalDepletion"] = *depletion;
  if (const Json* native = single_run_find(params, "nativeTimeframeSources"); non_empty(native)) {
    out["nativeTimeframeSources"] = *native;
  }
  out["candleCount"] = in.candles.size();
  if (const Json* window = single_run_find(result, "researchWindow")) out["researchWindow"] = *window;
  // With no candles both ends of the range are null. Otherwise they are the times of the first and
  // last row, which relies on the rows being in time order.
  const bool any = in.candles.is_array() && !in.candles.empty();
  out["timeRange"] = Json{{"from", any ? single_run_required(in.candles.front(), "time") : Json()},
                          {"to", any ? single_run_required(in.candles.back(), "time") : Json()}};
  out["dataValidation"] = in.data_validation;
  if (const Json* digest = single_run_find(params, "sourceCandlesSha256"); non_empty(digest)) {
    out["sourceCandlesSha256"] = *digest;
  }
  out["warnings"] = warnings;
  out["provenance"] = provenance;
  // The limits handed in win if they are not empty, so a sweep's runs report the sweep's limits
  // and not those the runner would work out for a single run.
  out["limitsApplied"] = in.limits_applied && non_empty(in.limits_applied) ? *in.limits_applied : limits_applied();
  // The compiler warnings go with the identity: without an identity they are left out, and with
  // one the member is present even when it is an empty list.
  if (const Json* identity = single_run_find(result, "executionIdentity")) {
    out["executionIdentity"] = *identity;
    const Json* compiler = single_run_find(result, "compilerWarnings");
    out["compilerWarnings"] = compiler ? *compiler : Json::array();
  }
  for (const char* key :
       {"executionContract", "financialArithmetic", "savedRunVisual", "oxleInspection", "strategyDiagnostics"}) {
    if (const Json* value = single_run_find(result, key)) out[key] = take(*value);
  }
  return out;
}

// A run ends in one of three records: the cancelled marker, an error record or the enriched
// result. Malformed parameters throw instead, as does a worker stop when raise_worker_stops is
// set. Candles are settled first, then the quantity policy and the configuration are checked, so
// that the costly preparation and worker start come last.
Json Runner::run_single_backtest(const Json& params, const SingleRunOptions& options) const {
  const auto cancelled = [&] { return options.cancel_event && options.cancel_event->is_set(); };
  // Comes before the parameter checks, so a run cancelled early gives the marker even if its
  // parameters are malformed.
  if (cancelled()) return cancelled_record();
  if (!params.is_object()) throw InvalidInputError("Run parameters must be a mapping");

  // The working parameters: the caller's record without its candles, which are
  // read in place and never copied into the record.
  Json work = Json::object();
  for (const auto& [key, value] : params.items()) {
    if (key != "candles") work[key] = value;
  }
  const Json& exchange_value = single_run_required(work, "exchange");
  const Json& symbol_value = single_run_required(work, "symbol");
  const Json& bar_value = single_run_required(work, "bar");
  const std::string exchange = single_run_text_of(exchange_value);
  const std::string symbol = single_run_text_of(symbol_value);
  const std::string bar = single_run_text_of(bar_value);
  // Holds its own copies of the three values, which record attaches to a reported error.
  const Json extra{{"exchange", exchange_value}, {"symbol", symbol_value}, {"bar", bar_value}};
  const auto record = [&](const std::string& text) {
    if (services_.record_error) services_.record_error(DIAGNOSTICS_CONTEXT, text, extra);
  };

  try {
    work["strategy"] =
        foundation::normalize_strategy_payload(single_run_find(work, "strategy") ? work["strategy"] : Json());
  } catch (const std::exception& error) {
    record(error.what());
    return error_record(error.what(), params, {}, Json());
  }

  const Json config = single_run_required(work, "config");
  // A bound of the wrong type throws from here, outside the try blocks, and so does not become an
  // error record.
  const std::optional<std::int64_t> start = optional_ms(work, "start");
  const std::optional<std::int64_t> end = optional_ms(work, "end");
  // Candles in the options take precedence over those in the parameters. They are looked up in
  // params because work was built without them. A value that is not a list counts as none given,
  // and the loader then gets a null pointer.
  const Json* provided = options.provided_candles ? options.provided_candles : single_run_find(params, "candles");
  if (provided && !provided->is_array()) provided = nullptr;
  const Json* given_limits = single_run_find(work, "limitsApplied");
  const Json limits = non_empty(given_limits) ? *given_limits : limits_applied();

  // A sweep's shared candles are read in place; any other run loads its own.
  const SharedRunCandles* shared = options.shared_candles;
  LoadedCandles loaded;
  if (shared) {
    // The refusal check may add to loaded.warnings even when it lets the run go on, so those
    // warnings reach the result in both cases.
    if (const auto refusal = shared_run_refusal(*shared, services_.now_ms, loaded.warnings)) {
      return error_record(*refusal, work, loaded.warnings, shared->loaded.validation);
    }
    loaded.validation = shared->loaded.validation;
  } else {
    loaded = load_run_candles(exchange, symbol, bar, {.provided_candles = provided, .start_ms = start, .end_ms = end});
  }
  std::vector<std::string>& warnings = loaded.warnings;
  if (loaded.error) return error_record(*loaded.error, work, warnings, loaded.validation);
  // For a run of its own this refers to loaded.candles, so its content follows the loan to the
  // worker body and the final move into the capture.
  const Json& run_candles = shared ? shared->candles() : loaded.candles;
  // The data digest of a kept run's own candles, written once for the child,
  // the quality receipt and the snapshot (a sweep's shared candles bring their
  // own): known at once for candles a run was made over before, else written
  // beside the run.
  PendingCandleDigest data_digest;
  if (!shared && options.research_capture) data_digest = candle_digests_->begin(run_candles);

  // The policy is bound to one instrument, so exchange, symbol and market must each be present in
  // the identity and equal to the run's. The comparison is of JSON values without any folding:
  // "abc-usd" does not match "ABC-USD", and the text "1" does not match the number 1.
  if (const Json* policy = single_run_find(config, "quantityPolicy"); policy && !policy->is_null()) {
    const Json* identity = single_run_find(config, "instrumentIdentity");
    const Json* market = single_run_find(work, "market");
    const bool matches = identity && identity->is_object() && single_run_find(*identity, "exchange") &&
                         (*identity)["exchange"] == exchange_value && single_run_find(*identity, "symbol") &&
                         (*identity)["symbol"] == symbol_value && non_empty(market) &&
                         single_run_find(*identity, "market") && (*identity)["market"] == *market;
    if (!matches) return error_record(std::string(IDENTITY_MISMATCH), work, warnings, loaded.validation);
  }

  std::optional<backtest::BacktestConfig> cfg;
  // These two error types mean the user's settings are wrong and become an error record without a
  // diagnostics entry. Other exceptions pass through to the caller.
  try {
    cfg.emplace(build_cfg(config));
  } catch (const InvalidInputError& error) {
    return error_record(error.what(), work, warnings, loaded.validation);
  } catch (const TypeMismatchError& error) {
    return error_record(error.what(), work, warnings, loaded.validation);
  }
  // Tested on the built configuration, so a model that came from the default is caught too. A
  // single run goes on with the warning, whereas a sweep refuses this model outright.
  if ((*cfg)->execution_model == SAME_CLOSE) warnings.emplace_back(SAME_CLOSE_WARNING);

  const Json& candles = run_candles;
  const std::filesystem::path context_store = oxle::ContextStore::default_directory(settings_.data_dir);
  Json reply;
  try {
    const Json& strategy = work["strategy"];
    const bool oxle = single_run_find(strategy, "type") && strategy["type"] == foundation::OXLE_CANONICAL_TYPE;
    const Json* frozen = single_run_find(work, "_researchFrozen");
    // A strategy that is already frozen for research skips preparation and reaches the worker with
    // the streams it came with.
    if (oxle && !non_empty(frozen)) {
      const Json* trading_type = single_run_find(work, "tradingType");
      const Json* market = single_run_find(work, "market");
      // The trading type takes precedence over the market. If neither is given the identity
      // carries null.
      const Json identity{{"exchange", exchange_value},
                          {"symbol", symbol_value},
                          {"market", non_empty(trading_type) ? *trading_type : market ? *market : Json()}};
      // An unset callback is replaced by one that does nothing, so the preparation can report
      // without testing it.
      const NativeProgress progress = options.progress ? options.progress : NativeProgress([](const Json&) {});
      PreparedStrategy prepared = services_.prepare(strategy, candles, market::bar_to_ms(bar), identity,
                                                    settings_.data_dir, options.cancel_event, progress);
      work["strategy"] = std::move(prepared.strategy);
      if (prepared.evidence.is_array() && !prepared.evidence.empty()) {
        warnings.emplace_back(NATIVE_WARNING);
        work["nativeTimeframeSources"] = std::move(prepared.evidence);
      }
    }
    const Json& prepared = work["strategy"];
    // A copy, because the merged stream candles are meant for the worker alone. The strategy in
    // work keeps its compact references, and provenance is later built from that one.
    Json worker_strategy = prepared;
    if (const Json* refs = single_run_find(prepared, "streamContextRefs"); non_empty(refs)) {
      const Json* inline_contexts = single_run_find(prepared, "streamCandles");
      worker_strategy["streamCandles"] = services_.merge_context_refs(
          non_empty(inline_contexts) ? *inline_contexts : Json::object(), *refs, context_store);
      // The referenced streams are now inline in streamCandles, so the references are emptied in
      // the worker's copy.
      worker_strategy["streamContextRefs"] = Json::object();
    }
    Json body = Json::object();
    // The encoded path leaves this null and passes the rows through the worker options. The other
    // two paths fill it, either with a copy or with the loan.
    body["candles"] = nullptr;
    body["cfg"] = cfg->config_dict();
    body["strategy"] = std::move(worker_strategy);
    body["policy"] = script_policy();
    body["captureVisuals"] = options.research_capture != nullptr;
    const Json* decision = single_run_find(work, "_researchDecisionStart");
    // Without a decision start, or with a null one, the index is 0, the first candle.
    body["decisionStartIndex"] = decision && !decision->is_null() ? *decision : Json(0);
    worker::BacktestWorkerOptions worker_options;
    worker_options.cancelled = options.cancel_event;
    worker_options.admission = options.admission;
    if (options.summary_only) worker_options.summary_lists = SUMMARY_LISTS;
    if (shared) worker_options.candles_digest = shared->candles_digest;
    if (!data_digest.known().empty()) worker_options.candles_digest = data_digest.known();
    // A kept run's candles go from their kept encoding: the bytes a run over
    // the same candles sent before, not the tree written again.
    std::shared_ptr<const worker::EncodedMember> encoded = shared ? shared->encoded : nullptr;
    if (!shared && options.research_capture) encoded = data_digest.encoding(candles);
    if (encoded) {
      worker_options.encoded_candles = std::move(encoded);
      worker_options.candles = &candles;
      reply = services_.run_backtest_worker(body, worker_options);
    } else if (shared) {
      // Shared candles are read by other runs at the same time, so they are copied here; lending
      // them would empty them under those runs.
      body["candles"] = candles;
      reply = services_.run_backtest_worker(body, worker_options);
    } else {
      const LentCandles lent(loaded.candles, body);
      reply = services_.run_backtest_worker(body, worker_options);
    }
    // Checked before the reply is indexed. The exception is caught below, so a malformed reply
    // ends as a recorded error like other worker failures.
    if (!single_run_find(reply, "result") || !single_run_find(reply, "meta")) {
      throw RuntimeFailure("The backtest worker's reply has no result or meta");
    }
    Json& meta = reply["meta"];
    // The worker was given emptied references, so the real ones are put back from the prepared
    // strategy for the saved result.
    if (const Json* native = single_run_find(work, "nativeTimeframeSources"); non_empty(native) && meta.is_object()) {
      const Json* refs = single_run_find(prepared, "streamContextRefs");
      meta["streamContextRefs"] = refs ? *refs : Json();
    }
    if (meta.is_object()) {
      // The worker ran with merged streams. Its meta is set back to the inline streams the
      // prepared strategy had, or to none, which keeps the referenced candles out of the result.
      if (const Json* streams = single_run_find(prepared, "streamCandles"); non_empty(streams)) {
        meta["streamCandles"] = *streams;
      } else {
        meta.erase("streamCandles");
      }
    }
  } catch (const std::exception& error) {
    // A cancellation can also surface as an exception from preparation or the worker. Testing the
    // flag first keeps it from being reported as an error.
    if (cancelled()) return cancelled_record();
    record(error.what());
    if (options.raise_worker_stops && dynamic_cast<const worker::WorkerStopped*>(&error)) throw;
    return error_record(error.what(), work, warnings, loaded.validation);
  }

  const Json* job = single_run_find(work, "jobId");
  // This call is outside the try block, so a result without metrics throws to the caller. Passing
  // the same object as result and owned_result is what lets the trades and equity be moved.
  Json enriched =
      enrich_result({.params = work,
                     .candles = candles,
                     .data_validation = loaded.validation,
                     .warnings = warnings,
                     .result = reply["result"],
                     .meta = reply["meta"],
                     .job_id = non_empty(job) ? std::optional<std::string>(single_run_text_of(*job)) : std::nullopt,
                     .limits_applied = &limits,
                     .execution_model = (*cfg)->execution_model,
                     .fingerprint = shared ? &shared->fingerprint : nullptr,
                     .coverage = shared ? &shared->coverage : nullptr,
                     .owned_result = &reply["result"]});
  // The run's own candles move to the capture once nothing reads them here;
  // a sweep's shared candles are copied.
  if (options.research_capture) {
    Json& capture = *options.research_capture;
    // An empty digest leaves candlesSha256 out of the capture, so a reader can take its absence as
    // "not known".
    if (std::string digest = data_digest.take(); !digest.empty()) capture["candlesSha256"] = std::move(digest);
    capture["candles"] = shared ? Json(candles) : std::move(loaded.candles);
  }
  return enriched;
}

}  // namespace vexlo::runner
