/*
 * Holds the agent's tool table and answers what can be asked of it: which tools exist, whether one
 * needs approval, which workflow phase it belongs to, and what the published listing looks like.
 * Lookups scan two constant arrays, so nothing here changes at run time and no call has to come
 * before another. The class of a tool stands in the main table under its full name, while phases
 * stand in a second table under names without the prefix. The listing joins the two: it takes the
 * schema from a row's argument model and adds an operation id when the second table names the
 * tool.
 */
#include "agent/tools/catalogue.h"

#include <algorithm>
#include <array>
#include <string>

#include "agent/tools/argument_models.h"
#include "agent/tools/interface_models.h"
#include "common/errors.h"
#include "research/agent_operations.h"

namespace vexlo::agent {

namespace {

// The three aliases fill the third column of the table, so a row shows its class in one letter. An
// Approval row makes is_mutation true and is published with readOnlyHint false. Moving a row to
// another class can therefore change both the approval answer and the published hint.
constexpr ToolClass A = ToolClass::Approval;
// Direct shares one trait with each of the other classes: is_mutation is false, as for a read-only
// tool, and readOnlyHint is false, as for an approval tool. Job cancellation and the workflow tool
// are the two rows that use it.
constexpr ToolClass D = ToolClass::Direct;
// ReadOnly is the one class that sets readOnlyHint to true. It does not keep a tool out of
// workflow tracking: compile is ReadOnly in the table and still has a phase in TRACKED, so its
// listed schema gains operationId.
constexpr ToolClass R = ToolClass::ReadOnly;

// Keep in step with the phase table below: the tracked tools are the ones
// whose listed schema gains operationId.
constexpr std::array<Tool, TOOL_COUNT> TOOLS = {{
    {"vexlo_v1_scripts_list", empty_model, R,
     "List agent revisions in the authorized workspace; editor saves remain separate."},
    {"vexlo_v1_script_read", read_model, R, "Read an immutable script revision."},
    {"vexlo_v1_script_create", create_model, A, "Request human permission to create a script."},
    {"vexlo_v1_script_edit", edit_model, A,
     "Request human permission to edit source; optimistic revision check and retained history."},
    {"vexlo_v1_compile", compile_model, R,
     "Compile an exact revision in a bounded child; poll job_get for diagnostics."},
    {"vexlo_v1_chart_upsert", chart_model, A,
     "Request a revision-specific update to a named chart; awaits visible UI acknowledgment."},
    {"vexlo_v1_backtest_start", backtest_model, A,
     "Run a bounded backtest on the local engine on the snapshotId from chart_read. Without a range, invalid or "
     "missing intervals select the longest continuous window, the latest on ties; job_get.rangeSelection discloses "
     "any reduction; report the tested dates and candle count. range.continuous=true opts into that selection inside "
     "a bounded range; a range selects lastCandles (for example 500) or inclusive startTime/endTime candle-open "
     "timestamps in milliseconds; an exact selection refuses unavailable data. tpPct/slPct set fill-relative "
     "percentage exits (1 means 1%, 0 disables); explicit protection in the script takes precedence. "
     "commissionCashPerOrder opts into a fixed fee in the quote currency per executed order (zero means explicitly "
     "free trading) and supersedes commissionPct; a reversing Oxle entry is one order, an explicit close plus an "
     "entry are two. Supports long and short exits, sizeType/sizeValue/sizeBasis, reverseEnabled, hedgingEnabled, "
     "pyramidingEnabled/pyramidingMaxEntries, feeDiscountPct, fundingRatePerBar (a fraction per candle), "
     "maxLeverage, maintenanceMarginPct (a fraction of notional), stopTpPolicy, tpGapPolicy and executionModel. "
     "Omitted settings inherit the visible form only when its draft exactly matches this revision, otherwise the "
     "documented defaults apply; explicit Oxle sizes and exits take precedence over fallback settings. next_open is "
     "the default, same_close only on explicit request. job_get.backtestSettings records the effective "
     "configuration; poll job_get for the actual results."},
    {"vexlo_v1_job_get", job_model, R, "Read owned job status, structured diagnostics and results."},
    {"vexlo_v1_job_cancel", job_model, D, "Cancel an owned job and reap its child before releasing compute capacity."},
    {"vexlo_v1_results_compare", compare_model, R,
     "Compare completed backtests and disclose different candles or settings."},
    {"vexlo_v1_oxle_reference", oxle_reference_model, R,
     "Read the shipped Oxle language reference, exact function signatures, syntax, guides and verified examples. "
     "Read BEFORE authoring or fixing Oxle. query can be atr, prev, trade, risk, supertrend, oxle-capabilities or an "
     "entry ID; empty query lists entries. Follow nextOffset for pagination. supertrend(factor,period) returns "
     "(trend,direction), +1 bullish/-1 bearish. Capability identity binds this reference to the compiler build; "
     "availability does not prove Pine equivalence. Read-only, no compile or inference."},
    {"vexlo_v1_run_inspect", run_inspect_model, R,
     "Read the recorded Oxle decision values, effective inputs, account state before each order, exact rule edges, "
     "entry admission reasons and fills of a completed agent backtest, by jobId, in this owner workspace. Bounded "
     "pages of 1 to 16 bars by offset; source locations and execution identity are authoritative; no strategy rerun "
     "and no data download happen. Executed-condition traces hold the actual expression values, observed guard "
     "producers, lazy branch selections and source locations; boolean and/or stay eager. Trace status and omissions "
     "are authoritative: missing data, cached or requested-clock interiors and absent traces are never presented as "
     "evaluated branches; older runs without inspection stay undetermined; condition availability or a null operand "
     "alone does not prove all warm-up dependencies. Compare the run identity with app_read before describing what "
     "is displayed now."},
    {"vexlo_v1_workflow", workflow_model, D,
     "Durable research progress in this owner conversation; read it first after a reconnect; resume the returned "
     "workflowId to attach without replaying work; for a new explicit user goal, begin with a stable operationId and "
     "the goal. While attached, every create, edit, compile, data, plot, editor, configure, backtest and display "
     "action carries a stable operationId; identical deliveries reuse acknowledged work; identical source, compute "
     "or data arguments also deduplicate under another operationId; fresh UI operations use a new identity after "
     "app_read. read returns the source, phase, job and action receipts and the authoritative dates, settings and "
     "metrics of the latest run; what is displayed now needs a fresh app_read. Corrective compilation is limited to "
     "two changed-source attempts after a failure, data repair to two changed-request rounds; unchanged failed "
     "source or data is refused. A failed or interrupted compute step is retried only after reading its checkpoint, "
     "with workflowId and stepId, then by resending its identical operationId and arguments; resume never queues "
     "jobs; interrupted UI actions need a fresh app_read and a new operationId, not a replay. cancel stops the "
     "workflow and retains completed data, sources and runs; a cancelled workflow cannot resume automatically; "
     "budgets are never reset by creating another workflow for the same user goal."},
    {"vexlo_v1_permission_get", permission_model, R,
     "Poll a permission receipt. Agents cannot grant their own approval."},
    {"vexlo_v1_chart_read", chart_read_model, R,
     "Read the current chart snapshot, dataQuality.recommendedRange (longest continuous window, latest on ties), "
     "missingIntervals and latest chart selection status. Unrepairable gaps do not prevent testing this recommended "
     "range; disclose the tested dates and candle count. Omit target after chart_select to obtain the new target and "
     "snapshotId."},
    {"vexlo_v1_chart_select", chart_select_model, A,
     "Select a symbol and interval (for example ETH-USDT, 5m) on the active chart and download 2 to 10000 real "
     "completed public candles. When the user asks for more history, call it again on the same symbol and interval: "
     "candleCount is the total requested snapshot size, not an increment; the optional endTime is the inclusive UTC "
     "candle-open timestamp of a historical window and is omitted for the latest completed data; a requested "
     "duration converts to candleCount by the interval, within the bound of 10000 candles. exchange and tradingType "
     "default to the current chart; the Oxle draft and the other panes stay as they are. Returns awaiting_chart: "
     "poll chart_read without a target until selection.status is applied, then use its new snapshotId for "
     "backtest_start; never claim success while pending or failed."},
    {"vexlo_v1_context_acquire", context_acquire_model, A,
     "Acquire a separate immutable native OHLCV snapshot without changing the chart, the draft or the timeframe. "
     "Example: for a 1H SMA on a 4H chart, the chart stays at 4H, 1H is acquired on the same exchange, symbol and "
     "product including leading warm-up, a named external stream is declared and "
     "htf(sma(close,20),\"1H\",context=\"hourly\") is calculated. start and end are UTC milliseconds, start inclusive "
     "and end exclusive, aligned to complete candles; at most 100000 candles and 120 seconds; gaps fail explicitly. "
     "Poll job_get for result.snapshot.id and coverage, pass {hourly: id} as streamContextRefs to chart_upsert and "
     "backtest_start, and reuse the exact snapshot for both. job_cancel stops the acquisition; completed snapshots "
     "are retained; lower candles are never fabricated and hourly values never averaged after aligning to the chart "
     "clock."},
    {"vexlo_v1_app_read", app_read_model, R,
     "Request fresh live app state: the active chart target, the Oxle draft, the visible panel, the alert selection "
     "and the system's notification permission, and editor readiness; returns actionId; poll app_action_get until "
     "applied. For alert authoring, alertSources=true lists up to 16 exact source IDs; alertSourceId then captures "
     "that source's code, effective inputs, pinned libraries and market without changing the chart or the draft; "
     "source IDs also appear in chart.studies. Read the alert-management skill before creating or editing an alert, "
     "and call app_read before editor_apply."},
    {"vexlo_v1_app_action_get", ui_action_model, R,
     "Read the actual UI acknowledgment and captured state for an owned app action. Pending is not success. Failed "
     "actions include the reason. The MCP receipt includes state.resultTab as the visible tab label (null when "
     "closed). state.resultMode=current means Overview; saved means Saved runs. Confirm the selected tab from this "
     "state after panel_open."},
    {"vexlo_v1_editor_apply", editor_apply_model, A,
     "Put an immutable script revision into the visible Oxle editor and open it. Requires expectedStateId from a "
     "completed app_read. If editorReady is false, first panel_open oxle and wait for acknowledgment, then app_read "
     "again: first-time editor initialization can restore a retained draft or create its default template. Rejects "
     "changed drafts or chart targets. Does not save over an existing strategy file. Poll app_action_get for "
     "confirmation."},
    {"vexlo_v1_panel_open", panel_open_model, A,
     "Open a research panel or results tab without changing the draft, data, layout or running a job. current or "
     "results selects Overview. panel=alerts supports optional saved alertId to open that exact definition. An "
     "unsaved alert form is retained and blocks switching details. Poll app_action_get: confirm the selected panel, "
     "and state.alerts.selectedId/view for an exact alert. Pending is not shown."},
    {"vexlo_v1_runs_list", empty_model, R,
     "List saved desktop runs and retained agent backtests through the owner UI. Poll app_action_get; use its "
     "completed action ID and exact runId for run_open."},
    {"vexlo_v1_run_open", run_open_model, A,
     "Open a run from a completed runs_list receipt. Loads saved candles and fills or the saved sweep panel; "
     "preserves the Oxle draft. Poll app_action_get, then chart_read for the newly selected snapshot."},
    {"vexlo_v1_study_control", study_control_model, A,
     "Control an exact active study ID from app_read state.chart, or add an available built-in. Actions: "
     "add/show/hide/remove, inputs (typed declared input patch), style (plotKey from study.plots and a patch using "
     "that plot controls), reset_style. Style supports color, width, alpha, dashed, visible, priceLine, lastValue and "
     "legendVisible where declared. Requires fresh app_read expectedStateId; rejects intervening edits and invalid "
     "values. Poll app_action_get."},
    {"vexlo_v1_chart_navigate", chart_navigate_model, A,
     "Fit loaded candles, view a millisecond time range, focus a zero-based tradeIndex, select an existing "
     "zero-based pane, or action replay with enabled true and replayTime (exact loaded candle-open milliseconds), or "
     "enabled false to exit. Replay preserves open paper trades and drives enabled replay sync. Use fresh app_read "
     "expectedStateId. Does not change the layout or download candles. Poll app_action_get and use chart_read after "
     "selecting a pane."},
    {"vexlo_v1_strategy_configure", strategy_configure_model, A,
     "Patch declared Oxle input overrides and optional capital/commission/slippage, preserving unspecified settings "
     "for an immutable revision already in the editor. Requires fresh app_read expectedStateId; rejects changed "
     "drafts/settings and invalid inputs. Shows controls in Backtest. After UI acknowledgment, matching "
     "backtest_start/chart_upsert calls inherit these inputs unless explicitly supplied. Source and saved run files "
     "remain unchanged."},
    {"vexlo_v1_drawing_control", drawing_control_model, A,
     "Control chart drawings with the expectedStateId of a fresh app_read; read state.chart.drawings and "
     "drawingHistory. add takes an hline with a price, or a trendline or rectangle with start and end anchors {time "
     "in milliseconds, price} on loaded candle times, with an optional style {color hex, width 1-8, lineStyle "
     "solid/dashed/dotted}. Existing IDs support select, show, hide, lock, unlock, remove and style; a locked drawing "
     "must be unlocked before it is removed or styled. undo/redo and show_all/hide_all act on this pane; same-market "
     "drawing sync applies when it is enabled; poll app_action_get for the actual state."},
    {"vexlo_v1_finder_control", finder_control_model, A,
     "Control Strategy Finder through its visible form and the native sweep engine; read app_read first; "
     "state.finder holds the configuration, supported markets, revision, preview and retained job. configure patches "
     "an optional exact immutable script revision, exchanges, symbols and bars, fixed inputs and numeric ranges "
     "{start,end,step}; unspecified settings stay unchanged. settings patches initialCapital, commissionPct, "
     "commissionCashPerOrder (a fixed quote-currency fee per order that supersedes the percentage), slippagePct, "
     "feeDiscountPct, fundingRatePerBar, sizeBasis (cash or equity), reverseEnabled, workers (auto or 1-32), dates "
     "{mode all or custom, start, end as YYYY-MM-DD, inclusive, UTC} and exits {mode unified or separate, values}; "
     "exit values are fixed percentages, null to clear, or {start,end,step}; supplying exits replaces that risk "
     "block; unified keys are tpPct and slPct, separate keys longTpPct, longSlPct, shortTpPct and shortSlPct; exits "
     "that the script owns cannot be overridden. preview checks the local data and the combinations, downloads "
     "missing datasets by itself (7 days by default; configure sets downloadDays 1-30), then previews again; "
     "downloads are bounded to 20 missing datasets and 100,000 candles; completed downloads are retained on "
     "cancellation or failure. start needs the expectedStateId of the successful preview action, unchanged settings, "
     "all markets ready and at most 1000 combinations; it returns only after a native job is accepted, and start is "
     "never repeated to poll. status and cancel use a fresh app_read and the retained job ID; a cancellation is "
     "pending until the status is terminal; poll app_action_get for each action; completed results appear in "
     "Strategy Finder and the saved runs; a partial market selection is never run when downloads fail."},
    {"vexlo_v1_layout_configure", layout_configure_model, A,
     "Select an exact template from app_read state.chart.layout.templates with optional columnRatio and rowRatio "
     "(0.25-0.75, only on the axes that the template supports). The optional sync patches the booleans symbol, "
     "interval, time, crosshair, drawings, replay and positions; symbol and interval alignment load genuine candles "
     "and refuse concurrent pane edits; replay uses completed candle boundaries and preserves paper trades; positions "
     "share research fill and paper overlays only, never orders or ledger state; drawing sync unites the existing "
     "same-market drawings and carries later changes across, other markets stay separate; the flags persist per "
     "workspace. Needs the expectedStateId of a fresh app_read; preserves retained pane data, studies and the Oxle "
     "draft; shrinking selects pane zero only when the active pane becomes hidden; refuses concurrent layout changes "
     "and active runs; poll app_action_get, then read chart_read for the selected snapshot."},
    {"vexlo_v1_research", research::research_action, A,
     "Create, run, resume, cancel and read durable local Oxle research experiments, or start, pause and read paper "
     "forward sessions; create takes a canonical UUID id and operationId, and retries reuse them. An experiment "
     "definition holds a name, an exact causal V2 strategy, immutable datasetRefs from context_acquire, candidate "
     "input objects, config, chronology {mode split, rolling or anchored, trainBars, validationBars, testBars, "
     "optional stepBars, warmupBars}, score and minimumTrainingTrades. Only training ranks candidates; the saved "
     "selection is frozen before validation and test, and each partition starts with independent capital and "
     "explicit past-only calculation warm-up; optional stresses multiply the existing fees and slippage; "
     "bootstrapSamples and seed control IID resampling of net trade cash under stated assumptions. read returns at "
     "most 16 run receipts and the authoritative saved run IDs, effective settings and actually tested ranges. A "
     "paper definition holds a market of any integrated chart exchange (BloFin, Bybit, Bitget, Bitunix, OKX or "
     "Hyperliquid), strategy, config and warmupBars; only confirmed public bars that the server observed enter the "
     "forward ledger: a native WebSocket confirmation, or a recent REST confirmation on the same exchange of an "
     "interval actually observed live; arbitrary historical backfill is excluded; it is a closed-bar simulation, not "
     "recorded ticks or executable quotes; gaps and corrections pause it and retain the simulated positions; no "
     "exchange orders and no automatic replay after a restart. Never describe simulated uncertainty or a winning "
     "historical run as proof of future profitability; native qualification and public release gates remain "
     "separate."},
    {"vexlo_v1_alerts", research::alert_action, A,
     "Read alert management through oxle_reference for the packaged vexlo-alerts skill. update takes a partial patch "
     "{name, exchange, symbol, market, bar, condition, triggerMode, inputs, delivery}; inputs and delivery merge, "
     "unspecified fields and the paused or enabled state are preserved; update needs id, operationId and the "
     "observed expectedRevision; edit is used only for a complete source replacement. Show the exact saved alert "
     "with panel_open alerts and alertId, then verify the UI acknowledgement. Creates and manages durable local Oxle "
     "signal alerts without changing the chart or the draft; conditions are first inspected with the exact strategy "
     "{code, inputs, libraries, streamContextRefs}; choose an existing named alert and never guess Pine alert "
     "functions. create takes a canonical UUID id and a stable operationId, a definition {name, exchange, symbol, "
     "market, bar, strategy, condition, triggerMode}, and enabled=true to begin warm-up; trigger modes are "
     "once_per_closed_bar (the default) and false_to_true (needs an explicit false predecessor; an undetermined "
     "value is not false). read returns the actual state; created or awaiting-monitor is not monitoring; history and "
     "monitor_history return bounded authoritative trigger, delivery and interruption receipts. edit, enable, pause "
     "and delete need operationId and the observed expectedRevision; uncertain acknowledgements are retried with "
     "identical IDs and arguments; edits retain older source revisions; delete preserves history. The backend "
     "obtains warm-up and performs at most two repair rounds; there is no AI call per candle; completed history is "
     "retained; only qualified causal V2 market conditions are admitted; account-state, foreign or native-lower "
     "dependencies need other profiles. Local monitoring needs Vexlo running on an awake Mac; never promise "
     "notifications while the application is quit or the machine asleep, nor real exchange orders; ask only when "
     "the rule or market intent is ambiguous, then report the saved ID, the exact condition, the interval and the "
     "actual readiness."},
}};

// Names stand here without the prefix because tracked_phase strips it before comparing. Nothing
// ties a row to the tool table at compile time: a row that matches no tool is simply never used,
// so renaming a tool means renaming it here as well. Tools may share a phase, as script_create and
// script_edit share conversion. The declared size must equal the number of rows, since a spare
// element would have an empty name and would match a call for the bare prefix.
constexpr std::array<TrackedTool, 11> TRACKED = {{
    {"script_create", "conversion"},
    {"script_edit", "conversion"},
    {"compile", "compile"},
    {"chart_select", "data"},
    {"context_acquire", "data"},
    {"chart_upsert", "plot"},
    {"backtest_start", "backtest"},
    {"editor_apply", "editor"},
    {"strategy_configure", "configuration"},
    {"panel_open", "panel"},
    {"run_open", "display"},
}};

}  // namespace

// The span views the constant array without copying it, so the rows and their strings stay valid
// for the whole run. Its size is TOOL_COUNT, not the number of rows written. Dropping a row
// without lowering that constant would still compile and leave a last element with an empty name
// and a null model pointer, which tools_list would then call. A row beyond the constant does not
// compile.
std::span<const Tool> tools() { return TOOLS; }

// Matches the full name, prefix included and case-sensitive: vexlo_v1_compile is found, compile
// alone is not. The pointer refers to an element of the static table, so a caller may keep it and
// must not free it.
const Tool* find_tool(std::string_view name) {
  // A linear scan needs no sorted table, which leaves the rows free to stand in listing order. If
  // a name were entered twice, the first row would win here, while tools_list would still publish
  // both.
  const auto it = std::find_if(TOOLS.begin(), TOOLS.end(), [&](const Tool& t) { return t.name == name; });
  // The end iterator refers to no element, so it has to become null before anything is
  // dereferenced. Dereferencing and taking the address turns the iterator into a plain pointer,
  // because the iterator type of an array need not be one.
  return it == TOOLS.end() ? nullptr : &*it;
}

// Answers from the table class alone, not from what a call would change: vexlo_v1_script_create
// gives true, while vexlo_v1_job_cancel gives false because its class is Direct. False also covers
// names that the table does not hold, so it does not prove that the tool exists. A caller that has
// to tell those cases apart needs find_tool.
bool is_mutation(std::string_view name) {
  const Tool* tool = find_tool(name);
  // The null test has to come first. For an unknown name the && stops there, and reading the kind
  // would otherwise go through a null pointer.
  return tool != nullptr && tool->kind == ToolClass::Approval;
}

// These rows carry short names, in contrast to tools(), whose names carry the prefix. Code that
// matches one list against the other has to add or strip TOOL_PREFIX first.
std::span<const TrackedTool> tracked_tools() { return TRACKED; }

// Strips the prefix and looks the rest up in TRACKED. The phase is a view into a string literal of
// the table, so it outlives the argument even when that was a temporary. An empty optional means
// untracked, whether the name is unknown or belongs to a tool without a phase, such as
// vexlo_v1_job_get. Both vexlo_v1_chart_select and vexlo_v1_context_acquire give data.
std::optional<std::string_view> tracked_phase(std::string_view tool_name) {
  // A short name such as compile ends here without a phase, even though TRACKED holds that very
  // word. The test also guarantees that the name is at least as long as the prefix, so the substr
  // below cannot throw out_of_range.
  if (!tool_name.starts_with(TOOL_PREFIX)) return std::nullopt;
  // The prefix has nine characters, so vexlo_v1_compile becomes compile. The result is another
  // view on the caller's characters, not a copy, which suffices because it is not kept beyond this
  // call. The bare prefix gives an empty name, which matches no row.
  const std::string_view short_name = tool_name.substr(TOOL_PREFIX.size());
  for (const TrackedTool& t : TRACKED) {
    // Compares whole names, so script_edit matches while a shorter or longer word, such as script,
    // does not. The scan returns at the first match, so a second row for the same tool would have
    // no effect.
    if (t.tool == short_name) return t.phase;
  }
  // Reached by names that have the prefix but no row here. One example is vexlo_v1_chart_navigate,
  // which is an approval tool all the same: needing approval and being tracked are separate
  // properties, and a new tool needs a decision on each.
  return std::nullopt;
}

// Joins both tables into the published form. A row gives its name, its description and its model's
// schema; the phase table decides whether operationId is added; the class becomes the annotations.
// The result is a separate value that the caller owns, so changing it affects neither the tables
// nor a later listing.
Json tools_list() {
  Json listing = Json::array();
  for (const Tool& tool : TOOLS) {
    // The model column holds a function pointer, so this first fetches the model and then asks it
    // for its schema. Storing functions instead of models is what lets the table be a compile-time
    // constant, with no model built before it is needed. The schema lands in a local value, so the
    // change made below does not reach the shared model that validates calls.
    Json schema = tool.model().json_schema();
    // The optional serves as a yes or no here, and the phase itself is not published. The lookup
    // expects a full name, which is what the table holds: vexlo_v1_compile enters this branch,
    // while vexlo_v1_job_get keeps the schema exactly as its model gave it.
    if (tracked_phase(tool.name)) {
      // Touches the properties and leaves the schema's required list as the model produced it.
      // Assigning to the key replaces any definition the model already had under operationId, so
      // tracked tools publish this pattern and description. The pattern admits 1 to 80 characters:
      // a letter or digit first, then up to 79 letters, digits, underscores or hyphens.
      schema["properties"]["operationId"] = Json{
          {"type", "string"}, {"pattern", OPERATION_PATTERN}, {"description", OPERATION_ID_DESCRIPTION}};
    }
    Json entry = Json::object();
    entry["name"] = tool.name;
    // Publishes the table text as it stands. The long descriptions are adjacent string literals,
    // which the compiler joins without a separator, so a piece has to bring its own space at the
    // break; an edit that drops it runs two words together.
    entry["description"] = tool.description;
    // Moving hands the whole schema tree to the entry without copying it. The local value must not
    // be relied on afterwards, so a further change to the schema belongs above this line.
    entry["inputSchema"] = std::move(schema);
    // readOnlyHint follows from the class alone, so Approval and Direct tools look alike in the
    // listing: vexlo_v1_job_get is published with true, vexlo_v1_job_cancel and
    // vexlo_v1_script_create with false. The other two hints are fixed for all rows. They describe
    // the tool to a client; is_mutation reads the class and not these values.
    entry["annotations"] = Json{{"readOnlyHint", tool.kind == ToolClass::ReadOnly},
                                {"destructiveHint", false},
                                {"openWorldHint", false}};
    // Appending inside the loop is what keeps the listing in table order, so moving a row in TOOLS
    // also moves the tool for whoever reads the listing.
    listing.push_back(std::move(entry));
  }
  return listing;
}

}  // namespace vexlo::agent
