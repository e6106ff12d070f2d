// The provider routes over the served HTTP application on loopback: the real
// agent API and action service on a SQLite file, the durable chat gate with
// provider-session doubles that spend their consent, block their start on
// request and keep a numbered event log; the keepalive of the event stream
// runs on a clock the test moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../agent/providers/persistent_fixture.h"
#include "agent/action_service.h"
#include "agent/store/canonical.h"
#include "app_fixture.h"
#include "auth/auth.h"
#include "foundation/server/activity_probe.h"
#include "foundation/server/base64.h"
#include "http/routes/agent_routes.h"
#include "http/routes/provider_routes.h"

namespace vexlo::http::testing {
namespace {

using agent::ActionError;
using agent::testing::ConversationSession;
using agent::testing::pg_context;
using agent::testing::pg_request_id;

// A conversation double with the controls the routes drive.
class RouteSession final : public ConversationSession, public ProviderControls {
 public:
  RouteSession(const agent::ProviderSessionArgs& args, agent::MonotonicClock clock,
               std::shared_ptr<agent::testing::FakeClock> fake, std::string mode)
      : ConversationSession(args, std::move(clock), std::move(fake)), mode_(std::move(mode)) {}

  // With block_start set, the call marks itself started, waits for close() and throws. The base
  // start() is then never reached, so this path neither hands on the consent nor logs an event. On
  // the ordinary path "ready" is the first entry of the log and gets sequence 1, a number the
  // stream tests count on.
  Json start(agent::SessionConsent* consent) override {
    if (block_start) {
      std::unique_lock lock(m_);
      started_ = true;
      cv_.notify_all();
      // The predicate also covers a close() that came first: closed_ is then already true and the
      // wait returns at once.
      cv_.wait(lock, [this] { return closed_; });
      throw ActionError("Provider session closed");
    }
    Json out = ConversationSession::start(consent);
    emit("ready");
    return out;
  }
  // Besides closing the base session, this is the only thing that frees a start() held by
  // block_start. closed_ is never reset, so a closed double cannot block again.
  void close(const std::string& reason) override {
    ConversationSession::close(reason);
    std::lock_guard guard(m_);
    closed_ = true;
    cv_.notify_all();
  }
  Json snapshot() const override { return Json{{"mode", mode_}, {"state", state()}}; }

  // The cursor is the last sequence the reader has seen. Sequence n sits at index n - 1, so the
  // cursor doubles as the index of the first unseen event. With two events logged, cursor 1 gives
  // the event with sequence 2, cursor 2 gives an empty array and cursor 3 throws.
  Json events_after(long long cursor) const override {
    std::lock_guard guard(m_);
    // Expiry is tested before the cursor, so an expired session reports itself unavailable
    // whatever cursor is asked for.
    if (expired) throw agent::SessionUnavailable("Session expired or unavailable");
    if (cursor < 0 || cursor > static_cast<long long>(events_.size())) throw ActionError("Invalid event cursor");
    Json out = Json::array();
    for (std::size_t i = static_cast<std::size_t>(cursor); i < events_.size(); ++i) out.push_back(events_[i]);
    return out;
  }
  Json cancel_turn() override { return Json{{"cancelled", true}}; }
  Json decide(const std::string& id, const std::string& decision) override {
    return Json{{"id", id}, {"decision", decision}};
  }
  Json answer(const std::string& id, const Json& answers, bool skip) override {
    return Json{{"id", id}, {"answers", answers}, {"skip", skip}};
  }

