#include "texts.h"

#include <string>

#include "oxle/core/budget.h"
#include "oxle/eval/contexts/data_context.h"
#include "replay/replay_store.h"
#include "research/experiments/contracts.h"
#include "research/experiments/finder.h"

namespace vexlo::api_reference {

const char* const DOCUMENT_HEAD = R"(# HTTP API reference

Written by `api_reference --write docs/api.md` (tools/api_reference) from the
server's route table and its request models; the `api_reference_current` test
fails when this text is not what the tool writes. Do not edit it by hand:
change the route texts in tools/api_reference/texts.cpp and rewrite it.

## Calling the server

- The server listens on `127.0.0.1` only. Every request carries exactly
  `Host: 127.0.0.1:PORT`, and an `Origin`, when sent, is exactly
  `http://127.0.0.1:PORT`; anything else (`localhost` too) is answered 403
  `{"detail": "Local desktop origin required"}`.
- Access "token": `Authorization: Bearer <token>`, where the token is the
  `localSession.token` a sign-in answered (`POST /api/auth/validate`) or the
  linked member token itself. Without one the answer is 401
  `{"detail": "Authentication required"}`; with an unknown or expired one, 401
  `{"detail": "Invalid or expired token"}`. Tickets end when the server restarts.
- Access "no token": `/api/system/health`, `/api/auth/validate`,
  `/api/auth/native-session` and every path outside `/api/`.
- The agent tools route takes the action session's capability instead of a
  token (see docs/agent-mcp.md).
- Bodies are JSON objects (`Content-Type: application/json`). A body that is
  not valid JSON, or fails its model, is answered 422 with `detail`: the
  model's field errors as `[{"loc": "field.path", "msg": "..."}]` or one text.
  A body over its route's budget is answered 413.
- Every refusal is `{"detail": text}` with its status: 400 a request the
  route cannot carry out, 404 an unknown record, 405 a method the path does
  not take (with `Allow`), 409 a conflict with the current state, 503 a
  service this machine lacks. Anything unexpected is a 500
  `{"detail": "Internal Server Error"}` whose cause goes to the server log only.
- Streams (`text/event-stream`) send `data: {json}` events; leaving the
  stream cancels its work.
- `/docs`, `/redoc` and `/openapi.json` are answered 404 by design: this file
  is the description.
- A record "kind" below is a JSON kind: text (string), integer, number,
  boolean, object, list. "numeric text accepted" marks a number field that
  also reads `"30"`; "a JSON number only" one that does not.

## Worked examples

Most sections open with a worked example: steps to follow in order on a
fresh profile, numbered through this file in the order they run, each with
its request and its answer. The `ApiExamples` end-to-end test sends these
steps, in this order and as written here, to a signed-in server and checks
every status and answer.

- `{name}` in a path or a body is a value an earlier step's answer gave, named
  under that step; `{memberToken}` is your member token.
- In an answer, every member shown is there with the value shown (the answer
  may hold more); the entries shown of a list are its first ones, and every
  further entry has the shape of the first (an empty list stands for any
  list); `…` in a text stands for any run of characters. A member the step
  names as differing from run to run has only the kind shown.

Each route's "Answer members" are all the members of the answer to a request
it carries out ("not always": one it may leave out), and its "Refusals" open
each with its status. The same test sends further requests, one the route
carries out or one it refuses, to most routes it can reach without a venue
or an outside agent program, and holds each answer to those members or
statuses. It also sends the wrong-state requests a client meets: each path
parameter changed to a value no item has and to a malformed one, and a request
that changed an item sent again (the item now decided, cancelled or deleted);
each answer's status is one its route lists, and where every refusal of that
status quotes its detail, the detail is one of them. Every member an "Answer"
names in backquotes is in an answer the test gets, and every refusal listed is
given to one of its requests with its status and quoted detail ("N", "NAME"
and "..." stand for any value), but for a refusal, or a sentence of an answer,
that ends with "needs" and what it needs in parentheses: something the test's
server lacks, a venue or a connected provider say.

For example, the candle import (`time` is the bar's open in milliseconds):

```sh
curl -s -X POST http://127.0.0.1:PORT/api/data/upload \
  -H "Authorization: Bearer $TOKEN" -H "Content-Type: application/json" \
  -d '{"exchange": "bybit", "symbol": "BTCUSDT", "bar": "1m", "candles": [
       {"time": 1704067200000, "open": 42000, "high": 42100, "low": 41900, "close": 42050, "volume": 12.5},
       {"time": 1704067260000, "open": 42050, "high": 42080, "low": 42000, "close": 42010, "volume": 8.1}]}'
```

answers `{"ok": true, "result": {"stored": 2, "coverage": {...}}, ...}`.

)";

const char* const DOCUMENT_TAIL = R"(## Outside the route table

### `GET POST /api/system/update-gate`

Answered by the native updater's restart gate before any route, only when the
workbench started the server with an update token; the updater alone calls
it, with that token. Without the gate armed the path is an ordinary 404.
)";

namespace {

// A saved run records its plots and its bar inspection under two identities;
// each route takes its own.
const std::string VISUAL_IDENTITY =
    "`identity` is required: the 64 hexadecimal digits of the run's `savedRunVisual.identity` (422 otherwise)";
const std::string INSPECTION_IDENTITY =
    "`identity` is required: the 64 hexadecimal digits of the run's `oxleInspection.identity` (422 otherwise)";
const std::string INSPECTION_REFUSED = "409 \"Recorded inspection identity is unavailable or changed.\"";
const std::string PROFILE_REFUSED = "409 \"The recorded run identity changed; no profile started.\"";

// The study request, inline or as a job.
const std::string STUDY_REQUEST =
    "`code` (the script, 1 to 100,000 characters, required), `timeframeMs` (the bar in milliseconds, 60,000 to "
    "31,536,000,000, required), `inputs` (at most 64), `libraries` (at most 32), `streamCandles` and "
    "`streamContextRefs` (at most 16 each), `gapPolicy` (`\"error\"`, the default, or `\"segments\"`) and "
    "`profile` (boolean); any other member is refused (422 \"Unknown study request field: NAME\")";

const std::string CONTEXT_ENVELOPE =
    "A context envelope: `exchange` and `symbol` (short texts), `market` (short text or null), `timeframeMs` "
    "(an integer of at least " + oxle::grouped_digits(oxle::MIN_CONTEXT_TIMEFRAME_MS) + "), `staleAfterMs` (an "
    "integer of 0 or more), `gaps` (`\"error\"` or `\"null\"`), optionally `alignment` (`\"asof\"` or "
    "`\"exact\"`) and `calendar` (session windows), and `candles`: at most " +
    oxle::grouped_digits(static_cast<std::int64_t>(oxle::MAX_CONTEXT_ROWS)) +
    " rows `{\"time\", \"open\", \"high\", \"low\", \"close\", \"volume\", \"final\"}` (`time` in milliseconds, `final` an explicit boolean), each with an optional "
    "`availableAt` (milliseconds) and `partial` and `complete` flags that may not mark it incomplete. Any other "
    "member is refused (\"Unknown stream context field: NAME\"). Stored contents are kept once: the same "
    "envelope answers the same receipt.";

// The preview and the sweep read their ranges alike.
const std::string SWEEP_RANGES =
    "Each entry of `paramRanges` and `configRanges` is a `RangeSpec` (`from` to `to` by `step`, both ends "
    "included), a list of numbers or a single number; every value is finite (NaN and infinity, as text too, "
    "are a field error).";

// The Finder's own refusals, in the order it checks them.
const std::string FINDER_REFUSALS = "400 \"" + std::string(research::FINDER_ROWS) +
                                    "\" (needs a market of more saved rows); 400 \"" +
                                    std::string(research::FINDER_MARKETS) + "\"; 400 \"" +
                                    std::string(research::FINDER_CANDIDATES) + "\"; 400 \"" +
                                    std::string(research::FINDER_NEEDS_CODE) + "\"; 422 a field error.";

const std::string REPLAY_CAP_REFUSAL =
    "400 \"Replay operation capacity reached; preserve this session and start a new session explicitly.\"";
const std::string REPLAY_CAP = "A session takes at most " + oxle::grouped_digits(replay::MAX_OPERATIONS) +
                               " operations, its create included; one more is " + REPLAY_CAP_REFUSAL;
const std::string REPLAY_CAP_PAST = REPLAY_CAP_REFUSAL + " past the session's " +
                                    oxle::grouped_digits(replay::MAX_OPERATIONS) + " operations (needs them all sent)";
const std::string UUID_REFUSAL = "422 \"A canonical UUID is required.\" for a session id that is not one";

// Every change of an order-event session answers the same receipt.
const std::string ORDER_RECEIPT =
    "The receipt: `sessionId`, `operationId`, the new `revision`, the last event's `sequence` (-1 before any), "
    "`resultEncoding` and the digests `checkpointSha256` and `resultSha256`.";
const std::vector<std::string> ORDER_RECEIPT_MEMBERS = {"sessionId",      "operationId",      "revision",    "sequence",
                                                        "resultEncoding", "checkpointSha256", "resultSha256"};

}  // namespace

