// Inbound dispatch and job admission on a connection of the test's own, and
// the heartbeat in virtual time.
#include <gtest/gtest.h>

#include "session_fixtures.h"

namespace vexlo::uplink::testing {
namespace {

// A backtest task stays unfinished at its "running" report, a download at
// its acceptance.
const std::string HOLD_RUNNING = "\"type\":\"job.progress\"";
// The hold is a plain substring match, so it depends on the exact key order of the message and
// catches run id d1 alone.
const std::string HOLD_DOWNLOAD = "\"type\":\"job.accepted\",\"runId\":\"d1\",\"kind\":\"download\"";

// Each test gets a client and a scripted connection whose held sends freeze a job halfway, so the
// tests can look at the lists of active jobs while the job is still in them.
class Dispatch : public LinkFixture {
 protected:
  void SetUp() override {
    make_client(false);
    ws = std::make_shared<FakeConnection>(io);
    ws->held = {HOLD_RUNNING, HOLD_DOWNLOAD};
  }
  void TearDown() override {
    // The holds are lifted first so that waiting sends can finish while the client stops.
    ws->held.clear();
    run_on(io, client->stop());
    // The condition never holds, so this simply runs the loop for about 30 ms and lets leftover
    // handlers finish before the fixture goes away.
    run_until(io, [] { return false; }, std::chrono::milliseconds(30));
    LinkFixture::TearDown();
  }

  void handle(const Json& message) {
    run_on(io, client->_handle_message(ws, message));
    io.poll();  // let started tasks take their first steps
  }
  // The run id is taken as JSON so that tests can pass numbers, blanks and padded text just as a
  // message might carry them.
  static Json start(const Json& run_id, const Json& payload) {
    return Json{{"type", "job.start"}, {"runId", run_id}, {"payload", payload}};
  }
  // Backtests are listed before downloads whatever order they started in, and expected lists must
  // follow that.
  std::vector<std::string> running() const {
    std::vector<std::string> names;
    for (const auto* tasks : {&client->active_remote_jobs(), &client->active_remote_downloads()})
      for (const auto& [id, task] : *tasks) names.push_back(task->name());
    return names;
  }

  std::shared_ptr<FakeConnection> ws;
  const Json backtest{{"exchange", "okx"}, {"symbol", "BTC-USDT"}};
  const Json download{{"kind", "download"}, {"exchange", "okx"}, {"symbol", "BTC-USDT"}};
};

TEST_F(Dispatch, TypesAreMatchedTrimmedInAnyCaseAndOthersGetNoReply) {
  handle(Json{{"type", "  HELLO.ACK "}});
  handle(Json{{"type", "heartbeat.ack"}});
  handle(Json{{"type", "job.progress"}});
  handle(Json{{"other", 1}});
  EXPECT_TRUE(ws->sent.empty());
  handle(Json{{"type", " Request_Inventory  "}});
  ASSERT_EQ(ws->sent.size(), 1u);
  const Json reply = parse_json(ws->sent[0]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : reply.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "inventory", "ts"}));
  EXPECT_EQ(reply["type"], "inventory");
  // The time is in milliseconds: 1,800,000,000 s on the clock times 1,000.
  EXPECT_EQ(reply["ts"], 1'800'000'000'000);
  // Not an object: the failure reaches the receive loop.
  EXPECT_THROW(run_on(io, client->_handle_message(ws, Json::array({1}))), InvalidInputError);
}

