#include "oxle/eval/contexts/resample.h"

#include <algorithm>
#include <limits>

#include "oxle/core/errors.h"

namespace vexlo::oxle {

std::int64_t bucket_origin(const SessionCalendar* calendar, std::int64_t time, std::int64_t step) {
  if (calendar == nullptr) return 0;
  const std::optional<std::size_t> w = _session_for_row(*calendar, time, step);
  return w ? calendar->sessions[*w].start : 0;
}

namespace {

// The volumes of rows [first, end) added in time order as they were given:
// whole numbers exactly, and from the first float on as doubles (the whole sum
// so far rounded once). 128 bits hold any bucket's whole sum; one past 64 bits
// stays a double.
ContextNumber volume_sum(const ContextCandles& in, std::size_t first, std::size_t end) {
  __int128 whole = 0;
  std::size_t k = first;
  const bool wide = !in.wide.empty();
  for (; k < end && (in.integral[k] & INTEGRAL_VOLUME) != 0; ++k) {
    whole += wide ? in.wide[k][FIELD_VOLUME] : static_cast<std::int64_t>(in.volume[k]);
  }
  using Limits = std::numeric_limits<std::int64_t>;
  if (k == end && whole >= Limits::min() && whole <= Limits::max()) {
    return ContextNumber::of_whole(static_cast<std::int64_t>(whole));
  }
  double sum = static_cast<double>(whole);
  for (; k < end; ++k) sum += in.volume[k];
  return ContextNumber::of_float(sum);
}

}  // namespace

ContextPtr resample_context(const ContextPtr& context, std::int64_t target_ms, ContextControl control) {
  const std::int64_t step = context->timeframe_ms;
  if (target_ms <= step) return context;
  if (target_ms % step != 0) throw OxleError("HTF context interval must be an integer multiple of its source interval.");
  const auto per_bucket = static_cast<std::size_t>(target_ms / step);

  auto out = std::make_shared<ContextEnvelope>();
  out->exchange = context->exchange;
  out->symbol = context->symbol;
  out->market = context->market;
  out->timeframe_ms = target_ms;
  out->stale_after_ms = context->stale_after_ms;
  out->gaps = context->gaps;
  out->alignment = context->alignment;
  out->calendar = context->calendar;

  const ContextCandles& in = context->candles;
  const SessionCalendar* calendar = context->calendar.get();
  const std::size_t n = in.size();
  ContextCandles& rows = out->candles;
  rows.reserve(n / per_bucket + 1);

  // Rows are in ascending time, so each bucket is one run of equal starts.
  std::size_t i = 0;
  std::int64_t start = 0;
  if (n > 0) {
    if (control != nullptr) (*control)();
    start = bucket_start(in.time[0], bucket_origin(calendar, in.time[0], step), target_ms);
  }
  while (i < n) {
    const std::size_t first = i;
    bool complete = true;
    std::int64_t next_start = 0;
    for (++i; i < n; ++i) {
      if (control != nullptr && i % CONTEXT_CONTROL_EVERY == 0) (*control)();
      next_start = bucket_start(in.time[i], bucket_origin(calendar, in.time[i], step), target_ms);
      if (next_start != start) break;
    }
    if (i - first != per_bucket) complete = false;
    for (std::size_t k = first; complete && k < i; ++k) {
      complete = in.final[k] != 0 && in.time[k] == start + static_cast<std::int64_t>(k - first) * step;
    }
    if (complete) {
      // Highs and lows compare as given; the doubles suffice unless some
      // whole number is past their exact range.
      const bool exact = !in.wide.empty();
      const auto above = [&](std::size_t field, std::size_t a, std::size_t b) {
        return exact ? compare_numbers(in.number(a, field), in.number(b, field)) > 0
                     : in.column(field)[a] > in.column(field)[b];
      };
      std::size_t hi = first, lo = first;
      std::int64_t available = start + target_ms;
      for (std::size_t k = first; k < i; ++k) {
        if (above(FIELD_HIGH, k, hi)) hi = k;
        if (above(FIELD_LOW, lo, k)) lo = k;
        available = std::max(available, in.available_at[k]);
      }
      const std::size_t last = i - 1;
      rows.push_back(start,
                     {in.number(first, FIELD_OPEN), in.number(hi, FIELD_HIGH), in.number(lo, FIELD_LOW),
                      in.number(last, FIELD_CLOSE), volume_sum(in, first, i)},
                     true, available);
    }
    start = next_start;
  }
  return out;
}

}  // namespace vexlo::oxle
