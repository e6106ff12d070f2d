/*
 * Checks how a range of 15-minute candles is planned, fetched page by page, saved as a Parquet
 * file and reported as a job. The fixture replaces the venue and the clock, and its jobs move only
 * while a test pumps the io_context, so a test decides what happens between a start and its
 * result. The virtual monotonic clock advances through sleep or by hand. The last test instead
 * uses the system clock and a manager that runs its own loop while the test thread blocks.
 */
#include "market/backfill/backfills.h"
#include "market/backfill/chart_backfills.h"
#include "market/backfill/planned_market.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <limits>
#include <thread>

#include "common/errors.h"
#include "download/download_fixtures.h"
#include "market/download/market_services.h"
#include "market/download/saved_history.h"
#include "market/storage/history_storage.h"

namespace vexlo::market::backfill {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using download::testing::ScratchDir;
using std::chrono::milliseconds;
using live::BAR_MS;

constexpr std::int64_t NOW = 1'800'000'000'000 + 123'456;  // inside a quarter hour
// The division drops the remainder: with 900,000 ms bars, 1,800,000,123,456 becomes
// 1,800,000,000,000. That is the latest end a range may have, since the bar opening there has not
// closed at NOW.
const std::int64_t QUARTER = NOW / BAR_MS * BAR_MS;
const std::string ID = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string ID2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const Market OKX{"okx", "BTC-USDT-SWAP", "15m", "futures"};

// Time for the jobs without real waiting: sleep notes the duration and moves mono forward by it,
// while wall_ms stays at NOW. The post in sleep still suspends the caller, so other queued
// handlers get a turn.
class VirtualClock final : public live::FeedClock {
 public:
  std::chrono::steady_clock::time_point monotonic() const override { return mono; }
  std::int64_t wall_ms() const override { return NOW; }
  asio::awaitable<void> sleep(milliseconds d) override {
    sleeps.push_back(d);
    mono += d;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  std::chrono::steady_clock::time_point mono{};
  std::vector<milliseconds> sleeps;
};

Json candle(std::int64_t time, bool final = true) {
  return Json{{"time", time},          {"open", 1.0},   {"high", 2.0},
              {"low", 0.5},            {"close", 1.5},  {"volume", 3.0},
              {"final", final},        {"finality", "provider"}, {"source", "okx-futures-public"},
              {"volumeUnit", "provider-native"}};
}

struct Fetch {
  long long limit;
  std::optional<std::int64_t> before;
};

// Member order matters: storage is handed over as a raw pointer and the fetch lambdas use this
// fixture, so backfills is declared last and destroyed first.
struct BackfillTest : ::testing::Test {
  ScratchDir dir;
  asio::io_context io;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  HistoryStorage storage{[](const fs::path&) -> std::uintmax_t { return std::uintmax_t(1) << 40; }};
  std::vector<Fetch> fetches;
  // The venue: rows for a request, and the times it rejects.
  std::function<Json(const Fetch&, std::vector<std::int64_t>&)> venue = [](const Fetch&, std::vector<std::int64_t>&) {
    return Json::array();
  };
  std::unique_ptr<Backfills> backfills;

