// Whole result and meta records of small Oxle runs, key order included,
// compared with a committed golden (data/oxle_results_golden.json): a
// finalised run closing at the end, the same run as a checkpoint, a research
// window, and the exact arithmetic profile's section. Regenerate only from a
// build whose results are known good:
//   VEXLO_WRITE_GOLDEN=1 build/ci/tests/backtest_tests --gtest_filter='OxleResultGolden.*'
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "backtest/oxle/run_oxle_backtest.h"
#include "oxle_fixtures.h"

namespace vexlo::backtest::oxle_driver::testing {
namespace {

const std::string GOLDEN_FILE = std::string(VEXLO_TEST_DATA_DIR) + "/oxle_results_golden.json";

// Enters at the close of bar 2 with a stop and a tag, adds protection at bar 4
// and is still open at the last bar.
const std::string HELD = R"(script(name='Held', kind=strategy, version=2)
bar:
m = sma(close, 2)
trade(when=close > m and close == 102, enter=long, stoploss=close * 0.9, tag='core')
protect(when=close == 103, side=long, stop=close * 0.95)
)";

Json held_candles() {
  Json rows = Json::array();
  const double closes[] = {100, 101, 102, 101.5, 103, 104.25, 103.75, 105};
  for (std::size_t i = 0; i < std::size(closes); ++i) {
    const double c = closes[i];
    const double o = i == 0 ? c : closes[i - 1];
    rows.push_back(Json{{"time", 1'700'000'000'000 + static_cast<std::int64_t>(i) * 900'000},
                        {"open", o},
                        {"high", std::max(o, c) + 0.5},
                        {"low", std::min(o, c) - 0.5},
                        {"close", c},
                        {"volume", 10.0}});
  }
  return rows;
}

Json run_case(const Json& overrides, bool finalize, std::int64_t decision_start) {
  const Json rows = held_candles();
  const BacktestConfig cfg = config_with(overrides);
  const Json strategy = payload(HELD);
  OxleBacktestArgs args{.cfg = cfg, .strategy = strategy};
  args.finalize = finalize;
  args.decision_start_index = decision_start;
  const OxleBacktestOutcome out = run_oxle_backtest(rows, args);
  return Json{{"result", out.result}, {"meta", out.meta}};
}

Json all_cases() {
  const Json costs = {{"commission_pct", 0.1}, {"slippage_pct", 0.05}};
  Json exact = costs;
  exact["arithmetic_profile"] = "decimal-origin-rational-1";
  Json out = Json::object();
  out["finalised"] = run_case(costs, true, 0);
  out["checkpoint"] = run_case(costs, false, 0);
  out["researchWindow"] = run_case(costs, true, 2);
  out["exactProfile"] = run_case(exact, true, 0);
  return out;
}

class OxleResultGolden : public OxleDriverTest {};

TEST_F(OxleResultGolden, RecordsMatchTheCommittedGolden) {
  const Json got = all_cases();
  if (std::getenv("VEXLO_WRITE_GOLDEN") != nullptr) {
    std::ofstream(GOLDEN_FILE) << got.dump(1) << "\n";
    GTEST_SKIP() << "golden written";
  }
  std::ifstream in(GOLDEN_FILE);
  std::stringstream text;
  text << in.rdbuf();
  const Json want = parse_json(text.str());
  for (const auto& [name, record] : want.items()) {
    SCOPED_TRACE(name);
    // Dumped text: key order and number forms count.
    EXPECT_EQ(got.at(name)["result"].dump(1), record["result"].dump(1));
    EXPECT_EQ(got.at(name)["meta"].dump(1), record["meta"].dump(1));
  }
  EXPECT_EQ(got.size(), want.size());
}

}  // namespace
}  // namespace vexlo::backtest::oxle_driver::testing
