// The registry builtins (colour, label text, research indicators), the
// pivot-levels strategy builtin and the kq builtins, evaluated through the real
// evaluator over small candle sets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "evaluator_fixture.h"
#include "common/errors.h"
#include "oxle/builtins/indicators.h"
#include "oxle/eval/core/builtin_call.h"
#include "oxle/core/budget.h"
#include "oxle/core/coercions.h"
#include "oxle/syntax/program.h"
#include "oxle/values/color.h"

namespace vexlo::oxle {
namespace {

using testing::col;
using testing::error_of;
using testing::Eval;
using testing::NaN;
using testing::none;

// The rule table serves every row of the builtin table, each from the family
// the row names (the table refuses anything else when it is built).
TEST(BuiltinRegistry, EveryRowHasARule) {
  const BuiltinRegistry& registry = builtin_registry();
  for (std::size_t i = 0; i < BUILTIN_COUNT; ++i) {
    const auto id = static_cast<BuiltinId>(i);
    EXPECT_NE(registry.find(id), nullptr) << builtin_name(id);
  }
  BuiltinRegistry outside;
  // A registry made outside the table build registers as its first family
  // (conditional) alone: a moving average is refused there.
  EXPECT_THROW(outside.add(BuiltinId::Sma, BuiltinRule{}), RuntimeFailure);
}

// `n` bars of a swinging market: a slow sine with a faster ripple, one-minute
// bars, every value finite.
Eval candles(std::size_t n) {
  std::vector<double> t(n), o(n), h(n), l(n), c(n), v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(i);
    const double mid = 100.0 + 10.0 * std::sin(x / 15.0) + 2.0 * std::sin(x / 3.0);
    t[i] = 1.7e12 + 60000.0 * x;
    o[i] = mid - 0.4 * std::cos(x / 2.0);
    c[i] = mid + 0.4 * std::cos(x / 2.0);
    h[i] = std::max(o[i], c[i]) + 0.7;
    l[i] = std::min(o[i], c[i]) - 0.7;
    v[i] = 1000.0 + 10.0 * static_cast<double>(i % 7);
  }
  Eval e({{"time", Column::numbers(t)},
          {"open", Column::numbers(o)},
          {"high", Column::numbers(h)},
          {"low", Column::numbers(l)},
          {"close", Column::numbers(c)},
          {"volume", Column::numbers(v)},
          {"gap", Column::missing(n)}});
  return e;
}

std::size_t run_entries(const EvalContext& ctx, std::string_view tag) {
  std::size_t count = 0;
  const std::string lead = "('" + std::string(tag) + "'";
  for (const auto& [key, entry] : ctx.cache) {
    if (key.text().rfind(lead, 0) == 0) ++count;
  }
  return count;
}

// ---- Registry routing and shadowing -----------------------------------------

TEST(RegistryBuiltins, ColourAndTextCallsReachTheirCoresInAnyLetterCase) {
  Eval e({{"close", col({10, 20.125, NaN})}});
  EXPECT_EQ(e.at("COLOR_HEX(\"#ABC\")"), Value(hex_color("#aabbcc")));
  EXPECT_EQ(e.at("color_hex(\"#ABC\")"), e.at("Color_Hex(\"#abc\")"));
  EXPECT_EQ(e.at("color_rgb(142, 217, 247)"), Value(hex_color("#8ed9f7")));
  EXPECT_EQ(e.at("color_rgb(red=142, blue=247, green=217)"), Value(hex_color("#8ed9f7")));
  // A null argument gives null before any check of the others.
  EXPECT_EQ(e.at("color_mix(color_hex(\"#000\"), null, 7)"), none);
  EXPECT_EQ(e.at("format_number(close, 1)", 0), Value("10.0"));
  EXPECT_EQ(e.at("FORMAT_NUMBER(close)", 1), Value("20.12"));
  EXPECT_EQ(e.at("format_number(close)", 2), none);
  EXPECT_EQ(e.at("format_percent(0.0125)"), Value("1.25%"));
  EXPECT_EQ(e.at("format_time(0, pattern=\"iso\")"), Value("1970-01-01T00:00:00.000+00:00"));
  EXPECT_EQ(e.at("text_concat(\"a\", format_number(2, 0))"), Value("a2"));
}

TEST(RegistryBuiltins, ErrorsCarryTheBuiltinsOwnMessages) {
  Eval e({{"close", col({1, 2, 3})}});
  const std::pair<const char*, const char*> cases[] = {
      {"color_hex(1)", "color_hex requires text."},
      {"color_hex(\"#ABCD\")", "color_hex requires #RGB, #RRGGBB, #RRGGBBAA or transparent."},
      {"color_hex(\"#abc\", 1)", "color_hex received too many arguments"},
      {"color_alpha(\"#abc\", 0.5)", "color_alpha value requires a typed colour; use color_hex for text."},
      {"format_number(1, 13)", "format_number decimals must be an integer from 0 to 12."},
      {"Format_Number(1, digits=2)", "format_number got unexpected argument: digits"},
      {"linreg(close, 2.5)", "linreg period must be an integer >= 1."},
      {"percentile(close, 3, 101)", "percentile percentage must be between 0 and 100."},
      {"supertrend(0, 3)", "supertrend factor must be positive."},
      {"linreg(close, 2, offset=-1)", "linreg offset must be an integer >= 0."},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(error_of([&] { e.at(text); }), message) << text;
}

TEST(RegistryBuiltins, ColourCallsChargeTheirFlatSteps) {
  Eval e;
  // One step for the call node and one for its literal, then the colour's own.
  EXPECT_EQ(e.steps([&] { e.at("color_hex(\"#abc\")"); }), 2 + COLOR_CALL_STEPS);
}

std::shared_ptr<const OxleFunctionMap> functions_named(std::string name) {
  auto map = std::make_shared<OxleFunctionMap>();
  OxleFunction fn;
  fn.params = {"value"};
  map->emplace_back(std::move(name), std::move(fn));
  return map;
}

// A calc of a registry name takes the call over when the call's written or
// lower-cased name is the calc's name: a call Format_Number finds a calc
// format_number, a call format_number does not find a calc Format_Number. The
// calc has no return, so a call it takes over gives null.
TEST(RegistryBuiltins, ACalcOfTheNameShadowsTheRegistryByWrittenOrLowerName) {
  {
    Eval e;
    e.ctx->functions = functions_named("format_number");
    EXPECT_EQ(e.at("format_number(1.5)"), Value());
    EXPECT_EQ(e.at("Format_Number(1.5)"), Value());
  }
  {
    Eval e;
    e.ctx->functions = functions_named("Format_Number");
    EXPECT_EQ(e.at("format_number(1.5)"), Value("1.50"));
    EXPECT_EQ(e.at("Format_Number(1.5)"), Value());
  }
  {
    Eval e({{"close", col({1, 2, 3})}});
    e.ctx->functions = functions_named("obv");
    EXPECT_EQ(e.at("OBV(close)"), Value());
  }
}

// ---- Research indicators ----------------------------------------------------

TEST(RegistryIndicators, ValuesMatchTheWholeSeriesCore) {
  Eval e = candles(60);
  const Column* close = e.ctx->find_column("close");
  const Column* volume = e.ctx->find_column("volume");
  std::vector<double> c(close->view().values.begin(), close->view().values.end());
  std::vector<double> v(volume->view().values.begin(), volume->view().values.end());
  EvalBudget budget;
  const IndicatorColumns obv = calculate(Indicator::Obv, {.source = c, .volume = v}, {}, budget);
  const std::vector<Value> got = e.all("obv(close)");
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], Value(obv[0][i])) << i;
  // linreg of period 1 is its source.
  const std::vector<Value> line = e.all("linreg(close, 1)");
  for (std::size_t i = 0; i < line.size(); ++i) EXPECT_EQ(line[i], Value(c[i]));
}

