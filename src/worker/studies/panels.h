#pragma once
// Panel rendering: the metric and status rows of a script's panels evaluated
// bar by bar, in a read-only copy of an evaluation context with its own step
// budget, into panel draws beside the chart draws. A row that depends on the
// account is shown only from a real broker history.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "common/json.h"
#include "oxle/core/value.h"
#include "oxle/syntax/program.h"
#include "worker/entries.h"
#include "worker/studies/render_plan.h"

namespace vexlo::oxle {
class EvalContext;
}

namespace vexlo::worker {

inline constexpr std::size_t MAX_PANELS = 4;
inline constexpr std::size_t MAX_PANEL_ROWS = 16;
inline constexpr std::size_t MAX_PANEL_TRADES = 4096;
inline constexpr std::int64_t MAX_TRADE_ROWS = 20;
inline constexpr std::size_t MAX_PANEL_NAME = 80;
inline constexpr std::size_t MAX_PANEL_TITLE = 128;
inline constexpr std::size_t MAX_ROW_KEY = 80;
inline constexpr std::size_t MAX_CELL_TEXT = 256;
inline constexpr std::size_t MAX_PANEL_ERROR = 256;
inline constexpr std::int64_t MAX_SAFETY_STEPS = 20000;
inline constexpr std::int64_t DEFAULT_TRADE_ROWS = 5;

// The row expressions of all panels, panel by panel, metrics before statuses.
std::vector<oxle::ExprPtr> panel_expressions(const oxle::OxleProgram& program);
// Whether `node`, or a derived or keep value it reads by name, uses the broker's
// runtime state.
bool account_needed(const oxle::OxleProgram& program, const oxle::ExprPtr& node);
// The row expressions that need no account history.
std::vector<oxle::ExprPtr> chart_expressions(const oxle::OxleProgram& program);
// True when a panel asks for a trade log or a row needs the account.
bool requires_history(const oxle::OxleProgram& program);
// OxleError when the expression, or a user function it reaches, touches
// reference cells, or the walk passes MAX_SAFETY_STEPS nodes.
void safe_expression(const oxle::ExprPtr& node, const oxle::OxleFunctionMap& functions);

struct PanelRender {
  const oxle::OxleProgram& program;
  const Json& rows;
  const oxle::EvalContext& context;  // its series hold the values to show; never changed
  bool account = false;
  std::unordered_map<std::int64_t, oxle::Value> runtime_frames{};
  Control control{};
  const Json* trades = nullptr;  // the backtest's realised trade records
};

// The panel draws, in program order. OxleError / OxleLimitError for structural
// faults; a row's or cell's own fault becomes its unavailable or error text.
Json render_panels(const PanelRender& request);

}  // namespace vexlo::worker