  // The number is taken and the event appended under one lock, which keeps sequences dense from 1
  // even when a server thread and the test both emit. A "sequence" or "kind" passed in fields is
  // overwritten.
  void emit(const std::string& kind, Json fields = Json::object()) {
    std::lock_guard guard(m_);
    fields["sequence"] = static_cast<long long>(events_.size() + 1);
    fields["kind"] = kind;
    events_.push_back(std::move(fields));
  }
  // Returns only once start() has been entered with block_start set. The ordinary path never sets
  // started_, so calling this for an unblocked session would wait forever.
  void wait_started() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return started_; });
  }

  // A plain bool is enough because factory() sets it before the session is handed to the gate, and
  // nothing writes it later.
  bool block_start = false;
  // Atomic because the test thread sets it without taking m_ while a server thread may be reading
  // it in events_after().
  std::atomic<bool> expired{false};

 private:
  std::string mode_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  // Both flags are guarded by m_ and change together with a notify on cv_, so a waiter cannot miss
  // the change.
  bool started_ = false, closed_ = false;
  std::vector<Json> events_;
};

// A clock the event stream reads; the test moves it.
struct StreamClock {
  // Atomic since the test writes it while server threads read it. Time stands at 100 until a test
  // moves it.
  std::atomic<double> now{100};
};

class ProviderRoutes : public ::testing::Test {
 protected:
  // The work is split over two hooks. The first adjusts the parts that go into the application;
  // the second runs with the application at hand, because the gate needs the service of its agent
  // API and the routes need the gate.
  void SetUp() override {
    HarnessOptions options;
    options.adjust = [this](ApplicationParts& parts) {
      parts.agent_enabled = true;
      parts.agent_api = agent_api_factory([this](Application&, AgentOptions& agent) {
        // The service, the gate and the session doubles share this one fake clock, so they agree
        // on the time.
        agent.service.clock = clock;
        agent.discovery = nullptr;
      });
    };
    options.built = [this](Application& app) {
      auto& agent_api = dynamic_cast<AgentAPI&>(*app.agent_api());
      agent::GateOptions gate_options;
      gate_options.root = "/nonexistent/agent-processes";
      gate_options.bundle = "/nonexistent/bundle";
      gate_options.url = "http://127.0.0.1:8765";
      // A connect for "codex" gets its double from this factory, while "claude" is served by the
      // entry in provider_factories below. The mode string lets a test tell which one answered.
      gate_options.adapter_factory = factory("codex-personal");
      gate_options.clock = [c = clock] { return c->now; };
      agent::PersistentGateOptions persistent;
      persistent.chat.reference = [] { return std::string("REFERENCE\n"); };
      // Wall time is fixed at one hour (3600000 ms) after PG_T0, so it does not depend on when the
      // tests run.
      persistent.chat.wall_ms = [] { return agent::testing::PG_T0 + 3600000; };
      persistent.provider_factories["claude"] = factory("claude-personal");
      gate = std::make_shared<agent::PersistentUserAgentGate>(agent_api.service(), gate_options, std::move(persistent));
      ProviderRouteOptions route_options;
      route_options.gate = gate;
      // The stream has a clock of its own, so a test can move it to bring on a keepalive without
      // ageing the sessions on the shared fake clock.
      route_options.clock = [s = stream_clock] { return s->now.load(); };
      // A short poll keeps the tests quick and gives the checks for silence their weight: a window
      // of 0.3 s spans about thirty polls.
      route_options.poll_seconds = 0.01;
      providers = attach_provider_routes(app, std::move(route_options));
    };
    harness = std::make_unique<AppHarness>(options);
    ASSERT_TRUE(harness->serving());
    c = harness->client();
  }
  // The server stops first, so no request is running while the routes and the gate are released.
  // The harness goes last because it owns the application the routes are attached to. The null
  // check covers a SetUp that failed before making it, and after the server-stop test this is a
  // second stop().
  void TearDown() override {
    if (harness) harness->stop();
    providers.reset();
    gate.reset();
    harness.reset();
  }

