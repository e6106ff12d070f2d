// The agent routes over the served HTTP application on loopback, with the
// real action service on a SQLite file in the harness's folder and a clock
// the test moves: the tools route admitted by the session capability alone,
// the owner routes by the owner's token, the strict bodies and their budget,
// the approval road of a mutation, and the close of an expired session.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <vector>
#include <optional>
#include <string>

#include "../agent/cross_fixture.h"
#include "agent/action_service.h"
#include "agent/store/canonical.h"
#include "agent/tools/catalogue.h"
#include "app_fixture.h"
#include "auth/auth.h"
#include "common/errors.h"
#include "http/routes/agent_routes.h"
#include "http/routes/research_routes.h"
#include "market/public_markets.h"
#include "worker/host/host.h"
#include "worker/studies/inline_evaluations.h"

namespace vexlo::http::testing {
namespace {

namespace asio = boost::asio;

// Time stands still unless a test moves it, so a session does not expire however long the requests
// really take. Both readings come from the same counter: monotonic() starts at 1000 and wall() is
// that counter plus a fixed base, so one step moves both by the same amount.
class MovedClock final : public agent::AgentClock {
 public:
  double monotonic() override { return now.load(); }
  double wall() override { return 1767225600.0 + now.load(); }
  // Atomic because the test thread writes it while the server, which answers requests on its own
  // thread, may be reading it.
  std::atomic<double> now{1000};
};

// A minimal strategy source for the tests that only need a script to be stored. The worker tests
// use the shared crossing strategy instead, as they compile and run what they save.
const std::string SCRIPT = "script(name='Agent Route', kind=strategy, version=2)\nbar:\nx = close\n";

// Each test gets its own application, client and clock. The members are declared in the order
// clock, harness, client and so are destroyed in reverse: the client goes before the server it
// talks to.
class AgentRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    HarnessOptions options;
    // The callback fills in the parts before the application is built from them. The inner one
    // does the same for the agent options, and it is there that the real clock gives way to the
    // movable one.
    options.adjust = [this](ApplicationParts& parts) {
      parts.agent_enabled = true;
      parts.agent_api = agent_api_factory([this](Application&, AgentOptions& agent) {
        agent.service.clock = clock;
        // A null discovery is a supported setting: the discover route then answers with an empty
        // list, as StatusAndDiscoveryWithoutProviderRoutes checks.
        agent.discovery = nullptr;
      });
      // The virtual call reaches a derived fixture's override because gtest runs SetUp on the
      // fully constructed object. From the base constructor it would stop at the empty version
      // here.
      more_parts(parts);
    };
    harness = std::make_unique<AppHarness>(options);
    // A fatal failure here ends SetUp and makes gtest skip the test body, so no test runs with a
    // null client.
    ASSERT_TRUE(harness->serving());
    c = harness->client();
  }
  // The other slots a derived fixture fills.
  virtual void more_parts(ApplicationParts&) {}

  // Needs an application built with the agent enabled, since the pointer is dereferenced. The cast
  // to a reference throws std::bad_cast if the slot holds another implementation, where a pointer
  // cast would yield null.
  AgentAPI& api() { return dynamic_cast<AgentAPI&>(*harness->app().agent_api()); }
  HeaderList owner_headers() const { return bearer(std::string(MEMBER_TOKEN)); }

