// Native timeframe preparation end to end: a script that needs a native 4H
// clock on a 45-minute chart is prepared against an in-memory venue, stored,
// evaluated through the registration, and reused by the next preparation
// without a fetch.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "contexts/native_prepare.h"
#include "fake_provider.h"
#include "oxle/context_store.h"
#include "oxle/core/errors.h"
#include "oxle/evaluate_oxle.h"
#include "oxle/native_contexts.h"
#include "oxle/parse_oxle.h"
#include "oxle/placeholder_services.h"
#include "../temp_folder.h"

namespace vexlo::contexts {
namespace {

using namespace testing;
namespace fs = std::filesystem;

constexpr std::int64_t CHART = 45 * MIN;

using NativePrepareTempDir = ::vexlo::testing::TempFolder;

Json chart(std::size_t n, std::int64_t first = DAY0) {
  Json rows = Json::array();
  for (std::size_t i = 0; i < n; ++i) {
    const double c = 50.0 + static_cast<double>(i);
    rows.push_back(Json{{"time", first + static_cast<std::int64_t>(i) * CHART},
                        {"open", c}, {"high", c + 1}, {"low", c - 1}, {"close", c}, {"volume", 1.0}});
  }
  return rows;
}

Json strategy(const std::string& body) {
  return Json{{"code", "script(name='n', version=2)\nbar:\n" + body}, {"inputs", Json::object()}};
}

const Json IDENTITY = {{"exchange", "bybit"}, {"symbol", "BTC-USDT"}, {"market", "futures"}};

struct Venue {
  NativePrepareTempDir tmp;
  FakeProvider provider;
  NativePreparation preparation;