  // Makes a factory whose doubles are also recorded in sessions. The exchange makes block_next a
  // one-shot: the next session made takes the flag and clears it, so later ones start normally.
  // The mutex is needed because the gate may call this on a server thread.
  agent::ProviderSessionFactory factory(const std::string& mode) {
    return [this, mode](const agent::ProviderSessionArgs& args) -> std::shared_ptr<agent::ProviderSession> {
      auto made = std::make_shared<RouteSession>(args, [c = clock] { return c->now; }, clock, mode);
      made->block_start = block_next.exchange(false);
      std::lock_guard guard(made_mutex);
      sessions.push_back(made);
      return made;
    };
  }
  // At least one session must exist, as back() on an empty vector is undefined. The reference
  // outlives the lock because the vector holds shared pointers: when it grows, the pointers move
  // and the sessions stay where they are.
  RouteSession& newest() {
    std::lock_guard guard(made_mutex);
    return *sessions.back();
  }

  HeaderList owner_headers() const { return bearer(std::string(MEMBER_TOKEN)); }
  AgentAPI& api() { return dynamic_cast<AgentAPI&>(*harness->app().agent_api()); }

  // Opens the session over HTTP, then grants workspace trust directly on the service. The service
  // lock is taken only after the request has been answered, and it covers both the lookup of the
  // owner and the change of trust.
  Json open_session(const std::string& workspace = "research") {
    const ClientResponse r = c->post_json("/api/agent/v1/sessions", Json{{"workspace", workspace}}, owner_headers());
    EXPECT_EQ(r.status, 200) << r.body;
    const Json session = r.json();
    std::lock_guard guard(api().service().lock());
    api().service().set_workspace_trust(session["sessionId"], api().service().sessions.at(session["sessionId"]).owner,
                                        true);
    return session;
  }
  static std::string path(const Json& session, const std::string& rest) {
    return "/api/agent/v1/sessions/" + session["sessionId"].get<std::string>() + rest;
  }
  ClientResponse post(const Json& session, const std::string& rest, const Json& body) {
    return c->post_json(path(session, rest), body, owner_headers());
  }
  // Preparing a plan is what creates the provider double; connecting only starts it. A test that
  // wants a blocked start must therefore set block_next before this call.
  ClientResponse plan(const Json& session) {
    return post(session, "/provider/user-plan",
                Json{{"capability", session["capability"]}, {"prompt", "Test an EMA cross"}, {"context", pg_context()}});
  }
  // The answer comes only when the start has finished or failed, so a test with a blocked start
  // has to call the route from a second thread.
  ClientResponse connect(const Json& session, const std::string& provider = "codex") {
    return post(session, "/provider", Json{{"provider", provider}, {"capability", session["capability"]}});
  }
  // Prepared on the trusted workspace, then connected.
  Json connected(const std::string& workspace = "research") {
    // The checks below are EXPECT rather than ASSERT because a gtest ASSERT returns without a
    // value and cannot be used in a function that returns one.
    const Json session = open_session(workspace);
    const ClientResponse p = plan(session);
    EXPECT_EQ(p.status, 200) << p.body;
    const ClientResponse r = connect(session);
    EXPECT_EQ(r.status, 200) << r.body;
    return session;
  }

  // Shared ownership lets the callbacks hold their own copy of the pointer, so the clock lives as
  // long as any gate or session that reads it.
  std::shared_ptr<agent::testing::FakeClock> clock = std::make_shared<agent::testing::FakeClock>();
  std::shared_ptr<StreamClock> stream_clock = std::make_shared<StreamClock>();
  std::atomic<bool> block_next{false};
  std::mutex made_mutex;
  // Strong references keep each double alive after the gate has dropped it, so a test can still
  // ask a closed session for its state.
  std::vector<std::shared_ptr<RouteSession>> sessions;
  std::shared_ptr<agent::PersistentUserAgentGate> gate;
  std::unique_ptr<ProviderAPI> providers;
  std::unique_ptr<AppHarness> harness;
  std::unique_ptr<TestClient> c;
};

// An answer without a "detail" gives an empty string, so the comparison in the test fails visibly
// instead of throwing.
std::string detail(const ClientResponse& r) { return r.json().value("detail", std::string()); }