  // Returns the whole answer, because later steps need both its sessionId, for the path, and its
  // capability, for the header of tool(). The check is EXPECT and not ASSERT, as ASSERT cannot be
  // used in a function that returns a value.
  Json open_session(const std::string& workspace = "research") {
    const ClientResponse r = c->post_json("/api/agent/v1/sessions", Json{{"workspace", workspace}}, owner_headers());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
  // Sends the capability and no bearer token, so a success through this helper also shows that the
  // tools route asks for nothing more. The extra headers are appended after the capability and
  // serve to negotiate the form of the answer.
  ClientResponse tool(const Json& session, const std::string& name, const Json& arguments,
                      HeaderList extra = {}) {
    HeaderList headers{{"X-Vexlo-Agent-Capability", session["capability"].get<std::string>()}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return c->post_json("/api/agent/v1/tools/" + session["sessionId"].get<std::string>(),
                        Json{{"name", name}, {"arguments", arguments}}, headers);
  }
  // One request with another owner's token (one token is authorized at a time).
  ClientResponse as_other_owner(const std::string& method, const std::string& target,
                                const std::optional<std::string>& body = std::nullopt) {
    // The member token must be authorized again before returning; otherwise the next request with
    // owner_headers() would be refused for its token and not for the reason under test.
    harness->link().authorize("other-owner-token");
    ClientResponse r = c->send(method, target, bearer("other-owner-token"), body);
    harness->link().authorize(MEMBER_TOKEN);
    return r;
  }
  // The owner's chart as an owner chat hands it to the session.
  Json chart_snapshot(const Json& session) {
    // The rows are returned so that the caller can compute the digest by which a backtest names
    // this snapshot. SavedRunReadsAndTheBusyProfile does so.
    const Json rows = agent::testing::cross_candles(300);
    // The session map belongs to the running service, whose server thread uses it too, so the test
    // takes the service's own lock before it touches an entry.
    std::lock_guard guard(api().service().lock());
    // Writes the chart straight into the live session instead of going through a route. The at()
    // throws for a session that is not open. The 60000 ms must agree with the "1m" in the target
    // and with the value used for the digest, and the target text comes back later in the answer
    // to a displayed chart.
    api().service().sessions.at(session["sessionId"]).chart_context =
        Json{{"candles", rows}, {"timeframeMs", 60000}, {"target", R"(["research",0,"bybit","ETHUSDT","1m","spot"])"}};
    return rows;
  }
  // Lets a test prove that refused requests neither opened nor closed a session, which the status
  // codes alone would not show. The lock is held for the read, as in chart_snapshot().
  std::size_t session_count() {
    std::lock_guard guard(api().service().lock());
    return api().service().sessions.size();
  }

  std::shared_ptr<MovedClock> clock = std::make_shared<MovedClock>();
  std::unique_ptr<AppHarness> harness;
  std::unique_ptr<TestClient> c;
};

TEST_F(AgentRoutes, StatusAndDiscoveryWithoutProviderRoutes) {
  // Even the harmless status read needs the owner's token.
  EXPECT_EQ(c->get("/api/agent/v1/status").status, 401);
  const ClientResponse status = c->get("/api/agent/v1/status", owner_headers());
  ASSERT_EQ(status.status, 200) << status.body;
  const Json s = status.json();
  EXPECT_EQ(s["enabled"], true);
  EXPECT_EQ(s["providerMode"], "mock");
  EXPECT_EQ(s["persistentConversations"], false);
  EXPECT_EQ(s["nativeFixtureEnabled"], false);
  EXPECT_EQ(s["realProviderRouteAvailable"], false);
  EXPECT_EQ(s["realProvidersEnabled"], false);
  // The list is compared with the compiled catalogue by its length and its first name, so adding a
  // tool to the catalogue needs no change here.
  ASSERT_EQ(s["tools"].size(), agent::TOOL_COUNT);
  EXPECT_EQ(s["tools"][0]["name"], agent::tools()[0].name);
  // Without a discovery the route lists no agent programs.
  const ClientResponse discovered = c->send("POST", "/api/agent/v1/discover", owner_headers());
  ASSERT_EQ(discovered.status, 200) << discovered.body;
  EXPECT_EQ(discovered.json(), (Json{{"agents", Json::array()}}));
}

TEST_F(AgentRoutes, ToolsRouteAnswersByCapabilityNeverByToken) {
  const Json session = open_session();
  EXPECT_EQ(session["expiresIn"], 3600);
  EXPECT_EQ(session["provider"], "mock");
  EXPECT_EQ(session["realProvidersEnabled"], false);
  const std::string sid = session["sessionId"];
  // One valid call is used for all cases, so a refusal can only come from the session or the
  // capability and not from the body.
  const Json call{{"name", "vexlo_v1_scripts_list"}, {"arguments", Json::object()}};

  // The code is Json and not a string because a denied capability is answered with an explicit
  // null code, and the comparison below covers the whole body.
  struct Case {
    std::string session;
    HeaderList headers;
    std::string detail;
    Json code;
  };
  // The last case sends no capability either, yet gets the text for an unavailable session. The
  // lookup of the session therefore decides before the capability is compared, and this order
  // fixes which of the two refusals a caller sees.
  const Case cases[] = {
      {sid, {}, "Session access denied", nullptr},
      {sid, {{"X-Vexlo-Agent-Capability", "wrong"}}, "Session access denied", nullptr},
      // The owner's token is no capability.
      {sid, owner_headers(), "Session access denied", nullptr},
      {std::string(32, 'a'), {}, "Session expired or unavailable", "session_unavailable"},
  };
  for (const Case& k : cases) {
    const ClientResponse r = c->post_json("/api/agent/v1/tools/" + k.session, call, k.headers);
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(r.json(), (Json{{"detail", k.detail}, {"code", k.code}})) << r.body;
  }
  // The capability alone admits the call.
  const ClientResponse listed = tool(session, "vexlo_v1_scripts_list", Json::object());
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_TRUE(listed.json()["scripts"].is_array());
}

TEST_F(AgentRoutes, OwnerRoutesNeedTheOwnersToken) {
  const Json session = open_session();
  const std::string sid = session["sessionId"];
  struct Case {
    std::string method;
    std::string target;
  };
  // The second and third targets name the session that is really open, so the 401 cannot be
  // explained by a missing session.
  const Case cases[] = {
      {"POST", "/api/agent/v1/sessions"},
      {"DELETE", "/api/agent/v1/sessions/" + sid},
      {"POST", "/api/agent/v1/sessions/" + sid + "/permissions/" + std::string(32, 'b')},
      {"POST", "/api/agent/v1/discover"},
  };
  for (const Case& k : cases) {
    // Neither no token nor the session capability passes.
    for (const HeaderList& headers :
         {HeaderList{}, HeaderList{{"X-Vexlo-Agent-Capability", session["capability"].get<std::string>()}}}) {
      // With the owner's token the body {} is refused by the permissions route as 422, as
      // StrictBodiesAndTheirBudget shows. The 401 here means that the token is checked before the
      // body is looked at.
      const ClientResponse r = c->send(k.method, k.target, headers, std::string("{}"));
      EXPECT_EQ(r.status, 401) << k.target << " " << r.body;
      EXPECT_EQ(r.detail(), "Authentication required") << k.target;
    }
  }
  // The DELETE sent with a valid capability left the session open, and the POST to the sessions
  // route opened no second one.
  EXPECT_EQ(session_count(), 1u);

  // A route that still finds no token answers with its own text.
  RequestHead head;
  // From here owner() is called directly, without the server, because over HTTP a request without
  // a token is answered before it gets this far.
  head.method = "GET";
  head.path = "/api/agent/v1/sessions/" + sid;
  Request bare(head);
  // An owner set in the request's scope is not enough: owner() still wants the token itself and
  // throws without it.
  bare.scope().set(auth::OWNER_SCOPE_KEY, "someone");
  try {
    (void)owner(bare);
    ADD_FAILURE() << "owner() accepted a request without a token";
  } catch (const UnauthorizedError& e) {
    EXPECT_EQ(std::string(e.what()), OWNER_AUTHENTICATION_REQUIRED);
  }
  // The second request is built from the same head with the token in the alternative header. The
  // blanks around "tok" must not count, or the same token would give two different owners.
  head.headers.emplace_back("X-Backtester-Token", "  tok  ");
  Request with_token(head);
  EXPECT_EQ(owner(with_token), auth::token_digest("tok"));
}

TEST_F(AgentRoutes, DotSegmentsAndEncodedSlashesUnderTheToolsPrefixReachNoOwnerRoute) {
  const Json session = open_session();
  const std::string sid = session["sessionId"];
  // Different spellings of the same climb out of the tools prefix: plain dot segments, encoded
  // slashes, encoded dots, and a path that starts at a session that exists. Any of them could
  // reach an owner route if the check on the path and the routing read it differently.
  const std::string targets[] = {
      "/api/agent/v1/tools/../sessions",
      "/api/agent/v1/tools/../status",
      "/api/agent/v1/tools/..%2Fsessions",
      "/api/agent/v1/tools/x%2F..%2F..%2Fsessions",
      "/api/agent/v1/tools/%2E%2E/sessions",
      "/api/agent/v1/tools/" + sid + "/../../sessions/" + sid,
  };
  for (const std::string& target : targets) {
    for (const std::string method : {"GET", "POST", "DELETE"}) {
      // No token and no capability are sent. An owner route would therefore answer 401, which is
      // what makes the check for 401 below a sign that one was reached.
      const ClientResponse r = c->send(method, target, {}, std::string(R"({"workspace":"x"})"));
      // At most the front-end's page (the catch-all of GET), never an agent route.
      if (r.status == 200) {
        EXPECT_EQ(method, "GET") << target;
        // rfind with position 0 tests for a prefix, so a charset after the media type is allowed.
        EXPECT_EQ(r.header("content-type").value_or("").rfind("text/html", 0), 0u) << target;
      }
      EXPECT_NE(r.status, 401) << method << " " << target << " " << r.body;
      // "tools" would betray the status answer and "capability" the answer to an opened session,
      // whatever status code came with them.
      EXPECT_EQ(r.body.find("\"tools\""), std::string::npos) << target;
      EXPECT_EQ(r.body.find("capability"), std::string::npos) << target;
    }
  }
  // No POST opened a session through the prefix, and no DELETE closed the one in the last target.
  EXPECT_EQ(session_count(), 1u);
}

TEST_F(AgentRoutes, StrictBodiesAndTheirBudget) {
  const Json session = open_session();
  const std::string target = "/api/agent/v1/tools/" + session["sessionId"].get<std::string>();
  const HeaderList capability{{"X-Vexlo-Agent-Capability", session["capability"].get<std::string>()}};
  // Each body breaks one rule: an extra member, arguments that are a list, a string or an explicit
  // null, a name of the wrong type or none at all, a number JSON does not know, one too large for
  // a double, and text that is no JSON. The capability is valid throughout, so the body alone is
  // at fault.
  const std::string invalid[] = {
      R"({"name": "vexlo_v1_scripts_list", "arguments": {}, "extra": 1})",
      R"({"name": "vexlo_v1_scripts_list", "arguments": []})",
      R"({"name": "vexlo_v1_scripts_list", "arguments": "{}"})",
      R"({"name": "vexlo_v1_scripts_list", "arguments": null})",
      R"({"name": 7})",
      R"({"arguments": {}})",
      R"({"name": "vexlo_v1_scripts_list", "arguments": {"limit": NaN}})",
      R"({"name": "vexlo_v1_scripts_list", "arguments": {"limit": 1e999}})",
      "not json",
  };
  for (const std::string& text : invalid) {
    const ClientResponse r = c->send("POST", target, capability, text);
    EXPECT_EQ(r.status, 422) << text << " " << r.body;
    // Only the fixed prefix is compared; what follows it may differ from one mistake to the next.
    EXPECT_EQ(r.detail().rfind("Invalid local command: ", 0), 0u) << text << " " << r.body;
  }
  // Absent arguments are an empty object.
  const ClientResponse bare = c->send("POST", target, capability, std::string(R"({"name": "vexlo_v1_scripts_list"})"));
  EXPECT_EQ(bare.status, 200) << bare.body;

  // One byte over the budget.
  std::string big = R"({"name": "vexlo_v1_scripts_list", "arguments": {"pad": ")";
  // The padding is worked out so that the whole body, not the padded value, has the wanted size. 2
  // MiB are 2,097,152 bytes, so the target is 2,097,153; the opening takes 56 bytes and this tail
  // 3, which leaves 2,097,094 for the x's.
  const std::string tail = "\"}}";
  big += std::string(2'097'153 - big.size() - tail.size(), 'x') + tail;
  // Guards the arithmetic above: with a body of another size the 413 would no longer mark the
  // exact limit.
  ASSERT_EQ(big.size(), 2'097'153u);
  const ClientResponse large = c->send("POST", target, capability, big);
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(large.detail(), "Local command exceeds the 2 MiB budget; import bulk contexts separately.");

  // The owner bodies are as strict.
  struct Case {
    std::string target;
    std::string body;
  };
  // The 129 characters are one above the longest workspace name, and the last check of this test
  // sends 128. The permission id "p" names no request, yet the answer is 422 and not 409, so the
  // body is checked before the request is looked up.
  const Case owner_cases[] = {
      {"/api/agent/v1/sessions", R"({"workspace": ""})"},
      {"/api/agent/v1/sessions", R"({"workspace": ")" + std::string(129, 'w') + "\"}"},
      {"/api/agent/v1/sessions", R"({"workspace": 5})"},
      {"/api/agent/v1/sessions", R"({"workspace": "w", "owner": "x"})"},
      {"/api/agent/v1/sessions/" + session["sessionId"].get<std::string>() + "/permissions/p", R"({"allow": "true"})"},
      {"/api/agent/v1/sessions/" + session["sessionId"].get<std::string>() + "/permissions/p", R"({})"},
  };
  for (const Case& k : owner_cases) {
    const ClientResponse r = c->send("POST", k.target, owner_headers(), k.body);
    EXPECT_EQ(r.status, 422) << k.body << " " << r.body;
    EXPECT_EQ(r.detail().rfind("Invalid local command: ", 0), 0u) << r.body;
  }
  // A workspace name of exactly 128 characters is one.
  EXPECT_EQ(c->post_json("/api/agent/v1/sessions", Json{{"workspace", std::string(128, 'w')}}, owner_headers()).status,
            200);
}

