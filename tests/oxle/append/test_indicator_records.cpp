// Indicator state records: a state rebuilt from its record continues with the
// bits of the state it was taken from, and records that cannot be a state of
// the kind and period are refused.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <optional>
#include <vector>

#include "oxle/append/indicator_append.h"

namespace vexlo::oxle {
namespace {

std::optional<double> reading(int i) {
  if (i % 11 == 7) return std::nullopt;  // a missing reading now and then
  return 100.0 + std::sin(i * 0.37) * 4.0 + (i % 3) * 0.125;
}

bool same(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || std::bit_cast<std::uint64_t>(*a) == std::bit_cast<std::uint64_t>(*b);
}

TEST(IndicatorRecords, RestoredStatesContinueBitForBit) {
  const IndicatorKind kinds[] = {IndicatorKind::Sma, IndicatorKind::Ema, IndicatorKind::Rma, IndicatorKind::Rsi,
                                 IndicatorKind::Atr};
  for (const IndicatorKind kind : kinds) {
    for (const std::int64_t period : {1, 3, 14}) {
      // Taken mid-seed and after it.
      for (const int split : {1, 2, 9, 40}) {
        IndicatorState original(kind, period);
        for (int i = 0; i < split; ++i) (void)original.push(reading(i));
        std::optional<IndicatorState> restored = IndicatorState::restored(kind, period, original.record());
        ASSERT_TRUE(restored.has_value());
        for (int i = split; i < split + 60; ++i) {
          EXPECT_TRUE(same(original.push(reading(i)), restored->push(reading(i))))
              << static_cast<int>(kind) << " period " << period << " split " << split << " bar " << i;
        }
      }
    }
  }
}

TEST(IndicatorRecords, RecordsThatDoNotFitAreRefused) {
  IndicatorState ema(IndicatorKind::Ema, 5);
  for (int i = 0; i < 3; ++i) (void)ema.push(reading(i));
  IndicatorRecord r = ema.record();
  EXPECT_EQ(r.average.count, 3);
  EXPECT_FALSE(r.average.seeded);

  IndicatorRecord too_many = r;
  too_many.average.count = 6;
  IndicatorRecord seeded_early = r;
  seeded_early.average.seeded = true;
  IndicatorRecord with_window = r;
  with_window.average.window = std::vector<std::optional<double>>{1.0};
  IndicatorRecord with_loss = r;
  with_loss.loss = r.average;
  for (const IndicatorRecord& bad : {too_many, seeded_early, with_window, with_loss}) {
    EXPECT_FALSE(IndicatorState::restored(IndicatorKind::Ema, 5, bad).has_value());
  }
  EXPECT_FALSE(IndicatorState::restored(IndicatorKind::Ema, 0, r).has_value());
  // An rsi needs its loss average; an sma its window, no longer than its period.
  EXPECT_FALSE(IndicatorState::restored(IndicatorKind::Rsi, 5, r).has_value());
  EXPECT_FALSE(IndicatorState::restored(IndicatorKind::Sma, 5, r).has_value());
  IndicatorRecord long_window;
  long_window.average.window = std::vector<std::optional<double>>(6, 1.0);
  EXPECT_FALSE(IndicatorState::restored(IndicatorKind::Sma, 5, long_window).has_value());
}

}  // namespace
}  // namespace vexlo::oxle
