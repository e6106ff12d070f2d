// run_sweep with an in-process stand-in worker: the admission refusals and
// their order, resumption and its proof, the first progress report, the
// execution paths, cancellation, checkpoint failures and the error cap.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/canonical.h"
#include "common/errors.h"
#include "foundation/server/state_db.h"
#include "runner/sweep.h"
#include "sweep_support.h"
#include "worker/host/host.h"

namespace vexlo::runner {
namespace {

using testing::ema_sweep;
using testing::SweepFixture;
using ::testing::ElementsAre;

// Tests here drive run_sweep over candles held in the fixture's markets map, with counters in the
// fixture showing how often history was read and a worker called. What a sweep leaves behind is
// checked in up to three places: the returned document, the saved file under the results folder,
// and the checkpoint rows in the state database. The job id ties these runs together, since a
// second sweep under the same id picks up the recorded run keys of the first. Settings, clock,
// worker and checkpoint hook are changed on the fixture or its services before the runner is
// built.
constexpr std::string_view CHECKPOINT_CHANGED =
    "Sweep data or settings changed since the checkpoint. Saved results are retained; start a new sweep instead of "
    "mixing inputs.";
// Kept as string_view, so that EXPECT_EQ against error.what() compares the text; two plain char
// pointers would be compared by address.
constexpr std::string_view PREVIEW_CHANGED = "Sweep data changed after preview. Preview again; no combinations were started.";
constexpr std::string_view SAME_CLOSE_MESSAGE =
    "same_close is a lookahead compatibility mode and cannot be used for parameter sweeps";

// Counts up from the first value: values(1, 8) gives 1 to 8. A count of zero gives an empty array
// and not null.
Json values(int from, int count) {
  Json out = Json::array();
  for (int i = 0; i < count; ++i) out.push_back(from + i);
  return out;
}

// A file that cannot be opened hands empty text to parse_json, as the stream state is not checked
// here.
Json sweep_read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return parse_json(std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
}

// Keeps each progress report in order as {done, total, completed, errors}. The callback holds a
// pointer to this object, so it must stay in place and outlive the sweep it is given to.
struct Progress {
  std::vector<std::vector<std::int64_t>> calls;
  SweepProgress callback() {
    return [this](std::int64_t d, std::int64_t t, std::int64_t c, std::int64_t e) { calls.push_back({d, t, c, e}); };
  }
};

class SweepTest : public ::testing::Test {
 protected:
  void SetUp() override { f_.markets[{"okx", "BTC-USDT", "1H"}] = testing::hourly_candles(60); }
  Runner runner() { return f_.make_sweep_runner(); }
  // Gives the fingerprint a preview would carry under "okx/BTC-USDT/1H". It loads the candles
  // through a runner, so each call also raises history_reads.
  std::string digest_of_market() {
    const Runner r = runner();
    return digest(r.load_run_candles("okx", "BTC-USDT", "1H").candles);
  }
  // The error code keeps a results folder that does not exist from throwing: the listing is then
  // empty, which is just what a refused sweep should leave.
  std::vector<std::string> files() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(f_.root.path() / "results", ec)) {
      out.push_back(entry.path().filename().string());
    }
    return out;
  }
  SweepFixture f_;
};