TEST_F(AgentRoutes, ModelRefusalsAreOneFixedAnswer) {
  const Json session = open_session();
  // An id that is not hexadecimal, a revision given as text, and a member the tool does not know.
  // The three mistakes must give the same answer.
  const Json refused[] = {
      Json{{"scriptId", "not-hex"}},
      Json{{"scriptId", std::string(32, 'a')}, {"revision", "1"}},
      Json{{"scriptId", std::string(32, 'a')}, {"unknown", true}},
  };
  for (const Json& arguments : refused) {
    const ClientResponse r = tool(session, "vexlo_v1_script_read", arguments);
    EXPECT_EQ(r.status, 422) << arguments.dump() << " " << r.body;
    // The whole body is compared, so neither the name of the bad argument nor a code member may be
    // added without this test noticing.
    EXPECT_EQ(r.json(), (Json{{"detail", "Invalid versioned action arguments"}})) << r.body;
  }
  // A tool outside the catalogue is the service's refusal.
  const ClientResponse unknown = tool(session, "vexlo_v1_nothing", Json::object());
  // Unlike bad arguments, an unknown tool name is a 409 that carries a code, because it is refused
  // at another step.
  EXPECT_EQ(unknown.status, 409) << unknown.body;
  EXPECT_TRUE(unknown.json().contains("code")) << unknown.body;
}

