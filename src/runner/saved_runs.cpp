// Kept single runs and the saved result listing.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "common/canonical.h"
#include "common/errors.h"
#include "common/numbers.h"
#include "foundation/json_values.h"
#include "foundation/server/state_db.h"
#include "market/receipts/quality_receipt.h"
#include "runner/saved_runs.h"
#include "runner/sweep.h"
#include "worker/host/host.h"

namespace vexlo::runner {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view INVALID_KEY = "Invalid private research task identity.";
constexpr std::string_view NOT_REGULAR = "Research result must be a regular owned file.";
constexpr std::string_view IDENTITY_CHANGED = "Research result identity changed; saved files were preserved.";

// Returns a pointer into the record, so it is valid only while that record lives and keeps the
// member. A record that is not an object gives null, which lets callers probe nested values
// without a type check; a key that is present with a JSON null still gives a non-null pointer.
const Json* member(const Json& record, const char* key) {
  if (!record.is_object()) return nullptr;
  const auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

// An absent member counts as false, so the result of member() can be passed straight in.
bool truthy(const Json* value) { return value && !foundation::is_empty_value(*value); }

// Only absence is refused: a member holding JSON null passes.
const Json& required(const Json& record, const char* key) {
  if (const Json* value = member(record, key)) return *value;
  throw InvalidInputError(std::string("Missing key: ") + key);
}

Json value_or_null(const Json& record, const char* key) {
  const Json* value = member(record, key);
  return value ? *value : Json();
}

std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : foundation::text_form(value);
}

// Accepts exactly RESEARCH_KEY_DIGITS lower-case hex digits. "a" to "f" pass and "A" to "F" do
// not, so one key cannot arrive in two spellings and give two identities.
bool valid_research_key(const Json& key) {
  if (!key.is_string()) return false;
  const std::string& text = key.get_ref<const std::string&>();
  if (text.size() != RESEARCH_KEY_DIGITS) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Json cancelled_marker() { return Json{{"summary", Json{{"cancelled", true}}}}; }

// Mebibytes to two decimals, so 1,572,864 bytes give 1.5. The file must exist, since this form of
// file_size throws otherwise.
double size_mb(const fs::path& path) {
  return round_half_even(static_cast<double>(fs::file_size(path)) / BYTES_PER_MIB, 2);
}

// The saved result of a research task whose identity still matches, or nothing.
std::optional<Json> reuse_research(const Runner& runner, const std::string& identity) {
  const std::string filename = "single_" + std::string(RESEARCH_ID_PREFIX) + identity + ".json";
  const fs::path saved = runner.results_dir() / filename;
  std::error_code ec;
  if (!fs::exists(saved, ec)) return std::nullopt;  // a dangling link counts as absent
  // exists() followed the link, so a link to a real file gets this far and is refused here, before
  // anything is read through it.
  if (fs::is_symlink(fs::symlink_status(saved))) throw InvalidInputError(std::string(NOT_REGULAR));
  std::ifstream in(saved, std::ios::binary);
  if (!in) throw RuntimeFailure("Could not read " + saved.string());
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const Json cached = parse_json(text);
  if (!cached.is_object()) throw InvalidInputError("A saved research result is not a JSON object");
  const Json* saved_identity = member(cached, "researchIdentitySha256");
  // The file name already carries the identity; comparing the stored one as well catches a file
  // whose content was replaced. A member that is not text compares unequal and is refused too.
  if (!saved_identity || *saved_identity != identity) throw InvalidInputError(std::string(IDENTITY_CHANGED));
  // Called for its refusal only, the chart itself being dropped. It comes before the index update
  // so that a result with a missing or changed snapshot is not indexed.
  runner.services().read_chart(runner.results_dir(), filename, cached);
  runner.state_db().upsert_result_index_from_payload(filename, cached, size_mb(saved));
  return required(cached, "result");
}

// Copies onto the result what only the parameters know. It has to run before the summary, receipt
// and snapshot are made, because they read the result. Warnings are appended to those of the run:
// one existing, two history warnings and a selection warning make four.
void decorate(Json& result, const Json& params) {
  if (const Json* trading = member(params, "tradingType"); truthy(trading)) result["tradingType"] = *trading;
  const Json* history_warnings = member(params, "historyWarnings");
  const Json* selection_warning = member(params, "historySelectionWarning");
  if (truthy(history_warnings) || truthy(selection_warning)) {
    if (!member(result, "warnings")) result["warnings"] = Json::array();
    if (truthy(history_warnings)) {
      // A list is spread into single warnings; any other non-empty value is added as one.
      if (history_warnings->is_array()) {
        for (const Json& text : *history_warnings) result["warnings"].push_back(text);
      } else {
        result["warnings"].push_back(*history_warnings);
      }
    }
    if (truthy(selection_warning)) result["warnings"].push_back(*selection_warning);
  }
  if (const Json* mode = member(params, "historyMode"); mode && *mode == "entire") {
    Json history = Json::object();
    history["mode"] = "entire";
    const Json* boundary = member(params, "historyBoundaryReached");
    // Only a JSON true counts; a missing member, a number or a text gives false.
    history["exchangeBoundaryReached"] = boundary && boundary->is_boolean() && boundary->get<bool>();
    // An "entire" run must carry rangeStart, rangeEnd and candles in its parameters; a missing one
    // throws here, after the backtest has finished and before anything is saved.
    history["startMs"] = required(params, "rangeStart");
    history["endMsExclusive"] = required(params, "rangeEnd");
    history["candleCount"] = required(params, "candles").size();
    if (const Json* selection = member(params, "historySelection"); truthy(selection)) {
      history["selection"] = *selection;
    }
    result["history"] = std::move(history);
  }
}

Json summary_of(const Json& result, const Json& params, const std::string& run_id, std::int64_t run_timestamp) {
  // A named static object, so that the reference below can bind to it when the result has no
  // metrics mapping.
  static const Json EMPTY = Json::object();
  const Json* metrics_value = member(result, "metrics");
  const Json& metrics = metrics_value && metrics_value->is_object() ? *metrics_value : EMPTY;
  Json summary = Json::object();
  summary["runId"] = run_id;
  summary["jobId"] = value_or_null(params, "jobId");
  summary["createdAtMs"] = run_timestamp;
  summary["exchange"] = value_or_null(result, "exchange");
  summary["symbol"] = value_or_null(result, "symbol");
  summary["bar"] = value_or_null(result, "bar");
  const Json* total_trades = member(metrics, "totalTrades");
  // The metrics' count is preferred; when it is absent or empty the result's own tradesCount
  // stands in, which may itself be null.
  summary["tradeCount"] = truthy(total_trades) ? *total_trades : value_or_null(result, "tradesCount");
  summary["totalPnlPct"] = value_or_null(metrics, "totalPnlPct");
  return summary;
}

// Prefers the time the run recorded in its provenance, so the summary agrees with the result. A
// fractional stamp is cut towards zero, 1500.9 becoming 1500; without a usable number the current
// clock is taken.
std::int64_t timestamp_of(const Runner& runner, const Json& result) {
  if (const Json* provenance = member(result, "provenance")) {
    if (const Json* stamp = member(*provenance, "runTimestamp"); truthy(stamp) && stamp->is_number()) {
      return stamp->is_number_integer() ? stamp->get<std::int64_t>()
                                        : static_cast<std::int64_t>(stamp->get<double>());
    }
  }
  return runner.services().now_ms();
}

Json receipt_of(const Runner& runner, const Json& result, const Json& params, const Json& candles,
               const std::string& candles_digest) {
  market::ReceiptOptions options;
  options.exchange = text_of(required(result, "exchange"));
  options.symbol = text_of(required(result, "symbol"));
  options.bar = text_of(required(result, "bar"));
  // Read from the result, where decorate() has already put the parameters' trading type.
  if (const Json* trading = member(result, "tradingType")) options.trading_type = text_of(*trading);
  options.start = value_or_null(params, "rangeStart");
  options.end = value_or_null(params, "rangeEnd");
  if (const Json* mode = member(params, "historyMode"); mode && !mode->is_null()) options.mode = text_of(*mode);
  options.boundary = value_or_null(params, "historyBoundaryReached");
  options.selection = value_or_null(params, "historySelection");
  options.now = runner.services().now_ms();
  // Set only when the run wrote a digest; an empty text must not be passed on as if it were one.
  if (!candles_digest.empty()) options.candle_hash = candles_digest;
  return market::quality_receipt(candles, options);
}

}  // namespace

Json run_single(const Runner& runner, const Json& params, const KeptRunOptions& options) {
  const auto cancelled = [&] { return options.cancel_event && options.cancel_event->is_set(); };
  // Checked before the parameters are, so a call cancelled beforehand gets the marker even when
  // its parameters are invalid.
  if (cancelled()) return cancelled_marker();
  if (!params.is_object()) throw InvalidInputError("Run parameters must be a mapping");

  std::optional<std::string> research_key;
  std::optional<std::string> research_identity;
  if (const Json* key = member(params, "_researchTaskKey"); key && !key->is_null()) {
    if (!valid_research_key(*key)) throw InvalidInputError(std::string(INVALID_KEY));
    research_key = key->get<std::string>();
    // The digest covers the whole parameter mapping and the engine's identity, so a change in
    // either leads to another file name and a new run instead of a stale reuse.
    research_identity =
        digest(Json{{"task", *research_key}, {"params", params}, {"engine", runner.services().engine_identity()}});
    if (std::optional<Json> reused = reuse_research(runner, *research_identity)) return std::move(*reused);
  }

  Json capture = Json::object();
  Json result = runner.run_single_backtest(
      params, {.research_capture = &capture,
               .cancel_event = options.cancel_event,
               .progress = options.progress,
               .raise_worker_stops = options.raise_worker_stops});
  // A cancellation that arrives during the run wins over its outcome, be it a result or an error,
  // and nothing is saved.
  if (cancelled()) return cancelled_marker();
  // Error records go back as they came: not decorated, not saved and without a "file" member.
  if (member(result, "error")) return result;

  decorate(result, params);
  const std::int64_t run_timestamp = timestamp_of(runner, result);
  // A reference into `capture`, which must stay unchanged until the save loop ends.
  const Json& candles = required(capture, "candles");
  // The candles' data digest where the run wrote it; empty: each reader writes its own.
  const Json* written = member(capture, "candlesSha256");
  const std::string candles_digest = written && written->is_string() ? written->get<std::string>() : std::string();
  const bool research = research_identity.has_value();
  // A fresh random identifier is published without replacing: a collision with
  // a saved run draws another identifier instead of overwriting that run.
  for (int attempt = 1;; ++attempt) {
    // A research run's name follows from its identity and is the same on every pass; only ordinary
    // runs can draw another.
    const std::string run_id =
        research ? std::string(RESEARCH_ID_PREFIX) + *research_identity : runner.services().new_id();
    const std::string filename = "single_" + run_id + ".json";
    if (!research) {
      std::error_code ec;
      // symlink_status does not follow links, so even a dangling link holds its name. The
      // snapshot's path is checked too, because save_snapshot writes it before the result file is
      // tried.
      const bool taken = fs::exists(fs::symlink_status(runner.results_dir() / filename, ec)) ||
                         fs::exists(fs::symlink_status(
                             runner.results_dir() / RESEARCH_SNAPSHOT_FOLDER / (filename + ".gz"), ec));
      if (taken) {
        // Attempts count from 1, so exactly ID_ATTEMPTS identifiers are tried before giving up.
        if (attempt >= ID_ATTEMPTS) throw ConflictError("No free run identifier for " + filename);
        continue;
      }
    }
    Json payload = Json::object();
    if (research) {
      payload["researchIdentitySha256"] = *research_identity;
      payload["researchTaskSha256"] = *research_key;
    }
    payload["schemaVersion"] = runner.settings().schema_version;
    payload["kind"] = "single";
    // Summary, warnings, limits and provenance are copied while `result` still holds its content;
    // after the move below it is empty.
    payload["summary"] = summary_of(result, params, run_id, run_timestamp);
    payload["result"] = nullptr;
    payload["warnings"] = truthy(member(result, "warnings")) ? result["warnings"] : Json::array();
    payload["limitsApplied"] = value_or_null(result, "limitsApplied");
    payload["provenance"] = value_or_null(result, "provenance");

    // File name and receipt are set before the snapshot is taken, so the snapshot receives the
    // result in its final form. A later pass overwrites both with values for the new name.
    result["file"] = filename;
    result["qualityReceipt"] = receipt_of(runner, result, params, candles, candles_digest);
    // The result lives in the payload while it is saved and leaves it after:
    // the tree may be tens of megabytes, and one copy of it is enough.
    payload["result"] = std::move(result);
    // Must precede the result file, whose payload carries the returned reference.
    Json snapshot =
        runner.services().save_snapshot(runner.results_dir(), filename, payload["result"], candles, candles_digest);
    payload["researchSnapshot"] = std::move(snapshot);
    // Hides the digest pointer of the same name above; from here it tells whether the result file
    // was published.
    bool written = false;
    try {
      // Replace suits a research run, whose name stands for the same task, parameters and engine;
      // a random name must not overwrite another run.
      runner.save_result_output(payload, filename, options.preserve_existing,
                                research ? WriteMode::Replace : WriteMode::NoReplace, &written);
      return std::move(payload["result"]);
    } catch (const ConflictError&) {
      // Another run took the name between the check and the write; its
      // snapshot is its own business now.
      if (written || research || attempt >= ID_ATTEMPTS) throw;
      // Takes the result back out of the payload, which is rebuilt on the next pass; without this
      // the retry would save an empty result.
      result = std::move(payload["result"]);
    } catch (...) {
      // A result file that was never published leaves no snapshot behind.
      if (!written && runner.services().remove_snapshot) {
        try {
          runner.services().remove_snapshot(runner.results_dir(), filename);
        } catch (...) {
          // The save's own failure is what the caller must see.
        }
      }
      // The inner handler has finished by now, so this rethrows the save's exception and not one
      // from the snapshot removal.
      throw;
    }
  }
}

// The index is brought in line with the results folder before it is read. A standard exception
// from either step is recorded, if a recorder is set, and answered with an empty list, which a
// caller cannot tell from a folder without results.
std::vector<Json> list_results(const Runner& runner) {
  try {
    runner.state_db().sync_result_index_from_files(runner.results_dir());
    return runner.state_db().list_results();
  } catch (const std::exception& error) {
    if (runner.services().record_error) {
      runner.services().record_error(LISTING_CONTEXT, error.what(), Json{{"dir", runner.results_dir().string()}});
    }
    return {};
  }
}

}  // namespace vexlo::runner