  Venue() {
    oxle::install_placeholder_services();
    provider.fill(DAY0 - 40 * HOUR, DAY0 + 60 * HOUR, 4 * HOUR);
  }
  fs::path root() const { return tmp.path() / "data" / "oxle-contexts"; }
  NativePrepareOptions options(const std::atomic<bool>* cancel = nullptr) {
    NativePrepareOptions o;
    o.source.provider = &provider;
    o.source.root = root();
    o.cancel = cancel;
    return o;
  }
  std::string error(const Json& s, const Json& candles, const Json& identity = IDENTITY) {
    try {
      preparation.prepare(s, candles, CHART, identity, options());
    } catch (const std::exception& e) {
      return e.what();
    }
    return "<no error>";
  }
};

// The evaluation of the prepared strategy: saved contexts resolved through the
// store, native ones registered.
oxle::OxleEvalResult evaluate(const Json& prepared, const Json& candles, const fs::path& root) {
  const oxle::ContextStore store(root);
  const oxle::NamedContexts contexts =
      store.merge_context_refs(oxle::Value(), oxle::value_from_json(prepared["streamContextRefs"]));
  oxle::OxleEvalOptions options;
  options.stream_candles = oxle::value_from_json(oxle::named_contexts_json(contexts));
  options.native_contexts = &oxle::native_context_registrar();
  const oxle::Value rows = oxle::value_from_json(candles);
  return oxle::evaluate_oxle(oxle::parse_oxle(prepared["code"].get<std::string>()), rows.as_list(), options);
}

TEST(NativePrepare, AcquiresStoresEvaluatesAndReuses) {
  Venue s;
  const Json candles = chart(40);
  const Json script = strategy("h = htf(close, '4H')\n");
  std::vector<std::string> progress;
  NativePrepareOptions options = s.options();
  options.progress = [&](std::string_view m) { progress.emplace_back(m); };
  const NativePrepared first = s.preparation.prepare(script, candles, CHART, IDENTITY, options);

  ASSERT_EQ(first.evidence.size(), 1U);
  const Json& e = first.evidence[0];
  EXPECT_EQ(e["version"], 1);
  EXPECT_EQ(e["context"], "_vexlo_native_14400000");
  EXPECT_EQ(e["bar"], "4H");
  EXPECT_EQ(e["sourceBar"], "4H");
  EXPECT_EQ(e["chartTimeframeMs"], CHART);
  EXPECT_EQ(e["startMs"], DAY0 - 4 * HOUR) << "one bucket before the chart's first bar";
  EXPECT_EQ(e["endMsExclusive"], DAY0 + 28 * HOUR);
  EXPECT_EQ(e["warmupCandles"], 0);
  EXPECT_EQ(e["reused"], false);
  // The downloaded page was kept as it arrived, beside the snapshot store.
  ASSERT_EQ(e["retainedPages"].size(), 1U) << e.dump();
  EXPECT_EQ(e["retainedPages"][0]["candles"], 8);
  EXPECT_TRUE(fs::is_regular_file(s.root() / PAGES_FOLDER / e["retainedPages"][0]["file"].get<std::string>()));
  const std::string id = e["snapshotId"].get<std::string>();
  EXPECT_EQ(first.strategy["streamContextRefs"], (Json{{"_vexlo_native_14400000", id}}));
  EXPECT_EQ(first.strategy["code"], script["code"]) << "code and inputs stay as they were";
  EXPECT_EQ(progress, (std::vector<std::string>{"Obtaining native 4H candles for 4H on the 45m chart \xC2\xB7 8 including warmup"}));
  const int fetched = s.provider.fetches.load();
  EXPECT_GT(fetched, 0);
  EXPECT_EQ(oxle::ContextStore(s.root()).context_metadata(id)["rowCount"], 8);

  // Each chart bar decides at its close and sees the last 4H bucket closed by then.
  const oxle::OxleEvalResult r = evaluate(first.strategy, candles, s.root());
  const oxle::SeriesColumn* h = oxle::find_series(r, "h");
  ASSERT_NE(h, nullptr);
  for (std::size_t i = 0; i < candles.size(); ++i) {
    const std::int64_t close = candles[i]["time"].get<std::int64_t>() + CHART;
    const std::int64_t bucket = (close / (4 * HOUR)) * 4 * HOUR - 4 * HOUR;
    EXPECT_EQ(h->values.at(i), oxle::Value(s.provider.history.at(bucket)["close"].get<double>())) << i;
  }

  // Again with the same chart, market and request: the stored snapshot, no fetch.
  const NativePrepared second = s.preparation.prepare(script, candles, CHART, IDENTITY, s.options());
  EXPECT_EQ(second.evidence[0]["reused"], true);
  EXPECT_EQ(second.evidence[0]["snapshotId"], id);
  EXPECT_FALSE(second.evidence[0].contains("retainedPages"));
  EXPECT_EQ(s.provider.fetches.load(), fetched);

  // A fresh process (no reuse cache) given the prepared references reuses them too.
  NativePreparation fresh;
  const NativePrepared third = fresh.prepare(first.strategy, candles, CHART, IDENTITY, s.options());
  EXPECT_EQ(third.evidence[0]["reused"], true);
  EXPECT_EQ(s.provider.fetches.load(), fetched);

  // No native request: the strategy comes back unchanged and the gate is not taken.
  std::unique_lock held(s.preparation.gate());
  const NativePrepared none = s.preparation.prepare(strategy("h = htf(close, '3H')\n"), candles, CHART, IDENTITY, s.options());
  EXPECT_TRUE(none.evidence.empty());
  EXPECT_FALSE(none.strategy.contains("streamContextRefs"));
}

// Without the earlier bucket, warmup 0 would start the source at the chart's
// first bar, and the first close (00:45) would have no completed hour.
TEST(NativePrepare, WarmupZeroStillReachesTheFirstChartClose) {
  Venue s;
  s.provider.history.clear();
  s.provider.fill(DAY0 - 10 * HOUR, DAY0 + 40 * HOUR, HOUR);
  const Json candles = chart(12);
  const Json script = strategy("h = htf(close, '1H')\n");

  // The range as first written (from the chart's first bar) leaves bar 0 without a value.
  Json envelope = {{"exchange", "bybit"}, {"symbol", "BTCUSDT"}, {"market", "futures"}, {"timeframeMs", HOUR},
                   {"staleAfterMs", HOUR - 1}, {"gaps", "null"}, {"candles", Json::array()}};
  for (std::int64_t t = DAY0; t < DAY0 + 9 * HOUR; t += HOUR) {
    Json row = s.provider.history.at(t);
    envelope["candles"].push_back(Json{{"time", t}, {"open", row["open"]}, {"high", row["high"]}, {"low", row["low"]},
                                       {"close", row["close"]}, {"volume", row["volume"]}, {"final", true}});
  }
  const std::string late = oxle::ContextStore(s.root()).import_context(oxle::value_from_json(envelope))["id"];
  Json from_first_bar = script;
  from_first_bar["streamContextRefs"] = Json{{"_vexlo_native_3600000", late}};
  const oxle::OxleEvalResult r = evaluate(from_first_bar, candles, s.root());
  EXPECT_TRUE(oxle::find_series(r, "h")->values.at(std::size_t{0}).is_null());

  const NativePrepared prepared = s.preparation.prepare(script, candles, CHART, IDENTITY, s.options());
  EXPECT_EQ(prepared.evidence[0]["startMs"], DAY0 - HOUR);
  const oxle::OxleEvalResult ok = evaluate(prepared.strategy, candles, s.root());
  EXPECT_FALSE(oxle::find_series(ok, "h")->values.at(std::size_t{0}).is_null());
}

TEST(NativePrepare, Refusals) {
  Venue s;
  const Json script = strategy("h = htf(close, '4H')\n");
  EXPECT_EQ(s.error(script, chart(10), Json{{"exchange", "bybit"}, {"symbol", "BTCUSDT"}}),
            "This strategy needs native timeframe data. Select an explicit exchange, symbol and spot/futures chart "
            "before running; the chart interval can stay unchanged.");
  // 2m on a 45-minute chart from 1m candles: 2,300 chart bars need 103,502 source bars.
  EXPECT_EQ(s.error(strategy("h = htf(close, '2m')\n"), chart(2300)),
            "The selected range needs 103,502 native 2m candles including warmup; the bounded source-data limit is "
            "100,000 per context. No backtest ran and the requested range was not shortened.");
  EXPECT_EQ(s.provider.fetches.load(), 0);

  // Sixteen contexts already: the native one would be the seventeenth.
  Json crowded = script;
  crowded["streamCandles"] = Json::object();
  for (int i = 0; i < 16; ++i) {
    crowded["streamCandles"]["c" + std::to_string(i)] =
        Json{{"exchange", "bybit"}, {"symbol", "ETHUSDT"}, {"market", "futures"}, {"timeframeMs", HOUR},
             {"staleAfterMs", HOUR}, {"gaps", "null"}, {"candles", Json::array()}};
  }
  EXPECT_EQ(s.error(crowded, chart(10)),
            "Native 4H data would make more than 16 data contexts. No backtest ran and the requested range was not "
            "shortened.");

  // A saved reference of another market under the native name is never substituted.
  Json other = {{"exchange", "okx"}, {"symbol", "BTCUSDT"}, {"market", "futures"}, {"timeframeMs", 4 * HOUR},
                {"staleAfterMs", 4 * HOUR - 1}, {"gaps", "null"}, {"candles", Json::array()}};
  const std::string id = oxle::ContextStore(s.root()).import_context(oxle::value_from_json(other))["id"];
  Json with_ref = script;
  with_ref["streamContextRefs"] = Json{{"_vexlo_native_14400000", id}};
  EXPECT_EQ(s.error(with_ref, chart(10)),
            "Native timeframe snapshot belongs to a different exchange or product; no source was substituted.");

  // Inline data that does not cover the range is refused, not replaced.
  other["exchange"] = "bybit";
  Json with_inline = script;
  with_inline["streamCandles"] = Json{{"_vexlo_native_14400000", other}};
  EXPECT_EQ(s.error(with_inline, chart(10)),
            "The supplied inline native 4H context does not cover the selected range and warmup; no different "
            "source was substituted.");
  EXPECT_EQ(s.provider.fetches.load(), 0);
}

TEST(NativePrepare, ARangeWithoutACompleteNativeBarIsRefused) {
  // One 45-minute bar at the epoch: no 4H source bar closes inside it, and the
  // warm-up cannot reach before time 0.
  Venue s;
  EXPECT_EQ(s.error(strategy("h = htf(close, '4H')\n"), chart(1, 0)),
            "The selected chart range holds no complete native 4H candles for 4H. No backtest ran and the requested "
            "range was not shortened.");
  EXPECT_EQ(s.provider.fetches.load(), 0);
}

TEST(NativePrepare, GateWaitsForCancelAndDeadline) {
  Venue s;
  std::atomic<bool> release{false};
  std::atomic<bool> holding{false};
  std::thread holder([&] {
    std::lock_guard held(s.preparation.gate());
    holding = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const Json script = strategy("h = htf(close, '4H')\n");
  NativePrepareOptions busy = s.options();
  busy.deadline = std::chrono::milliseconds(200);
  try {
    s.preparation.prepare(script, chart(10), CHART, IDENTITY, busy);
    ADD_FAILURE() << "prepared while the gate was held";
  } catch (const oxle::OxleError& e) {
    EXPECT_EQ(e.message(), "Native timeframe acquisition remained busy; existing snapshots were retained.");
  }
  std::atomic<bool> cancel{true};
  try {
    s.preparation.prepare(script, chart(10), CHART, IDENTITY, s.options(&cancel));
    ADD_FAILURE() << "prepared although cancelled";
  } catch (const oxle::OxleError& e) {
    EXPECT_EQ(e.message(), "Native timeframe preparation cancelled.");
  }
  release = true;
  holder.join();
  EXPECT_EQ(s.provider.fetches.load(), 0);
}

}  // namespace
}  // namespace vexlo::contexts