TEST_F(AgentRoutes, AMutationWaitsForTheOwnersDecision) {
  const Json session = open_session();
  const std::string sid = session["sessionId"];
  // The call itself succeeds with 200 although nothing is stored yet. The answer carries the id
  // under which the owner decides.
  const ClientResponse asked = tool(session, "vexlo_v1_script_create", Json{{"name", "s"}, {"code", SCRIPT}});
  ASSERT_EQ(asked.status, 200) << asked.body;
  ASSERT_EQ(asked.json()["status"], "permission_required") << asked.body;
  const std::string pid = asked.json()["requestId"];
  const std::string decide = "/api/agent/v1/sessions/" + sid + "/permissions/" + pid;

  // Another owner's token cannot decide it.
  const ClientResponse foreign = as_other_owner("POST", decide, std::string(R"({"allow": true})"));
  EXPECT_EQ(foreign.status, 409) << foreign.body;

  // That this still succeeds shows that the attempt with the foreign token did not use up or close
  // the pending request.
  const ClientResponse approved = c->post_json(decide, Json{{"allow", true}}, owner_headers());
  ASSERT_EQ(approved.status, 200) << approved.body;
  const Json record = approved.json();
  EXPECT_EQ(record["status"], "approved") << approved.body;
  EXPECT_EQ(record["tool"], "vexlo_v1_script_create");
  EXPECT_FALSE(record.contains("expires"));
  // The approval runs the stored call and returns its result in the same answer, so the caller
  // needs no second call to learn the new script's revision.
  EXPECT_EQ(record["result"]["revision"], 1) << approved.body;
  // A second decision changes nothing.
  const ClientResponse again = c->post_json(decide, Json{{"allow", false}}, owner_headers());
  EXPECT_EQ(again.json()["status"], "approved");
  const ClientResponse listed = tool(session, "vexlo_v1_scripts_list", Json::object());
  EXPECT_EQ(listed.json()["scripts"].size(), 1u) << listed.body;

  // A denied request runs nothing.
  const ClientResponse second = tool(session, "vexlo_v1_script_create", Json{{"name", "t"}, {"code", SCRIPT}});
  const std::string denied_id = second.json()["requestId"];
  const ClientResponse denied = c->post_json("/api/agent/v1/sessions/" + sid + "/permissions/" + denied_id,
                                             Json{{"allow", false}}, owner_headers());
  EXPECT_EQ(denied.json()["status"], "denied") << denied.body;
  // Still the one script from the approved request; "t" was not stored.
  EXPECT_EQ(tool(session, "vexlo_v1_scripts_list", Json::object()).json()["scripts"].size(), 1u);
}

TEST_F(AgentRoutes, AnExpiredSessionCanOnlyBeClosedByItsOwner) {
  const Json session = open_session();
  const std::string sid = session["sessionId"];
  // One second past the end: a session opened at 1000 lasts until 1000 + SESSION_SECONDS, and the
  // clock is set just beyond that. The test thread is the only writer, so reading and storing in
  // two steps loses no update.
  clock->now = clock->now + agent::SESSION_SECONDS + 1;

  const ClientResponse call = tool(session, "vexlo_v1_scripts_list", Json::object());
  EXPECT_EQ(call.status, 409);
  // The same answer as for a session that does not exist, so a holder of the capability cannot
  // tell an expired session from an unknown one.
  EXPECT_EQ(call.json(), (Json{{"detail", "Session expired or unavailable"}, {"code", "session_unavailable"}}));
  const ClientResponse decide = c->post_json("/api/agent/v1/sessions/" + sid + "/permissions/" + std::string(32, 'c'),
                                             Json{{"allow", true}}, owner_headers());
  EXPECT_EQ(decide.status, 409);
  EXPECT_EQ(decide.json()["detail"], "Session expired or unavailable");

  // Another owner may not close it; its owner may.
  const ClientResponse foreign = as_other_owner("DELETE", "/api/agent/v1/sessions/" + sid);
  EXPECT_EQ(foreign.status, 409) << foreign.body;
  // An expired session stays in the service until it is closed, so its owner can still remove it.
  // The success also shows that the foreign DELETE before it had no effect.
  const ClientResponse closed = c->send("DELETE", "/api/agent/v1/sessions/" + sid, owner_headers());
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(closed.json(), (Json{{"closed", true}}));
  EXPECT_EQ(session_count(), 0u);
  // Closing is not repeatable: the second DELETE finds no session and is refused instead of
  // reporting success again.
  const ClientResponse gone = c->send("DELETE", "/api/agent/v1/sessions/" + sid, owner_headers());
  EXPECT_EQ(gone.status, 409);
  EXPECT_EQ(gone.json()["code"], "session_unavailable");
}


