// The link loop in virtual time: back-off, revocation, idle polling and its
// wake, start and stop, with connections of the test's own and the loopback
// enrolment stand-in.
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "enroll_stand_in.h"
#include "session_fixtures.h"

namespace vexlo::uplink::testing {
namespace {

using Behaviour = std::function<std::shared_ptr<NodeConnection>(int attempt)>;

const std::string LINK_LOOP_ENROLLED = R"({"nodeId":"node-42","nodeToken":"node-tok-91b3","wsUrl":"wss://ws.vexlo.test/node"})";

// The system clock, keeping the spans of the sleeps begun on it.
class CountingClock final : public LinkClock {
 public:
  std::chrono::system_clock::time_point wall_now() const override { return real_->wall_now(); }
  asio::awaitable<void> sleep(duration span) override {
    begun.push_back(std::chrono::duration<double>(span).count());
    co_await real_->sleep(span);
  }
  std::vector<double> begun;  // loop thread only

 private:
  std::shared_ptr<LinkClock> real_ = system_link_clock();
};

class LinkLoop : public LinkFixture {
 protected:
  void make(Behaviour behaviour, bool vault = false) {
    behaviour_ = std::move(behaviour);
    make_client(
        vault, [&](foundation::RuntimeSettings& s) { s.vexlo_api_base_url = stand_in.origin(); },
        [&](NodeLinkOptions& o) {
          o.clock = real_time ? std::shared_ptr<LinkClock>(counting) : std::shared_ptr<LinkClock>(recording);
          o.trust_root_file = stand_in.trust_file();
          o.connect = [this](std::string, NodeSocketOptions) -> asio::awaitable<std::shared_ptr<NodeConnection>> {
            ++attempts;
            co_return behaviour_(attempts);
          };
        });
  }
  void TearDown() override {
    if (client) {
      try {
        run_on(io, client->stop());
      } catch (...) {
      }
      run_until(io, [] { return false; }, std::chrono::milliseconds(20));
    }
    LinkFixture::TearDown();
  }
  // The loop's own waits: the heartbeat's 15 s are left out.
  std::vector<double> waits() const {
    std::vector<double> out;
    for (double s : recording->sleeps)
      if (s != 15.0) out.push_back(s);
    return out;
  }
  bool run_to_waits(std::size_t n) {
    return run_until(io, [&] { return waits().size() >= n; });
  }
  Json state() { return client->public_status()["state"]; }

