// A recorded-observation run through a small step source of the test's own
// (the workbench's replay supplies the real one): one step per observation,
// funding, the close audit and the exposure at final observations only, the
// recorded contract, and the freshness check against the last audited fill.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backtest/oxle/run_oxle_backtest.h"
#include "oxle/core/errors.h"
#include "oxle_fixtures.h"

namespace vexlo::backtest::oxle_driver::testing {
namespace {

constexpr std::int64_t BAR_MS = 60'000;

// Folds each observation into the aggregate bars: a final bar is followed by a
// new one; no validation.
class FoldingSource final : public RecordedStepSource {
 public:
  explicit FoldingSource(const RecordedRun& run) : run_(run), bars_(run.seed) {}
  std::optional<RecordedStep> next() override {
    if (next_ >= run_.observations.size()) return std::nullopt;
    const Json& obs = run_.observations[next_++];
    const double price = obs["price"].get<double>();
    const bool opens = bars_.back().value("final", true);
    if (opens) {
      bars_.push_back(Json{{"time", obs["time"].get<std::int64_t>() / BAR_MS * BAR_MS},
                           {"open", price}, {"high", price}, {"low", price}, {"close", price},
                           {"volume", obs["volume"]}, {"final", obs["final"]}});
    } else {
      Json& bar = bars_.back();
      bar["high"] = std::max(bar["high"].get<double>(), price);
      bar["low"] = std::min(bar["low"].get<double>(), price);
      bar["close"] = price;
      bar["final"] = obs["final"];
    }
    Json& bar = bars_.back();
    if (bar["final"].get<bool>()) {
      bar.erase("observedAt");
    } else {
      bar["observedAt"] = obs["observedAt"];
    }
    Json observation = obs;
    observation["time"] = obs["observedAt"];
    observation["exchangeTime"] = obs["time"];
    return RecordedStep{static_cast<std::int64_t>(bars_.size()) - 1, bar, observation, bars_};
  }

 private:
  const RecordedRun& run_;
  Json bars_;
  std::size_t next_ = 0;
};

class FoldingFactory final : public RecordedStepFactory {
 public:
  std::unique_ptr<RecordedStepSource> steps(const RecordedRun& run) const override {
    return std::make_unique<FoldingSource>(run);
  }
};

Json seed_bar(std::int64_t i, double c) {
  return Json{{"time", i * BAR_MS}, {"open", c}, {"high", c + 1}, {"low", c - 1}, {"close", c}, {"volume", 1.0},
              {"final", true}};
}

Json observation(const std::string& id, std::int64_t time, std::int64_t observed_at, double price, bool final) {
  return Json{{"id", id}, {"time", time}, {"observedAt", observed_at}, {"price", price}, {"volume", 1.0},
              {"final", final}};
}

// The candles a caller passes: the seed and the bars the observations make.
Json final_prefix(const RecordedRun& run) {
  FoldingSource source(run);
  Json bars = run.seed;
  while (std::optional<RecordedStep> step = source.next()) bars = step->bars;
  return bars;
}

class RecordedRunTest : public OxleDriverTest {
 protected:
  OxleBacktestOutcome run(const RecordedRun& recorded, const std::string& code) {
    const Json rows = final_prefix(recorded);
    const BacktestConfig cfg = config_with(Json{{"funding_rate_per_bar", 0.001}});
    const Json strategy = payload(code);
    OxleBacktestArgs args{.cfg = cfg, .strategy = strategy};
    args.recorded = recorded;
    args.audit = [this](const Json& record) { audits.push_back(record); };
    OxleRunServices services;
    services.recorded_steps = std::make_shared<FoldingFactory>();
    return run_oxle_backtest(rows, args, services);
  }
  std::vector<Json> audits;
};

const std::string ENTER_AT_101 = R"(script(name='R', kind=strategy, version=2)
bar:
trade(when=close == 101, enter=long)
)";

TEST_F(RecordedRunTest, OneStepPerObservationFinalOnesBookTheBar) {
  RecordedRun recorded;
  recorded.seed = Json::array({seed_bar(0, 100), seed_bar(1, 100)});
  recorded.observations = Json::array({observation("a", 2 * BAR_MS + 10, 2 * BAR_MS + 20, 101, false),
                                       observation("b", 2 * BAR_MS + 30, 2 * BAR_MS + 40, 102, false),
                                       observation("c", 2 * BAR_MS + 50, 3 * BAR_MS + 5, 103, true),
                                       observation("d", 3 * BAR_MS + 10, 4 * BAR_MS + 1, 104, true)});
  recorded.interval_ms = BAR_MS;
  const OxleBacktestOutcome out = run(recorded, ENTER_AT_101);
  const Json& result = out.result;

  // Decided at "a", filled at the next observation's price.
  ASSERT_EQ(result["trades"].size(), 1u);
  EXPECT_EQ(result["trades"][0]["entryPrice"], 102.0);
  EXPECT_EQ(result["trades"][0]["entryTime"], 2 * BAR_MS + 40);
  // Every observation adds a point with its receipt time, then the end close.
  ASSERT_EQ(result["equity"].size(), 5u);
  EXPECT_EQ(result["equity"][0]["time"], 2 * BAR_MS + 20);
  std::vector<std::string> kinds;
  for (const Json& record : audits) {
    const std::string kind = record["kind"];
    if (kind == "observation" || kind == "bar_close" || kind == "funding") kinds.push_back(kind);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"observation", "observation", "funding", "bar_close", "funding",
                                             "bar_close"}));
  EXPECT_EQ(result["metrics"]["exposureBars"], 2);

  const Json& contract = result["executionContract"];
  EXPECT_EQ(contract["profile"], "oxle-recorded-observation-broker-1");
  EXPECT_EQ(contract["marketExecution"], "next-observation");
  EXPECT_EQ(contract["seedBars"], 2);
  EXPECT_EQ(contract["observationCount"], 4);
}

TEST_F(RecordedRunTest, PrintOlderThanTheLastAcceptedFillIsRefused) {
  RecordedRun recorded;
  recorded.seed = Json::array({seed_bar(0, 100), seed_bar(1, 100)});
  // "b" fills the entry "a" decided and is received at +40; "c" was made at +35.
  recorded.observations = Json::array({observation("a", 2 * BAR_MS + 10, 2 * BAR_MS + 20, 101, false),
                                       observation("b", 2 * BAR_MS + 30, 2 * BAR_MS + 40, 102, false),
                                       observation("c", 2 * BAR_MS + 35, 2 * BAR_MS + 45, 103, false)});
  recorded.interval_ms = BAR_MS;
  EXPECT_EQ(refusal<oxle::OxleError>([&] { run(recorded, ENTER_AT_101); }),
            "Recorded print predates an accepted fill availability; explicit resynchronization required.");
}

}  // namespace
}  // namespace vexlo::backtest::oxle_driver::testing