// Each case spoils one thing in an otherwise valid request, then checks that the refusal left no
// worker call, progress report, file or checkpoint.
TEST_F(SweepTest, AdmissionRefusalsComeInOrderBeforeAnythingRunsOrIsWritten) {
  f_.env["VEXLO_MAX_TOTAL_COMBINATIONS"] = "100";
  struct Case {
    const char* name;
    std::function<void(SweepRequest&)> edit;
    // Empty means that only the exception type is checked, not its wording.
    std::string message;
    // Tells how far admission got: comparing a preview needs the candles, while the other refusals
    // must come before any history is read.
    bool reads_history;
  };
  // The limit case replaces the ranges with 101 values of fast alone, one more than the 100 set
  // above. The false digest has 64 hex characters, so it fails by its value and not by its length.
  const std::vector<Case> cases = {
      {"same_close with blanks and capitals",
       [](SweepRequest& r) { r.space.config["executionModel"] = " Same_Close "; }, std::string(SAME_CLOSE_MESSAGE),
       false},
      {"one combination over the limit", [](SweepRequest& r) { r.space.param_ranges = {{"fast", values(1, 101)}}; },
       "Sweep exceeds machine-safe limit: 101 combinations requested, max 100.", false},
      {"an empty preview map while a market is ready", [](SweepRequest& r) { r.expected_data = Json::object(); },
       std::string(PREVIEW_CHANGED), true},
      {"a preview digest that changed",
       [](SweepRequest& r) { r.expected_data = Json{{"okx/BTC-USDT/1H", std::string(64, 'a')}}; },
       std::string(PREVIEW_CHANGED), true},
      {"an unsupported strategy", [](SweepRequest& r) { r.space.strategy = Json{{"type", "martingale"}}; }, "", false},
  };
  for (const Case& c : cases) {
    // The fixture is shared by the cases of this loop, so its counters must start from zero for
    // each one.
    f_.history_reads = 0;
    f_.worker_calls = 0;
    const Runner r = runner();
    SweepRequest request = ema_sweep({3, 5}, {15}, "job-refused");
    c.edit(request);
    Progress progress;
    request.on_progress = progress.callback();
    try {
      run_sweep(r, request);
      // ADD_FAILURE lets the remaining cases run, where FAIL would leave the test at the first
      // wrongly admitted one.
      ADD_FAILURE() << c.name << ": admitted";
    } catch (const InvalidInputError& error) {
      if (!c.message.empty()) {
        EXPECT_EQ(error.what(), c.message) << c.name;
      }
    }
    EXPECT_EQ(f_.history_reads > 0, c.reads_history) << c.name;
    EXPECT_EQ(f_.worker_calls, 0) << c.name;
    EXPECT_TRUE(progress.calls.empty()) << c.name;
    EXPECT_TRUE(files().empty()) << c.name;
    EXPECT_EQ(r.state_db().get_sweep_checkpoint_state("job-refused", 100, 100).tested_count, 0) << c.name;
  }
}

TEST_F(SweepTest, TheDefaultModelSameCloseIsRefusedAndTheLimitItselfIsAdmitted) {
  f_.env["VEXLO_DEFAULT_EXECUTION_MODEL"] = "same_close";
  EXPECT_THROW(run_sweep(runner(), ema_sweep({3}, {15})), InvalidInputError);

  // Without this erase the sweep below would be refused for the same reason as the one above. It
  // then asks for exactly 100 combinations, which shows that the limit is inclusive.
  f_.env.erase("VEXLO_DEFAULT_EXECUTION_MODEL");
  f_.env["VEXLO_MAX_TOTAL_COMBINATIONS"] = "100";
  SweepRequest request = ema_sweep(values(1, 100), {15});
  request.expected_data = Json{{"okx/BTC-USDT/1H", digest_of_market()}};
  const Json out = run_sweep(runner(), request);
  EXPECT_EQ(out["summary"]["completed"], 100);
  // The total of two also proves that the refused sweep at the start read no history.
  EXPECT_EQ(f_.history_reads, 1 + 1);  // the digest above, then one read for all 100 runs
}

TEST_F(SweepTest, DocumentShapeAndTheSavedFileEqualTheReturnedMap) {
  // A fixed clock lets createdAtMs be compared exactly.
  f_.now = testing::FIRST_CANDLE_MS + 2000 * testing::HOUR_MS;
  // Three fast values by two slow ones make the six runs counted below. With fast 8 the scores are
  // 65 for slow 15 and 60 for slow 20.
  const Json out = run_sweep(runner(), ema_sweep({3, 5, 8}, {15, 20}, std::nullopt, 1));
  std::vector<std::string> keys;
  for (const auto& [key, value] : out.items()) keys.push_back(key);
  // ElementsAre checks the order as well as the names, so moving a key in the document fails here.
  EXPECT_THAT(keys, ElementsAre("schemaVersion", "kind", "summary", "results", "resultsByPnl", "resultsByRoi",
                                "errors", "warnings", "limitsApplied", "provenance", "file"));
  const Json& summary = out["summary"];
  EXPECT_EQ(summary["completed"], 6);
  EXPECT_EQ(summary["testedCount"], 6);
  EXPECT_EQ(summary["cancelled"], false);
  EXPECT_EQ(summary["resumeOfJobId"], nullptr);
  EXPECT_EQ(summary["createdAtMs"], f_.now);
  const std::string id = summary["sweepId"];
  EXPECT_EQ(out["file"], "sweep_" + id + ".json");
  EXPECT_EQ(sweep_read_file(f_.root.path() / "results" / out["file"].get<std::string>()), out);
  EXPECT_EQ(out["results"][0]["strategy"]["fast"], 8);  // 8*10-15 is the best totalPnlPct
  EXPECT_EQ(out["provenance"]["baseStrategyHash"].get<std::string>().size(), 64u);
  EXPECT_FALSE(out["results"][0].contains("trades"));
}

