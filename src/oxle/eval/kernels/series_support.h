#pragma once
// What every series kernel shares: reducing a length argument that arrives as a
// double, checking the caller's output columns, and scratch columns for the
// kernels that chain passes.
//
// A length is range-checked before any integer cast. Any length above the
// series length n gives the same result as n + 1 (the window never fills, the
// average never seeds, the lag never reaches back), so lengths are capped there:
// a period of 1e300 costs nothing and allocates nothing.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "oxle/core/engine_module.h"
#include "oxle/core/run_control.h"
#include "oxle/eval/kernels/column_view.h"
#include "oxle/eval/kernels/controlled_range.h"

namespace vexlo::oxle {

// Truncates `value` toward zero, raises it to `minimum` and caps it at
// max(n + 1, minimum). A NaN or infinite length has no integer value and fails
// with InvalidInputError (a conversion fault of the caller, not a script error).
std::size_t reduce_length(double value, std::size_t n, std::size_t minimum = 1);

// Throws InvalidInputError unless both spans of `out` hold exactly `n` entries.
void require_output(const ColumnOut& out, std::size_t n, std::string_view kernel);

// Writes every entry of `out` as missing.
void fill_missing(ColumnOut out) noexcept;

// The bar loop start .. stop − 1 through ControlledRange, and its value as an
// index.
inline ControlledRange bar_range(std::size_t stop, std::size_t start = 0) noexcept {
  return ControlledRange(static_cast<std::int64_t>(start), static_cast<std::int64_t>(stop));
}
inline std::size_t bar_index(std::int64_t bar) noexcept { return static_cast<std::size_t>(bar); }

// Entry i of a column that may be shorter than the bars being walked: past its
// end it reads as missing.
inline bool is_number_at(const ColumnView& column, std::size_t i) noexcept {
  return i < column.size() && column.is_number(i);
}

// The language's truth test on a numeric column: a number that is not zero.
// Missing, NaN and infinities are false.
inline bool truth_at(const ColumnView& column, std::size_t i) noexcept {
  return is_number_at(column, i) && column.values[i] != 0.0;
}

// Window loops inside a bar loop poll the run's control before every non-zero
// multiple of 1024 window positions; the bar loop itself polls through
// ControlledRange. So polls stay at most about a million operations apart without
// a call per bar.
inline void poll_window(const ControlPoll* poll, std::size_t position) {
  constexpr auto POLL_EVERY = static_cast<std::size_t>(ControlledRange::POLL_EVERY);
  if (poll != nullptr && position != 0 && position % POLL_EVERY == 0) (*poll)();
}

// ---- Complete windows ------------------------------------------------------------
//
// The window kernels (sma, wma, vwma, alma, stdev, dev) have a value only where
// all p entries of the window are numbers, and work each such window afresh.
// Consecutive complete windows are worked side by side, WINDOW_LANES at a time:
// every window keeps its own accumulator and its own strict order of operations,
// so the bits are those of one window worked alone; only independent sums
// overlap (enough of them to hide the latency of an addition).

inline constexpr std::size_t WINDOW_LANES = 32;

// The kernels that work windows side by side are built twice, for AVX2 and
// for the baseline, and the first call picks one for the machine: the lanes
// then run four wide where it allows. Neither build contracts or reorders an
// operation (no FMA, -ffp-contract=off), so both give the same bits. (Chosen
// by hand: g++ 12's target_clones dispatcher lets no exception through, and
// a run's control ends a kernel by throwing.)
bool window_avx2() noexcept;
#if defined(__x86_64__) && defined(__GNUC__)
#define VEXLO_WINDOW_AVX2 __attribute__((target("avx2"), flatten))
#else
#define VEXLO_WINDOW_AVX2
#endif

// Sets missing[i] where bar i has no complete window of p entries that
// `is_number` accepts (warm-up, or a non-number inside); clears it elsewhere.
// Polls through ControlledRange.
template <class IsNumber>
void mark_incomplete_windows(std::size_t p, std::span<std::uint8_t> missing, IsNumber&& is_number) {
  std::size_t invalid = 0;
  for (const std::int64_t bar : bar_range(missing.size())) {
    const std::size_t i = bar_index(bar);
    if (!is_number(i)) ++invalid;
    if (i >= p && !is_number(i - p)) --invalid;
    missing[i] = (i + 1 < p || invalid > 0) ? 1 : 0;
  }
}

inline void mark_incomplete_windows(ColumnView values, std::size_t p, std::span<std::uint8_t> missing) {
  mark_incomplete_windows(p, missing, [&values](std::size_t i) { return values.is_number(i); });
}

// The strict left folds from +0.0 of the Lanes windows of length p starting at
// first, first + 1, ..., with a poll of `interrupt` (when set) before each chunk
// of SMA_SUM_CHUNK positions.
// Four doubles in one register where the target has them (two halves on the
// baseline); each element is its own lane's accumulator.
using WindowQuad = double __attribute__((vector_size(4 * sizeof(double))));

inline void add_quad(WindowQuad& acc, const double* at) noexcept {
  WindowQuad q;
  std::memcpy(&q, at, sizeof q);
  acc += q;
}

template <std::size_t Lanes>
void window_sums(const double* first, std::size_t p, const ControlPoll* interrupt, double (&total)[Lanes]) {
  if constexpr (Lanes % 4 == 0) {
    constexpr std::size_t QUADS = Lanes / 4;
    WindowQuad acc[QUADS];
    for (WindowQuad& a : acc) a = WindowQuad{0.0, 0.0, 0.0, 0.0};
    for (std::size_t chunk = 0; chunk < p; chunk += SMA_SUM_CHUNK) {
      if (interrupt != nullptr) (*interrupt)();
      const std::size_t end = chunk + SMA_SUM_CHUNK < p ? chunk + SMA_SUM_CHUNK : p;
      for (std::size_t j = chunk; j < end; ++j) {
        const double* row = first + j;
        for (std::size_t q = 0; q < QUADS; ++q) add_quad(acc[q], row + 4 * q);
      }
    }
    for (std::size_t q = 0; q < QUADS; ++q) {
      for (std::size_t k = 0; k < 4; ++k) total[4 * q + k] = acc[q][k];
    }
  } else {
    for (double& t : total) t = 0.0;
    for (std::size_t chunk = 0; chunk < p; chunk += SMA_SUM_CHUNK) {
      if (interrupt != nullptr) (*interrupt)();
      const std::size_t end = chunk + SMA_SUM_CHUNK < p ? chunk + SMA_SUM_CHUNK : p;
      for (std::size_t j = chunk; j < end; ++j) {
        const double* row = first + j;
        for (std::size_t lane = 0; lane < Lanes; ++lane) total[lane] += row[lane];
      }
    }
  }
}

// Walks the bars of `out` in ascending order, as marked by
// mark_incomplete_windows, polling the run's control every 1024 bars:
// `each(i)` first for every bar; then a marked bar gets
// NaN, and complete ones are handed to `work.template operator()<Lanes>(i)`,
// which fills bars i .. i + Lanes − 1: runs of WINDOW_LANES consecutive complete
// bars at once, the others one at a time.
template <class Work, class Each>
void over_complete_windows(ColumnOut out, Work&& work, Each&& each) {
  constexpr auto POLL_EVERY = static_cast<std::size_t>(ControlledRange::POLL_EVERY);
  const ControlPoll* poll = active_control();
  const std::size_t n = out.size();
  std::size_t i = 0;
  std::size_t next_poll = 0;
  while (i < n) {
    // As ControlledRange: a poll before the first bar of every 1024.
    if (poll != nullptr && i >= next_poll) {
      (*poll)();
      next_poll = i - i % POLL_EVERY + POLL_EVERY;
    }
    if (out.missing[i] != 0) {
      each(i);
      out.values[i] = NAN;
      ++i;
      continue;
    }
    std::size_t run = 1;
    while (run < WINDOW_LANES && i + run < n && out.missing[i + run] == 0) ++run;
    for (std::size_t k = 0; k < run; ++k) each(i + k);
    if (run == WINDOW_LANES) {
      work.template operator()<WINDOW_LANES>(i);
    } else {
      for (std::size_t k = 0; k < run; ++k) work.template operator()<1>(i + k);
    }
    i += run;
  }
}

template <class Work>
void over_complete_windows(ColumnOut out, Work&& work) {
  over_complete_windows(out, work, [](std::size_t) {});
}

// A column owned by a kernel for an intermediate pass.
class ScratchColumn {
 public:
  explicit ScratchColumn(std::size_t n) : values_(n), missing_(n) {}
  ColumnView view() const noexcept { return {values_, missing_}; }
  ColumnOut out() noexcept { return {values_, missing_}; }

 private:
  std::vector<double> values_;
  std::vector<std::uint8_t> missing_;
};

}  // namespace vexlo::oxle
