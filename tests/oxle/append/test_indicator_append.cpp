// The indicator append cache: appended results against full evaluations, the
// plan's admission rules and the cases in which it must reconstruct.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "append_fixtures.h"
#include "oxle/append/indicator_append.h"
#include "oxle/core/budget.h"
#include "oxle/evaluate_oxle.h"
#include "oxle/parse_oxle.h"
#include "oxle/placeholder_services.h"

namespace vexlo::oxle {
namespace {

using append_test::expect_same_result;
using append_test::Walk;

constexpr const char* HEAD =
    "script(name='g', kind=indicator, version=2)\nparam len = int(14)\nparam k = float(2.5)\n"
    "param flag = bool(true)\n";

OxleProgram parsed(const std::string& body) {
  install_placeholder_services();
  return parse_oxle(std::string(HEAD) + body);
}

// Two streams on the chart's own clock, and the leaves that read them: their
// candle fields and their status (a boolean and a whole number among them).
constexpr const char* STREAMS = "stream s = ohlcv()\nstream u = ohlcv()\n";
const std::vector<std::string> CHART_LEAVES = {"close", "open", "high", "low", "volume", "k"};
const std::vector<std::string> STREAM_LEAVES = {"s.close", "s.open",   "u.high",      "u.low", "s.volume",
                                                "u.time",  "s.age_ms", "u.available", "s.stale", "k"};

std::string random_source(std::mt19937_64& rng, const std::vector<std::string>& names, int depth,
                          const std::vector<std::string>& leaves);

std::string random_call(std::mt19937_64& rng, const std::vector<std::string>& names, int depth,
                        const std::vector<std::string>& leaves) {
  static const std::vector<std::string> kinds = {"sma", "ema", "rma", "rsi", "atr", "ma", "wilder"};
  static const std::vector<std::string> periods = {"1", "2", "3", "5", "14", "len", "30"};
  const std::string& kind = kinds[std::uniform_int_distribution<std::size_t>(0, kinds.size() - 1)(rng)];
  const std::string& period = periods[std::uniform_int_distribution<std::size_t>(0, periods.size() - 1)(rng)];
  if (kind == "atr") return "atr(" + period + ")";
  return kind + "(" + random_source(rng, names, depth - 1, leaves) + ", " + period + ")";
}

std::string random_source(std::mt19937_64& rng, const std::vector<std::string>& names, int depth,
                          const std::vector<std::string>& leaves) {
  std::uniform_int_distribution<int> pick(0, 9);
  const int shape = pick(rng);
  if (depth <= 0 || shape < 3) {
    std::vector<std::string> pool = leaves;
    pool.insert(pool.end(), names.begin(), names.end());
    return pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(rng)];
  }
  if (shape < 6) return random_call(rng, names, depth, leaves);
  static const std::vector<std::string> ops = {"+", "-", "*", "/", ">"};
  const std::string& op = ops[std::uniform_int_distribution<std::size_t>(0, ops.size() - 1)(rng)];
  return "(" + random_source(rng, names, depth - 1, leaves) + ") " + op + " (" +
         random_source(rng, names, depth - 1, leaves) + ")";
}

// A script of one to four derives; with `streams`, it declares two chart-clock
// streams and its sources read their fields instead of the chart's (atr still
// reads the chart's own rows), and a last derive reads them outside any call.
std::string random_script(std::uint64_t seed, bool streams = false) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> names;
  const std::vector<std::string>& leaves = streams ? STREAM_LEAVES : CHART_LEAVES;
  std::string body = streams ? std::string(STREAMS) + "bar:\n" : std::string("bar:\n");
  const int count = std::uniform_int_distribution<int>(1, 4)(rng);
  for (int d = 0; d < count; ++d) {
    const std::string name = "v" + std::to_string(d);
    body += name + " = " + random_call(rng, names, 3, leaves) + "\n";
    names.push_back(name);
  }
  if (streams) body += "w = (u.close - s.low) * u.available + s.age_ms + " + names.back() + "\n";
  return body;
}

