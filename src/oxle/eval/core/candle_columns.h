#pragma once
// How the candle-derived series read the context's columns: an absent column is
// empty, and an entry past a column's own end is missing (columns may be shorter
// than the context's length), so no read ever leaves a column.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "oxle/eval/core/eval_context.h"
#include "oxle/eval/kernels/column_view.h"

namespace vexlo::oxle {

// The numeric entry at `i` (the _to_number reading), or nothing.
inline std::optional<double> number_at(const ColumnView& view, std::size_t i) noexcept {
  if (i < view.size() && view.is_number(i)) return view.values[i];
  return std::nullopt;
}

// The view of the column `name` of `ctx`; empty when there is none. Valid while
// the column is neither replaced nor written.
inline ColumnView candle_view(const EvalContext& ctx, std::string_view name) noexcept {
  const Column* column = ctx.find_column(name);
  return column != nullptr ? column->view() : ColumnView{};
}

// The price and volume columns of a context, read once per pass. The bar
// times are apart: viewing them fills a run's deferred time column, which a
// pass over prices alone should not pay for.
struct CandleViews {
  ColumnView open, high, low, close, volume;

  explicit CandleViews(const EvalContext& ctx) noexcept
      : open(candle_view(ctx, "open")),
        high(candle_view(ctx, "high")),
        low(candle_view(ctx, "low")),
        close(candle_view(ctx, "close")),
        volume(candle_view(ctx, "volume")) {}
};

// The same with the bar times, for the passes that read them.
struct TimedCandleViews : CandleViews {
  ColumnView time;

  explicit TimedCandleViews(const EvalContext& ctx) noexcept : CandleViews(ctx), time(candle_view(ctx, "time")) {}
};

// The context's bar count as a size.
inline std::size_t bar_count(const EvalContext& ctx) noexcept {
  return ctx.length > 0 ? static_cast<std::size_t>(ctx.length) : 0;
}

}  // namespace vexlo::oxle
