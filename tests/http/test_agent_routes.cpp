// The agent routes over the served HTTP application on loopback, with the
// real action service on a SQLite file in the harness's folder and a clock
// the test moves: the tools route admitted by the session capability alone,
// the owner routes by the owner's token, the strict bodies and their budget,
// the approval road of a mutation, and the close of an expired session.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "agent/action_service.h"
#include "agent/catalogue.h"
#include "app_fixture.h"
#include "auth/auth.h"
#include "common/errors.h"
#include "http/routes/agent_routes.h"

namespace vexlo::http::testing {
namespace {

class MovedClock final : public agent::AgentClock {
 public:
  double monotonic() override { return now.load(); }
  double wall() override { return 1767225600.0 + now.load(); }
  std::atomic<double> now{1000};
};

const std::string SCRIPT = "script(name='Agent Route', kind=strategy, version=2)\nbar:\nx = close\n";

class AgentRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    HarnessOptions options;
    options.adjust = [this](ApplicationParts& parts) {
      parts.agent_enabled = true;
      parts.agent_api = agent_api_factory([this](Application&, AgentOptions& agent) {
        agent.service.clock = clock;
        agent.discovery = nullptr;
      });
    };
    harness = std::make_unique<AppHarness>(options);
    ASSERT_TRUE(harness->serving());
    c = harness->client();
  }

  AgentAPI& api() { return dynamic_cast<AgentAPI&>(*harness->app().agent_api()); }
  HeaderList owner_headers() const { return bearer(std::string(MEMBER_TOKEN)); }

  Json open_session(const std::string& workspace = "research") {
    const ClientResponse r = c->post_json("/api/agent/v1/sessions", Json{{"workspace", workspace}}, owner_headers());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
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
    harness->link().authorize("other-owner-token");
    ClientResponse r = c->send(method, target, bearer("other-owner-token"), body);
    harness->link().authorize(MEMBER_TOKEN);
    return r;
  }
  std::size_t session_count() {
    std::lock_guard guard(api().service().lock());
    return api().service().sessions.size();
  }

  std::shared_ptr<MovedClock> clock = std::make_shared<MovedClock>();
  std::unique_ptr<AppHarness> harness;
  std::unique_ptr<TestClient> c;
};

TEST_F(AgentRoutes, StatusAndDiscoveryWithoutProviderRoutes) {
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
  const Json call{{"name", "vexlo_v1_scripts_list"}, {"arguments", Json::object()}};

  struct Case {
    std::string session;
    HeaderList headers;
    std::string detail;
    Json code;
  };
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
      const ClientResponse r = c->send(k.method, k.target, headers, std::string("{}"));
      EXPECT_EQ(r.status, 401) << k.target << " " << r.body;
      EXPECT_EQ(r.detail(), "Authentication required") << k.target;
    }
  }
  EXPECT_EQ(session_count(), 1u);

  // A route that still finds no token answers with its own text.
  RequestHead head;
  head.method = "GET";
  head.path = "/api/agent/v1/sessions/" + sid;
  Request bare(head);
  bare.scope().set(auth::OWNER_SCOPE_KEY, "someone");
  try {
    (void)owner(bare);
    ADD_FAILURE() << "owner() accepted a request without a token";
  } catch (const UnauthorizedError& e) {
    EXPECT_EQ(std::string(e.what()), OWNER_AUTHENTICATION_REQUIRED);
  }
  head.headers.emplace_back("X-Backtester-Token", "  tok  ");
  Request with_token(head);
  EXPECT_EQ(owner(with_token), auth::token_digest("tok"));
}

TEST_F(AgentRoutes, DotSegmentsAndEncodedSlashesUnderTheToolsPrefixReachNoOwnerRoute) {
  const Json session = open_session();
  const std::string sid = session["sessionId"];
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
      const ClientResponse r = c->send(method, target, {}, std::string(R"({"workspace":"x"})"));
      // At most the front-end's page (the catch-all of GET), never an agent route.
      if (r.status == 200) {
        EXPECT_EQ(method, "GET") << target;
        EXPECT_EQ(r.header("content-type").value_or("").rfind("text/html", 0), 0u) << target;
      }
      EXPECT_NE(r.status, 401) << method << " " << target << " " << r.body;
      EXPECT_EQ(r.body.find("\"tools\""), std::string::npos) << target;
      EXPECT_EQ(r.body.find("capability"), std::string::npos) << target;
    }
  }
  EXPECT_EQ(session_count(), 1u);
}