TEST(IndicatorAppend, GeneratedScriptsPlanNestedCalls) {
  // The generator reaches nested calls and several derives.
  std::size_t nested = 0;
  for (const bool streams : {false, true}) {
    for (std::uint64_t seed = 1; seed <= 7; ++seed) {
      const auto plan = indicator_plan(parsed(random_script(seed, streams)));
      ASSERT_TRUE(plan.has_value()) << random_script(seed, streams);
      if (plan->calls.size() > plan->assignments.size() + (streams ? 1 : 0)) ++nested;
    }
  }
  EXPECT_GE(nested, 4u);
}

TEST(IndicatorAppend, AppendedResultsEqualFullEvaluations) {
  struct Case {
    std::uint64_t seed;
    std::size_t bars;
    int appends;
    bool streams = false;
  };
  const std::vector<Case> cases = {{1, 1000, 5},        {2, 1000, 5},        {3, 2000, 4},        {4, 1000, 5},
                                   {5, 3000, 3},        {6, 1000, 5},        {7, 50000, 2},       {11, 1000, 5, true},
                                   {12, 1000, 5, true}, {13, 2000, 4, true}, {14, 1000, 5, true}, {15, 20000, 2, true}};
  for (const Case& c : cases) {
    const std::string text = random_script(c.seed, c.streams);
    SCOPED_TRACE(text);
    const OxleProgram program = parsed(text);
    const auto plan = indicator_plan(program);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->prefixes, c.streams ? (std::vector<std::string>{"s", "u"}) : std::vector<std::string>{});
    IndicatorAppendCache cache;
    Walk walk(c.seed);
    walk.grow(c.bars);
    expect_same_result(evaluate_oxle(program, walk.rows), cache.evaluate(program, walk.rows));
    ASSERT_EQ(cache.diagnostics().at("reason"), Value("reference-seeded"));
    std::mt19937_64 rng(c.seed * 13);
    for (int a = 0; a < c.appends; ++a) {
      const std::size_t before = walk.rows.size();
      const ValueList forming = walk.with_forming();
      expect_same_result(evaluate_oxle(program, forming), cache.evaluate(program, forming));
      EXPECT_EQ(cache.diagnostics().at("path"), Value("reconstruction"));
      EXPECT_EQ(cache.covered(), before);

      const std::size_t added = std::uniform_int_distribution<std::size_t>(1, 10)(rng);
      walk.grow(added);
      expect_same_result(evaluate_oxle(program, walk.rows), cache.evaluate(program, walk.rows));
      const auto samples = static_cast<std::int64_t>(added * plan->calls.size());
      EXPECT_EQ(cache.diagnostics(), (ValueMap{{"path", "common-indicator-append-1"},
                                               {"evaluatedBars", static_cast<std::int64_t>(added)},
                                               {"reusedBars", static_cast<std::int64_t>(before)},
                                               {"indicatorSamples", samples},
                                               {"qualified", true}}));
    }
  }
}

TEST(IndicatorAppend, RsiFiveHundredBarsThenOne) {
  const OxleProgram program = parsed("bar:\nx = rsi(close, 14)\n");
  Walk walk(21);
  walk.grow(500);
  IndicatorAppendCache cache;
  (void)cache.evaluate(program, walk.rows);
  EXPECT_EQ(cache.diagnostics(), (ValueMap{{"path", "reconstruction"},
                                           {"evaluatedBars", 500},
                                           {"qualified", true},
                                           {"reason", "reference-seeded"}}));
  walk.grow(1);
  OxleEvalResult given = cache.evaluate(program, walk.rows);
  EXPECT_EQ(cache.diagnostics().at("evaluatedBars"), Value(1));
  EXPECT_EQ(cache.diagnostics().at("reusedBars"), Value(500));
  EXPECT_EQ(cache.diagnostics().at("indicatorSamples"), Value(1));
  // What the caller was given is its own: writing it changes no later result.
  for (SeriesColumn& s : given.series) s.values.set(0, Value(-1.0));
  walk.grow(2);
  expect_same_result(evaluate_oxle(program, walk.rows), cache.evaluate(program, walk.rows));
}