  BackfillTest() {
    BackfillServices services;
    services.fetch_market = [this](Market, long long limit, std::optional<std::int64_t> before,
                                   std::vector<std::int64_t>* rejected) -> asio::awaitable<Json> {
      fetches.push_back({limit, before});
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      co_return venue(fetches.back(), *rejected);
    };
    services.fetch = [this](long long limit, std::optional<std::int64_t> before) -> asio::awaitable<Json> {
      fetches.push_back({limit, before});
      std::vector<std::int64_t> ignored;
      co_return venue(fetches.back(), ignored);
    };
    services.storage = &storage;
    services.clock = clock;
    backfills = std::make_unique<Backfills>(io.get_executor(), dir.path() / "backfills", std::move(services));
  }
  ~BackfillTest() override {
    // Jobs still running use this fixture, so they are stopped while the loop, the venue and the
    // storage still exist.
    if (backfills) run(backfills->stop());
  }
  // Runs the loop in short slices until done() holds or ten real seconds pass; a timeout comes
  // back as false. run_for leaves the context stopped when no work is left, so restart has to
  // precede each slice.
  template <class Pred>
  bool pump(Pred done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      io.restart();
      io.run_for(milliseconds(2));
    }
    return done();
  }
  // Drives a coroutine to its end from this thread. The loop has to be pumped before get, because
  // nothing else runs it; get then returns the value or rethrows the coroutine's exception.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto f = asio::co_spawn(io, std::move(task), asio::use_future);
    EXPECT_TRUE(pump([&] { return f.wait_for(milliseconds(0)) == std::future_status::ready; }));
    return f.get();
  }
  Json finish(const std::string& id) {
    EXPECT_TRUE(pump([&] { return !backfills->running(id); }));
    return backfills->read(id);
  }
  // A venue holding every bar from `first` on, newest first pages no later than `before`.
  void venue_from(std::int64_t first) {
    venue = [first](const Fetch& f, std::vector<std::int64_t>&) {
      Json rows = Json::array();
      for (long long i = f.limit - 1; i >= 0; --i) {
        // Rounds the cursor down to a bar and counts back, so before must be set. With before =
        // end - 1 and limit 8, the rows run from eight bars before end to one bar before it,
        // oldest first. Bars earlier than first are left out, which makes short or empty pages.
        const std::int64_t t = *f.before / BAR_MS * BAR_MS - i * BAR_MS;
        if (t >= first) rows.push_back(candle(t));
      }
      return rows;
    };
  }
};

