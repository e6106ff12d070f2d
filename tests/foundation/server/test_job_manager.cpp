#include "foundation/server/job_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "common/durable_file.h"
#include "common/redaction.h"
#include "foundation/server/state_db.h"
#include "server_fixtures.h"

namespace vexlo::foundation {
namespace {

namespace fs = std::filesystem;
using testing::server_settings;
using testing::TempDir;

// Holds runners until opened.
class Latch {
 public:
  void open() {
    {
      std::lock_guard guard(lock_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock guard(lock_);
    cv_.wait(guard, [&] { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool open_ = false;
};

class JobManagerTest : public ::testing::Test {
 protected:
  TempDir dir;
  RuntimeSettings settings = server_settings(dir.path());
  RestartFence fence;
  Latch latch;
  // Opened by a runner as it starts: a job turns "running" before its runner
  // is called, and a cancel or stop in between ends it without the runner.
  Latch entered;
  std::unique_ptr<LocalJobManager> jobs;

  void SetUp() override { jobs = std::make_unique<LocalJobManager>(settings, fence); }
  void TearDown() override {
    latch.open();
    if (jobs) jobs->stop(10);
  }

  LocalJobManager::Runner blocked(Json result = Json{{"ok", true}}) {
    return [this, result](JobRecord&, const Json&) {
      entered.open();
      latch.wait();
      return result;
    };
  }

  Json wait_status(LocalJobManager& manager, const std::string& id, std::string_view status) {
    for (int i = 0; i < 2000; ++i) {
      const Json s = *manager.get_public(id);
      if (s["status"] == status) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << id << " never reached " << status;
    return Json();
  }

  std::vector<Json> drain(JobStream stream) {
    std::vector<Json> out;
    while (const std::optional<std::string> text = stream.next()) {
      EXPECT_TRUE(text->starts_with("data: ") && text->ends_with("\n\n")) << *text;
      out.push_back(parse_json(text->substr(6)));
    }
    return out;
  }
};

TEST_F(JobManagerTest, SeventhUnfinishedJobIsRefusedAndFinishedOnesNeverCount) {
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(jobs->submit("sweep", Json::object(), blocked())->id);
  try {
    jobs->submit("sweep", Json::object(), blocked());
    FAIL() << "the seventh job was admitted";
  } catch (const BusyError& e) {
    EXPECT_STREQ(e.what(), "Job queue is full. Wait for current jobs to finish.");
  }
  latch.open();
  for (const std::string& id : ids) wait_status(*jobs, id, "completed");
  for (int i = 0; i < 6; ++i) jobs->submit("sweep", Json::object(), blocked());
  EXPECT_EQ(jobs->list_jobs().size(), 12u);
  EXPECT_EQ(ids[0].size(), 12u);
  EXPECT_EQ(ids[0][8], '-');
}

TEST_F(JobManagerTest, JobCancelledWhileQueuedNeverRunsItsRunner) {
  jobs->submit("sweep", Json::object(), blocked());
  jobs->submit("sweep", Json::object(), blocked());
  bool ran = false;
  const auto queued = jobs->submit("sweep", Json{{"p", 1}}, [&](JobRecord&, const Json&) {
    ran = true;
    return Json();
  });
  EXPECT_TRUE(jobs->cancel(queued->id));
  EXPECT_EQ((*jobs->get_public(queued->id))["status"], "queued");  // a cancel changes no status
  latch.open();
  const Json done = wait_status(*jobs, queued->id, "cancelled");
  EXPECT_FALSE(ran);
  EXPECT_EQ(done["result"], (Json{{"result", {{"summary", {{"cancelled", true}}}}}}));
  EXPECT_EQ(done["summary"], (Json{{"cancelled", true}}));
  EXPECT_TRUE(done["canResume"]);
  EXPECT_FALSE(jobs->cancel(queued->id));
  EXPECT_FALSE(jobs->cancel("nope"));
  std::vector<std::string> types;
  for (const Json& e : drain(jobs->stream(queued->id))) {
    types.push_back(e["type"].get<std::string>() + (e.contains("status") ? ":" + e["status"].get<std::string>() : ""));
  }
  EXPECT_EQ(types, (std::vector<std::string>{"accepted:queued", "status:cancelling", "status:running",
                                             "done:cancelled"}));
}

TEST_F(JobManagerTest, RunnerThatIgnoresTheCancelCompletes) {
  const auto job = jobs->submit("chart-backtest", Json::object(), [&](JobRecord& record, const Json&) {
    entered.open();
    latch.wait();
    EXPECT_TRUE(record.cancel_requested());
    return Json{{"result", {{"file", "single_x.json"}, {"summary", {{"trades", 2}}}}}};
  });
  entered.wait();
  jobs->cancel(job->id);
  latch.open();
  const Json done = wait_status(*jobs, job->id, "completed");
  EXPECT_EQ(done["resultFile"], "single_x.json");
  EXPECT_FALSE(done["canResume"]);
}

TEST_F(JobManagerTest, RunnerEventsUpdateProgressWarningsAndTheDatabase) {
  const auto job = jobs->submit("sweep", Json::object(), [&](JobRecord& record, const Json& payload) {
    jobs->emit(record.id, Json{{"type", "progress"}, {"done", 1}, {"total", 2}});
    jobs->emit(record.id, Json{{"type", "note"}, {"warning", "thin data"}});
    return Json{{"echo", payload}};
  });
  jobs->emit("unknown-id", Json{{"type", "progress"}});
  const Json done = wait_status(*jobs, job->id, "completed");
  EXPECT_EQ(done["progress"], (Json{{"type", "progress"}, {"done", 1}, {"total", 2}}));
  EXPECT_EQ(done["warnings"], (Json{"thin data"}));
  const Json stored = *get_state_db(settings).get_job(job->id);
  EXPECT_EQ(stored["status"], "completed");
  EXPECT_EQ(stored["warnings"], (Json{"thin data"}));
  EXPECT_EQ(stored["result"], (Json{{"echo", Json::object()}}));
}

TEST_F(JobManagerTest, FailedJobAlwaysEndsWithAnErrorEvent) {
  const auto empty = jobs->submit("sweep", Json::object(), [](JobRecord&, const Json&) -> Json {
    throw RuntimeFailure("");
  });
  const auto worded = jobs->submit("sweep", Json::object(), [](JobRecord&, const Json&) -> Json {
    throw InvalidInputError("Bad range at https://user:secret@host/x?token=abc");
  });
  const Json failed = wait_status(*jobs, empty->id, "failed");
  EXPECT_EQ(failed["error"], "vexlo::RuntimeFailure");
  const std::vector<Json> events = drain(jobs->stream(empty->id));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (Json{{"type", "error"}, {"jobId", empty->id}, {"status", "failed"},
                                 {"error", "vexlo::RuntimeFailure"}}));
  const Json second = wait_status(*jobs, worded->id, "failed");
  EXPECT_EQ(second["error"].get<std::string>().find("secret"), std::string::npos);
  bool recorded = false;
  for (const Json& e : recent_errors()) recorded = recorded || (e["context"] == "job" && e["extra"]["jobId"] == empty->id);
  EXPECT_TRUE(recorded);
}

TEST_F(JobManagerTest, EventsAreConsumedOnceAndLateStreamsGetTheTerminalEvent) {
  const auto job = jobs->submit("sweep", Json::object(), [](JobRecord&, const Json&) { return Json{{"n", 1}}; });
  wait_status(*jobs, job->id, "completed");
  const std::vector<Json> first = drain(jobs->stream(job->id));
  ASSERT_EQ(first.size(), 3u);  // accepted, running, done: replayed from the queue
  EXPECT_EQ(first[2], (Json{{"type", "done"}, {"jobId", job->id}, {"status", "completed"}, {"result", {{"n", 1}}}}));
  const std::vector<Json> second = drain(jobs->stream(job->id));
  EXPECT_EQ(second, std::vector<Json>{first[2]});
  EXPECT_EQ(drain(jobs->stream("missing")),
            std::vector<Json>{(Json{{"type", "error"}, {"error", "Job not found"}, {"jobId", "missing"}})});
}

TEST_F(JobManagerTest, UnreadEventsAreBoundedAndTheTerminalEventSurvives) {
  const auto job = jobs->submit("sweep", Json::object(), [&](JobRecord& record, const Json&) {
    for (std::size_t i = 0; i < JOB_EVENT_QUEUE_LIMIT + 500; ++i) {
      jobs->emit(record.id, Json{{"type", "progress"}, {"done", i}});
    }
    return Json{{"n", 1}};
  });
  wait_status(*jobs, job->id, "completed");
  const std::vector<Json> events = drain(jobs->stream(job->id));
  ASSERT_EQ(events.size(), JOB_EVENT_QUEUE_LIMIT);
  EXPECT_EQ(events.front()["done"], 501);  // accepted, running and the oldest progress were dropped
  EXPECT_EQ(events.back()["type"], "done");
  EXPECT_EQ((*jobs->get_public(job->id))["progress"]["done"], JOB_EVENT_QUEUE_LIMIT + 499);
}

TEST_F(JobManagerTest, LiveStreamFollowsARunningJob) {
  const auto job = jobs->submit("sweep", Json::object(), [&](JobRecord& record, const Json&) {
    latch.wait();
    jobs->emit(record.id, Json{{"type", "progress"}, {"done", 1}});
    return Json();
  });
  JobStream stream = jobs->stream(job->id);
  EXPECT_EQ(parse_json(stream.next()->substr(6))["type"], "accepted");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // past one poll
    latch.open();
  });
  std::vector<std::string> types;
  while (const auto text = stream.next()) types.push_back(parse_json(text->substr(6))["type"].get<std::string>());
  release.join();
  EXPECT_EQ(types, (std::vector<std::string>{"status", "progress", "done"}));
}

TEST_F(JobManagerTest, RestartTurnsActiveJobsInterrupted) {
  const auto job = jobs->submit("sweep", Json{{"ranges", {{"fast", {1, 2}}}}}, blocked());
  wait_status(*jobs, job->id, "running");
  LocalJobManager restarted(settings, fence);
  const Json s = *restarted.get_public(job->id);
  EXPECT_EQ(s["status"], "interrupted");
  EXPECT_EQ(s["error"], "Node restarted while this job was active.");
  EXPECT_EQ(s["warnings"], (Json{"Node restarted while this job was active."}));
  EXPECT_FALSE(s["finishedAtMs"].is_null());
  EXPECT_TRUE(s["canResume"]);
  EXPECT_EQ(*restarted.get_payload(job->id), (Json{{"ranges", {{"fast", {1, 2}}}}}));
  EXPECT_EQ((*get_state_db(settings).get_job(job->id))["status"], "interrupted");
  EXPECT_FALSE(restarted.has_active_jobs());
}

TEST_F(JobManagerTest, ResumedSweepStartsWithTheSourceCheckpoints) {
  StateDB& db = get_state_db(settings);
  db.upsert_job(Json{{"jobId", "old-sweep"}, {"kind", "sweep"}, {"status", "interrupted"}, {"createdAtMs", 1},
                     {"updatedAtMs", 1}, {"payload", {{"p", 1}}}});
  db.record_sweep_checkpoint("old-sweep", "k1", "completed", 1.0, Json{{"r", 1}});
  const auto sweep = jobs->submit("sweep", Json::object(), blocked(), std::string("old-sweep"));
  const auto chart = jobs->submit("chart-backtest", Json::object(), blocked(), std::string("old-sweep"));
  EXPECT_EQ(db.get_sweep_checkpoint_state(sweep->id, 10, 10).processed_keys, (std::set<std::string>{"k1"}));
  EXPECT_EQ(db.get_sweep_checkpoint_state(chart->id, 10, 10).tested_count, 0);
  EXPECT_EQ((*jobs->get_public(sweep->id))["resumeFromJobId"], "old-sweep");
  // Only in the database: the stored snapshot with its payload.
  EXPECT_EQ((*jobs->get_public("old-sweep"))["payload"], (Json{{"p", 1}}));
  EXPECT_FALSE(jobs->get_public("old-sweep", false)->contains("result"));
}

TEST_F(JobManagerTest, RetentionDropsTheOldestFinishedJobsAndRequeuesAnActiveOne) {
  settings.job_retention_records = 10;  // the limit stays at 50
  jobs.reset();
  jobs = std::make_unique<LocalJobManager>(settings, fence);
  const auto long_running = jobs->submit("sweep", Json::object(), blocked());
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    ids.push_back(jobs->submit("sweep", Json::object(), [](JobRecord&, const Json&) { return Json(); })->id);
    wait_status(*jobs, ids.back(), "completed");
  }
  // 51 held: the oldest is still running, so it moved to the newest end and
  // stopped the trim; the list temporarily holds more than the limit.
  std::vector<Json> listed = jobs->list_jobs();
  ASSERT_EQ(listed.size(), 50u);
  EXPECT_EQ(listed[0]["jobId"], long_running->id);
  EXPECT_EQ(listed[1]["jobId"], ids[49]);
  EXPECT_TRUE(jobs->get(ids[0]));
  EXPECT_EQ(get_state_db(settings).meta_summary()["jobRows"], 51);
  latch.open();
  wait_status(*jobs, long_running->id, "completed");
  jobs->submit("sweep", Json::object(), [](JobRecord&, const Json&) { return Json(); });
  EXPECT_FALSE(jobs->get(ids[0]));
  EXPECT_FALSE(jobs->get(ids[1]));
  EXPECT_FALSE(get_state_db(settings).get_job(ids[0]));
  EXPECT_TRUE(jobs->get(ids[2]));
  EXPECT_EQ(get_state_db(settings).meta_summary()["jobRows"], 50);
}

TEST_F(JobManagerTest, SubmissionsPassTheUpdateFence) {
  fence.set_enabled(true);
  ASSERT_EQ(fence.acquire("0123456789abcdef0123456789abcdef")["ready"], true);
  EXPECT_THROW(jobs->submit("sweep", Json::object(), blocked()), UpdateBusy);
  EXPECT_TRUE(jobs->list_jobs().empty());
}

TEST_F(JobManagerTest, StopWaitsBoundedAndReportsUnfinishedJobs) {
  const auto job = jobs->submit("sweep", Json::object(), blocked());
  entered.wait();
  try {
    jobs->stop(0.05);
    FAIL() << "stop returned with a job running";
  } catch (const RuntimeFailure& e) {
    EXPECT_STREQ(e.what(), "Job shutdown did not complete within its bounded wait.");
  }
  EXPECT_TRUE(jobs->get(job->id)->cancel_requested());
  latch.open();
  jobs->stop(5);
}

TEST(JobManagerLegacy, LegacySnapshotsMoveIntoTheDatabase) {
  TempDir dir;
  const RuntimeSettings settings = server_settings(dir.path());
  const fs::path legacy = settings.state_dir / "jobs";
  fs::create_directories(legacy);
  write_file_atomic(legacy / "job_a.json",
                    write_json(Json{{"jobId", "legacy-a"}, {"kind", "sweep"}, {"status", "running"},
                                    {"createdAtMs", 5}, {"updatedAtMs", 5}, {"payload", {{"p", 1}}}}));
  write_file_atomic(legacy / "job_b.json", write_json(Json{{"jobId", "legacy-b"}, {"schemaVersion", "0"},
                                                           {"createdAtMs", 6}, {"updatedAtMs", 6}}));
  write_file_atomic(legacy / "job_c.json", "{broken");
  write_file_atomic(legacy / "other.json", "{}");
  RestartFence fence;
  LocalJobManager jobs(settings, fence);
  const Json a = *jobs.get_public("legacy-a");
  EXPECT_EQ(a["status"], "interrupted");
  EXPECT_TRUE(a["recoveredFromDisk"]);
  EXPECT_TRUE(a["canResume"]);
  EXPECT_FALSE(fs::exists(legacy / "job_a.json"));
  EXPECT_TRUE(fs::exists(legacy / "job_b.json"));
  EXPECT_TRUE(fs::exists(legacy / "job_c.json"));
  EXPECT_FALSE(jobs.get_public("legacy-b"));
  int skipped = 0;
  for (const Json& e : recent_errors()) {
    if (e["context"] == "jobs.migrate" && e["message"] == "Skipping incompatible legacy job snapshot schema.") ++skipped;
  }
  EXPECT_EQ(skipped, 1);
}

}  // namespace
}  // namespace vexlo::foundation