// Seeding reports per call: rsi's internals every 128th bar, then each
// average from 0 and every 128th reading until its seed period of finite
// readings is complete (an sma only at 0), and the count once at the end.
TEST(IndicatorAppend, SeedingReportsItsStages) {
  using Report = std::tuple<std::string, std::int64_t, std::int64_t>;
  const OxleProgram program =
      parsed("bar:\na = rsi(close, 150)\nb = ema(sma(close, 130), 3)\nc = atr(5)\n");
  Walk walk(17);
  walk.grow(300);
  std::vector<Report> seen;
  const EvalControl record = [&](std::optional<std::string_view> stage, std::optional<std::int64_t> done,
                                 std::optional<std::int64_t> total) {
    if (stage && stage->starts_with("Seeding")) seen.emplace_back(std::string(*stage), *done, *total);
  };
  IndicatorAppendCache cache;
  (void)cache.evaluate(program, walk.rows, {}, {}, record);
  EXPECT_EQ(cache.diagnostics().at("qualified"), Value(true));
  const std::string rsi = "Seeding RSI internals";
  const std::string seed = "Seeding indicator append";
  const std::vector<Report> expected = {
      // rsi(close, 150): gains and losses, then the gain and loss averages,
      // whose 150th gain is at bar 150.
      {rsi, 0, 300}, {rsi, 128, 300}, {rsi, 256, 300},
      {seed, 0, 300}, {seed, 0, 300}, {seed, 128, 300},
      {seed, 0, 300}, {seed, 0, 300}, {seed, 128, 300},
      // sma(close, 130)
      {seed, 0, 300},
      // ema over the sma, first finite at bar 129: seeded at bar 131.
      {seed, 0, 300}, {seed, 0, 300}, {seed, 128, 300},
      // atr(5): a true range from bar 0.
      {seed, 0, 300}, {seed, 0, 300},
      {seed, 300, 300}};
  EXPECT_EQ(seen, expected);

  // What the control raises during seeding ends the evaluation.
  const EvalControl cancel = [&](std::optional<std::string_view> stage, std::optional<std::int64_t> done,
                                 std::optional<std::int64_t>) {
    if (stage == rsi && done == 128) throw OxleError("cancelled");
  };
  IndicatorAppendCache cancelled;
  EXPECT_THROW((void)cancelled.evaluate(program, walk.rows, {}, {}, cancel), OxleError);
  EXPECT_EQ(cancelled.covered(), 0u);
}

TEST(IndicatorAppend, RsiWithoutLossesIsOneHundred) {
  IndicatorState rsi(IndicatorKind::Rsi, 3);
  std::optional<double> out;
  for (double v : {1.0, 2.0, 3.0, 3.0, 4.0, 5.0}) out = rsi.push(v);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, 100.0);
  // A fall after the seed brings it below.
  out = rsi.push(1.0);
  ASSERT_TRUE(out.has_value());
  EXPECT_LT(*out, 100.0);
}

TEST(IndicatorAppend, EmaRestartsAfterAGap) {
  Average ema(AverageKind::Ema, 2);
  EXPECT_FALSE(ema.push(1.0));
  EXPECT_EQ(ema.push(3.0), 2.0);
  EXPECT_FALSE(ema.push(std::nullopt));
  EXPECT_EQ(ema.push(7.0), 7.0);
}

