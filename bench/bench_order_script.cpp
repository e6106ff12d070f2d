// Order scripts: every decision bar evaluates the strategy again over all the
// bars held, so a session of n bars costs on the order of n^2 bar evaluations
// and a restore replays all of them. Sessions of 256 and 512 bars are pushed
// and restored (their ratio is the figure to read, about 4 when quadratic);
// the full 1,024-bar session is restored once against the replay command's
// 60 s. The daily risk replay, run again for every risk check, is measured
// over the trace of a trading session.
#include <benchmark/benchmark.h>

#include <string>

#include "common/json.h"
#include "replay/order_script/order_policy.h"
#include "replay/order_script/order_script.h"
#include "replay/order_sim/order_validators.h"

namespace {

using namespace vexlo;
using namespace vexlo::replay::order_script;
using vexlo::replay::order_sim::parse_order_json;

constexpr std::int64_t TF = 60000;

Json config() {
  return parse_order_json(R"({"profile":"oxle-order-events-1","positionMode":"hedged-legs",
    "instrument":{"exchange":"x","symbol":"BTC/USDT","market":"perp","baseUnit":"BTC","quoteUnit":"USDT","pointValue":"1"},
    "quantityStep":"0.001","minimumQuantity":"0.001","initialCapital":"100000","commissionPct":"0.04",
    "maintenanceMarginPct":"0","maxEvents":10000})");
}

// `trading` false: the same evaluation, but the entry never triggers, so the
// session is bounded by its bars and not by its receipts (every receipt holds
// the whole snapshot, orders included).
Json strategy(bool trading = true) {
  Json s = Json::object();
  s["code"] = std::string(
                  "script(name='Bench', kind=strategy, version=2)\n"
                  "risk:\n  daily_trade_limit = 1000\n"
                  "bar:\n"
                  "fast = sma(close, 5)\nslow = sma(close, 20)\n") +
              (trading ? "trade(when=fast > slow, enter=long, stop=close * 0.9, take=close * 1.2)\n"
                       : "trade(when=fast > slow and close < 0, enter=long, stop=close * 0.9, take=close * 1.2)\n") +
              "trade(when=fast < slow, exit=long)\n";
  s["timeframeMs"] = TF;
  s["ruleBindings"] = parse_order_json(R"({"0":{"id":"a","quantity":"0.01"},"1":{"id":"b"}})");
  return s;
}

double close_at(std::int64_t i) {
  return 100.0 + static_cast<double>((i * 7) % 23) - 11.0 + 0.25 * static_cast<double>(i % 3);
}

Json bar_event(std::int64_t i) {
  const double c = close_at(i);
  Json candle{{"open", c}, {"high", c + 1}, {"low", c - 1}, {"close", c}, {"volume", 1}, {"time", i * TF}};
  return Json{{"kind", "bar"}, {"time", i * TF + TF}, {"candle", candle}};
}

// n bars; every entry order is observed and filled at the bar's close.
OxleOrderScript session(std::int64_t bars, bool trading = false) {
  OxleOrderScript s(config(), strategy(trading));
  int ids = 0;
  for (std::int64_t i = 0; i < bars; ++i) {
    const Json e = bar_event(i);
    s.push(e, Json(s.sequence() + 1));
    for (const auto& o : s.engine().orders()) {
      if (o.action != "entry" || o.status != "active" || o.submitted_sequence != s.engine().sequence()) continue;
      const std::int64_t t = e["time"].get<std::int64_t>();
      const std::string price = decimal_text(Json(close_at(i)));
      s.push(Json{{"kind", "observation"}, {"id", "o" + std::to_string(++ids)}, {"time", t}, {"price", price}},
             Json(s.sequence() + 1));
      s.push(Json{{"kind", "execution"},
                  {"id", "x" + std::to_string(++ids)},
                  {"time", t},
                  {"orderId", o.id},
                  {"quantity", "0.01"},
                  {"price", price},
                  {"revision", o.revision}},
             Json(s.sequence() + 1));
      break;
    }
  }
  return s;
}

void BM_OrderScriptBars(benchmark::State& state) {
  for (auto _ : state) {
    OxleOrderScript s = session(state.range(0));
    benchmark::DoNotOptimize(s.sequence());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OrderScriptBars)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_OrderScriptRestore(benchmark::State& state) {
  const Json saved = session(state.range(0)).checkpoint();
  for (auto _ : state) {
    OxleOrderScript again = OxleOrderScript::restore(saved);
    benchmark::DoNotOptimize(again.sequence());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OrderScriptRestore)->Arg(256)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_RiskReplay(benchmark::State& state) {
  const OxleOrderScript s = session(state.range(0), true);
  const std::vector<Json>& trace = s.engine().trace();
  const Json now(s.engine().time());
  for (auto _ : state) benchmark::DoNotOptimize(risk_replay(trace, now, Json("Europe/Berlin")));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(trace.size()));
  state.counters["trace"] = static_cast<double>(trace.size());
}
BENCHMARK(BM_RiskReplay)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace
