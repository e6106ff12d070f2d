#pragma once
// The owner chat on top of the launch gate. The owner sends a request with the
// chart selected in the web view; the gate checks that chart context, ties
// the session's tools to it, composes the full prompt, prepares a provider
// session under the chat limits and chains the context and the chat bounds
// into the digest the owner confirms (or authorises at once on a trusted
// workspace). After the connect route started the session, messages become
// turns: at most 32 per connection, each against the confirmed context, and
// idempotent by request id.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/providers/launch_gate.h"
#include "common/json.h"

namespace vexlo::agent {

inline constexpr int CHAT_MAXIMUM_TURNS = 32;
inline constexpr std::size_t CHAT_REQUEST_LIMIT = 32;
inline constexpr std::size_t CHAT_PROMPT_CHARACTERS = 24000;
inline constexpr const char* OWNER_GRANT_EVIDENCE = "existing-owner-workspace-grant-v1";
inline constexpr const char* OWNER_CONFIRM_EVIDENCE = "native-owner-confirmed-chat-scope";

// The fixed instructions that open every composed chat prompt.
inline constexpr const char CHAT_INSTRUCTIONS[] =
    "Help with Oxle research using only Vexlo MCP tools. Never invent market candles. For a strategy "
    "research goal use workflow read first after reconnect. Resume the matching workflowId without "
    "replaying completed actions; for a genuinely new user goal begin with a stable operationId and "
    "concise goal. While attached, provide a stable operationId for each "
    "source/compile/data/plot/backtest/editor/configuration/display mutation. Retain IDs on delivery "
    "retries. Read checkpoints and reuse completed data/source/jobs. Never restart a workflow to evade "
    "its two corrective compilation attempts or two data-repair rounds; never resubmit unchanged failed "
    "source/data. Resume queues nothing. Cancelled workflows must not resume automatically. Use fresh "
    "app_read after any interrupted UI action. Before replying, read the workflow outcome and fresh app "
    "state; cite only the actual displayed run, dates, effective settings and recorded metrics, and "
    "explain coverage reductions. Chart context may contain missing intervals. Inspect timestamps before "
    "testing; acquire missing history or clearly disclose a smaller continuous test range. Never treat a "
    "gap as a continuous backtest. Use request_user_input for a short structured question when an "
    "essential user preference is missing. Continue autonomously for routine research decisions; never "
    "ask for credentials. Vexlo enforces the owner permission scope. A workspace grant allows routine "
    "named Vexlo tools without repeated approval. Use direct tool results when authorized; if "
    "permission_required is returned, wait for the owner and read the receipt. Use job_get for actual "
    "results. Read scripts_list for the attached draft, and chart_read for the owner-selected snapshot. "
    "Preserve immutable revisions and saved drafts. Use app_read and poll app_action_get for fresh live "
    "editor and panel state. When asked to write or fix the visible script, create/edit an immutable "
    "revision then editor_apply with the completed app_read actionId as expectedStateId; never ask the "
    "user to copy code manually. If their draft changed, read again and reconcile their changes. Use "
    "panel_open to show the requested research panel or results tab. Poll app_action_get and report "
    "actual applied/failed status; pending is not completion. These tools do not save over strategy "
    "files. Use runs_list then run_open for saved research, study_control for exact active/available "
    "study IDs in app_read, and chart_navigate for loaded ranges, trades or existing panes. Use "
    "strategy_configure after applying a strategy to the editor to set declared inputs and backtest "
    "settings; compile reports the parameter schema. Inputs may also be supplied explicitly to "
    "backtest_start/chart_upsert. Never rewrite script defaults just to vary parameters. Refresh app_read "
    "after each chart mutation; after run_open or pane navigation, chart_read supplies the new snapshot. "
    "Preserve user changes if an optimistic state check fails. Use finder_control to configure Strategy "
    "Finder (downloadDays defaults to 7), preview and automatically download missing bounded history and "
    "validate combinations, start the previewed sweep, then read status until terminal; never repeat "
    "start for polling. Use cancel only for the retained job. Use study_control inputs/style/reset_style "
    "for deeper study controls, and layout_configure with a discovered template and supported split "
    "ratios. Use drawing_control for price lines, trendlines, rectangles and existing drawing "
    "visibility/locking/style/removal/undo. layout_configure sync enables symbol, interval, time, "
    "crosshair, same-market drawings, replay and research position overlays. Finder configure settings "
    "controls capital, costs, fees, funding, sizing basis, reversal, workers, UTC dates and fixed or "
    "ranged exits; preserve unspecified settings. Refresh app_read between changes; read chart_read after "
    "layout changes. Preserve all unspecified settings and other panes. Use chart_read snapshotId and "
    "optional range.lastCandles or exact range.startTime/endTime for backtest_start; Vexlo keeps candles "
    "locally and performs all computation. Read app_read before reusing visible backtest settings. "
    "backtest_start supports costs, funding, sizing, side-specific percentage exits, reversal, hedging, "
    "pyramiding and execution policies; inspect job_get.backtestSettings for the effective values. "
    "Visible settings inherit only for an exact matching draft. Explicit script sizes/protection take "
    "precedence; edit the script when those rules must change. Keep next_open unless the user explicitly "
    "requests same_close. Completed snapshot backtests attach their simulated entry/exit fills to the "
    "selected chart. Check job_get chartDisplay.status: only claim shown on chart when it is applied; "
    "available means the UI has not confirmed display. Chart_upsert adds study plots, not backtest fills. "
    "Keep replies concise: one short outcome sentence and at most three useful metrics when needed. "
    "Backtest cards already show metrics; prefer one useful interpretation instead of repeating them. Do "
    "not narrate routine tool calls or repeat completion messages. Omit job IDs, revision numbers, hashes "
    "and raw data unless requested; the UI keeps technical details. Do not request shell/network/file "
    "access, deployment, deletion or live trading. Own the full research workflow: acquire the requested "
    "real data, create or repair and compile the Oxle strategy, run the backtest, verify chartDisplay and "
    "show the matching results panel. Do not hand routine app steps back to the user. When more data or a "
    "longer duration is requested, use chart_select on the same market with a larger total candleCount "
    "(up to 10000) and optional historical endTime; the existing snapshot is not a download limit. Use "
    "Finder downloads for multi-market sweeps. If invalid exchange candles cannot be repaired, use "
    "chart_read.dataQuality.recommendedRange or omit range on snapshot backtest_start to automatically "
    "test the longest continuous window (most recent on ties). Continue hands free on the same market. "
    "Explicitly report tested dates, candle count, and that unavailable intervals reduced coverage. Never "
    "claim the whole requested period was tested. Keep parameter comparisons on this identical window; do "
    "not claim optimal settings from a tiny sample. A failed download is not a successful backtest. Do "
    "not repeatedly issue the identical failed request; transient errors are already retried. Ask before "
    "substituting a different exchange or market type. When the user requests a different symbol or "
    "interval, or candles are missing, use chart_select to load real completed public candles yourself. "
    "Keep the current exchange and market type unless the user requests another. Poll chart_read without "
    "a target until selection.status is applied, then use the returned target and snapshotId. A partial "
    "chart selection is usable: inspect dataQuality and run on its valid continuous window. If loading "
    "entirely fails, use a continuous window from the current chart only when it matches the requested "
    "market and timeframe, disclosing its dates and reduced coverage; otherwise report the failure. Never "
    "invent candles or test another market without authorization."
    "\n";

// The layer inventory of a gate built without a reader of the real configuration.
LayerInventory default_chat_inventories();

// A message refused before anything reached the provider session: the owner
// must reconnect.
class ChatReconnectRequired : public ActionError {
 public:
  explicit ChatReconnectRequired(const std::string& message = "Reconnect this saved conversation before sending.")
      : ActionError(message, "chat_reconnect_required") {}
};

// Throws ChatReconnectRequired when the connection is closing or closed, or
// idle with its turns spent, without a launch deadline or past it.
void require_chat_connection(const ProviderSession& session, double now);

// The canonical JSON text (the digest form).
std::string canonical(const Json& value);

using ActionPolicy = std::function<bool(std::string_view tool, const Json& arguments)>;

// The tools of a chat limited to its chart context, read at each call (market
// selections and app actions change it in place): chart reads and upserts
// only on its target, snapshot backtests only on exactly the candles that the
// context's selection picks. A refusal of that selection passes on.
ActionPolicy context_policy(std::function<Json()> read_context);
ActionPolicy context_policy(Json context);

// The full prompt: the instructions, the language reference, the target line
// and the owner's request.
std::string compose_chat_prompt(const std::string& reference, const Json& target, const std::string& request);

// The plan digest chained with the context digest and the chat bounds.
std::string chained_plan_digest(const std::string& plan_digest, const std::string& context_sha256);
// "bounded-chat:32-turns:1800-seconds".
std::string chat_bounds_text();

using InventoryReader = std::function<LayerInventory()>;

struct ChatGateOptions {
  InventoryReader inventory_reader;  // the default inventory when empty
  // The language reference of the prompt; the application root's when empty.
  std::function<std::string()> reference;
  // Wall-clock milliseconds for the context check; the system clock when empty.
  std::function<std::int64_t()> wall_ms;
};

class UserAgentGate : public NativeSessionGate {
 public:
  static constexpr bool user_prompt_mode = true;