// An empty result means nothing was thrown, so a range accepted by mistake fails the comparison
// with the expected text.
template <class F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(PlanRange, QuarterHourBoundariesAndClosedBarsOnly) {
  const std::string bounds = "Use UTC quarter-hour boundaries.";
  const std::string count =
      "Select 1–100,000 completed 15m intervals per download. Larger date ranges require separate requests.";
  // The quarter hours nearest the int64 edges: a range between them is no
  // overflow but a range too long, or too early.
  constexpr std::int64_t EDGE = std::numeric_limits<std::int64_t>::max() / BAR_MS * BAR_MS;
  // EDGE is a multiple of BAR_MS, so its rows meet the boundary rule and must be refused by the
  // count rule. The first two rows break the boundary rule: one ends 60,000 ms past a quarter
  // hour, the other has the right start value but as a floating-point number.
  const struct {
    Json start, end;
    const std::string& refusal;
  } refused[] = {
      {QUARTER - BAR_MS, QUARTER + 60'000, bounds},
      {Json(1.0 * (QUARTER - BAR_MS)), QUARTER, bounds},
      {QUARTER, QUARTER + BAR_MS, count},  // ends inside this quarter
      {QUARTER, QUARTER, count},
      {QUARTER - 100'001 * BAR_MS, QUARTER, count},
      {-EDGE, EDGE, count},
      {-EDGE, QUARTER, count},
      {QUARTER, EDGE, count},
      {EDGE, -EDGE, count},
      {-EDGE, -EDGE + BAR_MS, count},
  };
  for (const auto& row : refused) {
    EXPECT_EQ(message_of([&] { plan_range(row.start, row.end, NOW); }), row.refusal) << row.start << " " << row.end;
  }
  // Both request counts equal the candles divided by 1440, rounded up, plus one: 1441 gives 2 + 1,
  // and 100,000 gives 70 + 1. The byte estimate comes to 192,640.
  const Json plan = plan_range(QUARTER - 1441 * BAR_MS, QUARTER, NOW);
  EXPECT_EQ(plan["candles"], 1441);
  EXPECT_EQ(plan["maximumRequests"], 3);
  EXPECT_EQ(plan["estimatedBytes"], 1441 * 128 + 8192);
  EXPECT_EQ(plan_range(QUARTER - 100'000 * BAR_MS, QUARTER, NOW)["maximumRequests"], 71);
}

TEST_F(BackfillTest, AFakeFetchJobWritesAReadableLabelledFile) {
  const std::int64_t start = QUARTER - 10 * BAR_MS, end = QUARTER - 2 * BAR_MS;
  // The range has eight bars and the venue lacks the first three, so five rows arrive and the job
  // ends as partial, without an error.
  venue_from(start + 3 * BAR_MS);  // the venue's history begins inside the range
  const std::string id = backfills->start(start, end, ID, OKX);
  EXPECT_EQ(id, "0f8fad5bd9cb469fa16570867728950e");
  const Json job = finish(id);
  EXPECT_EQ(job["status"], "partial");
  EXPECT_EQ(job["phase"], "fetch");
  EXPECT_EQ(job["fetched"], 5);
  EXPECT_EQ(job["rows"].size(), 5u);
  EXPECT_EQ(job["error"], "");
  EXPECT_EQ(job["file"], "okx_futures_BTC-USDT-SWAP_15m_" + id + ".parquet");
  ASSERT_GE(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].limit, 8);
  // The cursor is one millisecond before end because end is exclusive: the bar opening at end must
  // not be fetched.
  EXPECT_EQ(fetches[0].before, end - 1);

  const fs::path folder = dir.path() / "backfills";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{job["file"].get<std::string>()});  // no temporary file left
  const auto rows = download::read_saved_history(folder, planned_market(OKX), {}, download::history_read_services());
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows.front()["time"], start + 3 * BAR_MS);
  EXPECT_EQ(rows.front()["close"], 1.5);
}

TEST_F(BackfillTest, RequestIdsAreIdempotentPerPlanAndOneJobRunsAtATime) {
  const std::int64_t start = QUARTER - 8 * BAR_MS, end = QUARTER;
  venue_from(0);
  const std::string id = backfills->start(start, end, ID, OKX);
  // The braced form is the same UUID, so with the same range and market it returns the existing
  // job. The loop is not pumped until finish, so that job is still unfinished when the other
  // starts are tried.
  EXPECT_EQ(backfills->start(start, end, "{" + ID + "}", OKX), id);
  EXPECT_EQ(message_of([&] { backfills->start(start - BAR_MS, end, ID, OKX); }),
            "Download ID already belongs to a different range.");
  EXPECT_EQ(message_of([&] { backfills->start(start, end, ID2, OKX); }),
            "A backfill is running or this session's job limit is reached.");
  EXPECT_THROW(backfills->start(start, end, "not-a-uuid", OKX), InvalidInputError);
  // Every part of a file name comes from a market the vocabulary knows.
  for (const Market& odd : {Market{"../okx", "BTC", "15m", "futures"}, Market{"okx", "BTC", "15m/..", "futures"},
                            Market{"okx", "BTC", "15m", "../futures"}})
    EXPECT_THROW(backfills->start(start, end, ID2, odd), InvalidInputError);
  EXPECT_EQ(finish(id)["status"], "complete");
  EXPECT_EQ(fetches.size(), 1u);  // one job ran
}

TEST_F(BackfillTest, AnEarlyCancelRefusesTheStartForSixtySeconds) {
  const Json early = run(backfills->cancel(ID));
  EXPECT_EQ(early, (Json{{"id", "0f8fad5bd9cb469fa16570867728950e"}, {"status", "cancelled"}}));
  EXPECT_EQ(message_of([&] { backfills->start(QUARTER - BAR_MS, QUARTER, ID); }), "Download cancelled before it started.");
  // Moving mono by hand passes the sixty seconds at once; the refusal is timed by the clock given
  // to the service, not by real time.
  clock->mono += std::chrono::seconds(61);
  EXPECT_NO_THROW(backfills->start(QUARTER - BAR_MS, QUARTER, ID));
}

// The default venue returns no rows. A job that gets nothing must not even create the backfills
// folder.
TEST_F(BackfillTest, NoHistoryIsUnavailableWithNoFile) {
  const std::string id = backfills->start(QUARTER - 4 * BAR_MS, QUARTER, ID);
  const Json job = finish(id);
  EXPECT_EQ(job["status"], "unavailable");
  EXPECT_EQ(job["error"], "");
  EXPECT_EQ(job["file"], nullptr);
  EXPECT_FALSE(fs::exists(dir.path() / "backfills"));
}

TEST_F(BackfillTest, InvalidRowsInsideTheRangeAreCountedAndARepeatedPageStops) {
  const std::int64_t start = QUARTER - 6 * BAR_MS, end = QUARTER;
  venue = [&](const Fetch&, std::vector<std::int64_t>& rejected) {
    // Two of these times lie in the range and the third is past its end, so two are counted. The
    // second page rejects the same times again and the count stays at two.
    rejected = {start + BAR_MS, start + 2 * BAR_MS, end + BAR_MS};
    return Json::array({candle(start + 4 * BAR_MS), candle(start + 5 * BAR_MS), candle(start + 3 * BAR_MS, false)});
  };
  const std::string id = backfills->start(start, end, ID, OKX);
  const Json job = finish(id);
  EXPECT_EQ(job["omittedCandles"], 2);
  ASSERT_EQ(job["warnings"].size(), 1u);
  EXPECT_EQ(job["warnings"][0], "2 invalid provider candles omitted. Gaps remain; no prices were filled.");
  EXPECT_EQ(job["status"], "partial");
  EXPECT_EQ(job["fetched"], 2);  // the non-final row is not kept
  EXPECT_EQ(fetches.size(), 2u);  // the same page again ends the fetch
  EXPECT_EQ(clock->sleeps, std::vector<milliseconds>{milliseconds(400)});
}

TEST_F(BackfillTest, ACancelWhileWaitingForAdmissionNeverFetches) {
  // An admission held by the test, even for zero bytes, keeps the job in its waiting phase. It has
  // to be released before the next job starts, or that one would wait as well.
  const Admission held = storage.acquire(dir.path() / "backfills", 0);
  const std::string id = backfills->start(QUARTER - 4 * BAR_MS, QUARTER, ID);
  ASSERT_TRUE(pump([&] { return backfills->read(id)["phase"] == "waiting"; }));
  const Json job = run(backfills->cancel(id));
  EXPECT_EQ(job["status"], "cancelled");
  EXPECT_TRUE(fetches.empty());
  storage.release(held);
  // The cancelled job gave its place up: the next job is admitted at once.
  const std::string next = backfills->start(QUARTER - 4 * BAR_MS, QUARTER, ID2);
  EXPECT_EQ(finish(next)["status"], "unavailable");
}

}  // namespace
}  // namespace vexlo::market::backfill