TEST_F(SweepTest, ACollidingSweepIdDrawsAnotherWithoutReplacingTheSavedSweep) {
  std::vector<std::string> ids = {"0000abcd", "0000abcd", "1111ef01"};
  RunnerServices s = f_.sweep_services();
  // The first sweep takes one id, the second draws the same one, finds it used and draws again.
  // The list holds just these three ids, and a fourth draw would read the front of an empty
  // vector.
  s.new_id = [&ids] {
    std::string id = ids.front();
    ids.erase(ids.begin());
    return id;
  };
  // Both sweeps use one runner, so that they write to the same results folder and can collide.
  const Runner r = f_.make(s);
  const Json first = run_sweep(r, ema_sweep({3}, {15}));
  const Json second = run_sweep(r, ema_sweep({5}, {15}));
  EXPECT_EQ(first["file"], "sweep_0000abcd.json");
  EXPECT_EQ(second["file"], "sweep_1111ef01.json");
  EXPECT_EQ(second["summary"]["sweepId"], "1111ef01");
  EXPECT_EQ(sweep_read_file(r.results_dir() / "sweep_0000abcd.json"), first);
}

TEST_F(SweepTest, CheckpointOfFortyRunsSeedsTheCountsNotesAndFirstProgress) {
  const Runner r = runner();
  // 40 recorded runs of fast 1..8 x slow 1..5, 35 completed and 5 errors.
  FrozenMarkets frozen;
  // The run keys recorded below must be those run_sweep will work out itself, so the jobs are
  // built from the same market's candles, frozen here.
  collect_market_stats(r, {"okx"}, {"BTC-USDT"}, {"1H"}, std::nullopt, std::nullopt, &frozen);
  SweepRequest first = ema_sweep(values(1, 8), values(1, 5), "job-40");
  JobSequence jobs(first.space, std::nullopt, nullptr, &frozen);
  int n = 0;
  while (std::optional<SweepJob> job = jobs.next()) {
    // Jobs 0 to 34 are recorded as completed and 35 to 39 as errors, without running anything.
    if (n++ < 35) {
      r.state_db().record_sweep_checkpoint("job-40", job->run_key, "completed", 1.0,
                                           Json{{"runKey", job->run_key}, {"metrics", {{"totalPnlPct", 1.0}}}});
    } else {
      r.state_db().record_sweep_checkpoint("job-40", job->run_key, "error", std::nullopt, Json(),
                                           Json{{"error", "boom"}});
    }
  }
  // Widened: slow gains a sixth value, so 8 new runs.
  SweepRequest widened = ema_sweep(values(1, 8), values(1, 6), "job-40");
  // This id only feeds the summary and the last warning here: the 40 rows were recorded under
  // job-40, and nothing is stored under job-old.
  widened.resume_from_job_id = "job-old";
  Progress progress;
  widened.on_progress = progress.callback();
  const Json out = run_sweep(r, widened);
  ASSERT_FALSE(progress.calls.empty());
  // The first report already counts the recorded runs: 40 done of 8 x 6 = 48, with 35 completed
  // and 5 errors.
  EXPECT_EQ(progress.calls[0], (std::vector<std::int64_t>{40, 48, 35, 5}));
  EXPECT_EQ(f_.worker_calls, 8);
  // The 8 new runs join the 35 recorded ones. The 5 recorded errors count as processed and are not
  // tried again.
  EXPECT_EQ(out["summary"]["completed"], 43);
  EXPECT_EQ(out["summary"]["errors"], 5);
  EXPECT_EQ(out["summary"]["testedCount"], 48);
  EXPECT_EQ(out["summary"]["resumeOfJobId"], "job-old");
  const Json& warnings = out["warnings"];
  ASSERT_GE(warnings.size(), 3u);
  // The resumption notes come last, after any warnings of the sweep itself, so they are looked up
  // from the end.
  EXPECT_EQ(warnings[warnings.size() - 2], "Resumed from 40 previously checkpointed run(s).");
  EXPECT_EQ(warnings.back(), "Checkpoint data cloned from job job-old.");

  // Narrowed: a recorded combination disappears.
  f_.worker_calls = 0;
  // By now 48 keys are recorded. Dropping fast 8 leaves 7 x 6 = 42 combinations, so six recorded
  // keys have no place in the new space and the whole resumption is refused.
  try {
    run_sweep(r, ema_sweep(values(1, 7), values(1, 6), "job-40"));
    FAIL() << "a narrowed resumption was admitted";
  } catch (const InvalidInputError& error) {
    EXPECT_EQ(error.what(), CHECKPOINT_CHANGED);
  }
  EXPECT_EQ(f_.worker_calls, 0);
}

