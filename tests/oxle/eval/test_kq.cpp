// The kq trend, score and signal kernels.
#include "oxle/eval/kernels/kq.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kernel_test_support.h"

namespace vexlo::oxle::kernel_test {
namespace {

struct Candles {
  Column high, low, close, tr;
};

// The true range of the candles, as the context supplies it (the test's own copy).
Column true_range(const Column& high, const Column& low, const Column& close) {
  Column tr(high.size());
  for (std::size_t i = 0; i < high.size(); ++i) {
    if (!high.at(i) || !low.at(i)) {
      tr.out().set_missing(i);
      continue;
    }
    const double h = high.values[i];
    const double l = low.values[i];
    double r = h - l;
    if (i > 0 && close.at(i - 1)) {
      const double c = close.values[i - 1];
      r = std::max({r, std::fabs(h - c), std::fabs(l - c)});
    }
    tr.out().set(i, r);
  }
  return tr;
}

Candles candles(const std::vector<std::array<Entry, 3>>& bars) {
  Entries h, l, c;
  for (const auto& b : bars) {
    h.push_back(b[0]);
    l.push_back(b[1]);
    c.push_back(b[2]);
  }
  Candles out{Column(h), Column(l), Column(c), {}};
  out.tr = true_range(out.high, out.low, out.close);
  return out;
}

struct Trend {
  Column trail, fib1, fib2, fib3, dir, bull_flip, bear_flip, ex;
  KqTrendView view() const { return {trail.view(), fib1.view(), fib2.view(), fib3.view()}; }
};

Trend trend(const Candles& c, std::optional<double> stop_len, std::optional<double> stop_mult, std::size_t n) {
  Trend t{Column(n), Column(n), Column(n), Column(n), Column(n), Column(n), Column(n), Column(n)};
  kq_trend_series({c.high.view(), c.low.view(), c.close.view()}, c.tr.view(), stop_len, stop_mult,
                  {t.trail.out(), t.fib1.out(), t.fib2.out(), t.fib3.out(), t.dir.out(), t.bull_flip.out(),
                   t.bear_flip.out(), t.ex.out()});
  return t;
}

Trend trend(const Candles& c, std::optional<double> stop_len, std::optional<double> stop_mult) {
  return trend(c, stop_len, stop_mult, c.high.size());
}

void expect_near4(const Column& got, const Entries& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(got.at(i).has_value(), want[i].has_value()) << what << " bar " << i;
    if (want[i]) {
      EXPECT_NEAR(*got.at(i), *want[i], 5e-5) << what << " bar " << i;
    }
  }
}

Candles six_bars() {
  return candles({{10.0, 8.0, 9.0}, {11.0, 9.0, 10.5}, {12.0, 10.0, 11.5}, {11.0, 7.0, 7.5}, {9.0, 6.0, 6.5},
                  {10.0, 7.0, 9.5}});
}

Candles random_candles(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> ret(0.0, 0.01);
  std::uniform_real_distribution<double> wick(0.0, 0.01);
  std::vector<std::array<Entry, 3>> bars;
  double close = 100.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double open = close;
    close = open * std::exp(ret(rng));
    bars.push_back({std::max(open, close) * (1 + wick(rng)), std::min(open, close) * (1 - wick(rng)), close});
  }
  return candles(bars);
}

// ---- trend -------------------------------------------------------------------------------

TEST(KqTrend, SixBarExample) {
  const Candles c = six_bars();
  expect_entries(c.tr, {2.0, 2.0, 2.0, 4.5, 3.0, 3.5}, "true range fixture");
  const Trend t = trend(c, 2, 1);
  expect_entries(t.dir, {1.0, 1.0, 1.0, -1.0, -1.0, 1.0}, "dir");
  expect_entries(t.bear_flip, {0.0, 0.0, 0.0, 1.0, 0.0, 0.0}, "bear_flip");
  expect_entries(t.bull_flip, {0.0, 0.0, 0.0, 0.0, 0.0, 1.0}, "bull_flip");
  expect_near4(t.trail, {X, 9.0, 10.0, 10.6667, 9.2222, 6.5926}, "trail");
  expect_entries(t.ex, {10.0, 11.0, 12.0, 7.0, 6.0, 10.0}, "ex");
  expect_near4(t.fib1, {X, 9.764, 10.764, 9.266, 7.9913, 7.8942}, "fib1");
  // The levels in their arithmetic form: ex + (trail − ex) × fraction.
  for (std::size_t i = 1; i < 6; ++i) {
    const double ex = t.ex.values[i];
    const double trail = t.trail.values[i];
    EXPECT_TRUE(same_bits(t.fib2.values[i], ex + (trail - ex) * 0.786)) << i;
    EXPECT_TRUE(same_bits(t.fib3.values[i], ex + (trail - ex) * 0.886)) << i;
  }
}