TEST(IndicatorAppend, PlanAdmission) {
  const auto qualifies = [](const std::string& body, const Value& inputs = {}) {
    return indicator_plan(parsed("bar:\n" + body), inputs).has_value();
  };
  EXPECT_TRUE(qualifies("x = ma(close, 3) + wilder(open, len)\n"));
  const auto plan = indicator_plan(parsed("bar:\nx = ma(wilder(close, 2), 3)\n"));
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->calls.size(), 2u);
  EXPECT_EQ(plan->calls[0].kind, IndicatorKind::Rma);  // inner first
  EXPECT_EQ(plan->calls[1].kind, IndicatorKind::Sma);

  EXPECT_FALSE(qualifies("x = sma(close, flag)\n"));
  EXPECT_FALSE(qualifies("x = sma(close, k)\n"));  // 2.5
  EXPECT_FALSE(qualifies("x = sma(close, 10001)\n"));
  EXPECT_TRUE(qualifies("x = sma(close, 10000)\n"));
  EXPECT_FALSE(qualifies("x = sma(close, len)\n", Value(ValueMap{{"len", 10001}})));
  EXPECT_FALSE(qualifies("x = stdev(close, 3)\n"));
  EXPECT_FALSE(qualifies("x = sma(close, 3)\ny = x\nx = 2\n"));

  std::string many = "x = 0";
  for (int i = 0; i < 32; ++i) many += " + atr(2)";
  EXPECT_TRUE(qualifies(many + "\n"));
  EXPECT_FALSE(qualifies(many + " + atr(3)\n"));
}

TEST(IndicatorAppend, StreamAdmission) {
  const auto plan_of = [](const std::string& streams, const std::string& body) {
    install_placeholder_services();
    return indicator_plan(parse_oxle_unvalidated(std::string(HEAD) + streams + "bar:\n" + body));
  };
  const auto plan = plan_of("stream s = ohlcv()\nstream u = ohlcv()\n", "x = sma(u.close, 3) - s.age_ms\n");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->prefixes, (std::vector<std::string>{"s", "u"}));

  // Any selector leaves the stream to a full evaluation, which fetches,
  // resamples or aligns it.
  for (const std::string selector : {"exchange='ex1'", "symbol='BTC/USDT'", "market='spot'", "timeframe='5m'",
                                     "Timeframe_MS=300000", "timeframe=tf", "exchange=venue"}) {
    SCOPED_TRACE(selector);
    EXPECT_FALSE(plan_of("stream s = ohlcv(" + selector + ")\n", "x = sma(close, 3)\n"));
  }
  // The stream's names are reserved, and names of undeclared streams unknown.
  for (const std::string body : {"s = close\n", "x = ema(t.close, 3)\n", "x = s.bid\n"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(plan_of("stream s = ohlcv()\n", body));
  }
  EXPECT_TRUE(plan_of("stream s = ohlcv()\n", "x = s.available\ny = s.stale\nz = s.time\n"));
}

TEST(IndicatorAppend, StreamWithATimeframeReconstructs) {
  // A stream at a higher clock than the chart's is resampled by the full
  // evaluation; the cache must not fill it from the chart's rows.
  const OxleProgram program = parsed("stream s = ohlcv(timeframe='5m')\nbar:\nx = sma(s.close, 3)\n");
  Walk walk(41);
  walk.grow(300);
  IndicatorAppendCache cache;
  const ValueMap unqualified{{"path", "reconstruction"},
                             {"evaluatedBars", 300},
                             {"qualified", false},
                             {"reason", "unqualified-or-unverified-prefix"}};
  expect_same_result(evaluate_oxle(program, walk.rows), cache.evaluate(program, walk.rows));
  EXPECT_EQ(cache.diagnostics(), unqualified);
  walk.grow(1);
  expect_same_result(evaluate_oxle(program, walk.rows), cache.evaluate(program, walk.rows));
  EXPECT_EQ(cache.diagnostics().at("qualified"), Value(false));
  EXPECT_EQ(cache.covered(), 0u);
}

