#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "backtest/config.h"
#include "backtest/result.h"
#include "backtest/signal_backtest.h"
#include "backtest/signals.h"
#include "backtest_support.h"
#include "common/canonical.h"
#include "host_support.h"
#include "oxle/core/errors.h"
#include "oxle/parse_oxle.h"
#include "oxle/syntax/program.h"
#include "worker/engine/backtest_worker.h"
#include "worker/engine/oxle_engine.h"
#include "worker/host/transport.h"

namespace vexlo::worker {
namespace {

using ::testing::StartsWith;

Json policy() {
  return Json{{"oxle_max_streams", 8},        {"oxle_external_streams_enabled", true}, {"oxle_max_external_streams", 2},
              {"oxle_max_panels", 4},         {"oxle_max_alerts", 8},                  {"oxle_alerts_enabled", true}};
}

Json body_for(const Json& strategy) {
  return Json{{"candles", testing::walk_candles(400)}, {"cfg", testing::config_fields()}, {"strategy", strategy},
              {"policy", policy()},                     {"captureVisuals", false}};
}

std::string failure_of(const Json& body, const BacktestWorkerOptions& options = {}) {
  try {
    run_backtest_worker(body, options);
  } catch (const oxle::OxleError& error) {
    return error.what();
  }
  return "(no failure)";
}

// The signal-list backtest in a child gives the in-process result byte for byte.
TEST(BacktestWorker, EmaCrossInAChildEqualsTheInProcessRun) {
  for (const Json& strategy : {Json{{"type", "ema_cross"}, {"fast", 5}, {"slow", 21}},
                               Json{{"type", ""}, {"fast", 8}, {"slow", 30}}, Json{{"fast", 3}, {"slow", 13}}}) {
    const Json body = body_for(strategy);
    const Json answer = run_backtest_worker(body);
    const auto cfg = backtest::BacktestConfig::from_mapping(body["cfg"]);
    const backtest::Signals signals = backtest::build_signals(body["candles"], strategy);
    const Json expected =
        backtest::to_json(backtest::run_backtest(body["candles"], cfg, signals.long_signals, signals.short_signals));
    EXPECT_FALSE(expected["trades"].empty());
    EXPECT_EQ(write_json(answer["result"]), write_json(expected));
    EXPECT_EQ(answer["meta"], signals.meta);
  }
}

TEST(BacktestWorker, ChildFailuresArriveWithTheirText) {
  Json unsupported = body_for({{"type", "grid"}});
  EXPECT_EQ(failure_of(unsupported), "Unsupported strategy type: grid");
  Json no_cfg = body_for({{"type", "ema_cross"}});
  no_cfg.erase("cfg");
  EXPECT_EQ(failure_of(no_cfg), "Study worker failed (missing member).");
  Json bad_cfg = body_for({{"type", "ema_cross"}});
  bad_cfg["cfg"]["size_type"] = "fixed_base";
  bad_cfg["cfg"]["size_value"] = -1.0;
  EXPECT_EQ(failure_of(bad_cfg), "fixed_base size_value must be a finite nonnegative number of base units");
  // A type that is oxle_v1 but for case and blanks takes the Oxle path: its
  // script is parsed and checked, and a script error keeps its position.
  Json script_error = body_for({{"type", "  OXLE_V1 "}, {"code", "bar:\nx = close +\n"}});
  try {
    run_backtest_worker(script_error);
    FAIL();
  } catch (const oxle::OxleError& error) {
    EXPECT_TRUE(error.line().has_value());
  }
}

// An EMA-cross strategy over the test's candles, sized at 10 %.
Json cross_body() {
  return body_for({{"type", "oxle_v1"},
                   {"code", "script(name='S', kind=strategy, version=2)\nbar:\nfast = ema(close, 5)\n"
                            "slow = ema(close, 21)\n"
                            "trade(when=fast > slow, enter=long, size=pct(10))\n"
                            "trade(when=fast < slow, exit=long)\n"}});
}

// The real worker executable runs Oxle strategies through the driver and
// answers what the driver gives in this process, byte for byte.
TEST(BacktestWorker, TheWorkerExecutableRunsOxleBacktestsThroughTheDriver) {
  const Json body = cross_body();
  configure_worker_host(testing::quick_settings(VEXLO_WORKER_EXECUTABLE));
  Json answer;
  std::string failure;
  try {
    answer = run_backtest_worker(body);
  } catch (const oxle::OxleError& error) {
    failure = error.what();
  }
  configure_worker_host(testing::quick_settings(testing::self_executable()));
  ASSERT_EQ(failure, "");

  const OxleEngines engines = oxle_driver_engines();
  const auto cfg = backtest::BacktestConfig::from_mapping(body["cfg"]);
  const OxleBacktestOutput expected =
      engines.run_oxle_backtest({.candles = body["candles"], .cfg = cfg, .strategy = body["strategy"]});
  EXPECT_FALSE(expected.result["trades"].empty());
  EXPECT_EQ(write_json(answer["result"]), write_json(expected.result));
  EXPECT_EQ(write_json(answer["meta"]), write_json(expected.meta));
}

// A candle digest handed to the child is the one its run states instead of
// writing its own: the true digest gives the answer of a run without it, byte
// for byte, and any other is taken as given (the parent is trusted to send
// the candles' own). A digest of another form never reaches a child.
TEST(BacktestWorker, TheChildTakesAHandedCandleDigestForItsOwn) {
  const Json body = cross_body();
  configure_worker_host(testing::quick_settings(VEXLO_WORKER_EXECUTABLE));
  const std::string own = digest(body["candles"]);
  const std::string other(64, 'e');
  Json plain, handed, stated;
  std::string refused;
  try {
    plain = run_backtest_worker(body);
    handed = run_backtest_worker(body, {.candles_digest = own});
    stated = run_backtest_worker(body, {.candles_digest = other});
  } catch (const oxle::OxleError& error) {
    refused = error.what();
  }
  for (const std::string& bad : {std::string(64, 'E'), std::string(63, 'e'), "candles-sha256=" + own}) {
    EXPECT_EQ(failure_of(body, {.candles_digest = bad}), "Invalid worker candle digest.") << bad;
  }
  configure_worker_host(testing::quick_settings(testing::self_executable()));
  ASSERT_EQ(refused, "");
  EXPECT_EQ(plain["result"]["executionIdentity"]["dataSha256"], own);
  EXPECT_TRUE(write_json(handed) == write_json(plain));
  EXPECT_EQ(stated["result"]["executionIdentity"]["dataSha256"], other);
  // Wherever the answer states the digest, and nowhere else, it is the handed one.
  std::string text = write_json(stated);
  for (std::size_t at = text.find(other); at != std::string::npos; at = text.find(other, at)) text.replace(at, other.size(), own);
  EXPECT_TRUE(text == write_json(plain));
}

// Every byte the sender writes on a pipe: frame lengths, kinds and payloads.
std::string pipe_bytes(const std::function<void(ResultChannel&)>& sender) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  std::string bytes;
  std::thread reader([&bytes, fd = fds[0]] {
    char buffer[65536];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(n));
  });
  {
    ResultChannel channel(fds[1]);
    sender(channel);
  }
  reader.join();
  ::close(fds[0]);
  return bytes;
}

