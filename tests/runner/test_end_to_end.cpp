// One backtest request end to end: candles saved in a temporary data folder,
// the run in a real worker process, the enriched result saved and indexed.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/server/state_db.h"
#include "market/candle_store.h"
#include "runner/runner.h"
#include "runner_support.h"
#include "worker/host/host.h"

namespace vexlo::runner {
namespace {

namespace fs = std::filesystem;

// Compared with the whole error text, so the Oxle test skips only on this exact wording; any other
// error fails it.
constexpr std::string_view OXLE_UNAVAILABLE = "Oxle backtests are not available in this build of the worker.";

// Prepares a runner whose data folder already holds 400 hourly candles, so that a test only has to
// run a strategy and pass the result to save_and_read_back.
class RunnerEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Names the worker executable before a test asks for a run, since the backtests here go
    // through a real process.
    worker::configure_worker_host({.executable = VEXLO_WORKER_EXECUTABLE, .grace_seconds = 0.05,
                                   .terminate_seconds = 0.2, .kill_seconds = 0.5, .join_seconds = 1.0});
    runner_.emplace(fixture_.make());
    const Json rows = testing::hourly_candles(400);
    std::vector<market::Candle> candles;
    for (const Json& row : rows) {
      candles.push_back({.time = row["time"].get<std::int64_t>(), .open = row["open"].get<double>(),
                         .high = row["high"].get<double>(), .low = row["low"].get<double>(),
                         .close = row["close"].get<double>(), .volume = row["volume"].get<double>(),
                         .provider_high = std::nullopt, .provider_low = std::nullopt});
    }
    // Saved under the runner's own data_dir, and under the same exchange, symbol and bar that
    // params_for requests; if either differed, the run would not find these candles.
    market::CandleStore(runner_->settings().data_dir).save_candles("okx", "BTC-USDT", "1H", candles);
  }

  static Json params_for(const Json& strategy) {
    return Json{{"exchange", "okx"}, {"symbol", "BTC-USDT"}, {"bar", "1H"}, {"market", "futures"},
                {"strategy", strategy}, {"config", Json{{"initialCapital", 10000}, {"commissionPct", 0.1}}}};
  }

  // Saves the run as a single-run document and checks the file and its index row.
  void save_and_read_back(const Json& result, const std::string& filename) {
    Json document{{"kind", "single"}, {"result", result}};
    EXPECT_EQ(runner_->save_result_output(document, filename), filename);
    std::ifstream in(runner_->results_dir() / filename, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const Json saved = parse_json(text);
    EXPECT_EQ(saved["result"], result);
    EXPECT_EQ(saved["file"], filename);
    // The flag makes a missing row a failure: without it, a list with no row for this file would
    // pass the loop unchecked.
    bool indexed = false;
    for (const Json& row : runner_->state_db().list_results()) {
      if (row["file"] != filename) continue;
      indexed = true;
      EXPECT_EQ(row["kind"], "single");
      EXPECT_EQ(row["exchange"], "okx");
      EXPECT_EQ(row["bar"], "1H");
    }
    EXPECT_TRUE(indexed);
  }

  // Declared before runner_ and so destroyed after it: the runner's services hold a pointer to
  // this fixture for the clock, the errors and the desktop marker.
  testing::RunnerFixture fixture_;
  std::optional<Runner> runner_;
};

TEST_F(RunnerEndToEnd, EmaCrossRunInAWorkerProcessIsSavedAndIndexed) {
  // Takes effect although the runner already exists, because its clock reads now at each call. The
  // last candle opens 399 hours after the first, so at 10,000 hours all 400 have closed.
  fixture_.now = testing::FIRST_CANDLE_MS + 10'000 * testing::HOUR_MS;
  const Json result =
      runner_->run_single_backtest(params_for(Json{{"type", "ema_cross"}, {"fast", 5}, {"slow", 21}}));
  // A failed run comes back as a result with an "error" member, so this stops the test before it
  // reads members such a result may lack.
  ASSERT_FALSE(result.contains("error")) << result["error"];
  EXPECT_EQ(result["candleCount"], 400);
  EXPECT_GT(result["tradesCount"].get<std::int64_t>(), 0);
  EXPECT_EQ(result["strategy"]["type"], "ema_cross");
  EXPECT_EQ(result["provenance"]["dataCoverage"]["count"], 400);
  EXPECT_TRUE(fixture_.errors.empty());
  save_and_read_back(result, "single_ema.json");
}

TEST_F(RunnerEndToEnd, OxleRunInAWorkerProcessIsSavedAndIndexed) {
  const Json strategy{{"type", "oxle_v1"},
                      {"code", "script(name='S', kind=strategy)\nbar:\nfast = ema(close, 5)\n"
                               "trade(when=fast > close, enter=long, size=pct(10))\n"}};
  const Json result = runner_->run_single_backtest(params_for(strategy));
  // Tested before the assertion below, which would otherwise fail in a build whose worker has no
  // Oxle driver.
  if (result.contains("error") && result["error"] == OXLE_UNAVAILABLE) {
    GTEST_SKIP() << "the worker executable has no Oxle backtest driver in this build";
  }
  ASSERT_FALSE(result.contains("error")) << result["error"];
  EXPECT_EQ(result["strategy"]["type"], "oxle_v1");
  EXPECT_EQ(result["candleCount"], 400);
  save_and_read_back(result, "single_oxle.json");
}

}  // namespace
}  // namespace vexlo::runner