// Whether `marker` stays away from the raw connection for `seconds`.
bool absent_for(TestClient& client, const std::string& marker, double seconds) {
  // read_until() may return text without the marker or throw; both count as absence.
  try {
    return client.read_until(marker, seconds).find(marker) == std::string::npos;
  } catch (const std::exception&) {
    return true;
  }
}

std::string lower(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for bytes above 127.
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

TEST_F(ProviderRoutes, ConnectTwiceProviderChangeFixtureAndBudget) {
  const Json first = connected("one");
  const ClientResponse again = connect(first);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json()["mode"], "codex-personal");
  // The size of sessions shows that the second connect was answered from the running session: a
  // new one would have passed through factory().
  EXPECT_EQ(sessions.size(), 1u);  // nothing new started
  const ClientResponse other = connect(first, "claude");
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(detail(other), "Close the session before changing provider");

  const Json fixture = open_session("fixture");
  const ClientResponse refused = connect(fixture, "codex-fixture");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(detail(refused), "Protocol fixture is not enabled in this native app");

  (void)connected("two");
  // The third session's own prepared session does not count; two live ones do.
  const Json third = open_session("three");
  // Preparing succeeds although two providers are already live, so the budget is judged at the
  // connect and not here.
  ASSERT_EQ(plan(third).status, 200);
  const ClientResponse budget = connect(third);
  EXPECT_EQ(budget.status, 409);
  EXPECT_EQ(detail(budget), "Two-provider process budget exhausted");
}

TEST_F(ProviderRoutes, ProviderRoutesNeedAConnectionAndTheOwner) {
  const Json session = open_session();
  const ClientResponse none = c->get(path(session, "/provider"), owner_headers());
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(detail(none), "Connect an authorized provider first");
  // The same path without a token gives 401 rather than 409, so a stranger does not learn whether
  // a provider is connected.
  EXPECT_EQ(c->get(path(session, "/provider")).status, 401);
  // Served by the provider route, not the front-end's catch-all.
  EXPECT_EQ(none.json().count("code"), 1u);
}

TEST_F(ProviderRoutes, CancelDuringStartupAnswersTheWaitingConnect) {
  const Json session = open_session();
  block_next = true;  // the session the plan prepares
  ASSERT_EQ(plan(session).status, 200);
  ClientResponse connect_answer;
  // This request stays open inside the blocked start(), so it needs a thread and a client of its
  // own; the fixture's client must stay free to send the cancel.
  std::thread waiting([&] {
    auto own = harness->client();
    connect_answer = own->post_json(path(session, "/provider"),
                                    Json{{"provider", "codex"}, {"capability", session["capability"]}}, owner_headers());
  });
  // Without this wait the cancel could arrive before the connect had reached start(), and the test
  // would no longer cover a startup in progress.
  newest().wait_started();
  const ClientResponse cancelled = post(session, "/provider/cancel", Json::object());
  // The join comes before connect_answer is read, since the other thread writes it without a lock.
  waiting.join();
  EXPECT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(connect_answer.status, 409) << connect_answer.body;
  // The double throws "Provider session closed", yet the waiting caller is told that the startup
  // was cancelled.
  EXPECT_EQ(detail(connect_answer), "Provider startup cancelled");
}