  std::shared_ptr<RecordingClock> recording = std::make_shared<RecordingClock>();
  std::shared_ptr<CountingClock> counting = std::make_shared<CountingClock>();
  EnrollStandIn stand_in{[](const SeenRequest&) { return StandInReply{201, LINK_LOOP_ENROLLED}; }};
  Behaviour behaviour_;
  int attempts = 0;
  bool real_time = false;  // the system clock in place of the recording one
};

std::shared_ptr<NodeConnection> refuse(int) { throw RuntimeFailure("connection refused"); }

TEST_F(LinkLoop, OrdinaryFailuresBackOffDoublingToThirty) {
  make(refuse);
  client->_save_link(link_record());
  recording->hold_after = 6;
  run_on(io, client->start());
  ASSERT_TRUE(run_to_waits(7));
  const std::vector<double> w = waits();
  EXPECT_EQ(std::vector<double>(w.begin(), w.begin() + 6), (std::vector<double>{3, 6, 12, 24, 30, 30}));
  const Json status = client->public_status();
  EXPECT_EQ(status["state"], "disconnected");
  EXPECT_EQ(status["lastError"], "connection refused");
  EXPECT_EQ(status["clientRunning"], true);
  EXPECT_EQ(logs().front().message, "Node link loop error: connection refused");
}

TEST_F(LinkLoop, ARevocationForgetsTheLinkEnrolsAgainAndBacksOffFromOne) {
  make([](int attempt) -> std::shared_ptr<NodeConnection> {
    if (attempt == 1) throw NodeSocketClosed("closed", 4403, std::nullopt);
    throw RuntimeFailure("connection refused");
  });
  client->set_bootstrap_token("member-tok-1");
  client->_save_link(link_record());
  recording->hold_after = 3;
  run_on(io, client->start());
  ASSERT_TRUE(run_to_waits(4));
  const std::vector<double> w = waits();
  EXPECT_EQ(std::vector<double>(w.begin(), w.begin() + 3), (std::vector<double>{1, 2, 4}));
  EXPECT_EQ(stand_in.requests().size(), 1u);
  EXPECT_EQ((*client->_load_link())["nodeId"], "node-42");
  bool warned = false;
  for (const LogLine& line : logs()) warned |= line.message == "Saved Vexlo node link is no longer valid: close 4403";
  EXPECT_TRUE(warned);
}

TEST_F(LinkLoop, ANormalEndReconnectsAtOnceWithTheBackOffReset) {
  make([this](int attempt) -> std::shared_ptr<NodeConnection> {
    if (attempt > 1) throw RuntimeFailure("connection refused");
    auto ws = std::make_shared<FakeConnection>(io);
    ws->add(FakeConnection::End{1000, "bye"});
    return ws;
  });
  client->_save_link(link_record());
  recording->hold_after = 0;
  run_on(io, client->start());
  ASSERT_TRUE(run_to_waits(1));
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(waits(), (std::vector<double>{3}));
}

TEST_F(LinkLoop, WithoutCredentialsItPollsEveryTenSecondsUntilATokenWakesIt) {
  make(refuse);
  recording->hold_after = 3;
  run_on(io, client->start());
  ASSERT_TRUE(run_to_waits(4));
  EXPECT_EQ(waits(), (std::vector<double>{10, 10, 10, 10}));
  EXPECT_EQ(state(), "disconnected");
  EXPECT_TRUE(client->public_status()["lastError"].is_null());
  EXPECT_EQ(attempts, 0);
  // The fourth wait lasts for ever; the stored token ends it.
  client->set_bootstrap_token("member-tok-1");
  ASSERT_TRUE(run_until(io, [&] { return attempts == 1; }));
  EXPECT_EQ(stand_in.requests().size(), 1u);
}

TEST_F(LinkLoop, AnEarlyWakeIsDiscardedAndShortSleepsReturnAtOnce) {
  make(refuse);
  client->wake();
  run_on(io, client->_sleep_with_wake(5));
  run_on(io, client->_sleep_with_wake(0));
  run_on(io, client->_sleep_with_wake(-2));
  EXPECT_EQ(recording->sleeps, (std::vector<double>{5}));
  run_on(io, client->stop());
  run_on(io, client->_sleep_with_wake(5));
  EXPECT_EQ(recording->sleeps, (std::vector<double>{5}));
}

// On the real timer: a stop during the idle pause or during a back-off is a
// cancellation, neither logged as a loop error nor passed to the caller.
TEST_F(LinkLoop, AStopDuringARealWaitIsNoFailure) {
  real_time = true;
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "back-off" : "idle pause");
    make(refuse);
    if (linked) client->_save_link(link_record());
    run_on(io, client->start());
    ASSERT_TRUE(run_until(io, [&] { return linked ? attempts == 1 : state() == "disconnected"; }));
    ASSERT_TRUE(run_until(io, [&] { return !counting->begun.empty(); }));  // into the wait
    EXPECT_EQ(counting->begun, std::vector<double>{linked ? 3.0 : 10.0});
    ASSERT_FALSE(client->loop_task()->done());
    EXPECT_NO_THROW(run_on(io, client->stop()));
    EXPECT_TRUE(client->loop_task()->cancelled());
    int loop_errors = 0;
    for (const LogLine& line : logs()) loop_errors += line.message.starts_with("Node link loop error") ? 1 : 0;
    EXPECT_EQ(loop_errors, linked ? 1 : 0);  // the refused connection only
    client->_clear_link();
    attempts = 0;
    counting->begun.clear();
    std::lock_guard lock(log_guard);
    logged.clear();
  }
}

