// The data contexts of an evaluation: each declared stream becomes six series
// of the stream's candle fields (three status series more under "causal-1"),
// a name in the context's stream names and, on the causal path, an envelope in
// its data contexts.
#include <functional>
#include <set>
#include <string>
#include <utility>

#include "oxle/core/errors.h"
#include "oxle/eval/contexts/align.h"
#include "oxle/eval/contexts/chart_rows.h"
#include "oxle/eval/contexts/data_context.h"
#include "oxle/eval/contexts/native_names.h"
#include "oxle/eval/contexts/resample.h"
#include "oxle/eval/contexts/stream_candles.h"
#include "oxle/eval/program/program_run.h"
#include "oxle/syntax/param_parser.h"

#include "common/text.h"

namespace vexlo::oxle {

namespace {

// An empty text counts as no selector, so a symbol that resolves to "" does not by itself make a
// stream need supplied data.
bool present(const std::optional<std::string>& s) { return s && !s->empty(); }

// Under causal-1 the envelope candle rows of the payload are bounded before
// any stream is read. The bare candle lists that the legacy path aligns (those
// of declared streams) are bounded by the same row limit: a list of any size
// would otherwise be sorted and aligned.
void admit_payload(const ValueMap& payload, const std::vector<OxleStreamRecord>& defs, bool causal) {
  // Declared streams and payload entries are held to the limit separately, not added up.
  // Undeclared native entries count on the payload side.
  if (causal && (defs.size() > MAX_CONTEXTS || payload.size() > MAX_CONTEXTS)) {
    throw OxleError("Too many data contexts; at most 16 streams are supported.");
  }
  std::size_t rows = 0;
  if (causal) {
    for (const auto& [name, value] : payload) {
      // An entry that is not a map, or whose "candles" is not a list, adds no rows and passes
      // here; this step only bounds sizes.
      const ValueMap* envelope = value.if_map();
      const Value* candles = envelope != nullptr ? envelope->find("candles") : nullptr;
      if (candles != nullptr && candles->is_list()) rows += candles->as_list().size();
    }
  } else {
    // Counting goes by declared stream, so undeclared payload entries add nothing, and a list of
    // 1000 rows whose name is declared twice counts as 2000.
    for (const OxleStreamRecord& def : defs) {
      const Value* value = def.name.empty() ? nullptr : payload.find(def.name);
      if (value != nullptr && value->is_list()) rows += value->as_list().size();
    }
  }
  // The bound is on the sum over all streams, and a sum equal to it is still accepted.
  if (rows > MAX_CONTEXT_ROWS) throw OxleError("Combined source contexts exceed the 500000-row bound.");
}

// An expression takes precedence over the literal, even when it resolves to nothing: the literal
// is not a fallback then.
std::optional<std::string> selector(const std::optional<std::string>& literal, const ExprPtr& expr,
                                    EvalContext& ctx, std::string_view label) {
  if (expr) return _resolve_stream_selector_value(expr, ctx, label);
  return literal;
}

// A stream of the legacy path: the six candle columns, and under causal-1 the
// status columns of a stream that is always available and fresh.
void publish(ProgramRun& run, const std::string& name, const SeriesTable& aligned, bool causal) {
  static constexpr std::string_view FIELDS_OUT[] = {"time", "open", "high", "low", "close", "volume"};
  for (const std::string_view field : FIELDS_OUT) {
    const Column* column = aligned.find(field);
    // A field the alignment did not give becomes a column of n missing entries, so all six names
    // exist in the series table for every published stream.
    run.series->set(name + "." + std::string(field), column != nullptr ? *column : Column::missing(static_cast<std::size_t>(run.n)));
  }
  run.ctx->data_stream_names->insert(name);
  if (!causal) return;
  const auto n = static_cast<std::size_t>(run.n);
  const auto status = [&](std::string_view field, const Value& fill) {
    // A status column that came with the aligned table wins; the constant fill is only for a field
    // that is absent there.
    if (const Column* column = aligned.find(field)) {
      run.series->set(name + "." + std::string(field), *column);
      return;
    }
    Column c = Column::missing(n);
    for (std::size_t i = 0; i < n; ++i) c.set(i, fill);
    run.series->set(name + "." + std::string(field), std::move(c));
  };
  status("available", Value(true));
  status("stale", Value(false));
  status("age_ms", Value(std::int64_t{0}));
}

// Needs the run's six chart series to be in the table already, since each lookup is dereferenced
// unchecked. The result holds column handles, which share their entries with the chart's own
// columns.
SeriesTable chart_columns(const ProgramRun& run) {
  SeriesTable out;
  for (const std::string_view field : {"time", "open", "high", "low", "close", "volume"}) {
    out.set(field, *run.series->find(field));
  }
  return out;
}


}  // namespace

void run_data_contexts(ProgramRun& run) {
  EvalContext& ctx = *run.ctx;
  const bool causal = ctx.semantics == Semantics::Causal;
  const ValueMap empty;
  const ValueMap& payload = run.options.stream_candles.is_map() ? run.options.stream_candles.as_map() : empty;
  const std::vector<OxleStreamRecord>& defs = run.program.streams;
  // Candle columns give the first rise of their times, so the interval (and
  // its overflow error) needs no build of the time column.
  if (run.chart_rise.known) {
    // When the times are known never to rise, chart_tf_ms is left as it was, and the stream
    // branches below must cope with an unset interval.
    if (run.chart_rise.rise) run.chart_tf_ms = chart_step_ms(run.chart_rise.rise->first, run.chart_rise.rise->second);
  } else {
    run.chart_tf_ms = chart_timeframe_of(*run.series->find("time"), run.n);
  }

  admit_payload(payload, defs, causal);
  if (causal) {
    std::set<std::string, std::less<>> declared;
    for (const OxleStreamRecord& def : defs) declared.insert(def.name);
    // Only the causal path refuses unknown keys: each must be a declared stream or a name
    // native_step recognises. The legacy path looks up declared names and ignores the rest.
    for (const auto& [key, value] : payload) {
      if (declared.contains(key)) continue;
      if (native_step(key)) continue;
      throw OxleError("Stream data supplied for an undeclared context.");
    }
  }
  EvalBudget& budget = *ctx.budget;
  const std::function<void()> poll = [&budget] { budget.poll(); };
  // Points at the local poll above, so it must not be kept beyond this function; it is null when
  // the budget has no check to run.
  const ContextControl control = budget.has_check() ? &poll : nullptr;
  ChartStorage chart_storage;  // filled when the first causal stream needs it
  bool chart_filled = false;
  // The chart rows are built at most once, on the first call, and later causal streams reuse them.
  const auto chart_view = [&]() -> const ChartRows& {
    if (!chart_filled) chart_rows(ctx, chart_storage, control);
    chart_filled = true;
    return chart_storage.rows;
  };

  for (const OxleStreamRecord& def : defs) {
    if (def.name.empty()) continue;
    const std::string& name = def.name;
    const std::string stream_type = def.type.empty() ? std::string("ohlcv") : text::to_lower(def.type);
    if (stream_type != "ohlcv") throw OxleError("Stream " + name + " uses unsupported type: " + stream_type);
    const Value* stream_data = payload.find(name);

    const std::optional<std::string> exchange = selector(def.exchange, def.exchange_expr, ctx, "exchange");
    const std::optional<std::string> symbol = selector(def.symbol, def.symbol_expr, ctx, "symbol");
    const std::optional<std::string> market = selector(def.market, def.market_expr, ctx, "market");
    std::optional<std::int64_t> timeframe_ms = def.timeframe_ms;
    if (def.timeframe_expr) {
      const std::optional<std::string> resolved = _resolve_stream_selector_value(def.timeframe_expr, ctx, "timeframe");
      // Unlike the other selectors, a timeframe expression that resolves to nothing leaves the
      // literal timeframe in place; text that does not parse is an error.
      if (resolved) {
        timeframe_ms = _parse_timeframe_ms_text(*resolved);
        if (!timeframe_ms) throw OxleError("Stream timeframe must be a valid timeframe like 5m, 1h, or 1d.");
      }
    }
    const std::optional<std::int64_t>& chart = run.chart_tf_ms;
    // With a 300000 ms chart, a 60000 ms stream sets this and a 900000 ms one does not; with no
    // known interval any timeframe does. It also holds for any timeframe expression, yet both
    // paths below can still build such a stream from the chart when its timeframe is not finer.
    const bool requires_payload = present(exchange) || present(symbol) || present(market) ||
                                  def.timeframe_expr != nullptr ||
                                  (timeframe_ms && (!chart || *timeframe_ms < *chart));
    // Under causal-1, a stream with no data, selector or timeframe skips the envelope work and
    // ends up mirroring the chart below.
    const bool causal_path = causal && (stream_data != nullptr || requires_payload || timeframe_ms);

    if (causal_path) {
      if (!chart || *chart == 0) throw OxleError("Context calculations require a known chart interval.");
      ContextPtr context;
      if (stream_data != nullptr) {
        context = normalize_context(*stream_data, ContextSelectors{exchange, symbol, market, timeframe_ms}, control);
      } else if (present(exchange) || present(symbol) || present(market)) {
        throw OxleError("Stream " + name + " requires explicit streamSources[\"" + name + "\"] context data.");
      } else if (timeframe_ms && *timeframe_ms >= *chart) {
        // Equal timeframes take this route too, so the chart's own interval is accepted.
        context = resample_context(chart_context(chart_view(), *chart, control), *timeframe_ms);
      } else {
        // Reached when the timeframe is finer than the chart's, or when a timeframe expression
        // resolved to nothing and there is no literal.
        throw OxleError("Stream " + name + " requires an explicit context envelope.");
      }
      // Alignment reads the context, so it has to come before the move into data_contexts below.
      publish_aligned(*run.series, name, align_context(chart_view(), *chart, *context, control));
      run.ctx->data_stream_names->insert(name);
      ctx.data_contexts->set(name, std::move(context));
      continue;
    }

    SeriesTable aligned;
    if (stream_data != nullptr && stream_data->is_list()) {
      aligned = _align_stream_candles(run.rows(), stream_data->as_list());
    } else if (present(exchange) || present(symbol)) {
      throw OxleError("Stream " + name + " selects exchange/symbol \"" + exchange.value_or("") + "/" +
                      symbol.value_or("") + "\" but no streamSources[\"" + name + "\"] data was supplied.");
    } else if (timeframe_ms && chart && *timeframe_ms >= *chart) {
      // Bars are first grouped to the coarser timeframe and then aligned back to the chart's rows,
      // so the stream has series on the chart's bars.
      aligned = _align_stream_candles(run.rows(), _aggregate_stream_candles(run.rows(), *timeframe_ms));
    } else if (requires_payload) {
      throw OxleError("Stream " + name + " requires streamSources[\"" + name +
                      "\"] data or a same/higher timeframe.");
    } else {
      aligned = chart_columns(run);
    }
    // Causal runs get here only with a stream that mirrors the chart, which is why constant status
    // values fit: available, not stale, age 0.
    publish(run, name, aligned, causal);
  }
}

}  // namespace vexlo::oxle