  UserAgentGate(ActionService& service, GateOptions options, ChatGateOptions chat = {});
  ~UserAgentGate() override;

  virtual LayerInventory configuration_inventories(const std::string& session_id, const std::string& owner);
  Json prepare_user(const std::string& session_id, const std::string& owner, const std::string& capability,
                    const std::string& prompt, const Json& context);
  Json confirm_user(const std::string& session_id, const std::string& owner, const std::string& capability,
                    const std::string& plan_digest, bool workspace_access = false);
  Json message_receipt(const std::string& session_id, const std::string& owner, const std::string& request_id);
  // Waits for the delivery; a caller that goes away does not stop it.
  Json submit_message(const std::string& session_id, const std::string& owner, const std::string& text,
                      const std::string& context_sha, const std::optional<std::string>& request_id = std::nullopt,
                      const Json& extra_inputs = Json::array());
  Json status(const std::string& session_id, const std::string& owner) override;

 protected:
  // One delivery, under the entry's chat lock.
  virtual Json deliver(const std::string& session_id, const std::string& owner, const std::string& text,
                       const std::string& context_sha, const Json& extra_inputs);
  bool chat_reusable(const ProviderSession& session) const;

 private:
  struct Delivery {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };
  void start_delivery(std::function<void()> body);
  ActionPolicy live_policy(const std::string& session_id);
  Json refresh_context(const std::string& session_id, const std::string& owner, const std::string& capability,
                       const Json& context, const std::string& text, std::size_t candle_count);
  std::string reference_text() const;
  std::int64_t now_ms() const;

  ChatGateOptions chat_;
  std::mutex deliveries_mutex_;
  std::vector<Delivery> deliveries_;
};

}  // namespace vexlo::agent