TEST_F(AgentRoutes, StrictBodiesAndTheirBudget) {
  const Json session = open_session();
  const std::string target = "/api/agent/v1/tools/" + session["sessionId"].get<std::string>();
  const HeaderList capability{{"X-Vexlo-Agent-Capability", session["capability"].get<std::string>()}};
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
    EXPECT_EQ(r.detail().rfind("Invalid local command: ", 0), 0u) << text << " " << r.body;
  }
  // Absent arguments are an empty object.
  const ClientResponse bare = c->send("POST", target, capability, std::string(R"({"name": "vexlo_v1_scripts_list"})"));
  EXPECT_EQ(bare.status, 200) << bare.body;

  // One byte over the budget.
  std::string big = R"({"name": "vexlo_v1_scripts_list", "arguments": {"pad": ")";
  const std::string tail = "\"}}";
  big += std::string(2'097'153 - big.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(big.size(), 2'097'153u);
  const ClientResponse large = c->send("POST", target, capability, big);
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(large.detail(), "Local command exceeds the 2 MiB budget; import bulk contexts separately.");

  // The owner bodies are as strict.
  struct Case {
    std::string target;
    std::string body;
  };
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
  const Json refused[] = {
      Json{{"scriptId", "not-hex"}},
      Json{{"scriptId", std::string(32, 'a')}, {"revision", "1"}},
      Json{{"scriptId", std::string(32, 'a')}, {"unknown", true}},
  };
  for (const Json& arguments : refused) {
    const ClientResponse r = tool(session, "vexlo_v1_script_read", arguments);
    EXPECT_EQ(r.status, 422) << arguments.dump() << " " << r.body;
    EXPECT_EQ(r.json(), (Json{{"detail", "Invalid versioned action arguments"}})) << r.body;
  }
  // A tool outside the catalogue is the service's refusal.
  const ClientResponse unknown = tool(session, "vexlo_v1_nothing", Json::object());
  EXPECT_EQ(unknown.status, 409) << unknown.body;
  EXPECT_TRUE(unknown.json().contains("code")) << unknown.body;
}

TEST_F(AgentRoutes, AMutationWaitsForTheOwnersDecision) {
  const Json session = open_session();
  const std::string sid = session["sessionId"];
  const ClientResponse asked = tool(session, "vexlo_v1_script_create", Json{{"name", "s"}, {"code", SCRIPT}});
  ASSERT_EQ(asked.status, 200) << asked.body;
  ASSERT_EQ(asked.json()["status"], "permission_required") << asked.body;
  const std::string pid = asked.json()["requestId"];
  const std::string decide = "/api/agent/v1/sessions/" + sid + "/permissions/" + pid;

  // Another owner's token cannot decide it.
  const ClientResponse foreign = as_other_owner("POST", decide, std::string(R"({"allow": true})"));
  EXPECT_EQ(foreign.status, 409) << foreign.body;

  const ClientResponse approved = c->post_json(decide, Json{{"allow", true}}, owner_headers());
  ASSERT_EQ(approved.status, 200) << approved.body;
  const Json record = approved.json();
  EXPECT_EQ(record["status"], "approved") << approved.body;
  EXPECT_EQ(record["tool"], "vexlo_v1_script_create");
  EXPECT_FALSE(record.contains("expires"));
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
  EXPECT_EQ(tool(session, "vexlo_v1_scripts_list", Json::object()).json()["scripts"].size(), 1u);
}

TEST_F(AgentRoutes, AnExpiredSessionCanOnlyBeClosedByItsOwner) {
  const Json session = open_session();
  const std::string sid = session["sessionId"];
  clock->now = clock->now + agent::SESSION_SECONDS + 1;

  const ClientResponse call = tool(session, "vexlo_v1_scripts_list", Json::object());
  EXPECT_EQ(call.status, 409);
  EXPECT_EQ(call.json(), (Json{{"detail", "Session expired or unavailable"}, {"code", "session_unavailable"}}));
  const ClientResponse decide = c->post_json("/api/agent/v1/sessions/" + sid + "/permissions/" + std::string(32, 'c'),
                                             Json{{"allow", true}}, owner_headers());
  EXPECT_EQ(decide.status, 409);
  EXPECT_EQ(decide.json()["detail"], "Session expired or unavailable");

  // Another owner may not close it; its owner may.
  const ClientResponse foreign = as_other_owner("DELETE", "/api/agent/v1/sessions/" + sid);
  EXPECT_EQ(foreign.status, 409) << foreign.body;
  const ClientResponse closed = c->send("DELETE", "/api/agent/v1/sessions/" + sid, owner_headers());
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(closed.json(), (Json{{"closed", true}}));
  EXPECT_EQ(session_count(), 0u);
  const ClientResponse gone = c->send("DELETE", "/api/agent/v1/sessions/" + sid, owner_headers());
  EXPECT_EQ(gone.status, 409);
  EXPECT_EQ(gone.json()["code"], "session_unavailable");
}

}  // namespace
}  // namespace vexlo::http::testing