TEST_F(AgentRoutes, TheOwnerAcknowledgesAnAppAction) {
  const Json session = open_session();
  const std::string sid = session["sessionId"];
  // The chart has to be in the session before the app is asked for its view.
  chart_snapshot(session);
  const ClientResponse asked = tool(session, "vexlo_v1_app_read", Json::object());
  ASSERT_EQ(asked.status, 200) << asked.body;
  const Json action = asked.json();
  // The tool does not wait for the application. It returns an action that stays open until the
  // owner's side reports the outcome, and the agent polls for it by its id.
  ASSERT_EQ(action["status"], "awaiting_app") << asked.body;
  const std::string eid = action["actionId"];
  const std::string ack = "/api/agent/v1/sessions/" + sid + "/effects/" + eid;

  // The state shows it pending; the capability cannot acknowledge it.
  const ClientResponse state = c->get("/api/agent/v1/sessions/" + sid, owner_headers());
  ASSERT_EQ(state.status, 200) << state.body;
  EXPECT_NE(state.body.find(eid), std::string::npos);
  EXPECT_EQ(c->post_json(ack, Json{{"success", false}},
                         {{"X-Vexlo-Agent-Capability", session["capability"].get<std::string>()}})
                .status,
            401);
  // Each body has one mistake: a success that is no boolean, a target of 513 characters, an error
  // of 1001, a uiState that is plain text, and an unknown member. None of them may settle the
  // action, since the valid report further down must still find it open.
  for (const Json& body : {Json{{"success", "no"}}, Json{{"success", false}, {"target", std::string(513, 't')}},
                           Json{{"success", false}, {"error", std::string(1001, 'e')}},
                           Json{{"success", false}, {"uiState", "x"}}, Json{{"success", false}, {"more", 1}}}) {
    const ClientResponse r = c->post_json(ack, body, owner_headers());
    EXPECT_EQ(r.status, 422) << body.dump().substr(0, 80) << " " << r.body;
  }
  const ClientResponse unknown =
      c->post_json("/api/agent/v1/sessions/" + sid + "/effects/" + std::string(32, 'f'), Json{{"success", true}},
                   owner_headers());
  EXPECT_EQ(unknown.status, 409);

  const ClientResponse failed =
      c->post_json(ack, Json{{"success", false}, {"error", "The view was closed."}}, owner_headers());
  ASSERT_EQ(failed.status, 200) << failed.body;
  // A reported failure is still a successful request: the 200 says that the report was accepted,
  // and the status tells how the action ended.
  EXPECT_EQ(failed.json(), (Json{{"status", "failed"}}));
  // The agent reads through its capability what the owner reported with the token, so both sides
  // see one record.
  const Json polled = tool(session, "vexlo_v1_app_action_get", Json{{"actionId", eid}}).json();
  EXPECT_EQ(polled["status"], "failed") << polled.dump();

  // Without venues the market route refuses with its own text.
  const ClientResponse market = c->get(ack + "/market", owner_headers());
  EXPECT_EQ(market.status, 409);
  EXPECT_EQ(market.json()["detail"], "Market selection is unavailable in this host.");
}

// Stand-ins for the provider side: the discovery and the provider routes.
class ListedDiscovery final : public AgentDiscovery {
 public:
  // Keeps the map it was given, so the test can check which executables the API passes on.
  Json discover(const std::map<std::string, std::filesystem::path>& known_executables) override {
    known = known_executables;
    return Json::array({Json{{"id", "codex"}, {"installed", true}}, Json{{"id", "claude"}, {"installed", false}}});
  }
  Json provider_state(const Json& row, const Json& evidence) override {
    Json state = row;
    // The evidence is looked up by the row's id and is null when there is none. The test sees from
    // this member that each row was joined with its own evidence. The evidence itself must be an
    // object, as value() throws on any other kind.
    state["evidence"] = evidence.value(row["id"].get<std::string>(), Json());
    return state;
  }
  std::map<std::string, std::filesystem::path> known;
};

// Records each close of a session together with the state of the action service at that moment,
// which makes the order of the two closes visible to the test.
class RecordingProviders final : public AgentProviders {
 public:
  explicit RecordingProviders(agent::ActionService& service) : service_(service) {}
  bool user_prompt_mode() const override { return true; }
  bool persistent_conversations() const override { return true; }
  bool has_chat_gate() const override { return true; }
  boost::asio::awaitable<void> close_session(std::string session_id) override {
    // The action session is still open while its provider side closes.
    std::lock_guard guard(service_.lock());
    closed.push_back(session_id + (service_.sessions.count(session_id) ? ":open" : ":gone"));
    co_return;
  }
  boost::asio::awaitable<void> close() override { co_return; }
  // One entry for each call, the session id followed by ":open" or ":gone". The test reads it
  // after the DELETE has been answered.
  std::vector<std::string> closed;

 private:
  // Only a reference, so the service must outlive this object.
  agent::ActionService& service_;
};

TEST_F(AgentRoutes, ProviderRoutesAndDiscoveryWhenAttached) {
  auto discovery = std::make_shared<ListedDiscovery>();
  // Taken down before the next one is built. Assigning alone would construct the new application
  // while the old one was still serving.
  harness.reset();
  HarnessOptions options;
  options.adjust = [this, discovery](ApplicationParts& parts) {
    parts.agent_enabled = true;
    parts.agent_api = agent_api_factory([this, discovery](Application&, AgentOptions& agent) {
      // The second application needs its own settings, since those made in SetUp belonged to the
      // harness just removed.
      agent.service.clock = clock;
      agent.discovery = discovery;
    });
  };
  harness = std::make_unique<AppHarness>(options);
  ASSERT_TRUE(harness->serving());
  c = harness->client();
  // Built after the new harness because it refers to that harness's service.
  RecordingProviders providers(api().service());
  api().provider_evidence()["codex"] = Json{{"executable", "/opt/codex/bin/codex"}, {"sha256", std::string(64, 'a')}};
  api().provider_evidence()["claude"] = Json{{"version", "2"}};  // names no executable
  api().attach_providers(&providers);

  const Json s = c->get("/api/agent/v1/status", owner_headers()).json();
  EXPECT_EQ(s["providerMode"], "personal");
  EXPECT_EQ(s["persistentConversations"], true);
  EXPECT_EQ(s["realProviderRouteAvailable"], true);
  // An available provider route does not mean that real providers are enabled; the two are
  // reported separately.
  EXPECT_EQ(s["realProvidersEnabled"], false);

  const ClientResponse found = c->send("POST", "/api/agent/v1/discover", owner_headers());
  ASSERT_EQ(found.status, 200) << found.body;
  const Json agents = found.json()["agents"];
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[0]["evidence"]["executable"], "/opt/codex/bin/codex");
  // The second row keeps its evidence although that names no executable. Such an entry is only
  // left out of the map of known executables, which is why the map below has one entry for two
  // pieces of evidence.
  EXPECT_TRUE(agents[1]["evidence"].is_object());
  ASSERT_EQ(discovery->known.size(), 1u);
  EXPECT_EQ(discovery->known.at("codex"), "/opt/codex/bin/codex");

  const Json session = open_session();
  const std::string sid = session["sessionId"];
  ASSERT_EQ(c->send("DELETE", "/api/agent/v1/sessions/" + sid, owner_headers()).status, 200);
  // ":open" fixes the order: the provider side is closed first, while the action session can still
  // be found, and only then is the session removed.
  EXPECT_EQ(providers.closed, std::vector<std::string>{sid + ":open"});
  // A refused close never reaches the provider side.
  EXPECT_EQ(c->send("DELETE", "/api/agent/v1/sessions/" + sid, owner_headers()).status, 409);
  EXPECT_EQ(providers.closed.size(), 1u);
  // The harness is a fixture member and outlives this local object, so the API must let go of the
  // pointer before the test body ends.
  api().attach_providers(nullptr);
}

