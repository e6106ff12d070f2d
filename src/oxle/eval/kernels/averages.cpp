#include "oxle/eval/kernels/averages.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/side_threads.h"
#include "oxle/core/engine_module.h"
#include "oxle/core/run_control.h"
#include "oxle/eval/kernels/controlled_range.h"
#include "oxle/eval/kernels/series_support.h"

namespace vexlo::oxle {

namespace {

constexpr std::size_t SMA_CHECK_EVERY = 128;
// Bars of a part of an sma worked side by side, at least.
constexpr std::size_t SMA_PART_BARS = 16384;

// Σ row(i, t)[lane]·weight(t) over t = 0 .. p − 1, in that order, divided by
// `divisor`, for every complete window of `values`: `row(i, t)` is where the
// t-th term of bar i's window lies, so the walk order is the caller's.
template <class Row, class Weight>
void weighted_windows(ColumnView values, std::size_t p, ColumnOut out, double divisor, Row row, Weight weight) {
  const ControlPoll* poll = active_control();
  mark_incomplete_windows(values, p, out.missing);
  over_complete_windows(out, [&]<std::size_t Lanes>(std::size_t i) {
    double total[Lanes];
    for (double& t : total) t = 0.0;
    for (std::size_t t = 0; t < p; ++t) {
      poll_window(poll, t);
      const double w = weight(t);
      const double* terms = row(i, t);
      for (std::size_t lane = 0; lane < Lanes; ++lane) total[lane] = total[lane] + terms[lane] * w;
    }
    for (std::size_t lane = 0; lane < Lanes; ++lane) out.values[i + lane] = total[lane] / divisor;
  });
}

}  // namespace

namespace {

// The complete windows of `out` (marked), the window of bar i starting at
// data + i + 1 - p: each a strict left fold from +0.0, so a bar's bits do
// not depend on which bars are worked beside it.
template <class Poll>
void sma_windows(const double* data, std::size_t p, ColumnOut out, const ControlPoll* interrupt, Poll&& poll_check) {
  const double divisor = static_cast<double>(p);
  over_complete_windows(
      out,
      [&]<std::size_t Lanes>(std::size_t i) {
        double total[Lanes];
        window_sums(data + (i + 1 - p), p, interrupt, total);
        for (std::size_t lane = 0; lane < Lanes; ++lane) out.values[i + lane] = total[lane] / divisor;
      },
      poll_check);
}

void sma_windows_body(const double* data, std::size_t p, ColumnOut out) {
  sma_windows(data, p, out, nullptr, [](std::size_t) {});
}

VEXLO_WINDOW_AVX2 void sma_windows_avx2(const double* data, std::size_t p, ColumnOut out) {
  sma_windows(data, p, out, nullptr, [](std::size_t) {});
}

void sma_series_body(ColumnView values, double period, ColumnOut out, CheckHook check) {
  const std::size_t n = values.size();
  require_output(out, n, "sma");
  const std::size_t p = reduce_length(period, n);
  const auto poll_check = [check](std::size_t i) {
    if (check != nullptr && i % SMA_CHECK_EVERY == 0) (*check)();
  };
  if (p > n) {
    for (const std::int64_t i : bar_range(n)) {
      poll_check(bar_index(i));
      out.set_missing(bar_index(i));
    }
    return;
  }
  mark_incomplete_windows(values, p, out.missing);
  const ControlPoll* interrupt = active_control();
  const double* data = values.values.data();
  if (check == nullptr && interrupt == nullptr) {
    // Nothing polls: the windows are worked in parts side by side where
    // there are many (each window sums p entries, a long pass).
    const std::size_t parts = side_by_side_parts(n, SMA_PART_BARS);
    const bool avx2 = window_avx2();
    auto part = [&](std::size_t k) {
      const auto [first, end] = side_by_side_range(n, parts, k);
      const ColumnOut piece{out.values.subspan(first, end - first), out.missing.subspan(first, end - first)};
      if (avx2) {
        sma_windows_avx2(data + first, p, piece);
      } else {
        sma_windows_body(data + first, p, piece);
      }
    };
    run_side_by_side(parts, part);
    return;
  }
  sma_windows(data, p, out, interrupt, poll_check);
}

VEXLO_WINDOW_AVX2 void sma_series_avx2(ColumnView values, double period, ColumnOut out, CheckHook check) {
  sma_series_body(values, period, out, check);
}

}  // namespace

void sma_series(ColumnView values, double period, ColumnOut out, CheckHook check) {
  if (window_avx2()) {
    sma_series_avx2(values, period, out, check);
  } else {
    sma_series_body(values, period, out, check);
  }
}

namespace {

void wma_series_body(ColumnView values, double period, ColumnOut out) {
  const std::size_t n = values.size();
  require_output(out, n, "wma");
  const std::size_t p = reduce_length(period, n);
  // The exact product p(p+1): p is capped at n + 1, and the product of two
  // 64-bit values cannot overflow 128 bits.
  __extension__ using Wide = unsigned __int128;
  const double denom = static_cast<double>(static_cast<Wide>(p) * static_cast<Wide>(p + 1)) / 2.0;
  const double* data = values.values.data();
  // Newest first: the t-th term of bar i is v[i − t]·(p − t).
  weighted_windows(
      values, p, out, denom, [data](std::size_t i, std::size_t t) { return data + (i - t); },
      [p](std::size_t t) { return static_cast<double>(p - t); });
}

VEXLO_WINDOW_AVX2 void wma_series_avx2(ColumnView values, double period, ColumnOut out) {
  wma_series_body(values, period, out);
}

}  // namespace

void wma_series(ColumnView values, double period, ColumnOut out) {
  if (window_avx2()) {
    wma_series_avx2(values, period, out);
  } else {
    wma_series_body(values, period, out);
  }
}

namespace {

void vwma_series_body(ColumnView values, ColumnView volumes, double period, ColumnOut out) {
  const std::size_t n = values.size();
  require_output(out, n, "vwma");
  const std::size_t p = reduce_length(period, n);
  const ControlPoll* poll = active_control();
  mark_incomplete_windows(p, out.missing,
                          [&](std::size_t i) { return values.is_number(i) && is_number_at(volumes, i); });
  const double* price = values.values.data();
  const double* volume = volumes.values.data();
  over_complete_windows(out, [&]<std::size_t Lanes>(std::size_t i) {
    double sum_vol[Lanes];
    double sum_pv[Lanes];
    for (std::size_t lane = 0; lane < Lanes; ++lane) sum_vol[lane] = sum_pv[lane] = 0.0;
    for (std::size_t k = 0; k < p; ++k) {
      poll_window(poll, k);
      const double* v = price + (i - k);
      const double* vol = volume + (i - k);
      for (std::size_t lane = 0; lane < Lanes; ++lane) {
        sum_vol[lane] = sum_vol[lane] + vol[lane];
        sum_pv[lane] = sum_pv[lane] + v[lane] * vol[lane];
      }
    }
    for (std::size_t lane = 0; lane < Lanes; ++lane) {
      if (sum_vol[lane] > 0.0) {
        out.values[i + lane] = sum_pv[lane] / sum_vol[lane];
      } else {
        out.set_missing(i + lane);
      }
    }
  });
}

VEXLO_WINDOW_AVX2 void vwma_series_avx2(ColumnView values, ColumnView volumes, double period, ColumnOut out) {
  vwma_series_body(values, volumes, period, out);
}

}  // namespace

void vwma_series(ColumnView values, ColumnView volumes, double period, ColumnOut out) {
  if (window_avx2()) {
    vwma_series_avx2(values, volumes, period, out);
  } else {
    vwma_series_body(values, volumes, period, out);
  }
}

void swma_series(ColumnView values, ColumnOut out) {
  const std::size_t n = values.size();
  require_output(out, n, "swma");
  for (const std::int64_t bar : bar_range(n)) {
    const std::size_t i = bar_index(bar);
    out.set_missing(i);
    if (i < 3) continue;
    if (!values.is_number(i) || !values.is_number(i - 1) || !values.is_number(i - 2) || !values.is_number(i - 3)) {
      continue;
    }
    const double a = values.values[i];
    const double b = values.values[i - 1];
    const double c = values.values[i - 2];
    const double d = values.values[i - 3];
    out.set(i, (((a + 2.0 * b) + 2.0 * c) + d) / 6.0);
  }
}

namespace {

void alma_series_body(ColumnView values, double period, double offset, double sigma, ColumnOut out) {
  const std::size_t n = values.size();
  require_output(out, n, "alma");
  const std::size_t p = reduce_length(period, n);
  fill_missing(out);
  if (!std::isfinite(sigma) || sigma <= 0.0) return;
  // Clamped as `val < hi ? val : hi`, then `> lo`: a NaN offset comes out as 1.
  double offset_val = offset < 1.0 ? offset : 1.0;
  offset_val = offset_val > 0.0 ? offset_val : 0.0;
  const double m = offset_val * static_cast<double>(p - 1);
  const double s = static_cast<double>(p) / sigma;
  const double denom = s * (s + s);
  // A sigma so large that s·s underflows leaves no weights to divide by.
  if (denom == 0.0) return;
  std::vector<double> weights(p);
  double weight_sum = 0.0;
  for (std::size_t j = 0; j < p; ++j) {
    const double d = static_cast<double>(j) - m;
    weights[j] = std::exp(-(d * d) / denom);
    weight_sum = weight_sum + weights[j];
  }
  if (!(weight_sum > 0.0)) return;
  const double* data = values.values.data();
  // Oldest first: the t-th term of bar i is v[i − p + 1 + t]·w_t.
  weighted_windows(
      values, p, out, weight_sum, [data, p](std::size_t i, std::size_t t) { return data + (i + 1 - p + t); },
      [&weights](std::size_t t) { return weights[t]; });
}

VEXLO_WINDOW_AVX2 void alma_series_avx2(ColumnView values, double period, double offset, double sigma, ColumnOut out) {
  alma_series_body(values, period, offset, sigma, out);
}

}  // namespace

void alma_series(ColumnView values, double period, double offset, double sigma, ColumnOut out) {
  if (window_avx2()) {
    alma_series_avx2(values, period, offset, sigma, out);
  } else {
    alma_series_body(values, period, offset, sigma, out);
  }
}

void hma_series(ColumnView values, double period, ColumnOut out) {
  const std::size_t n = values.size();
  require_output(out, n, "hma");
  const std::size_t p = reduce_length(period, n);
  const std::size_t half = std::max<std::size_t>(static_cast<std::size_t>(static_cast<double>(p) / 2.0), 1);
  const std::size_t sqrt_len =
      std::max<std::size_t>(static_cast<std::size_t>(std::round(std::sqrt(static_cast<double>(p)))), 1);
  ScratchColumn diff(n);
  ScratchColumn full(n);
  // The half-period average counts only where the full one can have a value
  // (from bar p − 1), so it is worked from there: one bar's value over its
  // window alone then works a few windows, not p/2 of them. Every window is
  // summed afresh, so the entries are those of a pass over every bar.
  const std::size_t skip = std::min(p - half, n);
  ColumnOut d = diff.out();
  const ColumnView later{values.values.subspan(skip),
                         values.missing.empty() ? values.missing : values.missing.subspan(skip)};
  wma_series(later, static_cast<double>(half), ColumnOut{d.values.subspan(skip), d.missing.subspan(skip)});
  for (std::size_t i = 0; i < skip; ++i) d.set_missing(i);
  wma_series(values, static_cast<double>(p), full.out());
  const ColumnView f = full.view();
  for (const std::int64_t bar : bar_range(n)) {
    const std::size_t i = bar_index(bar);
    if (d.missing[i] == 0 && std::isfinite(d.values[i]) && f.is_number(i)) {
      d.set(i, 2.0 * d.values[i] - f.values[i]);
    } else {
      d.set_missing(i);
    }
  }
  wma_series(diff.view(), static_cast<double>(sqrt_len), out);
}

EmaState ema_state(double period, std::size_t n) {
  const std::size_t p = reduce_length(period, n);
  const double k = 2.0 / (static_cast<double>(p) + 1.0);
  return EmaState(p, EmaStep{k, 1.0 - k});
}

RmaState rma_state(double period, std::size_t n) {
  const std::size_t p = reduce_length(period, n);
  return RmaState(p, RmaStep{static_cast<double>(p - 1), static_cast<double>(p)});
}

void ema_series(ColumnView values, double period, ColumnOut out) {
  require_output(out, values.size(), "ema");
  EmaState state = ema_state(period, values.size());
  for (std::size_t i = 0; i < values.size(); ++i) state.step(values, i, out);
}

void rma_series(ColumnView values, double period, ColumnOut out) {
  require_output(out, values.size(), "rma");
  RmaState state = rma_state(period, values.size());
  for (std::size_t i = 0; i < values.size(); ++i) state.step(values, i, out);
}

}  // namespace vexlo::oxle
