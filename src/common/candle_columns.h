#pragma once
// Candles as columns: one entry per bar in each field, bar 0 the oldest. The
// candle store loads into it and the evaluator and the backtests take it as it
// is (the vectors move into the run's series), so a candle set is never turned
// into rows of maps on its way to a script.
//
// Each field has a missing mask beside it (non-zero: the bar has no value
// there; empty: nothing is missing). `forming` marks bars that are still open
// (not final); empty means every bar is closed.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vexlo {

struct CandleColumns {
  std::vector<std::int64_t> time;  // bar open, epoch milliseconds
  std::vector<double> open;
  std::vector<double> high;
  std::vector<double> low;
  std::vector<double> close;
  std::vector<double> volume;
  std::vector<std::uint8_t> time_missing;
  std::vector<std::uint8_t> open_missing;
  std::vector<std::uint8_t> high_missing;
  std::vector<std::uint8_t> low_missing;
  std::vector<std::uint8_t> close_missing;
  std::vector<std::uint8_t> volume_missing;
  std::vector<std::uint8_t> forming;

  std::size_t size() const noexcept { return time.size(); }
  bool empty() const noexcept { return time.empty(); }

  void reserve(std::size_t n);
  // Appends one closed bar with every field present.
  void push_back(std::int64_t t, double o, double h, double l, double c, double v);

  // InvalidInputError "Candle columns differ in length" when a field, a
  // non-empty mask or the forming flags have another length than `time`.
  void check() const;

  bool is_forming(std::size_t i) const noexcept { return !forming.empty() && forming[i] != 0; }
};

// Whether entry `i` of a field is missing under its mask (empty: none).
inline bool missing_at(std::span<const std::uint8_t> mask, std::size_t i) noexcept {
  return !mask.empty() && mask[i] != 0;
}

}  // namespace vexlo