namespace vexlo::market::backfill {
namespace {

TEST(ChartBackfills, APreparationDrivesItsOwnLoopFromABlockingThread) {
  ScratchDir dir;
  HistoryStorage storage{[](const fs::path&) -> std::uintmax_t { return std::uintmax_t(1) << 40; }};
  // The range ends a full bar before the current quarter hour, so its three bars are closed under
  // the real clock.
  const std::int64_t end = wall_clock_ms() / BAR_MS * BAR_MS - BAR_MS, start = end - 3 * BAR_MS;
  BackfillServices services;
  services.fetch_market = [&](Market, long long limit, std::optional<std::int64_t> before,
                              std::vector<std::int64_t>*) -> asio::awaitable<Json> {
    Json rows = Json::array();
    for (long long i = limit - 1; i >= 0; --i) rows.push_back(candle(*before / BAR_MS * BAR_MS - i * BAR_MS));
    co_return rows;
  };
  services.storage = &storage;
  services.clock = live::system_feed_clock();
  // Declared before manager because the callback holds it by reference and may run as late as
  // manager.reset(), which must not return until the callback has run.
  bool closed = false;
  auto manager = chart_backfills(dir.path() / "backfills", services, [&]() -> asio::awaitable<void> {
    closed = true;
    co_return;
  });
  auto backfill = manager->start(OKX, start, end, ID);
  ASSERT_TRUE(backfill->wait_for(10));
  const Json state = backfill->read();
  EXPECT_EQ(state["status"], "complete");
  EXPECT_EQ(state["rows"].size(), 3u);
  EXPECT_EQ(state["fetched"], 3);
  manager->drop(ID);
  EXPECT_THROW(backfill->read(), NotFoundError);
  manager.reset();
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace vexlo::market::backfill
