// Paper sessions over a real experiment database: creation with its shared
// command table and bounds, the admitted strategies, and, in virtual time over
// a scripted feed and a counting calculation, seeding, closed candles, gaps,
// pauses, the restart recovery and the document bound.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/canonical.h"
#include "paper_bench.h"
#include "worker/host/host.h"

namespace vexlo::research::paper_testing {
namespace {

using vexlo::testing::refusal;

// The session id and the operation id are separate arguments, so a case can repeat one and change
// the other. A create that goes through gives "<no refusal>", which never equals a real message.
std::string create_refusal(PaperBench& b, const std::string& owner, int id, int operation, const Json& raw) {
  return refusal([&] { b.paper->create(owner, uuid(id), uuid(operation), raw); });
}

// Counts the rows of all owners, since the query has no owner condition.
std::int64_t rows(PaperBench& b) { return b.count("SELECT count(*) FROM research_paper"); }

// ---- the definition and creation ----

TEST(PaperSpec, CompleteFormAndStrictFields) {
  const Json complete = paper_spec().complete(paper_spec_json());
  EXPECT_EQ(complete["market"], "futures");
  EXPECT_EQ(complete["config"], Json::object());
  EXPECT_EQ(complete["warmupBars"], 5);
  EXPECT_EQ(complete["strategy"]["streamContextRefs"], Json::object());
  // The explicit 200 has to stay apart from the default of 200 below. The helper's own spec
  // carries 5, so only erasing the key reaches the default.
  EXPECT_EQ(paper_spec().complete(paper_spec_json(Json{{"warmupBars", 200}}))["warmupBars"], 200);
  Json bare = paper_spec_json();
  bare.erase("warmupBars");
  EXPECT_EQ(paper_spec().complete(bare)["warmupBars"], 200);

  // Each entry breaks one rule. 1 and 2001 bars are refused where 5 and 200 pass, and 5.0 is
  // refused although it equals 5, because Json keeps a float apart from an integer. An unknown key
  // is refused rather than dropped.
  const Json refused[] = {
      paper_spec_json(Json{{"warmupBars", 1}}),       paper_spec_json(Json{{"warmupBars", 2001}}),
      paper_spec_json(Json{{"warmupBars", 5.0}}),     paper_spec_json(Json{{"exchange", "elsewhere"}}),
      paper_spec_json(Json{{"market", "margin"}}),    paper_spec_json(Json{{"bar", std::string(17, '1')}}),
      paper_spec_json(Json{{"extra", true}}),         paper_spec_json(Json{{"name", ""}}),
  };
  for (const Json& raw : refused) {
    EXPECT_THROW(paper_spec().complete(raw), foundation::RequestValidationError) << raw.dump();
  }
}

TEST(PaperCreate, RetriesAnswerTheStoredReceiptAndOtherInputConflicts) {
  PaperBench b;
  const Json receipt = b.create(1);
  // The receipt names only the id, the status and the profile, so it can be answered again
  // unchanged after the session itself has moved on.
  EXPECT_EQ(digest(receipt), digest(Json{{"id", uuid(1)}, {"status", "ready"}, {"profile", PAPER_PROFILE}}));
  const Json view = b.read(1);
  EXPECT_EQ(view["status"], "ready");
  EXPECT_EQ(view["epoch"], 0);
  EXPECT_EQ(view["acceptedBars"], 0);
  EXPECT_EQ(view["simulation"], PAPER_SIMULATION);
  EXPECT_EQ(b.document(1)["displayConfig"].is_object(), true);

  // The session moves on; a retry still answers "ready".
  EXPECT_EQ(b.pause(1)["status"], "paused");
  // The retry repeats id 1 and operation 1001 with the same body. It gets the stored receipt, and
  // the line below shows that it did not put the paused session back to "ready".
  EXPECT_EQ(b.create(1), receipt);
  EXPECT_EQ(b.status(1), "paused");

  EXPECT_EQ(create_refusal(b, OWNER, 1, 1001, paper_spec_json(Json{{"name", "Other"}})), PAPER_CONFLICT);
  // The body is the same as in the stored create and only the session id differs. The id is
  // therefore part of the input that an operation is compared on.
  EXPECT_EQ(create_refusal(b, OWNER, 2, 1001, paper_spec_json()), PAPER_CONFLICT);
  // Another owner has its own operation ids but not its own session ids.
  EXPECT_EQ(create_refusal(b, OTHER, 1, 1001, paper_spec_json()), PAPER_EXISTS);
  // A fresh operation id does not help when the session id is taken. The refusal is then about the
  // session, not about the operation.
  EXPECT_EQ(create_refusal(b, OWNER, 1, 1002, paper_spec_json()), PAPER_EXISTS);
  EXPECT_EQ(refusal([&] { b.paper->read(OTHER, uuid(1)); }), PAPER_UNAVAILABLE);
  EXPECT_EQ(refusal([&] { b.paper->create(OWNER, "ABC", uuid(1003), paper_spec_json()); }),
            "A canonical UUID is required.");
  // None of the refused creates above left a row, and the retry did not add a second one.
  EXPECT_EQ(rows(b), 1);
}

TEST(PaperCreate, OneOperationNamespaceWithExperiments) {
  PaperBench b;
  const std::string snapshot = b.import(experiment_testing::candles(60));
  // Operation 600 is spent here by an experiment, so the paper create below meets it in the shared
  // command table.
  b.store->create(OWNER, uuid(500), uuid(600), experiment_testing::ExperimentFixture::spec(Json::array({snapshot})));
  EXPECT_EQ(create_refusal(b, OWNER, 1, 600, paper_spec_json()), PAPER_CONFLICT);
  // The same operation id of another owner is that owner's own.
  EXPECT_EQ(b.paper->create(OTHER, uuid(1), uuid(600), paper_spec_json())["id"], uuid(1));
  // The reverse direction: this paper create spends operation 1002, which the experiment create
  // below then tries to use.
  b.create(2);
  EXPECT_EQ(refusal([&] {
              b.store->create(OWNER, uuid(501), uuid(1002),
                              experiment_testing::ExperimentFixture::spec(Json::array({snapshot})));
            }),
            "Research operation identity reused with different input.");
}

TEST(PaperCreate, RetentionCountsEveryOwner) {
  PaperBench b;
  // Odd sessions go to one owner and even ones to the other, so neither owner reaches the limit
  // alone. The refusals below can only come from the total over both.
  for (int n = 1; n <= MAX_PAPER_SESSIONS; ++n) b.create(n, Json::object(), n % 2 ? OWNER : OTHER);
  EXPECT_EQ(create_refusal(b, OWNER, 40, 1040, paper_spec_json()), PAPER_RETENTION);
  EXPECT_EQ(create_refusal(b, OTHER, 41, 1041, paper_spec_json()), PAPER_RETENTION);
  EXPECT_EQ(rows(b), MAX_PAPER_SESSIONS);
  // A retry of a stored create is still answered.
  EXPECT_EQ(b.create(1)["id"], uuid(1));
  // The listing holds one owner's sessions, newest first: the odd numbers from 31 down to 1, which
  // makes 16.
  const Json listing = b.paper->listing(OWNER);
  ASSERT_EQ(listing.size(), 16u);
  EXPECT_EQ(listing[0]["id"], uuid(31));
  EXPECT_EQ(listing[15]["id"], uuid(1));
}

TEST(PaperCreate, RefusesStrategiesOutsideTheProfile) {
  PaperBench b;
  // The code is set after the changes are merged, so a case can alter other fields of the spec,
  // such as the bar, and still run the script it names.
  const auto with_code = [](const std::string& code, Json changes = Json::object()) {
    Json raw = paper_spec_json(std::move(changes));
    raw["strategy"]["code"] = code;
    return raw;
  };
  const std::string header = "script(name='t', kind=strategy, version=2)\n";
  // The script stays the accepted one here. The reference alone has to be enough for the refusal.
  Json refs = paper_spec_json();
  refs["strategy"]["streamContextRefs"] = Json{{"btc", std::string(64, 'a')}};
  struct Case {
    const char* name;
    Json raw;
    std::string message;
  };
  // An empty message stands for any refusal: that case pins the fact that the create is refused
  // but not its wording.
  const Case cases[] = {
      {"external stream",
       with_code(header + "stream eth = ohlcv(exchange='bybit', symbol='ETHUSDT')\nbar:\n"
                          "trade(when=eth.close > 0, enter=long, size=pct(10))\n"),
       std::string(PAPER_EXTERNAL)},
      {"stream context reference", refs, std::string(PAPER_EXTERNAL)},
      {"lower native timeframe",
       with_code(header + "bar:\ntrade(when=htf(close, '4H') > 0, enter=long, size=pct(10))\n", Json{{"bar", "45m"}}),
       std::string(PAPER_NATIVE)},
      {"indicator", with_code("script(name='I', version=2)\nbar:\na = sma(close, 2)\ndraw(type=line, series=a)\n"),
       std::string(PAPER_CAUSAL)},
      {"version 1", with_code("script(name='S', kind=strategy, version=1)\nbar:\ntrade(when=close > open, enter=long)\n"),
       std::string(PAPER_CAUSAL)},
      {"same_close", paper_spec_json(Json{{"config", Json{{"executionModel", "same_close"}}}}),
       "Research selection uses next_open; same_close compatibility execution is excluded."},
      {"unknown setting", paper_spec_json(Json{{"config", Json{{"market", "spot"}}}}),
       "Unsupported research configuration: market"},
      {"unknown input", paper_spec_json(Json{{"strategy", Json{{"code", SCRIPT}, {"inputs", Json{{"nope", 1}}}}}}), ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Every case gets an unused session id and operation id, so no refusal can come from a
    // conflict with an earlier case.
    const std::string message = create_refusal(b, OWNER, 100 + n, 200 + n, c.raw);
    ++n;
    if (c.message.empty()) {
      EXPECT_NE(message, "<no refusal>") << c.name;
    } else {
      EXPECT_EQ(message, c.message) << c.name;
    }
  }
  // A version-2 script under another semantics profile never reaches the store.
  EXPECT_NE(create_refusal(b, OWNER, 150, 250,
                           with_code("script(name='L', kind=strategy, version=2, semantics=\"legacy-1\")\nbar:\n"
                                     "trade(when=close > open, enter=long, size=pct(10))\n")),
            "<no refusal>");
  // A refused create leaves neither a session nor a command, so its operation id is not spent and
  // can be sent again with a corrected spec.
  EXPECT_EQ(rows(b), 0);
  EXPECT_EQ(b.count("SELECT count(*) FROM commands"), 0);
}

// ---- forward sessions in virtual time ----

TEST(PaperForward, SeedsThenAppliesEachNewClosedCandleOnce) {
  PaperBench b;
  b.create(1);
  // The feed is filled before the start, so the warm-up is complete at the first look and the
  // session reaches "running" without any virtual time passing.
  b.fill_feed();
  const Json started = b.start(1);
  EXPECT_EQ(started["epoch"], 1);
  EXPECT_EQ(b.status(1), "running");
  ASSERT_EQ(b.feeds->leases.size(), 1u);
  const auto& lease = b.feeds->leases.begin()->second;
  EXPECT_TRUE(lease.watched);
  const Json document = b.document(1);
  // The observer's lower bound and the stored start time must be the same value. If they differed,
  // a candle closing between the two could be lost or wrongly counted as forward.
  EXPECT_EQ(lease.closed_after, document["startedAt"]);
  // The seed is exactly the five warm-up bars of the spec, and it ends with the last candle closed
  // before the start.
  ASSERT_EQ(document["seed"].size(), 5u);
  EXPECT_EQ(document["seed"].back()["time"], T0 - STEP);
  EXPECT_EQ(document["timeframeMs"], STEP);
  EXPECT_EQ(digest(document["actualMarket"]), digest(b.market.description()));
  EXPECT_EQ(document["sourceQuality"]["version"], 1);
  EXPECT_EQ(b.read(1)["sourceQuality"], document["sourceQuality"]);

  // A candle that closed by the start is not a forward observation, a changed
  // copy of the newest seed candle included.
  b.deliver(b.closed_event(T0 - STEP, 99, 20'000));
  EXPECT_EQ(b.calc->calls, 0);

  b.close_candle(T0, 110);
  ASSERT_EQ(b.calc->calls, 1);
  // Five seed candles and one forward candle make 6. The seed takes indexes 0 to 4, so decisions
  // begin at index 5, the first forward candle.
  EXPECT_EQ(b.calc->last()["candles"], 6);
  EXPECT_EQ(b.calc->last()["decisionStartIndex"], 5);
  EXPECT_EQ(b.calc->last()["finalize"], false);
  EXPECT_EQ(b.calc->last()["policy"], (Json{{"oxle_max_streams", 8}}));
  Json view = b.read(1);
  EXPECT_EQ(view["acceptedBars"], 1);
  EXPECT_EQ(view["pending"], false);
  EXPECT_EQ(view["metrics"], (Json{{"bars", 6}}));
  EXPECT_EQ(view["recentTrades"].size(), RECENT_TRADES);
  EXPECT_EQ(view["recentTrades"].back()["n"], 11);
  // The candle opens at T0 and closes at T0 + STEP, and it was observed one second after that
  // close.
  EXPECT_EQ(view["lastObservedAt"], T0 + STEP + 1000);
  // The view's checksum covers the whole stored observation list, so it changes with each accepted
  // candle.
  EXPECT_EQ(view["observationsSha256"], digest(b.document(1)["observations"]));

  // The same candle again changes nothing; the next one is applied over all seven.
  b.close_candle(T0, 110);
  EXPECT_EQ(b.calc->calls, 1);
  b.close_candle(T0 + STEP, 111);
  EXPECT_EQ(b.calc->calls, 2);
  EXPECT_EQ(b.calc->last()["candles"], 7);
  EXPECT_EQ(b.read(1)["acceptedBars"], 2);
  EXPECT_EQ(b.status(1), "running");

  // A changed copy of an accepted candle pauses for review, the ledger kept.
  b.deliver(b.closed_event(T0 + STEP, 115, 3000));
  EXPECT_EQ(b.status(1), "gap-paused");
  EXPECT_EQ(b.read(1)["error"], PAPER_CORRECTED);
  EXPECT_EQ(b.gap_kinds(1), Json::array({"committed-correction"}));
  EXPECT_EQ(b.document(1)["gaps"][0]["time"], T0 + STEP);
  EXPECT_EQ(b.read(1)["acceptedBars"], 2);
  // Pausing on a gap ends the task and gives its lease back, and the calculation is not run again
  // over the corrected value.
  EXPECT_FALSE(b.paper->has_task(uuid(1)));
  EXPECT_EQ(b.feeds->releases, 1);
  EXPECT_EQ(b.calc->calls, 2);
}

TEST(PaperForward, OneTaskPerSessionAndTwoSessionsAtMost) {
  PaperBench b;
  b.running(1);
  // Starting a running session answers its present state. The epoch stays at 1 and no second lease
  // is issued, so a repeated start has no effect.
  const Json again = b.start(1);
  EXPECT_EQ(again["status"], "running");
  EXPECT_EQ(again["epoch"], 1);
  EXPECT_EQ(b.feeds->issued, 1);
  b.running(2);
  b.create(3);
  // The limit is checked before the session changes, so the refused one is still "ready" and can
  // be started once a place is free.
  EXPECT_EQ(b.start_refusal(3), PAPER_TWO_ACTIVE);
  EXPECT_EQ(b.status(3), "ready");
  EXPECT_EQ(b.paper->active_count(), 2u);

  // A pause with a task says "pausing" until the task has ended.
  EXPECT_EQ(b.paper->pause(OWNER, uuid(1))["status"], "pausing");
  // The task ends in its own time after the pause request, so virtual time has to pass before the
  // status settles and the place is free for session 3.
  b.advance(milliseconds(1500));
  EXPECT_EQ(b.status(1), "paused");
  EXPECT_FALSE(b.paper->has_task(uuid(1)));
  EXPECT_EQ(b.start(3)["status"], "starting");
  EXPECT_EQ(b.status(3), "running");
}

TEST(PaperForward, PauseWithoutTaskPausesFromEveryResting) {
  PaperBench b;
  int n = 1;
  for (const char* status : {"ready", "gap-paused", "failed-paused", "interrupted"}) {
    b.create(n);
    // The document is changed directly to reach resting states without playing them through. The
    // error text is set too, because a pause must keep the reason for which the session had
    // stopped.
    b.rewrite(n, [&](Json& d) {
      d["status"] = status;
      d["error"] = "kept";
    });
    const Json view = b.pause(n);
    EXPECT_EQ(view["status"], "paused") << status;
    EXPECT_EQ(view["error"], "kept") << status;
    ++n;
  }
}

TEST(PaperForward, WarmupThatNeverCompletesFailsAfterThirtySeconds) {
  PaperBench b;
  b.create(1);
  // Three bars are fewer than the five the spec asks for, so the start has to wait for more.
  b.fill_feed(3);
  b.start(1);
  EXPECT_EQ(b.status(1), "starting");
  // The limit is bracketed: after 29 seconds the session is still waiting, and after 31 it has
  // failed.
  b.advance(milliseconds(29'000));
  EXPECT_EQ(b.status(1), "starting");
  b.advance(milliseconds(2'000));
  EXPECT_EQ(b.status(1), "failed-paused");
  EXPECT_EQ(b.read(1)["error"], PAPER_WARMUP);
  // The three bars that did arrive are not stored as a partial seed.
  EXPECT_EQ(b.document(1)["seed"], Json::array());
  EXPECT_EQ(b.calc->calls, 0);
  EXPECT_EQ(b.feeds->releases, 1);

  // Five bars whose newest is not the last closed one are no seed either.
  b.create(2);
  // There are enough bars, but the newest opens at T0 - 2 * STEP while the last closed candle
  // opens at T0 - STEP. Accepting them would leave a hole of one candle before the first forward
  // one.
  b.fill_feed(5, T0 - 2 * STEP);
  b.start(2);
  b.advance(milliseconds(31'000));
  EXPECT_EQ(b.read(2)["error"], PAPER_WARMUP);

  // A seed shorter than the strategy's declared history.
  b.create(3, Json{{"strategy", Json{{"code", SCRIPT}, {"inputs", Json{{"len", 10}}}}}});
  b.fill_feed();
  // No time is advanced here: the five bars are complete as a seed but too few for a length of 10,
  // and since waiting cannot change that, the session fails at once.
  b.start(3);
  EXPECT_EQ(b.status(3), "failed-paused");
  EXPECT_EQ(b.read(3)["error"], PAPER_SEED_WARMUP);
  EXPECT_EQ(b.calc->calls, 0);
}

TEST(PaperForward, UnresolvedMarketsAndRefusedSubscriptionsEndFailedPaused) {
  PaperBench b;
  b.create(1);
  b.fill_feed();
  b.feeds->refuse_subscribe = true;
  b.start(1);
  EXPECT_EQ(b.status(1), "failed-paused");
  EXPECT_EQ(b.read(1)["error"], "Close another live chart first (six subscriptions maximum).");
  EXPECT_FALSE(b.paper->has_task(uuid(1)));
  EXPECT_TRUE(b.feeds->leases.empty());

  b.feeds->refuse_subscribe = false;
  PaperOptions options = b.options();
  // The co_return after the throw is never reached, but it makes this lambda a coroutine. Without
  // it the error would be thrown by the call itself and not when the result is awaited.
  options.resolver = [](std::string, std::string, std::string, std::string) -> asio::awaitable<market::Market> {
    throw InvalidInputError("Symbol is not in this public market catalogue");
    co_return market::Market{};
  };
  b.paper = std::make_unique<PaperManager>(*b.store, nullptr, std::move(options));
  b.start(1);
  EXPECT_EQ(b.read(1)["error"], "Symbol is not in this public market catalogue");
  // The epoch counts starts, not successful ones: both failed starts are included.
  EXPECT_EQ(b.read(1)["epoch"], 2);
  EXPECT_EQ(b.feeds->issued, 0);
}

TEST(PaperForward, ResumeAfterAnAbsenceRecordsTheResumeAndTheMissingBars) {
  PaperBench b;
  b.running(1);
  b.close_candle(T0, 110);
  // Session 2 starts after T0 has closed, so its seed already ends with T0, and it is paused
  // before it accepts any candle of its own.
  b.running(2);
  b.pause(1);
  b.pause(2);
  b.advance(milliseconds(1500));
  ASSERT_EQ(b.status(1), "paused");
  ASSERT_EQ(b.status(2), "paused");
  b.advance(milliseconds(5 * STEP));

  b.start(1);
  b.start(2);
  // Seeded already: "starting" until a candle is applied.
  EXPECT_EQ(b.status(1), "starting");
  EXPECT_EQ(b.status(2), "starting");
  // Only session 1 gets a resume record, because it has an accepted candle to resume after.
  // Session 2 has a seed alone, and its gap list below begins with the missing bars.
  const Json resume = b.document(1)["gaps"][0];
  EXPECT_EQ(resume["kind"], "explicit-resume");
  EXPECT_EQ(resume["afterObservedAt"], T0 + STEP + 1000);
  EXPECT_EQ(resume["historicalBackfillApplied"], false);
  EXPECT_EQ(b.document(2)["epoch"], 2);

  // Both sessions know candles up to T0 and next expect T0 + STEP. Seven steps on, the six candles
  // from T0 + STEP to T0 + 6 * STEP are missing.
  const std::int64_t later = T0 + 7 * STEP;
  b.deliver(b.closed_event(later, 120));
  for (int n : {1, 2}) {
    EXPECT_EQ(b.status(n), "gap-paused") << n;
    EXPECT_EQ(b.read(n)["error"], PAPER_MISSING) << n;
    EXPECT_FALSE(b.paper->has_task(uuid(n)));
  }
  EXPECT_EQ(b.gap_kinds(1), Json::array({"explicit-resume", "missing-forward-bars"}));
  EXPECT_EQ(b.gap_kinds(2), Json::array({"missing-forward-bars"}));
  const Json missing = b.document(1)["gaps"][1];
  // Both ends are exclusive: T0 is the last candle known and `later` the one that showed the gap.
  // That candle is not applied, so the count of calculations stays at 1.
  EXPECT_EQ(missing["fromExclusive"], T0);
  EXPECT_EQ(missing["toExclusive"], later);
  EXPECT_EQ(b.document(2)["gaps"][0]["fromExclusive"], T0);
  EXPECT_EQ(b.read(1)["totalGapEvents"], 2);
  EXPECT_EQ(b.calc->calls, 1);
}

TEST(PaperForward, TheTwoThousandFirstBarEndsTheTaskWithTheLedgerKept) {
  PaperBench b;
  b.running(1);
  b.close_candle(T0, 110);
  // The task must be gone before the ledger is replaced, or it would be working on the same
  // document at the same time.
  b.pause(1);
  b.advance(milliseconds(1500));
  // A ledger of 2000 accepted candles ending at the candle before `last`.
  const std::int64_t last = T0 + static_cast<std::int64_t>(MAX_FORWARD_BARS) * STEP;
  b.rewrite(1, [&](Json& d) {
    Json observations = Json::array();
    // The range is half open, so it yields exactly MAX_FORWARD_BARS candles, with the last one
    // opening one step before `last`.
    for (std::int64_t t = T0; t < last; t += STEP) {
      Json event = b.closed_event(t, 110);
      observations.push_back(std::move(event));
    }
    d["observations"] = std::move(observations);
  });
  // The clock is put 10 seconds into the candle before `last`, so that `last` closes after the new
  // start and counts as a forward candle.
  b.clock->wall = last + 10'000 - STEP;
  b.start(1);
  b.close_candle(last, 120);
  EXPECT_EQ(b.status(1), "failed-paused");
  EXPECT_EQ(b.read(1)["error"], PAPER_LIMIT);
  EXPECT_EQ(b.read(1)["acceptedBars"], MAX_FORWARD_BARS);
  // The bound is met before the candle is stored as pending. Were it left pending, each later
  // start would try it again.
  EXPECT_EQ(b.read(1)["pending"], false);
  EXPECT_EQ(b.calc->calls, 1);
}

TEST(PaperForward, FeedGapsAndLostConnectionsPauseTheSession) {
  PaperBench b;
  b.running(1);
  const Json overflow{{"kind", "gap"}, {"reason", "public-observer-overflow"}, {"observedAt", T0 + 30'000}};
  b.deliver(overflow);
  EXPECT_EQ(b.status(1), "gap-paused");
  EXPECT_EQ(b.read(1)["error"], "Public observation interrupted (public-observer-overflow); positions retained.");
  // The gap event is kept in the ledger with the content the feed gave it, while the error text is
  // built from its reason.
  EXPECT_EQ(digest(b.read(1)["gaps"].back()), digest(overflow));

  b.running(2);
  // An event without a reason must still pause the session, with "unknown" in the message.
  b.deliver(Json{{"kind", "gap"}, {"observedAt", T0 + 31'000}});
  EXPECT_EQ(b.read(2)["error"], "Public observation interrupted (unknown); positions retained.");

  // Not live while no candle comes: one interruption record.
  b.running(3);
  b.feeds->status = "reconnecting";
  b.advance(milliseconds(1500));
  EXPECT_EQ(b.status(3), "gap-paused");
  EXPECT_EQ(b.read(3)["error"], PAPER_CONNECTION);
  const Json interruption = b.document(3)["gaps"][0];
  EXPECT_EQ(interruption["kind"], "connection-interruption");
  EXPECT_EQ(interruption["status"], "reconnecting");
  EXPECT_EQ(interruption["historicalBackfillApplied"], false);
  EXPECT_FALSE(b.paper->has_task(uuid(3)));
}

TEST(PaperForward, ConnectingIsToleratedOnlyBeforeTheFirstLiveStatus) {
  PaperBench b;
  b.create(1);
  b.fill_feed();
  b.feeds->status = "connecting";
  b.start(1);
  // The session is seeded and running although the feed has not been live yet. After 25 seconds
  // that is still accepted, and after 31 it is not.
  b.advance(milliseconds(25'000));
  EXPECT_EQ(b.status(1), "running");
  b.advance(milliseconds(6'000));
  EXPECT_EQ(b.status(1), "gap-paused");
  EXPECT_EQ(b.document(1)["gaps"][0]["status"], "connecting");

  b.feeds->status = "live";
  b.running(2);
  // This lets the session see the live status first. From then on "connecting" counts as a lost
  // connection, and the next 1.5 seconds are enough to pause it.
  b.advance(milliseconds(1500));
  b.feeds->status = "connecting";
  b.advance(milliseconds(1500));
  EXPECT_EQ(b.status(2), "gap-paused");
}

TEST(PaperForward, ForeignOrMalformedObservationsFailTheTask) {
  PaperBench b;
  struct Case {
    const char* name;
    std::function<void(Json&, std::int64_t time)> change;
    std::string_view message;
  };
  // Each case breaks one field of an otherwise valid event. "Observed too early" puts the
  // observation 30 seconds after the open, before a one-minute candle has closed; a boolean must
  // not pass as a number.
  const Case cases[] = {
      {"source", [](Json& e, std::int64_t) { e["source"] = "public-rest-page"; }, PAPER_SOURCE},
      {"market", [](Json& e, std::int64_t) { e["market"]["symbol"] = "ETHUSDT"; }, PAPER_SOURCE},
      {"forming", [](Json& e, std::int64_t) { e["candle"]["final"] = false; }, PAPER_UNALIGNED},
      {"partial", [](Json& e, std::int64_t) { e["candle"]["partial"] = true; }, PAPER_UNALIGNED},
      {"incomplete", [](Json& e, std::int64_t) { e["candle"]["complete"] = false; }, PAPER_UNALIGNED},
      {"misaligned", [](Json& e, std::int64_t time) { e["candle"]["time"] = time + 1; }, PAPER_UNALIGNED},
      {"observed too early", [](Json& e, std::int64_t time) { e["observedAt"] = time + 30'000; }, PAPER_UNALIGNED},
      {"boolean observedAt", [](Json& e, std::int64_t) { e["observedAt"] = true; }, PAPER_UNALIGNED},
  };
  int n = 1;
  for (const Case& c : cases) {
    // Every case ends with its task failed, which frees the place. Otherwise the third case would
    // meet the limit of two active sessions.
    b.running(n);
    // The candle after the seed, delivered once it has closed.
    const std::int64_t time = b.clock->wall / STEP * STEP;
    Json event = b.closed_event(time, 110);
    c.change(event, time);
    // Moves to one second after the close. From 10 seconds into a one-minute candle that is 51
    // seconds.
    b.advance(milliseconds(time + STEP + 1000 - b.clock->wall));
    b.feeds->closed()->put(event);
    b.settle();
    EXPECT_EQ(b.status(n), "failed-paused") << c.name;
    EXPECT_EQ(b.read(n)["error"], c.message) << c.name;
    // The checks come before the candle is stored as pending, so a bad event cannot be applied by
    // a later start.
    EXPECT_EQ(b.read(n)["pending"], false) << c.name;
    ++n;
  }
  EXPECT_EQ(b.calc->calls, 0);
}

TEST(PaperForward, AnInterruptedCalculationKeepsItsCandlePendingForTheNextStart) {
  PaperBench b;
  b.running(1);
  b.calc->hold = true;
  b.close_candle(T0, 110);
  ASSERT_TRUE(b.calc->holding);
  EXPECT_EQ(b.read(1)["pending"], true);

  // A pause cancels the calculation; the candle stays pending.
  EXPECT_EQ(b.paper->pause(OWNER, uuid(1))["status"], "pausing");
  // The calculation is waited for in real time, since advancing the virtual clock does not make it
  // return. The loop is bounded, so a calculation that never returns fails the test and does not
  // hang it.
  for (int i = 0; i < 10000 && b.calc->holding; ++i) std::this_thread::sleep_for(milliseconds(1));
  b.settle();
  EXPECT_EQ(b.status(1), "paused");
  EXPECT_EQ(b.read(1)["pending"], true);
  EXPECT_EQ(b.read(1)["acceptedBars"], 0);

  // As a killed host leaves it: "running" with the candle pending.
  b.rewrite(1, [](Json& d) { d["status"] = "running"; });
  b.shutdown();
  b.make();
  b.paper->recover();
  Json view = b.read(1);
  EXPECT_EQ(view["status"], "interrupted");
  EXPECT_EQ(view["error"], PAPER_RECOVERED);
  EXPECT_EQ(view["pending"], true);

  // The next start applies the pending candle before any new one.
  b.calc->hold = false;
  // The count is taken here so that the check does not depend on whether the cancelled calculation
  // was counted.
  const int before = b.calc->calls;
  b.start(1);
  EXPECT_EQ(b.calc->calls, before + 1);
  EXPECT_EQ(b.calc->last()["lastTime"], T0);
  view = b.read(1);
  EXPECT_EQ(view["status"], "running");
  EXPECT_EQ(view["pending"], false);
  EXPECT_EQ(view["acceptedBars"], 1);
  b.close_candle(T0 + STEP, 111);
  EXPECT_EQ(b.read(1)["acceptedBars"], 2);
  EXPECT_EQ(b.calc->last()["lastTime"], T0 + STEP);
}

TEST(PaperForward, StopPausesEveryTaskAndReleasesItsLease) {
  PaperBench b;
  b.running(1);
  b.running(2);
  b.shutdown();
  b.make();
  EXPECT_EQ(b.status(1), "paused");
  EXPECT_EQ(b.status(2), "paused");
  EXPECT_EQ(b.feeds->releases, 2);
  EXPECT_TRUE(b.feeds->leases.empty());
}

TEST(PaperForward, StopGivesUpAfterFiveSecondsAndTheTaskStillEndsPaused) {
  PaperBench b;
  b.running(1);
  b.calc->hold = true;
  // With the stop ignored, cancelling does not end the calculation, so the task outlives the whole
  // wait in stop().
  b.calc->ignore_stop = true;
  b.close_candle(T0, 110);
  ASSERT_TRUE(b.calc->holding);
  const auto before = b.clock->mono;
  EXPECT_EQ(refusal<UnavailableError>([&] { b.run(b.paper->stop()); }), PAPER_STOP_TIMEOUT);
  // The wait is measured on the virtual clock, so it can be compared exactly and takes no five
  // real seconds.
  EXPECT_EQ(b.clock->mono - before, PAPER_STOP_WAIT);
  // Giving up does not drop the task: it stays registered until it has ended, because the release
  // of the lease and the final status still depend on it.
  EXPECT_TRUE(b.paper->has_task(uuid(1)));
  // The calculation returns late; the task's end still releases and pauses.
  b.calc->release = true;
  for (int i = 0; i < 10000 && b.calc->holding; ++i) std::this_thread::sleep_for(milliseconds(1));
  b.settle();
  EXPECT_FALSE(b.paper->has_task(uuid(1)));
  EXPECT_EQ(b.status(1), "paused");
  EXPECT_EQ(b.read(1)["error"], nullptr);
  // Its answer came after the stop: not committed, the candle still pending.
  EXPECT_EQ(b.calc->calls, 1);
  EXPECT_EQ(b.read(1)["pending"], true);
  EXPECT_EQ(b.read(1)["acceptedBars"], 0);
  EXPECT_EQ(b.feeds->releases, 1);
}

TEST(PaperForward, AChangedEngineRefusesStartWhileReadWorks) {
  PaperBench b;
  b.create(1);
  b.rewrite(1, [](Json& d) { d["engine"]["changed"] = true; });
  EXPECT_EQ(b.start_refusal(1), PAPER_ENGINE);
  EXPECT_EQ(b.status(1), "ready");
  // The stored engine is still the changed one, yet the answer is now the other refusal, so this
  // check comes before the engine check.
  b.paper->allow_public = false;
  EXPECT_EQ(b.start_refusal(1), PAPER_SYNTHETIC);
  b.paper->allow_public = true;
  b.create(2);
  // The document says "running" but this manager has no task for it. A start must not take over
  // such a session; recover() is what turns it into "interrupted".
  b.rewrite(2, [](Json& d) { d["status"] = "running"; });
  EXPECT_EQ(b.start_refusal(2), PAPER_ACTIVE_HOST);
}

TEST(PaperForward, ADocumentPastSixteenMebibytesIsNotWritten) {
  PaperBench b;
  b.running(1);
  // The padding makes the calculation's result alone as large as the bound, so the document that
  // would hold it goes past.
  b.calc->padding = MAX_PAPER_DOCUMENT_BYTES;
  b.close_candle(T0, 110);
  EXPECT_EQ(b.status(1), "failed-paused");
  EXPECT_EQ(b.read(1)["error"], PAPER_BOUND);
  EXPECT_EQ(b.read(1)["acceptedBars"], 0);
  // The candle was stored as pending before the calculation and only the write with the result was
  // refused. The earlier document therefore stays in place, still under 1 MiB.
  EXPECT_EQ(b.read(1)["pending"], true);
  EXPECT_LT(encoded(b.document(1)).size(), std::size_t{1} << 20);
}

TEST(PaperRecover, ADamagedRowStaysAsStoredWhileTheOthersAreMarked) {
  PaperBench b;
  for (int n = 1; n <= 3; ++n) {
    b.create(n);
    b.rewrite(n, [](Json& d) { d["status"] = "running"; });
  }
  b.create(4);
  // Only the checksum column is overwritten, and directly in SQL, so the document no longer
  // matches it.
  b.sql("UPDATE research_paper SET sha = '" + std::string(64, '0') + "' WHERE id = '" + uuid(2) + "'");
  std::string stored;
  b.store->connection([&](SQLite::Database& db) {
    // Joining both columns compares them as one value, which shows that recovery neither rewrote
    // the document nor repaired the checksum.
    SQLite::Statement q(db, "SELECT document || sha FROM research_paper WHERE id = ?");
    q.bind(1, uuid(2));
    q.executeStep();
    stored = q.getColumn(0).getString();
  });
  b.paper->recover();
  // The damaged session is reported by its id and does not stop the pass: session 3, which comes
  // after it, is still marked.
  EXPECT_EQ(b.paper->damaged(), std::vector<std::string>{uuid(2)});
  for (int n : {1, 3}) {
    EXPECT_EQ(b.status(n), "interrupted") << n;
    EXPECT_EQ(b.read(n)["error"], PAPER_RECOVERED) << n;
  }
  EXPECT_EQ(b.status(4), "ready");
  EXPECT_EQ(b.read(4)["error"], nullptr);
  EXPECT_EQ(refusal([&] { b.read(2); }), PAPER_CHECKSUM);
  EXPECT_EQ(b.start_refusal(2), PAPER_CHECKSUM);
  b.store->connection([&](SQLite::Database& db) {
    SQLite::Statement q(db, "SELECT document || sha FROM research_paper WHERE id = ?");
    q.bind(1, uuid(2));
    q.executeStep();
    EXPECT_EQ(q.getColumn(0).getString(), stored);
  });
}

// ---- the real backtest worker ----

TEST(PaperWorker, TheBacktestWorkerCalculatesEachAcceptedCandle) {
  worker::configure_worker_host({.executable = VEXLO_WORKER_EXECUTABLE, .grace_seconds = 0.05});
  worker::resume_workers();
  PaperBench b;
  PaperOptions options = b.options();
  // With no calculation given, the manager uses the backtest worker in place of the counting one.
  // The rest of the bench's options, its scripted feed included, stay in use.
  options.calculation = nullptr;
  options.policy = nullptr;
  b.paper = std::make_unique<PaperManager>(*b.store, nullptr, std::move(options));
  b.create(1);
  b.fill_feed();
  b.start(1);
  ASSERT_EQ(b.status(1), "running");
  b.close_candle(T0, 120);
  b.close_candle(T0 + STEP, 130);
  const Json view = b.read(1);
  EXPECT_EQ(view["status"], "running") << view["error"];
  EXPECT_EQ(view["acceptedBars"], 2);
  EXPECT_TRUE(view["metrics"].is_object());
  EXPECT_TRUE(view["account"].is_object());
  EXPECT_TRUE(view["openPositions"].is_array());
  // An open position is carried at the end of the calculation and not closed, since the last
  // accepted candle is not the end of the session.
  const Json result = b.document(1)["result"];
  EXPECT_EQ(result["executionContract"]["terminalPosition"], "retained-open") << result["executionContract"].dump();
}

}  // namespace
}  // namespace vexlo::research::paper_testing