const std::map<std::string, RouteText>& route_texts() {
  static const std::map<std::string, RouteText> texts = {
      // ---- sign-in and the system ----
      {"api_auth_validate",
       {"Signs in with a member token, or checks a session ticket.", "",
        "`token` is at most 512 characters (400 \"Token is too long; at most 512 characters are accepted.\"). A "
        "ticket (the `localSession.token` of an earlier answer) is only checked, never exchanged.",
        "`{\"valid\": true, \"localSession\": {\"token\", \"expiresAtMs\", \"profile\"}}` for an accepted member "
        "token on a machine with a credential vault; `{\"valid\": true}` or `{\"valid\": false}` otherwise "
        "(the reason of a refused enrolment goes to the server log).",
        "503 when the credential vault (the system keyring) cannot be used (needs a keyring that fails); 422 a body without `token`.",
        {"valid", "localSession?"}}},
      {"api_auth_local_session",
       {"The desktop shell's sign-in with the remembered member token: GET answers a challenge, POST the proof.", "",
        "GET takes none; POST takes the proof: `nonce` (32 to 128 characters, from the challenge) and `proof` (64 "
        "lower-case hexadecimal digits).",
        "GET: the challenge `{\"nonce\", \"proof\", \"profile\": \"native-proof-1\"}`, where `proof` is the "
        "server's own, for the shell to check. POST, with the shell's proof of that challenge: `{\"valid\": false}` "
        "without a remembered authorized token, `{\"valid\": true, \"localSession\": {...}}` with one, or "
        "`{\"valid\": false, \"signedOut\": true}` after a sign-out (needs the desktop shell's proof).",
        "400 \"Native sign-in proof is invalid or expired. Retry restoration.\" for a proof of no challenge it gave; "
        "403 \"Local desktop origin required\", before any challenge is stored, for a browser's request from another "
        "page than the server's own (`Sec-Fetch-Site` other than `same-origin` or `none`), as on every route that "
        "answers without a token; "
        "404 \"Native sign-in unavailable.\" without a credential vault (needs a machine without one); 422 a malformed proof.",
        {"nonce?", "proof?", "profile?", "valid?", "localSession?", "signedOut?"}}},
      {"api_system_health",
       {"Whether the server answers.", "", "", "`{\"status\": \"ok\"}`", "", {"status"}}},
      {"api_system_profile",
       {"The machine and settings profile: limits, version, jobs, release report, node-link status.", "", "",
        "The settings' public profile with `jobs`, `release`, `vexloLink` and `releaseSupport`; never a token.", "",
        {"appName", "appVersion", "bindHost", "capabilities", "engineVersion", "futureConnectivity", "jobs",
         "limits", "platform", "publicModeEnabled", "recommendedAccess", "release", "releaseSupport",
         "schemaVersion", "storage", "supportedOxleLanguageVersions", "vexloLink"}}},
      {"api_system_oxle_presets",
       {"The built-in strategy templates.", "", "", "`{\"ok\": true, \"result\": [...]}`",
        "503 \"Strategy templates are not available in this build.\" (needs a build without them)", {"ok", "result"}}},
      {"api_system_link_token",
       {"Links this node with the bearer's member token.", "",
        "`token` must equal the bearer token of the request.",
        "`{\"stored\": false, \"reason\", \"link\"}` where the sign-in keeps its credentials in the credential vault, "
        "`link` the node-link status. Without a vault, `{\"stored\": true, \"link\"}` (needs a machine without a "
        "credential vault).",
        "400 \"token is required\"; 400 \"link token must match the authenticated bearer token\".",
        {"link", "reason?", "stored"}}},
      {"api_system_link_token_delete",
       {"Clearing the link token is not offered here.", "", "",
        "`{\"cleared\": false, \"reason\", \"link\"}`", "", {"cleared", "link", "reason"}}},
      {"api_system_release",
       {"The release report of this build (engine identity, files, support).", "", "", "The report object.", "",
        {"compatibleJobSchemas", "compatibleResultSchemas", "database", "engineVersion", "image", "migrationCheck",
         "schemaVersion", "semverValid", "status", "upgradeGuide", "version"}}},
      {"api_check_update",
       {"Asks the update feed for a newer version.", "", "",
        "`{\"updateAvailable\": bool, ...}`, with `reason` when no check could be made (`\"no_update_url\"` "
        "without a feed).", "", {"updateAvailable", "reason?"}}},
      {"api_system_diagnostics",
       {"A diagnostics bundle, redacted: profile, recent errors, jobs, the last results and datasets, release.", "",
        "", "`{\"generatedAtMs\", \"profile\", \"recentErrors\", \"jobs\", \"results\", \"dataSummary\", "
        "\"release\", \"futureConnectivity\"}`", "",
        {"dataSummary", "futureConnectivity", "generatedAtMs", "jobs", "profile", "recentErrors", "release",
         "results"}}},

      // ---- local data ----
      {"api_exchanges",
       {"The supported venues and bars.", "", "", "`{\"exchanges\": [...], \"bars\": [...]}`", "",
        {"bars", "exchanges"}}},
      {"api_instruments",
       {"The venue's instrument names, fetched from the venue.", "`exchange` (required).", "",
        "`{\"exchange\", \"instruments\": [...]}`; when the venue cannot be reached or fails, 200 with an empty "
        "`instruments` list, the reason in the server log (needs a venue).",
        "400 an unsupported exchange; 422 without `exchange`."}},
      {"api_data",
       {"The candle datasets saved on this machine.", "", "",
        "`{\"data\": [{\"exchange\", \"symbol\", \"bar\", \"file\", \"sizeMb\", \"error\", \"count\", "
        "\"minTimeMs\", \"maxTimeMs\", \"days\"}]}`, one entry per Parquet file, sorted by exchange and file. "
        "`data[].symbol` and `data[].bar` are read back from the file's name, which holds the symbol with an underscore for each "
        "hyphen: an upload of `\"BTC-USDT\"` is listed as `\"BTC_USDT\"`. `data[].file` is the file's absolute path on this machine; `data[].error` the "
        "text of a coverage that could not be read, else null.", "", {"data"}}},
      {"api_coverage",
       {"The time coverage of one saved dataset.", "`exchange`, `symbol` (required), `bar` (default `1m`).", "",
        "The coverage record (first and last time, count, gaps).", "400 an unsupported exchange or bar.",
        {"count", "days", "maxTimeMs", "minTimeMs"}}},
      {"api_validate_data",
       {"Inspects one saved dataset.", "`exchange`, `symbol` (required), `bar` (default `1m`).", "",
        "`{\"exchange\", \"symbol\", \"bar\", \"validation\", \"coverage\", \"fingerprint\"}`",
        "400 an unsupported exchange or bar.",
        {"bar", "coverage", "exchange", "fingerprint", "symbol", "validation"}}},
      {"api_delete_data",
       {"Deletes one saved dataset.", "", "",
        "`{\"deleted\": true, \"exchange\", \"symbol\", \"bar\"}`", "404 \"Data not found\".",
        {"bar", "deleted", "exchange", "symbol"}}},
      {"api_upload_data",
       {"Imports candles into the local store (the candle import).", "",
        "`candles` is a list of row objects `{\"time\", \"open\", \"high\", \"low\", \"close\", \"volume\"}`: "
        "`time` is the bar's open in milliseconds since the Unix epoch (UTC); prices are numbers or numeric text; "
        "`volume` is 0 when absent. At most 600,000 rows per upload. Nothing is saved when any row fails.",
        "`{\"ok\": true, \"result\": {\"stored\", \"coverage\"}, \"warnings\", \"provenance\", \"limitsApplied\"}`",
        "400 \"No candles provided\"; 400 \"Maximum 600,000 candles per upload\" (needs an upload of more rows); 400 \"Invalid imported candle at "
        "index N; no data saved\" or \"Invalid imported candles; no data saved: ...\" (a low above the high; a "
        "`time` before the epoch, off the whole minute or of a bar not yet closed: \"Candle at "
        "index N is invalid: time ...\"; ...); 400 an unsupported exchange or bar; 422 a body that is not an "
        "object.", {"limitsApplied", "ok", "provenance", "result", "warnings"}}},
      {"api_repair_data",
       {"Rewrites one saved dataset in canonical form (sorted, de-duplicated).", "", "",
        "`{\"exchange\", \"symbol\", \"bar\", \"repairedCount\", \"coverage\"}`",
        "400 \"No local data found for that market.\"",
        {"bar", "coverage", "exchange", "repairedCount", "symbol"}}},
      {"api_download_jobs",
       {"The managed (resumable) download jobs.", "", "", "`{\"jobs\": [...]}`", "", {"jobs"}}},
      {"api_start_download_job",
       {"Starts a managed download of recent history from the venue.", "",
        "`requestId` is the caller's id of the job, 32 to 36 characters (a UUID; 422 otherwise); a repeated one "
        "answers the same job. `days` is 1 to 365 (the table below); the `maxDownloadDays` setting (3,650 "
        "unless set) bounds it further only when set below that.",
        "The job record (`id`, `status`, and the counts `total`, `fetched`, `published`, `totalStored`, "
        "`invalid`) (needs a venue).",
        "400 \"Days must be <= N\" for more `days` than the `maxDownloadDays` setting allows, which only a setting below "
        "365 can give: with more, the bound of `days` itself refuses first, 422 (needs a `maxDownloadDays` setting below 365); 400 an unsupported exchange or bar; 422 a field error (a `requestId` of "
        "another length among them); 429 while an update restart is pending (needs an update waiting to restart)."}},
      {"api_read_download_job",
       {"One managed download job.", "", "", "The job record.", "404 \"Download not found\"."}},
      {"api_control_download_job",
       {"Pauses or resumes a managed download job (`{action}` is `pause` or `resume`).", "", "",
        "The job record.", "404 \"Unknown download action\"; 400 \"Invalid download ID\" for a key that is not a UUID; "
        "404 \"Download not found\"."}},
      {"api_download",
       {"Downloads recent history from the venue, as a stream.", "",
        "`days` is 1 to 365 (the table below); the `maxDownloadDays` setting (3,650 unless set) bounds it "
        "further only when set below that.",
        "A `text/event-stream` of progress events, ending with the result `{\"ok\": true, \"result\": {\"fetched\", "
        "\"totalStored\", \"coverage\", ...}}` (needs a venue). A failure mid-way ends the stream with an error event.",
        "400 \"Days must be <= N\" for more `days` than the `maxDownloadDays` setting allows, which only a setting below "
        "365 can give: with more, the bound of `days` itself refuses first, 422 (needs a `maxDownloadDays` setting below 365); 400 an unsupported exchange or bar."}},
      {"api_fill",
       {"Fills the gaps of one saved dataset from the venue, as a stream.", "", "",
        "A `text/event-stream` of progress events ending with the result.", "400 an unsupported exchange or bar."}},

      // ---- runs and scripts ----
      {"api_backtest_run",
       {"Runs one backtest of a strategy on a saved dataset and waits for its result.", "",
        "At most 16 MiB. `start` and `end` select the dataset's range (either beyond 9999-12-31 from the epoch, up "
        "to the int64 edges, reads as that date); the strategy's script must compile.",
        "`{\"ok\": true, \"result\": {\"file\", \"metrics\", \"tradesCount\", \"trades\", \"equity\", ...}, "
        "\"warnings\", \"provenance\", \"limitsApplied\"}`; `result.file` names the saved result. An Oxle "
        "strategy's result carries `result.savedRunVisual` (its plots) and `result.oxleInspection` (its bar "
        "inspection), each with an identity of its own (`result.savedRunVisual.identity`, "
        "`result.oxleInspection.identity`).",
        "400 the run's error (no data in the range); 400 an unsupported exchange or bar; 422 a field error, a "
        "strategy script that does not compile among them (\"strategy: ... (line N)\"); 503 \"Backtest worker stopped before returning a complete result (code N).\" or \"Backtest "
        "worker exited unexpectedly (code N).\" when the worker process dies under the run, N \"unknown\" until "
        "its exit is seen (needs a worker killed under the run).", {"limitsApplied", "ok", "provenance", "result", "warnings"}}},
      {"api_chart_run",
       {"Starts a backtest of the chart's market (its candles prepared for the chart) as a job.", "",
        "At most 64 MiB (up to 100,000 chart rows). `candles` are the chart's rows `{\"time\", \"open\", \"high\", "
        "\"low\", \"close\", \"volume\"}` (`time` in milliseconds).",
        "`{\"jobId\"}`; the job's record (`GET /api/jobs/{job_id}`) carries the run's result when done.",
        "400 an unsupported market; 400 \"Indicators can only be plotted. Use Add to chart; Backtest requires a "
        "strategy script.\" for an indicator's script; 422 a field error; 422 \"strategy: ... (line N)\" for a "
        "strategy script that does not compile; 429 the job queue full (needs a full job queue).",
        {"jobId"}}},
      {"api_chart_cancel",
       {"Cancels a chart backtest job.", "", "", "`{\"cancelled\": bool, \"jobId\"}`",
        "404 \"Chart backtest not found\".", {"cancelled", "jobId"}}},
      {"api_study_create",
       {"Creates a study job, whose candles are uploaded in chunks afterwards.", "",
        "A JSON object: the study request, " + STUDY_REQUEST + ", with `candleCount` (2 to 500,000) in place of "
        "`candles`.",
        "The job's receipt: its `id`, the script's `languageVersion` and the upload's limits (`chunkSize` rows a "
        "chunk, `maxCandles`, `maxBytes`, `maxSeconds`, `maxWorkerRssBytes`).",
        "422 \"candleCount must be from 2 to 500,000.\"; 422 a study request its rules refuse; 429 \"Waiting for another local study; two retained jobs "
        "maximum.\" with `Retry-After` (needs two study jobs kept).",
        {"id", "languageVersion", "chunkSize", "maxCandles", "maxBytes", "maxSeconds", "maxWorkerRssBytes"}}},
      {"api_study_upload",
       {"Appends one chunk of candles to a study job.", "",
        "`{\"offset\", \"candles\"}`: `offset` the rows received so far (0 to 500,000), `candles` 1 to 2,048 rows "
        "`{\"time\", \"open\", \"high\", \"low\", \"close\", \"volume\"}` (`time` in milliseconds), at most 1 MiB.",
        "`{\"received\"}`: the rows received so far.",
        "400 \"Candle chunks must be uploaded in order.\"; 400 \"Study exceeds its declared range or the 64 MiB input "
        "budget; choose a smaller history range.\" for rows past `candleCount`; 400 \"Study upload is already closed.\" "
        "once started; 400 an unknown "
        "study; 422 a malformed chunk (\"offset must be an integer from 0 to 500,000.\").",
        {"received"}}},
      {"api_study_start",
       {"Starts a study job whose candles are all uploaded.", "", "",
        "The study's status: `status` (`\"queued\"` until a worker takes it), `progress`, `languageVersion` and "
        "`candleCount`; started again, its status now. Its status adds `stage` and `error` once known (needs a "
        "study that ran).",
        "400 \"Study history upload is incomplete.\"; 400 an unknown study.",
        {"status", "progress", "stage?", "error?", "languageVersion", "candleCount"}}},
      {"api_study_status",
       {"One study job.", "", "",
        "`status` (`\"uploading\"` until started), `progress`, `languageVersion` and `candleCount`. A started "
        "study adds `stage` and `error` once known (needs a study that ran).",
        "400 an unknown study.", {"status", "progress", "stage?", "error?", "languageVersion", "candleCount"}}},
      {"api_study_result",
       {"One page of a finished study's output.", "`offset` (integer, default 0).", "", "The page object.",
        "400 \"Study job is unavailable or expired.\" for an unknown study; 400 \"Study result is not ready.\"; 400 "
        "\"Invalid study result offset.\" (needs a finished study); 422 a non-integer offset."}},
      {"api_study_cancel",
       {"Cancels a study job.", "", "", "`{\"cancelled\": true}`.", "400 an unknown study.", {"cancelled"}}},
      {"api_oxle_study",
       {"Evaluates an indicator script on candles sent inline and waits for its output.", "",
        "A JSON object: the study request, " + STUDY_REQUEST + ", and `candles`: 2 to 5,000 row objects (`time` in "
        "milliseconds).",
        "The study's output (plots, series, diagnostics).",
        "400 a script error with its `diagnostics`; 429 while two inline "
        "evaluations run (needs two running at once); 422 a field error."}},
      {"api_oxle_new",
       {"A new script's template.", "", "", "`{\"code\", \"languageVersion\": \"2\"}`", "400 an unknown mode.",
        {"code", "languageVersion"}}},
      {"api_oxle_migration",
       {"Previews the migration of a script to the current language version.", "", "A JSON object with `code`.",
        "The preview: the migrated script, its changes and warnings (needs a version-1 script).",
        "400 \"This script is already V2; no migration was applied.\", or a script error, each with its "
        "`diagnostics`."}},
      {"api_oxle_context_import",
       {"Saves a data context (a named value table a script can refer to).", "", CONTEXT_ENVELOPE,
        "The receipt: `id` (the snapshot id, the SHA-256 of its canonical text), `exchange`, `symbol`, `market`, "
        "`timeframeMs`, `rowCount`, `start`, `end`, `staleAfterMs`, `gaps`, `alignment`, `calendarSummary`.",
        "413 a context over its budget (needs a body over it); 400 a malformed context.",
        {"alignment", "calendarSummary", "end", "exchange", "gaps", "id", "market", "rowCount", "sha256",
         "staleAfterMs", "start", "symbol", "timeframeMs"}}},
      {"api_oxle_context_metadata",
       {"The metadata of a saved data context.", "", "", "The metadata object.", "404 a missing snapshot; 400 a malformed id.",
        {"alignment", "calendarSummary", "end", "exchange", "gaps", "id", "market", "rowCount", "sha256",
         "staleAfterMs", "start", "symbol", "timeframeMs"}}},
      {"api_oxle_parse",
       {"Checks a script: parses and compiles it without running it.", "",
        "`code` is 1 to 200,000 characters (422 otherwise); one of blanks only is 400 \"code is required\".",
        "The script's declarations: `name`, `version`, `kind`, `semantics`, its `params` and `settings`, the "
        "data it reads (`dataStreams`, `historyRequirements`, `libraryLock`), `warnings`, "
        "and `inspection` when the body asks for it.",
        "400 a script that does not compile, `{\"detail\", \"diagnostics\": [{\"message\", \"severity\", \"line\", "
        "\"column\", \"endLine\", \"endColumn\"}]}`; 400 \"code is required\" for a blank script; "
        "422 a field error.",
        {"inspection?", "capabilities", "compilerIdentity", "dataStreams", "documentation", "historyRequirements",
         "kind", "libraryLock", "name", "params", "semantics", "settings", "version", "warnings"}}},
      {"api_sweep_preview",
       {"Counts and checks a parameter sweep without running it.", "",
        SWEEP_RANGES,
        "The preview: combinations, estimated memory and time, whether it is allowed.", "422 a field error.",
        {"limitsApplied", "ok", "provenance", "result", "warnings"}}},
      {"api_backtest_sweep",
       {"Runs a parameter sweep as a job.", "",
        SWEEP_RANGES,
        "The job's `text/event-stream`: progress events, then the ranked results.",
        "400 \"Sweep preview exceeds the safe combination limit. Narrow the ranges.\" for more combinations than "
        "`maxTotalCombinations`; 400 \"No ready local datasets were found. Download data first.\" when no market "
        "of it has saved candles; 400 \"Sweep blocked: ...\" when the preview's estimates refuse it (needs a sweep "
        "over the estimated memory or time); 422 a field error; 429 the job queue full or a "
        "restart pending (needs a full job queue)."}},
      {"api_sweep_cancel",
       {"Cancels a running sweep.", "", "",
        "`{\"cancelled\": false, \"reason\": \"Job not running\"}` for a sweep that is not running. A running one "
        "answers `{\"cancelled\": true, \"jobId\"}` (needs a running sweep).", "",
        {"cancelled", "jobId?", "reason?"}}},
      {"api_resume_job",
       {"Resumes an interrupted sweep from its checkpoint.", "", "",
        "The job's `text/event-stream`, as for the sweep.",
        "404 an unknown job; 400 \"Only sweep jobs can be resumed.\"; 400 \"This job cannot be resumed.\" (needs an ended sweep job); "
        "400 \"Resume blocked: ...\" (needs an interrupted sweep job)."}},
      {"api_jobs", {"The jobs of this server.", "", "", "`{\"jobs\": [...]}`", "", {"jobs"}}},
      {"api_job_detail",
       {"One job.", "", "",
        "The job record: `jobId`, `kind`, `status`, `progress`, the times (`createdAtMs`, `startedAtMs`, "
        "`finishedAtMs`, `updatedAtMs`), `warnings`, `error`, `resultFile`, `summary` and `result`. After a restart "
        "the record is read back from the store with the same members (the request it ran is not among them); "
        "`recoveredFromDisk` stays false (it is true only for a record moved over from an older build's job "
        "file), and a job that had not ended is `\"interrupted\"`.",
        "404 the job is not known.",
        {"schemaVersion", "jobId", "kind", "status", "createdAtMs", "startedAtMs", "finishedAtMs", "updatedAtMs",
         "warnings", "error", "progress", "resultFile", "recoveredFromDisk", "canResume", "resumeFromJobId", "summary",
         "result"}}},
      {"api_job_stream",
       {"A job's events from the start, as a stream.", "", "",
        "A `text/event-stream` of the job's events, each with its `type`; for a job no longer running, one "
        "`\"done\"` or `\"error\"` event from its stored record; for an id no job has, 200 with the one event `{\"type\": \"error\", \"error\": "
        "\"Job not found\", \"jobId\"}`.",
        ""}},

      // ---- saved results ----
      {"api_results", {"The saved run results.", "", "", "`{\"results\": [...]}`", "", {"results"}}},
      {"api_result_detail",
       {"One saved result document.", "", "", "The document.",
        "400 an invalid file name; 404 not found; 409 a document this build cannot read (needs a document another build wrote).",
        {"file", "kind", "limitsApplied", "provenance", "researchSnapshot", "result", "retentionPolicy",
         "schemaVersion", "summary", "warnings"}}},
      {"api_research_result",
       {"One saved result as the research view reads it.", "", "", "The result with its chart references.",
        "400 an invalid file name; 404 not found.",
        {"bar", "candles", "config", "equity", "exchange", "inspectionRef", "inspectionUnavailable", "liveBars",
         "metrics", "mode", "qualityReceipt", "resultFile", "savedRunVisualPure", "savedRunVisualRef",
         "savedRunVisualStatus", "symbol", "trades", "tradingType", "verification", "version"}}},
      {"api_saved_result_visual",
       {"One page of a saved run's visual (its plotted series).",
        VISUAL_IDENTITY + "; `offset` (default 0), `limit`.", "", "The page object.",
        "404 not found; 409 \"Saved run plot identity changed; select the intended result again.\" for another "
        "identity; 422 a malformed identity.",
        {"accountHistory", "candleCount", "decisionSampleCount", "executionIdentity", "final", "identity", "inputs",
         "languageVersion", "libraries", "name", "nextOffset", "observationCount", "observedAt", "offset",
         "ordersEvaluated", "overlay", "params", "phase", "ref", "renderPlan", "requestedInputs", "samplePolicy",
         "sourceHash", "status", "studyId", "timeframeMs", "times", "version", "visualOnly", "warmupSampleCount"}}},
      {"api_saved_result_inspection",
       {"One page of a saved run's bar inspection.", INSPECTION_IDENTITY + "; `offset` (default 0), `limit`.", "",
        "The page object (`bars` from `offset`, `nextOffset`).",
        "404 not found; " + INSPECTION_REFUSED + " for another identity (the `savedRunVisual.identity` too); 422 a "
        "malformed identity.",
        {"bars", "brokerProfileAvailable", "candleCount", "executionIdentity", "identity", "inputs", "nextOffset",
         "offset", "omittedEvents", "omittedVariables", "phase", "schemaVersion", "scope", "sources", "status",
         "variables"}}},
      {"api_saved_result_profile",
       {"Profiles a saved run's script in a worker.", "",
        "A JSON object with `identity`: the run's `oxleInspection.identity` (64 hexadecimal digits).",
        "The profile (`kind` `\"saved-oxle-profile\"`, `performance`).",
        "404 not found; " + PROFILE_REFUSED + " for another identity (the `savedRunVisual.identity` too); 422 a field "
        "error.",
        {"executionIdentity", "financialSha256", "kind", "performance", "schemaVersion", "verifiedAgainstSavedRun"}}},
      {"api_research_market",
       {"The candles of a market for the research chart, from the local store.",
        "`exchange`, `symbol`, `bar` (required); `tradingType` (default `futures`); `public` (boolean); "
        "`displayMs`, `startMs`, `endMs` (integers).",
        "", "The chart object (`candles`, `displayMs`, `cacheWarnings`).", "400 an unsupported market; 422 a "
        "missing or non-integer parameter.",
        {"bar", "cacheWarnings", "candles", "config", "displayMs", "equity", "exchange", "liveBars", "metrics",
         "mode", "public", "qualityReceipt", "resultFile", "symbol", "trades", "tradingType", "verification",
         "version"}}},
      {"api_result_delete",
       {"Deletes one saved result.", "", "", "`{\"deleted\": \"<filename>\"}`", "400 an invalid file name; 404 not found.",
        {"deleted"}}},
      {"api_results_delete_all", {"Deletes every saved result.", "", "", "`{\"deleted\": N}`", "", {"deleted"}}},

      // ---- live markets ----
      {"api_live_catalogue",
       {"The public instrument catalogue of a venue.", "`exchange` (required), `tradingType` (default `futures`).",
        "", "The catalogue.", "409 \"Public catalogue unavailable: ...\" (needs a venue); 422 without `exchange`."}},
      {"api_live_subscribe",
       {"Opens a live view (a lease) on a public market feed.", "", "", "`{\"lease\"}` (needs a venue).",
        "400 an unknown market or too many views; 409 \"Public feed unavailable: ...\" (needs a venue)."}},
      {"api_live_state",
       {"The current state of a live view.", "", "", "The view (candles, last trade, status).",
        "404 \"Live view expired; reconnect explicitly.\""}},
      {"api_live_release", {"Closes a live view.", "", "", "`{\"released\": true}`", "", {"released"}}},
      {"api_history_storage",
       {"How much room the saved backfills take.", "", "", "The usage record.", "",
        {"bytes", "files", "freeReserveBytes", "maximumBytes", "maximumFiles"}}},
      {"api_live_plan",
       {"Plans a backfill of a market's range without fetching it.", "",
        "`startMs` and `endMs` are milliseconds since the Unix epoch.", "The plan (pages, rows, bytes).",
        "422 a field error.",
        {"candles", "destination", "endMs", "estimateNote", "estimatedBytes", "market", "maximumRequests",
         "retention", "startMs"}}},
      {"api_live_backfill",
       {"Starts a backfill of a market's range from the venue.", "",
        "`startMs` and `endMs` are milliseconds since the Unix epoch; a repeated `requestId` answers the same job.",
        "`{\"id\"}` (needs a venue).",
        "400 an invalid range or a conflicting job (needs a venue); 409 \"Public history unavailable: ...\" (needs a "
        "venue); 422 a field error."}},
      {"api_live_backfill_list", {"The backfill jobs.", "", "", "The jobs.", "", {"jobs"}}},
      {"api_live_backfill_status", {"One backfill job.", "", "", "The job record.", "404 \"Backfill job not found\"; 400 \"Invalid download ID\" for a key that is not a UUID."}},
      {"api_live_backfill_cancel",
       {"Cancels (pauses) a backfill job, keeping its progress.", "", "",
        "The job record. A key with no job yet answers a `\"cancelled\"` record too and is remembered: a start under "
        "that id within 60 s is refused.",
        "400 \"Invalid download ID\" for a key that is not a UUID."}},
      {"api_live_backfill_resume",
       {"Resumes a backfill job.", "", "", "The job record.", "404 \"Backfill job not found\"; 400 \"Invalid download ID\" for a key that is not a UUID."}},
      {"api_live_backfill_file",
       {"The saved file of a finished backfill.", "", "", "The file (`application/octet-stream`, as an attachment).",
        "404 \"Saved backfill not found\"."}},
      {"api_live_socket",
       {"A WebSocket of live views. The upgrade needs `Host` 127.0.0.1 (or localhost) and the matching `Origin`.",
        "",
        "The first message, within the wait: `{\"token\", \"market\": {\"exchange\", \"symbol\", \"bar\", "
        "\"tradingType\"}}`. Any later message ends the stream.",
        "Text messages with the view of the market, as it changes.",
        "403 an upgrade from another origin; close 1008 \"Authentication required\" for a bad token."}},
      {"api_history_repair",
       {"Repairs the gaps of chart history from the venue and saves it.", "",
        "`exchange` 1 to 32, `symbol` 1 to 128, `bar` 1 to 16 characters; `candles` 2 to 10,000 row objects "
        "(`time` in milliseconds).",
        "The repaired record (rows, gaps left).",
        "409 \"Automatic gap repair could not finish. Valid saved history is retained; unresolved gaps remain "
        "visible.\" (needs a venue); 422 a field error."}},

      // ---- local replay (visual replay, broker replay, order events) ----
      {"oxle_acquire_context",
       {"Starts acquiring a data context from public history for a replay.", "",
        "`exchange` 1 to 64, `symbol` 1 to 128, `bar` 1 to 16 characters; `start` and `end` in milliseconds.",
        "The acquisition job's view: `id`, `status`, `stage`, the candles `done` of `total`, `cancelRequested`, and "
        "`result` or `error` once it ends; `id` names it in `GET /api/oxle/contexts/acquire/{job}` and "
        "`DELETE /api/oxle/contexts/acquire/{job}`.",
        "429 busy or the table is full (needs more acquisitions at once than it holds); 422 a field error.",
        {"cancelRequested", "done", "error", "id", "result", "stage", "status", "total"}}},
      {"oxle_acquisition_status",
       {"One acquisition job.", "", "", "The job's view.", "404 an unknown acquisition job.", {"cancelRequested", "done", "error", "id", "result", "stage", "status", "total"}}},
      {"oxle_acquisition_cancel",
       {"Cancels an acquisition job.", "", "", "The job's view.", "404 an unknown acquisition job.", {"cancelRequested", "done", "error", "id", "result", "stage", "status", "total"}}},
      {"oxle_replay_create",
       {"Creates a visual replay session of a script.", "",
        "`sessionId` and `operationId` are the caller's canonical UUIDs; `code` 1 to 200,000 characters. A "
        "repeated `operationId` answers the first receipt. " + REPLAY_CAP,
        "The receipt: `sessionId`, `operationId`, `revision` (0), `sequence` (-1), `checkpointSha256`, "
        "`resultSha256`.", "400 a script error; 409 \"Operation ID was already used for different replay parameters.\"; 429 \"Local replay evaluator is busy.\" (needs evaluations running at once); 422 a field error.",
        {"checkpointSha256", "operationId", "resultEncoding", "resultSha256", "revision", "sequence", "sessionId"}}},
      {"oxle_replay_status",
       {"One replay session's status.", "", "", "The status (`revision`, `execution.sequence`, output counts).",
        "400 \"Replay session was not found.\"; " + UUID_REFUSAL + "",
        {"execution", "executionConfiguration", "profile", "receipt", "resultEncoding", "retainedRevisions",
         "revision", "sessionId"}}},
      {"oxle_replay_output",
       {"One page of a replay session's output.",
        "`phase` `visible` (default) or `committed`; `offset` (default 0); `limit` 1 to 1024 (default 256).", "",
        "The page object.", "400 \"Replay session was not found.\"; 422 a bad phase or page.",
        {"limit", "offset", "phase", "resultEncoding", "revision", "sessionId", "total", "values"}}},
      {"oxle_replay_event",
       {"Pushes one candle into a replay session.", "",
        "`expectedRevision` is the session's current revision and `sequence` the next one. `candle` is "
        "`{\"time\", \"open\", \"high\", \"low\", \"close\", \"volume\", \"final\"}` with `time` in milliseconds "
        "aligned to `timeframeMs` and `\"final\"` an explicit boolean: `true` for a closed bar, `false` for a "
        "forming one; partial or incomplete history is refused.",
        "The receipt (`sessionId`, `operationId`, the new `revision` and `sequence`); the output is read with "
        "`GET .../output`.",
        "409 \"Replay revision changed: expected ...\" for a stale `expectedRevision`; 400 \"Replay session was not found.\"; " + UUID_REFUSAL + "; " + REPLAY_CAP_PAST + "; 400 \"Stale or conflicting event sequence; resynchronize explicitly.\"; 400 \"Replay events require explicit Boolean finality.\", "
        "\"Replay timestamps must align to the selected fixed interval.\", \"Replay OHLCV geometry is invalid.\".",
        {"checkpointSha256", "operationId", "resultEncoding", "resultSha256", "revision", "sequence", "sessionId"}}},
      {"oxle_replay_contexts",
       {"Replaces a replay session's stream context references.", "", "", "The receipt.",
        "400 \"Replay session was not found.\"; 409 a stale `expectedRevision`; 400 a revised finalized observation (needs a context with a revised observation); 422 a malformed body (\"Invalid local command: ...\")."}},
      {"oxle_replay_recover",
       {"Recovers a replay session to a checkpoint.", "", "", "The receipt.",
        "400 \"Replay session was not found.\"; 400 \"Requested replay checkpoint is not retained.\" for a "
        "`checkpointRevision` not among the session's last 8; 409 a stale revision; 422 a malformed body "
        "(\"Invalid local command: ...\")."}},
      {"oxle_broker_create",
       {"Creates a broker replay: a strategy's orders over closed bars or recorded observations.", "",
        "`strategy.code` 1 to 200,000 characters; `seed` rows as for the events. " + REPLAY_CAP,
        "The receipt (`sessionId`, `operationId`, `revision`) (needs a broker configuration).",
        "400 a script or config error (needs a broker configuration); 409 a reused operation id (needs a broker "
        "configuration); 429 busy (needs evaluations running at once); 422 a malformed body (\"Invalid local command: ...\")."}},
      {"oxle_broker_status", {"One broker replay's status.", "", "", "The status.", "400 \"Replay session was not found.\"; " + UUID_REFUSAL + ""}},
      {"oxle_broker_trace",
       {"One page of a broker replay's trace.", "`offset` (default 0); `limit` 1 to 1024 (default 256).", "",
        "The page object.", "400 \"Replay session was not found.\"; " + UUID_REFUSAL + ""}},
      {"oxle_broker_event",
       {"Pushes one event (a bar, or a recorded observation `{\"id\", \"time\", \"observedAt\", \"price\", "
        "\"volume\", \"final\"}` with an explicit boolean `final`).",
        "", "", "The receipt.", "409 a stale `expectedRevision` (needs a broker replay); " + REPLAY_CAP_PAST + "; 400 a stale sequence or an invalid event (\"Recorded finality must be explicit Boolean.\") (needs a broker replay); 422 a malformed body (\"Invalid local command: ...\")."}},
      {"oxle_broker_finish", {"Finishes a broker replay.", "", "", "The receipt with the final account.",
                              "409 a stale `expectedRevision` (needs a broker replay); 422 a malformed body (\"Invalid local command: ...\")."}},
      {"oxle_broker_recover", {"Recovers a broker replay to a checkpoint.", "", "", "The receipt.",
                               "400 \"Requested replay checkpoint is not retained.\" for a `checkpointRevision` "
                               "not among the replay's last 8 (needs a broker replay); 409 a stale revision (needs a "
                               "broker replay); 422 a malformed body (\"Invalid local command: ...\")."}},
      {"order_events_create",
       {"Creates an order-event session (the order simulator over pushed events).", "",
        "`config` is an `OrderEventConfig` (the tables below): the simulator refuses a missing or undeclared key, "
        "a text with blanks at either end, and an amount that is no plain decimal, each 400. " + REPLAY_CAP,
        ORDER_RECEIPT,
        "400 a config error (\"Invalid order-event fields; required: ...\"); 409 \"Order-event session already exists; it was not overwritten.\"; 422 a malformed body (\"Invalid local command: ...\").",
        ORDER_RECEIPT_MEMBERS}},
      {"order_events_push",
       {"Pushes one market or order event.", "",
        "`expectedRevision` is the session's current revision and `sequence` the next one. `event` holds its `kind`, "
        "its `id` (a text) and `time` (milliseconds), and the members of its kind, each required unless said: "
        "`\"observation\"` (a market price) and `\"finish\"` its `price`; `\"submit\"` (a new order) `side` "
        "(`\"long\"` or `\"short\"`), `action` (`\"entry\"` or `\"exit\"`), `quantity`, `revision` (1) and "
        "`orderType` (`\"market\"`, `\"limit\"`, `\"stop\"` or `\"stop_limit\"`), optionally `limitPrice`, "
        "`stopPrice`, `targetLegId` (the leg an exit closes), `ocaMode` (`\"none\"`, `\"cancel\"` or "
        "`\"reduce\"`), `ocaGroup`, `expireAt`, `tag` and `exitReason`; `\"cancel\"` `expectedRevision` (the "
        "order's); `\"replace\"` `changes` (any of `quantity`, `limitPrice`, `stopPrice`, `expireAt`), `revision` "
        "and `expectedRevision`; `\"rejection\"` `reason`, `orderId` and `revision`; `\"execution\"` (a fill) "
        "`price`, `orderId`, `quantity` and `revision`; `\"funding\"` `rate`, `price` and `periodId`; "
        "`\"clock\"` nothing more. Amounts are decimals as in the session's config.",
        ORDER_RECEIPT,
        "409 a stale `expectedRevision`; " + REPLAY_CAP_PAST + "; 400 a stale sequence or an invalid event; 422 a malformed body (\"Invalid local command: ...\").",
        ORDER_RECEIPT_MEMBERS}},
      {"order_events_status",
       {"One order-event session's status.", "", "",
        "`sessionId`, `revision`, `receipt`, `retainedRevisions`, `resultEncoding`, `orderCount` and `traceEvents`, "
        "with those of the simulator's members it holds: `profile`, `assumptions`, `account`, `exactAccount`, "
        "`effectiveConfig`, `positionMode`, `finished`, `sequence`, `instrument`. A session made with a `strategy` "
        "also holds `executionContract`, `executionIdentity`, `riskState`, `riskTimezone`, `managedProtection`, "
        "`sourceOrders`, `script` and `normalizedBindings` (needs a session made with a strategy).",
        "400 \"Replay session was not found.\"; " + UUID_REFUSAL + "",
        {"sessionId", "revision", "receipt", "retainedRevisions", "resultEncoding", "orderCount", "traceEvents",
         "profile?", "executionContract?", "executionIdentity?", "assumptions?", "account?", "exactAccount?",
         "riskState?", "riskTimezone?", "managedProtection?", "sourceOrders?", "effectiveConfig?", "positionMode?",
         "finished?", "sequence?", "instrument?", "script?", "normalizedBindings?"}}},
      {"order_events_trace",
       {"One page of the session's trace.", "`offset` (default 0); `limit` 1 to 1024 (default 256).", "",
        "`{\"sessionId\", \"revision\", \"offset\", \"limit\", \"total\", \"items\"}`: `total` entries in all, `items` the page's.", "400 \"Replay session was not found.\"; " + UUID_REFUSAL + "",
        {"sessionId", "revision", "offset", "limit", "total", "items"}}},
      {"order_events_orders",
       {"One page of the session's orders.", "`offset`; `limit` 1 to 1024.", "", "`{\"sessionId\", \"revision\", \"offset\", \"limit\", \"total\", \"items\"}`: `total` entries in all, `items` the page's.",
        "400 \"Replay session was not found.\"; " + UUID_REFUSAL + "",
        {"sessionId", "revision", "offset", "limit", "total", "items"}}},
      {"order_events_legs",
       {"One page of the session's position legs.", "`offset`; `limit` 1 to 1024.", "", "`{\"sessionId\", \"revision\", \"offset\", \"limit\", \"total\", \"items\"}`: `total` entries in all, `items` the page's.",
        "400 \"Replay session was not found.\"; " + UUID_REFUSAL + "",
        {"sessionId", "revision", "offset", "limit", "total", "items"}}},
      {"order_events_signals",
       {"One page of the session's signals.", "`offset`; `limit` 1 to 1024.", "", "`{\"sessionId\", \"revision\", \"offset\", \"limit\", \"total\", \"items\"}`: `total` entries in all, `items` the page's.",
        "400 \"Replay session was not found.\"; " + UUID_REFUSAL + "",
        {"sessionId", "revision", "offset", "limit", "total", "items"}}},
      {"order_events_policyDecisions",
       {"One page of the session's policy decisions.", "`offset`; `limit` 1 to 1024.", "", "`{\"sessionId\", \"revision\", \"offset\", \"limit\", \"total\", \"items\"}`: `total` entries in all, `items` the page's.",
        "400 \"Replay session was not found.\"; " + UUID_REFUSAL + "",
        {"sessionId", "revision", "offset", "limit", "total", "items"}}},
      {"order_events_alerts",
       {"One page of the session's alerts.", "`offset`; `limit` 1 to 1024.", "", "`{\"sessionId\", \"revision\", \"offset\", \"limit\", \"total\", \"items\"}`: `total` entries in all, `items` the page's.",
        "400 \"Replay session was not found.\"; " + UUID_REFUSAL + "",
        {"sessionId", "revision", "offset", "limit", "total", "items"}}},
      {"order_events_recover",
       {"Recovers an order-event session to a checkpoint.", "", "", ORDER_RECEIPT,
        "400 \"Replay session was not found.\"; 400 \"Requested replay checkpoint is not retained.\" for a "
        "`checkpointRevision` not among the session's last 8; 409 a stale revision; 422 a malformed body "
        "(\"Invalid local command: ...\").",
        ORDER_RECEIPT_MEMBERS}},

      // ---- research: experiments and paper sessions ----
      {"api_research_experiments",
       {"The owner's experiments.", "", "", "A JSON list, one entry per experiment: `id`, `status`, `created`, `error`.",
        "", {LIST_ANSWER}}},
      {"api_research_experiment_create",
       {"Creates an experiment (walk-forward research over frozen datasets).", "",
        "`id` and `operationId` are the caller's ids; a repeated `operationId` answers the first receipt. "
        "`definition.datasetRefs` name saved data contexts (`POST /api/oxle/contexts`, or those the Finder's "
        "preparation saves); each holds 6 to 20,000 completed candles (no row `\"final\": false`), without gaps. "
        "Experiments take no `expectedRevision`: they change only through their actions.",
        "The receipt: `id`, `status` (`\"ready\"` until it starts), `plannedTasks` and `definitionSha256`. "
        "Experiments have no revision.",
        "400 \"Experiments require a causal Oxle V2 strategy.\" (needs a definition made for it); "
        "400 \"Research needs 6–20000 completed candles per dataset.\" (needs a definition made for it); 400 \"Repair "
        "dataset gaps before freezing a research experiment.\" (needs a definition made for it); 400 \"Research experiment identity already exists.\"; 422 a field error.",
        {"definitionSha256", "id", "plannedTasks", "status"}}},
      {"api_research_prepare",
       {"Prepares a Finder experiment: freezes one to eight markets of local history as datasets.", "",
        "`finder` is a sweep request (the `SweepRequest` table below, as for `POST /api/backtest/sweep`): one to "
        "eight markets (`exchanges` × `symbols` × `bars`) of saved candles, an Oxle `strategy` with its `code`, "
        "`paramRanges` giving at most " + std::to_string(research::MAX_FINDER_CANDIDATES) +
            " candidates, no `configRanges`, and `start` and `end` (milliseconds) for the range; each market is at "
            "most " + oxle::grouped_digits(research::MAX_ROWS) +
            " rows. The field errors of `finder` are named under `finder.`.",
        "`{\"definition\", \"plannedTasks\", \"markets\"}`: `definition` the experiment's definition with "
        "its `definition.datasetRefs` (the body of `POST /api/research/experiments` but for its ids), `markets` one entry per "
        "market with its `markets[].snapshotId`.",
        FINDER_REFUSALS, {"definition", "markets", "plannedTasks"}}},
      {"api_research_experiment_verify",
       {"Verifies one task of a finished experiment by running it again.", "", "", "The verification record.",
        "400 \"Research experiment unavailable.\"; 400 \"A canonical UUID is required.\" for an id that is not one; 400 \"Research task unavailable.\" (needs a finished experiment)"}},
      {"api_research_experiment",
       {"One experiment.", "", "", "The experiment record with its runs.", "400 \"Research experiment unavailable.\"; 400 \"A canonical UUID is required.\" for an id that is not one",
        {"completedTasks", "definition", "epoch", "error", "id", "plannedTasks", "runs", "selections",
         "skippedTasks", "status"}}},
      {"api_research_experiment_action",
       {"Starts, resumes or cancels an experiment (`{action}`).", "", "", "The experiment record.",
        "400 \"Use start, resume or cancel.\"; 400 \"Research experiment unavailable.\"; 400 \"A canonical UUID is required.\" for an id that is not one. Every other action "
        "moves an experiment or leaves it as it is, answered 200.",
        {"completedTasks", "definition", "epoch", "error", "id", "plannedTasks", "runs", "selections",
         "skippedTasks", "status"}}},
      {"api_research_paper",
       {"The owner's paper-trading sessions.", "", "", "A JSON list, one entry per session.", "", {LIST_ANSWER}}},
      {"api_research_paper_create",
       {"Creates a paper-trading session (a strategy forward on the live feed, no orders sent).", "",
        "`id` and `operationId` as for experiments; paper sessions take no `expectedRevision`.",
        "The receipt: `id`, `profile` and `status`. Paper sessions have no revision.", "400 an id already used; 400 a script error; 422 a field "
        "error.", {"id", "profile", "status"}}},
      {"api_research_paper_read",
       {"One paper-trading session.", "", "", "The session record.", "400 \"Paper session unavailable.\"; 400 \"A canonical UUID is required.\" for an id that is not one",
        {"acceptedBars", "account", "epoch", "error", "gaps", "id", "lastObservedAt", "market", "metrics", "name",
         "observationsSha256", "openPositions", "pending", "profile", "recentTrades", "simulation", "sourceQuality",
         "status", "totalGapEvents"}}},
      {"api_research_paper_action",
       {"Starts, resumes or pauses a paper-trading session (`{action}`).", "", "", "The session view.",
        "400 \"Use start, resume or pause; no exchange orders are supported.\"; 400 \"A canonical UUID is required.\" for an id that is not one; 400 a script error.",
        {"acceptedBars", "account", "epoch", "error", "gaps", "id", "lastObservedAt", "market", "metrics", "name",
         "observationsSha256", "openPositions", "pending", "profile", "recentTrades", "simulation", "sourceQuality",
         "status", "totalGapEvents"}}},

      // ---- alerts ----
      {"api_alert_capabilities",
       {"What the alert service supports here (deliveries, limits).", "", "", "The capability record.",
        "",
        {"agentControls", "agentSkill", "availability", "documentationId", "externalDelivery", "hostedMonitoring",
         "languageVersions", "limitation", "limits", "limitsQualification", "liveConditionKinds", "liveCooldownMs",
         "liveFrequencies", "liveMonitoring", "liveOxleConditions", "liveOxleProfile", "livePriceProfile",
         "localChannels", "markets", "monitorHealthError", "nativeNotificationProfile", "nativeNotifications",
         "nativeRequires", "partialUpdateFields", "partialUpdates", "phase", "profile", "schemaVersion",
         "supportedExchanges", "timingModes", "triggerModes"}}},
      {"api_alerts",
       {"The owner's alerts.", "`limit` (default 16), `offset` (default 0).", "", "The listing.", "",
        {"attentionCount", "enabledCount", "items", "nextOffset", "offset", "total"}}},
      {"api_alert_feed",
       {"The owner's alert events after a point.",
        "`after` (an event's `sequence`; `0` reads from the first event), `limit` (default 16). Without `after` the "
        "answer holds no events and its `nextCursor` is the newest event's `sequence`: the place to follow from.",
        "", "`{\"items\": [...], \"nextCursor\", \"more\"}`: each item an event with its sequence number; pass "
        "`nextCursor` as the next cursor.",
        "400 \"Invalid alert feed cursor.\" for an `after` that is not a whole number of 0 or more.",
        {"items", "more", "nextCursor"}}},
      {"api_alert_open_requests",
       {"Events waiting for the owner to open them.", "", "", "A JSON list of events.", "", {LIST_ANSWER}}},
      {"api_alert_event_history",
       {"The owner's alert events, newest first.", "`limit` (default 16), `offset`, `before`.", "", "The page.",
        "", {"items", "nextBefore", "nextOffset", "offset", "total"}}},
      {"api_alert_conditions",
       {"The alert conditions a strategy declares.", "", "",
        "`{\"conditions\": [{\"name\", \"requiresAccountHistory\"}], \"languageVersion\", \"semantics\", "
        "\"sourceOnly\": true, \"limitation\"}`",
        "400 a script error",
        {"conditions", "languageVersion", "limitation", "semantics", "sourceOnly"}}},
      {"api_alert_create",
       {"Creates an alert.", "",
        "`id` and `operationId` are the caller's ids; a repeated `operationId` answers the first receipt.",
        "The alert record with `revision` 1.", "400 \"A canonical UUID is required.\" (`id`, `operationId`); 400 \"Alert ID already exists.\"; 400 \"Alert operation ID reused with different input.\"; 400 a definition the script does not support.",
        {"calculation", "condition", "cooldownMs", "createdAtMs", "definitionSha256", "deliverySettings",
         "desiredEnabled", "engineSha256", "epoch", "error", "frequency", "id", "inputsSha256",
         "lastCandleCloseTimeMs", "lastObservedAtMs", "librariesSha256", "liveMonitoringConnected", "market",
         "name", "nativeDeliveryError", "profile", "revision", "schemaVersion", "sourceSha256", "status", "timing",
         "triggerMode", "updatedAtMs"}}},
      {"api_alert_read", {"One alert.", "", "", "The alert record with its `revision`.", "400 \"Alert unavailable.\"; 400 \"A canonical UUID is required.\" for an id that is not one",
        {"calculation", "condition", "cooldownMs", "createdAtMs", "definition", "definitionSha256",
         "deliverySettings", "desiredEnabled", "engineSha256", "epoch", "error", "frequency", "id", "inputsSha256",
         "lastCandleCloseTimeMs", "lastObservedAtMs", "librariesSha256", "liveMonitoringConnected", "market",
         "name", "nativeDeliveryError", "profile", "requestedRevision", "revision", "schemaVersion", "sourceSha256",
         "status", "timing", "triggerMode", "updatedAtMs"}}},
      {"api_alert_events",
       {"One alert's events.", "`limit`, `offset`.", "", "The page.", "400 \"Alert unavailable.\"; 400 \"A canonical UUID is required.\" for an id that is not one",
        {"items", "nextOffset", "offset", "total"}}},
      {"api_alert_monitor_history",
       {"One alert's monitor history (evaluations, gaps).", "`limit`, `offset`.", "", "The page.",
        "400 \"Alert unavailable.\"; 400 \"A canonical UUID is required.\" for an id that is not one", {"items", "nextOffset", "total"}}},
      {"api_alert_test_delivery",
       {"Sends a test delivery of an alert.", "", "", "The delivery receipt.", "400 \"Alert unavailable.\"; 400 \"A canonical UUID is required.\" for an id that is not one"}},
      {"api_alert_event_ack",
       {"Acknowledges an alert event in the app.", "", "", "The event record.", "400 \"Alert event unavailable.\"; 400 \"A canonical UUID is required.\" for an id that is not one"}},
      {"api_alert_event", {"One alert event.", "", "", "The event record.", "400 \"Alert event unavailable.\"; 400 \"A canonical UUID is required.\" for an id that is not one"}},
      {"api_alert_event_chart",
       {"The chart of an alert event (the bars it fired on).", "", "", "The chart object.", "400 \"Alert event unavailable.\"; 400 \"A canonical UUID is required.\" for an id that is not one"}},
      {"api_alert_event_open_ack",
       {"Marks an alert event's open request as handled.", "", "", "The event record.", "400 \"Alert event unavailable.\"; 400 \"A canonical UUID is required.\" for an id that is not one"}},
      {"api_alert_edit",
       {"Replaces an alert's whole definition.", "",
        "`expectedRevision` is the `revision` last read; a stale one is refused.",
        "The alert record with the next revision.",
        "400 \"Alert revision changed; inspect the current definition before editing.\"; 400 \"Alert unavailable.\"; 400 \"A canonical UUID is required.\" for an id that is not one"}},
      {"api_alert_update",
       {"Changes some fields of an alert (a patch).", "", "`expectedRevision` is the `revision` last read.",
        "The alert record with the next revision.",
        "400 \"Alert revision changed; inspect the current definition before editing.\"; 400 \"Alert unavailable.\"; 400 \"A canonical UUID is required.\" for an id that is not one"}},
      {"api_alert_control",
       {"Enables, pauses or deletes an alert (`{action}`).", "", "`expectedRevision` is the `revision` last read.",
        "The alert record. `\"enable\"` and `\"pause\"` move its `epoch` (the monitoring run), never its `revision`: "
        "only the create (`revision` 1) and the edit and update routes move `revision`.",
        "400 \"Use enable, pause or delete.\"; 400 \"Alert revision changed; inspect the current definition before editing.\"; 400 \"Alert operation ID reused with different input.\" for an `operationId` sent before with another request; 400 \"Alert unavailable.\"; 400 \"A canonical UUID is required.\" for an id that is not one",
        {"calculation", "condition", "cooldownMs", "createdAtMs", "definitionSha256", "deliverySettings",
         "desiredEnabled", "engineSha256", "epoch", "error", "frequency", "id", "inputsSha256",
         "lastCandleCloseTimeMs", "lastObservedAtMs", "librariesSha256", "liveMonitoringConnected", "market",
         "name", "nativeDeliveryError", "profile", "revision", "schemaVersion", "sourceSha256", "status", "timing",
         "triggerMode", "updatedAtMs"}}},

      // ---- the agent's owner side ----
      {"agent_status",
       {"Whether the agent feature is on, and its tool catalogue.", "", "",
        "`{\"enabled\": true, \"providerMode\", \"persistentConversations\", \"realProviderRouteAvailable\", "
        "\"tools\": [...]}`",
        "",
        {"enabled", "nativeFixtureEnabled", "persistentConversations", "providerMode", "realProviderRouteAvailable",
         "realProvidersEnabled", "tools"}}},
      {"agent_discover",
       {"Looks for the outside agent programs on this machine.", "", "", "`{\"agents\": [...]}`", "", {"agents"}}},
      {"agent_session_create",
       {"Opens an action session: the grant an MCP client uses (docs/agent-mcp.md).", "", "",
        "`{\"sessionId\" (32 hexadecimal digits), \"capability\", \"expiresIn\": 3600, \"provider\", "
        "\"realProvidersEnabled\"}`",
        "409 \"Session limit reached; close a session\" (needs more sessions open than its limit); 422 a field error.",
        {"capability", "expiresIn", "provider", "realProvidersEnabled", "sessionId"}}},
      {"agent_session_close",
       {"Closes an action session; its capability stops working.", "", "", "`{\"closed\": true}`",
        "409 \"Session expired or unavailable\" for an unknown or closed session; 409 \"Session access denied\" for "
        "another owner's session (needs a second owner).", {"closed"}}},
      {"agent_permission_decide",
       {"Allows or declines a tool call that asked the owner first.", "", "",
        "The permission record (`id`, `tool`, `arguments`, `status`): `status` `\"approved\"` with the call's "
        "`result` once allowed, `\"denied\"` when declined. A call that fails once allowed is `\"failed\"` with its "
        "`error` (needs a tool call that fails after it is allowed). A request already decided answers 200 with its "
        "record unchanged, whatever the decision sent now: the first decision stands and nothing runs again.",
        "409 \"Permission unavailable\" for a request this session does not hold; 409 \"Permission expired; request "
        "again\" past its time (needs a wait past a permission's expiry); 409 \"Session expired or unavailable\".", {"arguments", "id", "sessionId", "status", "tool", "result?", "error?"}}},
      {"agent_session_state",
       {"An action session's state: pending permissions, effects, jobs, audit.", "", "",
        "The state object (`permissions`, `audit`, ...).", "409 \"Session expired or unavailable\".",
        {"audit", "effects", "jobs", "permissions", "workspaceTrusted"}}},
      {"agent_effect_ack",
       {"Acknowledges an effect (a chart change) the front-end applied.", "", "", "`{\"status\"}` (needs an effect a tool call made).",
        "409 an unknown effect; 422 a malformed acknowledgement (\"Invalid local command: ...\")."}},
      {"agent_effect_market",
       {"The market selection an effect asked for, loaded.", "", "", "The market with its candles.",
        "409 an unknown effect or no market selection here."}},
      {"agent_backtest_chart",
       {"The chart of an agent job's backtest.", "", "", "The chart object.", "409 an unknown job."}},
      {"agent_backtest_chart_ack",
       {"Acknowledges that the backtest chart was shown (only `success` counts).", "", "", "The chart's status.",
        "409 an unknown job; 422 a malformed body (\"Invalid local command: ...\")."}},
      {"agent_workspace_run_chart",
       {"The chart of a saved run in a workspace.", "", "", "The chart object.", "409 an unknown run."}},
      {"agent_workspace_run_visual",
       {"One page of a saved run's visual.",
        "`identity` (the run's `savedRunVisual.identity`), `offset` (default 0), `limit` (default 1024).", "",
        "The page object.", "409 an unknown run or identity."}},
      {"agent_workspace_run_inspection",
       {"One page of a saved run's bar inspection.",
        "`identity` (the run's `oxleInspection.identity`), `offset` (default 0), `limit` (default 1).", "",
        "The page object.", "409 an unknown run; " + INSPECTION_REFUSED + " for another identity (needs a saved run in the workspace)."}},
      {"agent_workspace_run_profile",
       {"Profiles a saved run's script in a worker.", "",
        "`identity` is the run's `oxleInspection.identity` (64 lower-case hexadecimal digits).", "The profile.",
        "409 an unknown run; " + PROFILE_REFUSED + " for another identity (needs a saved run in the workspace); 422 a malformed body (\"Invalid local command: ...\")."}},
      {"agent_tools",
       {"Calls one tool of the catalogue for an action session: what `vexlo --agent-mcp` forwards to.", "",
        "`name` is a tool of the catalogue; `arguments` its arguments (see `tools/list`; the script tool "
        "`vexlo_v1_script_create` takes `name` and `code`).",
        "The tool's receipt; a call that needs the owner answers `{\"status\": \"permission_required\", "
        "\"requestId\"}`.",
        "409 `{\"detail\": \"Session access denied\"}` for a missing or wrong capability; 409 \"Session expired or "
        "unavailable\" (code `session_unavailable`) for a closed, expired or unknown session, both before any of "
        "the body is read; 408 a body not received whole within 10 seconds (needs a client that stalls for 10 seconds); 409 \"Session action "
        "budget exhausted\" (needs the session's whole action budget spent); 422 arguments the tool's schema refuses.", {"requestId", "status"}}},

      // ---- the owner chat ----
      // Its refusals are the agent's: 409 `{"detail", "code"}`.
      {"provider_conversation",
       {"The current owner-chat conversation.", "", "", "The conversation with its messages.", "409 \"Session expired or unavailable\" for an unknown or closed session.",
        {"deliveryUncertain", "id", "messages", "modelChoice", "provider", "threadId", "title"}}},
      {"provider_attachment_upload",
       {"Uploads an attachment for the chat (an image or a document, base64 in `content`).", "", "",
        "The attachment record: its `id`, `name`, `mime` type, `sha256` digest and `size` in bytes; the same "
        "file again in the conversation answers its first record.",
        "413 over its budget (needs an attachment over its budget); 409 \"Attach an image, PDF, DOCX, XLSX, PPTX or UTF-8 text/code file\" for a kind it does not take; 422 a malformed body (\"Invalid local command: ...\"); 409 \"Session expired or unavailable\" for an unknown or closed session.",
        {"id", "name", "mime", "sha256", "size"}}},
      {"provider_attachment",
       {"One attachment's bytes.", "", "", "The file.", "409 \"Attachment unavailable in this conversation\"; 409 \"Choose up to four distinct attachments\" for an id "
        "that is not 32 hexadecimal digits; 409 \"Session expired or unavailable\" for an unknown or closed session."}},
      {"provider_attachment_text",
       {"The text read from a document attachment.", "", "", "`{\"text\"}`",
        "409 \"Attachment unavailable in this conversation\"; 409 \"Choose up to four distinct attachments\" for an id "
        "that is not 32 hexadecimal digits; 409 \"Session expired or unavailable\" for an unknown or closed session.", {"text"}}},
      {"provider_conversations", {"The saved conversations.", "", "", "The list.", "409 \"Session expired or unavailable\" for an unknown or closed session.", {"conversations"}}},
      {"provider_conversation_delete",
       {"Deletes a saved conversation.", "", "", "`{\"deleted\": true}` (needs a saved conversation other than the current one).",
        "409 \"Session expired or unavailable\" for an unknown or closed session; 409 \"Wait for this chat to finish closing before deleting it.\" (needs a connected provider); 409 another chat "
        "refusal."}},
      {"provider_conversation_stage",
       {"Stages a message in the saved conversation.", "", "", "`{\"saved\": true, \"sent\": false}`: the message is kept for the conversation, not sent.",
        "409 \"Session expired or unavailable\" for an unknown or closed session; 422 a malformed command "
        "(\"Invalid local command: ...\").",
        {"saved", "sent"}}},
      {"provider_conversation_new",
       {"Starts a new conversation with a provider.", "", "", "The conversation.", "409 \"Session expired or unavailable\" for an unknown or closed session.",
        {"deliveryUncertain", "id", "messages", "modelChoice", "provider", "threadId", "title"}}},
      {"provider_conversation_select",
       {"Selects a saved conversation.", "", "", "The conversation.", "409 \"Conversation unavailable in this workspace\" for an unknown conversation; 409 \"Close the current session "
        "before ...\" while a provider is connected (needs a connected provider); 409 \"Session expired or unavailable\" for an unknown or closed session; 422 a malformed command (\"Invalid local command: ...\")."}},
      {"provider_models",
       {"The models the connected provider offers.", "", "", "The model list.", "409 \"Allow workspace access before loading account model metadata.\" until it is allowed; 409 \"Connect an "
        "authorized provider first\" (needs workspace access allowed, which a confirmed plan gives); 409 \"Session expired or unavailable\" for an unknown or closed session; 422 a malformed command (\"Invalid local command: ...\")."}},
      {"provider_model_select",
       {"Chooses the conversation's model and effort.", "", "", "The conversation's settings.", "422 a malformed command (\"Invalid local command: ...\")."}},
      {"provider_admission",
       {"Whether a provider may be started now.", "", "", "The admission record.", "409 \"Session expired or unavailable\" for an unknown or closed session.",
        {"approvedPrompt", "attemptConsumed", "attemptPhase", "chatScope", "connectionPrepared",
         "connectionPreparing", "conversationId", "currentAuthVerified", "inferenceSubmitted", "maximumSeconds",
         "maximumTurns", "model", "modelChoice", "persistentConversation", "phaseLimits", "planAvailable",
         "planDigest", "planPrepared", "reason", "reconnectsSameThread", "routeAvailable", "runtimeAdmitted",
         "runtimeReady", "sessionClosed", "testAuthorized", "turnAvailable", "userPromptMode", "workspaceTrusted"}}},
      {"provider_plan",
       {"Asks the provider for a plan.", "", "", "The plan request's receipt.",
        "409 \"Session expired or unavailable\" for an unknown or closed session; 409 \"No reviewed session plan configured\" without a reviewed plan; 409 \"Connect an authorized provider "
        "first\" (needs a reviewed session plan); 422 a malformed "
        "command (\"Invalid local command: ...\")."}},
      {"provider_user_plan",
       {"Sends the owner's prompt with its chart context for a plan.", "", "", "The plan (`planDigest`, steps) (needs a connected provider).",
        "409 \"Session expired or unavailable\" for an unknown or closed session; 409 a chat refusal; 413 over its budget (needs a prompt over its budget); 422 a malformed command (\"Invalid local command: ...\")."}},
      {"provider_confirm",
       {"Confirms a plan by its digest, optionally with workspace access.", "", "", "The confirmation.",
        "409 \"Session expired or unavailable\" for an unknown or closed session; 409 a chat refusal; 422 a malformed command (\"Invalid local command: ...\")."}},
      {"provider_workspace_access_revoke",
       {"Revokes the provider's workspace access.", "", "", "`{\"revoked\": true}`", "409 \"Session expired or unavailable\" for an unknown or closed session.", {"revoked"}}},
      {"provider_connect",
       {"Connects an outside agent program as the chat's provider.", "", "", "The provider snapshot.",
        "409 \"Session expired or unavailable\" for an unknown or closed session; 409 \"Two-provider process budget exhausted\" (needs two providers running); 409 \"Start a separate conversation to "
        "change provider\" (needs a connected provider); 409 another chat refusal (needs an outside agent program); 422 a malformed command (\"Invalid local command: ...\")."}},
      {"provider_snapshot",
       {"The provider's state.", "", "", "The snapshot.",
        "409 \"Connect an authorized provider first\" while no outside agent program is connected; 409 \"Session expired or unavailable\" for an unknown or closed session."}},
      {"provider_message",
       {"Sends a chat message.", "", "", "The message receipt (`requestId`) (needs a connected provider).", "409 \"Session expired or unavailable\" for an unknown or closed session; 409 \"Connect an authorized provider first\" and other chat refusals; 422 a malformed command (\"Invalid local command: ...\")."}},
      {"provider_message_receipt",
       {"The receipt of a sent message.", "", "",
        "`{\"status\": \"unknown\"}` for a request id the chat does not know. For a sent message, `status` "
        "`\"accepted\"` with its `result`, `\"pending\"`, `\"uncertain\"`, or `\"failed\"` with its `error` (needs a "
        "connected provider).",
        "409 \"Session expired or unavailable\" for an unknown or closed session; 409 \"Invalid request identity\" for an id that is not 32 lower-case hexadecimal digits, and the other chat "
        "refusals.",
        {"status", "result?", "error?"}}},
      {"provider_steer",
       {"Adds to the turn in progress.", "", "", "The receipt.", "409 \"Session expired or unavailable\" for an unknown or closed session; 409 \"Connect an authorized provider first\"; 409 \"Saved chat required for steering\" (needs a connected provider); 409 another chat refusal; 422 a malformed command (\"Invalid local command: ...\")."}},
      {"provider_turn", {"Starts a turn with a prompt.", "", "", "The receipt.", "409 \"Session expired or unavailable\" for an unknown or closed session; 409 \"Connect an authorized provider first\" and other chat refusals; 422 a malformed command (\"Invalid local command: ...\")."}},
      {"provider_cancel",
       {"Cancels the turn in progress.", "", "", "The receipt.", "409 \"Connect an authorized provider first\"; 409 \"Session expired or unavailable\" for an unknown or closed session."}},
      {"provider_question",
       {"Answers (or skips) a question the provider asked.", "", "", "The receipt.", "409 \"Connect an authorized provider first\"; 409 \"Session expired or unavailable\" for an unknown or closed session."}},
      {"provider_permission",
       {"Declines or cancels a provider's permission request.", "", "", "The receipt.",
        "409 \"Session expired or unavailable\" for an unknown or closed session; 409 \"Connect an authorized "
        "provider first\" while no outside agent program is connected; 409 \"Provider stopped before permission was "
        "decided.\" (needs a connected provider); 422 a malformed command (\"Invalid local command: ...\")."}},
      {"provider_transcript",
       {"The chat transcript.", "", "", "The transcript.",
        "409 \"Connect an authorized provider first\" while no outside agent program is connected; 409 \"Session expired or unavailable\" for an unknown or closed session."}},
      {"provider_events",
       {"The chat's events, as a stream.", "", "", "A `text/event-stream` of chat events with keep-alives.",
        "409 \"Session expired or unavailable\" for an unknown or closed session; 409 \"Connect an authorized provider first\" and the other chat refusals; 422 \"Invalid event cursor\" for an "
        "`after` that is not a whole number from 0."}},

      // ---- the front-end ----
      {"static",
       {"A file of the front-end's `static/` folder.", "", "", "The file.", "404 \"Not Found\"."}},
      {"serve_spa",
       {"Any other path: a file of the front-end folder (web/), else its `index.html`.", "", "", "The file.",
        "404 a path outside the folder."}},
  };
  return texts;
}

}  // namespace vexlo::api_reference