TEST(RegistryIndicators, SeveralOutputsAreTuplesAndOneEntryServesEqualCalls) {
  Eval e = candles(40);
  const Value st = e.at("supertrend(3, 10)", 30);
  const ValueList* items = tuple_items(st);
  ASSERT_NE(items, nullptr);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_TRUE((*items)[1] == Value(1.0) || (*items)[1] == Value(-1.0));
  EXPECT_EQ(e.at("supertrend(3, 10)", 5), make_tuple_value({none, none}));
  // Candle-only arguments live in the stable cache; equal parameters, however
  // written, share the entry.
  const Value first = e.at("percentile(close, 4, 50)", 20);
  const std::size_t stable_after_first = e.ctx->stable_cache->size();
  EXPECT_EQ(first, e.at("PERCENTILE(percentage=50, period=4.0, source=close)", 20));
  EXPECT_EQ(e.ctx->stable_cache->size(), stable_after_first);
  EXPECT_EQ(run_entries(*e.ctx, INDICATOR_CACHE_TAG), 0u);
  // stoch reads its own high and low: swapping them is a different entry.
  const Value straight = e.at("stoch(close, high, low, 5)", 20);
  const Value swapped = e.at("stoch(close, low, high, 5)", 20);
  EXPECT_NE(straight, swapped);
}

