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
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../agent/cross_fixture.h"
#include "agent/catalogue.h"
#include "app_fixture.h"
#include "auth/auth.h"
#include "common/json.h"
#include "foundation/server/state_db.h"
#include "headless_server.h"
#include "http/auth_layer.h"

namespace vexlo::http::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* OWNER_TOKEN = "owner-token-for-the-agent-e2e-0123456789";
constexpr std::int64_t MINUTE = agent::testing::CROSS_MINUTE;
constexpr const char* CODE = agent::testing::CROSS_STRATEGY;
using agent::testing::cross_candles;
// The stand-in MCP client: `vexlo --agent-mcp` with pipes on its standard streams.
class McpClient {
 public:
  explicit McpClient(const std::map<std::string, std::string>& env) {
    std::signal(SIGPIPE, SIG_IGN);
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("no pipes");
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_ = spawn({VEXLO_EXECUTABLE, "--agent-mcp"}, child_environment(env), input[0], output[1], null);
    ::close(null);
    ::close(input[0]);
    ::close(output[1]);
    in_ = input[1];
    out_ = output[0];
  }
  ~McpClient() {
    if (in_ >= 0) ::close(in_);
    for (int i = 0; i < 250; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  void send(const Json& message) {
    const std::string line = write_json(message) + "\n";
    std::string_view bytes = line;
    while (!bytes.empty()) {
      const ssize_t written = ::write(in_, bytes.data(), bytes.size());
      if (written <= 0) throw std::runtime_error("the facade stopped reading");
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
  }
  Json reply() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        const std::string text = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        for (unsigned char ch : text) EXPECT_LT(ch, 0x80) << "non-ASCII output";
        return parse_json(text);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("no reply from the facade");
      pollfd entry{out_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) throw std::runtime_error("no reply from the facade");
      char chunk[65536];
      const ssize_t got = ::read(out_, chunk, sizeof chunk);
      if (got <= 0) throw std::runtime_error("the facade ended");
      pending_.append(chunk, static_cast<std::size_t>(got));
    }
  }
  Json request(const std::string& method, Json params) {
    const int id = ++next_id_;
    send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    Json answer = reply();
    EXPECT_EQ(answer["id"], id) << answer.dump();
    return answer;
  }
  // The receipt of a tool call; fails the test on an error result.
  Json call(const std::string& name, const Json& arguments) {
    const Json answer = request("tools/call", Json{{"name", name}, {"arguments", arguments}});
    const Json& result = answer["result"];
    EXPECT_EQ(result["isError"], false) << name << " " << answer.dump();
    return parse_json(result["content"][0]["text"].get<std::string>());
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
  int next_id_ = 0;
};

#ifdef VEXLO_EXECUTABLE
TEST(AgentMcpEndToEnd, AnOutsideClientRunsAWorkflowThroughTheOwnersSession) {
  TempDir scratch;
  const fs::path root = scratch.path() / "profile";
  {
    // The profile is linked and the owner's token authorized, as after a sign-in.
    fs::create_directories(root / "state");
    fs::permissions(root / "state", fs::perms::owner_all, fs::perm_options::replace);
    foundation::RuntimeSettings settings = server_settings(root);
    foundation::StateDB db(settings);
    db.set_meta(std::string(LINK_META_KEY), Json{{"nodeId", "node-1"}});
    db.set_meta(std::string(AUTHORIZED_TOKEN_HASH_META_KEY), auth::token_digest(std::string(OWNER_TOKEN)));
  }
  HeadlessServer server(root, scratch.path() / "server.out");
  const std::optional<int> port = server.port();
  ASSERT_TRUE(port.has_value()) << server.output();
  TestClient owner(static_cast<std::uint16_t>(*port));
  const HeaderList token = bearer(OWNER_TOKEN);

  const ClientResponse opened = owner.post_json("/api/agent/v1/sessions", Json{{"workspace", "research"}}, token);
  ASSERT_EQ(opened.status, 200) << opened.body << "\n" << server.output();
  const std::string sid = opened.json()["sessionId"];
  const std::string capability = opened.json()["capability"];

  McpClient client({{"VEXLO_AGENT_URL", "http://127.0.0.1:" + std::to_string(*port)},
                    {"VEXLO_AGENT_SESSION", sid},
                    {"VEXLO_AGENT_CAPABILITY", capability}});
  const Json hello = client.request("initialize", Json::object());
  EXPECT_EQ(hello["result"]["serverInfo"]["name"], "vexlo-research-actions");
  client.send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  const Json listed = client.request("tools/list", Json::object());
  ASSERT_EQ(listed["result"]["tools"].size(), agent::TOOL_COUNT) << listed.dump();

  // A call that asks the owner first: the owner approves it and the receipt is
  // the permission's result.
  std::vector<std::string> approved_tools;
  const auto run = [&](const std::string& name, const Json& arguments) -> Json {
    const Json receipt = client.call(name, arguments);
    if (receipt.value("status", "") != "permission_required") return receipt;
    const ClientResponse decided = owner.post_json(
        "/api/agent/v1/sessions/" + sid + "/permissions/" + receipt["requestId"].get<std::string>(),
        Json{{"allow", true}}, token);
    EXPECT_EQ(decided.status, 200) << decided.body;
    const Json record = decided.json();
    EXPECT_EQ(record["status"], "approved") << decided.body;
    approved_tools.push_back(name);
    return record["result"];
  };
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

  EXPECT_NE(std::find(approved_tools.begin(), approved_tools.end(), "vexlo_v1_script_create"), approved_tools.end());
  EXPECT_NE(std::find(approved_tools.begin(), approved_tools.end(), "vexlo_v1_backtest_start"), approved_tools.end());

  const Json read = client.call("vexlo_v1_workflow", Json{{"action", "read"}, {"workflowId", workflow}});
  EXPECT_EQ(read["latestRunId"], run_id) << read.dump();
  ASSERT_TRUE(read["outcome"].is_object()) << read.dump();
  EXPECT_EQ(read["outcome"]["jobId"], run_id);
  ASSERT_TRUE(read["outcome"]["metrics"].is_object()) << read.dump();
  EXPECT_FALSE(read["outcome"]["metrics"].empty());

  // The facade's capability never opens an owner route.
  const ClientResponse refused =
      owner.get("/api/agent/v1/sessions/" + sid, {{"X-Vexlo-Agent-Capability", capability}});
  EXPECT_EQ(refused.status, 401);
  const ClientResponse closed = owner.send("DELETE", "/api/agent/v1/sessions/" + sid, token);
  EXPECT_EQ(closed.status, 200) << closed.body;
}

#endif

}  // namespace
}  // namespace vexlo::http::testing
