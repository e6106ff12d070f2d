// Forming-bar script alerts: the evaluation of one forming candle over a
// confirmed prefix, its strict result, the "forming" worker entry, and the
// forming-bar task over a scripted feed.
#include <gtest/gtest.h>

#include <cmath>

#include "common/canonical.h"
#include "monitor_bench.h"
#include "oxle/core/errors.h"
#include "research/alerts/evaluation.h"
#include "research/alerts/live.h"

namespace vexlo::research::alert_testing {
namespace {

using vexlo::testing::refusal;

constexpr std::int64_t FOUR_HOURS = 4 * HOUR;

// The comparison is strict, so on a flat history, where both averages are equal, the alert is
// false. The shorter average reacts more strongly to the last close, and a single forming close
// can decide the result.
const std::string EMA_SCRIPT =
    "script(name='Forming Test', version=2, overlay=true)\n"
    "bar:\n"
    "fast = ema(close, 50)\n"
    "slow = ema(close, 200)\n"
    "alert cross = fast > slow\n";

Json ema_spec() {
  return spec(Json{{"schemaVersion", 2}, {"timing", "live"}, {"bar", "4H"}, {"condition", "cross"},
                   {"strategy", strategy(EMA_SCRIPT)}});
}

// Makes a flat, gapless run of final candles whose open and close are equal. Both averages then
// sit at the close, which keeps the expected values below easy to work out.
Json confirmed(std::int64_t count, std::int64_t first = 0, double close = 100) {
  Json rows = Json::array();
  for (std::int64_t i = 0; i < count; ++i) {
    Json c = candle(first + i * FOUR_HOURS, close, close);
    rows.push_back(c);
  }
  return rows;
}

// Marks the candle as not final. This flag is what separates the forming candle from the confirmed
// prefix, and evaluation refuses a request where the two are mixed up.
Json forming_at(std::int64_t time, double close) {
  Json c = candle(time, close, 100);
  c["final"] = false;
  return c;
}

Json forming_request(const Json& rows, const Json& forming) {
  return Json{{"spec", ema_spec()}, {"rows", rows}, {"forming", forming}, {"timeframeMs", FOUR_HOURS}};
}

TEST(FormingEvaluation, EmaCrossOnFormingCloses) {
  const Json rows = confirmed(256);
  const std::string prefix_sha = digest(rows);
  // The prefix covers indexes 0 to 255, so the forming candle has to open exactly at index 256.
  const std::int64_t next = 256 * FOUR_HOURS;
  // Closes go down, up, down and up over the same prefix. Each answer must depend on its own close
  // alone, so nothing may carry over from one forming evaluation to the next.
  const std::vector<std::pair<double, bool>> cases = {{99, false}, {101, true}, {99, false}, {102, true}};
  for (const auto& [close, expected] : cases) {
    const Json r = compute_forming(forming_request(rows, forming_at(next, close)));
    EXPECT_EQ(r["value"], expected) << close;
    EXPECT_EQ(r["ready"], true);
    // An average of length 50 weighs the new close by 2/51. From 100, a close of 101 gives about
    // 100.039, while the slow average moves by 2/201 to about 100.010, so the condition is true. A
    // close of 99 mirrors this and gives false.
    EXPECT_NEAR(r["indicatorValues"]["fast"].get<double>(), 100 + (close - 100) * 2.0 / 51.0, 1e-10) << close;
    EXPECT_EQ(r["previousConfirmedValue"], false);
    EXPECT_EQ(r["confirmedCount"], 256);
    EXPECT_EQ(r["confirmedPrefixSha256"], prefix_sha);
    EXPECT_EQ(r["lastConfirmedTimeMs"], 255 * FOUR_HOURS);
    EXPECT_EQ(r["candleSha256"], candle_identity(forming_at(next, close)));
    EXPECT_EQ(live_oxle_calculation(r), r);  // the strict record accepts its own result
  }
  // The confirmed rows are unchanged after all four evaluations; the forming candle was not
  // appended to them.
  EXPECT_EQ(digest(rows), prefix_sha);
}

TEST(FormingEvaluation, FinalityFlagsMustMatchTheirRole) {
  const std::string continuity = "Live Oxle needs continuous aligned confirmed history and one complete forming candle.";
  Json forming = forming_at(256 * FOUR_HOURS, 101);
  forming["final"] = true;
  EXPECT_EQ(refusal([&] { compute_forming(forming_request(confirmed(256), forming)); }), continuity);
  Json rows = confirmed(256);
  rows[10]["final"] = false;
  EXPECT_EQ(refusal([&] { compute_forming(forming_request(rows, forming_at(256 * FOUR_HOURS, 101))); }), continuity);
  // The flags are right here, but the forming candle opens one interval too late, and the answer
  // is the same continuity text.
  EXPECT_EQ(refusal([&] { compute_forming(forming_request(confirmed(256), forming_at(257 * FOUR_HOURS, 101))); }), continuity);
}

TEST(FormingEvaluation, ThePrefixBound) {
  // The bound of 5000 includes the forming candle: 4999 confirmed and one forming just fit, 5000
  // confirmed do not. An empty prefix is refused with the same text.
  EXPECT_EQ(compute_forming(forming_request(confirmed(4999), forming_at(4999 * FOUR_HOURS, 101)))["confirmedCount"], 4999);
  EXPECT_EQ(refusal([&] { compute_forming(forming_request(confirmed(5000), forming_at(5000 * FOUR_HOURS, 101))); }),
            PREFIX_BOUND_MESSAGE);
  EXPECT_EQ(refusal([&] { compute_forming(forming_request(Json::array(), forming_at(0, 101))); }), PREFIX_BOUND_MESSAGE);
}

TEST(FormingEvaluation, PreviousConfirmedValueNeedsTheMinimumInConfirmedCandles) {
  // Reads the required length from a result instead of writing it down, so the test follows the
  // script's declared warm-up.
  const std::int64_t minimum =
      compute_forming(forming_request(confirmed(256), forming_at(256 * FOUR_HOURS, 101)))["minimumCandles"].get<std::int64_t>();
  // The shortest prefix below has two candles fewer than the minimum. It must not be empty, or the
  // prefix bound would refuse it before readiness is decided.
  ASSERT_GT(minimum, 2);
  // The forming candle counts toward readiness, so minimum - 1 confirmed candles are enough for a
  // value. The previous value rests on confirmed candles alone and is one short, hence null. With
  // one candle less the result itself is not ready.
  const Json r = compute_forming(forming_request(confirmed(minimum - 1), forming_at((minimum - 1) * FOUR_HOURS, 101)));
  EXPECT_EQ(r["ready"], true);
  EXPECT_EQ(r["value"], true);
  EXPECT_EQ(r["previousConfirmedValue"], nullptr);
  const Json short_prefix = compute_forming(forming_request(confirmed(minimum - 2), forming_at((minimum - 2) * FOUR_HOURS, 101)));
  EXPECT_EQ(short_prefix["ready"], false);
  EXPECT_EQ(short_prefix["value"], nullptr);
}

TEST(FormingEvaluation, TheStrictResultRefusesMismatches) {
  Json r = compute_forming(forming_request(confirmed(256), forming_at(256 * FOUR_HOURS, 101)));
  // Keeps the known value but claims not to be ready. The record ties the two together: a result
  // that is not ready may not carry a value.
  Json unready = r;
  unready["ready"] = false;
  EXPECT_EQ(refusal([&] { live_oxle_calculation(unready); }), "Live Oxle readiness must match its known condition value.");
  Json infinite = r;
  // Puts text where the record wants a finite number, and the refusal is the one for indicator
  // evidence.
  infinite["indicatorValues"]["x"] = "text";
  EXPECT_EQ(refusal([&] { live_oxle_calculation(infinite); }),
            "Live Oxle indicator evidence requires bounded finite scalar values.");
  Json extra = r;
  extra["more"] = 1;
  EXPECT_NE(refusal([&] { live_oxle_calculation(extra); }), "<no refusal>");
}

// The entry with the live evaluation's limits but a budget of its own: the
// live budget of 3 s holds the child's start too, which a sanitizer build on
// a busy machine can use up by itself.
TEST(FormingEvaluation, TheWorkerEntryAnswersInAFreshProcess) {
  // This test does not use a worker fixture, so it sets up the process-wide host itself before the
  // first run.
  worker::configure_worker_host({.executable = VEXLO_WORKER_EXECUTABLE, .grace_seconds = 0.05});
  worker::resume_workers();
  const auto run = [](const Json& request) {
    return run_evaluation_worker(request, nullptr, FORMING_ENTRY, 600, FORMING_OUTPUT_BYTES, FORMING_INPUT_BYTES);
  };
  const Json r = run(forming_request(confirmed(256), forming_at(256 * FOUR_HOURS, 101)));
  EXPECT_EQ(r["value"], true);
  Json bad = forming_at(256 * FOUR_HOURS, 101);
  bad["final"] = true;
  try {
    // The refusal is raised in the child and must arrive here as a script error with its text
    // intact.
    run(forming_request(confirmed(256), bad));
    FAIL() << "no refusal";
  } catch (const oxle::OxleError& e) {
    EXPECT_EQ(e.message(), "Live Oxle needs continuous aligned confirmed history and one complete forming candle.");
  }
}

// ---- the forming-bar task ----

// The task runs on minute bars, so that a bar passes in few supervisor periods.
constexpr std::int64_t STEP = 60'000;
// Dividing by STEP gives exactly 30,000,000, so candle times counted in steps from T4 pass the
// alignment check.
constexpr std::int64_t T4 = 1'800'000'000'000;  // a whole minute

// Sets the stage for the task tests: the venue holds 256 flat one-minute candles, the last opening
// at T4 - STEP, and the clock stands ten seconds into the minute that opens at T4. That minute is
// the forming one.
class FormingTask : public ::testing::Test, public MonitorBench {
 protected:
  void SetUp() override {
    market = market::Market{"bybit", "BTCUSDT", "1m", "futures"};
    clock->wall = T4 + 10'000;
    for (std::int64_t t = T4 - 256 * STEP; t < T4; t += STEP) venue[t] = candle(t, 100, 100);
  }
  // Creates the alert on minute bars and starts the monitor, which seeds from the venue, so venue
  // data meant for the seed must be in place before the call. Tests that need another frequency,
  // other services or earlier history create the alert themselves.
  void begin() {
    Json raw = ema_spec();
    raw["bar"] = "1m";
    raw["delivery"] = Json{{"native", false}, {"sound", false}};
    store->create(OWNER, uuid(1), uuid(900), raw, true);
    start();
  }
  // Stamps the update with the wall clock at the moment of the call. Advance the clock first when
  // the update is meant to be seen later.
  Json update(std::int64_t sequence, std::int64_t time, double close) {
    return Json{{"kind", "live-update"},
                {"source", "public-websocket-candle-update"},
                {"connectionId", "11111111-2222-4333-8444-555555555555"},
                {"sequence", sequence},
                {"observedAt", clock->wall},
                {"market", market.description()},
                {"candle", forming_at(time, close)}};
  }
  std::int64_t retained() { return static_cast<std::int64_t>(store->history_rows(OWNER, uuid(1), 1).size()); }
};

TEST_F(FormingTask, EvaluatesFormingUpdatesOverTheSeededPrefix) {
  begin();
  // The feed exists once the monitor has subscribed. Without this stop, a failed start would show
  // up as a null dereference in the next lines.
  ASSERT_NE(feeds.updates(), nullptr);
  EXPECT_EQ(retained(), 256);
  // The first observation, at 99, is false and leaves no event to count. The move to 101 makes the
  // condition true, and that change produces the single event.
  feeds.updates()->put(update(1, T4, 99));
  settle();
  EXPECT_EQ(state()["status"], "monitoring");
  EXPECT_EQ(state()["checkpoint"]["value"], false);
  advance(milliseconds(1000));
  feeds.updates()->put(update(2, T4, 101));
  settle();
  EXPECT_EQ(events(), 1);
  EXPECT_EQ(store->events(OWNER, uuid(1))["items"][0]["calculationReceipt"]["value"], true);
  EXPECT_EQ(retained(), 256);  // nothing provisional became confirmed
}

TEST_F(FormingTask, UpdatesSeenWhileSeedingAreCountedNotEvaluated) {
  const int seeding_ms = 3000;
  AlertMonitorServices s = services();
  auto acquire = s.acquire;
  // Wraps the bench's acquisition and moves the clock forward three seconds before handing on, so
  // the seed seems to take that long. The arguments are taken by value, because a coroutine that
  // is suspended can outlive what its caller passed by reference.
  s.acquire = [this, acquire, seeding_ms](Json forming_request, std::function<void()> check,
                                          std::function<asio::awaitable<void>(const Json&)> page) -> asio::awaitable<void> {
    clock->jump(clock->mono + milliseconds(seeding_ms));  // the seed takes its time
    co_await acquire(std::move(forming_request), std::move(check), std::move(page));
  };
  Json raw = ema_spec();
  raw["bar"] = "1m";
  store->create(OWNER, uuid(1), uuid(900), raw, true);
  start(s);
  ASSERT_NE(feeds.updates(), nullptr);
  const std::int64_t seeded_at = clock->wall;
  for (int i = 1; i <= 3; ++i) {
    Json u = update(i, T4, 101);
    // Overrides the stamps to 2999, 2998 and 2997 ms before the end of the seed, which puts all
    // three updates inside it. The fourth keeps the current time and counts as fresh.
    u["observedAt"] = seeded_at - seeding_ms + i;
    feeds.updates()->put(u);
  }
  feeds.updates()->put(update(4, T4, 99));
  settle();
  const Json h = history();
  ASSERT_FALSE(h.empty());
  EXPECT_EQ(h[0]["kind"], "warmup-observations-skipped");
  EXPECT_EQ(h[0]["count"], 3);
  // The skipped updates closed at 101 and would have given true. A false value and no event show
  // that they did not reach the evaluation, not even as a baseline.
  EXPECT_EQ(store->read(OWNER, uuid(1))["calculation"]["value"], false);  // the fourth was evaluated
  EXPECT_EQ(events(), 0);
}

TEST_F(FormingTask, ACorrectedClosedCandleNeedsAction) {
  begin();
  feeds.updates()->put(update(1, T4, 99));
  settle();
  Json corrected{{"kind", "closed-bar"}, {"source", "public-websocket-candle-final"}, {"market", market.description()},
                 {"observedAt", clock->wall}, {"candle", candle(T4 - STEP, 150, 100)}};
  // The seed retained this minute with a close of 100, and now it arrives as final with 150. The
  // monitor stops for the user, and the number of retained candles stays the same.
  feeds.closed()->put(corrected);
  advance(milliseconds(500));
  feeds.updates()->put(update(2, T4, 99));
  settle();
  const Json s = state();
  EXPECT_EQ(s["status"], "action-required");
  EXPECT_EQ(s["error"], "A committed live Oxle candle was corrected; review required.");
  EXPECT_EQ(retained(), 256);
}

TEST_F(FormingTask, AFormingCandleTwoIntervalsOnReseeds) {
  begin();
  feeds.updates()->put(update(1, T4, 99));
  settle();
  // The last confirmed candle opens at T4 - STEP and the next update at T4 + STEP, so the candle
  // at T4 is missing between them. The venue has to hold it before the update arrives, because the
  // new acquisition is what fills the gap.
  venue[T4] = candle(T4, 100, 100);  // closed, but its final candle never reached the feed
  advance(milliseconds(STEP));
  // Taken just before the update, so a higher count afterwards comes from the gap and not from the
  // first seed.
  const int before = acquisitions;
  feeds.updates()->put(update(2, T4 + STEP, 101));
  settle();
  EXPECT_GT(acquisitions, before);
  EXPECT_EQ(retained(), 257);
  EXPECT_EQ(state()["checkpoint"]["lastConfirmedTimeMs"], T4);
  EXPECT_EQ(state()["status"], "monitoring");
}

TEST_F(FormingTask, EachCrossingComparesANewCandleWithTheClosedOne) {
  Json raw = ema_spec();
  raw["bar"] = "1m";
  raw["frequency"] = "each_crossing";
  store->create(OWNER, uuid(1), uuid(900), raw, true);
  start();
  feeds.updates()->put(update(1, T4, 101));  // the baseline, true
  settle();
  advance(milliseconds(1000));
  feeds.updates()->put(update(2, T4, 102));  // true after true
  settle();
  ASSERT_EQ(state()["status"], "monitoring");
  EXPECT_EQ(events(), 0);
  // The minute closes below the level of the averages; the next one forms above.
  advance(milliseconds(STEP));
  // Closing at 99 brings the fast average to about 99.961 and the slow one to 99.990, so the
  // closed candle's value is false. The next close of 101 lifts them to about 100.0015 and
  // 100.0001, which is true again. The closed candle goes in before the update, as otherwise the
  // new minute would lie two intervals past the last confirmed one.
  Json closed{{"kind", "closed-bar"}, {"source", "public-websocket-candle-final"}, {"market", market.description()},
              {"observedAt", clock->wall}, {"candle", candle(T4, 99, 100)}};
  feeds.closed()->put(closed);
  feeds.updates()->put(update(3, T4 + STEP, 101));
  settle();
  ASSERT_EQ(events(), 1);  // against the closed candle's false, not the last observation's true
  const Json event = store->events(OWNER, uuid(1))["items"][0];
  EXPECT_EQ(event["calculationReceipt"]["previousConfirmedValue"], false);
  EXPECT_EQ(event["candleOpenTimeMs"], T4 + STEP);
  EXPECT_EQ(retained(), 257);
}

TEST_F(FormingTask, TheFiveThousandthConfirmedCandleNeedsAction) {
  // 4,999 retained minutes ending at T4, the most a forming evaluation takes.
  Json raw = ema_spec();
  raw["bar"] = "1m";
  store->create(OWNER, uuid(1), uuid(900), raw, true);
  // Retaining history takes the revision and epoch that this claim returns, so the claim has to
  // come first.
  const Json c = store->claim_evaluator(OWNER, uuid(1));
  Json page = Json::array();
  // Runs from T4 - 4999 × STEP up to T4 - STEP, which is 4999 candles and one short of the bound.
  // They go straight into the store, since the venue holds just 256.
  for (std::int64_t t = T4 - 4999 * STEP; t < T4; t += STEP) page.push_back(candle(t, 100, 100));
  store->retain_history(OWNER, uuid(1), c["revision"], c["epoch"], page);
  start();
  feeds.updates()->put(update(1, T4, 101));
  settle();
  EXPECT_EQ(state()["status"], "monitoring");
  EXPECT_EQ(state()["checkpoint"]["confirmedCount"], 4999);
  // The forming minute closes and the next one forms: 5,000 confirmed candles.
  advance(milliseconds(STEP));
  Json closed{{"kind", "closed-bar"}, {"source", "public-websocket-candle-final"}, {"market", market.description()},
              {"observedAt", clock->wall}, {"candle", candle(T4, 101, 100)}};
  // Confirms the minute at T4 as number 5000. The update after it would need 5001 candles, so the
  // task ends with the prefix bound text instead of dropping old candles to make room.
  feeds.closed()->put(closed);
  feeds.updates()->put(update(2, T4 + STEP, 101));
  settle();
  const Json s = state();
  EXPECT_EQ(s["status"], "action-required");
  EXPECT_EQ(s["error"], PREFIX_BOUND_MESSAGE);
  EXPECT_EQ(retained(), 5000);  // the confirmed candle stays retained
}

}  // namespace
}  // namespace vexlo::research::alert_testing