TEST(KqTrend, MissingParametersAndEmptyContexts) {
  const Candles c = six_bars();
  for (const auto& [len, mult] : std::vector<std::pair<std::optional<double>, std::optional<double>>>{
           {std::nullopt, 1.0}, {2.0, std::nullopt}}) {
    const Trend t = trend(c, len, mult);
    for (const Column* col : {&t.trail, &t.fib1, &t.fib2, &t.fib3, &t.ex}) expect_entries(*col, {X, X, X, X, X, X});
    expect_entries(t.dir, {1.0, 1.0, 1.0, 1.0, 1.0, 1.0}, "dir");
    expect_entries(t.bull_flip, {0.0, 0.0, 0.0, 0.0, 0.0, 0.0}, "bull_flip");
    expect_entries(t.bear_flip, {0.0, 0.0, 0.0, 0.0, 0.0, 0.0}, "bear_flip");
  }
  const Trend empty = trend(candles({}), 14, 3);
  EXPECT_EQ(empty.trail.size() + empty.dir.size(), 0u);
}

TEST(KqTrend, ShortLengthsWorkAsTwo) {
  const Candles c = random_candles(300, 1);
  const Trend two = trend(c, 2, 1.5);
  for (const double len : {1.0, 0.0, -3.0, 2.9}) {
    const Trend t = trend(c, len, 1.5);
    expect_same(t.trail, two.trail, "length " + std::to_string(len));
    expect_same(t.dir, two.dir, "length " + std::to_string(len));
  }
}

TEST(KqTrend, StopsRatchetAndLevelsLieBetween) {
  const Candles c = random_candles(3000, 2);
  const Trend t = trend(c, 14, 2);
  std::size_t flips = 0;
  for (std::size_t i = 1; i < 3000; ++i) {
    flips += t.bull_flip.values[i] != 0.0 || t.bear_flip.values[i] != 0.0;
    // Same direction, previous close beyond the stop: the active stop never gives ground.
    if (t.dir.values[i] == t.dir.values[i - 1] && t.trail.at(i) && t.trail.at(i - 1)) {
      const double prev_close = c.close.values[i - 1];
      if (t.dir.values[i] == 1.0 && prev_close > t.trail.values[i - 1]) {
        EXPECT_GE(t.trail.values[i], t.trail.values[i - 1]) << i;
      }
      if (t.dir.values[i] == -1.0 && prev_close < t.trail.values[i - 1]) {
        EXPECT_LE(t.trail.values[i], t.trail.values[i - 1]) << i;
      }
    }
    if (t.ex.at(i) && t.trail.at(i) && t.ex.values[i] >= t.trail.values[i]) {
      EXPECT_TRUE(t.ex.values[i] >= t.fib1.values[i] && t.fib1.values[i] >= t.fib2.values[i] &&
                  t.fib2.values[i] >= t.fib3.values[i] && t.fib3.values[i] >= t.trail.values[i])
          << i;
    }
  }
  EXPECT_GT(flips, 10u);
}

