/*
 * Makes sure a strategy has the native timeframe candles it asks for over the whole chart range
 * plus warmup. prepare() parses the program and returns the strategy as given when it requests
 * nothing. Otherwise it takes the gate, merges supplied contexts with snapshot references, tries
 * the ids remembered in reuse_, and acquires whatever is absent or too short. Each request must
 * then have a published value at every chart close, or the whole call is refused by an exception.
 * gate_ stays held to the end because reuse_ is carried over from call to call.
 */
#include "contexts/native_prepare.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "common/canonical.h"
#include "common/errors.h"
#include "common/text.h"
#include "contexts/native_source.h"
#include "market/public_markets.h"
#include "oxle/check/input_checks.h"
#include "oxle/context_store.h"
#include "oxle/core/budget.h"
#include "oxle/core/errors.h"
#include "oxle/eval/contexts/align.h"
#include "oxle/eval/contexts/resample.h"
#include "oxle/native_contexts.h"
#include "oxle/parse_oxle.h"

namespace vexlo::contexts {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void native_prepare_refuse(const std::string& message) { throw oxle::OxleError(message); }

// A missing key, a value that is not a string and a map that is not an object all give an empty
// string, so callers need one test for them.
std::string text_member(const Json& map, std::string_view key) {
  const auto it = map.is_object() ? map.find(key) : map.end();
  return it != map.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Symbols compare without hyphens and in upper case.
std::string symbol_key(std::string_view symbol) {
  std::string out;
  for (const char c : symbol) {
    // "btc-usdt" and "BTCUSDT" therefore give the same key.
    if (c != '-') out.push_back(c);
  }
  return text::to_upper(out);
}

// C++ division rounds towards zero, which would put a negative time in the bucket after its own.
// For -1 and 60000 the quotient is 0 with a remainder and differing signs, so the result becomes
// -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if (a % b != 0 && (a < 0) != (b < 0)) --q;
  return q;
}

// A fractional time is cut to whole milliseconds towards zero.
std::int64_t json_time(const Json& row) {
  const auto it = row.is_object() ? row.find("time") : row.end();
  if (it == row.end() || !it->is_number())
    native_prepare_refuse("Chart candles need numeric times for native timeframe data.");
  return it->is_number_float() ? static_cast<std::int64_t>(it->get<double>()) : it->get<std::int64_t>();
}

// Points into `contexts`, so the result must not be used after that list is changed or replaced.
const oxle::ContextPtr* find_context(const oxle::NamedContexts& contexts, std::string_view name) {
  for (const auto& [key, context] : contexts) {
    if (key == name) return &context;
  }
  return nullptr;
}

// The rows of every context but `name`.
std::size_t other_rows(const oxle::NamedContexts& contexts, std::string_view name) {
  std::size_t rows = 0;
  for (const auto& [key, context] : contexts) {
    if (key != name) rows += context->candles.size();
  }
  return rows;
}

// Every source bar from start up to end is the time of a final row.
bool covers(const oxle::ContextEnvelope& context, std::int64_t start, std::int64_t end, std::int64_t step) {
  const oxle::ContextCandles& c = context.candles;
  // The binary search needs ascending times. From there the index only moves forward, so the check
  // is one pass over the rows.
  std::size_t i = static_cast<std::size_t>(std::lower_bound(c.time.begin(), c.time.end(), start) - c.time.begin());
  for (std::int64_t t = start; t < end; t += step) {
    while (i < c.size() && c.time[i] < t) ++i;
    // A gap, an end of data that comes too early or a row that is not final fails the whole range.
    // With step 60000, start 0 and end 180000, rows at 0, 60000 and 120000 are all needed.
    if (i >= c.size() || c.time[i] != t || c.final[i] == 0) return false;
  }
  return true;
}

// Chart closes with no published value of `context` at `step`.
std::int64_t unavailable_closes(const Json& chart, std::int64_t chart_ms, const oxle::ContextPtr& context,
                                std::int64_t step, oxle::ContextControl control) {
  // Resamples the source candles to the requested step and aligns them with the chart, the test
  // being what each chart close can really read.
  const oxle::ContextPtr requested = oxle::resample_context(context, step, control);
  const std::size_t n = chart.size();
  // Only the availability column is read from the alignment, so constant prices stand in for the
  // chart's own, and every observation time is marked missing.
  std::vector<double> time(n), flat(n, 1.0), observed(n, NAN);
  std::vector<std::uint8_t> observed_missing(n, 1);
  for (std::size_t i = 0; i < n; ++i) time[i] = static_cast<double>(json_time(chart[i]));
  oxle::ChartRows rows;
  rows.time = {time, {}};
  rows.open = rows.high = rows.low = rows.close = rows.volume = {flat, {}};
  rows.observed_at = {observed, observed_missing};
  const oxle::AlignedContext aligned = oxle::align_context(rows, chart_ms, *requested, control);
  std::int64_t missing = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const oxle::Value v = aligned.available.at(i);
    // Anything other than a true boolean counts as unavailable, a null included.
    if (!(v.is_bool() && v.as_bool())) ++missing;
  }
  return missing;
}

}  // namespace

