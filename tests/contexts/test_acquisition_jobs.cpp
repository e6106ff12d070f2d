// The acquisition job table on a real event loop: completion into a real
// store, cancellation while downloading and while saving, the active and
// retained bounds, expiry and the update fence.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <future>

#include "common/errors.h"
#include "contexts/acquisition_jobs.h"
#include "fake_provider.h"
#include "foundation/server/update_fence.h"
#include "oxle/context_store.h"
#include "../temp_folder.h"

namespace vexlo::contexts {
namespace {

using namespace testing;
namespace fs = std::filesystem;

using TempDir = ::vexlo::testing::TempFolder;

// Drives AcquisitionJobs on a real event loop: a test starts a job, pumps the loop until the
// status it waits for appears, then reads the record back by id. Coroutines on the loop advance
// only while it is pumped, so a test can act between two stages. Settings swap in a fake provider,
// download, publish step, clock or fence to hold a job at a chosen stage or make it fail. A test
// that may leave a job running closes the table before it goes out of scope.
Json acquisition_jobs_request() {
  return Json{{"exchange", "bybit"}, {"symbol", "BTCUSDT"}, {"market", "futures"}, {"bar", "1H"},
              {"start", DAY0},       {"end", DAY0 + 6 * HOUR}, {"stale_after_ms", HOUR - 1}, {"gaps", "null"}};
}

// Both pointers are copied into the coroutine frame, so their targets must outlive it. The flag is
// set only after close() has finished.
asio::awaitable<void> close_jobs(AcquisitionJobs* jobs, bool* closed) {
  co_await jobs->close();
  *closed = true;
}

// Declared before the job table in each test, so the executor the table uses is destroyed after
// it.
struct Loop {
  asio::io_context io;
  // Runs the loop until `done` holds (at most ~5 s of polling).
  template <class P>
  bool until(P done) {
    // The condition is tested before each slice and once more after the last one, so a change made
    // in the final millisecond still counts.
    for (int i = 0; i < 5000 && !done(); ++i) {
      // An io_context that ran out of work stays stopped, and run_for would then return at once
      // without running newly posted handlers.
      io.restart();
      io.run_for(std::chrono::milliseconds(1));
    }
    return done();
  }
  void close(AcquisitionJobs& jobs) {
    bool closed = false;
    // Detached discards the coroutine's outcome, so the flag is the only sign that closing is
    // done.
    asio::co_spawn(io, close_jobs(&jobs, &closed), asio::detached);
    until([&] { return closed; });
  }
};

// Looks the job up again because the record returned by start() is a copy that keeps saying
// "checking".
std::string status(const AcquisitionJobs& jobs, const Json& record) {
  return jobs.get(record["id"].get<std::string>())["status"].get<std::string>();
}

TEST(AcquisitionJobs, CompletesIntoTheStore) {
  TempDir tmp;
  Loop loop;
  FakeProvider provider;
  provider.fill(DAY0 - HOUR, DAY0 + 10 * HOUR, HOUR);
  AcquisitionJobs::Settings settings;
  settings.provider = &provider;
  AcquisitionJobs jobs(loop.io.get_executor(), tmp.path() / "oxle-contexts", settings);
  Json req = acquisition_jobs_request();
  const Json started = jobs.start(req);
  req["symbol"] = "changed later";  // the job holds its own copy
  EXPECT_EQ(started["status"], "checking");
  EXPECT_EQ(started["id"].get<std::string>().size(), 32U);
  ASSERT_TRUE(loop.until([&] { return status(jobs, started) == "complete"; }));
  const Json done = jobs.get(started["id"].get<std::string>());
  EXPECT_EQ(done["stage"], "complete");
  EXPECT_EQ(done["done"], 6);
  EXPECT_EQ(done["total"], 6);
  EXPECT_TRUE(done["error"].is_null());
  const std::string id = done["result"]["snapshot"]["id"].get<std::string>();
  // A second store opened on the same folder reads the count, so it comes from what was saved and
  // not from the job's memory.
  EXPECT_EQ(oxle::ContextStore(tmp.path() / "oxle-contexts").context_metadata(id)["rowCount"], 6);
  EXPECT_EQ(done["result"]["market"]["symbol"], "BTCUSDT");
  EXPECT_EQ(jobs.unfinished(), 0U);
  EXPECT_THROW(jobs.get("nope"), NotFoundError);
}

TEST(AcquisitionJobs, CancelWhileDownloadingAndWhileSaving) {
  TempDir tmp;
  Loop loop;
  FakeProvider provider;
  provider.fill(DAY0 - HOUR, DAY0 + 10 * HOUR, HOUR);
  // Far longer than the roughly 5 s that until() polls, so the job can reach "cancelled" in time
  // only if the pending fetch is interrupted.
  provider.delay = std::chrono::seconds(30);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  int publishes = 0;
  AcquisitionJobs::Settings settings;
  settings.provider = &provider;
  // Blocks until the test releases it, which pins the job in "saving". It has to run off the
  // loop's thread: the release comes later from that same thread, so blocking there would hang the
  // test.
  settings.publish = [&](const Json& envelope) {
    ++publishes;
    released.wait();
    return oxle::ContextStore(tmp.path() / "s").import_context(oxle::value_from_json(envelope));
  };
  AcquisitionJobs jobs(loop.io.get_executor(), tmp.path() / "s", settings);

  const Json slow = jobs.start(acquisition_jobs_request());
  ASSERT_TRUE(loop.until([&] { return status(jobs, slow) == "downloading"; }));
  const Json asked = jobs.cancel(slow["id"].get<std::string>());
  EXPECT_TRUE(asked["cancelRequested"].get<bool>());
  ASSERT_TRUE(loop.until([&] { return status(jobs, slow) == "cancelled"; }));
  // Cancellation is an outcome of its own, with no error text, and the publish step was never
  // entered.
  EXPECT_TRUE(jobs.get(slow["id"].get<std::string>())["error"].is_null());
  EXPECT_EQ(publishes, 0);

  provider.delay = std::chrono::milliseconds(0);
  const Json saving = jobs.start(acquisition_jobs_request());
  ASSERT_TRUE(loop.until([&] { return status(jobs, saving) == "saving"; }));
  EXPECT_EQ(jobs.cancel(saving["id"].get<std::string>())["status"], "saving");
  // Must follow the cancel: once released, the job could finish before the request is recorded.
  release.set_value();
  ASSERT_TRUE(loop.until([&] { return status(jobs, saving) != "saving"; }));
  const Json finished = jobs.get(saving["id"].get<std::string>());
  EXPECT_EQ(finished["status"], "complete") << "a cancel during saving is only recorded";
  EXPECT_TRUE(finished["cancelRequested"].get<bool>());
  EXPECT_TRUE(finished["result"]["snapshot"]["id"].is_string());
  loop.close(jobs);
}

TEST(AcquisitionJobs, BusyCapacityAndExpiry) {
  TempDir tmp;
  Loop loop;
  // Seconds, moved only by the test. The lambdas capture this and `block` by reference, so later
  // changes reach both job tables built from these settings.
  double clock = 1000;
  bool block = true;
  AcquisitionJobs::Settings settings;
  settings.clock = [&] { return clock; };
  // Stands in for the whole download. While `block` holds, the job waits an hour and ends only
  // through cancellation; otherwise it fails at once, a quick way to get finished jobs.
  settings.acquire = [&](Json, AcquireProgress progress) -> asio::awaitable<Json> {
    progress("Downloading context", 0, 1);
    if (block) {
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await forever.async_wait(asio::use_awaitable);
    }
    throw InvalidInputError("Public context range is incomplete.");
  };
  AcquisitionJobs jobs(loop.io.get_executor(), tmp.path() / "s", settings);

  const Json a = jobs.start(acquisition_jobs_request());
  // The second active job fills the limit. Neither can finish here, because the loop is not pumped
  // before the third start.
  jobs.start(acquisition_jobs_request());
  try {
    jobs.start(acquisition_jobs_request());
    ADD_FAILURE() << "third start admitted";
  } catch (const oxle::OxleError& e) {
    EXPECT_EQ(e.message(), "Local data acquisition is busy; wait or cancel a running download.");
  }
  loop.close(jobs);
  // Closing cancels the running jobs but keeps their records readable.
  EXPECT_EQ(status(jobs, a), "cancelled");

  // Sixteen finished jobs, each changed a second after the one before.
  block = false;
  AcquisitionJobs table(loop.io.get_executor(), tmp.path() / "s", settings);
  std::vector<std::string> ids;
  // Jobs start at clock 1001 to 1016. Waiting for each to end keeps the limit of two active jobs
  // out of play and makes ids[0] the oldest record.
  for (int i = 0; i < 16; ++i) {
    clock += 1;
    const Json job = table.start(acquisition_jobs_request());
    ids.push_back(job["id"].get<std::string>());
    ASSERT_TRUE(loop.until([&] { return table.get(ids.back())["status"] == "error"; }));
  }
  EXPECT_EQ(table.get(ids[0])["error"], "Public context range is incomplete.");
  clock += 1;
  // The seventeenth job, at 1017, pushes out ids[0], last changed at 1001, while ids[1] from 1002
  // stays.
  table.start(acquisition_jobs_request());
  EXPECT_THROW(table.get(ids[0]), NotFoundError) << "the least recently changed job makes room";
  EXPECT_NO_THROW(table.get(ids[1]));

  // 31 minutes later a finished job is still readable until the next start.
  loop.until([&] { return table.unfinished() == 0; });
  // The clock goes from 1017 to 2877, which makes ids[1] 1875 seconds old. Reading it does not
  // drop it; the clean-up happens in start().
  clock += 31 * 60;
  EXPECT_NO_THROW(table.get(ids[1]));
  table.start(acquisition_jobs_request());
  try {
    table.get(ids[1]);
    ADD_FAILURE() << "expired job still readable";
  } catch (const NotFoundError& e) {
    EXPECT_STREQ(e.what(), "Unknown or expired data acquisition job.");
  }
  loop.close(table);
}

TEST(AcquisitionJobs, FencedWhileARestartIsPending) {
  TempDir tmp;
  Loop loop;
  foundation::RestartFence fence;
  fence.set_enabled(true);
  // The fence is held under this token, and the release below passes the same one.
  fence.acquire(std::string(32, 'a'));
  AcquisitionJobs::Settings settings;
  settings.fence = &fence;
  // Returns an envelope with no coverage, so an admitted job must end in "error". Reaching that
  // status after the release shows that start() got past the fence and the job ran.
  settings.acquire = [](Json, AcquireProgress) -> asio::awaitable<Json> { co_return Json::object(); };
  AcquisitionJobs jobs(loop.io.get_executor(), tmp.path() / "s", settings);
  EXPECT_THROW(jobs.start(acquisition_jobs_request()), foundation::UpdateBusy);
  fence.release(std::string(32, 'a'));
  const Json job = jobs.start(acquisition_jobs_request());
  ASSERT_TRUE(loop.until([&] { return status(jobs, job) == "error"; }));
  EXPECT_EQ(jobs.get(job["id"].get<std::string>())["error"], "Incomplete data cannot be saved as a verified context.");
}

}  // namespace
}  // namespace vexlo::contexts
