/*
 * Turns a strategy payload and its candles into a parsed, checked and evaluated strategy.
 * prepare_strategy fills one PreparedStrategy step by step: it normalises the payload, gathers
 * code, input overrides, contexts and libraries, then parses, applies the refusals and evaluates.
 * The refusals stand before the evaluation, so a refused script costs no pass over the candles.
 * From the parse on, an OxleError leaves as an InvalidInputError whose text carries a source
 * position where one can be found.
 */
#include "backtest/oxle/strategy_payload.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>

#include "backtest/coercions.h"
#include "backtest/module.h"
#include "backtest/oxle/plain_candles.h"
#include "common/errors.h"
#include "common/quantity_policy.h"
#include "common/text.h"
#include "oxle/check/reference_validation.h"
#include "oxle/core/errors.h"
#include "oxle/context_store.h"
#include "oxle/core/symbol_location.h"
#include "oxle/evaluate_oxle.h"
#include "oxle/native_contexts.h"
#include "oxle/compile_manifest.h"
#include "oxle/parse_oxle.h"
#include "oxle/tracing/executed_conditions.h"
#include "oxle/tracing/source_costs.h"

namespace vexlo::backtest::oxle_driver {

namespace {

constexpr std::string_view UNKNOWN_FUNCTION_PREFIX = "Unknown function: ";

// Points into `map`, so it holds only while the map lives unchanged. A member that holds null
// gives a pointer to that null; nullptr means absent, or that `map` is no object.
const Json* strategy_payload_member(const Json& map, std::string_view key) {
  if (!map.is_object()) return nullptr;
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

bool truthy(const Json* value) { return value != nullptr && !is_falsy(*value); }

// Empty text counts as blank too. The unsigned char parameter matters: isspace is undefined for
// negative values other than EOF.
bool has_blank_only(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// Strict on type: a missing member, a 0 or the text "false" does not match `flag` false.
bool exactly(const Json& candle, std::string_view key, bool flag) {
  const Json* value = strategy_payload_member(candle, key);
  return value != nullptr && value->is_boolean() && value->get<bool>() == flag;
}

// `final` exactly false.
bool forming(const Json& candle) { return exactly(candle, "final", false); }
// Forming, flagged partial, or `complete` exactly false.
bool open_candle(const Json& candle) {
  return forming(candle) || truthy(strategy_payload_member(candle, "partial")) || exactly(candle, "complete", false);
}

// Candles that are not an array hold no match, so the refusals built on this let them pass.
template <class Pred>
bool any_candle(const Json& candles, Pred pred) {
  if (!candles.is_array()) return false;
  return std::any_of(candles.begin(), candles.end(), pred);
}

// The rows keep the program's order, and the comparison with a saved lock is sensitive to it.
Json lock_rows(const oxle::OxleProgram& program) {
  Json rows = Json::array();
  for (const oxle::ValueMap& row : program.library_lock) rows.push_back(oxle::value_to_json(oxle::Value(row)));
  return rows;
}

oxle::Value as_value_or_null(const Json& value) {
  return value.is_null() ? oxle::Value() : oxle::value_from_json(value);
}

// A profiled or traced run reads its program through the inspection manifest
// of its source: the profile attributes charges to source origins, the trace
// names the conditions it records. A trace alone that cannot have the
// manifest says why and stays unavailable; the run goes on.
void bind_inspection(const oxle::OxleProgram& program, std::string_view code, const oxle::Value* libraries) {
  // The cast gives null both when no profile or trace is current and when it is of another type;
  // either way there is nothing to bind.
  auto* costs = dynamic_cast<oxle::SourceCosts*>(oxle::current_profile());
  auto* trace = dynamic_cast<oxle::ExecutedConditionTrace*>(oxle::current_trace());
  if (costs == nullptr && trace == nullptr) return;
  Json manifest;
  try {
    manifest = oxle::compile_oxle_inspection(code, {.libraries = libraries}).to_dict();
  } catch (const oxle::OxleError& e) {
    // A profile cannot do without the manifest, so the error goes on to prepare_strategy's
    // handler. Past this line `trace` is not null, since the case of both being null has already
    // returned.
    if (costs != nullptr) throw;
    trace->set_reason(e.what());
    return;
  }
  if (costs != nullptr) costs->bind(program, manifest);
  if (trace != nullptr) trace->bind(program, manifest);
}

}  // namespace

bool is_oxle_meta_key(std::string_view key) noexcept {
  return std::find(std::begin(OXLE_META_KEYS), std::end(OXLE_META_KEYS), key) != std::end(OXLE_META_KEYS);
}

std::string located_script_error_text(const oxle::OxleError& error, std::string_view code) {
  const std::string& message = error.message();
  // Only an error without a line of its own is searched for. "Unknown function: foo" gives the
  // name "foo", and the place where `code` holds it becomes the error's position; when it is not
  // found, the text stays as it was.
  if (!error.line() && message.starts_with(UNKNOWN_FUNCTION_PREFIX)) {
    const std::string name = std::string(text::trim(std::string_view(message).substr(message.find(':') + 1)));
    if (const auto at = oxle::find_symbol_location(code, name)) return error.with_location(at->line, at->col).text();
  }
  return error.text();
}

PayloadServices context_store_services(std::filesystem::path store_dir) {
  PayloadServices services;
  // The closure shares ownership of the store, which therefore outlives this call and lives as
  // long as the last copy of the service.
  services.merge_context_refs = [store = std::make_shared<const oxle::ContextStore>(std::move(store_dir))](
                                    const Json& inline_contexts, const Json& references) {
    return store->merge_context_refs(inline_contexts, references);
  };
  return services;
}

// `typed`, when given, stands in for `candles`, which is then not read. `checked` is consulted
// only along with `typed`, and its columns may be moved out, so the caller must not count on them
// afterwards. Errors raised before the try block keep their own types.
PreparedStrategy prepare_strategy(const Json& candles, const OxleBacktestArgs& args,
                                  const PayloadServices& services, const std::vector<Candle>* typed,
                                  CheckedColumns* checked) {
  const StrategyRulesService& rules = strategy_rules_service();
  PreparedStrategy out;
  out.strategy = rules.normalize_strategy_payload(args.strategy);
  const Json& strategy = out.strategy;
  rules.ensure_supported_oxle_language_version(strategy);

  const Json* code = strategy_payload_member(strategy, "code");
  if (code == nullptr || !code->is_string() || has_blank_only(code->get_ref<const std::string&>())) {
    throw InvalidInputError("Oxle strategy requires code");
  }
  out.code = code->get<std::string>();

  out.inputs_override = Json::object();
  if (const Json* inputs = strategy_payload_member(strategy, "inputs"); truthy(inputs)) {
    if (!inputs->is_object()) throw TypeMismatchError("Oxle strategy inputs must be a mapping");
    for (const auto& [key, value] : inputs->items()) out.inputs_override[key] = value;
  }
  const Json* inline_contexts = strategy_payload_member(strategy, "streamCandles");
  // Anything but an object is dropped to null, which the evaluation later receives as a null
  // value.
  out.stream_candles = inline_contexts != nullptr && inline_contexts->is_object() ? *inline_contexts : Json();
  if (const Json* refs = strategy_payload_member(strategy, "streamContextRefs"); truthy(refs)) {
    // Saved contexts that are asked for but cannot be fetched stop the run instead of letting it
    // go on without them.
    if (!services.merge_context_refs) throw UnavailableError("Saved Oxle contexts are not available");
    out.stream_candles =
        services.merge_context_refs(out.stream_candles.is_null() ? Json::object() : out.stream_candles, *refs);
  }
  // Runs after the copy of "inputs", so a top-level key wins: with inputs {"len": 14} and a
  // top-level "len" of 20 that is no meta key, the override is 20.
  for (const auto& [key, value] : strategy.items()) {
    if (!is_oxle_meta_key(key)) out.inputs_override[key] = value;
  }
  if (const Json* libraries = strategy_payload_member(strategy, "libraries"); truthy(libraries))
    out.libraries = *libraries;

  const bool recorded = args.recorded.has_value();
  try {
    // The parse and the inspection receive a pointer to this local, so it must stay alive across
    // both.
    const oxle::Value libraries = as_value_or_null(out.libraries);
    oxle::ParseOxleOptions parse_options;
    if (!out.libraries.is_null()) parse_options.libraries = &libraries;
    auto program = std::make_shared<oxle::OxleProgram>(oxle::parse_oxle(out.code, parse_options));
    out.program = program;
    // Uses the same code and libraries as the parse, and comes before the evaluation so that the
    // profile and trace already know the program when it runs.
    bind_inspection(*program, out.code, parse_options.libraries);

    // An absent lock is not compared. A present one must equal the parsed rows exactly: [] fits a
    // program with no locked libraries, while null fits none.
    if (const Json* lock = strategy_payload_member(strategy, "libraryLock");
        lock != nullptr && *lock != lock_rows(*program)) {
      throw oxle::OxleError("Saved library lock does not match the supplied pinned sources.");
    }
    if (program->kind != "strategy") throw oxle::OxleError("Only strategy scripts can be backtested");
    quantity::validate_program(args.cfg.config_dict(), *program, recorded);

    const oxle::Value* semantics = program->settings.find("semantics");
    // A missing or non-text setting is simply not causal; only the exact text turns the rule on.
    const bool causal = semantics != nullptr && semantics->is_text() && semantics->as_text() == "causal-1";
    // Plain rows carry no flags: none is forming or open.
    if (!recorded && causal && typed == nullptr && any_candle(candles, forming)) {
      throw oxle::OxleError("causal-1 backtests require closed candles; remove the forming tail.");
    }
    out.broker_references = oxle::account_reference_program(*program);
    if (out.broker_references && recorded) oxle::validate_recorded_reference_program(*program);
    // Stricter than the causal test above: a candle flagged partial, or with `complete` false, is
    // refused as well as a forming one.
    if (out.broker_references && !recorded && typed == nullptr && any_candle(candles, open_candle)) {
      throw oxle::OxleError("Account-state retained references require closed candles.");
    }

    // A recorded run with broker references is evaluated over its seed, even when typed candles
    // were handed in.
    const bool from_seed = out.broker_references && recorded;
    oxle::OxleEvalOptions options;
    if (!out.inputs_override.empty()) options.inputs_override = oxle::value_from_json(out.inputs_override);
    options.stream_candles = as_value_or_null(out.stream_candles);
    options.control = args.control;
    options.broker_reference_prepare = out.broker_references;
    // Prepared native timeframe data arrives among the saved contexts.
    options.native_contexts = &oxle::native_context_registrar();
    // A historical run's rules read their truths bar by bar (a recorded run
    // and a reference decision evaluate them at each step instead).
    if (!recorded && !out.broker_references) options.kept_truths = &out.kept_truths;
    if (typed != nullptr && !from_seed) {
      // Three sources for typed candles: shared columns, passed without moving them and with a
      // callable that can build columns from `typed`; the caller's own columns, moved; or, with
      // nothing checked, columns built here. Only the first two carry over the causal result
      // already found.
      if (checked != nullptr && checked->shared) {
        options.candles_causal_checked = checked->causal;
        out.eval_result = oxle::evaluate_oxle(
            *program, *checked->shared, [typed] { return candle_columns_of(*typed); }, options);
      } else if (checked != nullptr) {
        options.candles_causal_checked = checked->causal;
        out.eval_result = oxle::evaluate_oxle(*program, std::move(checked->columns), options);
      } else {
        out.eval_result = oxle::evaluate_oxle(*program, candle_columns_of(*typed), options);
      }
    } else {
      // Held in a local so that the list taken from it stays valid throughout the evaluation.
      const oxle::Value rows = oxle::value_from_json(from_seed ? args.recorded->seed : candles);
      out.eval_result = oxle::evaluate_oxle(*program, rows.as_list(), options);
    }
  } catch (const oxle::OxleError& error) {
    // Keeps the original OxleError nested inside the new one. The refusals thrown above pass
    // through here too; exceptions of other types leave unchanged.
    std::throw_with_nested(InvalidInputError(located_script_error_text(error, out.code)));
  }
  return out;
}

}  // namespace vexlo::backtest::oxle_driver
