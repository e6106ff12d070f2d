// docs/agent-mcp.md followed as written: its grant request against a running
// `vexlo --headless`, then its client configuration started as an MCP client
// starts it (command, arguments, the three variables), the documented values
// put in. The facade lists the tools and reaches the server with the grant;
// with a wrong capability the call gets the documented fixed text.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/mcp/mcp.h"
#include "agent/tools/catalogue.h"
#include "app_fixture.h"
#include "common/json.h"
#include "headless_server.h"
#include "mcp_client.h"

namespace vexlo::http::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* AGENT_MCP_DOC_OWNER_TOKEN = "owner-token-for-the-agent-doc-0123456789";

std::string doc_text() { return read_text(fs::path(VEXLO_WEB_DIR).parent_path() / "docs" / "agent-mcp.md"); }

// The fenced block after an HTML comment marker.
std::string block_after(const std::string& text, const std::string& marker) {
  const std::size_t at = text.find("<!-- " + marker + " -->");
  if (at == std::string::npos) return {};
  const std::size_t fence = text.find("```", at);
  const std::size_t begin = text.find('\n', fence);
  const std::size_t end = text.find("\n```", begin);
  if (fence == std::string::npos || begin == std::string::npos || end == std::string::npos) return {};
  return text.substr(begin + 1, end - begin);
}

struct Grant {
  std::string path;
  Json body;
};

constexpr std::string_view LOOPBACK_BASE = "http://127.0.0.1:";

// "http://127.0.0.1:<digits>", and the rest of the text after it.
std::optional<std::string> after_loopback_base(std::string_view text) {
  if (!text.starts_with(LOOPBACK_BASE)) return std::nullopt;
  text.remove_prefix(LOOPBACK_BASE.size());
  const std::size_t digits = text.find_first_not_of("0123456789");
  if (digits == 0) return std::nullopt;
  return std::string(digits == std::string_view::npos ? std::string_view() : text.substr(digits));
}

// The path and body of the block's `curl -s -X POST <base><path> ... -d '<body>'`.
std::optional<Grant> documented_grant(const std::string& block) {
  const std::size_t post = block.find("-X POST ");
  const std::size_t data = block.find("-d '");
  if (post == std::string::npos || data == std::string::npos) return std::nullopt;
  const std::size_t url = post + 8;
  const std::string target = block.substr(url, block.find_first_of(" \\\n", url) - url);
  const std::optional<std::string> path = after_loopback_base(target);
  const std::size_t body_end = block.find('\'', data + 4);
  if (!path || !path->starts_with("/") || body_end == std::string::npos) return std::nullopt;
  return Grant{*path, parse_json(block.substr(data + 4, body_end - data - 4))};
}

#ifdef VEXLO_EXECUTABLE
TEST(AgentMcpDocument, TheDocumentedGrantAndClientConfigurationReachTheServer) {
  const std::string doc = doc_text();
  ASSERT_FALSE(doc.empty()) << "docs/agent-mcp.md not found";
  // The text the document explains is the facade's own.
  EXPECT_NE(doc.find(std::string(agent::mcp::REJECTED_TEXT)), std::string::npos);

  const std::optional<Grant> grant = documented_grant(block_after(doc, "grant-request"));
  ASSERT_TRUE(grant.has_value()) << "no grant request in the document";
  const Json config = parse_json(block_after(doc, "client-configuration"));
  ASSERT_TRUE(config["mcpServers"].is_object() && config["mcpServers"].size() == 1) << config.dump();
  const Json entry = config["mcpServers"].begin().value();

  TempDir scratch;
  const fs::path root = scratch.path() / "profile";
  link_profile(root, AGENT_MCP_DOC_OWNER_TOKEN);
  HeadlessServer server(root, scratch.path() / "server.out");
  const std::optional<int> port = server.port();
  ASSERT_TRUE(port.has_value()) << server.output();

  TestClient owner(static_cast<std::uint16_t>(*port));
  const ClientResponse opened = owner.post_json(grant->path, grant->body, bearer(AGENT_MCP_DOC_OWNER_TOKEN));
  ASSERT_EQ(opened.status, 200) << opened.body << "\n" << server.output();
  const Json answer = opened.json();
  for (const char* key : {"sessionId", "capability", "expiresIn"}) EXPECT_TRUE(answer.contains(key)) << answer.dump();

  // The entry as an MCP client reads it: the executable's path is the
  // reader's own; the URL keeps its form with the test server's port; the two
  // placeholders take the grant's values.
  const std::string command = entry["command"].get<std::string>();
  EXPECT_TRUE(command.ends_with("/vexlo")) << command;
  std::vector<std::string> argv{VEXLO_EXECUTABLE};
  for (const Json& arg : entry["args"]) argv.push_back(arg.get<std::string>());
  EXPECT_EQ(argv, (std::vector<std::string>{VEXLO_EXECUTABLE, "--agent-mcp"}));

  std::set<std::string> names;
  std::map<std::string, std::string> env;
  for (auto it = entry["env"].begin(); it != entry["env"].end(); ++it) {
    names.insert(it.key());
    const std::string value = it.value().get<std::string>();
    if (it.key() == agent::mcp::URL_VARIABLE) {
      EXPECT_EQ(after_loopback_base(value), std::string()) << value;
      env[it.key()] = "http://127.0.0.1:" + std::to_string(*port);
    } else {
      EXPECT_TRUE(value.starts_with("<") && value.ends_with(">")) << it.key() << " = " << value;
      env[it.key()] = answer[it.key() == agent::mcp::SESSION_VARIABLE ? "sessionId" : "capability"];
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{agent::mcp::URL_VARIABLE, agent::mcp::SESSION_VARIABLE,
                                          agent::mcp::CAPABILITY_VARIABLE}));

  const auto started = [&argv](const std::map<std::string, std::string>& variables) {
    auto client = std::make_unique<McpClient>(argv, variables);
    const Json hello = client->request("initialize", Json::object());
    EXPECT_EQ(hello["result"]["serverInfo"]["name"], std::string(agent::mcp::SERVER_NAME)) << hello.dump();
    client->send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    return client;
  };
  {
    const auto client = started(env);
    const Json listed = client->request("tools/list", Json::object());
    ASSERT_EQ(listed["result"]["tools"].size(), agent::TOOL_COUNT) << listed.dump().substr(0, 2000);
    // The call the document names reaches the server under the grant.
    const Json called = client->request("tools/call", Json{{"name", "vexlo_v1_scripts_list"}, {"arguments", Json::object()}});
    EXPECT_EQ(called["result"]["isError"], false) << called.dump() << "\n" << server.output();
  }
  {
    std::map<std::string, std::string> wrong = env;
    wrong[agent::mcp::CAPABILITY_VARIABLE] = "not-the-capability-of-this-session";
    const auto client = started(wrong);
    const Json called = client->request("tools/call", Json{{"name", "vexlo_v1_scripts_list"}, {"arguments", Json::object()}});
    EXPECT_EQ(called["result"]["isError"], true) << called.dump();
    EXPECT_EQ(called["result"]["content"][0]["text"], std::string(agent::mcp::REJECTED_TEXT)) << called.dump();
  }
}
#endif

}  // namespace
}  // namespace vexlo::http::testing
