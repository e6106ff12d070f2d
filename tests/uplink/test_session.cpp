// The node session over the real WebSocket connection against a loopback
// stand-in of the service, in virtual time for the heartbeat.
#include <gtest/gtest.h>

#include "node_stand_in.h"
#include "session_fixtures.h"

namespace vexlo::uplink::testing {
namespace {

// Rethrows the stored exception so that the catch clauses can sort it by type, then returns a copy
// for the caller to inspect. An exception derived from E matches as well. Any other one is
// reported and thrown on, because there is no E to return.
template <class E>
E failure_of(const LinkTask& task) {
  try {
    if (task.failure()) std::rethrow_exception(task.failure());
  } catch (const E& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "another failure: " << e.what();
    throw;
  }
  // Reached when the task ended without an exception. A return value is still owed, so the throw
  // leaves the test here; it stands outside the try block and is not caught above.
  ADD_FAILURE() << "no failure";
  throw std::runtime_error("no failure");
}

class Session : public LinkFixture {
 protected:
  // May be called again within a test, but only after the earlier session has ended: make_client
  // destroys the old client, and the session coroutine is a member of it. The tests therefore call
  // finish() before they start over.
  void start_client(NodeStandIn& stand_in, std::function<void(NodeLinkOptions&)> adjust = {}) {
    manual = std::make_shared<ManualClock>(io);
    make_client(false, {}, [&](NodeLinkOptions& o) {
      // Replaces the fixture's own clock, whose sleep moves time forward by itself and returns at
      // once; heartbeats would then follow each other without a pause. This one holds a sleeper
      // until the test advances it.
      o.clock = manual;
      o.trust_root_file = stand_in.trust_file().empty() ? std::nullopt : std::optional(stand_in.trust_file());
      // Works as a probe: it notes the state at the moment the client asks for its local data, and
      // reports none. The client pointer is read at call time through this, since it is not yet
      // set when the lambda is made.
      o.list_local_data = [this] {
        seen_states.push_back(client->public_status()["state"]);
        return std::vector<market::ListingEntry>{};
      };
      // Runs last so that a test can override what was set above, as the TLS test does when it
      // takes the trust file away again.
      if (adjust) adjust(o);
    });
    // Only kept here; connect() hands it to _connect directly, without saving it. A test can still
    // change a member in between, as the last one does with nodeToken.
    link = link_record("node-1", "node-secret-7f3a", stand_in.url());
  }
  void connect() { session = std::make_unique<LinkTask>(io.get_executor(), "vexlo-node-link", client->_connect(link)); }
  bool finish() { return run_until(io, [&] { return session->done(); }); }
  // Cancelling only asks the coroutine to stop; the loop has to run on until it has unwound. That
  // must happen before the base class destroys the client the coroutine works on. It matters for
  // tests that leave a session open and for those cut short by a failed ASSERT.
  void TearDown() override {
    if (session && !session->done()) {
      session->cancel();
      run_until(io, [&] { return session->done(); });
    }
    LinkFixture::TearDown();
  }

