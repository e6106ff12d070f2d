// Range expansion and the sweep preview's admission decision, over loaders
// that count what they were asked to read.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "common/errors.h"
#include "foundation/request_models.h"
#include "http/routes/sweep_preview.h"
#include "runner/sweep_ranges.h"

namespace vexlo::http::testing {
namespace {

using runner::_expand_range_spec;
using runner::_parse_sweep_ranges;

// Runs the call and gives back the message of the InvalidInputError it throws, or an empty string
// when it returns normally. Comparing the result with a full message therefore fails both when
// nothing is refused and when the refusal is a different one. Other exception types pass through
// and fail the test.
std::string failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const InvalidInputError& e) {
    return e.what();
  }
  return "";
}

TEST(SweepRanges, RangeObjectsWalkARunningSumWithTolerance) {
  // Both ends count, so ten steps of 0.1 give eleven values.
  const Json values = _expand_range_spec(Json{{"from", 1.0}, {"to", 2.0}, {"step", 0.1}});
  ASSERT_EQ(values.size(), 11u);
  EXPECT_EQ(values.front().get<double>(), 1.0);
  // The running sum drifts below 2.0; the tolerance keeps the end, and the
  // stored values are rounded while the sum is not.
  EXPECT_EQ(values.back().get<double>(), 2.0);
  // Adding 0.1 three times to 1.0 gives 1.3000000000000003 in doubles, so this exact comparison
  // holds only because the stored value is rounded.
  EXPECT_EQ(values[3].get<double>(), 1.3);
  // A start above the end is an empty list, not an error.
  EXPECT_EQ(_expand_range_spec(Json{{"from", 5.0}, {"to", 1.0}, {"step", 1.0}}), Json::array());
  // Without a step the range walks by 1.
  EXPECT_EQ(_expand_range_spec(Json{{"from", 1.0}, {"to", 3.0}}), Json::array({1.0, 2.0, 3.0}));
}

TEST(SweepRanges, ListsBecomeFloatsAndANumberStaysAsGiven) {
  const Json list = _expand_range_spec(Json::array({3, 5, 8}));
  ASSERT_EQ(list.size(), 3u);
  for (const Json& v : list) EXPECT_TRUE(v.is_number_float()) << v.dump();
  // The dumped text is compared because it tells 3.0 from 3, which a comparison by value could
  // miss.
  EXPECT_EQ(list.dump(), "[3.0,5.0,8.0]");
  // A lone number becomes a list of one and keeps its integer form: "[7]", not "[7.0]".
  const Json one = _expand_range_spec(Json(7));
  EXPECT_EQ(one.dump(), "[7]");
  EXPECT_EQ(failure_of([] { _expand_range_spec(Json("x")); }),
            "Input should be a range object, a list of numbers or a number");
}

TEST(SweepRanges, TheValueLimitHoldsAtItsEdge) {
  const std::string message = "Range expands beyond safe limit of 200 values.";
  // With both ends included, 1 to 200 is exactly 200 values and is accepted; 1 to 201 is one too
  // many.
  EXPECT_EQ(_expand_range_spec(Json{{"from", 1.0}, {"to", 200.0}, {"step", 1.0}}).size(), 200u);
  EXPECT_EQ(failure_of([] { _expand_range_spec(Json{{"from", 1.0}, {"to", 201.0}, {"step", 1.0}}); }), message);
  Json list = Json::array();
  // A written-out list is held to the same limit as a range object, with the same message.
  for (int i = 0; i < 200; ++i) list.push_back(i);
  EXPECT_EQ(_expand_range_spec(list).size(), 200u);
  list.push_back(200);
  EXPECT_EQ(failure_of([&] { _expand_range_spec(list); }), message);
  // A range that never ends (a step too small to move the sum) stops at the limit.
  EXPECT_EQ(failure_of([] { _expand_range_spec(Json{{"from", 1e17}, {"to", 2e17}, {"step", 1.0}}); }), message);
  // The second argument replaces the default limit of 200, and the message names the limit in
  // force. 1 to 4 at the default step is four values, one past 3.
  EXPECT_EQ(failure_of([] { _expand_range_spec(Json{{"from", 1.0}, {"to", 4.0}}, 3); }),
            "Range expands beyond safe limit of 3 values.");
}