TEST_F(ProviderRoutes, UpdateFenceInventorySeesAStartInProgress) {
  foundation::ServerServices services;
  services.agent = [this] {
    foundation::AgentActivity agent;
    agent.providers = providers->activity();
    return agent;
  };
  // Takes a new inventory on each call, so the same check can be made before, during and after the
  // startup.
  const auto busy = [&](const std::string& kind) {
    const std::vector<std::string> kinds = foundation::activity(services);
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
  };
  const Json session = open_session();
  block_next = true;
  ASSERT_EQ(plan(session).status, 200);
  // A prepared session that nobody has connected does not count as a startup.
  EXPECT_FALSE(busy("provider-startup"));
  std::thread waiting([&] {
    auto own = harness->client();
    (void)own->post_json(path(session, "/provider"), Json{{"provider", "codex"}, {"capability", session["capability"]}},
                         owner_headers());
  });
  newest().wait_started();
  EXPECT_TRUE(busy("provider-startup"));
  EXPECT_EQ(post(session, "/provider/cancel", Json::object()).status, 200);
  // The startup is checked as gone only after the connect request has been answered; checking
  // before the join could still see it winding down.
  waiting.join();
  EXPECT_FALSE(busy("provider-startup"));
}

TEST_F(ProviderRoutes, EventStreamFramesKeepaliveAndReset) {
  const Json session = connected();
  RouteSession& provider = newest();
  // The start already logged "ready" as sequence 1, so this message gets sequence 2.
  provider.emit("message", Json{{"text", "caf\u00e9"}});
  const std::string target = path(session, "/provider/events?after=0");
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                              std::string(MEMBER_TOKEN) + "\r\n\r\n";
  // An event stream has no end to wait for, so the request is written raw and the answer is read
  // up to a marker.
  c->open_raw(request);
  const std::string head = c->read_until("\"kind\": \"message\"");
  EXPECT_NE(lower(head).find("content-encoding: identity"), std::string::npos) << head;
  // Each frame carries the event's sequence in its id line and the event itself, as JSON, in its
  // data line.
  EXPECT_NE(head.find("id: 1\ndata: {"), std::string::npos) << head;
  EXPECT_NE(head.find("\"text\": \"caf\\u00e9\""), std::string::npos) << head;
  // Idle: nothing until the stream's clock passes 10 s.
  EXPECT_TRUE(absent_for(*c, ": keepalive", 0.3));
  // The clock goes from 100 to 110, which shows that a gap of exactly ten seconds is enough for a
  // keepalive.
  stream_clock->now = stream_clock->now + 10;
  EXPECT_NE(c->read_until(": keepalive\n\n").find(": keepalive\n\n"), std::string::npos);
  // From here events_after() throws SessionUnavailable. The response headers are long sent, so the
  // stream reports it as a reset frame and not as an HTTP status.
  provider.expired = true;
  EXPECT_NE(c->read_until("event: reset\ndata: {}\n\n").find("event: reset"), std::string::npos);
}

TEST_F(ProviderRoutes, StreamAtTheLatestSequenceAndInvalidCursors) {
  const Json session = connected();
  RouteSession& provider = newest();
  // The log holds only "ready", so cursor 5 lies past its end. The error arrives as an ordinary
  // 409 answer because it is found before any of the stream is sent.
  const ClientResponse beyond = c->get(path(session, "/provider/events?after=5"), owner_headers());
  EXPECT_EQ(beyond.status, 409);
  EXPECT_EQ(detail(beyond), "Invalid event cursor");
  // A negative cursor gets 422 and not the 409 that the double's own range check would lead to, so
  // it is refused before reaching the session.
  EXPECT_EQ(c->get(path(session, "/provider/events?after=-1"), owner_headers()).status, 422);

  // Cursor 1 equals the size of the log: valid, with nothing to send yet.
  const std::string request = "GET " + path(session, "/provider/events?after=1") +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + std::string(MEMBER_TOKEN) +
                              "\r\n\r\n";
  c->open_raw(request);
  EXPECT_TRUE(absent_for(*c, "id: ", 0.3));
  // This becomes sequence 2, the first event after the cursor, and must reach the stream that is
  // already open.
  provider.emit("delta", Json{{"text", "x"}});
  EXPECT_NE(c->read_until("id: 2\n").find("id: 2\n"), std::string::npos);
  provider.expired = true;
  EXPECT_NE(c->read_until("event: reset").find("event: reset"), std::string::npos);
}

