// Seeded random candles and signals through run_backtest under both execution
// models, every sizing mode, four cost settings and five risk settings, and
// build_signals over several period pairs, each compared with a committed
// golden (data/signal_runs_golden.json): the SHA-256 of the result's JSON text
// beside a few readable figures. Any change to the order of an operation shows
// here as a changed digest. Regenerate only from a build whose results are
// known good:
//   VEXLO_WRITE_GOLDEN=1 build/ci/tests/backtest_tests --gtest_filter='SignalRunsGolden.*'
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backtest/signal_backtest.h"
#include "backtest/signals.h"
#include "common/json.h"
#include "common/sha256.h"
#include "fixtures.h"

namespace vexlo::backtest {
namespace {

constexpr std::size_t BARS = 600;
constexpr std::uint64_t SEED = 20261219;
const std::string GOLDEN_FILE = std::string(VEXLO_TEST_DATA_DIR) + "/signal_runs_golden.json";

// 53 random bits as a double in [0, 1): the same on every standard library.
class Draw {
 public:
  explicit Draw(std::uint64_t seed) : engine_(seed) {}
  double unit() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }

 private:
  std::mt19937_64 engine_;
};

double cents(double v) { return std::round(v * 100.0) / 100.0; }

// A walk with wicks, an occasional jump of up to 30 % (stops, targets and
// liquidations), repeated times and flat bars.
std::vector<Candle> random_candles(Draw& draw, std::size_t bars = BARS) {
  std::vector<Candle> out;
  double close = 100.0;
  std::int64_t time = 1704067200000;
  for (std::size_t i = 0; i < bars; ++i) {
    const double open = close;
    double move = (draw.unit() - 0.5) * 0.04;
    if (draw.unit() < 0.02) move = (draw.unit() - 0.5) * 0.6;
    close = cents(std::max(1.0, open * (1.0 + move)));
    double high = cents(std::max(open, close) * (1.0 + draw.unit() * 0.01));
    double low = cents(std::min(open, close) * (1.0 - draw.unit() * 0.01));
    if (draw.unit() < 0.03) high = low = close = open;
    if (draw.unit() > 0.05) time += 60000;
    out.push_back(Candle{time, open, high, low, close, cents(draw.unit() * 50.0)});
  }
  return out;
}

SignalList random_signals(Draw& draw, std::size_t n, double density) {
  SignalList out(n, false);
  for (std::size_t i = 0; i < n; ++i) out[i] = draw.unit() < density;
  return out;
}

std::string bits(const SignalList& s) {
  std::string out;
  for (bool b : s) out.push_back(b ? '1' : '0');
  return out;
}

struct Setting {
  const char* label;
  Json fields;
};

const std::vector<Setting>& sizes() {
  static const std::vector<Setting> s = {
      {"fixed_quote", {{"size_type", "fixed_quote"}, {"size_value", 2500}}},
      {"percent_cash", {{"size_type", "percent_equity"}, {"size_value", 50}}},
      {"percent_equity", {{"size_type", "percent_equity"}, {"size_value", 80}, {"size_basis", "equity"}}},
      {"fixed_base", {{"size_type", "fixed_base"}, {"size_value", 20}}},
  };
  return s;
}

const std::vector<Setting>& costs() {
  static const std::vector<Setting> s = {
      {"free", Json::object()},
      {"percent", {{"commission_pct", 0.06}, {"slippage_pct", 0.05}}},
      {"cash", {{"commission_cash_per_order", 1.25}, {"fee_discount_pct", 10}}},
      {"funding", {{"commission_pct", 0.1}, {"fee_discount_pct", 25}, {"slippage_pct", 0.01},
                   {"funding_rate_per_bar", 0.0002}}},
  };
  return s;
}

const std::vector<Setting>& risks() {
  static const std::vector<Setting> s = {
      {"plain", Json::object()},
      {"sl_tp", {{"sl_pct", 2}, {"tp_pct", 4}, {"stop_tp_policy", "sl_first"}, {"tp_gap_policy", "limit"}}},
      {"sides", {{"long_sl_pct", 1.5}, {"short_tp_pct", 3}, {"tp_pct", 6}, {"stop_tp_policy", "tp_first"},
                 {"tp_gap_policy", "open"}}},
      {"pyramid", {{"sl_pct", 3}, {"tp_pct", 3}, {"stop_tp_policy", "worst_case"}, {"tp_gap_policy", "best"},
                   {"pyramiding_enabled", true}, {"pyramiding_max_entries", 3}}},
      {"margin", {{"max_leverage", 2.5}, {"maintenance_margin_pct", 0.3}, {"pyramiding_enabled", true},
                  {"pyramiding_max_entries", 4}, {"reverse_enabled", false}}},
  };
  return s;
}

// Calls `visit(label, config)` for every setting of the table.
template <class Visit>
void each_setting(Visit visit) {
  for (const char* model : {"next_open", "same_close"}) {
    for (const Setting& size : sizes()) {
      for (const Setting& cost : costs()) {
        for (const Setting& risk : risks()) {
          Json fields = {{"execution_model", model}, {"initial_capital", 10000}};
          for (const Setting* part : {&size, &cost, &risk}) {
            for (const auto& [key, value] : part->fields.items()) fields[key] = value;
          }
          visit(std::string(model) + "/" + size.label + "/" + cost.label + "/" + risk.label,
                testing::config_with(fields));
        }
      }
    }
  }
}

// Every case's figures, keyed by its label.
Json compute() {
  Draw draw(SEED);
  const std::vector<Candle> candles = random_candles(draw);
  const SignalList longs = random_signals(draw, BARS, 0.06);
  const SignalList shorts = random_signals(draw, BARS, 0.06);
  Json runs = Json::object();
  each_setting([&](const std::string& label, const BacktestConfig& cfg) {
    const BacktestResult<double> r = run_backtest(candles, cfg, longs, shorts);
    Json figures = Json::object();
    figures["finalEquity"] = r.metrics.final_equity;
    figures["trades"] = r.trades.size();
    figures["equityPoints"] = r.equity.size();
    figures["sha256"] = sha256_hex(write_json(to_json(r)));
    runs[label] = figures;
  });
  // Closes with a missing value and both infinities enter the averages as read.
  std::vector<double> closes;
  for (const Candle& c : candles) closes.push_back(c.close);
  std::vector<double> odd = closes;
  odd[300] = std::numeric_limits<double>::quiet_NaN();
  odd[400] = std::numeric_limits<double>::infinity();
  odd[450] = -std::numeric_limits<double>::infinity();
  Json signals = Json::object();
  const int pairs[][2] = {{5, 13}, {12, 26}, {50, 200}, {1, 1}, {26, 12}, {3, 700}};
  for (const auto& pair : pairs) {
    const Json strategy = {{"fast", pair[0]}, {"slow", pair[1]}};
    for (const auto* series : {&closes, &odd}) {
      const Signals s = build_signals_from_closes(*series, strategy);
      const std::string label = std::to_string(pair[0]) + "/" + std::to_string(pair[1]) +
                                (series == &odd ? "/non-finite" : "");
      signals[label] = sha256_hex(bits(s.long_signals) + "|" + bits(s.short_signals));
    }
  }
  const Signals typed = build_signals(candles, Json{{"fast", 12}, {"slow", 26}});
  signals["typed/12/26"] = sha256_hex(bits(typed.long_signals) + "|" + bits(typed.short_signals));
  return Json{{"runs", runs}, {"signals", signals}};
}

TEST(SignalRunsGolden, ResultsMatchTheCommittedDigests) {
  const Json got = compute();
  if (std::getenv("VEXLO_WRITE_GOLDEN") != nullptr) {
    std::ofstream(GOLDEN_FILE) << write_json(got, JsonWriteOptions{.indent = 1}) << "\n";
    GTEST_SKIP() << "wrote " << GOLDEN_FILE;
  }
  std::ifstream in(GOLDEN_FILE);
  ASSERT_TRUE(in) << GOLDEN_FILE;
  std::stringstream text;
  text << in.rdbuf();
  const Json want = parse_json(text.str());
  ASSERT_EQ(got["runs"].size(), want["runs"].size());
  ASSERT_EQ(got["signals"].size(), want["signals"].size());
  for (const auto& [label, figures] : want["runs"].items()) {
    EXPECT_EQ(got["runs"][label], figures) << label;
  }
  for (const auto& [label, digest] : want["signals"].items()) {
    EXPECT_EQ(got["signals"][label], digest) << label;
  }
}

// The same candles as stored columns (the loop then reads the columns and
// checks them up front) give the same text in every setting.
TEST(SignalRunsGolden, ColumnsGiveTheRowsResults) {
  Draw draw(SEED);
  const std::vector<Candle> candles = random_candles(draw);
  const SignalList longs = random_signals(draw, BARS, 0.06);
  const SignalList shorts = random_signals(draw, BARS, 0.06);
  CandleColumns columns;
  for (const Candle& c : candles) columns.push_back(c.time, c.open, c.high, c.low, c.close, c.volume);
  // A few zero prices, which the loop replaces with the open.
  for (const std::size_t i : {std::size_t{40}, std::size_t{41}, std::size_t{300}}) {
    columns.close[i] = 0.0;
    columns.low[i] = 0.0;
  }
  columns.high[41] = 0.0;
  columns.open[300] = -0.0;
  const std::vector<Candle> rows = candles_from_columns(columns);
  // The result's text, or the refusal (fixed_base refuses the zero open).
  const auto outcome = [&](const auto& candles, const BacktestConfig& cfg) {
    std::string text;
    const std::string refused =
        testing::refusal([&] { text = write_json(to_json(run_backtest(candles, cfg, longs, shorts))); });
    return text.empty() ? refused : text;
  };
  each_setting([&](const std::string& label, const BacktestConfig& cfg) {
    EXPECT_EQ(outcome(columns, cfg), outcome(rows, cfg)) << label;
  });
}

// Over several of the loop's blocks of bars, columns that pass the column check
// in the first blocks and fail it in the last (a -0 open) stop there and run as
// rows; zero prices sit on both sides of the block edges. Every setting gives
// the rows' text or refusal.
TEST(SignalRunsGolden, LongColumnsGiveTheRowsResults) {
  constexpr std::size_t LONG_BARS = 4500;
  Draw draw(SEED + 1);
  const std::vector<Candle> candles = random_candles(draw, LONG_BARS);
  const SignalList longs = random_signals(draw, LONG_BARS, 0.06);
  const SignalList shorts = random_signals(draw, LONG_BARS, 0.06);
  CandleColumns passing;
  for (const Candle& c : candles) passing.push_back(c.time, c.open, c.high, c.low, c.close, c.volume);
  for (const std::size_t i : {std::size_t{2047}, std::size_t{2048}, std::size_t{4095}, std::size_t{4096}}) {
    passing.close[i] = 0.0;
    passing.low[i] = 0.0;
  }
  passing.high[2048] = 0.0;
  CandleColumns failing_late = passing;
  failing_late.open[4400] = -0.0;
  const auto outcome = [&](const auto& input, const BacktestConfig& cfg) {
    std::string text;
    const std::string refused =
        testing::refusal([&] { text = write_json(to_json(run_backtest(input, cfg, longs, shorts))); });
    return text.empty() ? refused : text;
  };
  const std::vector<Candle> passing_rows = candles_from_columns(passing);
  const std::vector<Candle> failing_rows = candles_from_columns(failing_late);
  std::size_t k = 0;
  each_setting([&](const std::string& label, const BacktestConfig& cfg) {
    // Every fourth setting keeps the test quick under the sanitizers.
    if (k++ % 4 != 0) return;
    EXPECT_EQ(outcome(passing, cfg), outcome(passing_rows, cfg)) << label;
    EXPECT_EQ(outcome(failing_late, cfg), outcome(failing_rows, cfg)) << label;
  });
}

}  // namespace
}  // namespace vexlo::backtest
