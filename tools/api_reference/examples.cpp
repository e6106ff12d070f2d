// The steps run in this order against one fresh profile: later steps read
// the candles the upload stores and the values earlier answers gave.
#include "examples.h"

#include <algorithm>

namespace vexlo::api_reference {

namespace {

// 24 hourly candles of 2024-01-01, the upload's and the chart run's, as JSON text.
const char* const HOURLY_CANDLES = R"([
   {"time": 1704067200000, "open": 98.4, "high": 101.0, "low": 97.4, "close": 100.0, "volume": 10},
   {"time": 1704070800000, "open": 100.0, "high": 102.6, "low": 99.0, "close": 101.6, "volume": 10},
   {"time": 1704074400000, "open": 101.6, "high": 104.1, "low": 100.6, "close": 103.1, "volume": 10},
   {"time": 1704078000000, "open": 103.1, "high": 105.2, "low": 102.1, "close": 104.2, "volume": 10},
   {"time": 1704081600000, "open": 104.2, "high": 105.9, "low": 103.2, "close": 104.9, "volume": 10},
   {"time": 1704085200000, "open": 104.9, "high": 106.0, "low": 103.9, "close": 105.0, "volume": 10},
   {"time": 1704088800000, "open": 105.0, "high": 106.0, "low": 103.5, "close": 104.5, "volume": 10},
   {"time": 1704092400000, "open": 104.5, "high": 105.5, "low": 102.6, "close": 103.6, "volume": 10},
   {"time": 1704096000000, "open": 103.6, "high": 104.6, "low": 101.3, "close": 102.3, "volume": 10},
   {"time": 1704099600000, "open": 102.3, "high": 103.3, "low": 99.7, "close": 100.7, "volume": 10},
   {"time": 1704103200000, "open": 100.7, "high": 101.7, "low": 98.0, "close": 99.0, "volume": 10},
   {"time": 1704106800000, "open": 99.0, "high": 100.0, "low": 96.5, "close": 97.5, "volume": 10},
   {"time": 1704110400000, "open": 97.5, "high": 98.5, "low": 95.2, "close": 96.2, "volume": 10},
   {"time": 1704114000000, "open": 96.2, "high": 97.2, "low": 94.4, "close": 95.4, "volume": 10},
   {"time": 1704117600000, "open": 95.4, "high": 96.4, "low": 94.0, "close": 95.0, "volume": 10},
   {"time": 1704121200000, "open": 95.0, "high": 96.2, "low": 94.0, "close": 95.2, "volume": 10},
   {"time": 1704124800000, "open": 95.2, "high": 96.9, "low": 94.2, "close": 95.9, "volume": 10},
   {"time": 1704128400000, "open": 95.9, "high": 98.1, "low": 94.9, "close": 97.1, "volume": 10},
   {"time": 1704132000000, "open": 97.1, "high": 99.6, "low": 96.1, "close": 98.6, "volume": 10},
   {"time": 1704135600000, "open": 98.6, "high": 101.3, "low": 97.6, "close": 100.3, "volume": 10},
   {"time": 1704139200000, "open": 100.3, "high": 102.9, "low": 99.3, "close": 101.9, "volume": 10},
   {"time": 1704142800000, "open": 101.9, "high": 104.3, "low": 100.9, "close": 103.3, "volume": 10},
   {"time": 1704146400000, "open": 103.3, "high": 105.3, "low": 102.3, "close": 104.3, "volume": 10},
   {"time": 1704150000000, "open": 104.3, "high": 105.9, "low": 103.3, "close": 104.9, "volume": 10}])";

// Decides which characters may stand in a placeholder's name: ASCII letters, digits and the
// underscore. This is what lets add_placeholders tell a placeholder from a piece of JSON, since
// the quotes, colons, commas and spaces found between JSON braces all fail here. `memberToken`
// passes whole, while `"token": "{memberToken` fails at its first quote. A hyphen or a dot fails
// too, so a placeholder spelled `{chart-job}` would go unnoticed; new names have to keep to this
// alphabet.
bool name_char(char c) {
  // Plain range comparisons keep the answer independent of the locale and are defined for each
  // char value, also where char is signed and a UTF-8 byte above 127 is negative. The standard
  // isalnum would need a cast to unsigned char first. The bytes of a character such as `…` fall
  // outside the four cases and are refused.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Appends a name unless the list already holds it, so the list stays free of duplicates and keeps
// the order of first appearance. needed_values relies on this when one request mentions a value
// twice, for example once in its target and once in its body, or as a placeholder in the body and
// again through its credential. The name is taken by value, so a caller can pass a string literal
// or its own string, and the copy made for the call is the one that ends up in the list.
void add_once(std::vector<std::string>& names, std::string name) {
  // The linear search reads the name before the move empties it, and the move happens just in the
  // branch where nothing equal was found. Searching a vector is enough for the handful of names
  // one request can hold, and unlike a set it keeps their order. With `file` and `visual` in the
  // list, a second `file` leaves it as it is, and `ticket` becomes the third entry.
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
}

// Every `{` is tried, not only those after a placeholder's `}`: a body's
// placeholder sits inside the braces of its JSON object.
void add_placeholders(const std::string& text, std::vector<std::string>& names) {
  // The search resumes one character after the last `{`, not after its `}`, which is what finds
  // nested placeholders. In `{"token": "{memberToken}"}` the first `{` is at 0 and the nearest `}`
  // at 23, so the text between them holds quotes and is refused; the next search starts at 1,
  // finds the `{` at 11 and accepts `memberToken`. Resuming after position 23 would have lost it.
  // An empty text, such as the body of a GET, never enters the loop, and a `{` as the last
  // character ends it on the next search.
  for (std::size_t at = text.find('{'); at != std::string::npos; at = text.find('{', at + 1)) {
    // Takes the nearest `}` without counting nesting, so several opening braces can be paired with
    // the same closing one. That is harmless for an outer brace, because its candidate text then
    // contains the inner `{`, which is no name character. Of all the braces that share one `}`,
    // just the innermost can give a name.
    const std::size_t close = text.find('}', at);
    // Ending the whole scan here loses nothing: a `}` behind some later `{` would also lie behind
    // this one and would have been found. So once one search fails, no further `{` in the text can
    // be closed either. The names collected before this point stay in the list, and an unclosed
    // brace is passed over without any error.
    if (close == std::string::npos) return;
    // The text strictly between the braces. `close` is greater than `at`, since the search starts
    // on a `{` and stops on a `}`, so the unsigned subtraction cannot wrap below zero. With `at`
    // 11 and `close` 23 it takes 23 - 11 - 1 = 11 characters from position 12, which is
    // `memberToken`. For `{}` the length is 0 and the name is empty. The quotes around a
    // placeholder in a JSON string lie outside the braces and are not part of the name.
    const std::string name = text.substr(at + 1, close - at - 1);
    // The emptiness test is needed because all_of is true for an empty range: without it, the body
    // `{}` or a field such as `"paramRanges": {}` would add a value with an empty name. A JSON
    // object that has members cannot be mistaken for a placeholder, since its first key is in
    // quotes and a quote fails name_char. Script text inside a body gets no such protection: a
    // script that held `{word}` would have `word` counted as a needed value.
    if (!name.empty() && std::all_of(name.begin(), name.end(), name_char)) add_once(names, name);
  }
}

}  // namespace

// Lists the names of the values a request must have before it can be sent, so that a caller can
// tell whether the earlier answers have supplied them. Three sources count, in this order:
// placeholders in the target, placeholders in the body, and the value the credential stands for.
// It returns names, not values, and does not check that any step provides them; `memberToken`, for
// instance, is saved by no entry here and has to come from the user. The example itself is not
// changed.
std::vector<std::string> needed_values(const Example& example) {
  // Starts empty and stays so for a request that needs nothing, such as the health check with its
  // fixed target, empty body and Credential::None. An empty result therefore means that the
  // request can be sent at once, not that something failed.
  std::vector<std::string> names;
  // The target comes first, so path and query names lead the result.
  // `/api/agent/v1/sessions/{session}/permissions/{permission}` gives `session` and then
  // `permission`; a target ending in `{file}/visual?identity={visual}&offset=0` gives `file` and
  // `visual`, because the scan makes no difference between path and query.
  add_placeholders(example.target, names);
  // The body goes into the same list, so a name that the target already gave is not added again.
  // In the body that creates the experiment, the outer brace is refused and `{definition}` is
  // found inside its quotes, giving `definition`. A probe that posts `{"capability":
  // "{probeCapability}"}` to a `{probeSession}` target ends up with `probeSession` followed by
  // `probeCapability`.
  add_placeholders(example.body, names);
  // The credential is a need that the request's text does not show. The name has to match, letter
  // for letter, the one under which the first sign-in example saves `/localSession/token`;
  // renaming it in one place alone would leave the need unmet. add_once matters here because a
  // body can name the same value itself, as the ticket check does with `{ticket}`.
  if (example.credential == Credential::Ticket) add_once(names, "ticket");
  // Matches the name under which the worked agent_session_create saves `/capability`. The probes
  // keep the capability of their own session as `probeCapability` and pass it explicitly in a
  // header, with Credential::None, so this line does not apply to them. Since both tests compare
  // the same field, at most one of the two credential names is added, and Credential::None adds
  // neither.
  if (example.credential == Credential::Capability) add_once(names, "capability");
  // The names are in order of first use, without duplicates. For the worked agent_tools call the
  // target gives `session`, the body gives nothing because the script it carries has no braces,
  // and the credential adds `capability`, so the result is those two in that order.
  return names;
}

