// The typed form of plain candle rows: which rows have it, its data digest
// against the digest of the rows themselves, and runs over typed and untyped
// rows of the same candles agreeing on everything but that digest.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backtest/oxle/plain_candles.h"
#include "backtest/oxle/run_oxle_backtest.h"
#include "backtest/oxle/run_result.h"
#include "backtest/oxle/step_phases.h"
#include "backtest/result.h"
#include "common/canonical.h"
#include "common/side_threads.h"
#include "oxle/check/input_checks.h"
#include "oxle/eval/core/column.h"
#include "oxle/eval/program/candle_input.h"
#include "oxle_fixtures.h"

namespace vexlo::backtest::oxle_driver::testing {
namespace {

Json row(Json time, Json open, Json high, Json low, Json close, Json volume) {
  return Json{{"time", std::move(time)}, {"open", std::move(open)},   {"high", std::move(high)},
              {"low", std::move(low)},   {"close", std::move(close)}, {"volume", std::move(volume)}};
}

// Rows around a drifting sine wave, 15 minutes apart.
struct Wave {
  int count;
  double amplitude, step, drift;
  double above, below;  // high above and low below the close
  int volumes;          // volumes cycle through 1 .. volumes
};
Json wave_rows(const Wave& w) {
  Json rows = Json::array();
  for (int i = 0; i < w.count; ++i) {
    const double c = 100.0 + w.amplitude * std::sin(i * w.step) + w.drift * i;
    rows.push_back(row(std::int64_t{900'000} * i, c - 0.5, c + w.above, c - w.below, c, 1.0 + i % w.volumes));
  }
  return rows;
}

TEST(PlainCandles, OnlyTheOneShapeIsTyped) {
  const Json plain = row(60'000, 1.5, 2.0, 1.0, 1.25, 3.0);
  EXPECT_EQ(plain_candles(Json::array({plain})), (std::vector<Candle>{{60'000, 1.5, 2.0, 1.0, 1.25, 3.0}}));
  // Keys in another order are the same row.
  const Json reordered = Json{{"volume", 3.0}, {"close", 1.25}, {"low", 1.0},
                              {"high", 2.0},   {"open", 1.5},   {"time", 60'000}};
  EXPECT_TRUE(plain_candles(Json::array({reordered})));
  EXPECT_TRUE(plain_candles(Json::array()));

  Json extra = plain;
  extra["final"] = false;
  Json no_volume = plain;
  no_volume.erase("volume");
  const struct {
    const char* what;
    Json rows;
  } untyped[] = {
      {"a whole-number price", Json::array({plain, row(120'000, 2, 2.0, 1.0, 1.5, 1.0)})},
      {"a float time", Json::array({row(60'000.0, 1.5, 2.0, 1.0, 1.25, 3.0)})},
      {"a time past int64", Json::array({row(std::numeric_limits<std::uint64_t>::max(), 1.5, 2.0, 1.0, 1.25, 3.0)})},
      {"a null volume", Json::array({row(60'000, 1.5, 2.0, 1.0, 1.25, nullptr)})},
      {"a text price", Json::array({row(60'000, "1.5", 2.0, 1.0, 1.25, 3.0)})},
      {"another key", Json::array({plain, extra})},
      {"a key missing", Json::array({no_volume})},
      {"a row that is no map", Json::array({plain, Json::array()})},
      {"no list", plain},
  };
  for (const auto& c : untyped) EXPECT_FALSE(plain_candles(c.rows)) << c.what;
}

// Awkward doubles in every float field and awkward times: the digest written
// from the records is the digest of the rows, byte for byte.
TEST(PlainCandles, DigestMatchesTheRowsDigest) {
  const double values[] = {0.0,
                           -0.0,
                           5e-324,                     // the smallest subnormal
                           2.2250738585072009e-308,    // the largest subnormal
                           std::numeric_limits<double>::max(),
                           0.1,
                           1e-4,
                           1e-5,                       // first exponent form below
                           123456789012345.6,
                           999999999999999.9,
                           1e15,
                           1e16,                       // first exponent form above
                           9007199254740993.0,         // 2^53 + 1 rounds to 2^53
                           18014398509481984.0,        // 2^54
                           1e21,
                           1e21 - 65536.0,
                           1e22,
                           -1.2345678901234568e+17,
                           100.0,
                           -37.5};
  Json rows = Json::array();
  for (std::size_t i = 0; i < std::size(values); ++i) {
    const double v = values[i];
    const double w = values[(i + 7) % std::size(values)];
    const std::int64_t time = -9'000'000'000'000'000'000 + static_cast<std::int64_t>(i) * 450'000'000'000'000'001;
    rows.push_back(row(time, v, w, -v, w * 0.5, std::fabs(v)));
  }
  rows.push_back(row(std::numeric_limits<std::int64_t>::max(), 1.0, 2.0, 0.5, 1.5, 0.0));
  rows.push_back(row(std::uint64_t{42}, 1.0, 2.0, 0.5, 1.5, 0.0));
  const auto typed = plain_candles(rows);
  ASSERT_TRUE(typed);
  EXPECT_EQ(plain_candles_digest(*typed), digest(rows));
  EXPECT_EQ(plain_candles_digest(std::vector<Candle>{}), digest(Json::array()));
}

// Candles as venues send them (prices to the cent or to the millionth, volumes
// to eight places) and a few volumes at full precision: the digest is the one
// an independent writer of the same canonical text gives (Python's json.dumps
// with sorted keys and compact separators, whose float text is the same rule,
// then SHA-256), from the typed records and from the rows alike.
TEST(PlainCandles, DigestOfVenueCandlesIsTheIndependentWritersDigest) {
  Json rows = Json::array();
  for (std::int64_t i = 0; i < 5000; ++i) {
    const std::int64_t open = 3'000'000 + (i * 7919) % 500'000;
    const std::int64_t high = open + (i * 104'729) % 1000;
    const std::int64_t low = open - (i * 1'299'709) % 1000;
    const std::int64_t close = low + (i * 15'485'863) % (high - low + 1);
    const double unit = i % 7 == 3 ? 1e6 : 100.0;
    const double volume = i % 11 == 5 ? static_cast<double>(i) / 7.0
                                      : static_cast<double>((i * 2'654'435'761) % 1'000'000'000'000) / 1e8;
    rows.push_back(row(1'577'836'800'000 + i * 900'000, static_cast<double>(open) / unit,
                       static_cast<double>(high) / unit, static_cast<double>(low) / unit,
                       static_cast<double>(close) / unit, volume));
  }
  const std::string expected = "9e408c6e49fb1949e417a30898ef1d25208e96a1008071cfd04cdbe27d70cc12";
  const auto typed = plain_candles(rows);
  ASSERT_TRUE(typed);
  EXPECT_EQ(plain_candles_digest(*typed), expected);
  EXPECT_EQ(digest(rows), expected);
  BackgroundCandleDigest pending(std::make_shared<const std::vector<Candle>>(*typed));
  EXPECT_EQ(pending.take(), expected);
}

TEST(PlainCandles, NonFiniteDigestIsRefusedAsTheRowsDigestIs) {
  const std::vector<Candle> typed = {{0, 1.0, std::numeric_limits<double>::infinity(), 0.5, 1.0, 1.0}};
  const Json rows = Json::array({row(0, 1.0, std::numeric_limits<double>::infinity(), 0.5, 1.0, 1.0)});
  EXPECT_EQ(refusal<InvalidInputError>([&] { plain_candles_digest(typed); }),
            refusal<InvalidInputError>([&] { digest(rows); }));
}

// Candles whose prices need all seventeen digits, enough of them that the
// background digest crosses many text blocks and stop checks.
std::vector<Candle> random_candles(std::size_t n) {
  std::mt19937_64 engine(7);
  std::uniform_real_distribution<double> price(1e-3, 1e7);
  std::vector<Candle> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = {static_cast<std::int64_t>(i) * 60'000 - 1, price(engine), price(engine), -price(engine),
              price(engine), i % 3 == 0 ? 0.0 : price(engine)};
  }
  return out;
}

// Short lists are written on the digest's own thread; from 65,536 candles on,
// in blocks of 1,024 on other threads (a last block short or full).
TEST(BackgroundCandleDigest, GivesThePlainDigest) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{20'000}, std::size_t{65'536},
                              std::size_t{100'001}}) {
    const auto candles = std::make_shared<const std::vector<Candle>>(random_candles(n));
    BackgroundCandleDigest pending(candles);
    EXPECT_EQ(pending.take(), plain_candles_digest(*candles)) << n;
  }
}

TEST(BackgroundCandleDigest, RethrowsTheDigestRefusalAtTake) {
  // Bad values in one block, in two blocks on different threads, in the last.
  const std::vector<std::pair<std::size_t, std::vector<std::size_t>>> cases = {
      {10'000, {9'000}}, {80'000, {70'000, 9'000}}, {80'000, {79'999}}};
  for (const auto& [n, bad] : cases) {
    std::vector<Candle> candles = random_candles(n);
    for (const std::size_t i : bad) candles[i].volume = std::numeric_limits<double>::quiet_NaN();
    const auto shared = std::make_shared<const std::vector<Candle>>(candles);
    BackgroundCandleDigest pending(shared);
    EXPECT_EQ(refusal<InvalidInputError>([&] { pending.take(); }),
              refusal<InvalidInputError>([&] { plain_candles_digest(candles); }))
        << n;
  }
}

// A digest that follows a reader must take each block only once the reader
// has written all of it: the storage starts with other candles, and two
// reader threads write it in stretches out of order, so a block taken early
// gives another digest. Lists short and long, with and without side threads.
TEST(BackgroundCandleDigest, FollowingAReaderGivesThePlainDigest) {
  for (const bool helpers : {true, false}) {
    set_side_threads(helpers ? DEFAULT_SIDE_THREADS : 0, SideThreadsUse::always);
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{20'000}, std::size_t{100'001}}) {
      const std::vector<Candle> wanted = random_candles(n);
      auto storage = std::make_shared<std::vector<Candle>>(n, Candle{7, 1.0, 2.0, 0.5, 1.5, 3.0});
      BackgroundCandleDigest pending(storage, BackgroundCandleDigest::following);
      std::vector<std::pair<std::size_t, std::size_t>> stretches;
      for (std::size_t from = 0; from < n;) {
        const std::size_t block_end = std::min(n, (from / DIGEST_BLOCK_CANDLES + 1) * DIGEST_BLOCK_CANDLES);
        const std::size_t to = std::min(block_end, from + 300);
        stretches.emplace_back(from, to);
        from = to;
      }
      std::shuffle(stretches.begin(), stretches.end(), std::mt19937_64(n));
      const auto write = [&](std::size_t first) {
        for (std::size_t k = first; k < stretches.size(); k += 2) {
          const auto [from, to] = stretches[k];
          std::copy(wanted.begin() + static_cast<std::ptrdiff_t>(from), wanted.begin() + static_cast<std::ptrdiff_t>(to),
                    storage->begin() + static_cast<std::ptrdiff_t>(from));
          pending.candles_read(from, to);
          if (k % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      };
      std::thread other(write, 1);
      write(0);
      other.join();
      EXPECT_EQ(pending.take(), plain_candles_digest(wanted)) << n << (helpers ? " with" : " without") << " helpers";
    }
  }
  set_side_threads(DEFAULT_SIDE_THREADS);
}

TEST(BackgroundCandleDigest, AnUntakenDigestStopsWithItsOwner) {
  const auto candles = std::make_shared<const std::vector<Candle>>(random_candles(200'000));
  for (int i = 0; i < 20; ++i) BackgroundCandleDigest pending(candles);  // each joins at once
  EXPECT_EQ(candles.use_count(), 1);
}

// A fault laid on the candles at bar `at`.
struct CandleFault {
  const char* what;
  void (*apply)(std::vector<Candle>&, std::size_t at);
  bool entry_passes;   // _validate_candles
  bool causal_passes;  // validate_causal_data
  bool flagged;        // the one pass may say so (a few passing sets it cannot tell)
};

const double NAN_VALUE = std::numeric_limits<double>::quiet_NaN();
const double INF_VALUE = std::numeric_limits<double>::infinity();

const CandleFault CANDLE_FAULTS[] = {
    {"none", [](std::vector<Candle>&, std::size_t) {}, true, true, true},
    {"open NaN", [](std::vector<Candle>& c, std::size_t i) { c[i].open = NAN_VALUE; }, false, false, true},
    {"high infinite", [](std::vector<Candle>& c, std::size_t i) { c[i].high = INF_VALUE; }, false, false, true},
    {"close -infinite", [](std::vector<Candle>& c, std::size_t i) { c[i].close = -INF_VALUE; }, false, false, true},
    {"volume NaN", [](std::vector<Candle>& c, std::size_t i) { c[i].volume = NAN_VALUE; }, false, false, true},
    {"volume negative", [](std::vector<Candle>& c, std::size_t i) { c[i].volume = -1e-300; }, false, false, true},
    {"volume zero", [](std::vector<Candle>& c, std::size_t i) { c[i].volume = 0.0; }, true, true, true},
    {"volume -0", [](std::vector<Candle>& c, std::size_t i) { c[i].volume = -0.0; }, true, true, false},
    {"low above high", [](std::vector<Candle>& c, std::size_t i) { c[i].low = std::nextafter(c[i].high, 1e9); },
     false, false, true},
    {"open above high", [](std::vector<Candle>& c, std::size_t i) { c[i].open = std::nextafter(c[i].high, 1e9); },
     true, false, true},
    {"close above high", [](std::vector<Candle>& c, std::size_t i) { c[i].close = c[i].high + 1.0; }, true, false,
     true},
    {"open below low", [](std::vector<Candle>& c, std::size_t i) { c[i].open = c[i].low - 1.0; }, true, false, true},
    {"close below low", [](std::vector<Candle>& c, std::size_t i) { c[i].close = std::nextafter(c[i].low, -1e9); },
     true, false, true},
    {"a flat bar", [](std::vector<Candle>& c, std::size_t i) { c[i].open = c[i].high = c[i].low = c[i].close = 5.0; },
     true, true, true},
    {"negative prices",
     [](std::vector<Candle>& c, std::size_t i) { c[i] = {c[i].time, -2.0, -1.0, -3.0, -2.5, 1.0}; }, true, true, true},
    {"-0 high over +0 low",
     [](std::vector<Candle>& c, std::size_t i) { c[i] = {c[i].time, 0.0, -0.0, 0.0, 0.0, 1.0}; }, true, true, false},
    {"time before the last",
     [](std::vector<Candle>& c, std::size_t i) {
       if (i == 0) {
         c[0].time = c[1].time + 1;
       } else {
         c[i].time = c[i - 1].time - 1;
       }
     },
     false, false, true},
    {"time equal to the last",
     [](std::vector<Candle>& c, std::size_t i) { c[i].time = c[i == 0 ? 1 : i - 1].time; }, true, false, true},
    {"a gap in the clock",
     [](std::vector<Candle>& c, std::size_t i) {
       if (i == 0) {
         c[0].time -= 1;
       } else {
         for (std::size_t k = i; k < c.size(); ++k) c[k].time += 1;
       }
     },
     true, false, true},
    {"times past 2^62",
     [](std::vector<Candle>& c, std::size_t) {
       for (Candle& candle : c) candle.time += std::int64_t{1} << 62;
     },
     true, true, false},
};

bool passes(const std::function<void()>& check) {
  try {
    check();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The one pass's columns are the candles, and its flags never say a check
// passes that refuses them: faults on the first and last bar, and beside the
// edge of a slice of a long list.
TEST(CheckedCandleColumns, FlagsOnlyWhatTheChecksPass) {
  for (const std::size_t n : {std::size_t{3}, std::size_t{70'000}}) {
    std::vector<Candle> base(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double c = 100.0 + 0.001 * static_cast<double>(i % 1000);
      base[i] = {1'577'836'800'000 + static_cast<std::int64_t>(i) * 900'000, c - 0.25, c + 0.5, c - 0.5, c,
                 1.0 + static_cast<double>(i % 5)};
    }
    std::vector<std::size_t> places = {0, n - 1};
    if (n > 32'768) places.insert(places.end(), {32'767, 32'768});
    for (const CandleFault& fault : CANDLE_FAULTS) {
      for (const std::size_t at : places) {
        std::vector<Candle> candles = base;
        fault.apply(candles, at);
        const std::string where = std::string(fault.what) + " at " + std::to_string(at) + " of " + std::to_string(n);
        const CheckedColumns checked = checked_candle_columns(candles);
        const CandleColumns& columns = checked.columns;
        ASSERT_EQ(columns.size(), n) << where;
        bool same = true;
        for (std::size_t i = 0; i < n; ++i) {
          const Candle& c = candles[i];
          same = same && columns.time[i] == c.time && std::bit_cast<std::uint64_t>(columns.open[i]) ==
                                                          std::bit_cast<std::uint64_t>(c.open) &&
                 std::bit_cast<std::uint64_t>(columns.high[i]) == std::bit_cast<std::uint64_t>(c.high) &&
                 std::bit_cast<std::uint64_t>(columns.low[i]) == std::bit_cast<std::uint64_t>(c.low) &&
                 std::bit_cast<std::uint64_t>(columns.close[i]) == std::bit_cast<std::uint64_t>(c.close) &&
                 std::bit_cast<std::uint64_t>(columns.volume[i]) == std::bit_cast<std::uint64_t>(c.volume);
        }
        EXPECT_TRUE(same) << where;
        EXPECT_TRUE(columns.time_missing.empty() && columns.volume_missing.empty() && columns.forming.empty());
        EXPECT_EQ(passes([&] { _validate_candles(std::span<const Candle>(candles)); }), fault.entry_passes) << where;
        EXPECT_EQ(passes([&] { oxle::validate_causal_data(candle_columns_of(candles)); }), fault.causal_passes)
            << where;
        EXPECT_EQ(checked.plain, fault.entry_passes && fault.flagged) << where;
        EXPECT_EQ(checked.causal, fault.causal_passes && fault.flagged) << where;
      }
    }
  }
  // No causal clock under two bars; no candle has nothing to refuse.
  const CheckedColumns one = checked_candle_columns(std::vector<Candle>{{0, 1.0, 2.0, 0.5, 1.5, 1.0}});
  EXPECT_TRUE(one.plain);
  EXPECT_FALSE(one.causal);
  const CheckedColumns none = checked_candle_columns(std::vector<Candle>{});
  EXPECT_TRUE(none.plain);
  EXPECT_FALSE(none.causal);
  EXPECT_EQ(none.columns.size(), 0u);
}

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// The columns take storage the last run's columns gave back, entries and all:
// every entry is written again, from the rows' one pass as from the typed
// candles.
TEST(CheckedCandleColumns, StorageGivenBackIsWrittenOver) {
  constexpr std::size_t N = 30'011;  // a length no other test uses
  const auto walk = [](double start, std::int64_t first) {
    std::vector<Candle> out(N);
    for (std::size_t i = 0; i < N; ++i) {
      const double c = start + 0.01 * static_cast<double>(i % 97);
      out[i] = {first + static_cast<std::int64_t>(i) * 60'000, c, c + 1.0, c - 1.0, c + 0.5, 3.0 + c};
    }
    return out;
  };
  const auto give_back = [](CandleColumns&& columns) {
    for (auto* column : {&columns.open, &columns.high, &columns.low, &columns.close, &columns.volume}) {
      oxle::give_back_buffer(std::move(*column));
    }
    oxle::give_back_buffer(std::move(columns.time));
  };
  const std::vector<Candle> earlier = walk(500.0, 0);
  const std::vector<Candle> later = walk(20.0, 1'000'000);
  Json rows = Json::array();
  for (const Candle& c : later) rows.push_back(row(c.time, c.open, c.high, c.low, c.close, c.volume));
  for (const bool from_rows : {false, true}) {
    SCOPED_TRACE(from_rows ? "rows" : "typed");
    CheckedColumns first = checked_candle_columns(earlier);
    const std::int64_t* times = first.columns.time.data();
    give_back(std::move(first.columns));
    std::optional<PlainCheckedCandles> read;
    if (from_rows) read = plain_checked_candles(rows);
    const CheckedColumns second = from_rows ? std::move(read->checked) : checked_candle_columns(later);
    const CandleColumns& c = second.columns;
    ASSERT_EQ(c.size(), N);
    EXPECT_EQ(c.time.data(), times);  // the storage given back
    std::size_t differing = 0;
    for (std::size_t i = 0; i < N; ++i) {
      const Candle& k = later[i];
      const bool same = c.time[i] == k.time && same_bits(c.open[i], k.open) && same_bits(c.high[i], k.high) &&
                        same_bits(c.low[i], k.low) && same_bits(c.close[i], k.close) &&
                        same_bits(c.volume[i], k.volume);
      differing += same ? 0 : 1;
    }
    EXPECT_EQ(differing, 0U);
    EXPECT_TRUE(second.plain);
    EXPECT_TRUE(second.causal);
  }
}
// Every run over one PreparedCandles takes the checks the first call made and
// the one candle series made from that call's columns: entries that are the
// candles', held read-only, so a write through any run's handle is refused and
// leaves them as the other runs read them. Faults on the last bar and beside a
// slice edge of a long list.
TEST(PreparedCandleColumns, EveryCallSharesTheFirstChecksAndOneReadOnlySeries) {
  const auto same_series = [](const oxle::CandleSeries& s, const std::vector<Candle>& candles) {
    const std::size_t n = candles.size();
    for (const oxle::Column* column : {&s.time, &s.open, &s.high, &s.low, &s.close, &s.volume, &s.closed}) {
      if (column->size() != n || !column->is_read_only()) return false;
    }
    const oxle::ColumnView open = s.open.view(), high = s.high.view(), low = s.low.view();
    const oxle::ColumnView close = s.close.view(), volume = s.volume.view();
    for (const oxle::ColumnView* view : {&open, &high, &low, &close, &volume}) {
      if (!view->missing.empty()) return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const Candle& k = candles[i];
      if (s.time.at(i) != oxle::Value(k.time) || s.closed.at(i) != oxle::Value(true) ||
          !same_bits(open.values[i], k.open) || !same_bits(high.values[i], k.high) ||
          !same_bits(low.values[i], k.low) || !same_bits(close.values[i], k.close) ||
          !same_bits(volume.values[i], k.volume)) {
        return false;
      }
    }
    return s.close.kind() == oxle::ColumnKind::Number;
  };
  for (const std::size_t n : {std::size_t{4}, std::size_t{70'000}}) {
    std::vector<Candle> base(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double c = 40.0 + 0.01 * static_cast<double>(i % 89);
      base[i] = {static_cast<std::int64_t>(i) * 60'000, c, c + 0.75, c - 0.5, c + 0.25, 2.0 + c};
    }
    const std::size_t at = n > 32'768 ? 32'768 : n - 1;
    for (const CandleFault& fault : CANDLE_FAULTS) {
      if (n > 4 && fault.what != std::string("none") && fault.what != std::string("close below low") &&
          fault.what != std::string("volume negative")) {
        continue;  // the long list for the slices, a few faults
      }
      SCOPED_TRACE(std::string(fault.what) + " of " + std::to_string(n));
      std::vector<Candle> candles = base;
      fault.apply(candles, at);
      Json rows = Json::array();
      for (const Candle& c : candles) rows.push_back(row(c.time, c.open, c.high, c.low, c.close, c.volume));
      const PreparedCandles prepared(std::make_shared<const Json>(std::move(rows)));
      ASSERT_TRUE(prepared.typed());
      const CheckedColumns expected = checked_candle_columns(candles);
      CheckedColumns first = prepared.checked_columns();
      const CheckedColumns second = prepared.checked_columns();
      for (const CheckedColumns* got : {static_cast<const CheckedColumns*>(&first), &second}) {
        EXPECT_EQ(got->plain, expected.plain);
        EXPECT_EQ(got->causal, expected.causal);
        EXPECT_TRUE(got->columns.empty());
        ASSERT_NE(got->shared, nullptr);
      }
      EXPECT_EQ(first.shared, second.shared);
      EXPECT_TRUE(same_series(*first.shared, candles));
      // Writes through copies of a run's handles, each refused before it changes anything.
      oxle::Column close = first.shared->close;
      oxle::Column time = first.shared->time;
      oxle::Column closed = first.shared->closed;
      const std::function<void()> writes[] = {
          [&] { close.set_number(0, -3.0); },
          [&] { close.set(n - 1, oxle::Value()); },
          [&] { close.resize(n + 1); },
          [&] { close.out(); },
          [&] { time.set(at, oxle::Value(std::int64_t{-1})); },
          [&] { time.set_from(oxle::Column::numbers(std::vector<double>(n, 1.0)), 0); },
          [&] { closed.retag(oxle::ColumnKind::Integer); },
          [&] { closed.set_missing(0); },
      };
      for (const std::function<void()>& write : writes) {
        EXPECT_EQ(refusal<RuntimeFailure>(write), "column write to a column other runs share");
      }
      EXPECT_EQ(close.number_cells().values, nullptr);
      EXPECT_TRUE(same_series(*second.shared, candles));
      // The first run done, a later one takes the very same series.
      first = CheckedColumns();
      const CheckedColumns third = prepared.checked_columns();
      EXPECT_EQ(third.shared, second.shared);
      EXPECT_EQ(third.plain, expected.plain);
      EXPECT_EQ(third.causal, expected.causal);
      EXPECT_TRUE(std::equal(prepared.typed()->begin(), prepared.typed()->end(), candles.begin(), candles.end(),
                             [](const Candle& a, const Candle& b) {
                               return a.time == b.time && same_bits(a.open, b.open) && same_bits(a.high, b.high) &&
                                      same_bits(a.low, b.low) && same_bits(a.close, b.close) &&
                                      same_bits(a.volume, b.volume);
                             }));
    }
  }
}

bool same_candle(const Candle& a, const Candle& b) {
  return a.time == b.time && same_bits(a.open, b.open) && same_bits(a.high, b.high) && same_bits(a.low, b.low) &&
         same_bits(a.close, b.close) && same_bits(a.volume, b.volume);
}
Json row_of(const Candle& c) { return row(c.time, c.open, c.high, c.low, c.close, c.volume); }

// Reading the rows with their columns and checks in one pass gives what the
// two passes give: the same candles, columns and flags for every fault, on
// either side of a slice edge, and nothing where a row anywhere is not plain.
TEST(CheckedCandleColumns, OnePassOverTheRowsGivesTheTwoPasses) {
  for (const std::size_t n : {std::size_t{1}, std::size_t{3}, std::size_t{70'000}}) {
    std::vector<Candle> base(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double c = 100.0 + 0.001 * static_cast<double>(i % 1000);
      base[i] = {1'577'836'800'000 + static_cast<std::int64_t>(i) * 900'000, c - 0.25, c + 0.5, c - 0.5, c,
                 1.0 + static_cast<double>(i % 5)};
    }
    Json rows = Json::array();
    for (const Candle& c : base) rows.push_back(row_of(c));
    std::vector<std::size_t> places = {0, n - 1};
    if (n > 32'768) places.insert(places.end(), {32'767, 32'768, 65'536});
    for (const CandleFault& fault : CANDLE_FAULTS) {
      if (n < 2 && fault.what != std::string("none")) continue;
      for (const std::size_t at : places) {
        std::vector<Candle> candles = base;
        fault.apply(candles, at);
        std::vector<std::size_t> changed;
        for (std::size_t i = 0; i < n; ++i) {
          if (!same_candle(candles[i], base[i])) {
            rows[i] = row_of(candles[i]);
            changed.push_back(i);
          }
        }
        const std::string where = std::string(fault.what) + " at " + std::to_string(at) + " of " + std::to_string(n);
        const std::optional<PlainCheckedCandles> one = plain_checked_candles(rows);
        ASSERT_TRUE(one) << where;
        const CheckedColumns two = checked_candle_columns(candles);
        ASSERT_EQ(one->candles.size(), n) << where;
        ASSERT_EQ(one->checked.columns.size(), n) << where;
        bool same = true;
        const CandleColumns& a = one->checked.columns;
        const CandleColumns& b = two.columns;
        for (std::size_t i = 0; i < n; ++i) {
          same = same && same_candle(one->candles[i], candles[i]) && a.time[i] == b.time[i] &&
                 same_bits(a.open[i], b.open[i]) && same_bits(a.high[i], b.high[i]) && same_bits(a.low[i], b.low[i]) &&
                 same_bits(a.close[i], b.close[i]) && same_bits(a.volume[i], b.volume[i]);
        }
        EXPECT_TRUE(same) << where;
        EXPECT_EQ(one->checked.plain, two.plain) << where;
        EXPECT_EQ(one->checked.causal, two.causal) << where;
        for (const std::size_t i : changed) rows[i] = row_of(base[i]);
      }
    }
    for (const std::size_t at : places) {
      const Json kept = rows[at];
      rows[at]["extra"] = 1;
      EXPECT_FALSE(plain_checked_candles(rows)) << at << " of " << n;
      rows[at] = row(kept["time"], 1, kept["high"], kept["low"], kept["close"], kept["volume"]);
      EXPECT_FALSE(plain_checked_candles(rows)) << "a whole-number open at " << at << " of " << n;
      rows[at] = kept;
    }
  }
  const std::optional<PlainCheckedCandles> none = plain_checked_candles(Json::array());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->candles.empty());
  EXPECT_TRUE(none->checked.plain);
  EXPECT_FALSE(none->checked.causal);
  EXPECT_FALSE(plain_checked_candles(row(0, 1.0, 2.0, 0.5, 1.5, 1.0)));
}

// The reading with its digest begun gives what the reading alone gives and
// the plain digest; rows refused half-way give nothing, the digest stopped.
TEST(BackgroundCandleDigest, ReadingWithTheDigestGivesTheReadingAndItsDigest) {
  set_side_threads(DEFAULT_SIDE_THREADS, SideThreadsUse::always);
  for (const std::size_t n : {std::size_t{0}, std::size_t{3}, std::size_t{70'000}}) {
    const std::vector<Candle> candles = random_candles(n);
    Json rows = Json::array();
    for (const Candle& c : candles) rows.push_back(row_of(c));
    const std::optional<PlainCheckedCandles> alone = plain_checked_candles(rows);
    std::optional<DigestedPlainCandles> read = plain_checked_candles_digested(rows);
    ASSERT_TRUE(alone && read) << n;
    ASSERT_EQ(read->candles->size(), n);
    EXPECT_TRUE(std::equal(read->candles->begin(), read->candles->end(), candles.begin(), same_candle)) << n;
    EXPECT_EQ(read->checked.plain, alone->checked.plain) << n;
    EXPECT_EQ(read->checked.causal, alone->checked.causal) << n;
    EXPECT_EQ(read->checked.columns.size(), n);
    EXPECT_EQ(read->digest->take(), plain_candles_digest(candles)) << n;
    for (const std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
      if (at >= n) continue;
      const Json kept = rows[at];
      rows[at]["extra"] = 1;
      EXPECT_FALSE(plain_checked_candles_digested(rows)) << at << " of " << n;
      rows[at] = kept;
    }
  }
  EXPECT_FALSE(plain_checked_candles_digested(Json::object()));
  set_side_threads(DEFAULT_SIDE_THREADS);
}

// Typed candles a run dropped lend their storage to the next reading on the
// thread, entries as the last run left them: every reading over it (as long,
// longer, shorter, refused half-way) must give exactly what a fresh reading
// of its rows gives, never an entry of the list before.
TEST(TypedCandleStorage, ReadingsOverKeptStorageGiveTheirOwnRows) {
  const Wave base{.count = 6'000, .amplitude = 10.0, .step = 0.01, .drift = 0.001, .above = 0.5, .below = 0.75, .volumes = 5};
  const auto rows_of = [&](int count, double drift) {
    Wave w = base;
    w.count = count;
    w.drift = drift;
    return wave_rows(w);
  };
  const Json first = rows_of(6'000, 0.001);
  const Candle* storage = nullptr;
  {
    std::optional<PlainCheckedCandles> read = plain_checked_candles(first);
    ASSERT_TRUE(read);
    const std::shared_ptr<const std::vector<Candle>> shared = shared_typed_candles(std::move(read->candles));
    storage = shared->data();
  }
  struct Case {
    const char* what;
    Json rows;
    bool plain;
    bool reuses;  // the kept list has room for them
  };
  Json refused = rows_of(6'000, -0.002);
  refused[5'999]["extra"] = 1;
  const Case cases[] = {
      {"as many rows", rows_of(6'000, 0.003), true, true},
      {"fewer rows", rows_of(4'500, -0.004), true, true},
      {"a refused list", refused, false, true},
      {"as many again after a refusal", rows_of(6'000, 0.005), true, true},
      {"more rows than the storage holds", rows_of(9'000, 0.002), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<PlainCheckedCandles> read = plain_checked_candles(c.rows);
    if (!c.plain) {
      EXPECT_FALSE(read);  // the storage goes back for the next reading
      continue;
    }
    ASSERT_TRUE(read);
    const std::vector<Candle> expected = candles_from_json(c.rows);
    if (c.reuses) {
      EXPECT_EQ(read->candles.data(), storage);
    }
    EXPECT_EQ(read->candles, expected);
    const CheckedColumns fresh = checked_candle_columns(expected);
    EXPECT_EQ(read->checked.plain, fresh.plain);
    EXPECT_EQ(read->checked.causal, fresh.causal);
    storage = read->candles.data();
    shared_typed_candles(std::move(read->candles)).reset();
    // Prepared candles over the same rows take that storage in turn.
    const PreparedCandles prepared(std::make_shared<const Json>(c.rows));
    ASSERT_TRUE(prepared.typed());
    EXPECT_EQ(prepared.typed()->data(), storage);
    EXPECT_EQ(*prepared.typed(), expected);
  }
}

class TypedRun : public OxleDriverTest {
 protected:
  OxleBacktestOutcome run(const Json& rows, const std::string& code, const Json& overrides = Json::object()) {
    cfg_ = std::make_unique<BacktestConfig>(config_with(overrides));
    strategy_ = payload(code);
    const OxleBacktestArgs args{.cfg = *cfg_, .strategy = strategy_};
    return run_oxle_backtest(rows, args);
  }

  std::unique_ptr<BacktestConfig> cfg_;
  Json strategy_;
};

// An ignored key makes the rows untyped: the run reads them as rows, and both
// runs must agree on everything the data digest does not cover.
TEST_F(TypedRun, TypedAndUntypedRowsGiveOneResult) {
  const Json plain = wave_rows({.count = 120, .amplitude = 10.0, .step = 0.3, .drift = 0.25, .above = 1.5, .below = 2.0, .volumes = 7});
  Json marked = plain;
  for (Json& r : marked) r["trades"] = 3;
  ASSERT_TRUE(plain_candles(plain));
  ASSERT_FALSE(plain_candles(marked));

  const std::string code = R"(script(name='T', kind=strategy, version=2)
bar:
fast = ema(close, 5)
slow = ema(close, 13)
range = atr(5)
trade(when=fast > slow and rsi(close, 5) < 80, enter=long, stoploss=close - 2 * range)
trade(when=fast < slow, exit=long)
)";
  for (const char* model : {"next_open", "same_close"}) {
    const Json overrides{{"execution_model", model}};
    OxleBacktestOutcome typed = run(plain, code, overrides);
    OxleBacktestOutcome rows = run(marked, code, overrides);
    ASSERT_FALSE(typed.result["trades"].empty()) << model;
    EXPECT_EQ(typed.result["executionIdentity"]["dataSha256"], digest(plain));
    typed.result["executionIdentity"].erase("dataSha256");
    rows.result["executionIdentity"].erase("dataSha256");
    EXPECT_EQ(typed.result, rows.result) << model;
    EXPECT_EQ(typed.meta, rows.meta) << model;
  }
}

// A condition over a name the bar loop rewrites (here from the position) is
// read at its bar, never from the column the whole-program evaluation left.
TEST_F(TypedRun, ConditionsOverRuntimeNamesSeeEachBar) {
  Json rows = Json::array();
  const double closes[] = {100, 101, 102, 103, 105, 106, 107, 108};
  for (std::size_t i = 0; i < std::size(closes); ++i) {
    rows.push_back(row(std::int64_t{3'600'000} * static_cast<std::int64_t>(i), closes[i], closes[i] + 1,
                       closes[i] - 1, closes[i], 1.0));
  }
  const OxleBacktestOutcome out = run(rows, R"(script(name='H', kind=strategy, version=2)
bar:
held = position_qty(long)
trade(when=close == 102, enter=long)
trade(when=held > 0 and close >= 105, exit=long)
)");
  const Json& trades = out.result["trades"];
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0]["entryPrice"], 103.0);  // decided at bar 2, filled at the open of bar 3
  EXPECT_EQ(trades[0]["exitPrice"], 106.0);   // decided at bar 4, filled at the open of bar 5
  EXPECT_EQ(trades[0]["reason"], "exit");
}

// A run over rows after a run over other rows (its typed storage kept for
// the next) gives what it gives alone: the same result, digest and messages.
TEST_F(TypedRun, ARunAfterAnotherGivesItsOwnResult) {
  const std::string code = R"(script(name='T', kind=strategy, version=2)
bar:
fast = ema(close, 5)
slow = ema(close, 13)
trade(when=fast > slow, enter=long, stoploss=close - 3)
trade(when=fast < slow, exit=long)
)";
  const Json one = wave_rows({.count = 5'000, .amplitude = 10.0, .step = 0.05, .drift = 0.002, .above = 1.5, .below = 2.0, .volumes = 7});
  const Json two = wave_rows({.count = 5'000, .amplitude = 6.0, .step = 0.08, .drift = -0.001, .above = 1.0, .below = 1.25, .volumes = 3});
  Json bad = two;
  bad[4'000]["low"] = 1e9;  // low above high
  const OxleBacktestOutcome alone = run(one, code);
  ASSERT_FALSE(alone.result["trades"].empty());
  EXPECT_EQ(alone.result["executionIdentity"]["dataSha256"], digest(one));
  const OxleBacktestOutcome other = run(two, code);
  EXPECT_NE(other.result, alone.result);
  EXPECT_EQ(other.result["executionIdentity"]["dataSha256"], digest(two));
  std::string refusal;
  try {
    run(bad, code);
  } catch (const std::exception& error) {
    refusal = error.what();
  }
  EXPECT_EQ(refusal, "Candle low>high at index 4000");
  const OxleBacktestOutcome again = run(one, code);
  EXPECT_EQ(again.result, alone.result);
  EXPECT_EQ(again.meta, alone.meta);
}

// Lists long enough to be read and written in slices side by side: the typed
// records, the columns and the result's equity points and trades are those of
// one pass.
TEST_F(TypedRun, LongListsGiveWhatOnePassGives) {
  constexpr int BARS = 70'000;
  Json rows = Json::array();
  std::vector<Candle> expected;
  for (int i = 0; i < BARS; ++i) {
    const double c = 100.0 + 10.0 * std::sin(i * 0.01) + 1e-3 * (i % 97);
    const Candle candle{std::int64_t{60'000} * i, c - 0.25, c + 0.5, c - 0.5, c, 1.0 + i % 5};
    rows.push_back(row(candle.time, candle.open, candle.high, candle.low, candle.close, candle.volume));
    expected.push_back(candle);
  }
  EXPECT_EQ(plain_candles(rows), expected);
  const CandleColumns columns = candle_columns_of(expected);
  ASSERT_EQ(columns.size(), expected.size());
  for (std::size_t i : {std::size_t{0}, std::size_t{32'767}, std::size_t{35'000}, expected.size() - 1}) {
    EXPECT_EQ(columns.time[i], expected[i].time);
    EXPECT_EQ(columns.open[i], expected[i].open);
    EXPECT_EQ(columns.volume[i], expected[i].volume);
  }
  for (const std::size_t bad : {std::size_t{5}, std::size_t{BARS - 2}}) {
    Json marked = rows;
    marked[bad]["extra"] = 1;
    EXPECT_FALSE(plain_candles(marked)) << bad;
  }

  cfg_ = std::make_unique<BacktestConfig>(config_with(Json::object()));
  strategy_ = payload(R"(script(name='L', kind=strategy, version=2)
bar:
fast = ema(close, 12)
slow = ema(close, 26)
trade(when=fast > slow, enter=long)
trade(when=fast < slow, exit=long)
)");
  const OxleBacktestArgs args{.cfg = *cfg_, .strategy = strategy_};
  const auto opened = open_oxle_run<double>(rows, args);
  LoopState loop;
  StepScratch<double> scratch;
  auto phases = [&](const LoopStep& step) {
    const StepPrices<double> prices = opening_phase(*opened, step, scratch);
    closing_phase(*opened, step, prices, scratch);
  };
  run_bar_loop<double>(*opened, loop, nullptr, phases);
  const OxleBacktestOutcome out = finish_run(*opened, loop, Json());
  BacktestResult<double> whole;
  whole.equity = opened->equity_curve;
  whole.trades = opened->cells.trades;
  ASSERT_GE(whole.equity.size(), static_cast<std::size_t>(BARS));  // one per bar, one more after an end close
  ASSERT_GE(whole.trades.size(), 8u);
  const Json one_pass = to_json(whole);
  EXPECT_EQ(out.result["equity"], one_pass["equity"]);
  EXPECT_EQ(out.result["trades"], one_pass["trades"]);
  EXPECT_EQ(out.result["executionIdentity"]["dataSha256"], digest(rows));
}

// Runs over one PreparedCandles give what a run over the rows gives; the
// first that finishes leaves its data digest there for the later ones. Rows
// without a typed form run as rows and leave no digest.
TEST_F(TypedRun, PreparedCandlesGiveTheRowsResult) {
  Json rows = wave_rows({.count = 150, .amplitude = 8.0, .step = 0.2, .drift = 0.1, .above = 1.0, .below = 1.5, .volumes = 3});
  Json marked = rows;
  marked[7]["trades"] = 3;
  const std::string code = R"(script(name='W', kind=strategy, version=2)
bar:
fast = ema(close, 4)
slow = ema(close, 11)
trade(when=fast > slow, enter=long, stoploss=close * 0.98)
trade(when=fast < slow, exit=long)
)";
  cfg_ = std::make_unique<BacktestConfig>(config_with(Json::object()));
  strategy_ = payload(code);
  const OxleBacktestArgs args{.cfg = *cfg_, .strategy = strategy_};
  for (const Json* list : {&rows, &marked}) {
    const bool plain = list == &rows;
    const OxleBacktestOutcome expected = run_oxle_backtest(*list, args);
    ASSERT_FALSE(expected.result["trades"].empty());
    const PreparedCandles prepared(std::make_shared<const Json>(*list));
    EXPECT_EQ(prepared.typed() != nullptr, plain);
    EXPECT_FALSE(prepared.known_digest());
    for (int pass = 0; pass < 2; ++pass) {
      const OxleBacktestOutcome out = run_oxle_backtest(prepared, args);
      EXPECT_EQ(out.result, expected.result) << plain << pass;
      EXPECT_EQ(out.meta, expected.meta) << plain << pass;
      EXPECT_EQ(prepared.known_digest().has_value(), plain) << pass;
    }
    if (plain) {
      EXPECT_EQ(*prepared.known_digest(), digest(rows));
    }
  }
}

// Runs over one PreparedCandles read its one candle series, in turn and two
// at once on two threads, and write byte for byte what runs over the rows
// write: programs that read the times (built when first read), copy a candle
// column into a derive, write position-dependent derives and keeps bar by bar,
// and write every name at every bar (an account-reference program), under
// both semantics. The series the runs shared still holds the candles.
TEST_F(TypedRun, RunsSharingPreparedCandlesWriteTheRowsBytes) {
  const std::string codes[] = {
      R"(script(name='A', kind=strategy, version=2)
bar:
fast = ema(close, 5)
slow = ema(close, 13)
t = time
late = t > 3600000 * 900 and hour() >= 6
range = atr(5)
trade(when=fast > slow and late, enter=long, stoploss=close - 2 * range)
trade(when=fast < slow, exit=long)
signal up = fast > slow
alert down = cross_under(fast, slow)
)",
      R"(script(name='K', kind=strategy, version=2)
keep k = 0
bar:
m = sma(close, 4)
set k = k + position_qty(long) + 1
d = k * 2 + volume
trade(when=close > m and d > 0, enter=long)
trade(when=close < m, exit=long)
)",
      R"(script(name='R', kind=strategy, version=2, references="bar-cells-1")
keep cell = ref_cell(0)
onbar:
q = position_qty(long)
ref_write(cell, q)
trade(when=close > open + 1, enter=long)
trade(when=close < open - 1, exit=long)
)",
      R"(script(name='C', kind=strategy, version=2, semantics="causal-1")
bar:
m = sma(close, 6)
trade(when=close > m, enter=long)
trade(when=close < m, exit=long)
)",
  };
  const Json rows = wave_candles(4'000);
  const std::vector<Candle> candles = candles_from_json(rows);
  const auto text_of = [](const OxleBacktestOutcome& out) { return out.result.dump() + "\n" + out.meta.dump(); };
  cfg_ = std::make_unique<BacktestConfig>(config_with(Json{{"commission_pct", 0.05}}));
  for (const std::string& code : codes) {
    SCOPED_TRACE(code.substr(0, code.find('\n')));
    strategy_ = payload(code);
    const OxleBacktestArgs args{.cfg = *cfg_, .strategy = strategy_};
    const OxleBacktestOutcome fresh = run_oxle_backtest(rows, args);
    ASSERT_GT(fresh.result["trades"].size(), 5u);
    const std::string expected = text_of(fresh);
    const PreparedCandles in_turn(std::make_shared<const Json>(rows));
    for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(text_of(run_oxle_backtest(in_turn, args)), expected) << pass;
    // Fresh prepared candles each round, so the two runs also make the checks
    // and first read the times side by side.
    for (int round = 0; round < 3; ++round) {
      const PreparedCandles together(std::make_shared<const Json>(rows));
      std::string got[2];
      const auto run_on = [&](std::string& out) {
        try {
          out = text_of(run_oxle_backtest(together, args));
        } catch (const std::exception& error) {
          out = std::string("refused: ") + error.what();
        }
      };
      std::thread first(run_on, std::ref(got[0]));
      std::thread second(run_on, std::ref(got[1]));
      first.join();
      second.join();
      EXPECT_EQ(got[0], expected) << round;
      EXPECT_EQ(got[1], expected) << round;
      EXPECT_EQ(text_of(run_oxle_backtest(together, args)), expected) << round;
    }
    const CheckedColumns shared = in_turn.checked_columns();
    ASSERT_NE(shared.shared, nullptr);
    const oxle::ColumnView close = shared.shared->close.view();
    ASSERT_EQ(close.values.size(), candles.size());
    EXPECT_TRUE(std::equal(close.values.begin(), close.values.end(), candles.begin(),
                           [](double v, const Candle& c) { return same_bits(v, c.close); }));
    EXPECT_EQ(shared.shared->time.at(candles.size() - 1), oxle::Value(candles.back().time));
  }
}

// A run stopped by its control mid-loop ends with the control's error while
// its data digest is still being written in the background.
TEST_F(TypedRun, AStoppedRunLeavesWithTheControlsError) {
  const Json rows = candles(3'000);
  cfg_ = std::make_unique<BacktestConfig>(config_with(Json::object()));
  strategy_ = payload(R"(script(name='S', kind=strategy, version=2)
bar:
trade(when=close > 150, enter=long)
)");
  OxleBacktestArgs args{.cfg = *cfg_, .strategy = strategy_};
  args.control = [](std::optional<std::string_view> stage, std::optional<std::int64_t> done,
                    std::optional<std::int64_t>) {
    if (stage && *stage == BACKTESTING_STAGE && done && *done >= 1024) throw RuntimeFailure("stopped by the caller");
  };
  EXPECT_EQ(refusal<RuntimeFailure>([&] { run_oxle_backtest(rows, args); }), "stopped by the caller");
}

// A run over typed candles refuses what a run over the same rows read as
// rows refuses, with the same message naming the same bar: every fault on
// the first and the last bar, under both semantics.
TEST_F(TypedRun, FaultyCandlesGiveTheRowsMessages) {
  std::vector<Candle> base(6);
  for (std::size_t i = 0; i < base.size(); ++i) {
    const double c = 100.0 + static_cast<double>(i);
    base[i] = {static_cast<std::int64_t>(i) * 900'000, c - 0.25, c + 0.5, c - 0.5, c, 2.0};
  }
  const auto rows_of = [](const std::vector<Candle>& candles, bool marked) {
    Json rows = Json::array();
    for (const Candle& c : candles) {
      rows.push_back(row(c.time, c.open, c.high, c.low, c.close, c.volume));
      if (marked) rows.back()["trades"] = 3;
    }
    return rows;
  };
  const auto outcome = [&](const Json& rows, const std::string& code) -> std::string {
    try {
      const OxleBacktestOutcome out = run(rows, code);
      return "ran: " + out.result["metrics"].dump();
    } catch (const std::exception& error) {
      return std::string("refused: ") + error.what();
    }
  };
  std::size_t refused = 0;
  for (const char* version : {"1", "2"}) {
    const std::string code = std::string("script(name='F', kind=strategy, version=") + version + R"()
bar:
trade(when=close > 101, enter=long)
)";
    for (const CandleFault& fault : CANDLE_FAULTS) {
      for (const std::size_t at : {std::size_t{0}, base.size() - 1}) {
        std::vector<Candle> candles = base;
        fault.apply(candles, at);
        const Json typed = rows_of(candles, false);
        const Json untyped = rows_of(candles, true);
        ASSERT_TRUE(plain_candles(typed) && !plain_candles(untyped)) << fault.what;
        const std::string got = outcome(typed, code);
        EXPECT_EQ(got, outcome(untyped, code)) << fault.what << " at " << at << ", version " << version;
        refused += got.starts_with("refused") ? 1 : 0;
        // Over one PreparedCandles the later runs take the checks the first made.
        const PreparedCandles prepared(std::make_shared<const Json>(typed));
        const OxleBacktestArgs args{.cfg = *cfg_, .strategy = strategy_};
        for (int pass = 0; pass < 2; ++pass) {
          std::string again;
          try {
            again = "ran: " + run_oxle_backtest(prepared, args).result["metrics"].dump();
          } catch (const std::exception& error) {
            again = std::string("refused: ") + error.what();
          }
          EXPECT_EQ(again, got) << fault.what << " at " << at << ", version " << version << ", pass " << pass;
        }
      }
    }
  }
  EXPECT_GT(refused, 20u);
}

}  // namespace
}  // namespace vexlo::backtest::oxle_driver::testing