TEST(IndicatorAppend, AllocationBoundCountsStreams) {
  // Per bar: 1 derive + 7 candle columns + 9 x 16 streams + 32 calls = 184,
  // so 27173 bars fit the cell limit and 27174 do not; a bound without the
  // streams (40 per bar) would admit both, and a full evaluation (152 per bar)
  // runs both.
  std::string text;
  for (int i = 0; i < 16; ++i) text += "stream s" + std::to_string(i) + " = ohlcv()\n";
  text += "bar:\nx = 0";
  for (int i = 0; i < 32; ++i) text += " + atr(2)";
  const OxleProgram program = parsed(text + "\n");
  ASSERT_EQ(indicator_plan(program)->calls.size(), 32u);
  const std::size_t fit = static_cast<std::size_t>(OXLE_MAX_SERIES_CELLS / 184);
  ASSERT_EQ(fit, 27173u);
  Walk walk(51);
  walk.grow(fit);
  IndicatorAppendCache cache;
  (void)cache.evaluate(program, walk.rows);
  EXPECT_EQ(cache.diagnostics().at("qualified"), Value(true));
  EXPECT_EQ(cache.covered(), fit);
  walk.grow(1);
  (void)cache.evaluate(program, walk.rows);
  EXPECT_EQ(cache.diagnostics().at("path"), Value("reconstruction"));
  EXPECT_EQ(cache.diagnostics().at("qualified"), Value(false));
  // Not eligible: the state stays for a later call that fits again.
  EXPECT_EQ(cache.covered(), fit);
}

class AnyTrace final : public ConditionTrace {};
class AnyProfile final : public CostProfile {
 public:
  void visit(const ExprNode*, std::int64_t) override {}
};

TEST(IndicatorAppend, ActiveTraceOrProfileReconstructs) {
  const OxleProgram program = parsed("bar:\nx = ema(close, 5)\n");
  Walk walk(31);
  walk.grow(100);
  IndicatorAppendCache cache;
  (void)cache.evaluate(program, walk.rows);
  walk.grow(1);
  const ValueMap unqualified{{"path", "reconstruction"},
                             {"evaluatedBars", 101},
                             {"qualified", false},
                             {"reason", "unqualified-or-unverified-prefix"}};
  {
    AnyTrace trace;
    TraceScope scope(&trace);
    (void)cache.evaluate(program, walk.rows);
    EXPECT_EQ(cache.diagnostics(), unqualified);
  }
  {
    AnyProfile profile;
    ProfileScope scope(&profile);
    (void)cache.evaluate(program, walk.rows);
    EXPECT_EQ(cache.diagnostics(), unqualified);
  }
  // Both left the state in place.
  EXPECT_EQ(cache.covered(), 100u);
  expect_same_result(evaluate_oxle(program, walk.rows), cache.evaluate(program, walk.rows));
  EXPECT_EQ(cache.diagnostics().at("path"), Value("common-indicator-append-1"));

  // A cancellation during the append's own bars leaves columns and states as
  // they were.
  walk.grow(4);
  const EvalControl cancel = [](std::optional<std::string_view> stage, std::optional<std::int64_t> done,
                                std::optional<std::int64_t>) {
    if (stage == "Evaluating indicator append" && done == 103) throw OxleError("cancelled");
  };
  EXPECT_THROW((void)cache.evaluate(program, walk.rows, {}, {}, cancel), OxleError);
  EXPECT_EQ(cache.covered(), 101u);
  expect_same_result(evaluate_oxle(program, walk.rows), cache.evaluate(program, walk.rows));
  EXPECT_EQ(cache.diagnostics().at("reusedBars"), Value(101));
}

