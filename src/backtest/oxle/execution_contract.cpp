/*
 * Builds the fixed key-value records that tell a reader of a result how its numbers were produced.
 * One builder starts a fresh contract for a closed-bar run, and three refinements then edit that
 * object in place, so they need the base record first. The refinements set different keys from one
 * another, so their order affects where new keys land but not the values. The research window and
 * the reference state are separate records built from their arguments alone.
 */
#include "backtest/oxle/execution_contract.h"

#include <string>

#include "oxle/core/errors.h"

namespace vexlo::backtest::oxle_driver {

Json broker_execution_metadata(std::string_view language_version, std::string_view execution_model) {
  // The model is checked before anything is built, because its text is copied into
  // "marketExecution" as it stands.
  if (execution_model != "next_open" && execution_model != "same_close") {
    throw oxle::OxleError("Unsupported broker execution model.");
  }
  Json contract = Json::object();
  contract["profile"] = HISTORICAL_BROKER_PROFILE;
  contract["languageVersion"] = std::string(language_version);
  // Anything but exactly "2" is labelled "legacy-1", an empty version included; unlike the model,
  // the version is not refused here.
  contract["languageSemantics"] = language_version == "2" ? "causal-1" : "legacy-1";
  contract["evaluation"] = "closed-bar";
  contract["marketExecution"] = std::string(execution_model);
  contract["sameCloseIsSimulation"] = execution_model == "same_close";
  contract["intrabarPrices"] = "whole-bar-OHLC-touch-with-configured-ambiguity-policy";
  contract["intrabarScriptEvaluation"] = false;
  contract["orderTrigger"] = "false-to-true-edge";
  contract["protectionUpdates"] = "next-bar-effective";
  contract["expiry"] = "activation-bar-plus-expire-after-bars";
  contract["terminalPosition"] = "forced-close-at-dataset-end";
  contract["checkpointResume"] = "complete-input-rerun-not-mid-position-continuation";
  contract["liveOrders"] = false;
  contract["recordedTicks"] = false;
  contract["restartRequires"] =
      Json::array({"exact-source", "exact-inputs", "exact-data", "exact-settings", "matching-engine"});
  return contract;
}

void refine_contract_for_references(Json& contract, bool recorded) {
  contract["referenceEffects"] = "bar-cells-close-decision-1";
  contract["referencePhase"] = "after-open-fills-stops-funding-before-close-orders";
  contract["referenceTransactionsPerBar"] = 1;
  // A historical run stops with the per-bar wording; a recorded run goes on to replace it.
  if (!recorded) return;
  // Recorded runs count transactions per observation, so the per-bar count has to go or the
  // contract would state both.
  contract.erase("referenceTransactionsPerBar");
  contract["referenceEffects"] = RECORDED_REFERENCE_PROFILE;
  contract["referencePhase"] = "after-eligible-fills-stops-funding-before-observation-orders";
  contract["referenceTransactionsPerObservation"] = 1;
  contract["referenceCommit"] = "explicit-bar-finality";
  contract["referenceRollback"] = "last-final-bar";
  contract["referenceWarmup"] = "seed-calculation-only-initial-broker-state";
}

// Replaces the two base entries that a run keeping its position open would contradict: the forced
// close and the full rerun.
void refine_contract_for_checkpoint(Json& contract) {
  contract["terminalPosition"] = "retained-open";
  contract["checkpointResume"] = "exact-prefix-reconstruction-open-position";
}

void refine_contract_for_recorded(Json& contract, std::int64_t seed_bars, std::int64_t observation_count) {
  contract["profile"] = RECORDED_BROKER_PROFILE;
  contract["evaluation"] = "each-recorded-price-observation";
  contract["marketExecution"] = "next-observation";
  contract["intrabarScriptEvaluation"] = true;
  contract["intrabarPrices"] = "supplied-recorded-trades-only";
  contract["recordedTicks"] = true;
  contract["seedBars"] = seed_bars;
  contract["observationCount"] = observation_count;
}

// The start index must lie inside the candles, since the candle at that index is read. With 500
// candles and a start of 120, 120 bars are warm-up, 380 are tested, and the times come from
// candles 120 and 499.
Json research_window(const Json& candles, std::int64_t decision_start_index) {
  const auto n = static_cast<std::int64_t>(candles.size());
  // A candle without a "time" key yields null instead of failing.
  const auto time_of = [](const Json& candle) { return candle.value("time", Json()); };
  Json window = Json::object();
  window["profile"] = RESEARCH_WINDOW_PROFILE;
  window["warmupBars"] = decision_start_index;
  window["testedBars"] = n - decision_start_index;
  window["start"] = time_of(candles.at(static_cast<std::size_t>(decision_start_index)));
  window["lastBarTime"] = time_of(candles.back());
  window["accountAtStart"] = "flat-initial-capital";
  window["ruleEdgesAtStart"] = "reset-false";
  window["warmup"] = "past-calculation-only; no orders/funding/fees";
  return window;
}

// Without recording, `committed` is ignored and the visible state is returned unwrapped, so the
// two kinds of run give differently shaped sections.
Json reference_state_section(const Json& visible, const Json& committed, bool recorded) {
  if (!recorded) return visible;
  Json section = Json::object();
  section["profile"] = RECORDED_REFERENCE_PROFILE;
  section["committed"] = committed;
  section["visible"] = visible;
  return section;
}

}  // namespace vexlo::backtest::oxle_driver
