// Study jobs: upload, retry, conflict, order, pages, busy, expiry, cancel and
// the queue budget, over a controllable runner, plus one job through a real child.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "../refusal.h"
#include "foundation/server/update_fence.h"
#include "host_support.h"
#include "oxle/core/errors.h"
#include "study_support.h"
#include "worker/studies/study_jobs.h"

using namespace vexlo;
using namespace vexlo::worker;
using namespace vexlo::worker::testing;
using vexlo::testing::refusal;

namespace {

// The plot is the close series, so one candle gives one plotted value, which is also how the
// runner in Fixture answers.
const char* const STUDY_JOBS_SCRIPT = "script(name='Jobs', version=1)\nbar:\ndraw(type=line, series=close)\n";

Json start_body(std::int64_t count) {
  return Json{{"code", STUDY_JOBS_SCRIPT}, {"timeframeMs", MINUTE}, {"candleCount", count}};
}

// Rows are built from their absolute index, so chunk(0, 2048) called twice gives equal rows, as an
// honest retry would. A non-zero shift keeps the offset and the count but moves the prices, which
// turns the same call into a conflicting retry.
Json chunk(std::int64_t offset, std::int64_t n, double shift = 0.0) {
  Json rows = Json::array();
  for (std::int64_t i = offset; i < offset + n; ++i) rows.push_back(candle(i, 100.0 + shift));
  return Json{{"offset", offset}, {"candles", rows}};
}

// A runner the test releases, answering a plan with one list per candle.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  bool open = true;
  int started = 0;
  // The count goes up before the wait, so wait_started() can return while this run is still held.
  // A cancellation does not signal this condition variable: the predicate sees it at the next
  // notify, such as release(), or when the ten seconds run out.
  void wait_open(const WorkerRun& run) {
    std::unique_lock guard(lock);
    ++started;
    changed.notify_all();
    changed.wait_for(guard, std::chrono::seconds(10), [&] { return open || run.cancelled->is_set(); });
  }
  // Returns quietly after ten seconds even when fewer than n runs have started, so a stuck queue
  // shows up in the assertions that follow and not here.
  void wait_started(int n) {
    std::unique_lock guard(lock);
    changed.wait_for(guard, std::chrono::seconds(10), [&] { return started >= n; });
  }
  void release() {
    std::lock_guard guard(lock);
    open = true;
    changed.notify_all();
  }
};

struct Fixture {
  // The jobs read this clock instead of real time, so a test can cross an expiry or a budget
  // without sleeping. It is read and moved under now_lock.
  double now = 1000.0;
  std::mutex now_lock;
  Gate gate;
  foundation::RestartFence fence;
  // Declared last so that it is destroyed first: its callbacks use the gate, the clock and the
  // fence of this fixture, which must still exist while the jobs shut down.
  std::unique_ptr<StudyJobs> jobs;