NativePrepared NativePreparation::prepare(const Json& strategy, const Json& chart_candles, std::int64_t chart_ms,
                                          const Json& identity, const NativePrepareOptions& options) {
  // Parsing and input validation touch no shared state, so they run before the gate and a faulty
  // strategy fails without waiting for it.
  const std::string code = text_member(strategy, "code");
  const oxle::Value libraries =
      strategy.contains("libraries") && !strategy["libraries"].is_null() ? oxle::value_from_json(strategy["libraries"])
                                                                        : oxle::Value();
  oxle::ParseOxleOptions parse_options;
  if (!libraries.is_null()) parse_options.libraries = &libraries;
  const oxle::OxleProgram program = oxle::parse_oxle(code, parse_options);
  const Json inputs_json = strategy.contains("inputs") && strategy["inputs"].is_object() ? strategy["inputs"] : Json::object();
  const oxle::ValueMap inputs = oxle::validate_inputs(program, oxle::value_from_json(inputs_json));
  const std::vector<oxle::NativeRequest> requests = oxle::native_requests(program, inputs, chart_ms);

  NativePrepared out{strategy, Json::array()};
  // Returns before the identity and the chart candles are looked at, so strategies without native
  // requests need neither.
  if (requests.empty()) return out;

  const auto cancelled = [&] { return options.cancel != nullptr && options.cancel->load(); };
  // One deadline covers the wait for the gate, the acquisitions and the alignment checks.
  const Clock::time_point deadline = Clock::now() + options.deadline;
  std::unique_lock<std::timed_mutex> held(gate_, std::defer_lock);
  // Waits in short slices because a plain lock could notice neither a cancel nor the deadline.
  while (!held.try_lock_for(NATIVE_GATE_POLL)) {
    if (cancelled()) native_prepare_refuse("Native timeframe preparation cancelled.");
    if (Clock::now() >= deadline)
      native_prepare_refuse("Native timeframe acquisition remained busy; existing snapshots were retained.");
  }

  for (const oxle::OxleStreamRecord& stream : program.streams) {
    if (stream.name.starts_with(oxle::NATIVE_STREAM_PREFIX)) {
      native_prepare_refuse("The _vexlo_native_ stream prefix is reserved for automatic native data.");
    }
  }
  const std::string exchange = text_member(identity, "exchange");
  const std::string symbol = text_member(identity, "symbol");
  const std::string market_kind = text_member(identity, "market");
  // Blank text counts as missing. The later comparisons with a snapshot rely on all three being
  // filled in.
  if (text::trim(exchange).empty() || text::trim(symbol).empty() || text::trim(market_kind).empty()) {
    native_prepare_refuse(
        "This strategy needs native timeframe data. Select an explicit exchange, symbol and spot/futures chart "
        "before running; the chart interval can stay unchanged.");
  }
  // Throws to stop the work. It is also passed as the control to resampling and alignment, so it
  // can end those from inside.
  const std::function<void()> check = [&] {
    if (cancelled()) native_prepare_refuse("Native timeframe preparation cancelled.");
    if (Clock::now() >= deadline) {
      native_prepare_refuse(
          "Native timeframe preparation reached its time limit; completed snapshots and existing chart data were "
          "retained.");
    }
  };
  check();

  const oxle::ContextStore store(snapshot_directory(options.source));
  Json refs = strategy.contains("streamContextRefs") && strategy["streamContextRefs"].is_object()
                  ? strategy["streamContextRefs"]
                  : Json::object();
  const Json inline_json =
      strategy.contains("streamCandles") && strategy["streamCandles"].is_object() ? strategy["streamCandles"] : Json();
  const oxle::Value inline_value = inline_json.is_null() ? oxle::Value() : oxle::value_from_json(inline_json);
  // Reads `refs` anew on every call, so calling it again after an acquisition picks up the new
  // snapshot id.
  const auto merge = [&] { return store.merge_context_refs(inline_value, oxle::value_from_json(refs)); };
  oxle::NamedContexts available = merge();

  std::error_code ec;
  // An absolute, normalised path makes different spellings of one directory share their reuse
  // entries.
  const std::filesystem::path scope_root = std::filesystem::absolute(store.directory(), ec).lexically_normal();
  // The digest ties an entry to these exact chart candles, so any change to the chart misses the
  // cache. Writing the parts as a JSON array keeps their boundaries unambiguous.
  const std::string scope = write_json(Json::array({scope_root.string(), exchange, symbol, market_kind,
                                                    digest(chart_candles)}));
  const auto reuse_key = [&](const oxle::NativeRequest& r) {
    return scope + "|" + std::to_string(r.step) + "|" + std::to_string(r.warmup);
  };
  // Moves the key to the back of the list, so the entries dropped from the front are the ones
  // unused for longest.
  const auto remember = [&](const std::string& key, const std::string& id) {
    reuse_.remove_if([&](const auto& entry) { return entry.first == key; });
    reuse_.emplace_back(key, id);
    while (reuse_.size() > NATIVE_REUSE_ENTRIES) reuse_.pop_front();
  };
  // Looks for remembered snapshots only where the strategy brought no context of its own. A hit is
  // still checked for identity and coverage below.
  for (const oxle::NativeRequest& r : requests) {
    if (find_context(available, r.key) != nullptr) continue;
    const std::string key = reuse_key(r);
    const auto entry = std::find_if(reuse_.begin(), reuse_.end(), [&](const auto& e) { return e.first == key; });
    if (entry == reuse_.end()) continue;
    // A copy is needed because remember() removes the entry that owns this string.
    const std::string id = entry->second;
    try {
      oxle::NamedContexts resolved = store.resolve_contexts(oxle::Value(oxle::ValueMap{{r.key, oxle::Value(id)}}));
      refs[r.key] = id;
      available.push_back(std::move(resolved.front()));
      remember(key, id);
    } catch (const oxle::ContextSnapshotMissing&) {
      // The snapshot is no longer in the store, so the id is forgotten and the loop below acquires
      // the data again.
      reuse_.erase(entry);
    }
  }

  if (!chart_candles.is_array() || chart_candles.empty())
    native_prepare_refuse("Native timeframe data needs chart candles.");
  // The range is taken from the first and last rows alone, so the chart has to be in ascending
  // order.
  const std::int64_t first_time = json_time(chart_candles.front());
  const std::int64_t last_time = json_time(chart_candles.back());
  const std::vector<std::string> offered = market::bars(exchange, market_kind);
  const oxle::ContextControl control = &check;

  for (const oxle::NativeRequest& r : requests) {
    check();
    std::optional<std::string> source_bar;
    // Picks the longest offered bar that divides the requested step exactly, which needs the
    // fewest rows. For a 4h request with 1m, 1h and 3h on offer it takes 1h, since 3h leaves a
    // remainder.
    std::int64_t source_step = 0;
    for (const std::string& b : offered) {
      const std::int64_t ms = market::market_bar_ms(b);
      if (r.step % ms == 0 && ms > source_step) {
        source_step = ms;
        source_bar = b;
      }
    }
    if (!source_bar) {
      native_prepare_refuse(
          "Native source candles cannot supply " + r.bar +
          " for this exchange/product. Keep the chart interval and use an explicitly supported native source.");
    }
    // One requested bucket before the chart's first bar at least: otherwise
    // the first chart close would have no completed bucket to read.
    const std::int64_t lead = std::max<std::int64_t>(r.warmup, 1);
    // Rounds down to a bucket of the requested step, then goes back by the lead, but not below
    // zero. For a first bar at 37800000 (10:30), a step of 3600000 and a warmup of 2, this is
    // 36000000 - 7200000 = 28800000 (08:00).
    const std::int64_t start = std::max<std::int64_t>(0, floor_div(first_time, r.step) * r.step - lead * r.step);
    // Rounds the last chart close down to a whole source bar, so no unfinished bar is asked for.
    // If a 15m bar at 10:30 is the last, it closes at 10:45, and with 1h source bars the end is
    // 10:00. From 08:00 that makes a count of 2.
    const std::int64_t end = floor_div(last_time + chart_ms, source_step) * source_step;
    const std::int64_t count = end > start ? (end - start) / source_step : 0;
    const std::string candles_text = oxle::grouped_digits(count);
    if (count <= 0) {
      native_prepare_refuse("The selected chart range holds no complete native " + *source_bar + " candles for " +
                            r.bar + ". No backtest ran and the requested range was not shortened.");
    }
    if (count > oxle::NATIVE_MAX_ROWS) {
      native_prepare_refuse("The selected range needs " + candles_text + " native " + r.bar +
                            " candles including warmup; the bounded source-data limit is " +
                            oxle::grouped_digits(oxle::NATIVE_MAX_ROWS) +
                            " per context. No backtest ran and the requested range was not shortened.");
    }
    // Rows already held under this key are left out of the sum, because the new range would take
    // their place.
    if (other_rows(available, r.key) + static_cast<std::size_t>(count) > oxle::MAX_CONTEXT_ROWS) {
      native_prepare_refuse(
          "The selected range needs " + candles_text + " native " + r.bar +
          " candles including warmup; with the other data contexts that passes the combined limit of " +
          oxle::grouped_digits(static_cast<std::int64_t>(oxle::MAX_CONTEXT_ROWS)) +
          " candles. No backtest ran and the requested range was not shortened.");
    }
    const std::size_t contexts = available.size() + (find_context(available, r.key) != nullptr ? 0 : 1);
    if (contexts > oxle::MAX_CONTEXTS) {
      native_prepare_refuse("Native " + r.bar + " data would make more than " + std::to_string(oxle::MAX_CONTEXTS) +
                            " data contexts. No backtest ran and the requested range was not shortened.");
    }

    bool reused = false;
    Json retained;
    // A context of the wrong interval, venue, product or symbol is refused outright, whereas one
    // that is merely too short can be replaced by an acquisition.
    if (const oxle::ContextPtr* existing = find_context(available, r.key)) {
      const oxle::ContextEnvelope& e = **existing;
      if (e.timeframe_ms != source_step)
        native_prepare_refuse("Native timeframe snapshot has the wrong source interval.");
      // A snapshot that names no market compares as empty text and is refused, since market_kind
      // cannot be blank here.
      if (e.exchange != exchange || e.market.value_or("") != market_kind) {
        native_prepare_refuse(
            "Native timeframe snapshot belongs to a different exchange or product; no source was substituted.");
      }
      if (symbol_key(e.symbol) != symbol_key(symbol)) {
        native_prepare_refuse("Native timeframe snapshot belongs to a different symbol; no source was substituted.");
      }
      reused = covers(e, start, end, source_step);
    }
    if (!reused) {
      // Candles supplied inline are the caller's own choice, so a short range is an error and not
      // a reason to fetch others.
      if (inline_json.is_object() && inline_json.contains(r.key)) {
        native_prepare_refuse(
            "The supplied inline native " + r.bar +
            " context does not cover the selected range and warmup; no different source was substituted.");
      }
      if (options.progress) {
        options.progress("Obtaining native " + *source_bar + " candles for " + r.bar + " on the " +
                         oxle::frame_text(chart_ms) + " chart \xC2\xB7 " + candles_text + " including warmup");
      }
      Json request = Json::object();
      request["exchange"] = exchange;
      request["symbol"] = symbol;
      request["market"] = market_kind;
      request["bar"] = *source_bar;
      request["start"] = start;
      request["end"] = end;
      request["maxRows"] = oxle::NATIVE_MAX_ROWS;
      request["staleAfterMs"] = r.step - 1;
      // Cuts to whole seconds, so 4.9 seconds left become 4 and the acquisition is not given more
      // than remains. A deadline already passed gives 0.
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now()).count();
      request["maxSeconds"] = std::max<std::int64_t>(left, 0);
      request["retainPages"] = true;
      const Json acquired = acquire_native_source(request, options.cancel, options.source);
      refs[r.key] = acquired["snapshot"]["id"];
      retained = acquired["coverage"].value("retainedPages", Json::array());
      // Replaces the whole list, so the context is looked up again below. Contexts found through
      // reuse_ survive because their ids were also put in `refs`.
      available = merge();
    }
    check();
    const oxle::ContextPtr* context = find_context(available, r.key);
    if (context == nullptr) throw RuntimeFailure("Native timeframe data vanished during preparation");
    // Having every source bar is not enough: a single chart close without a published value
    // refuses the run.
    const std::int64_t missing = unavailable_closes(chart_candles, chart_ms, *context, r.step, control);
    if (missing > 0) {
      native_prepare_refuse(
          "Native " + r.bar + " prerequisite is unavailable at " + oxle::grouped_digits(missing) +
          " tested chart closes. No backtest ran; the requested chart, dates and source snapshots were retained.");
    }

    Json evidence = Json::object();
    evidence["version"] = 1;
    evidence["context"] = r.key;
    evidence["bar"] = r.bar;
    evidence["sourceBar"] = *source_bar;
    evidence["chartTimeframeMs"] = chart_ms;
    evidence["startMs"] = start;
    evidence["endMsExclusive"] = end;
    evidence["warmupCandles"] = r.warmup;
    // A context supplied only inline has no snapshot id, so its evidence carries null and nothing
    // is remembered for it.
    const bool saved = refs.contains(r.key) && refs[r.key].is_string();
    evidence["snapshotId"] = saved ? refs[r.key] : Json();
    evidence["reused"] = reused;
    if (!reused) evidence["retainedPages"] = retained.is_array() ? retained : Json::array();
    out.evidence.push_back(std::move(evidence));
    // Also records ids that came with the strategy, so a later call on the same chart can find
    // them without the reference.
    if (saved) remember(reuse_key(r), refs[r.key].get<std::string>());
  }
  // Reached only after every request has passed. The references go into the copy in `out`, and the
  // caller's strategy is left as it was.
  out.strategy["streamContextRefs"] = refs;
  return out;
}

NativePreparation& native_preparation() {
  // Built once, on the first call, and shared from then on, so callers in the process use the same
  // gate and the same remembered snapshots.
  static NativePreparation preparation;
  return preparation;
}

}  // namespace vexlo::contexts
