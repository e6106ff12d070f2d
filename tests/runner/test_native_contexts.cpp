// Runs that need data beyond the chart, through a runner with its default
// services and a real worker process: a higher timeframe the chart cannot
// derive, prepared from native source candles of a loopback venue and stored,
// and a strategy whose stream context is a saved snapshot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "market/candle_store.h"
#include "net/tls_stub.h"
#include "oxle/context_store.h"
#include "runner/runner.h"
#include "runner_support.h"
#include "worker/host/host.h"

namespace vexlo::runner {
namespace {

namespace fs = std::filesystem;
using market::net::testing::StubReply;
using market::net::testing::StubRequest;
using testing::FIRST_CANDLE_MS;
using testing::HOUR_MS;

constexpr int CHART_BARS = 60;
constexpr std::string_view SYMBOL = "BTC-USDT-SWAP";
constexpr std::string_view NATIVE_WARNING =
    "Native timeframe prerequisites were supplied on their own source clocks; the selected chart interval and "
    "strategy source were retained.";

std::int64_t floor_to(std::int64_t t, std::int64_t step) { return t / step * step; }

// A chart, a higher timeframe that is no whole multiple of it, and the
// venue's largest bar that divides that timeframe. Two-hour charts cannot be
// kept in the candle store, so theirs come with the run.
struct NativeClock {
  const char* name;
  const char* chart_bar;
  const char* htf;
  const char* source_bar;
  bool stored;
  std::int64_t chart_ms() const { return market::bar_to_ms(chart_bar); }
  std::int64_t htf_ms() const { return market::bar_to_ms(htf); }
  std::int64_t source_ms() const { return market::bar_to_ms(source_bar); }
  std::int64_t chart_time(int i) const { return FIRST_CANDLE_MS + std::int64_t{i} * chart_ms(); }
};
void PrintTo(const NativeClock& clock, std::ostream* out) { *out << clock.name; }
const NativeClock CLOCKS[] = {
    {"ThreeHoursOnTwoHourCandlesOfTheRun", "2H", "3H", "1H", false},
    {"FortyFiveMinutesOnStoredHalfHours", "30m", "45m", "15m", true},
};

// Source candles on a ramp: each closes one higher than the one before.
struct Row {
  double open, high, low, close, volume;
};
Row source_at(std::int64_t t, std::int64_t step) {
  const double close = 100.0 + static_cast<double>((t - FIRST_CANDLE_MS) / step);
  return {close - 0.5, close + 1.0, close - 1.5, close, 2.0};
}

// The chart made of the same source candles.
std::vector<market::Candle> chart_candles(const NativeClock& clock) {
  std::vector<market::Candle> out;
  const std::int64_t step = clock.source_ms();
  for (int i = 0; i < CHART_BARS; ++i) {
    const std::int64_t t = clock.chart_time(i);
    market::Candle bar{.time = t, .open = source_at(t, step).open, .high = 0, .low = 1e9, .close = 0, .volume = 0,
                       .provider_high = std::nullopt, .provider_low = std::nullopt};
    for (std::int64_t s = t; s < t + clock.chart_ms(); s += step) {
      const Row r = source_at(s, step);
      bar.high = std::max(bar.high, r.high);
      bar.low = std::min(bar.low, r.low);
      bar.close = r.close;
      bar.volume += r.volume;
    }
    out.push_back(bar);
  }
  return out;
}

// What htf(close, ...) is at the close of chart bar i: the close of the last
// bucket completed by then, that is of its last source candle.
double htf_close(const NativeClock& clock, int i) {
  const std::int64_t closes_at = clock.chart_time(i) + clock.chart_ms();
  const std::int64_t bucket = floor_to(closes_at, clock.htf_ms()) - clock.htf_ms();
  return source_at(bucket + clock.htf_ms() - clock.source_ms(), clock.source_ms()).close;
}

std::string query_value(const std::string& target, const std::string& key) {
  const auto q = target.find('?');
  if (q == std::string::npos) return {};
  std::size_t at = q + 1;
  while (at < target.size()) {
    const std::size_t amp = std::min(target.find('&', at), target.size());
    const std::string pair = target.substr(at, amp - at);
    if (pair.starts_with(key + "=")) return pair.substr(key.size() + 1);
    at = amp + 1;
  }
  return {};
}

std::string number_text(double v) { return write_json(Json(v)); }

// OKX's public replies: the swap catalogue, no dated futures, and candle pages
// older than `after`, newest first, as the venue sends them.
StubReply okx_reply(const StubRequest& request) {
  const std::string path = request.target.substr(0, request.target.find('?'));
  StubReply reply;
  if (path == "/api/v5/public/instruments") {
    reply.body = query_value(request.target, "instType") == "SWAP"
                     ? R"({"code":"0","msg":"","data":[{"instType":"SWAP","instId":"BTC-USDT-SWAP",)"
                       R"("settleCcy":"USDT","state":"live"}]})"
                     : R"({"code":"0","msg":"","data":[]})";
  } else if (path == "/api/v5/market/candles") {
    const std::int64_t step = market::bar_to_ms(query_value(request.target, "bar"));
    const std::int64_t after = std::stoll(query_value(request.target, "after"));
    const std::int64_t limit = std::stoll(query_value(request.target, "limit"));
    Json data = Json::array();
    for (std::int64_t t = floor_to(after - 1, step); static_cast<std::int64_t>(data.size()) < limit; t -= step) {
      const Row r = source_at(t, step);
      data.push_back(Json::array({std::to_string(t), number_text(r.open), number_text(r.high), number_text(r.low),
                                  number_text(r.close), number_text(r.volume), "0", "0", "1"}));
    }
    reply.body = write_json(Json{{"code", "0"}, {"msg", ""}, {"data", data}});
  } else {
    reply.status = 404;
  }
  return reply;
}

// A runner with its default services over a temporary data root, its public
// side pointed at the loopback venue.
class RunnerNativeContexts : public ::testing::Test {
 protected:
  void SetUp() override {
    worker::configure_worker_host({.executable = VEXLO_WORKER_EXECUTABLE, .grace_seconds = 0.05,
                                   .terminate_seconds = 0.2, .kill_seconds = 0.5, .join_seconds = 1.0});
    market::venues::PublicOrigins& o = fixture_.markets.origins;
    for (auto* origin : {&o.blofin, &o.bybit, &o.bitget, &o.bitunix, &o.okx, &o.hyperliquid, &o.bitunix_spot}) {
      *origin = stub_.origin();
    }
    fixture_.markets.trust_root_file = authority_.write_certificate(certificates_.path());
    runner_.emplace(fixture_.make());
  }

