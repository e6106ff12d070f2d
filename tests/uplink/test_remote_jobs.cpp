// Remote backtests through the real single-run orchestration (its worker an
// in-process stand-in) over candles saved in a temporary data folder, and
// remote downloads through the real range download over a fake venue.
#include <gtest/gtest.h>

#include "session_fixtures.h"

namespace vexlo::uplink::testing {
namespace {

constexpr std::int64_t REMOTE_JOBS_HOUR = 3'600'000;
constexpr std::int64_t REMOTE_JOBS_FIRST = 1'699'999'200'000;  // an hour's open
constexpr std::int64_t DAY = 86'400'000;

// Sets up a client whose runner, venue fetch, download wait and inventory scan are replaced, with
// counters to show which of them were used. Tests send payloads through run_job or run_download
// and read the answers from ws.
class RemoteJobs : public LinkFixture {
 protected:
  void SetUp() override {
    // The order matters: the runner is built from these settings, and the client's options then
    // take a plain pointer into runner_. That object must exist for as long as the client can
    // start a run.
    settings = link_settings(dir.path());
    settings.execution_model_default = "next_open";  // what get_settings gives
    runner_ = std::make_unique<StandInRunner>(settings);
    make_client(false, [](foundation::RuntimeSettings& s) { s.execution_model_default = "next_open"; },
                [&](NodeLinkOptions& o) {
      o.runner = &runner_->runner;
      // The exchange and symbol are ignored, so the venue has the same candles for every market.
      o.candles_fetch = [this](std::string_view, std::string_view, std::string_view bar, int limit,
                               std::int64_t cursor) { return venue_page(bar, limit, cursor); };
      o.download_wait = [](double) { return false; };
      // Counting the real scans lets a test tell a fresh inventory from a cached one.
      o.list_local_data = [this] {
        ++scans;
        return market::CandleStore(settings.data_dir).list_local_data();
      };
    });
    ws = std::make_shared<FakeConnection>(io);
  }
  void TearDown() override {
    // Releases a held worker call before the client is stopped, also when a test ended early at an
    // ASSERT while holding it.
    runner_->hold = false;
    run_on(io, client->stop());
    // The condition is never true, so this simply runs io for 20 ms and lets leftover handlers
    // finish before the base fixture goes down.
    run_until(io, [] { return false; }, std::chrono::milliseconds(20));
    LinkFixture::TearDown();
  }

  // A venue with candles back to `history_from` at the most recent minute.
  std::vector<Json> venue_page(std::string_view bar, int limit, std::int64_t cursor) {
    ++fetches;
    const std::int64_t step = market::bar_to_ms(bar);
    std::vector<Json> page;
    // Rounds the cursor down to a candle's open; the page then runs from oldest to newest and
    // includes that candle. With limit 3, a step of 60,000 and a cursor of 1,000,000, newest is
    // 960,000 and the page holds 840,000, 900,000 and 960,000.
    const std::int64_t newest = cursor / step * step;
    for (int i = limit - 1; i >= 0; --i) {
      const std::int64_t t = newest - std::int64_t{i} * step;
      // Skipping candles before history_from makes a page short, or empty once the cursor lies
      // before it. That is how this venue runs out of history.
      if (t < history_from) continue;
      const double p = 100.0 + static_cast<double>(t / step % 7);
      page.push_back(Json{{"time", t}, {"open", p}, {"high", p + 1}, {"low", p - 1}, {"close", p}, {"volume", 5.0}});
    }
    return page;
  }

  void save_local(int count) {
    market::CandleStore(settings.data_dir).save_candles("okx", "BTC-USDT", "1H", walk_candles(count, REMOTE_JOBS_FIRST));
  }
  void run_job(const std::string& run_id, const Json& payload) {
    run_on(io, client->_run_remote_job(ws, run_id, payload));
  }
  void run_download(const std::string& run_id, const Json& payload) {
    run_on(io, client->_run_remote_download(ws, run_id, payload));
  }
  // Needs at least one sent message, as back() on an empty list is undefined.
  Json last() { return ws->sent_json().back(); }
  // Counts over the whole log, which is not cleared between cases, so callers compare the number
  // before and after a job.
  int error_lines() {
    int n = 0;
    for (const LogLine& line : logs()) n += line.level == LogLevel::Error ? 1 : 0;
    return n;
  }