// ---- Pivot-levels strategy builtin ------------------------------------------

TEST(FulcrumBuiltin, DefaultsEqualExplicitValuesAndShareOneEngineRun) {
  Eval e = candles(700);
  const std::vector<Value> bare = e.all("fulcrum_signal_v1()");
  EXPECT_EQ(run_entries(*e.ctx, "fulcrum"), 1u);
  const std::vector<Value> explicit_defaults =
      e.all("fulcrum_signal_v1(\"structure\", 5.0, 1, 0, 4, 0.05, false, 0)");
  EXPECT_EQ(bare, explicit_defaults);
  EXPECT_EQ(run_entries(*e.ctx, "fulcrum"), 1u);
  // A non-text or empty det_mode is "structure"; a missing number its default.
  EXPECT_EQ(e.all("fulcrum_signal_v1(det_mode=\"\", pivot_len=null, stop_when_up=gap)"), bare);
  EXPECT_EQ(e.all("fulcrum_signal_v1(3)"), bare);
  EXPECT_EQ(run_entries(*e.ctx, "fulcrum"), 1u);
  bool any_entry = false;
  for (const Value& v : bare) {
    ASSERT_TRUE(v == Value(std::int64_t{0}) || v == Value(std::int64_t{1}) || v == Value(std::int64_t{-1}));
    any_entry = any_entry || v != Value(std::int64_t{0});
  }
  EXPECT_TRUE(any_entry);
}

TEST(FulcrumBuiltin, ParametersAreReadAtBarZero) {
  Eval e = candles(700);
  // 7 at bar 0 (no previous close), 9 at every later bar.
  const char* varying = "7 + 2 * (prev(close) != null)";
  ASSERT_EQ(_to_number(e.at(varying, 0)), 7.0);
  ASSERT_EQ(_to_number(e.at(varying, 5)), 9.0);
  const std::vector<Value> seven = e.all("fulcrum_signal_v1(\"structure\", 7.0)");
  EXPECT_EQ(e.all(std::string("fulcrum_signal_v1(pivot_len=") + varying + ")"), seven);
  EXPECT_EQ(run_entries(*e.ctx, "fulcrum"), 1u);
  e.all("fulcrum_signal_v1(\"structure\", 9)");
  EXPECT_EQ(run_entries(*e.ctx, "fulcrum"), 2u);
}

TEST(FulcrumBuiltin, BindingErrorsAndAbsentColumns) {
  Eval e = candles(50);
  EXPECT_EQ(error_of([&] { e.at("fulcrum_signal_v1(\"structure\", 5, 1, 0, 4, 0.05, false, 0, 1)"); }),
            "fulcrum_signal_v1 received too many arguments");
  EXPECT_EQ(error_of([&] { e.at("Fulcrum_Signal_V1(pivot=5)"); }),
            "fulcrum_signal_v1 got unexpected argument: pivot");
  EXPECT_EQ(error_of([&] { e.at("fulcrum_signal_v1(\"pivot\", 5, pivot_len=5)"); }),
            "fulcrum_signal_v1 argument already set: pivot_len");
  // No candles at all: every bar selects nothing.
  Eval bare({{"x", col({1, 2, 3, 4})}});
  for (const Value& v : bare.all("fulcrum_signal_v1()")) EXPECT_EQ(v, Value(std::int64_t{0}));
}

// ---- kq builtins --------------------------------------------------------------