TEST_F(SweepTest, ResumptionStepAloneGivesTheRowsOfTheResumedSweepFromDamagedCheckpoints) {
  const Runner r = runner();
  const SweepRequest request = ema_sweep({3, 5, 8, 13}, {15}, "job-d");
  FrozenMarkets frozen;
  collect_market_stats(r, {"okx"}, {"BTC-USDT"}, {"1H"}, std::nullopt, std::nullopt, &frozen);
  JobSequence jobs(request.space, std::nullopt, nullptr, &frozen);
  std::vector<std::string> keys;
  while (std::optional<SweepJob> job = jobs.next()) keys.push_back(job->run_key);
  ASSERT_EQ(keys.size(), 4u);
  r.state_db().record_sweep_checkpoint("job-d", keys[0], "completed", 4.0,
                                       Json{{"runKey", keys[0]}, {"metrics", {{"totalPnlPct", 4.0}, {"totalPnl", 9}}}});
  {
    // Rows as a damaged store holds them: a text score, numbers as text and
    // booleans, a result that is not JSON, an error row that is no mapping.
    SQLite::Database db(r.state_db().path().string(), SQLite::OPEN_READWRITE);
    // Written with plain SQL, because record_sweep_checkpoint takes a numeric score and Json
    // values and so could not store rows like these.
    SQLite::Statement insert(db,
                             "INSERT INTO sweep_checkpoint_runs(job_id, run_key, status, score, result_json, "
                             "error_json, processed_at_ms) VALUES ('job-d', ?, ?, ?, ?, ?, 1)");
    const struct {
      const char* status;
      const char* score;
      std::string result;
      const char* error;
    } rows[] = {
        {"completed", "abc", R"({"runKey": ")" + keys[1] + R"(", "metrics": {"totalPnlPct": "12.5", "totalPnl": true}})",
         ""},
        {"completed", "3", R"({"runKey": ")" + keys[2], ""},
        {"error", "", "", "[1, 2]"},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
      // A statement that has run must be reset before new values can be bound to it.
      insert.reset();
      // The first key already has its sound row from above, so the damaged rows take keys 1 to 3.
      insert.bind(1, keys[i + 1]);
      insert.bind(2, rows[i].status);
      insert.bind(3, rows[i].score);
      insert.bind(4, rows[i].result);
      insert.bind(5, rows[i].error);
      insert.exec();
    }
  }
  foundation::SweepCheckpointState state = resume_checkpoint(r, "job-d");
  EXPECT_EQ(state.processed_keys.size(), 4u);
  // The counts follow the stored status: the run with the unreadable result still counts as
  // completed, though it gives no row below.
  EXPECT_EQ(state.completed_count, 3);
  EXPECT_EQ(state.error_count, 1);
  Json rows = Json::object();
  // Uses the runner's own row limit, so that these lists can be compared with those of the full
  // sweep.
  add_sweep_rows(rows, state.results, state.errors, r.settings().max_result_rows);
  ASSERT_EQ(rows["resultsByPnl"].size(), 2u);  // the unreadable result is left out
  // The two lists put different runs first, so a mix-up of their orders would show here.
  EXPECT_EQ(rows["resultsByPnl"][0]["runKey"], keys[1]);
  EXPECT_EQ(rows["resultsByRoi"][0]["runKey"], keys[0]);
  EXPECT_EQ(rows["errors"], Json::array({Json::array({1, 2})}));

  // With all four keys processed no worker runs, so the sweep's rows can come only from the
  // checkpoint and must equal those built by the step alone.
  const Json out = run_sweep(r, request);
  EXPECT_EQ(f_.worker_calls, 0);
  EXPECT_EQ(out["summary"]["completed"], 3);
  EXPECT_EQ(out["summary"]["errors"], 1);
  for (const char* key : {"results", "resultsByPnl", "resultsByRoi", "errors"}) {
    EXPECT_EQ(out[key], rows[key]) << key;
  }
}

