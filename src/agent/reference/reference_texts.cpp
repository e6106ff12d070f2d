// The wording of the reference's guidance. The rules each text states are
// part of the tool's contract; keep them when rewording.
#include "agent/reference/reference_texts.h"

#include "agent/reference/alert_skill.h"
#include "agent/reference/reference.h"

namespace vexlo::agent {

// Placed in the fenced block that closes the standing prompt, so the newline after the last draw
// must stay. Adjacent literals join with nothing between them: the band's draw call is split in
// the source but forms one script line, and a \n at the split would break it in two. The guard
// keeps both signals false while either average is null. The ink colour tests slow_ema for null
// first, then counts equality as bullish: 101 against 101 paints bull, 100 against 101 paints
// bear.
const std::string_view EMA_EXAMPLE =
    "script(name='EMA 20/50 Cross', kind=strategy, version=2, overlay=true)\n"
    "\n"
    "param fast = int('Fast EMA', 20, min=1, max=200)\n"
    "param slow = int('Slow EMA', 50, min=2, max=400)\n"
    "stream market = ohlcv()\n"
    "\n"
    "bar:\n"
    "fast_ema = ema(market.close, fast)\n"
    "slow_ema = ema(market.close, slow)\n"
    "guard ready = fast_ema != null and slow_ema != null\n"
    "long_signal = ready and cross_over(fast_ema, slow_ema)\n"
    "exit_signal = ready and cross_under(fast_ema, slow_ema)\n"
    "trade(when=exit_signal, exit=long, size=pct(100))\n"
    "trade(when=long_signal, enter=long, size=pct(10))\n"
    "bull = color_theme(color_hex('#65D7BE'), color_hex('#087D69'))\n"
    "bear = color_theme(color_hex('#F399A7'), color_hex('#B23B54'))\n"
    "neutral = color_theme(color_hex('#A4B4C5'), color_hex('#53677B'))\n"
    "ink = if(slow_ema == null, neutral, if(fast_ema >= slow_ema, bull, bear))\n"
    "draw(type=band, a=fast_ema, b=slow_ema, title='EMA relationship', color=color_alpha(ink, 0.10), layer=behind, "
    "legend=false)\n"
    "draw(type=line, series=fast_ema, title='Fast EMA', color=ink, width=2)\n"
    "draw(type=line, series=slow_ema, title='Slow EMA', color=color_alpha(neutral, 0.65), width=1)\n";

// Sent in two places, as the guidance of each tool reply and inside the standing prompt, so a
// rewording reaches both. It ends without a newline because compose_oxle_reference adds one. The
// limits quoted are plain text and follow no constant, so a changed limit has to be edited here
// too. The history figure comes from 60 / 3 = 20 three-minute candles per hour, times 20 periods,
// which gives 400. In the timeframe rule, Pine's "60" means minutes, so the same hour is 3600000
// as a numeric Oxle timeframe.
const std::string_view OXLE_AUTHORING_RULES =
    // General authoring rules.
    "Oxle authoring rules.\n"
    "- Why a trade did or did not happen: read vexlo_v1_run_inspect on the completed job, at most 16 recorded bars "
    "per page. These are the values saved at decision time and the actual admissions and fills, not a new "
    "simulation. A condition value being available does not prove its warmup. Condition traces and their bounded "
    "facts explain the branches actually taken; \"and\" and \"or\" evaluate both operands, while if, nz and coalesce "
    "record the branch they took. Partial, omitted, cached and old-run observations stay undetermined, and a missing "
    "event never proves that an evaluation was skipped. Keep the next-open signal index apart from the execution bar "
    "index; a fill without a rule id has no source location. Never change rules to manufacture trades.\n"
    "- Profiling and incremental evaluation: source-cost profiling measures chart calculations, or a verified "
    "reconstruction of an eligible saved broker run (the engine that made it, its exact settings and contexts, at "
    "most 5000 main candles and 50000 context rows); it never measures canvas time. The append profile for common "
    "indicators admits pure finalised SMA, EMA, RMA, RSI and ATR with fixed periods (up to 32 calls, period 10000, "
    "expression weight 512). Chart studies reuse a volatile checkpoint for up to 20000 candles (four cache entries, "
    "16 MiB, 30 seconds, 128 KiB per checkpoint); no checkpoint is accepted over HTTP or stored. Never claim "
    "constant-time updates in general.\n"
    "- Workflows: use vexlo_v1_workflow for durable research. After a reconnect, read and resume it; keep the "
    "operation ids when retrying. Never repeat acknowledged work, and never open a replacement workflow to reset an "
    "exhausted repair budget. Final summaries rest on the workflow outcome and fresh app state; a pending UI action "
    "is no outcome.\n"
    "- Libraries and conversion: pin standard libraries by their exact version and hash and never invent either. "
    "For a Pine conversion read \"pine-recoding-workflow\" first, keep the Pine source through pineSource, review "
    "the conversion aspects, and treat a conversion receipt as unvalidated until separate evidence exists. To learn "
    "the language read \"task-create-indicator\", \"task-convert-pine\", \"task-other-timeframe\", "
    "\"task-manage-orders\", \"task-inspect-signals\" and \"task-robust-research\"; the cookbook covers labels, "
    "regimes, objects and panels.\n"
    "- Reference identity: every public function's entry gives its warmup, missingness, cost and a complete example, "
    "and a finite fallback output does not prove readiness (the kq compatibility functions in particular). The "
    "reference, documentation and compiler identities must agree. A diagnostic's help carries a documentation id "
    "and a manual repair suggestion; it never authorises replacing a whole draft.\n"
    "- Writing scripts: look up every unfamiliar function with vexlo_v1_oxle_reference before writing (its exact "
    "name first, then entry ids and nextOffset). atr(period) takes one argument. supertrend(factor, period) returns "
    "the trend and the direction (+1 bullish, -1 bearish, null until warmed up). prev(series, fallback) reads the "
    "previous bar. A Supertrend needs retained trailing bands. Draw bullish and bearish series separately, with "
    "nulls breaking the regimes. Compile the exact revision, read the diagnostics, and never resubmit unchanged "
    "invalid source; a successful compile proves only syntax and types.\n"
    "- Backtests: a 1 % take-profit and stop-loss are tpPct=1 and slPct=1 (percent, not fractions) on a strategy "
    "without exits of its own; exits the script owns take precedence. Zero trades can be a valid result and are "
    "never forced. Compare Pine ports explicitly (entry latches, recurrence start, offsets, higher-timeframe timing, "
    "sizing, commissions) and never call an approximation exact.\n"
    "- History: live charts target 2000 source candles by default; acquire more on the same venue, symbol and "
    "interval with chart_select. Never manufacture candles, and never take a service error for the venue's "
    "retention limit. The compiler's history requirements decide how much is needed: a 20-period 1H SMA on a 3m "
    "chart needs at least 400 completed chart candles plus alignment and an evaluation period. Higher-timeframe "
    "dependencies use native candles, through automatic preparation or context_acquire (at least 20 hourly warmup "
    "candles, a declared stream, and the same streamContextRefs passed to both the chart update and the backtest). "
    "Acquisition is bounded to 100000 source rows per context, 500000 in all, 16 contexts and 120 seconds. A numeric "
    "Pine timeframe \"60\" becomes \"1H\", while numeric Oxle timeframes are milliseconds.\n"
    "- Costs and sizing: Pine's cash commission per order maps to commissionCashPerOrder with commissionPct=0 and an "
    "explicit slippagePct. Explicit Pine quantities use size=units(expression), computed at the signal. A reversing "
    "entry is one order; an exit plus an entry are two. Fixed cash fees exclude exact-arithmetic profiles. "
    "Historical higher-timeframe values are published at the final chart-bar close, matching Pine's non-repainting "
    "historical mode.\n"
    "- Never replace a named strategy silently; keep the user's draft, and vary settings without rewriting the entry "
    "logic.\n"
    "\n"
    // Typed-colour rules.
    "Typed colours: color_hex, color_rgb (opacity 1 by default), color_mix, color_gradient, color_alpha and "
    "color_theme (a dark and a light alternative; the host theme is never read during calculation) build typed "
    "colours for color=, text_color=, background_color= and border_color=. A value still warming up paints nothing. "
    "Style overrides win, and a reset restores the dynamic defaults. Objects keep the colour of their last update; a "
    "horizontal level has one colour. A visual change never justifies changing rules.\n"
    "\n"
    // Chart-panel rules.
    "Chart panels: read the chart-panels guide before building a dashboard. At most 4 panels, 16 metric or status "
    "rows per panel and 20 displayed realised trades, with 4096 saved trade events. Adding a script to the chart "
    "simulates no orders, so account cells and trades stay empty until a real backtest. Tables follow the latest "
    "calculation prefix, not the hovered bar. Panel expressions cannot call the reference-cell functions. Never "
    "invent account values.\n"
    "\n"
    // Indicator-style rule.
    "Indicator style: apply the packaged vexlo-indicator-style skill by itself when creating an indicator, adding "
    "strategy visuals or restyling on request, and read \"indicator-style\" and the fitting \"visual-style-trend\", "
    "\"visual-style-channel\" or \"visual-style-ribbon\" recipe through vexlo_v1_oxle_reference.";

// The first text of the standing prompt; the style context is appended straight after it, so its
// final newline must stay. Two names in it are tied to code: "alert-management" is the entry id
// set in alert_reference, and vexlo-alerts is ALERT_SKILL_NAME, which skill_body demands in the
// front matter. Renaming either one means changing this text as well. Unless an alias redirects
// it, a query for that id is an exact match with score 0, so the reader gets the skill's body near
// the top of the first page.
const std::string_view ALERT_AUTHORING_CONTEXT =
    "For alert requests, use the packaged vexlo-alerts skill by yourself: read \"alert-management\" through "
    "vexlo_v1_oxle_reference, then act with vexlo_v1_alerts. Resolve an existing alert by its saved id and "
    "revision and never retarget it to a newly selected chart. Prefer update with a partial patch and keep the "
    "unspecified source and settings. Retry uncertain acknowledgements with identical operation ids. Read the actual "
    "monitoring state, then open the alerts panel for that alert with panel_open and check the UI acknowledgement. "
    "Native notification permission belongs to the owner, and saving an alert proves neither monitoring nor "
    "delivery. Never alter an unsaved alert form or send a test notification unless asked.\n";

namespace texts {

// Each element becomes one paragraph of the guide's body, so the commas between elements matter: a
// lost comma merges two paragraphs and leaves the sixth element empty, still without a compile
// error. In the EMA recurrence, prev falls back to close on the first bar, so the difference is 0
// and the value equals that close. With period 20, alpha is 2 / 21, about 0.095; a first close of
// 100 followed by 110 gives about 100.95. The text is hashed with the fixed guides, so rewording
// it changes the reply's referenceSha256.
const std::array<std::string_view, 6> PINE_GUIDE = {
    "A script that compiles is not proof that it matches its Pine original. Check equivalence on the exact same "
    "candles, with the same warmup, signal timing, execution settings, quantities and fees.",
    "Oxle's ema(source, period) starts from an SMA seed. Pine's EMA starts from the first close, so a port that "
    "must match it writes the recurrence explicitly (the value seeded with the first close, then prev(value, "
    "close) + alpha * (close - prev(value, close)), alpha = 2 / (period + 1)) in place of ema(...). The verified reference is examples/reference/ema_cross.oxle, "
    "listed as \"reference-ema-cross\".",
    "Confirmed historical higher-timeframe publication is supported. Repainting realtime values, Pine alerts and "
    "Pine line objects are not equivalent.",
    "A same-market backtest of htf(sma(market.close, 20), \"1H\") on a 4H chart acquires bounded native hourly "
    "candles with their warmup by itself and records streamContextRefs and nativeTimeframeSources. An explicit "
    "context_acquire with context=\"hourly\" remains for standalone plots, foreign sources and nested requests, and "
    "the chart stays on 4H.",
    "Fixed cash fees and signal-close units work in floating-point profiles, but not as exact-arithmetic cash fees.",
    "Independent offline references cover EMA, RSI, Bollinger, Supertrend, ATR trail and Risk Pilot; qualification "
    "against TradingView exports is still pending.",
};

// The words "below" and "requested" depend on how the entry is built: the manifest member follows
// the body and is produced for the version of the call. The guide is listed for versions 1 and 2,
// so the wording has to hold for both. It belongs to the hashed fixed guides.
const std::string_view CAPABILITY_GUIDE =
    "The manifest below lists what this build of Oxle offers for the requested language version. A listed "
    "capability is available, which is not the same as qualified against an outside reference, and features that "
    "are planned or only parsed are not completed capabilities.";

const std::string_view RECIPE_NOTE =
    "A visual-authoring reference: adapt its presentation to the script at hand while the requested calculations "
    "and trading rules stay as they are. Its signal labels are presentation, not executed fills.";

// Forms the body of the entry that carries the script in its code member. The four condition names
// are literal input values and must keep their spelling. As the rule is worded, a level of 100
// with a close of exactly 100 satisfies neither "above" nor "below". The alert identity covers the
// skill file and the script but not this text, so rewording it leaves that digest as it was.
const std::string_view PRICE_RULE =
    "Use this script exactly as shipped, as the desktop Price builder does: set its positive level input and one "
    "condition of \"above\", \"below\", \"crossing_above\" or \"crossing_below\". By default candle closes are "
    "compared with the prior closes; only the explicitly selected live Price profile compares consecutive accepted "
    "observations. Equality satisfies neither Above nor Below, and activation or a reconnection never fabricates a "
    "crossing.";

// These notes describe the packaged script shown beside them, so a change to that script means
// checking them again. The second one turns on the base price: for a long filled at 200, tpPct=1
// and slPct=1 mean 202 and 198, whereas levels taken from a signal close of 198 would lie at
// 199.98 and 196.02, off from what the fill calls for.
const std::array<std::string_view, 2> SUPERTREND_NOTES = {
    "The trailing bands and the direction changes are stateful: each band is carried over from the previous bar "
    "rather than rebuilt as a fresh ATR envelope. The script uses atr(period), prev(series, fallback) and null "
    "warmup guards.",
    "The script has no stops of its own. For a 1 % take-profit and stop-loss from the actual fills, request "
    "tpPct=1 and slPct=1 on the backtest, never prices relative to the close or a delayed protect rule; an opposite "
    "flip still exits.",
};

// A single paragraph, wrapped into an array where it is used because a body is a list. It names
// two separate moments: the quantity is settled at the signal's close, while the protection waits
// for the fill at the next open. The closing exclusions keep a reader from taking the port as
// equal to the Pine original in those respects.
const std::string_view RISK_PILOT_NOTE =
    "A historical strategy port with signal-close units, fixed per-order fees, historical higher-timeframe "
    "publication and entry protection placed from the next-open fill. Read the source comments and keep the user's "
    "draft. Pine alert delivery, line objects, the intrabar price path and realtime repaint equivalence are not "
    "certified.";

// Has no final newline, unlike ALERT_AUTHORING_CONTEXT; the prompt composer adds one after the
// style context it receives.
const std::string_view STYLE_CONTEXT =
    "Apply the packaged Vexlo indicator-style skill by yourself when creating indicator visuals, adding strategy "
    "plots or restyling on request. Keep explicit user style choices and existing styles during calculation-only "
    "fixes. Fetch only the relevant recipe through vexlo_v1_oxle_reference.";

// Goes into the standing prompt only, not into the tool's replies. Its last words introduce the
// example, so new sentences belong before them. A bar between values, as in
// type=segment|ray|box|polyline, is notation for choosing one, not script syntax. The description
// of a script's shape has to agree with EMA_EXAMPLE, which follows it: a header, params, a stream,
// then a bar: block whose statements are not indented, the case that "(indented or not)" allows
// for.
const std::string_view COMPACT_REFERENCE =
    "Signal labels prefer draw(type=label,style=signature,tone=buy,when=signal,text=\"Buy\",at=low) (style=minimal "
    "is the compact alternative), with the tones buy, sell, exit and neutral; at=high places the label above the "
    "candle; size 10 to 20 (12 by default), offset 9 screen pixels; text, background and border colours are "
    "independent, border width 0 to 12 and opacity 0 to 1; labels change presentation only. Script-owned geometry "
    "uses draw(type=segment|ray|box|polyline,id=\"stable\",action=create|update|upsert|delete,when=condition,...) "
    "with bounded real anchors. Vexlo uses its own Oxle language, not Pine Script. A script is a script(...) header, "
    "param inputs, stream declarations and a bar: block of per-bar statements (indented or not); never write the "
    "Pine version comment directive, strategy(), ta.*, strategy.entry or Pine plot(). Compile the approved "
    "revision, poll job_get, and never claim success before the job reports it. A verified example:";

}  // namespace texts
}  // namespace vexlo::agent
