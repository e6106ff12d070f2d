// Order-event simulator: restoring a checkpoint replays every event, so its
// time must grow linearly with the events. Sessions of 2,500 and 5,000 events
// of the same mix are restored in the same run (their ratio is the figure to
// read, at most 2.5), and a session at the limits (10,000 events, or as many
// as the 16 MiB receipt bound admits) against the replay command's 60 s.
// An entry, an observation and an execution open one long leg (hedged legs
// make every snapshot, and so every receipt, larger: about 4,000 events of two
// legs fill the receipt bound).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "common/json.h"
#include "oxle/core/errors.h"
#include "replay/order_sim/order_events.h"

namespace {

using namespace vexlo;
using namespace vexlo::replay::order_sim;

Json config() {
  return parse_order_json(R"({"profile":"oxle-order-events-1","positionMode":"hedged-legs",
    "instrument":{"exchange":"x","symbol":"BTC/USDT","market":"perp","baseUnit":"BTC","quoteUnit":"USDT","pointValue":"1"},
    "quantityStep":"0.001","minimumQuantity":"0.001","initialCapital":"100000","commissionPct":"0.04",
    "maintenanceMarginPct":"0.5","maxLeverage":"10"})");
}

std::string price_text(std::int64_t i) {
  // A slow saw-tooth between 95 and 105 with three decimals.
  const std::int64_t milli = 100000 + ((i * 37) % 10000) - 5000;
  return std::to_string(milli / 1000) + "." + std::to_string(1000 + milli % 1000).substr(1);
}

// The mix: hedged long and short entries filled with fees, then a repeating
// round of observations, funding periods and clocks. Every receipt holds the
// whole snapshot, so a session's length is bounded by its receipts' 16 MiB;
// with `up_to_bound` the session stops at the first event that bound refuses.
OxleOrderEvents session(std::int64_t events, bool up_to_bound = false) {
  OxleOrderEvents s(config());
  std::int64_t seq = 0;
  bool full = false;
  const auto push = [&](Json e) {
    e["time"] = seq;
    try {
      s.push(e, seq);
    } catch (const oxle::OxleError& e) {
      if (!up_to_bound || e.message() != "Order-event retained receipt byte limit exceeded.") throw;
      full = true;
      return;
    }
    ++seq;
  };
  push(parse_order_json(R"({"kind":"submit","id":"L","action":"entry","side":"long","quantity":"1.5","revision":1,"orderType":"market"})"));
  push(parse_order_json(R"({"kind":"observation","id":"o-start","price":"100"})"));
  push(parse_order_json(R"({"kind":"execution","id":"x-L","orderId":"L","quantity":"1.5","price":"100.25","revision":1})"));
  std::int64_t round = 0;
  while (seq < events && !full) {
    const std::string r = std::to_string(round);
    Json e;
    switch (seq % 6) {
      case 0:
        e = parse_order_json(R"({"kind":"observation","price":"1"})");
        e["id"] = "o" + r;
        e["price"] = price_text(seq);
        break;
      case 1:
        e = parse_order_json(R"({"kind":"funding","rate":"0.0001","price":"100"})");
        e["id"] = "f" + r;
        e["periodId"] = "p" + r;
        break;
      case 2:
        e = parse_order_json(R"({"kind":"clock"})");
        e["id"] = "c" + r;
        break;
      case 3:
        e = parse_order_json(R"({"kind":"observation","price":"100.5"})");
        e["id"] = "q" + r;
        break;
      case 4:
        e = parse_order_json(R"({"kind":"clock"})");
        e["id"] = "d" + r;
        break;
      default:
        e = parse_order_json(R"({"kind":"funding","rate":"-0.00005","price":"99.5"})");
        e["id"] = "g" + r;
        e["periodId"] = "n" + r;
        ++round;
        break;
    }
    push(e);
  }
  return s;
}

void BM_RestoreOrderEvents(benchmark::State& state) {
  const Json saved = session(state.range(0)).checkpoint();
  for (auto _ : state) {
    OxleOrderEvents again = OxleOrderEvents::restore(saved);
    benchmark::DoNotOptimize(again.sequence());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RestoreOrderEvents)->Arg(2500)->Arg(5000)->Unit(benchmark::kMillisecond);

// Both sizes in one iteration, so the noise of this shared machine falls on both.
void BM_RestoreLinearity(benchmark::State& state) {
  const Json small = session(2500).checkpoint();
  const Json large = session(5000).checkpoint();
  double small_s = 0;
  double large_s = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(OxleOrderEvents::restore(small).sequence());
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(OxleOrderEvents::restore(large).sequence());
    const auto t2 = std::chrono::steady_clock::now();
    small_s += std::chrono::duration<double>(t1 - t0).count();
    large_s += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio_5000_to_2500"] = large_s / small_s;
}
BENCHMARK(BM_RestoreLinearity)->Unit(benchmark::kMillisecond)->Iterations(3);

// As many events of the mix as the limits admit: 10,000, or fewer when the
// retained receipts reach 16 MiB first.
void BM_RestoreAtLimits(benchmark::State& state) {
  const OxleOrderEvents built = session(MAX_EVENTS, true);
  const std::int64_t events = built.sequence() + 1;
  const Json saved = built.checkpoint();
  for (auto _ : state) {
    OxleOrderEvents again = OxleOrderEvents::restore(saved);
    benchmark::DoNotOptimize(again.sequence());
  }
  state.counters["events"] = static_cast<double>(events);
  state.counters["receipt_MiB"] = static_cast<double>(built.receipt_bytes()) / (1024.0 * 1024.0);
  state.SetItemsProcessed(state.iterations() * events);
}
BENCHMARK(BM_RestoreAtLimits)->Unit(benchmark::kMillisecond)->Iterations(1);

// The other shape at the limits: every order stays in every later snapshot, so
// a session of resting limit orders fills its receipts after about two hundred
// submissions, each receipt larger than the last.
void BM_RestoreManyOrders(benchmark::State& state) {
  OxleOrderEvents built(config());
  std::int64_t seq = 0;
  try {
    for (; seq < MAX_EVENTS; ++seq) {
      Json e = parse_order_json(R"({"kind":"submit","action":"entry","side":"long","quantity":"0.25","revision":1,"orderType":"limit","limitPrice":"90.125","tag":"grid"})");
      e["id"] = "order-" + std::to_string(seq);
      e["time"] = seq;
      built.push(e, seq);
    }
  } catch (const oxle::OxleError& e) {
    if (e.message() != "Order-event retained receipt byte limit exceeded.") throw;
  }
  const Json saved = built.checkpoint();
  for (auto _ : state) {
    OxleOrderEvents again = OxleOrderEvents::restore(saved);
    benchmark::DoNotOptimize(again.sequence());
  }
  state.counters["orders"] = static_cast<double>(built.orders().size());
  state.counters["receipt_MiB"] = static_cast<double>(built.receipt_bytes()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_RestoreManyOrders)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