TEST_F(ProviderRoutes, ServerStopsWithAnIdleOpenStream) {
  const Json session = connected();
  c->open_raw("GET " + path(session, "/provider/events?after=0") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
              std::string(MEMBER_TOKEN) + "\r\n\r\n");
  // Reading the first event proves that the stream is open before the stop begins.
  ASSERT_NE(c->read_until("id: 1\n").find("id: 1\n"), std::string::npos);
  // The stream is idle and its clock stands still: only its end lets the server stop.
  auto stopped = std::async(std::launch::async, [this] { return harness->stop(); });
  // The wait is bounded so that a hang becomes a failed check. Leaving the test early would not
  // help, since the destructor of a std::async future waits for its task too.
  const bool in_time = stopped.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!in_time) stream_clock->now = stream_clock->now + 10;  // a keepalive on the closed socket frees the hang
  EXPECT_TRUE(in_time) << "the open stream held the stopping server";
  EXPECT_TRUE(stopped.get());
}

TEST_F(ProviderRoutes, ConversationsNewSelectDeleteAndStage) {
  const Json session = open_session();
  const ClientResponse made =
      c->send("POST", path(session, "/conversation/new"), owner_headers(), std::nullopt);
  ASSERT_EQ(made.status, 200) << made.body;
  const ClientResponse listing = c->get(path(session, "/conversations"), owner_headers());
  ASSERT_EQ(listing.status, 200) << listing.body;
  const Json rows = listing.json()["conversations"];
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0]["provider"], "codex");
  // The id is noted while the codex conversation is still current; it is needed later to select
  // that conversation again and to delete it.
  const std::string current = gate->conversation_record(session["sessionId"])["id"];

  const ClientResponse staged = post(session, "/conversation/messages",
                                     Json{{"requestId", pg_request_id(1)}, {"text", "later"}});
  ASSERT_EQ(staged.status, 200) << staged.body;
  // No provider is connected, so the message is stored but not sent.
  EXPECT_EQ(staged.json(), (Json{{"saved", true}, {"sent", false}}));

  const ClientResponse claude = post(session, "/conversation/new", Json{{"provider", "claude"}});
  ASSERT_EQ(claude.status, 200) << claude.body;
  const ClientResponse selected = post(session, "/conversation/select", Json{{"conversationId", current}});
  ASSERT_EQ(selected.status, 200) << selected.body;

  const ClientResponse deleted = c->send("DELETE", path(session, "/conversations/" + current), owner_headers());
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  // Deleting twice must give the same successful answer, so a client can repeat the request when
  // it lost the first reply.
  const ClientResponse repeated = c->send("DELETE", path(session, "/conversations/" + current), owner_headers());
  ASSERT_EQ(repeated.status, 200) << repeated.body;
  EXPECT_EQ(repeated.json(), deleted.json());
  EXPECT_EQ(deleted.json()["deleted"], current);
}

TEST_F(ProviderRoutes, ConnectedSessionCannotChangeConversation) {
  const Json session = connected();
  // The same route succeeds in the test above; what differs here is the connected provider.
  const ClientResponse made = post(session, "/conversation/new", Json::object());
  EXPECT_EQ(made.status, 409);
  EXPECT_EQ(detail(made), "Close the current session before starting a new conversation");
  const ClientResponse claude = connect(open_session("other"), "claude");
  EXPECT_EQ(claude.status, 409);  // nothing prepared for it
}