  std::unique_ptr<StandInRunner> runner_;
  std::shared_ptr<FakeConnection> ws;
  std::int64_t history_from = 0;
  std::atomic<int> fetches{0};
  int scans = 0;
};

TEST_F(RemoteJobs, ABacktestOnLocalDataRunsSavesAndReportsItsResult) {
  save_local(30);
  // Both bounds are inclusive: two candles pass the local check.
  run_job("job-2", Json{{"exchange", "okx"}, {"symbol", "BTC-USDT"}, {"bar", "1H"}, {"start", REMOTE_JOBS_FIRST + 5 * REMOTE_JOBS_HOUR},
                        {"end", std::to_string(REMOTE_JOBS_FIRST + 6 * REMOTE_JOBS_HOUR)}});
  // Only the no-data refusal is ruled out here; whether two candles are enough for the run itself
  // is left open. If the last message has no "message" key, [] yields null, which also differs
  // from the text.
  EXPECT_NE(last()["message"], "No local data for okx BTC-USDT 1H. Download data first.");
  ws->sent.clear();
  // "OKX" reads the "okx" dataset.
  const Json payload{{"exchange", "OKX"}, {"symbol", "BTC-USDT"}, {"bar", "1H"},
                     {"start", REMOTE_JOBS_FIRST + 5 * REMOTE_JOBS_HOUR}, {"end", std::to_string(REMOTE_JOBS_FIRST + 20 * REMOTE_JOBS_HOUR)}};
  // Hours 5 to 20 inclusive give 16 candles. The start is a number and the end is text, and both
  // forms are accepted.
  run_job("job-17", payload);
  EXPECT_EQ(ws->sent_types(), (std::vector<std::string>{"job.accepted", "job.progress", "job.result"})) << ws->sent.back();
  // Comparing the raw text pins the key order of the message as well as its values.
  EXPECT_EQ(ws->sent[0], R"({"type":"job.accepted","runId":"job-17"})");
  EXPECT_EQ(ws->sent[1], R"({"type":"job.progress","runId":"job-17","status":"running","progress":{"phase":"running"}})");
  const Json result = last().value("result", Json::object());
  ASSERT_FALSE(result.contains("error")) << write_json(result);
  ASSERT_TRUE(result.contains("file") && result["file"].is_string());
  const fs::path file = settings.results_dir / result["file"].get<std::string>();
  ASSERT_TRUE(fs::exists(file));
  std::ifstream in(file);
  const Json saved = parse_json(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(saved.contains("summary"));
  EXPECT_EQ(saved["summary"].value("jobId", Json()), "job-17");
  EXPECT_GE(runner_->worker_calls.load(), 1);
}

// Each refused job is still accepted and reported as running first, then ends in "job.error".
// Missing local data is an expected answer and logs nothing, while the other refusals add one
// error line each.
TEST_F(RemoteJobs, RefusalsBeforeTheRun) {
  save_local(30);
  struct Case {
    const char* name;
    Json payload;
    std::string message;
    bool logged;
  };
  Json too_many = Json::array();
  // Resizing fills the array with nulls, which is enough because this limit looks at the number of
  // entries, not at their content.
  too_many.get_ref<Json::array_t&>().resize(600001);
  // In the second case start equals end, which leaves exactly one candle. That is refused, whereas
  // two candles pass the same check in the test above.
  const std::vector<Case> cases = {
      {"no data, default bar", Json{{"exchange", "OKX"}, {"symbol", "ETH-USDT"}},
       "No local data for okx ETH-USDT 1m. Download data first.", false},
      {"one candle in range", Json{{"exchange", "okx"}, {"symbol", "BTC-USDT"}, {"bar", "1H"}, {"start", REMOTE_JOBS_FIRST + REMOTE_JOBS_HOUR}, {"end", REMOTE_JOBS_FIRST + REMOTE_JOBS_HOUR}},
       "No local data for okx BTC-USDT 1H. Download data first.", false},
      {"start no number", Json{{"exchange", "okx"}, {"symbol", "BTC-USDT"}, {"bar", "1H"}, {"start", "soon"}},
       "Input should be a valid integer", true},  // the request's own check, before the store is read
      {"unsupported venue", Json{{"exchange", "nowhere"}, {"symbol", "BTC-USDT"}}, "Unsupported exchange: nowhere", true},
      {"limit", Json{{"candles", too_many}}, "Remote job exceeds candle limit: 600001 > 600,000", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ws->sent.clear();
    const int before = error_lines();
    run_job("r1", c.payload);
    EXPECT_EQ(ws->sent_types(), (std::vector<std::string>{"job.accepted", "job.progress", "job.error"}));
    EXPECT_EQ(last()["message"], c.message);
    EXPECT_EQ(last()["progress"], (Json{{"phase", "failed"}}));
    EXPECT_EQ(error_lines() - before, c.logged ? 1 : 0);
  }
  // None of the refusals reached the worker or left a result file. The folder may not exist at
  // all, so that is checked before is_empty.
  EXPECT_EQ(runner_->worker_calls.load(), 0);
  EXPECT_TRUE(!fs::exists(settings.results_dir) || fs::is_empty(settings.results_dir));

  // At the limit the candles reach the run, which refuses them itself.
  Json at_limit = Json::array();
  at_limit.get_ref<Json::array_t&>().resize(600000);
  ws->sent.clear();
  run_job("r2", Json{{"candles", at_limit}});
  ASSERT_EQ(ws->sent_types().back(), "job.error");
  // rfind with position 0 looks only at the start of the text, so a result other than 0 means the
  // message does not begin with the limit refusal.
  EXPECT_NE(last()["message"].get<std::string>().rfind("Remote job exceeds", 0), 0u);
}

TEST_F(RemoteJobs, ACancelDuringTheRunSendsNothingYetTheResultIsSaved) {
  save_local(30);
  runner_->hold = true;
  LinkTask task(io.get_executor(), "vexlo-remote-run-r5",
                client->_run_remote_job(ws, "r5", Json{{"exchange", "okx"}, {"symbol", "BTC-USDT"}, {"bar", "1H"}}));
  // Waiting for the worker call makes sure that the cancel lands in the middle of the run. The
  // worker is released only after the cancel; otherwise the job could finish and send its result
  // first.
  ASSERT_TRUE(run_until(io, [&] { return runner_->worker_calls.load() == 1; }));
  task.cancel();
  runner_->hold = false;
  ASSERT_TRUE(run_until(io, [&] { return task.done(); }));
  EXPECT_TRUE(task.cancelled());
  EXPECT_EQ(ws->sent_types(), (std::vector<std::string>{"job.accepted", "job.progress"}));
  // The file may appear after the task is done, so it is waited for separately. The error_code
  // overload yields an empty range while the folder does not exist yet, where the plain one would
  // throw.
  ASSERT_TRUE(run_until(io, [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(settings.results_dir, ec))
      if (e.path().extension() == ".json") return true;
    return false;
  }));
}

TEST_F(RemoteJobs, DaysOfADownload) {
  struct Case {
    const char* name;
    Json payload;
    std::optional<std::int64_t> days;  // nothing: the job fails
  };
  const Json base{{"exchange", "OKX"}, {"symbol", "BTC-USDT"}, {"bar", "1D"}};
  const auto with = [&](const Json& days) {
    Json p = base;
    p["days"] = days;
    return p;
  };
  // A fraction is cut, not rounded (7.9 gives 7), and a negative number becomes 0. An explicit
  // null is not the same as an absent key: it fails and does not fall back to 30.
  const std::vector<Case> cases = {
      {"absent", base, 30},
      {"fraction", with(7.9), 7},
      {"text", with("14"), 14},
      {"negative", with(-3), 0},
      {"null", with(nullptr), std::nullopt},
      {"nan", with(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ws->sent.clear();
    const int before = error_lines();
    run_download("d1", c.payload);
    ASSERT_FALSE(ws->sent.empty());
    // The job is accepted before its days are converted, so the failing cases send this message
    // first as well.
    EXPECT_EQ(ws->sent[0], R"({"type":"job.accepted","runId":"d1","kind":"download"})");
    const Json final = last();
    if (c.days) {
      ASSERT_EQ(final["type"], "job.result") << final;
      const Json& r = final["result"];
      EXPECT_EQ(r["exchange"], "okx");
      // The length of the requested range in whole days shows the converted value, whatever the
      // current time is.
      EXPECT_EQ((r["requestedEndMs"].get<std::int64_t>() - r["requestedStartMs"].get<std::int64_t>()) / DAY, *c.days);
      EXPECT_EQ(error_lines(), before);
    } else {
      EXPECT_EQ(final["type"], "job.error");
      EXPECT_EQ(final["kind"], "download");
      // Unlike a failed backtest, a failed download reports no progress phase.
      EXPECT_FALSE(final.contains("progress"));
      EXPECT_TRUE(final["message"].get<std::string>().starts_with("Cannot convert")) << final;
      EXPECT_EQ(error_lines(), before + 1);
    }
  }
}

TEST_F(RemoteJobs, ADownloadReportsProgressThenOneResultAndTheInventoryRescans) {
  save_local(3);
  // The first build scans the folder and the second is answered without a scan, so the counter
  // stays at 1.
  EXPECT_FALSE(client->_build_inventory()->empty());
  client->_build_inventory();
  EXPECT_EQ(scans, 1);  // served from the cache

  history_from = 1'800'000'000'000 - DAY;  // a day of minutes at the venue
  run_download("d7", Json{{"exchange", "okx"}, {"symbol", "BTC-USDT"}, {"bar", "1m"}, {"days", 1}});
  ASSERT_TRUE(run_until(io, [&] { return ws->sent_types().size() >= 3; }));
  run_until(io, [] { return false; }, std::chrono::milliseconds(30));  // progress sends still in flight
  // Starts below zero so that a first progress message with 0 fetched passes. After that the
  // number may repeat but must not fall, and it has to end at the full 1440 minutes of the day.
  std::int64_t fetched = -1;
  int results = 0, progress = 0;
  for (const Json& m : ws->sent_json()) {
    EXPECT_EQ(m["runId"], "d7");
    EXPECT_EQ(m["kind"], "download");
    if (m["type"] == "job.result") ++results;
    if (m["type"] != "job.progress") continue;
    ++progress;
    EXPECT_EQ(m["progress"]["phase"], "downloading");
    EXPECT_GE(m["progress"]["fetched"].get<std::int64_t>(), fetched);
    fetched = m["progress"]["fetched"];
    EXPECT_EQ(m["progress"]["total"], 1440);
  }
  EXPECT_EQ(results, 1);
  EXPECT_GE(progress, 2);
  EXPECT_EQ(fetched, 1440);
  // The download changed the local data, so the cached inventory no longer serves and this build
  // scans again.
  client->_build_inventory();
  EXPECT_EQ(scans, 2);
}

}  // namespace
}  // namespace vexlo::uplink::testing