TEST_F(SweepTest, ChangedCandlesRefuseAResumptionByFingerprintOrByCheckpoint) {
  const Runner r = runner();
  const std::string before = digest_of_market();
  run_sweep(r, ema_sweep({3, 5}, {15}, "job-c"));
  // The runner built above reads the changed market too, so its candles no longer match the digest
  // or the recorded keys.
  f_.markets[{"okx", "BTC-USDT", "1H"}] = testing::hourly_candles(61);  // one more candle
  SweepRequest previewed = ema_sweep({3, 5}, {15}, "job-c");
  previewed.expected_data = Json{{"okx/BTC-USDT/1H", before}};
  // Both refusals would apply to this request, and the preview's must win. The inner catch checks
  // the text and throws again, so that EXPECT_THROW still sees the exception.
  EXPECT_THROW(
      {
        try {
          run_sweep(r, previewed);
        } catch (const InvalidInputError& error) {
          EXPECT_EQ(error.what(), PREVIEW_CHANGED);
          throw;
        }
      },
      InvalidInputError);
  try {
    // Without a preview map the change is found through the run keys stored under job-c.
    run_sweep(r, ema_sweep({3, 5}, {15}, "job-c"));
    FAIL() << "changed candles were mixed into a checkpoint";
  } catch (const InvalidInputError& error) {
    EXPECT_EQ(error.what(), CHECKPOINT_CHANGED);
  }
}

TEST_F(SweepTest, OneAndTwoWorkersGiveTheSameRows) {
  // No job id is given, so the second call runs its six combinations afresh and does not resume
  // the first.
  const auto rows_of = [&](std::int64_t workers) {
    const Json out = run_sweep(runner(), ema_sweep({3, 5, 8}, {15, 20}, std::nullopt, workers));
    EXPECT_EQ(out["summary"]["workers"], workers);
    EXPECT_EQ(out["summary"]["completed"], 6);
    std::vector<Json> rows(out["results"].begin(), out["results"].end());
    for (Json& row : rows) row["provenance"].erase("runTimestamp");  // the wall clock of each run
    // Sorting by run key takes the order of the rows out of the comparison, leaving only their
    // content.
    std::sort(rows.begin(), rows.end(),
              [](const Json& a, const Json& b) { return a["runKey"].get<std::string>() < b["runKey"].get<std::string>(); });
    return rows;
  };
  EXPECT_EQ(rows_of(1), rows_of(2));
}

TEST_F(SweepTest, ASingleCombinationRunsSeriallyButReportsThePlan) {
  const Json out = run_sweep(runner(), ema_sweep({3}, {15}, std::nullopt, 4));
  EXPECT_EQ(out["summary"]["workers"], 4);
  // The four planned workers stay in the summary, while one combination allows only one run in
  // flight.
  EXPECT_EQ(out["summary"]["inflightCap"], 1);
  EXPECT_EQ(out["summary"]["completed"], 1);
}

TEST_F(SweepTest, CancelledAfterOneResultResumesToSix) {
  const Runner r = runner();
  auto cancel = std::make_shared<worker::Cancellation>();
  SweepRequest first = ema_sweep({3, 5, 8}, {15, 20}, "job-r", 1);
  first.cancel_event = cancel;
  first.on_progress = [&](std::int64_t done, std::int64_t, std::int64_t, std::int64_t) {
    // The test on done lets a report with no finished run pass. With one worker, setting the event
    // at the first result stops the sweep at exactly one.
    if (done >= 1) cancel->set();
  };
  const Json stopped = run_sweep(r, first);
  EXPECT_EQ(stopped["summary"]["cancelled"], true);
  EXPECT_EQ(stopped["summary"]["completed"], 1);
  EXPECT_TRUE(std::filesystem::exists(r.results_dir() / stopped["file"].get<std::string>()));

  f_.worker_calls = 0;
  // Resumes with two workers after a start with one, so five of the six runs remain and the worker
  // count does not matter to the checkpoint.
  const Json resumed = run_sweep(r, ema_sweep({3, 5, 8}, {15, 20}, "job-r", 2));
  EXPECT_EQ(f_.worker_calls, 5);
  EXPECT_EQ(resumed["summary"]["cancelled"], false);
  EXPECT_EQ(resumed["summary"]["completed"], 6);
  EXPECT_EQ(resumed["results"].size(), 6u);
}