TEST_F(ProviderRoutes, UserPlanBudgetIsFourMiB) {
  const Json session = open_session();
  // A valid plan padded with white space to the byte: read whole, judged and prepared.
  std::string at = write_json(Json{{"capability", session["capability"]}, {"prompt", "Test an EMA cross"},
                                   {"context", pg_context()}});
  // JSON allows white space after the value, so the padding changes the size and not the meaning.
  // The plan must be shorter than the limit, or the unsigned subtraction would wrap.
  at += std::string(USER_PLAN_MAX_BYTES - at.size(), ' ');
  HeaderList headers = owner_headers();
  headers.emplace_back("Content-Type", "application/json");
  const ClientResponse accepted = c->send("POST", path(session, "/provider/user-plan"), headers, at);
  // Only the first 300 characters are printed, to keep a failure readable.
  EXPECT_EQ(accepted.status, 200) << accepted.body.substr(0, 300);
  EXPECT_TRUE(accepted.json().contains("planDigest")) << accepted.body.substr(0, 300);
  // One byte more is refused on its declared length, before the body is sent.
  const std::string over = c->raw_exchange(
      "POST " + path(session, "/provider/user-plan") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
          std::string(MEMBER_TOKEN) + "\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(USER_PLAN_MAX_BYTES + 1) + "\r\n\r\n",
      "import bulk contexts separately.");
  // The spaces on both sides make this match the status code in the status line and not digits
  // inside a longer number.
  EXPECT_NE(over.find(" 413 "), std::string::npos) << over;
  EXPECT_NE(over.find("Local command exceeds the 4 MiB budget; import bulk contexts separately."), std::string::npos);
}

TEST_F(ProviderRoutes, EmptyNewConversationBodyMakesACodexConversation) {
  const Json session = open_session();
  // Starting from a claude conversation makes the later "codex" a real change and not a value left
  // over.
  ASSERT_EQ(post(session, "/conversation/new", Json{{"provider", "claude"}}).status, 200);
  // Asks the gate for the session's current conversation instead of relying on the route's answer.
  const auto provider_now = [&] {
    const std::string id = gate->conversation_record(session["sessionId"])["id"];
    return gate->conversations().provider(id);
  };
  ASSERT_EQ(provider_now(), "claude");
  HeaderList headers = owner_headers();
  // An empty body can come in two forms, with a Content-Length of 0 or with no body given at all.
  // This is the first; the second follows after a switch back to claude.
  headers.emplace_back("Content-Length", "0");
  const ClientResponse empty = c->send("POST", path(session, "/conversation/new"), headers, std::string());
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(provider_now(), "codex");
  ASSERT_EQ(post(session, "/conversation/new", Json{{"provider", "claude"}}).status, 200);
  const ClientResponse none = c->send("POST", path(session, "/conversation/new"), owner_headers(), std::nullopt);
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(provider_now(), "codex");
}

TEST_F(ProviderRoutes, RevokingWorkspaceAccessClosesEverySessionOfTheWorkspace) {
  const Json first = connected("shared");
  // This session shares the workspace but never had a provider, so the test shows that the access
  // is withdrawn from it too.
  const Json second = open_session("shared");
  const Json elsewhere = connected("elsewhere");
  const ClientResponse revoked =
      c->send("DELETE", path(first, "/provider/workspace-access"), owner_headers(), std::nullopt);
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_EQ(revoked.json(), (Json{{"revoked", true}}));
  EXPECT_EQ(detail(c->get(path(first, "/provider"), owner_headers())), "Connect an authorized provider first");
  // Doubles are recorded in the order of the plans, and open_session() makes none, so index 0
  // belongs to the first session.
  EXPECT_EQ(sessions[0]->state(), "closed");
  {
    agent::ActionService& service = api().service();
    // The inner block releases the service lock before the next HTTP request, whose handler may
    // need it.
    std::lock_guard guard(service.lock());
    EXPECT_FALSE(service.sessions.at(first["sessionId"]).workspace_access);
    EXPECT_FALSE(service.sessions.at(second["sessionId"]).workspace_access);
    EXPECT_TRUE(service.sessions.at(elsewhere["sessionId"]).workspace_access);
  }
  // Another workspace keeps its provider.
  EXPECT_EQ(c->get(path(elsewhere, "/provider"), owner_headers()).status, 200);
}