  std::shared_ptr<ManualClock> manual;
  Json link;
  std::unique_ptr<LinkTask> session;
  std::vector<Json> seen_states;
};

TEST_F(Session, HeadersHelloFirstHeartbeatThenAPlainClose) {
  NodeStandIn stand_in;
  start_client(stand_in);
  connect();
  ASSERT_TRUE(run_until(io, [&] { return stand_in.received(0).size() == 1; }));
  const auto headers = stand_in.headers(0);
  // The list keeps order and repetitions, which the map loses; the map gives the value by name.
  std::vector<std::string> names;
  std::map<std::string, std::string> values;
  for (const auto& [name, value] : headers) {
    names.push_back(name);
    values[name] = value;
  }
  EXPECT_EQ(values["Authorization"], "Bearer node-secret-7f3a");
  EXPECT_EQ(values["User-Agent"], "VEXLO-Backtester-Node/1.4.3");
  // A name that is absent yields names.size(). The order check alone would therefore pass without
  // a User-Agent, and the count after it closes that gap.
  const auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(at("Authorization"), at("User-Agent"));
  EXPECT_EQ(std::count(names.begin(), names.end(), "User-Agent"), 1);
  EXPECT_EQ(values.count("Sec-WebSocket-Extensions"), 0u);  // no compression offered
  EXPECT_EQ(stand_in.target(0), "/node");

  const Json hello = parse_json(stand_in.received(0)[0].data);
  EXPECT_EQ(hello["type"], "hello");
  EXPECT_EQ(seen_states, (std::vector<Json>{"linked"}));  // linked while the hello was built
  EXPECT_EQ(client->public_status()["state"], "linked");

  // Time moved before the heartbeat is asleep could pass it by, so the sleeper has to be
  // registered first. The 15 virtual seconds are then enough to release it.
  ASSERT_TRUE(run_until(io, [&] { return manual->sleeping() == 1; }));  // the heartbeat waits
  manual->advance(std::chrono::seconds(15));
  ASSERT_TRUE(run_until(io, [&] { return stand_in.received(0).size() == 2; }));
  EXPECT_EQ(parse_json(stand_in.received(0)[1].data)["type"], "heartbeat");

  stand_in.close(0, 1000, "bye");
  ASSERT_TRUE(finish());
  // A close with code 1000 and an ordinary reason ends the task without an exception; the outcome
  // is found in the status and the log.
  EXPECT_FALSE(session->failure());
  const Json status = client->public_status();
  EXPECT_EQ(status["state"], "disconnected");
  EXPECT_EQ(status["lastError"], "Vexlo node websocket disconnected");
  EXPECT_EQ(status["lastCloseCode"], 1000);
  EXPECT_EQ(status["lastCloseReason"], "bye");
  bool warned = false;
  for (const LogLine& line : logs())
    warned |= line.message == "Vexlo node websocket closed by server (node_id=node-1 code=1000 reason=bye)";
  EXPECT_TRUE(warned);
  // The heartbeat ended with the session.
  manual->advance(std::chrono::seconds(60));
  // The predicate is never true, so this just turns the loop for 50 ms and gives a stray heartbeat
  // the chance to be sent. The message count must stay at hello plus one heartbeat.
  run_until(io, [] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(stand_in.received(0).size(), 2u);
}

TEST_F(Session, RefusedHandshakes) {
  for (const int status : {401, 403}) {
    SCOPED_TRACE(status);
    NodeStandIn stand_in({.refuse_status = status});
    start_client(stand_in);
    connect();
    ASSERT_TRUE(finish());
    // 401 and 403 become an authentication failure that carries the HTTP status in close_code,
    // although no WebSocket close took place.
    const LinkAuthFailed e = failure_of<LinkAuthFailed>(*session);
    EXPECT_EQ(std::string(e.what()), "http " + std::to_string(status));
    EXPECT_EQ(e.close_code, status);
    EXPECT_EQ(e.close_reason, "unauthorized");
  }
  // A 404 says nothing about the credentials, so it must arrive as the plain handshake error with
  // its status and not as LinkAuthFailed.
  NodeStandIn stand_in({.refuse_status = 404});
  start_client(stand_in);
  connect();
  ASSERT_TRUE(finish());
  EXPECT_EQ(failure_of<NodeHandshakeRefused>(*session).status, 404);
}

TEST_F(Session, ClosingsReadByTheCloseRules) {
  struct Case {
    int code;
    std::string reason;
    bool revoked;
    // An empty reason is reported as nullopt; other text is kept as sent, with its blanks and
    // capitals.
    std::optional<std::string> kept_reason;
  };
  // The reason outranks the code. "revoked", in capitals or small letters, rejects the credential
  // even with 4401 or 1000, while 4403 with "Unauthorized" is only an authentication failure. With
  // no reason the code decides: 4403 rejects the credential, 4401 does not.
  const std::vector<Case> cases = {
      {4403, " Unauthorized ", false, " Unauthorized "},
      {4403, "", true, std::nullopt},
      {4401, "REVOKED", true, "REVOKED"},
      {4401, "", false, std::nullopt},
      {1000, "revoked", true, "revoked"},  // a normal end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " '" + c.reason + "'");
    NodeStandIn stand_in;
    start_client(stand_in);
    connect();
    // Waiting for the hello makes sure the session is open, so the close is read as the end of a
    // session and not as a failed handshake.
    ASSERT_TRUE(run_until(io, [&] { return stand_in.received(0).size() == 1; }));
    stand_in.close(0, c.code, c.reason);
    ASSERT_TRUE(finish());
    if (c.revoked) {
      const auto e = failure_of<LinkCredentialRejected>(*session);
      EXPECT_EQ(std::string(e.what()), "close " + std::to_string(c.code));
      EXPECT_EQ(e.close_code, c.code);
      EXPECT_EQ(e.close_reason, c.kept_reason);
    } else {
      const auto e = failure_of<LinkAuthFailed>(*session);
      EXPECT_EQ(std::string(e.what()), "close " + std::to_string(c.code));
      EXPECT_EQ(e.close_reason, c.kept_reason);
    }
  }
  // A connection lost without a close frame passes as it is.
  NodeStandIn stand_in;
  start_client(stand_in);
  connect();
  ASSERT_TRUE(run_until(io, [&] { return stand_in.received(0).size() == 1; }));
  stand_in.drop(0);
  ASSERT_TRUE(finish());
  EXPECT_EQ(failure_of<NodeSocketClosed>(*session).close_code, CLOSE_ABNORMAL);
}

// A service that sends its close frame and then drops TCP, no reply awaited
// and no TLS close_notify: the frame it sent still decides.
TEST_F(Session, TheCloseFrameDecidesWhenTlsEndsWithoutCloseNotify) {
  for (const int code : {1000, 4401, 4403}) {
    SCOPED_TRACE(code);
    NodeStandIn stand_in({.tls = true});
    start_client(stand_in);
    connect();
    ASSERT_TRUE(run_until(io, [&] { return stand_in.received(0).size() == 1; }));
    // The empty reason leaves the decision to the code, so 4401 and 4403 must part here just as in
    // the table of the previous test.
    stand_in.close_and_drop(0, code, code == 1000 ? "bye" : "");
    ASSERT_TRUE(finish());
    // If the TLS read error won over the close frame already received, this case would end with a
    // failure, and the status would lack code 1000 and "bye".
    if (code == 1000) {
      EXPECT_FALSE(session->failure());
      const Json status = client->public_status();
      EXPECT_EQ(status["state"], "disconnected");
      EXPECT_EQ(status["lastCloseCode"], 1000);
      EXPECT_EQ(status["lastCloseReason"], "bye");
    } else if (code == 4401) {
      const auto e = failure_of<LinkAuthFailed>(*session);
      EXPECT_EQ(std::string(e.what()), "close 4401");
      EXPECT_EQ(e.close_reason, std::nullopt);
    } else {
      const auto e = failure_of<LinkCredentialRejected>(*session);
      EXPECT_EQ(std::string(e.what()), "close 4403");
      EXPECT_EQ(e.close_code, 4403);
    }
  }
}

TEST_F(Session, BinaryFramesAreHandledLikeTextAndBadFramesEndTheSession) {
  NodeStandIn stand_in;
  start_client(stand_in);
  connect();
  ASSERT_TRUE(run_until(io, [&] { return stand_in.received(0).size() == 1; }));
  // The last argument marks the frame as binary. The request is answered all the same, and the
  // answer goes out as text.
  stand_in.push(0, R"({"type":"request_inventory"})", true);
  ASSERT_TRUE(run_until(io, [&] { return stand_in.received(0).size() == 2; }));
  EXPECT_EQ(parse_json(stand_in.received(0)[1].data)["type"], "inventory");
  EXPECT_FALSE(stand_in.received(0)[1].binary);

  // An empty message is not JSON, so parsing it ends the session, and the parse error comes out of
  // the task unconverted. The message is logged all the same, which the search for len=0 checks.
  stand_in.push(0, "");
  ASSERT_TRUE(finish());
  EXPECT_THROW(std::rethrow_exception(session->failure()), InvalidInputError);
  bool logged_empty = false;
  for (const LogLine& line : logs())
    logged_empty |= line.message == "Received Vexlo node WS message (node_id=node-1 len=0)";
  EXPECT_TRUE(logged_empty);
  ASSERT_TRUE(run_until(io, [&] { return stand_in.ended() == 1; }));  // the connection was closed
  // Twice the 15 seconds that released a heartbeat in the first test, so one that outlived the
  // session would show up.
  manual->advance(std::chrono::seconds(30));
  run_until(io, [] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(stand_in.received(0).size(), 2u);  // no heartbeat after the end
}

TEST_F(Session, AMessageOverSixteenMebibytesEndsTheSession) {
  NodeStandIn stand_in;
  start_client(stand_in);
  connect();
  ASSERT_TRUE(run_until(io, [&] { return stand_in.received(0).size() == 1; }));
  // One byte over the limit, and all blanks. Were it parsed, it would fail as invalid input; the
  // close code shows that the size check struck first.
  stand_in.push(0, std::string(WS_MAX_MESSAGE_BYTES + 1, ' '));
  ASSERT_TRUE(finish());
  EXPECT_EQ(failure_of<NodeSocketClosed>(*session).close_code, CLOSE_TOO_BIG);
}

TEST_F(Session, AMissingPongEndsTheSession) {
  NodeStandIn stand_in({.reads = false});
  // The manual clock is not advanced in this test, so the ping timers have to run on real time;
  // hence the short spans.
  start_client(stand_in, [](NodeLinkOptions& o) {
    o.socket.ping_interval = std::chrono::milliseconds(30);
    o.socket.ping_timeout = std::chrono::milliseconds(100);
  });
  connect();
  ASSERT_TRUE(finish());
  EXPECT_EQ(failure_of<NodeSocketClosed>(*session).close_code, CLOSE_PING_TIMEOUT);
}

TEST_F(Session, AnsweredPingsKeepTheSessionOpen) {
  NodeStandIn stand_in;
  start_client(stand_in, [](NodeLinkOptions& o) {
    o.socket.ping_interval = std::chrono::milliseconds(20);
    o.socket.ping_timeout = std::chrono::milliseconds(200);
  });
  connect();
  ASSERT_TRUE(run_until(io, [&] { return stand_in.pings(0) >= 5; }));
  // The session is left running on purpose; TearDown cancels it and lets it unwind.
  EXPECT_FALSE(session->done());
}

TEST_F(Session, TlsWithTheTestAuthorityAndNoCredentialsNoConnection) {
  NodeStandIn stand_in({.tls = true});
  start_client(stand_in);
  connect();
  ASSERT_TRUE(run_until(io, [&] { return stand_in.received(0).size() == 1; }));
  EXPECT_EQ(parse_json(stand_in.received(0)[0].data)["type"], "hello");
  session->cancel();
  ASSERT_TRUE(finish());
  EXPECT_TRUE(session->cancelled());
  EXPECT_EQ(client->public_status()["state"], "linked");  // nothing recorded on cancellation

  // The system trust store does not know the test authority.
  start_client(stand_in, [](NodeLinkOptions& o) { o.trust_root_file.reset(); });
  connect();
  ASSERT_TRUE(finish());
  EXPECT_THROW(std::rethrow_exception(session->failure()), RuntimeFailure);
  // Still the one session from the start of the test: the certificate was refused before a second
  // one could be opened.
  EXPECT_EQ(stand_in.sessions(), 1);

  // A token of blanks counts as missing. This client still lacks the trust file and could not
  // connect anyway, so it is the message that proves the credentials were checked before any
  // connection was tried.
  link["nodeToken"] = "   ";
  connect();
  ASSERT_TRUE(finish());
  try {
    std::rethrow_exception(session->failure());
  } catch (const RuntimeFailure& e) {
    EXPECT_EQ(std::string(e.what()), "missing linked node credentials");
  }
  EXPECT_EQ(stand_in.sessions(), 1);
}

}  // namespace
}  // namespace vexlo::uplink::testing
