#pragma once
// The end of an Oxle backtest: the open positions closed at the slipped last
// close (or kept in a checkpoint run), the run-level warnings, the terminal or
// checkpoint audit, and the result and meta records with the metrics, the
// execution identity and contract, the research window, the account snapshot,
// the exact-arithmetic section and the captures' receipts.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "backtest/book/position.h"
#include "backtest/oxle/bar_loop.h"
#include "backtest/oxle/run_frame.h"
#include "common/exact.h"
#include "common/json.h"
#include "common/json_stream.h"

namespace vexlo::backtest::oxle_driver {

// What a run hands back: the result record and the meta record of its script.
// With lists_as_text, `lists` owns the splices the result's "equity" and
// "trades" stand for: the outcome must outlive every write of the result.
struct OxleBacktestOutcome {
  Json result;
  Json meta;
  std::vector<std::shared_ptr<const JsonSplice>> lists{};
};

// The revision named by the payload: the first truthy of "scriptRevision",
// "script_revision", "scriptVersion", "script_version" (else the value of
// "script_version"), as a positive integer; nothing when absent, not a whole
// number, or not above 0.
std::optional<std::int64_t> script_revision(const Json& payload);

// A position record as the account snapshot shows it; amounts as display doubles.
template <RunNumber N>
Json position_json(const book::Position<N>& pos);
// The same record with its amounts exact.
ExactNode position_node(const book::Position<Exact>& pos);
ExactNode trade_node(const TradeRecord<Exact>& trade);

// Runs once after the last step. `engine` heads the execution identity (null
// for none).
template <RunNumber N>
OxleBacktestOutcome finish_run(OxleRun<N>& run, LoopState& loop, const Json& engine);

}  // namespace vexlo::backtest::oxle_driver