TEST(SweepRanges, MapsKeepTheirOrderAndCountProducts) {
  // Null and an empty map both mean one combination, the empty product: multiplying it by the
  // number of markets still counts each market once.
  const runner::ExpandedRanges none = _parse_sweep_ranges(Json(nullptr));
  EXPECT_EQ(none.ranges, Json::object());
  EXPECT_EQ(none.combinations, 1);
  EXPECT_EQ(_parse_sweep_ranges(Json::object()).combinations, 1);
  Json ranges = Json::object();
  // "slow" goes in before "fast" although it sorts after it, so the key check below would notice a
  // map that reorders its parameters.
  ranges["slow"] = Json::array({15, 20});
  ranges["fast"] = Json{{"from", 3}, {"to", 5}, {"step", 1}};
  const runner::ExpandedRanges expanded = _parse_sweep_ranges(ranges);
  // Two listed values times the three values 3, 4 and 5.
  EXPECT_EQ(expanded.combinations, 6);
  EXPECT_EQ(expanded.ranges.begin().key(), "slow");
  // Products past 2^63 saturate instead of wrapping.
  Json wide = Json::object();
  Json list = Json::array();
  // Each list holds exactly the 200 values allowed, so no single range is refused and only the
  // product is extreme.
  for (int i = 0; i < 200; ++i) list.push_back(i);
  for (int k = 0; k < 9; ++k) wide["p" + std::to_string(k)] = list;  // 200^9 > 2^64
  EXPECT_EQ(_parse_sweep_ranges(wide).combinations, std::numeric_limits<std::int64_t>::max());
}

// A row whose prices are consistent (low 9, open 10, close 10.5, high 11), so that only its time
// matters to a test.
Json candle(std::int64_t time) {
  return Json{{"time", time}, {"open", 10.0}, {"high", 11.0}, {"low", 9.0}, {"close", 10.5}, {"volume", 1.0}};
}