// Which of the two switches builds the agent API, and where its files live:
// the review switch alone keeps them in "agent-review", the shipped switch in
// "agent"; anything but "1" is off.
TEST(AgentEnvironment, EitherSwitchBuildsTheAgentApiAndTheShippedOneNamesItsFolder) {
  // The two variables as the test found them, put back however it ends.
  struct Restored {
    // An empty optional means the variable was not set, which is restored by unsetting it and not
    // by setting an empty string.
    std::map<std::string, std::optional<std::string>> saved;
    Restored() {
      for (const char* name : {"VEXLO_AGENT_ENABLED", "VEXLO_AGENT_REVIEW"}) {
        const char* value = std::getenv(name);
        // The value is copied into a string because the pointer from getenv may not survive the
        // later setenv calls.
        saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
      }
    }
    // Runs on every way out of the test, including the early return of a failed ASSERT in the
    // loop.
    ~Restored() {
      for (const auto& [name, value] : saved) {
        if (value) {
          ::setenv(name.c_str(), value->c_str(), 1);
        } else {
          ::unsetenv(name.c_str());
        }
      }
    }
  } restored;
  struct Case {
    const char* enabled;  // null: unset
    const char* review;
    const char* folder;   // null: no agent API
  } cases[] = {
      {nullptr, nullptr, nullptr}, {nullptr, "1", "agent-review"}, {"1", nullptr, "agent"},
      {"1", "1", "agent"},         {"0", "1", "agent-review"},    {nullptr, "true", nullptr},
      {"yes", "0", nullptr},
  };
  for (const Case& c : cases) {
    // Null and an empty value are kept apart, as they are different states of an environment
    // variable.
    const auto set = [](const char* name, const char* value) {
      if (value == nullptr) {
        ::unsetenv(name);
      } else {
        ::setenv(name, value, 1);
      }
    };
    set("VEXLO_AGENT_ENABLED", c.enabled);
    set("VEXLO_AGENT_REVIEW", c.review);
    const std::string label = std::string(c.enabled ? c.enabled : "unset") + "/" + (c.review ? c.review : "unset");
    HarnessOptions options;
    options.adjust = [](ApplicationParts& parts) {
      // Emptied so that the decision falls to the two variables set above. A value here would
      // settle it without them.
      parts.agent_enabled.reset();
      // The factory is supplied in every case, so a missing agent API can only be the work of the
      // switches.
      parts.agent_api = agent_api_factory([](Application&, AgentOptions& agent) { agent.discovery = nullptr; });
    };
    // Built after the variables are set and destroyed at the end of each round, so the cases do
    // not share an application.
    AppHarness harness(options);
    ASSERT_TRUE(harness.serving()) << label;
    const std::filesystem::path state = harness.app().settings().state_dir;
    EXPECT_EQ(harness.app().agent_api() != nullptr, c.folder != nullptr) << label;
    const ClientResponse opened = harness.client()->post_json(
        "/api/agent/v1/sessions", Json{{"workspace", "research"}}, bearer(std::string(MEMBER_TOKEN)));
    if (c.folder == nullptr) {
      EXPECT_NE(opened.status, 200) << label;
      EXPECT_FALSE(std::filesystem::exists(state / "agent")) << label;
      EXPECT_FALSE(std::filesystem::exists(state / "agent-review")) << label;
      // Must leave the round here: the checks below use the folder's name, and building a path or
      // a string from a null pointer is undefined.
      continue;
    }
    EXPECT_EQ(opened.status, 200) << label << " " << opened.body;
    EXPECT_TRUE(std::filesystem::exists(state / c.folder)) << label;
    // The other folder must be absent as well. With both switches at "1", for example, "agent"
    // exists and "agent-review" does not.
    EXPECT_FALSE(std::filesystem::exists(state / (std::string(c.folder) == "agent" ? "agent-review" : "agent")))
        << label;
  }
}

// The agent's research tool over the application's own research services,
// with a paper market resolver that holds each forward task until the test
// lets it go on, and then fails it with its own reason.
struct HeldMarket {
  // Counts the calls of the resolver, so the test can tell a second run from the leftover state of
  // the first.
  std::atomic<int> entered{0};
  // Stays true once set, so a later start passes through the resolver without being held.
  std::atomic<bool> released{false};
};

// Puts the agent's tool and the owner's research routes on one application, so that what the agent
// starts can be watched over HTTP.
class AgentPaperStart : public AgentRoutes {
 protected:
  void more_parts(ApplicationParts& parts) override {
    // The shared pointer is copied into the callbacks, so the state lives as long as the resolver
    // does and does not depend on the fixture. The resolver is a coroutine that reads it through
    // its closure, and the closure must therefore stay alive while a call is suspended.
    parts.research_api = research_api_factory([held = held](Application&, ResearchServices& services) {
      services.paper.resolver = [held](std::string, std::string, std::string,
                                       std::string) -> asio::awaitable<market::Market> {
        ++held->entered;
        // Waiting on a timer of the current executor suspends this task alone. A blocking sleep
        // here would stop the server loop that the test wants to see still answering.
        asio::steady_timer wait(co_await asio::this_coro::executor);
        // Gives up after 1000 waits of 10 ms, about ten seconds, so a test that fails before the
        // release does not leave the task waiting for ever.
        for (int i = 0; i < 1000 && !held->released; ++i) {
          wait.expires_after(std::chrono::milliseconds(10));
          co_await wait.async_wait(asio::use_awaitable);
        }
        // Throws on both ways out, as no market is ever returned. The text tells them apart, and
        // the test compares it to be sure that the release and not the time limit ended the wait.
        throw InvalidInputError(held->released ? "No such market in this test." : "The market was never let go.");
      };
    });
  }

  // The owner's decision on a call that asked for it.
  Json allow(const Json& session, const ClientResponse& asked) {
    EXPECT_EQ(asked.json().value("status", ""), "permission_required") << asked.body;
    const ClientResponse decided = c->post_json("/api/agent/v1/sessions/" + session["sessionId"].get<std::string>() +
                                                    "/permissions/" + asked.json().value("requestId", ""),
                                                Json{{"allow", true}}, owner_headers());
    EXPECT_EQ(decided.status, 200) << decided.body;
    return decided.json();
  }
  Json paper_view(const std::string& id) { return c->get("/api/research/paper/" + id, owner_headers()).json(); }
  // Tries about a thousand times with 10 ms between, then once more after the last sleep. The
  // sleep blocks only the test's thread; the server goes on meanwhile.
  bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  // Initialized with the object, before SetUp calls more_parts(), which copies it.
  std::shared_ptr<HeldMarket> held = std::make_shared<HeldMarket>();
};