TEST(KqTrend, EdgeBars) {
  // A steady rise never crosses the short stop from above: direction 1, no flips.
  const Trend rise =
      trend(candles({{10.0, 9.0, 9.5}, {11.0, 10.0, 10.5}, {12.0, 11.0, 11.5}, {13.0, 12.0, 12.5}}), 2, 1);
  expect_entries(rise.dir, {1.0, 1.0, 1.0, 1.0}, "rise dir");
  expect_entries(rise.bull_flip, {0.0, 0.0, 0.0, 0.0}, "rise flips");

  // One bar: direction 1, ex its high.
  const Trend one = trend(candles({{5.0, 4.0, 4.5}}), 2, 1);
  expect_entries(one.dir, {1.0}, "one bar dir");
  expect_entries(one.ex, {5.0}, "one bar ex");

  // A close exactly on the previous short stop does not turn the trend. Bars 0..2 set
  // up a down trend; bar 3 closes at bar 2's short stop.
  const Candles down = candles({{10.0, 8.0, 9.0}, {11.0, 9.0, 10.5}, {12.0, 10.0, 11.5}, {11.0, 7.0, 7.5}});
  const Trend d = trend(down, 2, 1);
  ASSERT_EQ(d.dir.values[3], -1.0);
  const double short_stop = d.trail.values[3];
  Candles touch = candles({{10.0, 8.0, 9.0}, {11.0, 9.0, 10.5}, {12.0, 10.0, 11.5}, {11.0, 7.0, 7.5},
                           {short_stop + 1.0, 6.0, short_stop}});
  EXPECT_EQ(trend(touch, 2, 1).dir.values[4], -1.0);

  // A missing high mid-trend: trail and ex missing there, direction kept; the next
  // bar reseeds both stops from its own range and ex restarts at its high.
  const Candles gap = candles({{10.0, 9.0, 9.5}, {11.0, 10.0, 10.5}, {X, 11.0, 11.5}, {12.0, 11.5, 11.8}});
  const Trend g = trend(gap, 2, 1);
  EXPECT_FALSE(g.trail.at(2).has_value());
  EXPECT_FALSE(g.ex.at(2).has_value());
  EXPECT_EQ(g.dir.values[2], 1.0);
  expect_entries(g.ex, {10.0, 11.0, X, 12.0}, "ex restarts");
  // The average restarts at bar 3's own true range 0.5, so the long stop is 12 − 0.5.
  EXPECT_TRUE(same_entry(g.trail.at(3), 11.5)) << show(g.trail.at(3));

  // A missing close at bar i − 1: neither ratchet can hold, both stops restart at bar i.
  const Candles with_close = candles({{10.0, 8.0, 9.0}, {11.0, 9.0, 10.5}, {12.0, 10.0, 11.5}, {10.5, 10.2, 10.4}});
  const Candles no_close = candles({{10.0, 8.0, 9.0}, {11.0, 9.0, 10.5}, {12.0, 10.0, X}, {10.5, 10.2, 10.4}});
  const Trend held = trend(with_close, 2, 1);
  const Trend restarted = trend(no_close, 2, 1);
  EXPECT_TRUE(same_entry(held.trail.at(3), held.trail.at(2))) << "the long stop holds";
  const double k = 2.0 / 3.0;
  const double atr2 = k * 2.0 + (1.0 - k) * 2.0;
  const double atr3 = k * no_close.tr.values[3] + (1.0 - k) * atr2;
  EXPECT_TRUE(same_entry(restarted.trail.at(3), 10.5 - atr3)) << show(restarted.trail.at(3));
}

// Reads shorter than the context: a missing entry, never an index fault.
TEST(KqTrend, ShortColumnsReadAsMissing) {
  Candles c = six_bars();
  c.close.values.resize(3);
  c.close.missing.resize(3);
  c.low = Column();
  const Trend t = trend(c, 2, 1, 6);
  expect_entries(t.trail, {X, X, X, X, X, X}, "no low: no stops");
  expect_entries(t.dir, {1.0, 1.0, 1.0, 1.0, 1.0, 1.0}, "dir");
  expect_entries(t.ex, {10.0, 11.0, 12.0, 12.0, 12.0, 12.0}, "ex follows the highs");
}

// ---- score -------------------------------------------------------------------------------

KqScoreParams score_params(std::optional<double> heat_len, std::optional<double> heat_levels,
                           std::optional<double> heat_thresh) {
  return {14.0, 3.0, heat_len, heat_levels, heat_thresh};
}

Column score(const KqTrendView& t, const Column& high, const Column& low, const KqScoreParams& params) {
  Column out(high.size());
  kq_score_series(t, high.view(), low.view(), params, out.out());
  return out;
}

// The lines are given directly, so each case places them where it wants.
struct Lines {
  Column trail, fib1, fib2, fib3;
  KqTrendView view() const { return {trail.view(), fib1.view(), fib2.view(), fib3.view()}; }
};

Lines lines_at_last_bar(std::size_t n, Entry trail, Entry fib1, Entry fib2, Entry fib3) {
  Entries blank(n);
  Lines l{Column(blank), Column(blank), Column(blank), Column(blank)};
  l.trail = Column(blank);
  const auto put = [n](Column& c, Entry v) {
    c.values[n - 1] = v ? *v : 0.0;
    c.missing[n - 1] = v ? 0 : 1;
  };
  put(l.trail, trail);
  put(l.fib1, fib1);
  put(l.fib2, fib2);
  put(l.fib3, fib3);
  return l;
}

TEST(KqScore, WorkedProfile) {
  // Window (10, 8), (11, 9), (12, 10), two levels: 8 and 10 with counts 1 and 3.
  const Column high = {10.0, 11.0, 12.0};
  const Column low = {8.0, 9.0, 10.0};
  // trail 9.5 → 3, fib1 9.0 (halfway: the lower level) → 1, fib2 12.0 → 3, fib3 missing → 1.
  const Lines l = lines_at_last_bar(3, 9.5, 9.0, 12.0, X);
  const Column s = score(l.view(), high, low, score_params(3, 2, 1));
  EXPECT_TRUE(same_entry(s.at(2), (3 + 1 + 3 + 1 + 3) / 5.0)) << show(s.at(2));
  // Bars without lines score the baseline.
  EXPECT_TRUE(same_entry(s.at(0), 1.0));
}

