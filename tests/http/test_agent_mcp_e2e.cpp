// End to end: a running `vexlo --headless` on a temporary data root, an
// action session its owner created over HTTP, and a stand-in MCP client of
// our own that starts `vexlo --agent-mcp` against them over pipes. The client
// lists the tools, begins a workflow, creates a script, compiles it and runs
// a backtest on supplied candles, the owner approving each request through
// the owner route, and reads the workflow with its latest run and metrics.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../agent/cross_fixture.h"
#include "agent/tools/catalogue.h"
#include "app_fixture.h"
#include "common/json.h"
#include "headless_server.h"
#include "mcp_client.h"

namespace vexlo::http::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* AGENT_MCP_E2E_OWNER_TOKEN = "owner-token-for-the-agent-e2e-0123456789";
constexpr std::int64_t MINUTE = agent::testing::CROSS_MINUTE;
constexpr const char* CODE = agent::testing::CROSS_STRATEGY;
using agent::testing::cross_candles;
#ifdef VEXLO_EXECUTABLE
// A linked profile served by `vexlo --headless`, an action session its owner
// opened, and the stand-in client initialized on that session. `run` calls a
// tool and, when it asks the owner first, approves it through the owner route.
class AgentMcpEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path root = scratch_.path() / "profile";
    link_profile(root, AGENT_MCP_E2E_OWNER_TOKEN);
    server_.emplace(root, scratch_.path() / "server.out");
    const std::optional<int> port = server_->port();
    ASSERT_TRUE(port.has_value()) << server_->output();
    owner_.emplace(static_cast<std::uint16_t>(*port));

    const ClientResponse opened = owner_->post_json("/api/agent/v1/sessions", Json{{"workspace", "research"}}, token_);
    ASSERT_EQ(opened.status, 200) << opened.body << "\n" << server_->output();
    sid_ = opened.json()["sessionId"];
    capability_ = opened.json()["capability"];

    client_.emplace(std::map<std::string, std::string>{{"VEXLO_AGENT_URL", "http://127.0.0.1:" + std::to_string(*port)},
                                                       {"VEXLO_AGENT_SESSION", sid_},
                                                       {"VEXLO_AGENT_CAPABILITY", capability_}});
    const Json hello = client_->request("initialize", Json::object());
    EXPECT_EQ(hello["result"]["serverInfo"]["name"], "vexlo-research-actions");
    client_->send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  }

  // The permission record of a call that asked the owner first, once the
  // owner allowed it.
  Json approve(const std::string& name, const Json& receipt) {
    EXPECT_EQ(receipt.value("status", ""), "permission_required") << receipt.dump();
    const ClientResponse decided = owner_->post_json(
        "/api/agent/v1/sessions/" + sid_ + "/permissions/" + receipt.value("requestId", ""), Json{{"allow", true}},
        token_);
    EXPECT_EQ(decided.status, 200) << decided.body;
    approved_tools_.push_back(name);
    return decided.json();
  }
  // The receipt of a call, or the result of the owner's approval of it.
  Json run(const std::string& name, const Json& arguments) {
    const Json receipt = client_->call(name, arguments);
    if (receipt.value("status", "") != "permission_required") return receipt;
    const Json record = approve(name, receipt);
    EXPECT_EQ(record["status"], "approved") << record.dump();
    return record["result"];
  }

  TempDir scratch_;
  std::optional<HeadlessServer> server_;
  std::optional<TestClient> owner_;
  std::optional<McpClient> client_;
  const HeaderList token_ = bearer(AGENT_MCP_E2E_OWNER_TOKEN);
  std::string sid_;
  std::string capability_;
  std::vector<std::string> approved_tools_;
};