// The worked calls, as an ordered chain in which an entry may use what earlier answers gave.
// Sign-in saves `ticket`; the backtest, which needs the uploaded candles, saves `file`, `visual`
// and `inspection` for the saved-result calls; research/prepare saves `definition`; the action
// session saves `session` and `capability`, and its tool call saves `permission`. An entry that
// uses a value must stay below the one that saves it. Rows are filled by position: route, method,
// target, body, status, answer, note, credential, saved values as name and JSON pointer, then the
// rarer fields.
const std::vector<Example>& worked_examples() {
  // The strategy of the backtest, the script check and the Finder: a close
  // crossing its fast average, with one plotted line so that the run saves
  // its plots. As a JSON text's contents.
  const std::string strategy =
      R"x(script(name='Cross', kind=strategy, version=2)\nbar:\nfast = ema(close, 3)\ntrade(when=cross_over(close, fast), enter=long, size=pct(10))\ntrade(when=cross_under(close, fast), exit=long)\ndraw(type=line, series=fast, color=up)\n)x";
  // Like the other scripts, this is spliced between the quotes of a JSON string. In a raw literal
  // `\n` stays a backslash and an n, which the JSON parser turns into a line break; a real line
  // break there would be invalid JSON. The script's own single quotes keep it from ending the JSON
  // string early. It is the code of the replay session that answer_probes goes on using: one probe
  // there repeats that session's two ids with the Level script, the code being the one field that
  // differs, and expects 409.
  const std::string indicator =
      R"x(script(name='Fast', kind=indicator, version=2)\nbar:\nfast = ema(close, 3)\ndraw(type=line, series=fast, color=up)\n)x";
  // The word after `alert` is the name a request gives as its `condition`: the worked alert asks
  // for `up`, and a probe asks for `down`, which this script lacks, and expects 400. Renaming the
  // alert here means changing the `condition` in the request below and in the shown answer.
  // `level` has a default of 100, so the request does not have to supply a value for it.
  const std::string alerting =
      R"x(script(name='Level', version=2, overlay=true)\nparam level = float(100, min=0)\nbar:\nalert up = close > level\n)x";
  // The figures below follow from HOURLY_CANDLES and the script, so changing either changes them.
  // The entry is 95.9 × 1.0001 = 95.90959 and the exit is the last close, 104.9 × 0.9999 =
  // 104.88951. Ten percent of 10000 buys 1000 / 95.90959 = 10.4265 units, whose price gain is
  // 93.63; the profit of 92.58 is that less 1.05, which equals 0.05% of the value of both sides.
  // The research split also uses the candles exactly: 8 + 8 + 8 bars are the 24 stored.
  static const std::vector<Example> examples = {
      // ---- sign-in ----
      {"api_auth_validate", "POST", "/api/auth/validate", R"({"token": "{memberToken}"})", 200,
       R"({"valid": true, "localSession": {"token": "vexlo-local-…", "expiresAtMs": 1767225600000, "profile": "native-local-session-1"}})",
       "Signs in with the member token (`{memberToken}`, yours). The ticket stands for it in later calls.",
       Credential::None, {{"ticket", "/localSession/token"}}, {"localSession.expiresAtMs"}},
      {"api_auth_validate", "POST", "/api/auth/validate", R"({"token": "{ticket}"})", 200, R"({"valid": true})",
       "A ticket is only checked, never exchanged.", Credential::None},
      {"api_system_health", "GET", "/api/system/health", "", 200, R"({"status": "ok"})", "", Credential::None},

      // ---- local candle data ----
      {"api_upload_data", "POST", "/api/data/upload",
       std::string(R"({"exchange": "okx", "symbol": "BTC-USDT", "bar": "1H", "candles": )") + HOURLY_CANDLES + "}",
       200,
       R"({"ok": true,
 "result": {"stored": 24, "coverage": {"count": 24, "minTimeMs": 1704067200000, "maxTimeMs": 1704150000000, "days": 1.0}},
 "warnings": [], "provenance": {"schemaVersion": "1"},
 "limitsApplied": {"executionModelDefault": "next_open", "maxDownloadDays": 3650, "maxWorkers": 8, "maxJobThreads": 2,
                   "maxPendingJobs": 4, "maxTotalCombinations": 100000, "maxRangeValues": 200, "maxResultRows": 100}})",
       "Imports 24 hourly candles of 2024-01-01 (`time` is the bar's open in milliseconds). `limitsApplied` holds "
       "this machine's limits.",
       Credential::Ticket, {},
       {"limitsApplied.maxWorkers", "limitsApplied.maxJobThreads", "limitsApplied.maxPendingJobs"}},
      {"api_coverage", "GET", "/api/data/coverage?exchange=okx&symbol=BTC-USDT&bar=1H", "", 200,
       R"({"count": 24, "minTimeMs": 1704067200000, "maxTimeMs": 1704150000000, "days": 1.0})", ""},
      {"api_data", "GET", "/api/data", "", 200,
       R"({"data": [{"exchange": "okx", "symbol": "BTC_USDT", "bar": "1H", "file": "/…/okx/BTC_USDT_1H.parquet", "sizeMb": 0.0,
           "error": null, "count": 24, "minTimeMs": 1704067200000, "maxTimeMs": 1704150000000, "days": 1.0}]})",
       "The listing reads the market back from the file's name, where the symbol's `-` is `_`; `file` is the "
       "Parquet file's absolute path."},
      {"api_start_download_job", "POST", "/api/data/downloads",
       R"({"exchange": "okx", "symbol": "BTC-USDT", "bar": "1H", "days": 1, "requestId": "job-1"})", 422,
       R"({"detail": "requestId: String should have 32 to 36 characters"})",
       "A download job's `requestId` is the caller's id for it, 32 to 36 characters (a UUID)."},

      // ---- backtests, sweeps and jobs ----
      {"api_backtest_run", "POST", "/api/backtest/run",
       R"({"exchange": "okx", "symbol": "BTC-USDT", "bar": "1H",
 "strategy": {"type": "oxle_v1", "code": ")" + strategy + R"("}})",
       200,
       R"({"ok": true,
 "result": {"exchange": "okx", "symbol": "BTC-USDT", "bar": "1H", "file": "single_….json", "candleCount": 24,
            "tradesCount": 1, "metrics": {"initialCapital": 10000.0, "finalEquity": 10092.582195899284, "totalPnl": 92.58219589928376,
                        "maxDrawdownPct": 0.006501266676218975, "totalTrades": 1},
            "trades": [{"dir": "long", "entryTime": 1704128400000, "entryPrice": 95.90959000000001, "exitTime": 1704150000000,
                        "exitPrice": 104.88951, "qty": 10.426486027101147, "pnl": 92.5821958992838}],
            "equity": [{"time": 1704067200000, "equity": 10000.0}],
            "savedRunVisual": {"status": "ready", "identity": "…"},
            "oxleInspection": {"status": "ready", "identity": "…"}},
 "warnings": [], "provenance": {"schemaVersion": "1"}, "limitsApplied": {}})",
       "Backtests an Oxle strategy on the saved candles and saves the result as `file`. The cross of bar "
       "1704124800000 fills at the next bar's open, 95.9 with the 0.01% slippage; `maxDrawdownPct` is in percent. "
       "The run's plots and its bar inspection are recorded under two identities of their own.",
       Credential::Ticket,
       {{"file", "/result/file"},
        {"visual", "/result/savedRunVisual/identity"},
        {"inspection", "/result/oxleInspection/identity"}}},
      {"api_sweep_preview", "POST", "/api/backtest/sweep/preview",
       R"({"exchanges": ["okx"], "symbols": ["BTC-USDT"], "bars": ["1H"],
 "strategy": {"type": "ema_cross", "fast": 3, "slow": 8},
 "paramRanges": {"fast": {"from": 2, "to": 4, "step": 1}, "slow": [8, 12]}})",
       200,
       R"({"ok": true,
 "result": {"breakdown": {"markets": 1, "marketsReady": 1, "paramCombinations": 6, "total": 6},
            "paramDetails": {"fast": {"count": 3, "values": [2.0], "truncated": false}, "slow": {"count": 2, "values": [8.0], "truncated": false}},
            "decision": {"status": "allow", "reasons": []}}})",
       "`fast` takes a `RangeSpec` (2, 3 and 4), `slow` a list of values: 6 combinations."},
      {"api_sweep_preview", "POST", "/api/backtest/sweep/preview",
       R"({"exchanges": ["okx"], "symbols": ["BTC-USDT"], "bars": ["1H"], "paramRanges": {"fast": {"from": 2}}})", 422,
       R"({"detail": "paramRanges.fast.to: Field required"})", "A `RangeSpec` needs its `to`."},
      {"api_jobs", "GET", "/api/jobs", "", 200, R"({"jobs": []})", "The inline backtest ran as no job."},

      // ---- saved results ----
      {"api_results", "GET", "/api/results", "", 200,
       R"({"results": [{"file": "single_….json", "kind": "single", "title": "Cross", "exchange": "okx", "symbol": "BTC-USDT", "bar": "1H", "tradeCount": 1}]})",
       ""},
      {"api_saved_result_visual", "GET", "/api/research/results/{file}/visual?identity={visual}&offset=0", "", 200,
       R"({"status": "ready", "identity": "…", "offset": 0, "nextOffset": 24, "candleCount": 24, "times": [1704067200000], "renderPlan": [{}]})",
       "The plots take the `savedRunVisual.identity`."},
      {"api_saved_result_inspection", "GET", "/api/research/results/{file}/inspection?identity={inspection}&offset=0",
       "", 200,
       R"({"status": "ready", "identity": "…", "offset": 0, "nextOffset": 1, "candleCount": 24, "bars": [{}], "variables": [{}]})",
       "The bar inspection takes the `oxleInspection.identity`, and the profile too."},
      {"api_saved_result_inspection", "GET", "/api/research/results/{file}/inspection?identity={visual}", "", 409,
       R"({"detail": "Recorded inspection identity is unavailable or changed."})",
       "With the plots' identity it is refused."},
      {"api_saved_result_profile", "POST", "/api/research/results/{file}/profile", R"({"identity": "{inspection}"})",
       200, R"({"kind": "saved-oxle-profile", "verifiedAgainstSavedRun": true, "performance": {}})", ""},
      {"api_saved_result_profile", "POST", "/api/research/results/{file}/profile", R"({"identity": "{visual}"})", 409,
       R"({"detail": "The recorded run identity changed; no profile started."})", ""},

      // ---- scripts and studies ----
      {"api_oxle_parse", "POST", "/api/oxle/parse", R"({"code": ")" + strategy + R"("})", 200,
       R"({"name": "Cross", "version": "2", "kind": "strategy", "semantics": "causal-1", "warnings": [], "params": []})",
       "Checks the strategy without running it."},
      {"api_study_create", "POST", "/api/oxle/study/jobs",
       R"({"code": ")" + indicator + R"(", "timeframeMs": 3600000, "candleCount": 1})",
       422, R"({"detail": "candleCount must be from 2 to 500,000."})", "A study job takes 2 to 500,000 candles."},

      {"api_oxle_context_import", "POST", "/api/oxle/contexts",
       R"({"exchange": "okx", "symbol": "ETH-USDT", "market": "futures", "timeframeMs": 3600000, "staleAfterMs": 0, "gaps": "error",
 "candles": [
   {"time": 1704067200000, "open": 2300, "high": 2310, "low": 2290, "close": 2305, "volume": 4, "final": true},
   {"time": 1704070800000, "open": 2305, "high": 2320, "low": 2300, "close": 2315, "volume": 3, "final": true}]})",
       200,
       R"({"id": "dc683e73128ab780a94aa50154f83df728b7b1a68208ae5ed23d3f3d813097f9", "exchange": "okx", "symbol": "ETH-USDT",
 "market": "futures", "timeframeMs": 3600000, "rowCount": 2, "start": 1704067200000, "end": 1704074400000,
 "gaps": "error", "alignment": "asof"})",
       "Saves two hourly candles of another market as a data context; the id is the digest of its content.",
       Credential::Ticket, {{"context", "/id"}}},
      {"api_oxle_context_metadata", "GET", "/api/oxle/contexts/{context}", "", 200,
       R"({"id": "dc683e73128ab780a94aa50154f83df728b7b1a68208ae5ed23d3f3d813097f9", "rowCount": 2})", ""},

      // ---- research ----
      {"api_research_prepare", "POST", "/api/research/prepare",
       R"({"name": "Cross finder",
 "finder": {"exchanges": ["okx"], "symbols": ["BTC-USDT"], "bars": ["1H"],
            "strategy": {"type": "oxle_v1", "code": ")" + strategy + R"("}, "paramRanges": {}},
 "chronology": {"trainBars": 8, "validationBars": 8, "testBars": 8}})",
       200,
       R"({"definition": {"name": "Cross finder", "datasetRefs": ["…"], "candidates": [{}],
                "chronology": {"mode": "split", "trainBars": 8, "validationBars": 8, "testBars": 8, "stepBars": null, "warmupBars": 0},
                "stresses": [], "bootstrapSamples": 200, "seed": 1},
 "plannedTasks": 3,
 "markets": [{"index": 0, "snapshotId": "…", "exchange": "okx", "symbol": "BTC-USDT", "bar": "1H", "timeframeMs": 3600000}]})",
       "Freezes the saved candles as a dataset for an experiment: `definition` is the body of "
       "`POST /api/research/experiments` but for its ids.",
       Credential::Ticket, {{"definition", "/definition"}}},
      {"api_research_experiment_create", "POST", "/api/research/experiments",
       R"({"id": "3d0c7a52-8e1f-4b6a-9c2d-5e4f3a2b1c0d", "operationId": "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d",
 "definition": "{definition}"})",
       200,
       R"({"id": "3d0c7a52-8e1f-4b6a-9c2d-5e4f3a2b1c0d", "status": "ready", "plannedTasks": 3, "definitionSha256": "…"})",
       "Creates the experiment from that definition; `id` and `operationId` are the caller's UUIDs. It waits for "
       "`POST /api/research/experiments/{identity}/start`."},

      // ---- alerts ----
      {"api_alert_feed", "GET", "/api/alerts/feed", "", 200, R"({"items": [], "nextCursor": 0, "more": false})",
       "Without `after` the feed answers no events and the place to follow from."},
      {"api_alert_create", "POST", "/api/alerts",
       R"({"id": "5b2e9c41-7a3d-4f8e-9b1c-2d3e4f5a6b7c", "operationId": "6c3f0d52-8b4e-4a9f-8c2d-3e4f5a6b7c8d",
 "definition": {"name": "Level", "exchange": "okx", "symbol": "BTC-USDT", "bar": "1H", "condition": "up",
                "strategy": {"code": ")" + alerting + R"("}}})",
       200,
       R"({"id": "5b2e9c41-7a3d-4f8e-9b1c-2d3e4f5a6b7c", "revision": 1, "epoch": 0, "name": "Level", "desiredEnabled": false,
 "status": "disabled", "condition": "up"})",
       "Creates an alert on the script's `alert up` condition, not yet enabled (`enabled` defaults to false)."},
      {"api_alert_control", "POST", "/api/alerts/5b2e9c41-7a3d-4f8e-9b1c-2d3e4f5a6b7c/pause",
       R"({"operationId": "7d4a1e63-9c5f-4b0a-9d3e-4f5a6b7c8d9e", "expectedRevision": 1})", 200,
       R"({"id": "5b2e9c41-7a3d-4f8e-9b1c-2d3e4f5a6b7c", "revision": 1, "epoch": 1, "status": "paused"})",
       "Pausing moves the alert's `epoch`, not its `revision`: the next edit still sends `expectedRevision` 1."},

      // ---- live markets ----
      {"api_live_plan", "POST", "/api/live/backfill/plan",
       R"({"exchange": "okx", "symbol": "BTC-USDT", "bar": "1H", "startMs": 1704067200000, "endMs": 1704153600000})", 200,
       R"({"startMs": 1704067200000, "endMs": 1704153600000, "candles": 24, "maximumRequests": 2, "estimatedBytes": 12032,
 "market": {"exchange": "okx", "symbol": "BTC-USDT", "bar": "1H", "tradingType": "futures"}})",
       "Plans a backfill without fetching anything."},

      // ---- local replay ----
      {"oxle_replay_create", "POST", "/api/oxle/replay/sessions",
       R"({"sessionId": "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", "operationId": "0b5d7e1f-2a3c-4e5f-9a6b-7c8d9e0f1a2b",
 "code": ")" + indicator + R"(",
 "timeframeMs": 3600000})",
       200,
       R"({"sessionId": "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", "operationId": "0b5d7e1f-2a3c-4e5f-9a6b-7c8d9e0f1a2b",
 "revision": 0, "sequence": -1, "checkpointSha256": "…", "resultSha256": "…"})",
       "Both ids are the caller's UUIDs."},
      {"oxle_replay_event", "POST", "/api/oxle/replay/sessions/6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b/events",
       R"({"operationId": "1c6e8f20-3b4d-4f60-8b7c-8d9e0f1a2b3c", "expectedRevision": 0, "sequence": 0,
 "candle": {"time": 1704067200000, "open": 98.4, "high": 101.0, "low": 97.4, "close": 100.0, "volume": 10, "final": true}})",
       200,
       R"({"sessionId": "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", "operationId": "1c6e8f20-3b4d-4f60-8b7c-8d9e0f1a2b3c", "revision": 1, "sequence": 0})",
       "Each accepted event is the session's next revision."},
      {"oxle_replay_status", "GET", "/api/oxle/replay/sessions/6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", "", 200,
       R"({"sessionId": "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", "revision": 1, "retainedRevisions": [0],
 "execution": {"mode": "live_preview", "sequence": 0, "committedBars": 1, "tentativeBars": 0}})",
       ""},
      {"order_events_create", "POST", "/api/oxle/order-events/sessions",
       R"({"sessionId": "8e2d4b6f-1a3c-4e5d-9f7a-2b4c6d8e0f1a", "operationId": "9f3e5c7a-2b4d-4f6e-8a9b-3c5d7e9f1a2b",
 "config": {"profile": "oxle-order-events-1", "positionMode": "hedged-legs",
            "instrument": {"exchange": "okx", "symbol": "BTC-USDT", "market": "spot", "baseUnit": "BTC", "quoteUnit": "USDT",
                           "pointValue": "1"},
            "quantityStep": "0.001", "minimumQuantity": "0.001", "initialCapital": "10000", "commissionPct": "0.1",
            "maintenanceMarginPct": "0.5"}})",
       200,
       R"({"sessionId": "8e2d4b6f-1a3c-4e5d-9f7a-2b4c6d8e0f1a", "operationId": "9f3e5c7a-2b4d-4f6e-8a9b-3c5d7e9f1a2b",
 "revision": 0, "sequence": -1, "checkpointSha256": "…", "resultSha256": "…"})",
       "Opens an order-event session: the simulator of one instrument's orders over the events pushed to it. Both ids "
       "are the caller's UUIDs; `config` is the `OrderEventConfig` table."},
      {"order_events_push", "POST", "/api/oxle/order-events/sessions/8e2d4b6f-1a3c-4e5d-9f7a-2b4c6d8e0f1a/events",
       R"({"operationId": "0a4f6d8b-3c5e-4a7f-9b0c-4d6e8f0a2b3c", "expectedRevision": 0, "sequence": 0,
 "event": {"kind": "observation", "id": "price-1", "time": 1704067200000, "price": "42000.5"}})",
       200,
       R"({"sessionId": "8e2d4b6f-1a3c-4e5d-9f7a-2b4c6d8e0f1a", "operationId": "0a4f6d8b-3c5e-4a7f-9b0c-4d6e8f0a2b3c",
 "revision": 1, "sequence": 0})",
       "Pushes a market price at 2024-01-01 00:00 UTC: the session's next revision."},

      // ---- the agent's actions ----
      {"agent_session_create", "POST", "/api/agent/v1/sessions", R"({"workspace": "main"})", 200,
       R"({"sessionId": "…", "capability": "…", "expiresIn": 3600})",
       "Opens an action session, the grant an MCP client uses.", Credential::Ticket,
       {{"session", "/sessionId"}, {"capability", "/capability"}}},
      {"agent_tools", "POST", "/api/agent/v1/tools/{session}",
       R"({"name": "vexlo_v1_script_create", "arguments": {"name": "Cross", "code": ")" + strategy + R"("}})", 200,
       R"({"status": "permission_required", "requestId": "…"})", "A tool that changes something asks the owner first.",
       Credential::Capability, {{"permission", "/requestId"}}},
      {"agent_permission_decide", "POST", "/api/agent/v1/sessions/{session}/permissions/{permission}",
       R"({"allow": false})", 200,
       R"({"id": "…", "tool": "vexlo_v1_script_create", "status": "denied"})", "The owner declines it."},

      // ---- the owner chat, in the same action session ----
      {"provider_conversation", "GET", "/api/agent/v1/sessions/{session}/conversation", "", 200,
       R"({"id": "…", "title": "New conversation", "messages": []})", "The session's conversation, empty so far."},
      {"provider_snapshot", "GET", "/api/agent/v1/sessions/{session}/provider", "", 409,
       R"({"detail": "Connect an authorized provider first", "code": null})",
       "No outside agent program is connected to the chat yet."},
      // The chat's steps still use the session, so it ends here.
      {"agent_session_close", "DELETE", "/api/agent/v1/sessions/{session}", "", 200, R"({"closed": true})",
       "Closing the session ends its capability and its chat.", Credential::Ticket, {}, {}, "Owner chat"},
  };
  // A reference to the one list, which is built on the first call and lives until the program
  // ends, so callers can keep references and pointers into it. Running the entries leaves state
  // that answer_probes builds on: the stored candles, the saved run, a paused alert still at
  // revision 1, a ready experiment, and a replay session at revision 1 after its one candle. The
  // action session is closed by the last entry, which is why the probes open another.
  return examples;
}

