// The migration preview's flat run settings go through the runner's own
// configuration builder, and the runner stamps runs with the engine identity.
#include <gtest/gtest.h>

#include <string>

#include "backtest/config.h"
#include "oxle/core/errors.h"
#include "oxle/engine_identity.h"
#include "runner/runner.h"
#include "runner_support.h"
#include "worker/engine/migration.h"
#include "worker/engine/oxle_engine.h"
#include "worker/host/host.h"
#include "worker/studies/study_services.h"
#include "worker/studies/study_worker.h"

namespace vexlo::runner {
namespace {

using testing::RunnerFixture;

// Runs the preview in this process with a build_cfg hook that passes the flat settings to the
// runner and keeps a copy of the resulting configuration. The test can then check what the preview
// really built, not just what it reports.
TEST(RunnerMigration, PreviewSettingsReachTheRunnerConfiguration) {
  RunnerFixture f;
  const Runner r = f.make();
  Json dict;
  worker::MigrationServices services;
  services.engines = worker::oxle_driver_engines();
  // Captures by reference, so dict and r must outlive the preview call below; dict holds the
  // configuration from the latest call.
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
  // A failed backtest stops the test here and prints its own error, before the checks on dict,
  // which would then say little about the cause.
  ASSERT_TRUE(preview["before"].contains("backtest")) << preview["before"].value("backtestError", "");
  EXPECT_EQ(preview["canApply"], true);
  // The nested request arrives under flat names: size.value of 250 becomes size_value, and
  // pyramiding.maxEntries of 3 becomes pyramiding_max_entries.
  EXPECT_EQ(dict["initial_capital"], 2500.0);
  EXPECT_EQ(dict["size_type"], "fixed_quote");
  EXPECT_EQ(dict["size_value"], 250.0);
  EXPECT_EQ(dict["pyramiding_enabled"], true);
  EXPECT_EQ(dict["pyramiding_max_entries"], 3);
  EXPECT_EQ(preview["previewIdentity"]["engineSha256"], oxle::engine_identity()["engineSha256"]);
}

// A version-1 strategy that draws and trades: both halves of the preview run.
const std::string DRAWN_STRATEGY = R"(script(name="Cross", kind=strategy, version=1, semantics="legacy-1")
param fast_len = int(8)
param slow_len = int(21)
bar:
fast = ema(close, fast_len)
slow = ema(close, slow_len)
trade(when=fast > slow, enter=long, size=pct(10))
trade(when=fast < slow, exit=long)
draw(type=line, series=fast)
)";

// The preview in this process, over the same engines the worker child binds.
Json in_process_preview(const Runner& r, const Json& request) {
  worker::MigrationServices services;
  services.engines = worker::oxle_driver_engines();
  // The study engine supplies the drawing half of the preview. The test above leaves it unbound
  // because it looks only at the backtest.
  services.engines.evaluate_study = worker::study_engine(worker::workbench_study_services());
  // Holding the runner by reference is enough, since services does not outlive this call.
  services.build_cfg = [&r](const Json& flat) { return r.build_cfg(flat); };
  services.engine_identity = r.services().engine_identity;
  return worker::preview_migration(request, {}, services);
}

// Points the worker host at the test build's executable before each test. The waits for stopping a
// child are kept to a second or less, so a stuck child does not hold up the suite for long.
class RunnerMigrationChild : public ::testing::Test {
 protected:
  void SetUp() override {
    worker::configure_worker_host({.executable = VEXLO_WORKER_EXECUTABLE, .grace_seconds = 0.05,
                                   .terminate_seconds = 0.2, .kill_seconds = 0.5, .join_seconds = 1.0});
  }
};

// Runs one request in a child process and again in this one, and requires equal results. A setting
// that failed to cross the process boundary would show up as a difference.
TEST_F(RunnerMigrationChild, PreviewInTheWorkerExecutableIsTheInProcessOne) {
  RunnerFixture f;
  // Chosen to differ from the built-in default: had the child fallen back to its own default, the
  // comparison with the local preview would fail.
  f.env["VEXLO_DEFAULT_EXECUTION_MODEL"] = "same_close";
  const Runner r = f.make();
  const Json request = {{"code", DRAWN_STRATEGY},
                        {"candles", testing::hourly_candles(3000)},
                        {"timeframeMs", testing::HOUR_MS},
                        {"config", Json{{"initialCapital", 2500.0}}}};
  std::vector<std::string> stages;
  // The parent's run settings travel as a separate argument, not inside the request. The callback
  // records stage names, which shows that progress gets back from the child.
  const Json child = worker::run_migration_worker(request, r.config_settings(), nullptr,
                                                  [&](std::string_view stage, double) { stages.emplace_back(stage); });
  ASSERT_TRUE(child["before"].contains("backtest")) << child["before"].value("backtestError", "");
  ASSERT_TRUE(child["before"].contains("plots")) << child["before"].value("plotError", "");
  EXPECT_EQ(child["canApply"], true);
  EXPECT_FALSE(stages.empty());

  const Json local = in_process_preview(r, request);
  // The two narrower comparisons come first so that a mismatch is easier to place than in a dump
  // of the whole document.
  EXPECT_EQ(child["differences"], local["differences"]);
  EXPECT_EQ(child["previewIdentity"], local["previewIdentity"]);
  EXPECT_EQ(child, local);

  // The parent's default execution model is what the child built with: under
  // the built-in default the same request trades at other prices.
  RunnerFixture plain;
  // A fixture without the override gives the built-in default; if its trades matched the child's,
  // the equality above would prove nothing about the setting.
  const Json next_open = in_process_preview(plain.make(), request);
  EXPECT_NE(next_open["before"]["backtest"]["trades"], child["before"]["backtest"]["trades"]);
}

TEST_F(RunnerMigrationChild, AChildRefusesAPreviewWithoutItsParentsRunSettings) {
  const Json request = {{"code", DRAWN_STRATEGY}};
  // Returns the refusal's text, or a marker when the worker accepts the payload, so that both
  // outcomes can be compared as strings. Only OxleError counts as a refusal; other exceptions fail
  // the test.
  const auto refusal = [](const Json& payload) {
    try {
      worker::run_study_worker(payload, {.cancelled = std::make_shared<worker::Cancellation>(),
                                         .progress = [](std::string_view, double) {},
                                         .seconds = 30,
                                         .output_limit = std::int64_t{1} << 20,
                                         .worker = std::string(worker::MIGRATION_ENTRY)});
    } catch (const oxle::OxleError& e) {
      return std::string(e.what());
    }
    return std::string("(no refusal)");
  };
  // The bare request has no run settings at all, while the next payload has an empty settings
  // object, so each reaches a different refusal.
  EXPECT_EQ(refusal(request), "Migration preview needs the run settings of its parent process.");
  EXPECT_EQ(refusal(worker::migration_worker_payload(request, Json::object())),
            "The run settings must name the default execution model.");
  // The payload's own member is the parent's: a request cannot bring its own.
  Json forged = request;
  forged["runSettings"] = Json{{"executionModelDefault", 7}};
  // The request's value of 7 must lose to the "next_open" handed over by the parent.
  const Json payload = worker::migration_worker_payload(forged, Json{{"executionModelDefault", "next_open"}});
  EXPECT_EQ(payload["runSettings"]["executionModelDefault"], "next_open");
}

TEST(RunnerMigration, DefaultEngineIdentityIsTheRunningBuild) {
  // The service is a callable, so it is invoked here and its answer compared with the identity of
  // the code now running.
  EXPECT_EQ(default_services().engine_identity(), oxle::engine_identity());
}

}  // namespace
}  // namespace vexlo::runner