TEST_F(SweepTest, ACancelSetBeforeTheStartRunsNothing) {
  // Covers the serial and the parallel path: a cancelled sweep returns a document in both and does
  // not throw.
  for (const std::int64_t workers : {1, 2}) {
    f_.worker_calls = 0;
    SweepRequest request = ema_sweep({3, 5, 8}, {15, 20}, std::nullopt, workers);
    request.cancel_event = std::make_shared<worker::Cancellation>();
    request.cancel_event->set();
    const Json out = run_sweep(runner(), request);
    EXPECT_EQ(f_.worker_calls, 0) << workers;
    EXPECT_EQ(out["summary"]["cancelled"], true) << workers;
    EXPECT_EQ(out["summary"]["testedCount"], 0) << workers;
  }
}

TEST_F(SweepTest, AFailedCompletedCheckpointIsCountedOnceAsAnError) {
  RunnerServices s = f_.sweep_services();
  int completed_writes = 0;
  s.record_sweep_checkpoint = [&](foundation::StateDB& db, const std::string& job, const std::string& key,
                                  const std::string& status, std::optional<double> score, const Json& result,
                                  const Json& error) {
    // Only the first completed write fails. The error row written afterwards for the same run has
    // another status, so it passes through to the database.
    if (status == "completed" && completed_writes++ == 0) throw RuntimeFailure("disk full");
    db.record_sweep_checkpoint(job, key, status, score, result, error);
  };
  const Runner r = f_.make(s);
  const Json out = run_sweep(r, ema_sweep({3, 5, 8}, {15, 20}, "job-f", 2));
  // Six runs give 5 + 1: the run whose checkpoint failed moves from completed to errors and leaves
  // no result row. With two workers it may be any of the six, so no run key is checked.
  EXPECT_EQ(out["summary"]["completed"], 5);
  EXPECT_EQ(out["summary"]["errors"], 1);
  EXPECT_EQ(out["summary"]["testedCount"], 6);
  EXPECT_EQ(out["results"].size(), 5u);
  ASSERT_EQ(out["errors"].size(), 1u);
  EXPECT_EQ(out["errors"][0], (Json{{"error", "disk full"}}));
  ASSERT_EQ(f_.errors.size(), 1u);
  EXPECT_EQ(f_.errors[0].context, "run_sweep");
  EXPECT_EQ(f_.errors[0].extra, (Json{{"jobId", "job-f"}}));
  // The database must agree with the summary, or a later resumption would start from other counts.
  const foundation::SweepCheckpointState state = r.state_db().get_sweep_checkpoint_state("job-f", 100, 100);
  EXPECT_EQ(state.completed_count, 5);
  EXPECT_EQ(state.error_count, 1);
}

TEST_F(SweepTest, OneHundredFiftyErrorsKeepOneHundredRows) {
  // Replaces the fixture's worker before the runner is made, so that each of the 150 runs fails.
  f_.worker = [](const Json&, const worker::BacktestWorkerOptions&) -> Json {
    throw RuntimeFailure("worker crashed");
  };
  const Runner r = runner();
  const Json out = run_sweep(r, ema_sweep(values(1, 150), {15}, "job-e", 1));
  EXPECT_EQ(out["summary"]["errors"], 150);
  EXPECT_EQ(out["summary"]["completed"], 0);
  ASSERT_EQ(out["errors"].size(), 100u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : out["errors"][0].items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("error", "params", "warnings"));
  // The rows kept are the first hundred, fast 1 to 100. One worker keeps the failures in job
  // order, which these two checks rely on.
  EXPECT_EQ(out["errors"][0]["params"]["strategy"]["fast"], 1);
  EXPECT_EQ(out["errors"][99]["params"]["strategy"]["fast"], 100);
  // The cap holds for rows only: both the summary and the database still count all 150 errors.
  EXPECT_EQ(r.state_db().get_sweep_checkpoint_state("job-e", 100, 100).error_count, 150);
}

}  // namespace
}  // namespace vexlo::runner