TEST_F(Dispatch, AdmissionTable) {
  struct Case {
    const char* name;
    Json message;
    std::vector<std::string> tasks;  // names after the message
    std::vector<std::string> sent;  // a started backtest's own first message included
  };
  // The run id becomes trimmed text, so 17 turns into "17" and " r2 " into "r2", while 0 is
  // dropped like a missing one. The download case expects a task but no message, because its
  // acceptance is the very send being held.
  const std::vector<Case> cases = {
      {"number run id", start(17, backtest), {"vexlo-remote-run-17"}, {R"({"type":"job.accepted","runId":"17"})"}},
      {"zero run id dropped", start(0, backtest), {}, {}},
      {"blank run id dropped", start("   ", backtest), {}, {}},
      {"missing run id dropped", Json{{"type", "job.start"}, {"payload", backtest}}, {}, {}},
      {"empty payload dropped", start("r1", Json::object()), {}, {}},
      {"payload not an object dropped", start("r1", Json::array({1})), {}, {}},
      {"sweep runs as a backtest", start(" r2 ", Json{{"kind", "sweep"}, {"x", 1}}), {"vexlo-remote-run-r2"},
       {R"({"type":"job.accepted","runId":"r2"})"}},
      {"download in capitals", start("d1", Json{{"kind", "DOWNLOAD "}, {"exchange", "okx"}}),
       {"vexlo-remote-dl-d1"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ws->sent.clear();
    handle(c.message);
    EXPECT_EQ(running(), c.tasks);
    EXPECT_EQ(ws->sent, c.sent);
    ws->held.clear();
    run_on(io, client->stop());
    // Tasks leave these lists on the loop after they end, so the wait covers both. A leftover
    // entry would make the next case see a busy node.
    run_until(io, [&] { return client->active_remote_jobs().empty() && client->active_remote_downloads().empty(); });
    ws->held = {HOLD_RUNNING, HOLD_DOWNLOAD};
  }
}

TEST_F(Dispatch, OneBacktestAndOneDownloadAtATime) {
  handle(start("r1", backtest));
  handle(start("d1", download));
  EXPECT_EQ(running(), (std::vector<std::string>{"vexlo-remote-run-r1", "vexlo-remote-dl-d1"}));
  ws->sent.clear();
  // A repeated start of the running backtest is simply accepted again, while another run id is
  // refused as busy. Downloads make no such exception: even d1, which is the one running, gets the
  // error.
  handle(start("r1", backtest));
  handle(start("r9", backtest));
  handle(start("d1", download));
  handle(start("d2", download));
  EXPECT_EQ(ws->sent,
            (std::vector<std::string>{
                R"({"type":"job.accepted","runId":"r1"})",
                R"({"type":"job.error","runId":"r9","message":"Node is already busy with another remote backtest."})",
                R"({"type":"job.error","runId":"d1","kind":"download","message":"Node is already downloading. Try again shortly."})",
                R"({"type":"job.error","runId":"d2","kind":"download","message":"Node is already downloading. Try again shortly."})"}));
  // Neither the repeated acceptance nor the refusals started another task.
  EXPECT_EQ(running().size(), 2u);

  // Once the backtest has ended and its callback ran, the run id starts anew.
  const auto first = client->active_remote_jobs().at("r1");
  // Only the backtest's hold is lifted, so the download stays active while r1 runs to its end.
  ws->held = {HOLD_DOWNLOAD};
  ASSERT_TRUE(run_until(io, [&] { return client->active_remote_jobs().empty(); }));
  EXPECT_TRUE(first->done());
  // The hold is restored before the restart, otherwise the new r1 could finish before it is
  // inspected.
  ws->held = {HOLD_RUNNING, HOLD_DOWNLOAD};
  handle(start("r1", backtest));
  ASSERT_EQ(client->active_remote_jobs().count("r1"), 1u);
  // The old task is still held through `first`, so a new task cannot share its address and the
  // comparison is meaningful.
  EXPECT_NE(client->active_remote_jobs().at("r1"), first);
}

TEST_F(Dispatch, SwitchedOffAnswersEveryStartAndEchoesTheRunIdUntrimmed) {
  // Replaces the client from SetUp, while the connection stays the same.
  make_client(false, [](foundation::RuntimeSettings& s) { s.remote_jobs_enabled = false; });
  handle(start(" r1 ", backtest));
  // The switch is checked before the run id and payload: this start, which an enabled client would
  // drop silently, still gets an error with an empty run id.
  handle(Json{{"type", "job.start"}});
  EXPECT_EQ(ws->sent, (std::vector<std::string>{
                          R"({"type":"job.error","runId":" r1 ","message":"Remote jobs are disabled for this local workspace."})",
                          R"({"type":"job.error","runId":"","message":"Remote jobs are disabled for this local workspace."})"}));
  EXPECT_TRUE(running().empty());
}

class Heartbeat : public LinkFixture {
 protected:
  void SetUp() override {
    manual = std::make_shared<ManualClock>(io);
    // The client sleeps on the manual clock, so a heartbeat falls due only when a test advances
    // the time.
    make_client(false, {}, [&](NodeLinkOptions& o) { o.clock = manual; });
    ws = std::make_shared<FakeConnection>(io);
  }
  std::shared_ptr<ManualClock> manual;
  std::shared_ptr<FakeConnection> ws;
};

TEST_F(Heartbeat, EveryFifteenSecondsWithItsKeysInOrder) {
  LinkTask beat(io.get_executor(), "vexlo-node-heartbeat", client->_heartbeat_loop(ws));
  // The loop must reach its first sleep before time moves, because the clock fixes the end of a
  // sleep when it begins. Advancing earlier would put the first beat at 14 + 15 seconds.
  io.poll();
  manual->advance(std::chrono::seconds(14));
  // The advance wakes the sleeper, which finds 14 s short of its 15 s end and goes back to
  // waiting.
  io.poll();
  EXPECT_TRUE(ws->sent.empty());
  manual->advance(std::chrono::seconds(1));
  ASSERT_TRUE(run_until(io, [&] { return ws->sent.size() == 1; }));
  const Json first = parse_json(ws->sent[0]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "displayName", "engineVersion", "schemaVersion", "capabilities",
                                            "inventory", "ts"}));
  // The start of 1,800,000,000 s plus 14 s and 1 s, in milliseconds.
  EXPECT_EQ(first["ts"], 1'800'000'015'000);
  EXPECT_EQ(first["capabilities"], client->_node_capabilities());
  manual->advance(std::chrono::seconds(15));
  ASSERT_TRUE(run_until(io, [&] { return ws->sent.size() == 2; }));

  // Cancelled in its wait: nothing more sent, nothing logged.
  beat.cancel();
  run_on(io, beat.join());
  EXPECT_TRUE(beat.cancelled());
  EXPECT_EQ(ws->sent.size(), 2u);
  // A cancelled loop ends quietly, unlike one whose send fails, which logs a warning.
  EXPECT_TRUE(logs().empty());
}

TEST_F(Heartbeat, AFailedSendLogsOneWarningAndEndsTheLoop) {
  ws->send_failure = NodeSocketClosed("gone", 1006, std::nullopt);
  LinkTask beat(io.get_executor(), "vexlo-node-heartbeat", client->_heartbeat_loop(ws));
  io.poll();
  manual->advance(std::chrono::seconds(15));
  ASSERT_TRUE(run_until(io, [&] { return beat.done(); }));
  // The loop ended by the exception itself, not by a cancellation, and the task keeps that
  // exception with its type for whoever asks.
  EXPECT_FALSE(beat.cancelled());
  EXPECT_THROW(std::rethrow_exception(beat.failure()), NodeSocketClosed);
  // Another 60 s would cover four more beats, so a loop still running would add warnings to the
  // single line expected below.
  manual->advance(std::chrono::seconds(60));
  io.poll();
  const auto lines = logs();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogLevel::Warning);
  EXPECT_TRUE(lines[0].message.starts_with("Failed to send Vexlo node heartbeat: ")) << lines[0].message;
}

}  // namespace
}  // namespace vexlo::uplink::testing
