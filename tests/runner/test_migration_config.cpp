// The migration preview's flat run settings go through the runner's own
// configuration builder, and the runner stamps runs with the engine identity.
#include <gtest/gtest.h>

#include <string>

#include "backtest/config.h"
#include "oxle/engine_identity.h"
#include "runner/runner.h"
#include "runner_support.h"
#include "worker/migration.h"
#include "worker/oxle_engine.h"

namespace vexlo::runner {
namespace {

using testing::RunnerFixture;

TEST(RunnerMigration, PreviewSettingsReachTheRunnerConfiguration) {
  RunnerFixture f;
  const Runner r = f.make();
  Json dict;
  worker::MigrationServices services;
  services.engines = worker::oxle_driver_engines();
  services.build_cfg = [&](const Json& flat) {
    backtest::BacktestConfig cfg = r.build_cfg(flat);
    dict = cfg.config_dict();
    return cfg;
  };
  services.engine_identity = r.services().engine_identity;
  const std::string code =
      "script(name='R', kind=strategy, version=1)\nbar:\nfast = ema(close, 5)\ntrade(when=close > fast, enter=long)\n"
      "trade(when=close < fast, exit=long)\n";
  const Json preview = worker::preview_migration(
      Json{{"code", code},
           {"candles", testing::hourly_candles(200)},
           {"timeframeMs", testing::HOUR_MS},
           {"config", Json{{"initialCapital", 2500.0},
                           {"size", Json{{"type", "fixed_quote"}, {"value", 250.0}}},
                           {"pyramiding", Json{{"enabled", true}, {"maxEntries", 3}}}}}},
      {}, services);
  ASSERT_TRUE(preview["before"].contains("backtest")) << preview["before"].value("backtestError", "");
  EXPECT_EQ(preview["canApply"], true);
  EXPECT_EQ(dict["initial_capital"], 2500.0);
  EXPECT_EQ(dict["size_type"], "fixed_quote");
  EXPECT_EQ(dict["size_value"], 250.0);
  EXPECT_EQ(dict["pyramiding_enabled"], true);
  EXPECT_EQ(dict["pyramiding_max_entries"], 3);
  EXPECT_EQ(preview["previewIdentity"]["engineSha256"], oxle::engine_identity()["engineSha256"]);
}

TEST(RunnerMigration, DefaultEngineIdentityIsTheRunningBuild) {
  EXPECT_EQ(default_services().engine_identity(), oxle::engine_identity());
}

}  // namespace
}  // namespace vexlo::runner