// One wide bar spans levels 0 and 5; m narrow bars touch level 5 only. With
// threshold 1, level 5 holds m + 1 touches: e = m.
Column touches(std::size_t m, Entry trail, Entry fibs, std::optional<double> thresh = 1.0) {
  Entries h{10.0}, lo{0.0};
  for (std::size_t k = 0; k < m; ++k) {
    h.push_back(5.0);
    lo.push_back(5.0);
  }
  const std::size_t n = m + 1;
  const Lines l = lines_at_last_bar(n, trail, fibs, fibs, fibs);
  return score(l.view(), Column(h), Column(lo), score_params(static_cast<double>(n), 2, thresh));
}

TEST(KqScore, CountToScoreTable) {
  const std::vector<double> want = {1, 2, 3, 4, 5, 6, 6, 7, 8, 9, 10, 10, 10};
  for (std::size_t m = 0; m < want.size(); ++m) {
    const Column s = touches(m, 5.0, 5.0);
    EXPECT_TRUE(same_entry(s.at(m), want[m])) << "e " << m << ": " << show(s.at(m));
  }
  // Weights: the trail counts twice, the divisor is 5.
  EXPECT_TRUE(same_entry(touches(10, 5.0, 0.0).at(10), 4.6));
  EXPECT_TRUE(same_entry(touches(10, 0.0, 5.0).at(10), 6.4));
  // A line far outside the range takes the nearest level.
  EXPECT_TRUE(same_entry(touches(10, 1e6, 1e6).at(10), 10.0));
}

TEST(KqScore, ClampsFlatMarketsAndMissingParameters) {
  const Candles c = random_candles(400, 3);
  const Trend t = trend(c, 14, 3);
  const Column base = score(t.view(), c.high, c.low, score_params(20, 10, 3));
  EXPECT_GT(*std::max_element(base.values.begin(), base.values.end()), 1.0);
  for (std::size_t i = 0; i < 13; ++i) EXPECT_TRUE(same_entry(base.at(i), 1.0)) << "warm-up bar " << i;
  expect_same(score(t.view(), c.high, c.low, score_params(1, 10, 3)),
              score(t.view(), c.high, c.low, score_params(2, 10, 3)), "heat_len 1");
  expect_same(score(t.view(), c.high, c.low, score_params(20, 1, 3)),
              score(t.view(), c.high, c.low, score_params(20, 2, 3)), "heat_levels 1");
  expect_same(score(t.view(), c.high, c.low, score_params(20, 40, 3)),
              score(t.view(), c.high, c.low, score_params(20, 15, 3)), "heat_levels 40");
  expect_same(score(t.view(), c.high, c.low, score_params(20, 10, -4)),
              score(t.view(), c.high, c.low, score_params(20, 10, 1)), "heat_thresh -4");
  // Flat: high equals low everywhere, no profile.
  const Column flat = Column::of(std::vector<double>(400, 7.0));
  const Column f = score(t.view(), flat, flat, score_params(20, 10, 3));
  for (std::size_t i = 0; i < 400; ++i) ASSERT_TRUE(same_entry(f.at(i), 1.0)) << i;
  // A missing parameter: all missing, and the trend is not read.
  for (const KqScoreParams& p : {KqScoreParams{std::nullopt, 3.0, 20.0, 10.0, 3.0},
                                 KqScoreParams{14.0, std::nullopt, 20.0, 10.0, 3.0}, score_params(std::nullopt, 10, 3),
                                 score_params(20, std::nullopt, 3), score_params(20, 10, std::nullopt)}) {
    const Column m = score({}, c.high, c.low, p);
    for (std::size_t i = 0; i < 400; ++i) ASSERT_EQ(m.missing[i], 1) << i;
  }
  // Short candle columns read as missing.
  Column short_high = c.high;
  short_high.values.resize(100);
  short_high.missing.resize(100);
  const Column cut = score(t.view(), short_high, c.low, score_params(20, 10, 3));
  EXPECT_EQ(cut.size(), 100u);
}