TEST(KqBuiltins, ArityAndBindingMessages) {
  Eval e = candles(30);
  const std::pair<const char*, const char*> cases[] = {
      {"KQ_Trail(14)", "kq_trail requires 2 arguments"},
      {"kq_fib2(14)", "kq_fib2 requires 2 arguments"},
      {"kq_ex(14, 3, 1)", "kq_ex received too many arguments"},
      {"kq_score(14, 3, 20, 10)", "kq_score requires 5 arguments"},
      {"KQ_SCORE(14, 3, 20, 10, 3, 1)", "kq_score received too many arguments"},
      {"kq_signal(1, 0, 5, 5)", "kq_signal requires 5 arguments"},
      {"kq_signal(1, 0, 5, 5, 3, bars=2)", "kq_signal got unexpected argument: bars"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(error_of([&] { e.at(text); }), message) << text;
}

TEST(KqBuiltins, TheEightReadersAndTheScoreShareOneTrendEntry) {
  Eval e = candles(120);
  const std::vector<Value> trail = e.all("kq_trail(14, 3)");
  EXPECT_EQ(run_entries(*e.ctx, "kq_trend"), 1u);
  EXPECT_EQ(e.all("kq_trail(14.6, 3)"), trail);
  EXPECT_EQ(e.all("kq_trail(stop_mult=3, stop_len=14)"), trail);
  for (const char* reader : {"kq_fib1", "kq_fib2", "kq_fib3", "kq_dir", "kq_bull_flip", "kq_bear_flip", "kq_ex"}) {
    e.all(std::string(reader) + "(14, 3)");
  }
  e.all("kq_score(14, 3, 20, 10, 3)");
  EXPECT_EQ(run_entries(*e.ctx, "kq_trend"), 1u);
  EXPECT_EQ(run_entries(*e.ctx, "kq_score"), 1u);
  // A different length is its own trend.
  e.all("kq_trail(15, 3)");
  EXPECT_EQ(run_entries(*e.ctx, "kq_trend"), 2u);

  EXPECT_TRUE(trail.back().is_double());
  const Value dir = e.at("kq_dir(14, 3)", 100);
  EXPECT_TRUE(dir == Value(std::int64_t{1}) || dir == Value(std::int64_t{-1}));
  EXPECT_TRUE(e.at("kq_bull_flip(14, 3)", 100).is_bool());
  const std::optional<double> score = _to_number(e.at("kq_score(14, 3, 20, 10, 3)", 100));
  ASSERT_TRUE(score);
  EXPECT_GE(*score, 1.0);
  EXPECT_LE(*score, 10.0);
}

// The trend the score computes for itself counts against the cache-cell limit
// beside the score's own column.
TEST(KqBuiltins, TheScoresOwnTrendCountsTowardTheCachedCells) {
  Eval e = candles(50);
  e.at("kq_score(14, 3, 20, 10, 3)");
  EXPECT_EQ(e.ctx->budget->series_cells(), 9 * 50);
  e.at("kq_fib1(14, 3)");
  EXPECT_EQ(e.ctx->budget->series_cells(), 9 * 50);
}

TEST(KqBuiltins, MissingParametersGiveTheKernelsDefaultsNotNull) {
  Eval e = candles(40);
  const std::pair<const char*, Value> cases[] = {
      {"kq_dir(gap, 3)", Value(std::int64_t{1})},
      {"kq_bull_flip(gap, 3)", Value(false)},
      {"kq_bear_flip(14, gap)", Value(false)},
      {"kq_trail(gap, 3)", none},
      {"kq_ex(14, null)", none},
      {"kq_score(14, 3, gap, 10, 3)", none},
      {"kq_signal(close > open, close < open, kq_score(14, 3, 20, 10, 3), gap, 3)", Value(std::int64_t{0})},
  };
  for (const auto& [text, expected] : cases) {
    for (const std::int64_t bar : {0, 20, 39}) EXPECT_EQ(e.at(text, bar), expected) << text << " @" << bar;
  }
}

TEST(KqBuiltins, SignalEvaluatesItsConditionsOnceAndGivesOneOfThreeValues) {
  Eval e = candles(150);
  const char* text = "kq_signal(close > open, close < open, kq_score(14, 3, 20, 10, 3), 5, 3)";
  const ExprPtr node = e.parse(text);
  e.at(node, 0);
  const std::int64_t later = e.steps([&] { e.at(node, 1); });
  // After the first bar a bar costs the call, its two scalars and the lookup.
  EXPECT_LE(later, 4);
  for (std::int64_t i = 0; i < e.ctx->length; ++i) {
    const Value v = e.at(node, i);
    EXPECT_TRUE(v == Value(std::int64_t{0}) || v == Value(std::int64_t{1}) || v == Value(std::int64_t{-1}));
  }
  EXPECT_EQ(run_entries(*e.ctx, "kq_signal"), 1u);
}

}  // namespace
}  // namespace vexlo::oxle