// The cache keeps what it derives from a program for the program it holds; a
// program changed in place (same object, same address), a new default, new
// inputs or an equal copy elsewhere must each give the full evaluation's result,
// and only the equal copy may extend the held state.
TEST(IndicatorAppend, ChangedProgramOrInputsNeverReuseTheState) {
  const Value path_append("common-indicator-append-1");
  const Value path_reconstruct("reconstruction");
  OxleProgram program = parsed("bar:\nx = ema(close, len)\ny = x - sma(close, 3)\n");
  const OxleProgram other = parsed("bar:\nx = rma(close, len)\ny = x - sma(close, 3)\n");
  Walk walk(31);
  walk.grow(200);
  IndicatorAppendCache cache;
  const auto step = [&](const OxleProgram& p, const Value& inputs, const Value& path) {
    walk.grow(2);
    OxleEvalOptions options;
    options.inputs_override = inputs;
    expect_same_result(evaluate_oxle(p, walk.rows, options), cache.evaluate(p, walk.rows, inputs));
    EXPECT_EQ(cache.diagnostics().at("path"), path);
  };
  (void)cache.evaluate(program, walk.rows);
  step(program, {}, path_append);
  // An equal copy at another address keeps the state.
  const OxleProgram copy = program;
  step(copy, {}, path_append);

  program.derive[0].expr = other.derive[0].expr;
  SCOPED_TRACE("in place: another expression");
  step(program, {}, path_reconstruct);
  step(program, {}, path_append);

  program.inputs = program.inputs.with("len", Value(std::int64_t{5}));
  SCOPED_TRACE("in place: another default");
  step(program, {}, path_reconstruct);
  step(program, {}, path_append);

  SCOPED_TRACE("inputs");
  step(program, Value(ValueMap{{"len", 9}}), path_reconstruct);
  step(program, Value(ValueMap{{"len", 9}}), path_append);
  step(program, Value(ValueMap{{"len", 10}}), path_reconstruct);
  // Inputs the program refuses are refused on the append path too.
  walk.grow(1);
  EXPECT_THROW((void)cache.evaluate(program, walk.rows, Value(ValueMap{{"len", "x"}})), OxleError);
  step(program, Value(ValueMap{{"len", 10}}), path_append);
}

// The lent result equals the full evaluation, and unchanged_bars() vouches
// only for bars whose entries the previous call returned: after a call that
// returned something other than the state (a forming bar, a failed call) it
// vouches for none.
TEST(IndicatorAppend, LentResultsAndTheBarsTheyKeep) {
  const OxleProgram program = parsed("bar:\nx = rsi(close, 5)\ny = atr(3) + ema(close, 4)\n");
  Walk walk(41);
  walk.grow(60);
  IndicatorAppendCache cache;
  const auto lent_step = [&](std::size_t added) {
    walk.grow(added);
    const OxleEvalResult& lent = cache.evaluate_lent(program, walk.rows);
    expect_same_result(evaluate_oxle(program, walk.rows), lent);
    return cache.unchanged_bars();
  };
  EXPECT_EQ(lent_step(0), 0u);  // reconstruction
  EXPECT_EQ(cache.calls(), 1u);
  EXPECT_EQ(lent_step(1), 60u);
  EXPECT_EQ(lent_step(3), 61u);
  EXPECT_EQ(lent_step(0), 64u);

  // A forming bar is evaluated afresh; the append after it vouches for nothing.
  const ValueList forming = walk.with_forming();
  expect_same_result(evaluate_oxle(program, forming), cache.evaluate_lent(program, forming));
  EXPECT_EQ(cache.unchanged_bars(), 0u);
  EXPECT_EQ(lent_step(1), 0u);
  EXPECT_EQ(cache.diagnostics().at("path"), Value("common-indicator-append-1"));
  EXPECT_EQ(lent_step(1), 65u);

  // So does the append after a failed one.
  walk.grow(2);
  const EvalControl cancel = [](std::optional<std::string_view> stage, std::optional<std::int64_t>,
                                std::optional<std::int64_t>) {
    if (stage == "Evaluating indicator append") throw OxleError("cancelled");
  };
  EXPECT_THROW((void)cache.evaluate_lent(program, walk.rows, {}, {}, cancel), OxleError);
  const std::uint64_t calls = cache.calls();
  EXPECT_EQ(lent_step(0), 0u);
  EXPECT_EQ(cache.calls(), calls + 1);

  // What evaluate() gives is the caller's own, even right after a lent result.
  walk.grow(1);
  OxleEvalResult own = cache.evaluate(program, walk.rows);
  const OxleEvalResult expected = evaluate_oxle(program, walk.rows);
  walk.grow(5);
  (void)cache.evaluate_lent(program, walk.rows);
  expect_same_result(expected, own);
}

}  // namespace
}  // namespace vexlo::oxle