// The approval answers at once with the session starting; its forward task
// waits for its market on the server loop, which goes on serving meanwhile,
// and records the market's refusal when it ends. A second start runs again.
TEST_F(AgentPaperStart, AnApprovedStartLeavesItsForwardTaskOnTheServerLoop) {
  const Json session = open_session();
  // The caller chooses the id, so the later start and the owner's reads can use it without taking
  // it from an answer.
  const std::string id = "00000000-0000-4000-8000-000000000001";
  const Json definition{{"name", "Forward"},
                        {"exchange", "bybit"},
                        {"symbol", "BTCUSDT"},
                        {"bar", "1m"},
                        {"strategy", Json{{"code", agent::testing::CROSS_STRATEGY}}},
                        {"warmupBars", 5}};
  const Json created = allow(session, tool(session, "vexlo_v1_research",
                                           Json{{"action", "paper_create"},
                                                {"id", id},
                                                {"operationId", "00000000-0000-4000-8000-000000000002"},
                                                {"definition", definition}}));
  ASSERT_EQ(created["status"], "approved") << created.dump();
  EXPECT_EQ(created["result"]["status"], "ready");

  const Json start{{"action", "paper_start"}, {"id", id}};
  // This returns while the resolver is still held, which is the point: had the approval waited for
  // the market, the call could not have come back before the release below.
  const Json started = allow(session, tool(session, "vexlo_v1_research", start));
  ASSERT_EQ(started["status"], "approved") << started.dump();
  EXPECT_EQ(started["result"]["id"], id);
  EXPECT_EQ(started["result"]["status"], "starting");
  // The task runs after the approval was answered, so its arrival at the resolver has to be
  // awaited.
  ASSERT_TRUE(eventually([&] { return held->entered == 1; }));
  EXPECT_EQ(paper_view(id)["status"], "starting");

  // The held task sees this at its next 10 ms step and then throws. Before this line the state
  // cannot leave "starting" by a refusal from the market, short of the resolver's own time limit.
  held->released = true;
  ASSERT_TRUE(eventually([&] { return paper_view(id)["status"] == "failed-paused"; })) << paper_view(id).dump();
  EXPECT_EQ(paper_view(id)["error"], "No such market in this test.");

  // The failed session accepts the very same start again; "failed-paused" is not a final state.
  const Json again = allow(session, tool(session, "vexlo_v1_research", start));
  ASSERT_EQ(again["status"], "approved") << again.dump();
  EXPECT_EQ(again["result"]["status"], "starting");
  // Both conditions are needed. The status alone could be that of the first failure, while a count
  // of 2 shows that the second run reached the resolver.
  ASSERT_TRUE(eventually([&] { return held->entered == 2 && paper_view(id)["status"] == "failed-paused"; }))
      << paper_view(id).dump();
}

// With real worker children: compiles and backtests of the agent's own jobs.
class AgentRoutesWithWorkers : public AgentRoutes {
 protected:
  // Runs once, before the first SetUp of this suite, so the worker host is configured before any
  // application is built. The short limits keep the stopping of a child from slowing the tests
  // down.
  static void SetUpTestSuite() {
    worker::configure_worker_host({.executable = VEXLO_WORKER_EXECUTABLE, .grace_seconds = 0.05,
                                   .terminate_seconds = 0.2, .kill_seconds = 0.5, .join_seconds = 1.0});
    worker::resume_workers();
  }