// Requests that state just the status they expect; the answer and the note are left empty. They
// need the state and the values of worked_examples: `{ticket}`, `{file}`, `{inspection}` and
// `{definition}` are saved there, and the alert, experiment and replay ids written out here were
// created there. The probes also form chains of their own through `chartJob`, `study`,
// `acquisition`, `probeSession`, `probeCapability`, `attachment` and `probePermission`. Those
// names differ from the ones in worked_examples, so saving them replaces none of the earlier
// values. Order matters: many probes test the state their predecessors left.
const std::vector<Example>& answer_probes() {
  // A well-formed UUID that no entry uses to create anything, so it reaches the lookup of a
  // missing item instead of failing as malformed. An entry that created something under it would
  // break these probes. The expected status depends on the route: 404 for jobs, downloads and
  // backfills, 400 for alerts, experiments, studies and replay sessions, and 200 for cancelling a
  // sweep or releasing a live stream. Agent routes take 32 zeros instead, and the data contexts 64
  // times `a`.
  const std::string unknown = "00000000-0000-4000-8000-0000000000ff";
  // Fails to parse because the call `ema(close` is never closed, while the header line is intact,
  // so the refusal concerns the script's body and not its declaration. The routes answer it in two
  // ways: the backtest, the chart run and the direct study expect 422, whereas the parser, the
  // alert conditions, the paper run and the replay session expect 400. Making this text valid
  // would turn all of those probes into different requests.
  const std::string broken = R"x(script(name='Broken', kind=strategy, version=2)\nbar:\nfast = ema(close\n)x";
  // The Cross strategy again, but without the plotted line of the worked version, and as a
  // separate copy: an edit to one does not reach the other. It has to stay a valid script of kind
  // strategy, because the chart run, the parse with inspection, the paper run and the tool call
  // expect 200 with it. Where a request carrying it is refused, the cause lies elsewhere. The
  // backtest, for example, asks for `1D` bars although the candles were uploaded as `1H`, and
  // expects 400.
  const std::string strategy =
      R"x(script(name='Cross', kind=strategy, version=2)\nbar:\nfast = ema(close, 3)\ntrade(when=cross_over(close, fast), enter=long, size=pct(10))\ntrade(when=cross_under(close, fast), exit=long)\n)x";
  // Used for the alerts and for the study job, whose probes trace one upload of 3 candles. Offset
  // 0 brings two rows, so a start is refused with one missing and the next offset due is 2. Offset
  // 1 is refused, offset 2 completes the count, and offset 3 lies past it. After the start
  // succeeds, offset 3 is refused again, and after the cancel so is offset 2, which had been
  // accepted before. Changing `candleCount` or the number of rows in a chunk shifts each of these
  // expectations.
  const std::string alerting =
      R"x(script(name='Level', version=2, overlay=true)\nparam level = float(100, min=0)\nbar:\nalert up = close > level\n)x";
  // Sent here just once, to the chart run. The script is valid, so it passes the check at which
  // the broken one fails with 422, and is refused afterwards with 400 for not being a strategy.
  // The pair of probes keeps the two refusals apart, which works as long as this text compiles and
  // its kind remains indicator.
  const std::string indicator =
      R"x(script(name='Fast', kind=indicator, version=2)\nbar:\nfast = ema(close, 3)\ndraw(type=line, series=fast, color=up)\n)x";
  // Shortens the commonest probe, a GET with no body and an expected status of 200 unless another
  // is given. It sets nothing beyond the note, so the credential and the later fields keep the
  // defaults of Example. A GET that needs a credential of its own, request headers or a content
  // type is therefore written out as a full row, like the socket upgrade or the job stream. It
  // captures nothing and so depends on no local variable.
  const auto get = [](const char* route, std::string target, int status = 200) {
    // Fills the fields by position: the empty string before the status is the body, and the two
    // after it are the answer and the note. The order has to follow the members of Example, since
    // swapping two strings would still compile. The target is a parameter by value because many
    // callers build it by concatenation, as in `"/api/jobs/" + unknown`; the move hands that
    // string on without another copy.
    return Example{route, "GET", std::move(target), "", status, "", ""};
  };
  // The body stands before the status and has no default, so a probe without a payload passes an
  // empty string to reach the status, as in the pause of an unknown download. An empty string and
  // `{}` are different requests: the first sends no JSON, the second an object that lacks its
  // fields, which most routes probed with it answer with 422. DELETE and PUT have no helper and
  // are written as full rows.
  const auto post = [](const char* route, std::string target, std::string body, int status = 200) {
    // Target and body are both moved into the row, which matters more for the body: some carry a
    // script and all 24 candles. Placeholders are left in the text as they are, and needed_values
    // finds them there later. A body of `{}` adds no needed value, because an empty name is
    // skipped.
    return Example{route, "POST", std::move(target), std::move(body), status, "", ""};
  };
  // Built once, on the first call; the strings above are read just for that. Several expectations
  // rest on arithmetic. The refused sweep asks for 200 × 200 × 4 = 160,000 combinations, above the
  // limit of 100,000 shown in the upload's answer, so narrowing a range could let it run. The
  // order-event session counts revisions: the push moves it from 0 to 1 and the recovery to 2,
  // though it goes back to checkpoint 0. Hence a later request expecting 0 gets 409, and the one
  // expecting 2 fails for its checkpoint 9.
  static const std::vector<Example> probes = {
      // ---- the system ----
      get("api_system_profile", "/api/system/profile"),
      get("api_system_release", "/api/system/release"),
      get("api_check_update", "/api/check-update"),
      get("api_system_diagnostics", "/api/system/diagnostics"),
      {"api_system_link_token_delete", "DELETE", "/api/system/link-token", "", 200, "", ""},
      post("api_system_link_token", "/api/system/link-token", R"({"token": "another-token"})", 400),
      post("api_system_link_token", "/api/system/link-token", R"({"token": "{ticket}"})"),
      post("api_system_link_token", "/api/system/link-token", R"({"token": ""})", 400),
      post("api_auth_validate", "/api/auth/validate", "{}", 422),
      post("api_auth_local_session", "/api/auth/native-session", "{}", 422),
      post("api_auth_local_session", "/api/auth/native-session",
           R"({"nonce": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "proof": "0000000000000000000000000000000000000000000000000000000000000000"})",
           400),

      // ---- local data ----
      get("api_exchanges", "/api/exchanges"),
      get("api_system_oxle_presets", "/api/system/oxle-presets"),
      get("api_instruments", "/api/instruments?exchange=nowhere", 400),
      {"api_delete_data", "DELETE", "/api/data", R"({"exchange": "okx", "symbol": "ETH-USDT", "bar": "1H"})", 404, "", ""},
      get("api_coverage", "/api/data/coverage?exchange=nowhere&symbol=BTC-USDT&bar=1H", 400),
      get("api_validate_data", "/api/data/validate?exchange=okx&symbol=BTC-USDT&bar=1H"),
      get("api_validate_data", "/api/data/validate?exchange=okx&symbol=BTC-USDT&bar=7Q", 400),
      get("api_download_jobs", "/api/data/downloads"),
      get("api_read_download_job", "/api/data/downloads/" + unknown, 404),
      post("api_control_download_job", "/api/data/downloads/" + unknown + "/pause", "", 404),
      post("api_repair_data", "/api/data/repair", R"({"exchange": "okx", "symbol": "ETH-USDT", "bar": "1H"})", 400),
      post("api_upload_data", "/api/data/upload", R"({"exchange": "okx", "symbol": "BTC-USDT", "bar": "1H", "candles": []})",
           400),
      // A low above the high, and a time off the whole minute: nothing is saved.
      post("api_upload_data", "/api/data/upload", R"({"exchange": "okx", "symbol": "BTC-USDT", "bar": "1H", "candles": [
 {"time": 1704153600000, "open": 100, "high": 99, "low": 101, "close": 100, "volume": 1}]})", 400),
      post("api_upload_data", "/api/data/upload", R"({"exchange": "okx", "symbol": "BTC-USDT", "bar": "1H", "candles": [
 {"time": 1704153600000, "open": 100, "high": 101, "low": 99, "close": 100, "volume": 1},
 {"time": 1704157200001, "open": 100, "high": 101, "low": 99, "close": 100, "volume": 1}]})", 400),
      post("api_upload_data", "/api/data/upload", R"({"exchange": "okx", "symbol": "BTC-USDT", "bar": "1H", "candles": [
 {"time": 1704153600000, "open": "abc", "high": 101, "low": 99, "close": 100, "volume": 1}]})", 400),
      post("api_upload_data", "/api/data/upload", "[]", 422),
      post("api_repair_data", "/api/data/repair", R"({"exchange": "okx", "symbol": "BTC-USDT", "bar": "1H"})"),
      get("api_instruments", "/api/instruments", 422),
      post("api_start_download_job", "/api/data/downloads",
           R"({"exchange": "nowhere", "symbol": "BTC-USDT", "bar": "1H", "days": 1, "requestId": "00000000-0000-4000-8000-000000000301"})",
           400),

      // ---- backtests and jobs ----
      post("api_backtest_run", "/api/backtest/run",
           R"({"exchange": "okx", "symbol": "BTC-USDT", "bar": "1H", "strategy": {"type": "oxle_v1", "code": ")" + broken +
               R"("}})",
           422),
      post("api_backtest_run", "/api/backtest/run",
           R"({"exchange": "okx", "symbol": "BTC-USDT", "bar": "1D", "strategy": {"type": "oxle_v1", "code": ")" + strategy +
               R"("}})",
           400),
      get("api_research_experiment", "/api/research/experiments/3d0c7a52-8e1f-4b6a-9c2d-5e4f3a2b1c0d"),
      get("api_job_detail", "/api/jobs/" + unknown, 404),
      post("api_chart_cancel", "/api/backtest/chart/" + unknown + "/cancel", "", 404),
      {"api_chart_run", "POST", "/api/backtest/chart",
       R"({"exchange": "okx", "symbol": "BTC-USDT", "bar": "1H", "strategy": {"type": "oxle_v1", "code": ")" + strategy +
           R"("}, "candles": )" + HOURLY_CANDLES + "}",
       200, "", "", Credential::Ticket, {{"chartJob", "/jobId"}}},
      post("api_chart_run", "/api/backtest/chart", "{}", 400),
      post("api_chart_run", "/api/backtest/chart", R"({"candles": 7})", 422),
      // A script that does not compile fails the request's model; an indicator's is no strategy.
      post("api_chart_run", "/api/backtest/chart",
           R"({"exchange": "okx", "symbol": "BTC-USDT", "bar": "1H", "strategy": {"type": "oxle_v1", "code": ")" + broken +
               R"("}, "candles": )" + HOURLY_CANDLES + "}",
           422),
      post("api_chart_run", "/api/backtest/chart",
           R"({"exchange": "okx", "symbol": "BTC-USDT", "bar": "1H", "strategy": {"type": "oxle_v1", "code": ")" + indicator +
               R"("}, "candles": )" + HOURLY_CANDLES + "}",
           400),
      // A stream read to its end: the chart job's events until it is done, and
      // the one event of an id no job has.
      {"api_job_stream", "GET", "/api/jobs/{chartJob}/stream", "", 200, "", "", Credential::Ticket, {}, {}, {},
       "text/event-stream"},
      {"api_job_stream", "GET", "/api/jobs/" + unknown + "/stream", "", 200, "", "", Credential::Ticket, {}, {}, {},
       "text/event-stream"},
      get("api_job_detail", "/api/jobs/{chartJob}"),
      post("api_chart_cancel", "/api/backtest/chart/{chartJob}/cancel", ""),
      post("api_resume_job", "/api/jobs/{chartJob}/resume", "", 400),
      // More combinations than a sweep may run.
      post("api_backtest_sweep", "/api/backtest/sweep",
           R"({"exchanges": ["okx"], "symbols": ["BTC-USDT"], "bars": ["1H"], "strategy": {"type": "ema_cross", "fast": 3, "slow": 8},
 "paramRanges": {"fast": {"from": 1, "to": 200, "step": 1}, "slow": {"from": 1, "to": 200, "step": 1}},
 "configRanges": {"slippagePct": [0, 0.01, 0.02, 0.03]}})", 400),
      // A market with no saved candles: the preview blocks the sweep.
      post("api_backtest_sweep", "/api/backtest/sweep",
           R"({"exchanges": ["okx"], "symbols": ["XRP-USDT"], "bars": ["1H"], "strategy": {"type": "ema_cross", "fast": 3, "slow": 8}})",
           400),
      post("api_sweep_cancel", "/api/backtest/sweep/" + unknown + "/cancel", ""),
      post("api_resume_job", "/api/jobs/" + unknown + "/resume", "", 404),

      // ---- saved results ----
      get("api_result_detail", "/api/results/{file}"),
      get("api_result_detail", "/api/results/missing.json", 404),
      {"api_result_delete", "DELETE", "/api/results/missing.json", "", 404, "", ""},
      get("api_research_result", "/api/research/results/{file}"),
      get("api_research_result", "/api/research/results/missing.json", 404),
      get("api_research_market", "/api/research/market?exchange=okx&symbol=BTC-USDT&bar=1H&start=1704067200000&end=1704153600000"),
      get("api_research_market", "/api/research/market?exchange=nowhere&symbol=BTC-USDT&bar=1H", 400),
      get("api_research_market", "/api/research/market?exchange=okx", 422),
      get("api_result_detail", "/api/results/bad..json", 400),
      get("api_research_result", "/api/research/results/bad..json", 400),
      {"api_result_delete", "DELETE", "/api/results/bad..json", "", 400, "", ""},
      get("api_saved_result_visual", "/api/research/results/{file}/visual?identity=zz", 422),
      get("api_saved_result_visual", "/api/research/results/{file}/visual?identity={inspection}", 409),
      get("api_saved_result_inspection", "/api/research/results/{file}/inspection?identity=zz", 422),
      post("api_saved_result_profile", "/api/research/results/{file}/profile", "{}", 422),

      // ---- scripts ----
      post("api_oxle_parse", "/api/oxle/parse", R"({"code": ")" + broken + R"("})", 400),
      post("api_oxle_parse", "/api/oxle/parse", R"({"code": "   "})", 400),
      post("api_oxle_parse", "/api/oxle/parse", R"({"code": ""})", 422),
      post("api_oxle_parse", "/api/oxle/parse", R"({"code": 7})", 422),
      post("api_oxle_new", "/api/oxle/new", R"({"mode": "strategy"})"),
      post("api_oxle_new", "/api/oxle/new", R"({"mode": "nothing"})", 400),
      post("api_oxle_migration", "/api/oxle/migration/preview", R"({"code": ")" + strategy + R"("})", 400),
      get("api_oxle_context_metadata", "/api/oxle/contexts/" + std::string(64, 'a'), 404),
      get("api_oxle_context_metadata", "/api/oxle/contexts/not-an-id", 400),
      post("api_oxle_parse", "/api/oxle/parse", R"({"code": ")" + strategy + R"(", "includeInspection": true})"),
      post("api_oxle_context_import", "/api/oxle/contexts",
           R"({"exchange": "okx", "symbol": "ETH-USDT", "market": null, "timeframeMs": 3600000, "staleAfterMs": 0, "gaps": "error",
 "candles": [{"time": 1704067200000, "open": 1, "high": 2, "low": 1, "close": 2, "volume": 1}]})", 400),
      get("api_study_status", "/api/oxle/study/jobs/" + unknown, 400),
      // A study job made, given its first chunk, read and cancelled before it starts.
      {"api_study_create", "POST", "/api/oxle/study/jobs",
       R"({"code": ")" + alerting + R"(", "timeframeMs": 3600000, "candleCount": 3})", 200, "", "", Credential::Ticket,
       {{"study", "/id"}}},
      {"api_study_upload", "PUT", "/api/oxle/study/jobs/{study}/candles",
       R"({"offset": 0, "candles": [{"time": 1704067200000, "open": 1, "high": 2, "low": 1, "close": 2, "volume": 1},
 {"time": 1704070800000, "open": 2, "high": 3, "low": 2, "close": 3, "volume": 1}]})",
       200, "", ""},
      post("api_study_start", "/api/oxle/study/jobs/{study}/start", "", 400),
      get("api_study_result", "/api/oxle/study/jobs/{study}/result", 400),
      // Out of order, the last row, then one past the count.
      {"api_study_upload", "PUT", "/api/oxle/study/jobs/{study}/candles",
       R"({"offset": 1, "candles": [{"time": 1704074400000, "open": 3, "high": 4, "low": 3, "close": 4, "volume": 1}]})", 400, "",
       ""},
      {"api_study_upload", "PUT", "/api/oxle/study/jobs/{study}/candles",
       R"({"offset": 2, "candles": [{"time": 1704074400000, "open": 3, "high": 4, "low": 3, "close": 4, "volume": 1}]})", 200, "",
       ""},
      {"api_study_upload", "PUT", "/api/oxle/study/jobs/{study}/candles",
       R"({"offset": 3, "candles": [{"time": 1704078000000, "open": 4, "high": 5, "low": 4, "close": 5, "volume": 1}]})", 400, "",
       ""},
      // Started, the upload is closed.
      post("api_study_start", "/api/oxle/study/jobs/{study}/start", ""),
      {"api_study_upload", "PUT", "/api/oxle/study/jobs/{study}/candles",
       R"({"offset": 3, "candles": [{"time": 1704078000000, "open": 4, "high": 5, "low": 4, "close": 5, "volume": 1}]})", 400, "",
       ""},
      get("api_study_status", "/api/oxle/study/jobs/{study}"),
      {"api_study_cancel", "DELETE", "/api/oxle/study/jobs/{study}", "", 200, "", ""},
      {"api_study_upload", "PUT", "/api/oxle/study/jobs/{study}/candles",
       R"({"offset": 2, "candles": [{"time": 1704074400000, "open": 3, "high": 4, "low": 3, "close": 4, "volume": 1}]})", 400, "",
       ""},
      get("api_study_result", "/api/oxle/study/jobs/{study}/result?offset=x", 422),

      get("api_study_result", "/api/oxle/study/jobs/" + unknown + "/result", 400),
      post("api_study_start", "/api/oxle/study/jobs/" + unknown + "/start", "", 400),
      {"api_study_cancel", "DELETE", "/api/oxle/study/jobs/" + unknown, "", 400, "", ""},
      {"api_study_upload", "PUT", "/api/oxle/study/jobs/" + unknown + "/candles", "{}", 422, "", ""},
      post("api_oxle_study", "/api/oxle/study", R"({"code": ")" + broken + R"(", "timeframeMs": 3600000})", 422),
      // A script that parses, refused by the study with its diagnostics.
      post("api_oxle_study", "/api/oxle/study",
           R"({"code": "script(name='Deep', kind=indicator, version=2)\nbar:\nx = close[10]\ny = 1 / (close - close)\ndraw(type=line, series=y, color=up)\n", "timeframeMs": 3600000,
 "candles": [{"time": 1704067200000, "open": 1, "high": 2, "low": 1, "close": 2, "volume": 1},
             {"time": 1704070800000, "open": 2, "high": 3, "low": 2, "close": 3, "volume": 1}]})", 400),

      // ---- research ----
      get("api_research_experiments", "/api/research/experiments"),
      post("api_research_experiment_verify", "/api/research/experiments/" + unknown + "/verify/task", "", 400),
      get("api_research_experiment", "/api/research/experiments/" + unknown, 400),
      post("api_research_experiment_action", "/api/research/experiments/" + unknown + "/jump", "", 400),
      get("api_research_paper", "/api/research/paper"),
      post("api_research_paper_create", "/api/research/paper",
           R"({"id": "00000000-0000-4000-8000-000000000101", "operationId": "00000000-0000-4000-8000-000000000102",
 "definition": {"name": "Paper", "exchange": "okx", "symbol": "BTC-USDT", "bar": "1H", "strategy": {"code": ")" +
               strategy + R"("}}})"),
      get("api_research_paper_read", "/api/research/paper/00000000-0000-4000-8000-000000000101"),
      get("api_research_paper_read", "/api/research/paper/" + unknown, 400),
      post("api_research_paper_action", "/api/research/paper/" + unknown + "/jump", "", 400),
      post("api_research_paper_action", "/api/research/paper/00000000-0000-4000-8000-000000000101/pause", ""),
      post("api_research_experiment_action", "/api/research/experiments/3d0c7a52-8e1f-4b6a-9c2d-5e4f3a2b1c0d/cancel", ""),
      post("api_research_experiment_action", "/api/research/experiments/3d0c7a52-8e1f-4b6a-9c2d-5e4f3a2b1c0d/start", ""),
      post("api_research_experiment_action", "/api/research/experiments/3d0c7a52-8e1f-4b6a-9c2d-5e4f3a2b1c0d/resume", ""),
      post("api_research_experiment_action", "/api/research/experiments/" + unknown + "/cancel", "", 400),
      post("api_research_experiment_create", "/api/research/experiments", "{}", 422),
      post("api_research_experiment_create", "/api/research/experiments",
           R"({"id": "3d0c7a52-8e1f-4b6a-9c2d-5e4f3a2b1c0d", "operationId": "00000000-0000-4000-8000-000000000311", "definition": "{definition}"})",
           400),
      post("api_research_paper_create", "/api/research/paper", "{}", 422),
      post("api_research_paper_create", "/api/research/paper",
           R"({"id": "00000000-0000-4000-8000-000000000101", "operationId": "00000000-0000-4000-8000-000000000312",
 "definition": {"name": "Paper", "exchange": "okx", "symbol": "BTC-USDT", "bar": "1H", "strategy": {"code": ")" +
               strategy + R"("}}})", 400),
      post("api_research_paper_create", "/api/research/paper",
           R"({"id": "00000000-0000-4000-8000-000000000313", "operationId": "00000000-0000-4000-8000-000000000314",
 "definition": {"name": "Paper", "exchange": "okx", "symbol": "BTC-USDT", "bar": "1H", "strategy": {"code": ")" +
               broken + R"("}}})", 400),
      post("api_research_prepare", "/api/research/prepare", "{}", 422),
      post("api_research_prepare", "/api/research/prepare",
           R"({"name": "Finder", "finder": {"exchanges": ["okx"], "symbols": ["BTC-USDT"], "bars": ["1H"],
 "strategy": {"type": "ema_cross", "fast": 3, "slow": 8}, "paramRanges": {}}, "chronology": {"trainBars": 8, "validationBars": 8, "testBars": 8}})",
           400),
      post("api_research_prepare", "/api/research/prepare",
           R"({"name": "Finder", "finder": {"exchanges": ["okx"], "symbols": ["A-B", "C-D", "E-F", "G-H", "I-J", "K-L", "M-N", "O-P", "Q-R"],
 "bars": ["1H"], "strategy": {"type": "oxle_v1", "code": ")" + strategy + R"("}, "paramRanges": {}},
 "chronology": {"trainBars": 8, "validationBars": 8, "testBars": 8}})",
           400),
      post("api_research_prepare", "/api/research/prepare",
           R"({"name": "Finder", "finder": {"exchanges": ["okx"], "symbols": ["BTC-USDT"], "bars": ["1H"],
 "strategy": {"type": "oxle_v1", "code": ")" + strategy + R"("}, "paramRanges": {"fast": {"from": 1, "to": 100, "step": 1}}},
 "chronology": {"trainBars": 8, "validationBars": 8, "testBars": 8}})",
           400),

      // ---- alerts ----
      get("api_alert_capabilities", "/api/alerts/capabilities"),
      get("api_alerts", "/api/alerts"),
      get("api_alert_feed", "/api/alerts/feed?after=-1", 400),
      get("api_alert_open_requests", "/api/alerts/open-requests"),
      get("api_alert_event_history", "/api/alerts/events"),
      post("api_alert_conditions", "/api/alerts/conditions", R"({"strategy": {"code": ")" + alerting + R"("}})"),
      post("api_alert_conditions", "/api/alerts/conditions", R"({"strategy": {"code": ")" + broken + R"("}})", 400),
      // An id that is no UUID, one already taken, an operation id sent before, a condition the script lacks.
      post("api_alert_create", "/api/alerts",
           R"({"id": "alert-1", "operationId": "00000000-0000-4000-8000-000000000321",
 "definition": {"name": "Level", "exchange": "okx", "symbol": "BTC-USDT", "bar": "1H", "condition": "up", "strategy": {"code": ")" +
               alerting + R"("}}})", 400),
      post("api_alert_create", "/api/alerts",
           R"({"id": "5b2e9c41-7a3d-4f8e-9b1c-2d3e4f5a6b7c", "operationId": "00000000-0000-4000-8000-000000000322",
 "definition": {"name": "Level", "exchange": "okx", "symbol": "BTC-USDT", "bar": "1H", "condition": "up", "strategy": {"code": ")" +
               alerting + R"("}}})", 400),
      post("api_alert_create", "/api/alerts",
           R"({"id": "00000000-0000-4000-8000-000000000323", "operationId": "6c3f0d52-8b4e-4a9f-8c2d-3e4f5a6b7c8d",
 "definition": {"name": "Level", "exchange": "okx", "symbol": "BTC-USDT", "bar": "1H", "condition": "up", "strategy": {"code": ")" +
               alerting + R"("}}})", 400),
      post("api_alert_create", "/api/alerts",
           R"({"id": "00000000-0000-4000-8000-000000000324", "operationId": "00000000-0000-4000-8000-000000000325",
 "definition": {"name": "Level", "exchange": "okx", "symbol": "BTC-USDT", "bar": "1H", "condition": "down", "strategy": {"code": ")" +
               alerting + R"("}}})", 400),
      post("api_alert_control", "/api/alerts/" + unknown + "/pause",
           R"({"operationId": "00000000-0000-4000-8000-000000000326", "expectedRevision": 1})", 400),
      get("api_alert_read", "/api/alerts/5b2e9c41-7a3d-4f8e-9b1c-2d3e4f5a6b7c"),
      get("api_alert_read", "/api/alerts/" + unknown, 400),
      get("api_alert_events", "/api/alerts/5b2e9c41-7a3d-4f8e-9b1c-2d3e4f5a6b7c/events"),
      get("api_alert_monitor_history", "/api/alerts/5b2e9c41-7a3d-4f8e-9b1c-2d3e4f5a6b7c/monitor-history"),
      get("api_alert_event", "/api/alerts/5b2e9c41-7a3d-4f8e-9b1c-2d3e4f5a6b7c/events/1", 400),
      get("api_alert_event_chart", "/api/alerts/5b2e9c41-7a3d-4f8e-9b1c-2d3e4f5a6b7c/events/1/chart", 400),
      post("api_alert_event_ack", "/api/alerts/5b2e9c41-7a3d-4f8e-9b1c-2d3e4f5a6b7c/events/1/ack", "", 400),
      post("api_alert_event_open_ack", "/api/alerts/5b2e9c41-7a3d-4f8e-9b1c-2d3e4f5a6b7c/events/1/open-ack", "", 400),
      post("api_alert_test_delivery", "/api/alerts/" + unknown + "/test-delivery",
           R"({"operationId": "00000000-0000-4000-8000-000000000206"})", 400),
      post("api_alert_update", "/api/alerts/5b2e9c41-7a3d-4f8e-9b1c-2d3e4f5a6b7c/update",
           R"({"operationId": "00000000-0000-4000-8000-000000000207", "expectedRevision": 7, "patch": {"name": "Other"}})",
           400),
      post("api_alert_control", "/api/alerts/5b2e9c41-7a3d-4f8e-9b1c-2d3e4f5a6b7c/jump",
           R"({"operationId": "00000000-0000-4000-8000-000000000204", "expectedRevision": 1})", 400),
      post("api_alert_control", "/api/alerts/5b2e9c41-7a3d-4f8e-9b1c-2d3e4f5a6b7c/pause",
           R"({"operationId": "00000000-0000-4000-8000-000000000205", "expectedRevision": 7})", 400),

      // ---- live markets ----
      get("api_history_storage", "/api/live/storage"),
      get("api_live_backfill_list", "/api/live/backfill"),
      post("api_live_plan", "/api/live/backfill/plan", "{}", 422),
      post("api_live_backfill", "/api/live/backfill", "{}", 422),
      // An upgrade from another origin is refused before any socket is accepted.
      {"api_live_socket", "GET", "/api/live/socket", "", 403, "", "", Credential::None, {}, {}, {}, {},
       {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"Origin", "http://elsewhere.example"}}},
      get("api_live_backfill_status", "/api/live/backfill/" + unknown, 404),
      get("api_live_state", "/api/live/stream/" + unknown, 404),
      {"api_live_release", "DELETE", "/api/live/stream/" + unknown, "", 200, "", ""},
      {"api_live_backfill_cancel", "DELETE", "/api/live/backfill/not-a-key", "", 400, "", ""},
      post("api_live_backfill_resume", "/api/live/backfill/" + unknown + "/resume", "", 404),
      get("api_live_backfill_file", "/api/live/backfill/" + unknown + "/file", 404),

      // ---- local replay ----
      get("oxle_replay_output", "/api/oxle/replay/sessions/6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b/output"),
      post("oxle_replay_create", "/api/oxle/replay/sessions", "{}", 422),
      post("oxle_replay_create", "/api/oxle/replay/sessions",
           R"({"sessionId": "00000000-0000-4000-8000-000000000331", "operationId": "00000000-0000-4000-8000-000000000332",
 "code": ")" + broken + R"(", "timeframeMs": 3600000})", 400),
      post("oxle_replay_create", "/api/oxle/replay/sessions",
           R"({"sessionId": "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", "operationId": "0b5d7e1f-2a3c-4e5f-9a6b-7c8d9e0f1a2b",
 "code": ")" + alerting + R"(", "timeframeMs": 3600000})", 409),
      // The session is at revision 1 after its one candle: a stale revision, a stale sequence, and three bad candles.
      post("oxle_replay_event", "/api/oxle/replay/sessions/6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b/events",
           R"({"operationId": "00000000-0000-4000-8000-000000000333", "expectedRevision": 0, "sequence": 1,
 "candle": {"time": 1704070800000, "open": 1, "high": 2, "low": 1, "close": 2, "volume": 1, "final": true}})", 409),
      post("oxle_replay_event", "/api/oxle/replay/sessions/6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b/events",
           R"({"operationId": "00000000-0000-4000-8000-000000000334", "expectedRevision": 1, "sequence": 0,
 "candle": {"time": 1704070800000, "open": 1, "high": 2, "low": 1, "close": 2, "volume": 1, "final": true}})", 400),
      post("oxle_replay_event", "/api/oxle/replay/sessions/6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b/events",
           R"({"operationId": "00000000-0000-4000-8000-000000000335", "expectedRevision": 1, "sequence": 1,
 "candle": {"time": 1704070800000, "open": 1, "high": 2, "low": 1, "close": 2, "volume": 1}})", 400),
      post("oxle_replay_event", "/api/oxle/replay/sessions/6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b/events",
           R"({"operationId": "00000000-0000-4000-8000-000000000336", "expectedRevision": 1, "sequence": 1,
 "candle": {"time": 1704070800001, "open": 1, "high": 2, "low": 1, "close": 2, "volume": 1, "final": true}})", 400),
      post("oxle_replay_event", "/api/oxle/replay/sessions/6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b/events",
           R"({"operationId": "00000000-0000-4000-8000-000000000337", "expectedRevision": 1, "sequence": 1,
 "candle": {"time": 1704070800000, "open": 1, "high": 0.5, "low": 1, "close": 2, "volume": 1, "final": true}})", 400),
      post("oxle_replay_recover", "/api/oxle/replay/sessions/6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b/recover",
           R"({"operationId": "00000000-0000-4000-8000-000000000338", "expectedRevision": 0, "checkpointRevision": 0})", 409),
      // A revision the session never had is no checkpoint it keeps.
      post("oxle_replay_recover", "/api/oxle/replay/sessions/6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b/recover",
           R"({"operationId": "00000000-0000-4000-8000-000000000340", "expectedRevision": 1, "checkpointRevision": 7})", 400),
      post("oxle_replay_contexts", "/api/oxle/replay/sessions/6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b/contexts",
           R"({"operationId": "00000000-0000-4000-8000-000000000339", "expectedRevision": 0, "sequence": 1, "streamContextRefs": {}})",
           409),
      // An acquisition of public history, read and cancelled.
      {"oxle_acquire_context", "POST", "/api/oxle/contexts/acquire",
       R"({"exchange": "okx", "symbol": "BTC-USDT", "market": "futures", "bar": "1H", "start": 1704067200000, "end": 1704153600000,
 "staleAfterMs": 0, "gaps": "error"})",
       200, "", "",
       Credential::Ticket, {{"acquisition", "/id"}}},
      get("oxle_acquisition_status", "/api/oxle/contexts/acquire/{acquisition}"),
      {"oxle_acquisition_cancel", "DELETE", "/api/oxle/contexts/acquire/{acquisition}", "", 200, "", ""},
      get("oxle_replay_status", "/api/oxle/replay/sessions/" + unknown, 400),
      get("oxle_acquisition_status", "/api/oxle/contexts/acquire/" + unknown, 404),
      get("order_events_status", "/api/oxle/order-events/sessions/" + unknown, 400),
      get("oxle_broker_status", "/api/oxle/replay/brokers/" + unknown, 400),
      get("oxle_broker_trace", "/api/oxle/replay/brokers/" + unknown + "/trace", 400),
      post("oxle_broker_event", "/api/oxle/replay/brokers/" + unknown + "/events", "{}", 422),
      post("oxle_broker_finish", "/api/oxle/replay/brokers/" + unknown + "/finish", "{}", 422),
      post("oxle_broker_recover", "/api/oxle/replay/brokers/" + unknown + "/recover", "{}", 422),
      post("order_events_push", "/api/oxle/order-events/sessions/" + unknown + "/events", "{}", 422),
      post("order_events_recover", "/api/oxle/order-events/sessions/" + unknown + "/recover", "{}", 422),
      {"oxle_acquisition_cancel", "DELETE", "/api/oxle/contexts/acquire/" + unknown, "", 404, "", ""},
      get("order_events_trace", "/api/oxle/order-events/sessions/" + unknown + "/trace", 400),
      get("order_events_orders", "/api/oxle/order-events/sessions/" + unknown + "/orders", 400),
      get("order_events_legs", "/api/oxle/order-events/sessions/" + unknown + "/legs", 400),
      get("order_events_signals", "/api/oxle/order-events/sessions/" + unknown + "/signals", 400),
      get("order_events_alerts", "/api/oxle/order-events/sessions/" + unknown + "/alerts", 400),
      get("order_events_policyDecisions", "/api/oxle/order-events/sessions/" + unknown + "/policyDecisions", 400),

      // ---- the agent ----
      get("agent_status", "/api/agent/v1/status"),
      post("agent_discover", "/api/agent/v1/discover", ""),
      {"agent_session_create", "POST", "/api/agent/v1/sessions", R"({"workspace": "main"})", 200, "", "",
       Credential::Ticket, {{"probeSession", "/sessionId"}, {"probeCapability", "/capability"}}},
      get("agent_session_state", "/api/agent/v1/sessions/{probeSession}"),
      get("provider_conversations", "/api/agent/v1/sessions/{probeSession}/conversations"),
      get("provider_admission", "/api/agent/v1/sessions/{probeSession}/provider/admission"),
      post("provider_attachment_upload", "/api/agent/v1/sessions/{probeSession}/attachments", "{}", 422),
      get("provider_message_receipt", "/api/agent/v1/sessions/{probeSession}/provider/messages/" + std::string(32, '0')),
      get("provider_message_receipt", "/api/agent/v1/sessions/{probeSession}/provider/messages/r1", 409),
      get("provider_events", "/api/agent/v1/sessions/{probeSession}/provider/events?after=-1", 422),
      get("provider_events", "/api/agent/v1/sessions/{probeSession}/provider/events", 409),
      get("provider_transcript", "/api/agent/v1/sessions/{probeSession}/provider/transcript", 409),
      get("agent_session_state", "/api/agent/v1/sessions/" + std::string(32, '0'), 409),
      post("agent_effect_ack", "/api/agent/v1/sessions/{probeSession}/effects/" + std::string(32, '0'), "{}", 422),
      get("agent_effect_market", "/api/agent/v1/sessions/{probeSession}/effects/" + std::string(32, '0') + "/market", 409),
      get("agent_backtest_chart", "/api/agent/v1/sessions/{probeSession}/jobs/" + std::string(32, '0') + "/chart", 409),
      get("agent_workspace_run_chart", "/api/agent/v1/workspaces/main/runs/" + std::string(32, '0') + "/chart", 409),
      get("agent_workspace_run_visual", "/api/agent/v1/workspaces/main/runs/" + std::string(32, '0') + "/visual", 409),
      get("agent_workspace_run_inspection", "/api/agent/v1/workspaces/main/runs/" + std::string(32, '0') + "/inspection",
          409),
      get("provider_attachment", "/api/agent/v1/sessions/{probeSession}/attachments/" + std::string(32, '0'), 409),
      get("provider_attachment_text", "/api/agent/v1/sessions/{probeSession}/attachments/" + std::string(32, '0') + "/text",
          409),
      post("provider_plan", "/api/agent/v1/sessions/{probeSession}/provider/plan", "{}", 422),
      post("provider_cancel", "/api/agent/v1/sessions/{probeSession}/provider/cancel", "{}", 409),
      post("provider_question", "/api/agent/v1/sessions/{probeSession}/provider/questions/q1", "{}", 409),
      post("provider_permission", "/api/agent/v1/sessions/{probeSession}/provider/permissions/p1", "{}", 422),
      post("provider_permission", "/api/agent/v1/sessions/{probeSession}/provider/permissions/p1",
           R"({"decision": "decline"})", 409),
      {"provider_workspace_access_revoke", "DELETE", "/api/agent/v1/sessions/{probeSession}/provider/workspace-access", "",
       200, "", ""},
      {"provider_conversation_delete", "DELETE",
       "/api/agent/v1/sessions/{probeSession}/conversations/" + std::string(32, '0'), "", 409, "", ""},
      post("provider_plan", "/api/agent/v1/sessions/{probeSession}/provider/plan", R"({"capability": "{probeCapability}"})", 409),
      post("provider_confirm", "/api/agent/v1/sessions/{probeSession}/provider/confirm", R"({"capability": "{probeCapability}"})", 422),
      post("provider_message", "/api/agent/v1/sessions/{probeSession}/provider/messages", R"({"capability": "{probeCapability}"})", 422),
      post("provider_steer", "/api/agent/v1/sessions/{probeSession}/provider/steer", R"({"capability": "{probeCapability}"})", 422),
      post("provider_turn", "/api/agent/v1/sessions/{probeSession}/provider/turns", R"({"capability": "{probeCapability}"})", 422),
      post("provider_connect", "/api/agent/v1/sessions/{probeSession}/provider", R"({"capability": "{probeCapability}"})", 422),
      post("provider_models", "/api/agent/v1/sessions/{probeSession}/provider/models", R"({"capability": "{probeCapability}"})", 409),
      post("provider_model_select", "/api/agent/v1/sessions/{probeSession}/conversation/model", R"({"capability": "{probeCapability}"})", 422),
      post("provider_conversation_new", "/api/agent/v1/sessions/{probeSession}/conversation/new", "{}", 200),
      {"provider_attachment_upload", "POST", "/api/agent/v1/sessions/{probeSession}/attachments",
       R"({"name": "note.txt", "content": "aGVsbG8K"})", 200, "", "", Credential::Ticket, {{"attachment", "/id"}}},
      {"provider_attachment", "GET", "/api/agent/v1/sessions/{probeSession}/attachments/{attachment}", "", 200, "", "",
       Credential::Ticket, {}, {}, {}, "text/plain"},
      get("provider_attachment_text", "/api/agent/v1/sessions/{probeSession}/attachments/{attachment}/text"),
      post("provider_conversation_select", "/api/agent/v1/sessions/{probeSession}/conversation/select", R"({"capability": "{probeCapability}"})", 422),
      post("provider_conversation_stage", "/api/agent/v1/sessions/{probeSession}/conversation/messages", R"({"capability": "{probeCapability}"})", 422),
      post("provider_user_plan", "/api/agent/v1/sessions/{probeSession}/provider/user-plan", R"({"capability": "{probeCapability}"})", 422),

      // Bodies each route's model takes, refused for want of a provider.
      post("provider_message", "/api/agent/v1/sessions/{probeSession}/provider/messages",
           R"({"text": "Hello", "contextSha256": "0000000000000000000000000000000000000000000000000000000000000000"})", 409),
      post("provider_turn", "/api/agent/v1/sessions/{probeSession}/provider/turns", R"({"text": "Hello"})", 409),
      post("provider_steer", "/api/agent/v1/sessions/{probeSession}/provider/steer",
           R"({"requestId": "00000000000000000000000000000001", "expectedTurnId": "t1", "text": "More"})", 409),
      post("provider_conversation_stage", "/api/agent/v1/sessions/{probeSession}/conversation/messages",
           R"({"requestId": "00000000000000000000000000000002", "text": "Later"})"),
      post("provider_connect", "/api/agent/v1/sessions/" + std::string(32, '0') + "/provider",
           R"({"provider": "claude", "capability": "{probeCapability}"})", 409),
      post("provider_confirm", "/api/agent/v1/sessions/{probeSession}/provider/confirm",
           R"({"capability": "{probeCapability}", "planDigest": "0000000000000000000000000000000000000000000000000000000000000000"})", 409),
      post("provider_user_plan", "/api/agent/v1/sessions/{probeSession}/provider/user-plan",
           R"({"capability": "{probeCapability}", "prompt": "Plan", "context": {}})", 409),
      post("provider_models", "/api/agent/v1/sessions/{probeSession}/provider/models", "{}", 422),
      post("provider_conversation_select", "/api/agent/v1/sessions/{probeSession}/conversation/select",
           R"({"conversationId": "00000000000000000000000000000003"})", 409),
      post("provider_attachment_upload", "/api/agent/v1/sessions/{probeSession}/attachments",
           R"({"name": "tool.exe", "content": "TVqQAAMAAAAEAAAA"})", 409),
      post("agent_session_create", "/api/agent/v1/sessions", R"({"workspace": 7})", 422),
      post("agent_effect_ack", "/api/agent/v1/sessions/{probeSession}/effects/" + std::string(32, '0'), R"({"success": true})", 409),
      post("agent_backtest_chart_ack", "/api/agent/v1/sessions/{probeSession}/jobs/" + std::string(32, '0') + "/chart",
           R"({"success": true})", 409),
      post("agent_workspace_run_profile", "/api/agent/v1/workspaces/main/runs/" + std::string(32, '0') + "/profile",
           R"({"identity": ")" + std::string(64, 'a') + R"("})", 409),
      // A tool call the owner allows, and one its schema refuses.
      {"agent_tools", "POST", "/api/agent/v1/tools/{probeSession}",
       R"({"name": "vexlo_v1_script_create", "arguments": {"name": "Probe", "code": ")" + strategy + R"("}})", 200, "", "",
       Credential::None, {{"probePermission", "/requestId"}}, {}, {}, {}, {{"X-Vexlo-Agent-Capability", "{probeCapability}"}}},
      post("agent_permission_decide", "/api/agent/v1/sessions/{probeSession}/permissions/{probePermission}", R"({"allow": true})"),
      {"agent_tools", "POST", "/api/agent/v1/tools/{probeSession}", R"({"name": "vexlo_v1_script_create", "arguments": {}})", 422,
       "", "", Credential::None, {}, {}, {}, {}, {{"X-Vexlo-Agent-Capability", "{probeCapability}"}}},
      {"agent_session_close", "DELETE", "/api/agent/v1/sessions/{probeSession}", "", 200, "", ""},
      {"agent_session_close", "DELETE", "/api/agent/v1/sessions/{probeSession}", "", 409, "", ""},

      // ---- refusals that come before any venue is asked ----
      get("api_auth_local_session", "/api/auth/native-session"),
      {"api_auth_local_session", "GET", "/api/auth/native-session", "", 403, "", "", Credential::None, {}, {}, {}, {},
       {{"Sec-Fetch-Site", "cross-site"}}},
      post("api_backtest_sweep", "/api/backtest/sweep",
           R"({"exchanges": ["okx"], "symbols": ["BTC-USDT"], "bars": ["1H"], "paramRanges": {"fast": {"from": 2}}})", 422),
      post("api_download", "/api/data/download", R"({"exchange": "nowhere", "symbol": "BTC-USDT", "bar": "1H", "days": 1})",
           400),
      post("api_fill", "/api/data/fill", R"({"exchange": "nowhere", "symbol": "BTC-USDT", "bar": "1H"})", 400),
      get("api_live_catalogue", "/api/live/catalogue", 422),
      post("api_live_subscribe", "/api/live/subscribe", R"({"exchange": "nowhere", "symbol": "BTC-USDT", "bar": "1H"})",
           400),
      post("api_history_repair", "/api/live/repair", "{}", 422),
      post("oxle_acquire_context", "/api/oxle/contexts/acquire", "{}", 422),
      post("oxle_broker_create", "/api/oxle/replay/brokers", "{}", 422),
      post("order_events_create", "/api/oxle/order-events/sessions", "{}", 422),
      // An order-event session with no events: its status and each of its pages.
      post("order_events_create", "/api/oxle/order-events/sessions",
           R"({"sessionId": "00000000-0000-4000-9000-0000000000e1", "operationId": "00000000-0000-4000-8000-0000000000e1", "config":
 {"profile": "oxle-order-events-1", "positionMode": "hedged-legs",
  "instrument": {"exchange": "okx", "symbol": "BTC/USDT", "market": "spot", "baseUnit": "BTC", "quoteUnit": "USDT", "pointValue": "1"},
  "quantityStep": "0.1", "minimumQuantity": "0.1", "initialCapital": "10000", "commissionPct": "0", "maintenanceMarginPct": "0"}})"),
      get("order_events_status", "/api/oxle/order-events/sessions/00000000-0000-4000-9000-0000000000e1"),
      get("order_events_trace", "/api/oxle/order-events/sessions/00000000-0000-4000-9000-0000000000e1/trace"),
      get("order_events_orders", "/api/oxle/order-events/sessions/00000000-0000-4000-9000-0000000000e1/orders?limit=1"),
      get("order_events_legs", "/api/oxle/order-events/sessions/00000000-0000-4000-9000-0000000000e1/legs"),
      get("order_events_signals", "/api/oxle/order-events/sessions/00000000-0000-4000-9000-0000000000e1/signals"),
      get("order_events_policyDecisions", "/api/oxle/order-events/sessions/00000000-0000-4000-9000-0000000000e1/policyDecisions"),
      get("order_events_alerts", "/api/oxle/order-events/sessions/00000000-0000-4000-9000-0000000000e1/alerts"),
      // One observation pushed, then the session recovered to its creation.
      post("order_events_push", "/api/oxle/order-events/sessions/00000000-0000-4000-9000-0000000000e1/events",
           R"({"operationId": "00000000-0000-4000-8000-0000000000e2", "expectedRevision": 0, "sequence": 0,
 "event": {"kind": "observation", "id": "o1", "time": 5, "price": "100"}})"),
      post("order_events_recover", "/api/oxle/order-events/sessions/00000000-0000-4000-9000-0000000000e1/recover",
           R"({"operationId": "00000000-0000-4000-8000-0000000000e3", "expectedRevision": 1, "checkpointRevision": 0})"),
      post("order_events_recover", "/api/oxle/order-events/sessions/00000000-0000-4000-9000-0000000000e1/recover",
           R"({"operationId": "00000000-0000-4000-8000-0000000000e4", "expectedRevision": 0, "checkpointRevision": 0})", 409),
      post("order_events_recover", "/api/oxle/order-events/sessions/00000000-0000-4000-9000-0000000000e1/recover",
           R"({"operationId": "00000000-0000-4000-8000-0000000000e8", "expectedRevision": 2, "checkpointRevision": 9})", 400),
      post("order_events_push", "/api/oxle/order-events/sessions/00000000-0000-4000-9000-0000000000e1/events",
           R"({"operationId": "00000000-0000-4000-8000-0000000000e5", "expectedRevision": 0, "sequence": 0,
 "event": {"kind": "observation", "id": "o1", "time": 5, "price": "100"}})", 409),
      post("order_events_create", "/api/oxle/order-events/sessions",
           R"({"sessionId": "00000000-0000-4000-9000-0000000000e2", "operationId": "00000000-0000-4000-8000-0000000000e6", "config": {}})",
           400),
      post("order_events_create", "/api/oxle/order-events/sessions",
           R"({"sessionId": "00000000-0000-4000-9000-0000000000e1", "operationId": "00000000-0000-4000-8000-0000000000e7", "config":
 {"profile": "oxle-order-events-1", "positionMode": "hedged-legs",
  "instrument": {"exchange": "okx", "symbol": "BTC/USDT", "market": "spot", "baseUnit": "BTC", "quoteUnit": "USDT", "pointValue": "1"},
  "quantityStep": "0.1", "minimumQuantity": "0.1", "initialCapital": "10000", "commissionPct": "0", "maintenanceMarginPct": "0"}})",
           409),
      post("oxle_replay_recover", "/api/oxle/replay/sessions/6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b/recover", "{}", 422),
      post("oxle_replay_contexts", "/api/oxle/replay/sessions/6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b/contexts", "{}", 422),
      post("api_alert_edit", "/api/alerts/5b2e9c41-7a3d-4f8e-9b1c-2d3e4f5a6b7c/edit",
           R"({"operationId": "00000000-0000-4000-8000-000000000208", "expectedRevision": 7,
 "definition": {"name": "Level", "exchange": "okx", "symbol": "BTC-USDT", "bar": "1H", "condition": "up",
                "strategy": {"code": ")" + alerting + R"("}}})",
           400),
      post("agent_workspace_run_profile", "/api/agent/v1/workspaces/main/runs/" + std::string(32, '0') + "/profile", "{}",
           422),
      post("agent_backtest_chart_ack", "/api/agent/v1/sessions/" + std::string(32, '0') + "/jobs/" + std::string(32, '0') +
           "/chart", "{}", 422),
      {"api_result_delete", "DELETE", "/api/results/{file}", "", 200, "", ""},
      {"api_result_delete", "DELETE", "/api/results/{file}", "", 404, "", ""},
      {"api_delete_data", "DELETE", "/api/data", R"({"exchange": "okx", "symbol": "BTC-USDT", "bar": "1H"})", 200, "", ""},
      {"api_results_delete_all", "DELETE", "/api/results", "", 200, "", ""},

      // ---- the front-end: web/'s placeholder files ----
      {"static", "GET", "/static/placeholder.js", "", 200, "", "", Credential::None, {}, {}, {}, "text/javascript"},
      {"static", "GET", "/static/missing.js", "", 404, "", "", Credential::None},
      {"serve_spa", "GET", "/", "", 200, "", "", Credential::None, {}, {}, {}, "text/html"},
      {"serve_spa", "GET", "/some/page", "", 200, "", "", Credential::None, {}, {}, {}, "text/html"},
      {"serve_spa", "GET", "/%2e%2e/%2e%2e/etc/hostname", "", 404, "", "", Credential::None},
  };
  // Returned by reference, like the worked examples. The order of the last entries is part of the
  // contract: the probes that read `{file}` or the stored candles come before the block that
  // deletes them. In that block the saved run is deleted with 200 and then again with 404, to show
  // that it is gone; the BTC-USDT candles and the remaining results follow. A new probe that needs
  // the run or the candles must go above these deletions; the static and front-end pages after
  // them use neither.
  return probes;
}

}  // namespace vexlo::api_reference