TEST_F(LinkLoop, StartTwiceMakesOneTaskAndStartAfterStopANewOne) {
  make(refuse);
  recording->hold_after = 0;
  run_on(io, client->start());
  const LinkTask* first = client->loop_task();
  run_on(io, client->start());
  EXPECT_EQ(client->loop_task(), first);
  EXPECT_EQ(client->public_status()["clientRunning"], true);
  run_on(io, client->stop());
  EXPECT_EQ(client->public_status()["clientRunning"], false);
  run_on(io, client->start());
  EXPECT_FALSE(client->loop_task()->done());
  EXPECT_EQ(client->public_status()["clientRunning"], true);
}

class LinkLoopWithJobs : public LinkLoop {
 protected:
  // A session that admits a backtest and a download, both held at their
  // first messages, then waits, or ends as `end` says.
  void open_session_with_jobs(std::optional<FakeConnection::End> end) {
    make([this, end](int attempt) -> std::shared_ptr<NodeConnection> {
      if (attempt > 1) throw RuntimeFailure("connection refused");
      ws = std::make_shared<FakeConnection>(io);
      ws->held = {"\"job.progress\"", "\"kind\":\"download\"}"};
      ws->text(R"({"type":"job.start","runId":"r1","payload":{"exchange":"okx"}})");
      ws->text(R"({"type":"job.start","runId":"d1","payload":{"kind":"download","exchange":"okx"}})");
      if (end) ws->add(*end);
      return ws;
    });
    client->_save_link(link_record());
    recording->hold_after = 0;
  }
  void keep_tasks() {
    for (const auto* tasks : {&client->active_remote_jobs(), &client->active_remote_downloads()})
      for (const auto& [id, task] : *tasks) kept.push_back(task);
  }
  bool all_cancelled() {
    return run_until(io, [&] {
      for (const auto& task : kept)
        if (!task->done()) return false;
      return true;
    }) && std::all_of(kept.begin(), kept.end(), [](const auto& t) { return t->cancelled(); });
  }

  std::shared_ptr<FakeConnection> ws;
  std::vector<std::shared_ptr<LinkTask>> kept;
};

TEST_F(LinkLoopWithJobs, StopWhileLinkedKeepsTheStateAndCancelsBothRemoteTasks) {
  open_session_with_jobs(std::nullopt);
  run_on(io, client->start());
  ASSERT_TRUE(run_until(io, [&] {
    return client->active_remote_jobs().size() == 1 && client->active_remote_downloads().size() == 1;
  }));
  keep_tasks();
  EXPECT_EQ(state(), "linked");
  run_on(io, client->stop());
  EXPECT_EQ(state(), "linked");
  EXPECT_EQ(client->public_status()["clientRunning"], false);
  EXPECT_TRUE(client->active_remote_jobs().empty());
  EXPECT_TRUE(client->active_remote_downloads().empty());
  EXPECT_TRUE(all_cancelled());
  EXPECT_TRUE(ws->closed());
}

TEST_F(LinkLoopWithJobs, StopAfterTheLoopFailedStillCancelsTheRemoteTasks) {
  open_session_with_jobs(FakeConnection::End{4403, std::nullopt});
  // Another connection holds the write lock, so forgetting the link fails.
  SQLite::Database other(db->path().string(), SQLite::OPEN_READWRITE);
  other.exec("BEGIN IMMEDIATE");
  run_on(io, client->start());
  ASSERT_TRUE(run_until(io, [&] { return client->loop_task()->done(); }));
  keep_tasks();
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_EQ(state(), "revoked");
  EXPECT_EQ(client->public_status()["clientRunning"], false);
  EXPECT_ANY_THROW(run_on(io, client->stop()));
  EXPECT_TRUE(client->active_remote_jobs().empty());
  EXPECT_TRUE(client->active_remote_downloads().empty());
  EXPECT_TRUE(all_cancelled());
  other.exec("ROLLBACK");
}

}  // namespace
}  // namespace vexlo::uplink::testing
