// Live price alerts: the live commit transaction with its fence, observation
// checks, baselines and frequency policies over the real store, and the live
// price task over a scripted feed.
#include <gtest/gtest.h>

#include "monitor_bench.h"
#include "research/alerts/live.h"

namespace vexlo::research::alert_testing {
namespace {

using vexlo::testing::refusal;

// One 1m candle in milliseconds, so adding it to a candle's open time gives the next candle's open
// time.
constexpr std::int64_t MINUTE = 60'000;
// The default feed connection. Tests imitate a reconnection by passing another id together with a
// fresh claim.
const std::string CONNECTION = "11111111-2222-4333-8444-555555555555";

// Builds a forming candle around a fixed open of 100. High and low are widened past both open and
// close, so the prices stay consistent for whatever close a test picks: close 104 gives high 105
// and low 99, close 99 gives high 101 and low 98.
Json live_candle(std::int64_t time, double close) {
  return Json{{"time", time},         {"open", 100.0},  {"high", std::max(100.0, close) + 1},
              {"low", std::min(100.0, close) - 1}, {"close", close}, {"volume", 5.0},
              {"final", false}};
}

// Drives the live commit path directly, with no monitor running. The tests share one alert,
// uuid(1), and the claim whose revision and epoch fence each commit.
class LivePrice : public ::testing::Test, public StoreFixture {
 protected:
  // Creates an enabled alert at level 100 and claims it at once, because a commit needs the
  // claimed revision and epoch. Changes are applied per top-level key, so a change replaces that
  // key's whole value rather than merging into it.
  void make_live(const Json& changes) {
    Json raw = price_spec(Json{{"bar", "1m"}, {"delivery", Json{{"native", true}, {"sound", false}}}});
    raw["strategy"]["inputs"]["level"] = 100;
    for (auto it = changes.begin(); it != changes.end(); ++it) raw[it.key()] = *it;
    store->create(OWNER, uuid(1), uuid(900), raw, true);
    claim = store->claim_evaluator(OWNER, uuid(1));
  }
  // The market block has to agree with the one the alert was created for. The refusal test alters
  // single fields of this otherwise acceptable observation.
  Json observation(std::int64_t sequence, std::int64_t candle_time, double close, std::int64_t observed,
                   const std::string& connection = CONNECTION) {
    return Json{{"connectionId", connection},
                {"sequence", sequence},
                {"observedAtMs", observed},
                {"source", "public-websocket-candle-update"},
                {"market", Json{{"exchange", "bybit"}, {"symbol", "BTCUSDT"}, {"bar", "1m"}, {"tradingType", "futures"},
                                {"transport", "public-websocket"}}},
                {"candle", live_candle(candle_time, close)}};
  }
  // Commits `close` at `observed` ms into the minute starting at `minute`; the store clock follows.
  Json commit(std::int64_t sequence, std::int64_t minute, double close, std::int64_t observed,
              const std::string& connection = CONNECTION) {
    *clock = observed;
    // The clock has just been set to the observation time, so the observation is zero milliseconds
    // old and the age limit cannot interfere.
    return store->commit_live_price(OWNER, uuid(1), claim["revision"], claim["epoch"],
                                    observation(sequence, minute, close, observed, connection));
  }
  // Reduces a receipt to one word. The baseline flag is looked at first, so a baseline is reported
  // as such whatever its triggered flag says.
  std::string shape(const Json& receipt) {
    if (receipt["baseline"].get<bool>()) return "baseline";
    return receipt["triggered"].get<bool>() ? "trigger" : "none";
  }
  Json claim;
  // 1700000040000 / 60000 is exactly 28333334, so it is a valid open time for a 1m candle.
  const std::int64_t M0 = 1700000040000;  // a whole minute
};

// Each close is compared with the previous observation, not with the previous candle. 99 sets the
// baseline, 101 crosses, the second 101 has no previous close at or below 100, 99 falls back, and
// 102 crosses again within the same minute.
TEST_F(LivePrice, CrossingsInsideOneFormingCandle) {
  make_live(Json{{"condition", "crossing_above"}, {"frequency", "each_crossing"}});
  const std::vector<double> closes = {99, 101, 101, 99, 102};
  std::vector<Json> receipts;
  std::vector<std::string> shapes;
  for (std::size_t i = 0; i < closes.size(); ++i) {
    receipts.push_back(commit(static_cast<std::int64_t>(i + 1), M0, closes[i], M0 + 1000 * static_cast<std::int64_t>(i + 1)));
    shapes.push_back(shape(receipts.back()));
  }
  EXPECT_EQ(shapes, (std::vector<std::string>{"baseline", "trigger", "none", "none", "trigger"}));
  // Sends all five observations again, unchanged but at a later clock. Each must return its
  // original receipt, even sequence 1 when 5 is already committed, and the event total below stays
  // at 2.
  for (std::size_t i = 0; i < closes.size(); ++i) {
    *clock = M0 + 6000;
    EXPECT_EQ(store->commit_live_price(OWNER, uuid(1), claim["revision"], claim["epoch"],
                                       observation(static_cast<std::int64_t>(i + 1), M0, closes[i],
                                                   M0 + 1000 * static_cast<std::int64_t>(i + 1))),
              receipts[i]);
  }
  // Events are listed newest first, so the crossing at 102 comes before the one at 101.
  const Json listed = store->events(OWNER, uuid(1));
  ASSERT_EQ(listed["total"], 2);
  EXPECT_EQ(listed["items"][0]["triggerPrice"], 102.0);
  EXPECT_EQ(listed["items"][1]["triggerPrice"], 101.0);
  EXPECT_EQ(listed["items"][0]["schemaVersion"], 2);
  EXPECT_EQ(listed["items"][0]["final"], false);
  EXPECT_EQ(store->pending_deliveries("macos").size(), 2u);
  // Live commits leave no closed-candle history behind, even when they trigger.
  EXPECT_TRUE(store->history_rows(OWNER, uuid(1), 1).empty());
  const Json s = store->read(OWNER, uuid(1));
  EXPECT_EQ(s["status"], "monitoring");
  EXPECT_EQ(s["liveMonitoringConnected"], true);
}

TEST_F(LivePrice, OncePerCandleSurvivesReconnections) {
  make_live(Json{{"condition", "above"}, {"frequency", "once_per_candle"}});
  EXPECT_EQ(shape(commit(1, M0, 99, M0 + 1000)), "baseline");
  EXPECT_EQ(shape(commit(2, M0, 101, M0 + 2000)), "trigger");
  EXPECT_EQ(shape(commit(3, M0, 102, M0 + 3000)), "none");
  EXPECT_EQ(shape(commit(4, M0 + MINUTE, 103, M0 + MINUTE + 1000)), "trigger");
  // A reconnection inside the candle that fired: a baseline, then nothing more in it.
  claim = store->claim_evaluator(OWNER, uuid(1));
  // The new claim comes first because a new connection id is accepted only under a new evaluator
  // epoch; sequences then restart at 1. The baseline at 99 is false, so the following 104 is a
  // rise to true, and only the memory of the candle that already fired holds it back.
  EXPECT_EQ(shape(commit(1, M0 + MINUTE, 99, M0 + MINUTE + 2000, uuid(77))), "baseline");
  EXPECT_EQ(shape(commit(2, M0 + MINUTE, 104, M0 + MINUTE + 3000, uuid(77))), "none");
  // A new candle may fire although the value was already true in the one before.
  EXPECT_EQ(shape(commit(3, M0 + 2 * MINUTE, 104, M0 + 2 * MINUTE + 1000, uuid(77))), "trigger");
  EXPECT_EQ(store->events(OWNER, uuid(1))["total"], 3);
}

// With a level condition, a crossing means a change from false to true. The baseline at 105 is
// already true, so 106 is no change; 100 is not above 100 and re-arms the alert for 101.
TEST_F(LivePrice, EachCrossingOnALevelConditionWaitsForAFalseValue) {
  make_live(Json{{"condition", "above"}, {"frequency", "each_crossing"}});
  EXPECT_EQ(shape(commit(1, M0, 105, M0 + 1000)), "baseline");
  EXPECT_EQ(shape(commit(2, M0, 106, M0 + 2000)), "none");
  EXPECT_EQ(shape(commit(3, M0, 100, M0 + 3000)), "none");  // at the level: false
  EXPECT_EQ(shape(commit(4, M0, 101, M0 + 4000)), "trigger");
  EXPECT_EQ(shape(commit(5, M0, 102, M0 + 5000)), "none");
}

TEST_F(LivePrice, CooldownCountsObservationTimeAcrossReconnections) {
  make_live(Json{{"condition", "above"}, {"frequency", "cooldown"}, {"cooldownMs", 60000}});
  EXPECT_EQ(shape(commit(1, M0, 101, M0 + 1000)), "baseline");
  // Cooldown needs no false value in between: the condition was already true at the baseline, and
  // the next observation fires.
  EXPECT_EQ(shape(commit(2, M0, 101, M0 + 2000)), "trigger");
  EXPECT_EQ(shape(commit(3, M0 + MINUTE, 101, M0 + MINUTE + 1000)), "none");  // 59 s later
  claim = store->claim_evaluator(OWNER, uuid(1));
  EXPECT_EQ(shape(commit(1, M0 + MINUTE, 101, M0 + MINUTE + 1500, uuid(78))), "baseline");
  // The last trigger was observed at M0 + 2000, so the cooldown ends at M0 + 62000. This
  // observation is 59,999 ms after the trigger and the next exactly 60,000, which shows that the
  // bound is inclusive and that the reconnection baseline did not restart it.
  EXPECT_EQ(shape(commit(2, M0 + MINUTE, 101, M0 + MINUTE + 1999, uuid(78))), "none");
  EXPECT_EQ(shape(commit(3, M0 + MINUTE, 101, M0 + MINUTE + 2000, uuid(78))), "trigger");
}

TEST_F(LivePrice, RefusalsChangeNothing) {
  make_live(Json{{"condition", "above"}, {"frequency", "each_crossing"}});
  commit(1, M0, 99, M0 + 1000);
  const Json before = store->read(OWNER, uuid(1));
  // Unlike commit(), this sets the store clock apart from the observation time, so age can be
  // tested. It returns the refusal's message.
  const auto refused = [&](std::int64_t sequence, std::int64_t minute, double close, std::int64_t observed,
                           std::int64_t now, const std::string& connection = CONNECTION) {
    *clock = now;
    return refusal([&] {
      store->commit_live_price(OWNER, uuid(1), claim["revision"], claim["epoch"],
                               observation(sequence, minute, close, observed, connection));
    });
  };
  const std::string stale = "Live price observation is stale or outside its forming candle.";
  EXPECT_EQ(refused(2, M0, 101, M0 + MINUTE, M0 + MINUTE), stale);       // at its candle's close
  // M0 + 32001 is still inside the candle, so age alone causes this refusal.
  EXPECT_EQ(refused(2, M0, 101, M0 + 2000, M0 + 2000 + 30001), stale);   // older than 30 s
  // Sequence 1 was committed with close 99. The same identity with other contents is refused,
  // whereas an identical repeat would get its receipt back.
  EXPECT_EQ(refused(1, M0, 101, M0 + 1000, M0 + 1000), "Live observation identity changed; trigger history was preserved.");
  EXPECT_EQ(refused(2, M0, 101, M0 + 2000, M0 + 2000, uuid(79)), "Live connection changed; establish a new evaluator baseline.");
  // The observation lies inside its own earlier candle and is only one second old, so it passes
  // the time checks and fails on order alone.
  EXPECT_EQ(refused(2, M0 - MINUTE, 101, M0 - 1000, M0), "Out-of-order live observation; no signal was committed.");
  Json final_candle = observation(2, M0, 101, M0 + 2000);
  final_candle["candle"]["final"] = true;
  *clock = M0 + 2000;
  EXPECT_EQ(refusal([&] { store->commit_live_price(OWNER, uuid(1), claim["revision"], claim["epoch"], final_candle); }),
            "Live price needs a valid aligned forming exchange candle.");
  Json other_market = observation(2, M0, 101, M0 + 2000);
  other_market["market"]["symbol"] = "ETHUSDT";
  EXPECT_EQ(refusal([&] { store->commit_live_price(OWNER, uuid(1), claim["revision"], claim["epoch"], other_market); }),
            "Live observation differs from the pinned market.");
  Json extra = observation(2, M0, 101, M0 + 2000);
  extra["note"] = 1;
  // Only the fact of a refusal is checked here; the message for an unknown key is left open.
  EXPECT_NE(refusal([&] { store->commit_live_price(OWNER, uuid(1), claim["revision"], claim["epoch"], extra); }),
            "<no refusal>");
  EXPECT_EQ(refusal([&] { store->commit_live_price(OWNER, uuid(1), claim["revision"], 99, observation(2, M0, 101, M0 + 2000)); }),
            "Obsolete or paused live alert evaluator; no signal was committed.");
  const Json after = store->read(OWNER, uuid(1));
  EXPECT_EQ(after["updatedAtMs"], before["updatedAtMs"]);
  EXPECT_EQ(store->events(OWNER, uuid(1))["total"], 0);
  // The refusals left the cursor: the next observation still compares with 99.
  EXPECT_EQ(shape(commit(2, M0, 101, M0 + 2000)), "trigger");
}

TEST_F(LivePrice, ClosedCandleCommitsAreRefusedForLiveAlerts) {
  make_live(Json{{"condition", "above"}});
  EXPECT_EQ(refusal([&] {
              store->commit_sample(OWNER, uuid(1), claim["revision"], claim["epoch"], sample_at(0, true), true);
            }),
            "Live alerts require the separate observed-update commit path.");
}

TEST(LivePriceValue, Conditions) {
  EXPECT_EQ(price_value("above", 101, std::nullopt, 100), true);
  EXPECT_EQ(price_value("above", 100, std::nullopt, 100), false);
  EXPECT_EQ(price_value("below", 99, std::nullopt, 100), true);
  // Without a previous close a crossing is undecided, which is null and not false.
  EXPECT_EQ(price_value("crossing_above", 101, std::nullopt, 100), nullptr);
  // The previous close may equal the level but the current one must pass it: 100 to 101 crosses
  // above, while 99 to 100 does not. Crossing below mirrors this.
  EXPECT_EQ(price_value("crossing_above", 101, 100.0, 100), true);
  EXPECT_EQ(price_value("crossing_above", 100, 99.0, 100), false);
  EXPECT_EQ(price_value("crossing_below", 99, 100.0, 100), true);
  EXPECT_EQ(price_value("crossing_below", 100, 101.0, 100), false);
}

// ---- the live price task ----

class LivePriceTask : public ::testing::Test, public MonitorBench {
 protected:
  // The bench's market has to match the alert's 1m bar, since update() takes its market
  // description from it.
  void SetUp() override {
    market = market::Market{"bybit", "BTCUSDT", "1m", "futures"};
    Json raw = price_spec(Json{{"bar", "1m"}, {"condition", "above"}, {"frequency", "once_per_candle"}});
    raw["strategy"]["inputs"]["level"] = 100;
    raw["delivery"] = Json{{"native", false}, {"sound", false}};
    store->create(OWNER, uuid(1), uuid(900), raw, true);
    start();
  }
  Json update(std::int64_t sequence, double close) {
    // Integer division rounds the clock down to the open of the minute now forming, so an update
    // always belongs to the current candle.
    const std::int64_t minute = clock->wall / MINUTE * MINUTE;
    return Json{{"kind", "live-update"},
                {"source", "public-websocket-candle-update"},
                {"connectionId", CONNECTION},
                {"sequence", sequence},
                {"observedAt", clock->wall},
                {"market", market.description()},
                {"candle", live_candle(minute, close)}};
  }
};

TEST_F(LivePriceTask, CommitsUpdatesAndEndsAtOnceOnALostLease) {
  ASSERT_NE(feeds.updates(), nullptr);
  EXPECT_EQ(feeds.leases.begin()->second.updates_after, T0 + 10'000);
  feeds.updates()->put(update(1, 99));
  settle();
  EXPECT_EQ(state()["status"], "monitoring");
  advance(milliseconds(500));
  feeds.updates()->put(update(2, 101));
  settle();
  EXPECT_EQ(events(), 1);
  // Losing the lease is final for the task, unlike the gap in the next test, which leads to a new
  // claim and epoch 2.
  feeds.lose_leases();
  advance(milliseconds(2000));
  const Json s = state();
  EXPECT_EQ(s["status"], "action-required");
  EXPECT_EQ(s["error"], "Public observation lease unavailable.");
  EXPECT_EQ(s["epoch"], 1);  // no repair round
}

TEST_F(LivePriceTask, AGapStartsANewBaselineUnderANewEpoch) {
  feeds.updates()->put(update(1, 101));
  settle();
  feeds.updates()->put(Json{{"kind", "gap"}, {"reason", "public-connection-interruption"}, {"observedAt", clock->wall}});
  advance(milliseconds(1500));
  // History is newest first, so the recovery stands before the interruption that caused it.
  EXPECT_EQ(kinds()[0], "live-price-recovery");
  EXPECT_EQ(kinds()[1], "live-price-interruption");
  EXPECT_EQ(state()["epoch"], 2);
  // The close is above the level in a once-per-candle alert, so it would fire if it were not the
  // first observation under the new epoch. Its sequence need not follow on from 1.
  feeds.updates()->put(update(5, 102));  // a baseline again: it never fires
  settle();
  EXPECT_EQ(events(), 0);
  EXPECT_EQ(state()["status"], "monitoring");
}

}  // namespace
}  // namespace vexlo::research::alert_testing
