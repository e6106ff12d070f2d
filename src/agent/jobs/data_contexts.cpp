/*
 * Decides whether context snapshots may be used by a backtest, in two separate steps. The first
 * checks the form of the references and then looks for their ids in the workspace's completed job
 * records. The second works on loaded snapshots: it counts native candles against what the
 * script's entries need, then aligns the snapshot with the chart to find closes that have no
 * value. Both steps refuse by throwing, so a normal return means that the references or the
 * coverage were accepted.
 */
#include "agent/jobs/data_contexts.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <cmath>
#include <exception>
#include <set>

#include "agent/action_service.h"
#include "agent/errors.h"
#include "agent/store/records.h"
#include "common/errors.h"
#include "market/public_markets.h"
#include "oxle/check/input_checks.h"
#include "oxle/context_store.h"
#include "oxle/eval/contexts/align.h"
#include "oxle/eval/contexts/resample.h"
#include "oxle/history_requirements.h"
#include "oxle/syntax/program.h"

namespace vexlo::agent {

namespace {

constexpr const char* REFS_MALFORMED = "Use declared stream names and exact context snapshot IDs.";
constexpr const char* REFS_NOT_OWNED =
    "Context snapshot requires a completed acquisition in this workspace; acquire it before plotting or backtesting.";

// Accepts 1 to 128 ASCII letters, digits and underscores, with no digit in front: btc_1h passes
// and 1h_btc does not. The explicit ranges keep the test independent of the locale.
bool stream_name(const std::string& text) {
  if (text.empty() || text.size() > 128) return false;
  const auto word = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!word(text[0])) return false;
  for (const char c : text) {
    if (!word(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Exactly 64 hexadecimal digits in lower case; the same id with capitals is refused, since ids are
// later compared as plain text.
bool snapshot_id(const std::string& text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::int64_t json_time(const Json& candle) { return candle.at("time").get<std::int64_t>(); }

// The final rows of `context` published and closed by `limit`, as {time} rows.
Json rows_by(const oxle::ContextEnvelope& context, std::int64_t limit) {
  Json rows = Json::array();
  const oxle::ContextCandles& c = context.candles;
  for (std::size_t i = 0; i < c.size(); ++i) {
    // A candle closes at its open time plus the timeframe. An hourly candle that opens at 7200000
    // closes at 10800000, so it counts for a limit of 10800000 but not for 10799999.
    if (c.final[i] == 0 || c.time[i] + context.timeframe_ms > limit) continue;
    // The publication times may be fewer than the candles; a candle without one is judged by its
    // close alone.
    if (i < c.available_at.size() && c.available_at[i] > limit) continue;
    rows.push_back(Json{{"time", c.time[i]}});
  }
  return rows;
}

// Chart closes with no available value of `context` resampled to `step`.
std::int64_t unavailable_closes(const Json& chart, std::int64_t chart_ms, const oxle::ContextPtr& context,
                                std::int64_t step) {
  // Resampling comes first, so availability is judged on bars of the step the script asks for and
  // not on the native ones.
  const oxle::ContextPtr requested = oxle::resample_context(context, step);
  const std::size_t n = chart.size();
  std::vector<double> time(n), flat(n, 1.0), observed(n, NAN);
  std::vector<std::uint8_t> observed_missing(n, 1);
  for (std::size_t i = 0; i < n; ++i) time[i] = static_cast<double>(json_time(chart[i]));
  oxle::ChartRows rows;
  rows.time = {time, {}};
  // The prices are constant fillers: this check reads just the availability column of the
  // alignment, never a price. The observed times are likewise marked missing in every row.
  rows.open = rows.high = rows.low = rows.close = rows.volume = {flat, {}};
  rows.observed_at = {observed, observed_missing};
  const oxle::AlignedContext aligned = oxle::align_context(rows, chart_ms, *requested);
  std::int64_t missing = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const oxle::Value v = aligned.available.at(i);
    // Anything other than a true boolean counts as missing, including a value that is not a
    // boolean.
    if (!(v.is_bool() && v.as_bool())) ++missing;
  }
  return missing;
}

}  // namespace

Json entry_coverage(const oxle::OxleProgram& program, const Json& inputs, const NamedEnvelopes& contexts,
                    const Json& candles, std::int64_t chart_ms) {
  // An empty object comes back when there are no contexts or no chart candles; the return below
  // also protects front() and back().
  Json out = Json::object();
  if (contexts.empty() || !candles.is_array() || candles.empty()) return out;
  // Candle times are opens, so the chart interval is added to get the closes that bound the tested
  // range.
  const std::int64_t first_close = json_time(candles.front()) + chart_ms;
  const std::int64_t last_close = json_time(candles.back()) + chart_ms;
  const oxle::ValueMap overrides =
      oxle::validate_inputs(program, oxle::value_from_json(inputs.is_object() ? inputs : Json::object()));
  for (const auto& [name, context] : contexts) {
    const std::int64_t own = context->timeframe_ms;
    const std::vector<oxle::HistoryRequirement> requirements =
        oxle::entry_history_requirements(program, overrides, name);
    Json coverage = oxle::history_coverage(requirements, rows_by(*context, last_close), own);
    // The refusal counts candles up to the last chart close. A context that the script's entries
    // do not depend on has no requirements and cannot be refused here.
    if (!requirements.empty() && member(coverage, "insufficient") == true) {
      throw InvalidInputError("Insufficient strategy history in context " + name + ": " +
                              coverage["availableCandles"].dump() +
                              " native candles available by the final chart close; needs at least " +
                              coverage["minimumCandles"].dump() +
                              ". Acquire more source history with context_acquire; keep the chart interval. No "
                              "backtest ran.");
    }
    // Measured at the first chart close and only recorded: a context may still be warming up at
    // the start of the test without stopping it.
    coverage["warmupAtStart"] = oxle::history_coverage(requirements, rows_by(*context, first_close), own);
    // A set, so requirements that share a timeframe cost one alignment. With no requirements it
    // stays empty and the alignment check is skipped.
    std::set<std::int64_t> steps;
    for (const oxle::HistoryRequirement& requirement : requirements) {
      std::int64_t step = own;
      if (requirement.timeframe && requirement.timeframe->is_text()) {
        try {
          step = market::market_bar_ms(requirement.timeframe->as_text());
        } catch (const std::exception&) {
          // A timeframe that cannot be converted falls back to the native step, so the context is
          // still checked for gaps.
          step = own;
        }
      }
      steps.insert(step);
    }
    for (const std::int64_t step : steps) {
      const std::int64_t missing = unavailable_closes(candles, chart_ms, context, step);
      // One uncovered close is enough to refuse. With hourly chart candles and a source that ends
      // early, the closes past its reach are the ones counted.
      if (missing > 0) {
        throw InvalidInputError("Incomplete strategy data in context " + name + ": " + std::to_string(missing) +
                                " tested chart closes have no available native source value. Acquire source coverage "
                                "through the entire tested range with context_acquire; keep the chart interval. No "
                                "backtest ran.");
      }
    }
    out[name] = std::move(coverage);
  }
  return out;
}

void validate_owned_refs(ActionService& service, const std::string& workspace, const Json& refs) {
  if (!refs.is_object()) throw ActionError(REFS_MALFORMED);
  // The form of every reference is checked before the database is read; the final loop relies on
  // this when it takes each value as a string.
  for (auto it = refs.begin(); it != refs.end(); ++it) {
    if (!stream_name(it.key()) || !it.value().is_string() || !snapshot_id(it.value().get<std::string>())) {
      throw ActionError(REFS_MALFORMED);
    }
  }
  std::set<std::string> owned;
  SQLite::Statement q(service.db().connection(), "SELECT document FROM completed_jobs WHERE workspace = ?");
  q.bind(1, workspace);
  while (q.executeStep()) {
    Json document;
    try {
      document = parse_json(q.getColumn(0).getString());
    } catch (const std::exception&) {
      // An unreadable record grants nothing and is passed over, so one bad row does not block
      // references that other jobs support.
      continue;
    }
    if (member(document, "status") != "complete") continue;
    const Json& snapshot = member(member(member(document, "result"), "snapshot"), "id");
    // A completed context job supports the snapshot it produced. A completed backtest can support
    // others, through the native sources it recorded.
    if (member(document, "kind") == "context" && snapshot.is_string()) owned.insert(snapshot.get<std::string>());
    const Json& sources = member(document, "nativeTimeframeSources");
    if (member(document, "kind") != "backtest" || !sources.is_array()) continue;
    for (const Json& entry : sources) {
      const Json& context = member(entry, "context");
      const Json& id = member(entry, "snapshotId");
      // A recorded source counts when its entry is version 1 and its context name has the native
      // prefix; other entries are ignored.
      if (member(entry, "version") == 1 && context.is_string() && context.get<std::string>().starts_with(NATIVE_PREFIX) &&
          id.is_string()) {
        owned.insert(id.get<std::string>());
      }
    }
  }
  for (auto it = refs.begin(); it != refs.end(); ++it) {
    // One unsupported id refuses the whole set. An empty set of references passes, as there is
    // nothing to look up.
    if (!owned.contains(it.value().get<std::string>())) throw ActionError(REFS_NOT_OWNED);
  }
}

}  // namespace vexlo::agent