  Fixture() {
    jobs = std::make_unique<StudyJobs>(StudyJobOptions{
        .runner =
            [this](const Json& request, const std::string&, const WorkerRun& run) {
              // The gate comes before the cancellation check, so a run cancelled while it was held
              // throws once it is let go and reports no progress.
              gate.wait_open(run);
              if (run.cancelled->is_set()) throw oxle::OxleError("Study cancelled.");
              run.progress("Evaluating complete ranges", 0.5);
              // One close per candle keeps the series as long as the upload, which is what lets
              // the tests work out page sizes from the candle count.
              Json closes = Json::array();
              for (const Json& c : request["candles"]) closes.push_back(c["close"]);
              return Json{{"candleCount", closes.size()},
                          {"name", "Jobs"},
                          {"renderPlan", Json::array({{{"type", "line"}, {"series", closes}, {"pane", "price"}}})}};
            },
        .check_script = [](const Json&) { return std::string("1"); },
        .validate_candles = [](const Json& candles) { test_study_services().market_chart(candles); },
        .now =
            [this] {
              std::lock_guard guard(now_lock);
              return now;
            },
        .fence = &fence});
  }
  void advance(double seconds) {
    std::lock_guard guard(now_lock);
    now += seconds;
  }
  // Polls in real time, at least ten seconds (2000 times 5 ms) before it gives up with "timeout".
  // Any status but queued and running ends the wait, "uploading" included, so start() has to come
  // first.
  std::string wait_done(const std::string& id, const std::string& owner = "me") {
    for (int i = 0; i < 2000; ++i) {
      const std::string s = jobs->status(id, owner)["status"];
      if (s != "queued" && s != "running") return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "timeout";
  }
};

// Gives the refusal's message, or "<no refusal>" when the call went through, so one comparison
// checks both that it refused and why.
std::string study_jobs_refused(const std::function<void()>& f) { return refusal<oxle::OxleError>(f); }

TEST(StudyJobs, UploadRetryConflictOrderAndPages) {
  Fixture f;
  // The 5000 declared candles arrive as 2048, 2048 and 904; the steps below depend on how many
  // have been received so far.
  const Json created = f.jobs->create(start_body(5000), "me");
  EXPECT_EQ(created["chunkSize"], 2048);
  EXPECT_EQ(created["maxCandles"], 500000);
  EXPECT_EQ(created["maxBytes"], 67108864);
  EXPECT_EQ(created["maxSeconds"], 60);
  EXPECT_EQ(created["maxWorkerRssBytes"], 1073741824);
  const std::string id = created["id"];
  EXPECT_EQ(id.size(), 32u);

  EXPECT_EQ(f.jobs->append(id, "me", chunk(0, 2048))["received"], 2048);
  EXPECT_EQ(f.jobs->append(id, "me", chunk(0, 2048))["received"], 2048);  // idempotent retry
  // Same offset and length as the accepted chunk, but each price is 1.0 higher, so it cannot be
  // taken for a retry.
  EXPECT_EQ(study_jobs_refused([&] { f.jobs->append(id, "me", chunk(0, 2048, 1.0)); }), "Conflicting candle upload retry.");
  // 2048 candles are in, so the next new offset is 2048; 4096 would leave a gap.
  EXPECT_EQ(study_jobs_refused([&] { f.jobs->append(id, "me", chunk(4096, 10)); }), "Candle chunks must be uploaded in order.");
  EXPECT_EQ(study_jobs_refused([&] { f.jobs->start(id, "me"); }), "Study history upload is incomplete.");
  EXPECT_EQ(f.jobs->append(id, "me", chunk(2048, 2048))["received"], 4096);
  // 4096 + 905 = 5001, one past the declared count. The refused chunk must leave nothing behind:
  // the 904 rows sent next still bring the total to exactly 5000.
  EXPECT_EQ(study_jobs_refused([&] { f.jobs->append(id, "me", chunk(4096, 905)); }),
            "Study exceeds its declared range or the 64 MiB input budget; choose a smaller history range.");
  EXPECT_EQ(f.jobs->status(id, "me")["status"], "uploading");
  EXPECT_EQ(f.jobs->append(id, "me", chunk(4096, 904))["received"], 5000);
  // A complete upload is not a result; nothing has been started here.
  EXPECT_EQ(study_jobs_refused([&] { f.jobs->page(id, "me", 0); }), "Study result is not ready.");
}

TEST(StudyJobs, OtherOwnerIsRefusedLikeAnUnknownId) {
  Fixture f;
  const std::string id = f.jobs->create(start_body(2), "me")["id"];
  // Both calls must give the same words, so that a caller cannot tell another owner's job from an
  // id that does not exist.
  EXPECT_EQ(study_jobs_refused([&] { f.jobs->status(id, "other"); }), "Study job is unavailable or expired.");
  EXPECT_EQ(study_jobs_refused([&] { f.jobs->status("0123", "me"); }), "Study job is unavailable or expired.");
}

TEST(StudyJobs, EvaluatesOnceAndPages) {
  Fixture f;
  const std::string id = f.jobs->create(start_body(5000), "me")["id"];
  // Offsets run 0, 2048, 4096, and the minimum shortens the last chunk to 904.
  for (std::int64_t offset = 0; offset < 5000; offset += 2048) {
    f.jobs->append(id, "me", chunk(offset, std::min<std::int64_t>(2048, 5000 - offset)));
  }
  // Which status comes back depends on timing, because the gate is open and the run may already be
  // under way, so this just checks that there is one.
  EXPECT_EQ(f.jobs->start(id, "me")["status"].get<std::string>().empty(), false);
  ASSERT_EQ(f.wait_done(id), "complete");
  // Not queued again: started again, it answers its status, the last stage too.
  const Json again = f.jobs->start(id, "me");
  EXPECT_EQ(again["status"], "complete");
  EXPECT_EQ(again["stage"], "Evaluating complete ranges");
  // The gate counts runner calls, so 1 proves that the second start() did not evaluate again.
  EXPECT_EQ(f.gate.started, 1);
  const Json status = f.jobs->status(id, "me");
  // The runner last reported 0.5; completion sets the progress to 1 but keeps the last reported
  // stage.
  EXPECT_EQ(status["progress"], 1);
  EXPECT_EQ(status["stage"], "Evaluating complete ranges");
  EXPECT_EQ(status["candleCount"], 5000);
  const Json first = f.jobs->page(id, "me", 0);
  EXPECT_EQ(first["renderPlan"][0]["series"].size(), 2048u);
  EXPECT_EQ(first["renderPlan"][0]["pane"], "price");
  EXPECT_EQ(first["nextOffset"], 2048);
  // From 4096 there are 5000 - 4096 = 904 values left. nextOffset then equals the candle count,
  // which is the end mark: asking for a page at 5000 is refused, as the next check shows.
  const Json last = f.jobs->page(id, "me", 4096);
  EXPECT_EQ(last["renderPlan"][0]["series"].size(), 904u);
  EXPECT_EQ(last["nextOffset"], 5000);
  EXPECT_EQ(study_jobs_refused([&] { f.jobs->page(id, "me", 5000); }), "Invalid study result offset.");
  EXPECT_EQ(study_jobs_refused([&] { f.jobs->page(id, "me", -1); }), "Invalid study result offset.");
  EXPECT_EQ(study_jobs_refused([&] { f.jobs->append(id, "me", chunk(5000, 1)); }), "Study upload is already closed.");
}

TEST(StudyJobs, BusyAt429AndExpiryAtTheNextCreate) {
  Fixture f;
  // Neither job is given candles or started, so jobs that are still uploading count toward the two
  // that may be retained.
  f.jobs->create(start_body(2), "me");
  f.jobs->create(start_body(2), "me");
  try {
    f.jobs->create(start_body(2), "me");
    FAIL() << "no refusal";
  } catch (const StudyBusy&) {
    // The reply is built from an exception pointer, so std::current_exception() has to be called
    // inside the handler.
    const StudyJobReply reply = study_job_error_reply(std::current_exception());
    EXPECT_EQ(reply.status, 429);
    EXPECT_EQ(reply.retry_after, "1");
    EXPECT_EQ(reply.body.dump(),
              R"({"detail":"Waiting for another local study; two retained jobs maximum.","code":"study_busy"})");
  }
  // One second past the lifetime on the fixture's clock. The next create() must clear out the
  // expired jobs before it counts the retained ones, or it would be refused as busy again.
  f.advance(STUDY_JOB_TTL + 1);
  EXPECT_NO_THROW(f.jobs->create(start_body(2), "me"));  // both expired and were dropped
  // An ordinary script error maps to 400 with a diagnostics list, unlike the busy reply, which
  // carries a code and a retry delay.
  const StudyJobReply plain = study_job_error_reply(std::make_exception_ptr(oxle::OxleError("Bad.")));
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body["detail"], "Bad.");
  EXPECT_EQ(plain.body["diagnostics"].size(), 1u);
}

