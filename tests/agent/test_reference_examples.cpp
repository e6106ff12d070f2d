// The example script of every function entry of the shipped language
// reference: present, a complete script of the entry's language version that
// compiles without warnings, evaluates to a value over a small fixture and,
// for a strategy, backtests with trades; and a real call of the function in
// the parsed program, not a mention.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "agent/jobs/backtest_worker.h"
#include "agent/reference/reference.h"
#include "common/text.h"
#include "oxle/check/documentation.h"
#include "oxle/compile_contract.h"
#include "oxle/evaluate_oxle.h"
#include "oxle/parse_oxle.h"
#include "oxle/placeholder_services.h"
#include "oxle/syntax/program_walk.h"
#include "research/alerts/definitions.h"
#include "shipped_reference.h"
#include "walk_candles.h"
#include "worker/engine/oxle_engine.h"

namespace vexlo::agent {
namespace {

using testing::shipped;

// Whether some expression of the program calls `name`: its statements, rules,
// panels and calc bodies, as the parser filed them.
bool calls(const oxle::OxleProgram& program, const std::string& name) {
  bool found = false;
  oxle::for_each_expr(program, [&](const oxle::ExprPtr& root) {
    found = found || oxle::expr_any_call(root.get(), [&](const oxle::ExprCall& c) { return text::to_lower(c.name) == name; });
  });
  return found;
}

TEST(ReferenceExamples, ACallIsFoundWhereTheParserFiledItAndAMentionIsNot) {
  oxle::install_placeholder_services();
  const std::string head = "script(name='sma', version=2)\n";
  struct Case {
    const char* what;
    std::string code;
    bool calls_sma;
  };
  const Case cases[] = {
      {"a calculation", head + "bar:\nx = sma(close, 3)\ndraw(type=line, series=x)\n", true},
      {"inside a draw", head + "bar:\ndraw(type=line, series=sma(close, 3))\n", true},
      {"a calc body", head + "calc f(a):\n  return sma(a, 3)\nbar:\nx = f(close)\ndraw(type=line, series=x)\n", true},
      {"a panel row", head + "panel p:\n  metric m = sma(close, 3)\nbar:\nx = close\ndraw(type=line, series=x)\n", true},
      {"a trade condition", "script(name='S', kind=strategy, version=2)\nbar:\ntrade(when=close > sma(close, 3), enter=long)\n",
       true},
      {"the name and a comment only", "// sma\n" + head + "bar:\nx = ema(close, 3)\ndraw(type=line, series=x, title='sma')\n",
       false},
      {"a longer name", head + "bar:\nsma_fast = ema(close, 3)\ndraw(type=line, series=sma_fast)\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(calls(oxle::parse_oxle(c.code), "sma"), c.calls_sma) << c.what;
}

// Sixteen days of hourly candles from Monday 2024-01-01 UTC, with a volume
// that varies, so that calendar, session, daily-reset and volume functions
// all have something to show.
oxle::ValueList fixture() {
  oxle::ValueList rows = testing::walk_candles(400, 11);
  constexpr std::int64_t START = 1704067200000;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i] = oxle::Value(rows[i]
                              .as_map()
                              .with("time", oxle::Value(START + static_cast<std::int64_t>(i) * 3600000))
                              .with("volume", oxle::Value(10.0 + static_cast<double>((i * 7) % 13))));
  }
  return rows;
}

// Whether a series the example assigns from a call of `name` has a value on
// some bar; true when no named assignment holds the call (a rule, a panel row
// or a calc body does).
bool call_shows_a_value(const oxle::OxleProgram& program, const oxle::OxleEvalResult& result, const std::string& name) {
  bool assigned = false;
  for (const oxle::OxleAssignment& a : program.derive) {
    if (a.names.empty() || !oxle::expr_any_call(a.expr.get(), [&](const oxle::ExprCall& c) {
          return text::to_lower(c.name) == name;
        }))
      continue;
    assigned = true;
    for (const std::string& n : a.names) {
      const oxle::SeriesColumn* series = oxle::find_series(result, n);
      if (!series) continue;
      for (std::size_t i = 0; i < series->values.size(); ++i)
        if (!series->values.is_missing(i)) return true;
    }
  }
  return !assigned;
}

TEST(ReferenceExamples, EveryFunctionEntryHasAnExampleThatCompilesRunsAndCallsIt) {
  oxle::install_placeholder_services();
  const oxle::ValueList candles = fixture();
  Json rows = Json::array();
  for (const auto& row : candles) rows.push_back(oxle::value_to_json(row));

  const Json& entries = shipped()["entries"];
  ASSERT_EQ(entries.size(), shipped()["functions"].get<std::size_t>());
  std::size_t strategies = 0;
  for (const Json& entry : entries) {
    const std::string name = entry["id"];
    ASSERT_TRUE(entry.contains("example") && entry["example"].is_string()) << name << " has no example";
    const std::string code = entry["example"];
    // A version-1 helper's example is a version-1 script; every other is version 2.
    const std::string version = entry.contains("versions") && entry["versions"] == Json::array({"1"}) ? "1" : "2";
    try {
      const oxle::OxleProgram program = oxle::parse_oxle(code);
      EXPECT_EQ(program.version, version) << name;
      EXPECT_TRUE(calls(program, name)) << name << "'s example never calls it";
      const Json contract = oxle::compile_payload(
          Json{{"code", code}, {"libraries", Json::object()}, {"includeInspection", false}},
          {.alerts = research::alert_capabilities()});
      // A version-1 script is always told of its legacy semantics, and of nothing else.
      for (const Json& warning : contract["warnings"])
        EXPECT_TRUE(version == "1" && warning.get<std::string>().starts_with("Legacy Oxle semantics")) << name << ": " << warning;
      const oxle::OxleEvalResult result = oxle::evaluate_oxle(program, candles);
      // Account values exist only in a backtest.
      if (!name.starts_with("position_")) {
        EXPECT_TRUE(call_shows_a_value(program, result, name)) << name << "'s example shows nothing over the fixture";
      }
      if (program.kind == "strategy") {
        ++strategies;
        const Json answer = agent_backtest_answer(Json{{"source", {{"code", code}}},
                                                       {"candles", rows},
                                                       {"timeframeMs", 3600000},
                                                       {"inputs", Json::object()},
                                                       {"initialCapital", 10000.0},
                                                       {"commissionPct", 0.05},
                                                       {"slippagePct", 0.0}},
                                                  worker::oxle_driver_engines());
        EXPECT_FALSE(answer["result"]["trades"].empty()) << name << " never trades: " << answer.dump().substr(0, 400);
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << name << ": " << e.what() << "\n" << code;
    }
  }
  EXPECT_GT(strategies, 10u);
}

}  // namespace
}  // namespace vexlo::agent