  // The receipt of a tool call, approved by the owner when it asks.
  Json approved(const Json& session, const std::string& name, const Json& arguments) {
    const ClientResponse r = tool(session, name, arguments);
    EXPECT_EQ(r.status, 200) << r.body;
    const Json receipt = r.json();
    if (receipt.value("status", "") != "permission_required") return receipt;
    const ClientResponse decided = c->post_json("/api/agent/v1/sessions/" + session["sessionId"].get<std::string>() +
                                                    "/permissions/" + receipt["requestId"].get<std::string>(),
                                                Json{{"allow", true}}, owner_headers());
    EXPECT_EQ(decided.status, 200) << decided.body;
    return decided.json()["result"];
  }
  // Polls about 3000 times with 20 ms between, so at least a minute before it gives up with a null
  // value. A job that ended in an error or was cancelled is returned too, so the caller has to
  // check for "complete" itself.
  Json finished(const Json& session, const std::string& job_id, HeaderList extra = {}) {
    for (int i = 0; i < 3000; ++i) {
      const Json job = tool(session, "vexlo_v1_job_get", Json{{"jobId", job_id}}, extra).json();
      const std::string status = job.value("status", "");
      if (status == "complete" || status == "error" || status == "cancelled") return job;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "job did not finish";
    return Json();
  }
};

TEST_F(AgentRoutesWithWorkers, CompactReceiptsOnlyForTheExactVersion) {
  const Json session = open_session();
  const Json created = approved(session, "vexlo_v1_script_create", Json{{"name", "s"}, {"code", agent::testing::CROSS_STRATEGY}});
  const Json job = approved(session, "vexlo_v1_compile", Json{{"scriptId", created["scriptId"]}, {"revision", 1}});
  ASSERT_TRUE(job.contains("jobId")) << job.dump();
  const Json full = finished(session, job["jobId"]);
  ASSERT_EQ(full["status"], "complete") << full.dump().substr(0, 2000);
  // The full form, read without the header, is the reference for the compact one below.
  const Json& inspection = full["result"]["inspection"];
  ASSERT_TRUE(inspection.is_object()) << full.dump().substr(0, 2000);
  EXPECT_FALSE(inspection.contains("detailsOmitted"));

  const std::string sid = session["sessionId"];
  // The one accepted value and its near misses: another number, another case, a trailing letter
  // and an empty value. These must all leave the answer in its full form instead of being refused.
  for (const std::string value : {"compact-1", "compact-2", "COMPACT-1", " compact-1x", ""}) {
    const HeaderList negotiated{{"X-Vexlo-Tool-Receipt", value}};
    const Json answer = tool(session, "vexlo_v1_job_get", Json{{"jobId", job["jobId"]}}, negotiated).json();
    const bool compact = value == "compact-1";
    EXPECT_EQ(answer["result"]["inspection"].contains("detailsOmitted"), compact) << value;
    if (compact) {
      // The compact form has at most seven members but keeps the manifest's hash, by which it can
      // still be matched to the full inspection.
      EXPECT_LE(answer["result"]["inspection"].size(), 7u);
      EXPECT_EQ(answer["result"]["inspection"]["manifestSha256"], inspection["manifestSha256"]);
    }
    // The session state follows the same header.
    HeaderList headers = owner_headers();
    headers.insert(headers.end(), negotiated.begin(), negotiated.end());
    const ClientResponse state = c->get("/api/agent/v1/sessions/" + sid, headers);
    ASSERT_EQ(state.status, 200) << state.body.substr(0, 500);
    // Searches the whole text because the inspection sits somewhere inside the session's state.
    EXPECT_EQ(state.body.find("\"detailsOmitted\"") != std::string::npos, compact) << value;
  }
}

TEST_F(AgentRoutesWithWorkers, SavedRunReadsAndTheBusyProfile) {
  const Json session = open_session();
  // The owner's chart as an owner chat hands it to the session: a charted
  // backtest of its snapshot keeps a chart document of the run.
  const Json chart_candles = chart_snapshot(session);
  // The snapshot is named by the digest of its content. Rows and timeframe must be exactly those
  // in the session's chart; the target is not part of the digest.
  const std::string snapshot = agent::digest(Json{{"candles", chart_candles}, {"timeframeMs", 60000}});
  const Json created = approved(session, "vexlo_v1_script_create", Json{{"name", "s"}, {"code", agent::testing::CROSS_STRATEGY}});
  const Json started = approved(session, "vexlo_v1_backtest_start",
                                Json{{"scriptId", created["scriptId"]}, {"revision", 1}, {"snapshotId", snapshot}});
  ASSERT_TRUE(started.contains("jobId")) << started.dump();
  const std::string jid = started["jobId"];
  const Json done = finished(session, jid);
  ASSERT_EQ(done["status"], "complete") << done.dump().substr(0, 2000);
  // The run is read under the job's id and the workspace name that open_session() uses by default.
  const std::string runs = "/api/agent/v1/workspaces/research/runs/" + jid;
  const ClientResponse chart = c->get(runs + "/chart", owner_headers());
  ASSERT_EQ(chart.status, 200) << chart.body.substr(0, 1000);
  // The session's own view of the run, and its display acknowledged with
  // members a backtest chart ignores.
  const std::string jobs = "/api/agent/v1/sessions/" + session["sessionId"].get<std::string>() + "/jobs/" + jid;
  EXPECT_EQ(c->get(jobs + "/chart", owner_headers()).status, 200);
  const ClientResponse shown = c->post_json(
      jobs + "/chart",
      Json{{"success", true}, {"target", "elsewhere"}, {"uiState", Json{{"x", 1}}}, {"error", "ignored"}},
      owner_headers());
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(shown.json()["status"], "applied") << shown.body;
  // The target is the one chart_snapshot() put into the session, not the "elsewhere" sent along,
  // and the ignored error did not turn the success into a failure.
  EXPECT_EQ(shown.json()["target"], R"(["research",0,"bybit","ETHUSDT","1m","spot"])") << shown.body;
  // Another workspace name of the same owner has no such run.
  EXPECT_EQ(c->get("/api/agent/v1/workspaces/other/runs/" + jid + "/chart", owner_headers()).status, 409);

  // Text, a fraction and an empty value are all refused. An empty offset in particular is not read
  // as zero or as absent.
  for (const std::string query : {"?offset=x", "?offset=1.5", "?limit=ten", "?offset="}) {
    const ClientResponse r = c->get(runs + "/visual" + query, owner_headers());
    EXPECT_EQ(r.status, 422) << query << " " << r.body;
    EXPECT_EQ(c->get(runs + "/inspection" + query, owner_headers()).status, 422) << query;
  }
  // A page request the pager refuses is a 409 with its own text.
  const ClientResponse bad_identity = c->get(runs + "/inspection?identity=nope", owner_headers());
  EXPECT_EQ(bad_identity.status, 409) << bad_identity.body;
  EXPECT_FALSE(bad_identity.detail().empty());

  // The recorded identity of the run.
  const Json document = chart.json();
  // Stays empty if the document has no such reference, and the check on the length then stops the
  // test before it sends a useless identity.
  std::string identity;
  if (document.contains("inspectionRef") && document["inspectionRef"].is_object()) {
    identity = document["inspectionRef"].value("identity", "");
  }
  ASSERT_EQ(identity.size(), 64u) << chart.body.substr(0, 2000);
  // Well formed but not this run's identity, hence a conflict (409). The "A" below does not even
  // have the form and is a bad body (422).
  const ClientResponse changed = c->post_json(runs + "/profile", Json{{"identity", std::string(64, 'a')}},
                                              owner_headers());
  EXPECT_EQ(changed.status, 409) << changed.body;
  EXPECT_EQ(c->post_json(runs + "/profile", Json{{"identity", "A"}}, owner_headers()).status, 422);

  // Two inline evaluations hold both slots.
  auto& evaluations = harness->app().inline_evaluations();
  // The slots are taken directly from the application's own evaluator and stay taken as long as
  // these two handles live, so the busy answer does not depend on timing.
  auto first = evaluations.admit(Json::object());
  auto second = evaluations.admit(Json::object());
  ASSERT_TRUE(first && second);
  // The identity is the right one here, so nothing but the occupied slots can cause the refusal.
  const ClientResponse busy = c->post_json(runs + "/profile", Json{{"identity", identity}}, owner_headers());
  EXPECT_EQ(busy.status, 429) << busy.body;
  EXPECT_EQ(busy.detail(), "Local evaluator is busy; try again shortly.");
  // Both slots must be given back before the last request, which repeats the refused one unchanged
  // and now succeeds.
  first.reset();
  second.reset();
  const ClientResponse profiled = c->post_json(runs + "/profile", Json{{"identity", identity}}, owner_headers());
  EXPECT_EQ(profiled.status, 200) << profiled.body.substr(0, 1000);
}

}  // namespace
}  // namespace vexlo::http::testing