TEST_F(AgentMcpEndToEnd, AnOutsideClientRunsAWorkflowThroughTheOwnersSession) {
  McpClient& client = *client_;
  const Json listed = client.request("tools/list", Json::object());
  ASSERT_EQ(listed["result"]["tools"].size(), agent::TOOL_COUNT) << listed.dump();
  const auto finished = [&](const std::string& job_id) -> Json {
    for (int i = 0; i < 3000; ++i) {
      const Json job = client.call("vexlo_v1_job_get", Json{{"jobId", job_id}});
      const std::string status = job.value("status", "");
      if (status == "complete" || status == "error" || status == "cancelled") return job;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "job " << job_id << " did not finish";
    return Json();
  };

  const Json begun = run("vexlo_v1_workflow", Json{{"action", "begin"}, {"operationId", "goal-1"},
                                                   {"goal", "Backtest an EMA cross on the supplied candles"}});
  ASSERT_TRUE(begun.contains("workflowId")) << begun.dump();
  const std::string workflow = begun["workflowId"];

  const Json created = run("vexlo_v1_script_create", Json{{"name", "Cross"}, {"code", CODE}, {"operationId", "create-1"}});
  ASSERT_TRUE(created.contains("scriptId")) << created.dump();
  const std::string script = created["scriptId"];

  const Json compile = run("vexlo_v1_compile", Json{{"scriptId", script}, {"revision", 1}, {"operationId", "compile-1"}});
  ASSERT_TRUE(compile.contains("jobId")) << compile.dump();
  const Json compiled = finished(compile["jobId"]);
  ASSERT_EQ(compiled["status"], "complete") << compiled.dump();

  const Json started = run("vexlo_v1_backtest_start", Json{{"scriptId", script},
                                                           {"revision", 1},
                                                           {"candles", cross_candles(300)},
                                                           {"timeframeMs", MINUTE},
                                                           {"operationId", "backtest-1"}});
  ASSERT_TRUE(started.contains("jobId")) << started.dump();
  const std::string run_id = started["jobId"];
  const Json backtest = finished(run_id);
  ASSERT_EQ(backtest["status"], "complete") << backtest.dump();
  // The facade hands the agent counts, not the per-trade series.
  EXPECT_TRUE(backtest["result"]["result"].contains("seriesSummary")) << backtest.dump().substr(0, 2000);

  EXPECT_NE(std::find(approved_tools_.begin(), approved_tools_.end(), "vexlo_v1_script_create"), approved_tools_.end());
  EXPECT_NE(std::find(approved_tools_.begin(), approved_tools_.end(), "vexlo_v1_backtest_start"), approved_tools_.end());

  const Json read = client.call("vexlo_v1_workflow", Json{{"action", "read"}, {"workflowId", workflow}});
  EXPECT_EQ(read["latestRunId"], run_id) << read.dump();
  ASSERT_TRUE(read["outcome"].is_object()) << read.dump();
  EXPECT_EQ(read["outcome"]["jobId"], run_id);
  ASSERT_TRUE(read["outcome"]["metrics"].is_object()) << read.dump();
  EXPECT_FALSE(read["outcome"]["metrics"].empty());

  // The facade's capability never opens an owner route.
  const ClientResponse refused =
      owner_->get("/api/agent/v1/sessions/" + sid_, {{"X-Vexlo-Agent-Capability", capability_}});
  EXPECT_EQ(refused.status, 401);
  const ClientResponse closed = owner_->send("DELETE", "/api/agent/v1/sessions/" + sid_, token_);
  EXPECT_EQ(closed.status, 200) << closed.body;
}

// An approved paper start through the facade: the read view says the session
// is starting, and its forward task runs on in the server after the approval
// has answered. Without a reachable public market it ends "failed-paused"
// with the reason; where one is reachable the agent's pause ends it. A second
// start of the same session runs again.
TEST_F(AgentMcpEndToEnd, AnApprovedPaperStartRunsTheSessionInTheServer) {
  const std::string id = "00000000-0000-4000-8000-000000000011";
  const Json definition{{"name", "Forward"},
                        {"exchange", "bybit"},
                        {"symbol", "BTCUSDT"},
                        {"bar", "1m"},
                        {"strategy", Json{{"code", CODE}}},
                        {"warmupBars", 5}};
  const Json created = run("vexlo_v1_research", Json{{"action", "paper_create"},
                                                     {"id", id},
                                                     {"operationId", "00000000-0000-4000-8000-000000000012"},
                                                     {"definition", definition}});
  ASSERT_EQ(created["status"], "ready") << created.dump();

  const auto view = [&] { return owner_->get("/api/research/paper/" + id, token_).json(); };
  const auto settled = [&](const std::function<bool(const Json&)>& done) {
    Json seen = view();
    for (int i = 0; i < 600 && !done(seen); ++i) {
      std::this_thread::sleep_for(50ms);
      seen = view();
    }
    return seen;
  };
  for (int round = 1; round <= 2; ++round) {
    const Json started = run("vexlo_v1_research", Json{{"action", "paper_start"}, {"id", id}});
    EXPECT_EQ(started["id"], id) << started.dump();
    EXPECT_EQ(started["status"], "starting") << started.dump();
    Json seen = settled([](const Json& v) { return v["status"] != "starting"; });
    if (seen["status"] != "failed-paused") {
      const Json paused = run("vexlo_v1_research", Json{{"action", "paper_pause"}, {"id", id}});
      EXPECT_TRUE(paused["status"] == "pausing" || paused["status"] == "paused") << paused.dump();
      seen = settled([](const Json& v) { return v["status"] == "paused" || v["status"] == "failed-paused"; });
    }
    EXPECT_TRUE(seen["status"] == "failed-paused" || seen["status"] == "paused") << round << " " << seen.dump();
    if (seen["status"] == "failed-paused") {
      EXPECT_TRUE(seen["error"].is_string()) << seen.dump();
    }
  }
}

// Whether every integer argument lies within the bounds the listed schema
// gives its property, as an agent checks before it calls.
bool within_listed_bounds(const Json& schema, const Json& arguments) {
  for (auto it = arguments.begin(); it != arguments.end(); ++it) {
    if (!it->is_number_integer()) continue;
    Json property = schema["properties"][it.key()];
    if (property.contains("anyOf")) property = property["anyOf"][0];
    const std::int64_t value = it->get<std::int64_t>();
    if (property.contains("minimum") && value < property["minimum"].get<std::int64_t>()) return false;
    if (property.contains("maximum") && value > property["maximum"].get<std::int64_t>()) return false;
  }
  return true;
}

// The listed revision bound is the 64-bit maximum, so that an alert change
// with any revision an agent may hold passes its own schema check and reaches
// the store, which refuses a stale revision for what it is.
TEST_F(AgentMcpEndToEnd, AlertChangesTakeEveryRevisionTheListedSchemaAdmits) {
  const Json listed = client_->request("tools/list", Json::object());
  Json schema;
  for (const Json& tool : listed["result"]["tools"]) {
    if (tool["name"] == "vexlo_v1_alerts") schema = tool["inputSchema"];
  }
  ASSERT_TRUE(schema.is_object()) << listed.dump();
  EXPECT_EQ(write_json(schema["properties"]["expectedRevision"]["anyOf"][0]),
            R"({"type":"integer","minimum":1,"maximum":9223372036854775807})");

  const std::string id = "00000000-0000-4000-8000-000000000001";
  const Json code = Json{{"code", "script(name='Alert Test', version=2, overlay=true)\nbar:\nalert up = close > 100\n"},
                         {"inputs", Json::object()},
                         {"libraries", Json::object()},
                         {"streamContextRefs", Json::object()}};
  const Json definition{{"name", "Breakout"}, {"exchange", "bybit"}, {"symbol", "BTCUSDT"},
                        {"bar", "1H"},        {"strategy", code},    {"condition", "up"}};
  const Json created = run("vexlo_v1_alerts", Json{{"action", "create"},
                                                   {"id", id},
                                                   {"operationId", "00000000-0000-4000-8000-000000000002"},
                                                   {"definition", definition}});
  ASSERT_EQ(created["revision"], 1) << created.dump();

  const auto renamed = [&](std::int64_t revision, const char* operation) {
    const Json arguments{{"action", "update"},
                         {"id", id},
                         {"operationId", operation},
                         {"expectedRevision", revision},
                         {"patch", {{"name", "Renamed"}}}};
    EXPECT_TRUE(within_listed_bounds(schema, arguments)) << arguments.dump();
    return approve("vexlo_v1_alerts", client_->call("vexlo_v1_alerts", arguments));
  };
  const Json stale = renamed(std::numeric_limits<std::int64_t>::max(), "00000000-0000-4000-8000-000000000003");
  EXPECT_EQ(stale["status"], "failed") << stale.dump();
  EXPECT_EQ(stale["error"], "Alert revision changed; inspect the current definition before editing.");
  const Json current = renamed(1, "00000000-0000-4000-8000-000000000004");
  EXPECT_EQ(current["status"], "approved") << current.dump();
  EXPECT_EQ(current["result"]["revision"], 2) << current.dump();
}

// The guides the standing prompt sends an agent to, as the running server's
// reference tool returns them to an outside client.
TEST_F(AgentMcpEndToEnd, TheReferenceToolReturnsEveryGuideThePromptNames) {
  for (const char* id : {"pine-recoding-workflow", "task-create-indicator", "task-convert-pine", "task-other-timeframe",
                         "task-manage-orders", "task-inspect-signals", "task-robust-research", "chart-panels",
                         "cookbook-labels", "cookbook-regimes", "cookbook-objects", "cookbook-panels"}) {
    const Json reply = client_->call("vexlo_v1_oxle_reference", Json{{"query", id}, {"limit", 1}});
    ASSERT_FALSE(reply["entries"].empty()) << id << " " << reply.dump().substr(0, 500);
    EXPECT_EQ(reply["entries"][0]["id"], id);
    EXPECT_FALSE(reply["entries"][0]["body"].empty()) << id;
  }
}

#endif

}  // namespace
}  // namespace vexlo::http::testing