  static Json params_for(const std::string& bar, const std::string& code) {
    return Json{{"exchange", "okx"},
                {"symbol", SYMBOL},
                {"bar", bar},
                {"market", "futures"},
                {"strategy", Json{{"type", "oxle_v1"}, {"code", code}}},
                {"config", Json{{"initialCapital", 10000}}}};
  }

  fs::path context_store() const { return oxle::ContextStore::default_directory(runner_->settings().data_dir); }

  std::vector<std::string> candle_requests() const {
    std::vector<std::string> out;
    for (const StubRequest& r : stub_.requests()) {
      if (r.target.starts_with("/api/v5/market/candles")) out.push_back(r.target);
    }
    return out;
  }

  market::net::testing::TestAuthority authority_{"runner-venue-authority"};
  market::net::testing::TempDir certificates_;
  market::net::testing::TlsStub stub_{authority_.issue("DNS:localhost"),
                                      [](const StubRequest& r, int) { return okx_reply(r); }};
  testing::RunnerFixture fixture_;
  std::optional<Runner> runner_;
};

// The first chart bar at or after `from` whose close sees `pick(i)` true.
template <class Pick>
int first_bar(int from, Pick pick) {
  for (int i = from; i < CHART_BARS; ++i) {
    if (pick(i)) return i;
  }
  return -1;
}

class RunnerNativeClock : public RunnerNativeContexts, public ::testing::WithParamInterface<NativeClock> {};

TEST_P(RunnerNativeClock, AHigherTimeframeTheChartCannotDeriveIsPreparedFromNativeCandles) {
  const NativeClock& clock = GetParam();
  const std::vector<market::Candle> chart = chart_candles(clock);
  Json params;
  // Enter once the higher timeframe's close reaches that of bar 20, leave at that of bar 40.
  const double enter_at = htf_close(clock, 20), leave_at = htf_close(clock, 40);
  const std::string htf = std::string("htf(close, '") + clock.htf + "')";
  params = params_for(clock.chart_bar, "script(name='Native clock', kind=strategy, version=2)\nbar:\nh = " + htf +
                                           "\ntrade(when=nz(h >= " + number_text(enter_at) + " and h < " +
                                           number_text(leave_at) + "), enter=long, size=pct(10))\n" +
                                           "trade(when=nz(h >= " + number_text(leave_at) + "), exit=long)\n");
  if (clock.stored) {
    market::CandleStore(runner_->settings().data_dir).save_candles("okx", SYMBOL, clock.chart_bar, chart);
  } else {
    params["candles"] = Json::array();
    for (const market::Candle& c : chart) params["candles"].push_back(c.to_json());
  }
  const Json first = runner_->run_single_backtest(params);
  ASSERT_FALSE(first.contains("error")) << first["error"];

  // One bucket before the chart's first bar up to its last close, in source candles.
  const std::int64_t start = floor_to(FIRST_CANDLE_MS, clock.htf_ms()) - clock.htf_ms();
  const std::int64_t end = clock.chart_time(CHART_BARS);
  const std::int64_t rows = (end - start) / clock.source_ms();
  const std::string context = "_vexlo_native_" + std::to_string(clock.htf_ms());
  ASSERT_EQ(first["nativeTimeframeSources"].size(), 1u);
  const Json& evidence = first["nativeTimeframeSources"][0];
  EXPECT_EQ(evidence["context"], context);
  EXPECT_EQ(evidence["bar"], clock.htf);
  EXPECT_EQ(evidence["sourceBar"], clock.source_bar);
  EXPECT_EQ(evidence["chartTimeframeMs"], clock.chart_ms());
  EXPECT_EQ(evidence["startMs"], start);
  EXPECT_EQ(evidence["endMsExclusive"], end);
  EXPECT_EQ(evidence["reused"], false);
  const std::string id = evidence["snapshotId"].get<std::string>();
  EXPECT_EQ(oxle::ContextStore(context_store()).context_metadata(id)["rowCount"], rows);
  EXPECT_EQ(first["strategy"]["streamContextRefs"], (Json{{context, id}}));
  EXPECT_NE(std::find(first["warnings"].begin(), first["warnings"].end(), Json(NATIVE_WARNING)),
            first["warnings"].end());
  EXPECT_EQ(candle_requests(), std::vector<std::string>{"/api/v5/market/candles?instId=BTC-USDT-SWAP&bar=" +
                                                        std::string(clock.source_bar) + "&limit=" +
                                                        std::to_string(rows + 1) + "&after=" + std::to_string(end)});

  // The trade follows the higher timeframe's closes as of the chart's closes,
  // filled at the next bar's open.
  const int entry = first_bar(0, [&](int i) { return htf_close(clock, i) >= enter_at; });
  const int exit = first_bar(entry, [&](int i) { return htf_close(clock, i) >= leave_at; });
  ASSERT_GE(first["trades"].size(), 1u);
  EXPECT_EQ(first["trades"][0]["entryTime"], clock.chart_time(entry + 1));
  EXPECT_EQ(first["trades"][0]["exitTime"], clock.chart_time(exit + 1));

  // The same run again takes the stored snapshot without asking the venue.
  const Json again = runner_->run_single_backtest(params);
  ASSERT_FALSE(again.contains("error")) << again["error"];
  EXPECT_EQ(again["nativeTimeframeSources"][0]["reused"], true);
  EXPECT_EQ(again["nativeTimeframeSources"][0]["snapshotId"], id);
  EXPECT_EQ(again["trades"], first["trades"]);
  EXPECT_EQ(candle_requests().size(), 1u);
  EXPECT_TRUE(fixture_.errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Clocks, RunnerNativeClock, ::testing::ValuesIn(CLOCKS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunnerNativeContexts, SavedStreamContextsReachTheWorkerFromTheStore) {
  const std::int64_t hour = HOUR_MS;
  const Json chart = testing::hourly_candles(60);
  std::vector<market::Candle> stored;
  for (const Json& row : chart) {
    stored.push_back({.time = row["time"].get<std::int64_t>(), .open = row["open"].get<double>(),
                      .high = row["high"].get<double>(), .low = row["low"].get<double>(),
                      .close = row["close"].get<double>(), .volume = row["volume"].get<double>(),
                      .provider_high = std::nullopt, .provider_low = std::nullopt});
  }
  market::CandleStore(runner_->settings().data_dir).save_candles("okx", SYMBOL, "1H", stored);
  // A second market's hourly closes, 50 at the first bar and 5 higher at each.
  Json envelope{{"exchange", "okx"}, {"symbol", "ETH-USDT-SWAP"}, {"market", "futures"}, {"timeframeMs", hour},
                {"staleAfterMs", 2 * hour}, {"gaps", "null"}, {"candles", Json::array()}};
  for (int i = 0; i < 60; ++i) {
    const double close = 50.0 + 5.0 * i;
    envelope["candles"].push_back(Json{{"time", FIRST_CANDLE_MS + i * hour}, {"open", close}, {"high", close + 1},
                                       {"low", close - 1}, {"close", close}, {"volume", 1.0}, {"final", true}});
  }
  const std::string id =
      oxle::ContextStore(context_store()).import_context(oxle::value_from_json(envelope))["id"].get<std::string>();
  Json params = params_for("1H", "script(name='Pair', kind=strategy, version=2)\n"
                                 "stream eth = ohlcv(exchange='okx', symbol='ETH-USDT-SWAP')\nbar:\n"
                                 "trade(when=nz(eth.close >= 100 and eth.close < 150), enter=long, size=pct(10))\n"
                                 "trade(when=nz(eth.close >= 150), exit=long)\n");
  params["strategy"]["streamContextRefs"] = Json{{"eth", id}};
  const Json result = runner_->run_single_backtest(params);
  ASSERT_FALSE(result.contains("error")) << result["error"];
  // Each bar sees the row that closed with it: 100 at bar 10, 150 at bar 20.
  ASSERT_GE(result["trades"].size(), 1u);
  EXPECT_EQ(result["trades"][0]["entryTime"], FIRST_CANDLE_MS + 11 * hour);
  EXPECT_EQ(result["trades"][0]["exitTime"], FIRST_CANDLE_MS + 21 * hour);
  EXPECT_FALSE(result.contains("nativeTimeframeSources"));
  EXPECT_TRUE(stub_.requests().empty());

  // A reference to a snapshot the store does not hold fails the run with the store's text.
  params["strategy"]["streamContextRefs"] = Json{{"eth", std::string(64, '0')}};
  const Json missing = runner_->run_single_backtest(params);
  EXPECT_EQ(missing["error"], "Context snapshot is unavailable; import the original data file again.");
  ASSERT_EQ(fixture_.errors.size(), 1u);
  EXPECT_EQ(fixture_.errors[0].message, missing["error"]);
}

}  // namespace
}  // namespace vexlo::runner
