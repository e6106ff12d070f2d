// The link loop over the real WebSocket connection against the loopback TLS
// stand-in of the service: how a session's ending steers the loop. Loop waits
// are recorded; the heartbeat waits for ever.
#include <gtest/gtest.h>

#include "node_stand_in.h"
#include "session_fixtures.h"

namespace vexlo::uplink::testing {
namespace {

constexpr double HEARTBEAT_SECONDS = 15.0;

class LoopOverSocket : public LinkFixture {
 protected:
  void start_loop(NodeStandIn& stand_in) {
    recording = std::make_shared<RecordingClock>();
    recording->held_span = HEARTBEAT_SECONDS;
    recording->hold_after = 0;  // the first loop wait lasts
    make_client(false, {}, [&](NodeLinkOptions& o) {
      o.clock = recording;
      o.trust_root_file = stand_in.trust_file();
    });
    client->_save_link(link_record("node-1", "node-secret-7f3a", stand_in.url()));
    run_on(io, client->start());
  }
  void stop_loop() {
    run_on(io, client->stop());
    run_until(io, [] { return false; }, std::chrono::milliseconds(20));
  }
  void TearDown() override {
    if (client) stop_loop();
    LinkFixture::TearDown();
  }
  int logged_with(const std::string& text) {
    int n = 0;
    for (const LogLine& line : logs()) n += line.message.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  std::shared_ptr<RecordingClock> recording;
};

// The service closes with a code, then drops TCP without close_notify. A 1000
// reconnects at once with the back-off untouched (the next failure waits 3 s),
// a 4401 keeps the link and backs off, a 4403 forgets the link.
TEST_F(LoopOverSocket, TheReceivedCloseCodeSteersTheLoopWhenTlsEndsWithoutCloseNotify) {
  for (const int code : {1000, 4401, 4403}) {
    SCOPED_TRACE(code);
    {
      std::lock_guard lock(log_guard);
      logged.clear();
    }
    NodeStandIn stand_in({.tls = true});
    start_loop(stand_in);
    ASSERT_TRUE(run_until(io, [&] { return stand_in.received(0).size() == 1; }));
    stand_in.close_and_drop(0, code, code == 1000 ? "bye" : "");
    if (code == 1000) {
      ASSERT_TRUE(run_until(io, [&] { return stand_in.received(1).size() == 1; }));
      stand_in.drop(1);
    }
    ASSERT_TRUE(run_until(io, [&] { return recording->sleeps.size() == 1; }));
    const Json status = client->public_status();
    if (code == 1000) {
      EXPECT_EQ(recording->sleeps, (std::vector<double>{3}));
      EXPECT_EQ(stand_in.sessions(), 2);
      EXPECT_EQ(logged_with("Vexlo node websocket closed by server (node_id=node-1 code=1000 reason=bye)"), 1);
      EXPECT_EQ(logged_with("Node link loop error"), 1);  // the drop only
      EXPECT_EQ(status["state"], "disconnected");
      EXPECT_TRUE(client->_load_link());
    } else if (code == 4401) {
      EXPECT_EQ(recording->sleeps, (std::vector<double>{3}));
      EXPECT_EQ(status["state"], "auth_failed");
      EXPECT_EQ(status["lastCloseCode"], 4401);
      EXPECT_TRUE(client->_load_link());
    } else {
      EXPECT_EQ(recording->sleeps, (std::vector<double>{10}));  // no link, no token: the idle pause
      EXPECT_EQ(logged_with("Saved Vexlo node link is no longer valid: close 4403"), 1);
      EXPECT_FALSE(client->_load_link());
      EXPECT_TRUE(meta(LINK_META_KEY).is_null());
      EXPECT_EQ(stand_in.sessions(), 1);
    }
    stop_loop();
  }
}

}  // namespace
}  // namespace vexlo::uplink::testing