// Rows exactly 60,000 ms apart, which is a gapless series for the "1m" bar. The default start is
// itself a whole minute: 28,333,334 times 60,000.
std::vector<Json> minutes(std::int64_t count, std::int64_t start = 1'700'000'040'000) {
  std::vector<Json> rows;
  rows.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) rows.push_back(candle(start + i * 60'000));
  return rows;
}

// The base limits for the previews here. It returns a fresh object, so a test can tighten one
// limit without touching the others.
foundation::RuntimeSettings preview_settings() {
  foundation::RuntimeSettings s;
  s.schema_version = "1";
  s.engine_version = "engine-1";
  s.max_workers = 4;
  s.max_inflight_factor = 2;
  s.max_total_combinations = 100'000;
  s.max_range_values = 200;
  s.max_result_rows = 500;
  return s;
}

// A fake history source whose rows depend on the symbol alone. The counter sits behind a shared
// pointer because the loader is copied into the services: every copy raises the same count, which
// the test reads through its own loader.
struct CountingLoader {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::function<std::vector<Json>(const std::string& symbol)> rows;
};

SweepPreviewServices services_over(CountingLoader loader) {
  SweepPreviewServices services;
  // The loader is captured by value, so the services stay usable after this function's parameter
  // is gone.
  services.load_history = [loader](const std::string&, const std::string& symbol, const std::string&,
                                   std::optional<std::int64_t>, std::optional<std::int64_t>) {
    // Counted before the rows are made, so a read that throws is counted too.
    ++*loader.calls;
    return loader.rows(symbol);
  };
  // A fixed machine of 8 CPUs and 16 GiB keeps the worker plan from depending on the host that
  // runs the tests. The shift is done in 64 bits because 16 << 30 does not fit a 32-bit int.
  services.machine_profile = [] {
    foundation::MachineProfile machine;
    machine.raw_cpu_count = 8;
    machine.effective_cpu_count = 8;
    machine.memory_limit_bytes = std::int64_t{16} << 30;
    return machine;
  };
  return services;
}

// There is one bar in the body, so the number of markets is exchanges times symbols.
Json sweep_body(Json exchanges, Json symbols, Json params = Json::object()) {
  return Json{{"exchanges", std::move(exchanges)},
              {"symbols", std::move(symbols)},
              {"bars", Json::array({"1m"})},
              {"strategy", {{"type", "ema_cross"}}},
              {"paramRanges", std::move(params)}};
}

// Parses the body as a SweepRequest first, so a refusal seen by a caller can come from the parsing
// or from the preview. The settings are taken by value, and a test passes its own only to move a
// limit.
SweepPreview preview(const Json& body, const SweepPreviewServices& services,
                     foundation::RuntimeSettings settings = preview_settings()) {
  return _preview_sweep(foundation::SweepRequest::from_json(body), settings, services);
}

// Collects the reason codes in the order the decision lists them, so comparing with an array
// checks order and absence of extras as well as presence.
Json codes(const SweepPreview& p) {
  Json out = Json::array();
  for (const Json& reason : p.result["decision"]["reasons"]) out.push_back(reason["code"]);
  return out;
}

TEST(SweepPreview, ReadyMarketsCarryDigestsAndTheDecisionAllows) {
  CountingLoader loader{.rows = [](const std::string&) { return minutes(50); }};
  const SweepPreview p = preview(sweep_body(Json::array({"okx"}), Json::array({"BTC-USDT", "ETH-USDT"}),
                                            Json{{"fast", Json::array({3, 5, 8})}}),
                                 services_over(loader));
  EXPECT_TRUE(p.allowed());
  const Json& breakdown = p.result["breakdown"];
  EXPECT_EQ(breakdown["markets"], 2);
  EXPECT_EQ(breakdown["marketsReady"], 2);
  // Two markets times three values of "fast".
  EXPECT_EQ(breakdown["total"], 6);
  EXPECT_EQ(breakdown["runtimeTier"], "small");
  EXPECT_EQ(p.result["paramDetails"]["fast"]["values"].dump(), "[3.0,5.0,8.0]");
  const Json& ready = p.result["marketsReady"];
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(ready[0]["key"], "okx/BTC-USDT/1m");
  EXPECT_EQ(ready[0]["candles"], 50);
  // 64 hexadecimal digits are the 256 bits of a SHA-256 digest.
  EXPECT_EQ(ready[0]["candlesSha256"].get<std::string>().size(), 64u);
  // The digest shown for a ready market is the same one kept in expected_data under the market's
  // key.
  EXPECT_EQ(p.expected_data["okx/ETH-USDT/1m"], ready[1]["candlesSha256"]);
  EXPECT_EQ(p.limits_applied["maxRangeValues"], 200);
  EXPECT_EQ(p.provenance, (Json{{"schemaVersion", "1"}, {"engineVersion", "engine-1"}}));
  // One read for each market: the digest and the candle count come from the same load.
  EXPECT_EQ(*loader.calls, 2);
}

TEST(SweepPreview, NoExchangesBlocksWithBothReasonsInOrder) {
  CountingLoader loader{.rows = [](const std::string&) { return minutes(50); }};
  const SweepPreview p = preview(sweep_body(Json::array(), Json::array({"BTC-USDT"})), services_over(loader));
  EXPECT_FALSE(p.allowed());
  EXPECT_EQ(p.result["breakdown"]["markets"], 0);
  EXPECT_EQ(codes(p), Json::array({"missing_markets", "no_ready_data"}));
  // The text passed in does not come back here; the message is the one for the missing markets,
  // the first of the two reasons.
  EXPECT_EQ(p.refusal("Sweep blocked"), "At least one exchange and symbol are required.");
  EXPECT_EQ(*loader.calls, 0);
}

TEST(SweepPreview, SizeLimitsRefuseBeforeAnyHistoryIsRead) {
  CountingLoader loader{.rows = [](const std::string&) { return minutes(50); }};
  const SweepPreviewServices services = services_over(loader);
  // 513 markets, with a range that would itself be refused: markets come first.
  Json symbols = Json::array();
  for (int i = 0; i < 513; ++i) symbols.push_back("S" + std::to_string(i));
  Json too_long = Json::array();
  // 201 values are one past the limit in preview_settings, so this range would give its own
  // message if it were expanded before the markets are counted.
  for (int i = 0; i < 201; ++i) too_long.push_back(i);
  EXPECT_EQ(failure_of([&] { preview(sweep_body(Json::array({"okx"}), symbols, Json{{"p", too_long}}), services); }),
            TOO_MANY_MARKETS);
  // The combination limit, at and one past it.
  foundation::RuntimeSettings settings = preview_settings();
  // The two parameters make 3 * 2 = 6 combinations for a market. One market meets the limit
  // exactly and passes; two make 12 and are refused.
  settings.max_total_combinations = 6;
  const Json six = Json{{"a", Json::array({1, 2, 3})}, {"b", Json::array({1, 2})}};
  EXPECT_NO_THROW(preview(sweep_body(Json::array({"okx"}), Json::array({"BTC"}), six), services, settings));
  // The single read belongs to the admitted preview, which also shows that the 513-market refusal
  // read nothing. The count is then cleared so that the final check covers the combination
  // refusals alone.
  EXPECT_EQ(*loader.calls, 1);
  *loader.calls = 0;
  EXPECT_EQ(failure_of([&] { preview(sweep_body(Json::array({"okx"}), Json::array({"BTC", "ETH"}), six), services, settings); }),
            TOO_MANY_COMBINATIONS);
  // A product past 2^64 saturates rather than wrapping to a small count.
  Json wide = Json::object();
  Json list = Json::array();
  for (int i = 0; i < 200; ++i) list.push_back(i);
  for (int k = 0; k < 9; ++k) wide["p" + std::to_string(k)] = list;
  EXPECT_EQ(failure_of([&] { preview(sweep_body(Json::array({"okx"}), Json::array({"BTC"}), wide), services); }),
            TOO_MANY_COMBINATIONS);
  EXPECT_EQ(*loader.calls, 0);
}

TEST(SweepPreview, MarketsThatAreNotReadySayWhy) {
  // The return type is written out because the bare braces at the end give the compiler nothing to
  // deduce it from.
  CountingLoader loader{.rows = [](const std::string& symbol) -> std::vector<Json> {
    // One candle is not enough to be ready, and its reason differs from that of an empty history.
    if (symbol == "ONE") return minutes(1);
    // A refusal thrown by the loader becomes the reason of that market, and the preview goes on to
    // the next one.
    if (symbol == "BAD") throw InvalidInputError("Finder history could not be fully verified: x");
    return {};
  }};
  const SweepPreview p =
      preview(sweep_body(Json::array({"okx"}), Json::array({"ONE", "BAD", "NONE"})), services_over(loader));
  const Json& missing = p.result["marketsMissing"];
  ASSERT_EQ(missing.size(), 3u);
  EXPECT_EQ(missing[0], (Json{{"key", "okx/ONE/1m"}, {"reason", "No data"}}));
  EXPECT_EQ(missing[1]["reason"], "Finder history could not be fully verified: x");
  EXPECT_EQ(missing[2]["reason"], "No candles available.");  // the inspection's own error
  // Markets were requested, so "missing_markets" is absent; only the lack of ready data blocks.
  EXPECT_EQ(codes(p), Json::array({"no_ready_data"}));
}

TEST(SweepPreview, FrozenCandlesAreLimitedToTheirBudget) {
  // Market A always has 125,000 candles, so the argument alone moves the sum: 250,000 is still
  // allowed and 250,001 is not. The budget covers all markets together, not each one.
  const auto run = [](std::int64_t second_market) {
    CountingLoader loader{.rows = [second_market](const std::string& symbol) {
      return symbol == "A" ? minutes(125'000) : minutes(second_market);
    }};
    return preview(sweep_body(Json::array({"okx"}), Json::array({"A", "B"})), services_over(loader));
  };
  EXPECT_TRUE(run(125'000).allowed());
  const SweepPreview over = run(125'001);
  EXPECT_EQ(codes(over), Json::array({"frozen_data_limit"}));
  // Going over the budget blocks the decision without making either market unready.
  EXPECT_EQ(over.result["breakdown"]["marketsReady"], 2);
}

TEST(SweepPreview, WarningsKeepTwentyDataWarningsThenThreePlanReasons) {
  // Each market has one gap: ready, with a warning.
  CountingLoader loader{.rows = [](const std::string&) {
    std::vector<Json> rows = minutes(10);
    // The last row comes three minutes after the one before it, so two minutes are absent from the
    // series.
    rows.push_back(candle(rows.back()["time"].get<std::int64_t>() + 180'000));
    return rows;
  }};
  Json symbols = Json::array();
  // Thirty markets with a warning each are more than the twenty that are kept.
  for (int i = 0; i < 30; ++i) symbols.push_back("S" + std::to_string(i));
  const SweepPreview p = preview(sweep_body(Json::array({"okx"}), symbols), services_over(loader));
  ASSERT_EQ(p.result["marketsReady"].size(), 30u);
  const Json& plan_reasons = p.result["workerPlan"]["reasons"];
  // Guards the indexing below and makes sure there are plan reasons to place after the data
  // warnings.
  ASSERT_GE(plan_reasons.size(), 2u);
  const std::size_t plan_count = std::min<std::size_t>(3, plan_reasons.size());
  ASSERT_EQ(p.warnings.size(), 20 + plan_count);
  // rfind with position 0 can match only at the start, so a result of 0 means the warning begins
  // with this text.
  EXPECT_EQ(p.warnings[0].get<std::string>().rfind("okx/S0/1m: Dataset contains ", 0), 0u)
      << p.warnings[0];
  // Index 19 holds S19, so the first twenty warnings in market order are kept and those of S20 to
  // S29 are dropped.
  EXPECT_EQ(p.warnings[19].get<std::string>().rfind("okx/S19/1m: ", 0), 0u);
  EXPECT_EQ(p.warnings[20], plan_reasons[0]);
  EXPECT_EQ(p.result["warnings"], p.warnings);
}

}  // namespace
}  // namespace vexlo::http::testing