TEST(StudyJobs, QueuedJobRunsOutOfBudgetAndCancelWhileRunning) {
  Fixture f;
  // Closed before the first start, so job a stays inside the runner and job b has to queue behind
  // it.
  f.gate.open = false;
  const std::string a = f.jobs->create(start_body(2), "me")["id"];
  const std::string b = f.jobs->create(start_body(2), "me")["id"];
  f.jobs->append(a, "me", chunk(0, 2));
  f.jobs->append(b, "me", chunk(0, 2));
  f.jobs->start(a, "me");
  // Without this wait b could be started before a has taken the runner, and the "queued" check
  // below would depend on timing.
  f.gate.wait_started(1);
  f.jobs->start(b, "me");
  EXPECT_EQ(f.jobs->status(b, "me")["status"], "queued");
  EXPECT_TRUE(f.jobs->activity().unfinished_task);
  // Uses up b's compute budget while it waits. The runner holding a never looks at this clock.
  f.advance(STUDY_JOB_MAX_SECONDS + 1);
  EXPECT_EQ(f.jobs->cancel(a, "me"), Json({{"cancelled", true}}));
  EXPECT_EQ(f.jobs->status(a, "me")["status"], "running");  // until its worker has stopped
  f.gate.release();  // the runner sees the cancellation (a worker run would be ended by the host)
  // b must fail when its turn comes, with the message for a budget spent in the queue.
  ASSERT_EQ(f.wait_done(b), "error");
  EXPECT_EQ(f.jobs->status(b, "me")["error"], "Study exceeded its compute budget while queued.");
  // The error of b does not tell that a has been dropped as well, so its removal is polled for.
  for (int i = 0; i < 2000; ++i) {
    if (study_jobs_refused([&] { f.jobs->status(a, "me"); }) != "<no refusal>") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(study_jobs_refused([&] { f.jobs->status(a, "me"); }), "Study job is unavailable or expired.");
}

TEST(StudyJobs, FenceRefusesCreateAndStart) {
  Fixture f;
  const std::string id = f.jobs->create(start_body(2), "me")["id"];
  // The upload is completed before the fence is taken, so the refusal of start() below comes from
  // the fence and not from missing candles.
  f.jobs->append(id, "me", chunk(0, 2));
  f.fence.set_enabled(true);
  f.fence.acquire("0123456789abcdef0123456789abcdef");
  EXPECT_THROW(f.jobs->create(start_body(2), "me"), foundation::UpdateBusy);
  EXPECT_THROW(f.jobs->start(id, "me"), foundation::UpdateBusy);
  // A start() refused by the fence leaves the job as it was.
  EXPECT_EQ(f.jobs->status(id, "me")["status"], "uploading");
}

TEST(StudyJobs, ChunkRecordsAreStrict) {
  Fixture f;
  const std::string id = f.jobs->create(start_body(10), "me")["id"];
  Json bad = chunk(0, 2);
  bad["extra"] = 1;
  EXPECT_THROW(f.jobs->append(id, "me", bad), InvalidInputError);
  Json missing = chunk(0, 2);
  // The first row stays intact, so the check has to reach the second one.
  missing["candles"][1].erase("close");
  EXPECT_THROW(f.jobs->append(id, "me", missing), InvalidInputError);
  // One row more than the chunk size of 2048.
  EXPECT_THROW(f.jobs->append(id, "me", chunk(0, 2049)), InvalidInputError);
  EXPECT_EQ(f.jobs->status(id, "me")["status"], "uploading");
  Json start = start_body(2);
  // Candles belong to append(); create() refuses them even as an empty list.
  start["candles"] = Json::array();
  EXPECT_THROW(f.jobs->create(start, "me"), InvalidInputError);
}

TEST(StudyJobs, StopCancelsEverything) {
  Fixture f;
  // This job is never started, so stop() must also drop jobs that have no run to cancel.
  const std::string id = f.jobs->create(start_body(2), "me")["id"];
  f.jobs->stop();
  EXPECT_EQ(study_jobs_refused([&] { f.jobs->status(id, "me"); }), "Study job is unavailable or expired.");
}

TEST(StudyJobs, OneJobThroughARealChild) {
  // No clock, script check or candle check is passed, so the defaults of StudyJobOptions are used.
  // The runner takes its WorkerRun by value because it changes the worker name before passing it
  // on.
  StudyJobs jobs({.runner =
                      [](const Json& request, const std::string&, WorkerRun run) {
                        run.worker = "real_study";
                        return run_study_worker(request, run);
                      },
                  .fence = nullptr});
  const std::string id = jobs.create(start_body(3000), "me")["id"];
  for (std::int64_t offset = 0; offset < 3000; offset += 2048) {
    jobs.append(id, "me", chunk(offset, std::min<std::int64_t>(2048, 3000 - offset)));
  }
  jobs.start(id, "me");
  std::string status;
  // Allows at least twenty seconds, since a real process has to start. "error" ends the loop
  // early, so the assertion can print the job's status at once.
  for (int i = 0; i < 4000; ++i) {
    status = jobs.status(id, "me")["status"];
    if (status == "complete" || status == "error") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(status, "complete") << jobs.status(id, "me").dump();
  // The second page holds the rest: 3000 - 2048 = 952.
  EXPECT_EQ(jobs.page(id, "me", 2048)["renderPlan"][0]["series"].size(), 952u);
}

}  // namespace
