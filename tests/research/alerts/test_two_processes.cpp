// Two processes on one alert database, as the server and the supervisor's
// notification service use it: this process commits and fires while a second
// one (this test program again, running only the drain below) leases, submits
// and finishes the macOS deliveries.
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "alert_fixtures.h"
#include "research/alerts/store_rows.h"

extern char** environ;

namespace vexlo::research::alert_testing {
namespace {

constexpr int EVENTS = 5;
constexpr const char* ROOT_VARIABLE = "VEXLO_ALERT_DRAIN_ROOT";

// The notification side: only when started by the test below.
TEST(AlertTwoProcesses, DrainSide) {
  const char* root = std::getenv(ROOT_VARIABLE);
  if (root == nullptr) GTEST_SKIP() << "runs as the second process of DeliveriesAcrossProcesses";
  AlertStore store(root);
  // The damaged alert is left out; the good one is listed with its owner.
  const std::vector<MonitorRecord> records = store.monitor_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].owner, "owner-a");
  int finished = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (finished < EVENTS && std::chrono::steady_clock::now() < deadline) {
    for (const DeliveryTarget& t : store.pending_deliveries()) {
      const Json lease = store.lease_delivery(t.owner, t.alert, t.event, "macos");
      if (lease.is_null()) continue;
      const auto sent = store.request_native_submission(t.owner, t.alert, t.event, lease["token"],
                                                        [](const Json& e) { return Json{{"pending", e["eventId"]}}; });
      if (!sent) continue;
      if (store.finish_delivery(t.owner, t.alert, t.event, lease["token"], nullptr, "macos")) ++finished;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(finished, EVENTS);
}

TEST(AlertTwoProcesses, DeliveriesAcrossProcesses) {
  StoreFixture f;
  f.clock.reset();
  f.store = std::make_unique<AlertStore>(f.folder.path() / "oxle-alerts");  // the wall clock on both sides
  f.make(1);
  f.make(2);
  f.store->connection([&](SQLite::Database& db) {
    db.exec("UPDATE alerts SET sha = '" + std::string(64, '0') + "' WHERE id = '" + uuid(2) + "'");
  });
  f.store->recover();  // as at server start, before anything is served

  const std::string root = (f.folder.path() / "oxle-alerts").string();
  const std::string variable = std::string(ROOT_VARIABLE) + "=" + root;
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(variable.c_str()));
  env.push_back(nullptr);
  std::string filter = "--gtest_filter=AlertTwoProcesses.DrainSide";
  char self[] = "/proc/self/exe";
  char* argv[] = {self, filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, env.data()), 0);

  const Json claim = f.store->claim_evaluator(OWNER, uuid(1));
  f.store->commit_sample(OWNER, uuid(1), 1, claim["epoch"], sample_at(0, false), true);
  for (int i = 1; i <= EVENTS; ++i) {
    const Json r = f.store->commit_sample(OWNER, uuid(1), 1, claim["epoch"], sample_at(i * HOUR, true));
    EXPECT_TRUE(r["triggered"].get<bool>());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const Json history = f.store->events(OWNER, uuid(1), 100);
  ASSERT_EQ(history["total"], EVENTS);
  for (const Json& item : history["items"]) {
    EXPECT_EQ(item["nativeDelivery"]["status"], "submitted");
    EXPECT_EQ(item["nativeDelivery"]["attempts"], 1);
    EXPECT_EQ(item["delivery"]["status"], "queued");  // the in-app record waits for the front-end
  }
  EXPECT_EQ(vexlo::testing::refusal([&] { f.store->read(OWNER, uuid(2)); }), CHECKSUM_FAILED);
}

}  // namespace
}  // namespace vexlo::research::alert_testing