// The entry writes an Oxle run's lists straight from its records: the frames
// (their cuts included) are those of sending the run's whole result tree,
// over a result of several frames.
TEST(BacktestWorker, TheOxleAnswerFramesAreThoseOfTheResultTree) {
  Json body = body_for({{"type", "oxle_v1"},
                        {"code", "script(name='S', kind=strategy, version=2)\nbar:\nfast = ema(close, 5)\n"
                                 "slow = ema(close, 21)\n"
                                 "trade(when=fast > slow, enter=long, size=pct(10), tag='f\u00e9')\n"
                                 "trade(when=fast < slow, exit=long)\n"}});
  body["candles"] = testing::walk_candles(12'000);
  const OxleEngines engines = oxle_driver_engines();
  const std::string sent = pipe_bytes([&](ResultChannel& channel) {
    backtest_worker(channel, body, BACKTEST_OUTPUT_BYTES, engines);
  });
  const auto cfg = backtest::BacktestConfig::from_mapping(body["cfg"]);
  OxleBacktestOutput tree = engines.run_oxle_backtest({.candles = body["candles"], .cfg = cfg, .strategy = body["strategy"]});
  ASSERT_TRUE(tree.result["equity"].is_array());
  ASSERT_GT(tree.result["trades"].size(), 100u);
  Json answer = Json::object();
  answer["result"] = std::move(tree.result);
  answer["meta"] = std::move(tree.meta);
  const std::string expected = pipe_bytes([&](ResultChannel& channel) {
    send_worker_result(channel, answer, BACKTEST_OUTPUT_BYTES);
  });
  ASSERT_GT(expected.size(), 3 * PACKET_BYTES);
  EXPECT_TRUE(sent == expected) << sent.size() << " bytes sent, " << expected.size() << " expected";
}

TEST(BacktestWorker, CallerOptionsWinOverTheBacktestBudgets) {
  // "echo" instead of the backtest entry, and a budget too small for the body.
  const Json body = {{"a", 1}};
  EXPECT_EQ(run_backtest_worker(body, {.worker = "echo"})["echo"], body);
  EXPECT_EQ(failure_of(body, {.input_limit = 4, .worker = "echo"}), "Worker input exceeds the 4-byte JSON transport budget.");
  EXPECT_EQ(failure_of(body, {.seconds = 0.0}),
            "Study exceeded its compute budget while waiting for an isolated worker.");
}


TEST(OxleProgramContract, PolicyLimitsInOrder) {
  struct Case {
    ProgramShape shape;
    Json overrides;
    const char* message;  // nullptr: passes
  };
  const Case cases[] = {
      {{.streams = 8}, Json::object(), nullptr},
      {{.streams = 9}, Json::object(), "Oxle script exceeds max streams (8)"},
      {{.streams = 1}, {{"oxle_max_streams", 0}}, nullptr},  // at least one stream
      {{.streams = 2}, {{"oxle_max_streams", 0}}, "Oxle script exceeds max streams (0)"},
      {{.streams = 3}, {{"oxle_max_streams", 2.7}}, "Oxle script exceeds max streams (2.7)"},
      // Disabled external streams win over the count limit.
      {{.streams = 3, .external_streams = 3}, {{"oxle_external_streams_enabled", false}},
       "Oxle external streams are temporarily disabled"},
      {{.streams = 3, .external_streams = 3}, Json::object(), "Oxle script exceeds max external streams (2)"},
      {{.streams = 2, .external_streams = 2}, Json::object(), nullptr},
      {{.panels = 5}, Json::object(), "Oxle script exceeds max panels (4)"},
      {{.panels = 1}, {{"oxle_max_panels", -3}}, "Oxle script exceeds max panels (-3)"},
      {{.alerts = 9}, Json::object(), "Oxle script exceeds max alerts (8)"},
      {{.alerts = 1}, {{"oxle_alerts_enabled", false}}, "Oxle alerts are temporarily disabled"},
      {{.alerts = 0}, {{"oxle_alerts_enabled", false}, {"oxle_external_streams_enabled", false}}, nullptr},
  };
  for (const Case& c : cases) {
    Json p = policy();
    p.update(c.overrides);
    if (c.message == nullptr) {
      EXPECT_NO_THROW(validate_program_shape(c.shape, p)) << c.overrides;
    } else {
      try {
        validate_program_shape(c.shape, p);
        ADD_FAILURE() << c.message;
      } catch (const InvalidInputError& error) {
        EXPECT_STREQ(error.what(), c.message);
      }
    }
  }
  Json missing = policy();
  missing.erase("oxle_alerts_enabled");
  EXPECT_THROW(validate_program_shape({}, missing), Json::out_of_range);
}

TEST(OxleProgramContract, CountsExternalStreamsOfAParsedProgram) {
  const oxle::OxleProgram program = oxle::parse_oxle(
      "script(name='S', kind=strategy)\n"
      "stream a = ohlcv(symbol='ETH/USDT')\n"
      "stream b = ohlcv(exchange='okx', symbol='BTC/USDT')\n"
      "stream c = ohlcv(timeframe='4h')\n"
      "bar:\nfast = ema(close, 5) + a.close + b.close + c.close\n"
      "trade(when=fast > close, enter=long, size=pct(10))\n");
  const ProgramShape shape = program_shape(program);
  EXPECT_EQ(shape.streams, 3);
  EXPECT_EQ(shape.external_streams, 2);
}

// The script limits checked in the worker executable on parsed Oxle programs,
// before the driver runs; a program within every limit runs.
TEST(OxleProgramContract, TheWorkerExecutableChecksRealPrograms) {
  const std::string head = "script(name='S', kind=strategy, version=2)\n";
  const std::string body_text =
      "bar:\nfast = ema(close, 5)\nflag up = fast > close\ntrade(when=up, enter=long, size=pct(10))\n";
  const std::string stream = "stream s4 = ohlcv(timeframe='4h')\n";
  const std::string stream8 = "stream s8 = ohlcv(timeframe='8h')\n";
  const std::string external = "stream eth = ohlcv(symbol='ETH/USDT')\n";
  const std::string external2 = "stream btc = ohlcv(exchange='okx', symbol='BTC/USDT')\n";
  const std::string panel = "panel p:\n  metric last = close\n";
  const std::string alert = "alert crossing = up\n";
  struct Case {
    std::string declarations;
    std::string rules;  // after the bar block's body
    Json overrides;
    const char* message;  // nullptr: runs
  };
  const Case cases[] = {
      {panel, alert, Json::object(), nullptr},
      {stream + stream8, "", {{"oxle_max_streams", 1}}, "Oxle script exceeds max streams (1)"},
      {stream + stream8, "", {{"oxle_max_streams", 1.9}}, "Oxle script exceeds max streams (1.9)"},
      {stream, "", {{"oxle_max_streams", 0}, {"oxle_external_streams_enabled", false}},
       nullptr},  // one stream is always allowed, and a timeframe alone is no external stream
      {external, "", {{"oxle_external_streams_enabled", false}, {"oxle_max_external_streams", 0}},
       "Oxle external streams are temporarily disabled"},
      {external + external2, "", {{"oxle_max_external_streams", 1}}, "Oxle script exceeds max external streams (1)"},
      {panel, "", {{"oxle_max_panels", 0}}, "Oxle script exceeds max panels (0)"},
      {"", alert, {{"oxle_max_alerts", 0}}, "Oxle script exceeds max alerts (0)"},
      {"", alert, {{"oxle_alerts_enabled", false}}, "Oxle alerts are temporarily disabled"},
      // The limits are looked at in order: streams before panels before alerts.
      {stream + stream8 + panel, alert, {{"oxle_max_streams", 1}, {"oxle_max_panels", 0}, {"oxle_max_alerts", 0}},
       "Oxle script exceeds max streams (1)"},
      {panel, alert, {{"oxle_max_panels", 0}, {"oxle_alerts_enabled", false}}, "Oxle script exceeds max panels (0)"},
  };
  const testing::RealWorkerChild child;
  for (const Case& c : cases) {
    Json body = body_for({{"type", "oxle_v1"}, {"code", head + c.declarations + body_text + c.rules}});
    body["policy"].update(c.overrides);
    const std::string failure = failure_of(body);
    if (c.message == nullptr) {
      EXPECT_EQ(failure, "(no failure)") << c.declarations << c.rules;
    } else {
      EXPECT_EQ(failure, c.message) << c.declarations << c.rules;
    }
  }
  Json no_policy = body_for({{"type", "oxle_v1"}, {"code", head + body_text}});
  no_policy["policy"].erase("oxle_alerts_enabled");
  EXPECT_EQ(failure_of(no_policy), "Study worker failed (missing member).");
}

}  // namespace
}  // namespace vexlo::worker
