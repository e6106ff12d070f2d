#pragma once
// The numbered audit records of a run: what happened, where (bar, time and in
// recorded runs the observation), the account at the mark price, and the
// emitter's details; under an exact arithmetic profile also the exact
// financial values. Records depend on the run's inputs and state alone, so two
// runs over the same inputs give the same list.
//
//   emit_audit(run, "bar_close", i, close);
//   const JsonAuditDetail state[] = {{"state", &run.reference_state}};
//   emit_audit(run, "reference_commit", i, close, {}, state);
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "backtest/book/run_cells.h"
#include "backtest/numeric.h"
#include "common/json.h"

namespace vexlo::backtest::oxle_driver {

template <RunNumber N>
class OxleRun;

// A detail that is a JSON value (a reference state, a nested mapping).
struct JsonAuditDetail {
  std::string_view key;
  const Json* value = nullptr;  // null writes null
};

// A "fill" in a recorded run first moves last_fill_seen to the observation's
// time. Without an audit callback a record is built only for an inspection
// capture that holds no error, and only for "fill" and "sizing". Details come
// last, the typed ones before the JSON ones; a detail named like a base key
// replaces its value. The record goes to the callback (held back while an entry
// transaction holds audits), then "fill" and "sizing" records to the inspection.
template <RunNumber N>
void emit_audit(OxleRun<N>& run, std::string_view kind, std::int64_t index, const std::type_identity_t<N>& mark_price,
                std::span<const book::AuditDetail<std::type_identity_t<N>>> details = {},
                std::span<const JsonAuditDetail> json_details = {});

// Writes an entry transaction's corrected figures (fee, cash, equity, total
// fees) back into a held record, exact forms included.
template <RunNumber N>
void correct_held_record(Json& record, const book::HeldAudit<N>& figures);

}  // namespace vexlo::backtest::oxle_driver