TEST_F(ProviderRoutes, AttachmentUploadBytesTextAndBudget) {
  const Json session = open_session();
  // The content starts with the UTF-8 byte order mark, which the text route must drop: it answers
  // just "hello". The escape \xBF ends before the "h" only because that is not a hex digit; a text
  // beginning with a to f would be read as part of it.
  const ClientResponse uploaded = post(session, "/attachments",
                                       Json{{"name", "notes.txt"}, {"content", foundation::base64_encode("\xEF\xBB\xBFhello")}});
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  const Json metadata = uploaded.json();
  EXPECT_EQ(metadata["name"], "notes.txt");
  EXPECT_EQ(metadata["mime"], "text/plain");
  const std::string aid = metadata["id"];
  const ClientResponse bytes = c->get(path(session, "/attachments/" + aid), owner_headers());
  ASSERT_EQ(bytes.status, 200) << bytes.body;
  EXPECT_EQ(bytes.header("content-type").value_or(""), "text/plain");
  EXPECT_EQ(bytes.header("cache-control").value_or(""), "no-store");
  EXPECT_EQ(bytes.header("x-content-type-options").value_or(""), "nosniff");
  const ClientResponse text = c->get(path(session, "/attachments/" + aid + "/text"), owner_headers());
  ASSERT_EQ(text.status, 200) << text.body;
  EXPECT_EQ(text.json(), (Json{{"text", "hello"}}));
  // No upload returned this id, and the route answers with 409 rather than 404.
  const ClientResponse unknown = c->get(path(session, "/attachments/" + std::string(32, 'f')), owner_headers());
  EXPECT_EQ(unknown.status, 409) << unknown.body;

  // Only the headers are sent, with a declared length one byte over the limit. Uploads have a
  // budget of their own, 6 MiB against the 4 MiB of a plan.
  const std::string over = c->raw_exchange(
      "POST " + path(session, "/attachments") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
          std::string(MEMBER_TOKEN) + "\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(ATTACHMENT_UPLOAD_MAX_BYTES + 1) + "\r\n\r\n",
      "import bulk contexts separately.");
  EXPECT_NE(over.find(" 413 "), std::string::npos) << over;
  EXPECT_NE(over.find("Local command exceeds the 6 MiB budget"), std::string::npos) << over;
}

TEST_F(ProviderRoutes, QuestionsPermissionsAndMessagesReachTheSession) {
  const Json session = connected();
  const ClientResponse answer =
      post(session, "/provider/questions/q1", Json{{"answers", Json{{"a", "yes"}}}, {"skip", false}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json()["answers"]["a"], "yes");
  // The double would accept any answers, so the 422 for four of them comes from the route before
  // the session is reached.
  const ClientResponse too_many = post(
      session, "/provider/questions/q1", Json{{"answers", Json{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}}});
  EXPECT_EQ(too_many.status, 422);
  const ClientResponse decided = post(session, "/provider/permissions/p1", Json{{"decision", "decline"}});
  ASSERT_EQ(decided.status, 200) << decided.body;
  // The double echoes whatever decision it gets, so this refusal too is the route's own.
  EXPECT_EQ(post(session, "/provider/permissions/p1", Json{{"decision", "allow"}}).status, 422);

  // The digest is taken over the encoded form of the same context that the plan was prepared with,
  // so the message refers to that context.
  const std::string context_sha = sha256_hex(agent::encoded(pg_context()));
  const ClientResponse sent = post(session, "/provider/messages",
                                   Json{{"text", "Test an EMA cross"}, {"contextSha256", context_sha},
                                        {"requestId", pg_request_id(7)}});
  EXPECT_EQ(sent.status, 200) << sent.body;
  // The receipt is looked up by the request id that the client chose when sending.
  const ClientResponse receipt = c->get(path(session, "/provider/messages/" + pg_request_id(7)), owner_headers());
  EXPECT_EQ(receipt.status, 200) << receipt.body;
}

}  // namespace
}  // namespace vexlo::http::testing