// The score of a bar reads the last heat_len bars alone: with one older bar in
// front of everything, every bar whose window lies in both gives the same bits.
TEST(KqScore, AnOlderBarLeavesTheWindowedScoresUnchanged) {
  const Candles c = random_candles(120, 11);
  const Trend t = trend(c, 14, 3);
  const auto later = [](const Column& whole) {
    Column tail;
    tail.values.assign(whole.values.begin() + 1, whole.values.end());
    tail.missing.assign(whole.missing.begin() + 1, whole.missing.end());
    return tail;
  };
  const Lines shifted{later(t.trail), later(t.fib1), later(t.fib2), later(t.fib3)};
  constexpr double HEAT_LEN = 20;
  const Column with_older = score(t.view(), c.high, c.low, score_params(HEAT_LEN, 10, 3));
  const Column without = score(shifted.view(), later(c.high), later(c.low), score_params(HEAT_LEN, 10, 3));
  bool above_baseline = false;
  for (std::size_t i = static_cast<std::size_t>(HEAT_LEN); i < with_older.size(); ++i) {
    above_baseline = above_baseline || with_older.at(i) > 1.0;
    ASSERT_TRUE(same_entry(with_older.at(i), without.at(i - 1)))
        << "bar " << i << ": " << show(with_older.at(i)) << " vs " << show(without.at(i - 1));
  }
  EXPECT_TRUE(above_baseline);
}

// ---- signal ------------------------------------------------------------------------------

Column signal(const Column& raw_long, const Column& raw_short, const Column& scores, std::optional<double> threshold,
              std::optional<double> cooldown) {
  Column out(raw_long.size());
  kq_signal_series(raw_long.view(), raw_short.view(), scores.view(), threshold, cooldown, out.out());
  return out;
}

Column flags(std::size_t n, std::initializer_list<std::size_t> on) {
  Column c = Column::of(std::vector<double>(n, 0.0));
  for (const std::size_t i : on) c.values[i] = 1.0;
  return c;
}

std::vector<std::size_t> bars_with(const Column& c, double v) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (c.at(i) == v) out.push_back(i);
  }
  return out;
}

TEST(KqSignal, CooldownTable) {
  const Column high_scores = Column::of(std::vector<double>(20, 9.0));
  const Column none = flags(20, {});
  // Cooldown 0 works as 1: a long at 5 blocks 6 and allows 7.
  EXPECT_EQ(bars_with(signal(flags(20, {5, 6, 7}), none, high_scores, 5, 0), 1.0),
            (std::vector<std::size_t>{5, 7}));
  // Cooldown 3: longs qualifying at 10, 12, 14, 15 signal at 10 and 14.
  EXPECT_EQ(bars_with(signal(flags(20, {10, 12, 14, 15}), none, high_scores, 5, 3), 1.0),
            (std::vector<std::size_t>{10, 14}));
  // Both sides every bar, cooldown 1: long, short, long, short ...
  const Column all = Column::of(std::vector<double>(20, 1.0));
  const Column alt = signal(all, all, high_scores, 5, 1);
  for (std::size_t i = 0; i < 20; ++i) ASSERT_EQ(alt.values[i], i % 2 == 0 ? 1.0 : -1.0) << i;
  // A short in between lifts the long's wait at once.
  EXPECT_EQ(signal(flags(20, {2, 4}), flags(20, {3}), high_scores, 5, 10).entries(),
            (Entries{0.0, 0.0, 1.0, -1.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0,
                     0.0}));
}

TEST(KqSignal, ScoreGateAndMissingParameters) {
  const Column raw = flags(6, {0, 1, 2, 3, 4, 5});
  const Column none = flags(6, {});
  // Equal to the threshold, missing, NaN or infinite: no signal.
  const Column scores = {5.0, X, NaN, Inf, 5.5, true};
  expect_entries(signal(raw, none, scores, 5, 1), {0.0, 0.0, 0.0, 0.0, 1.0, 0.0}, "gate");
  expect_entries(signal(raw, none, Column::of(std::vector<double>(6, 9.0)), std::nullopt, 1),
                 {0.0, 0.0, 0.0, 0.0, 0.0, 0.0}, "no threshold");
  expect_entries(signal(raw, none, Column::of(std::vector<double>(6, 9.0)), 5, std::nullopt),
                 {0.0, 0.0, 0.0, 0.0, 0.0, 0.0}, "no cooldown");
  // Conditions: missing and NaN are false.
  const Column odd = {X, NaN, 2.0, 0.0, -1.0, 0.0};
  expect_entries(signal(odd, none, Column::of(std::vector<double>(6, 9.0)), 5, 1), {0.0, 0.0, 1.0, 0.0, 1.0, 0.0},
                 "truth");
}

}  // namespace
}  // namespace vexlo::oxle::kernel_test
