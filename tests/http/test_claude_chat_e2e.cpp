// End to end: an owner chat with Claude Code through the provider routes of a
// running `vexlo --headless` that has no Codex setup at all: no ChatGPT
// backend address, a Codex configuration that does not parse, or no HOME
// variable. The client is the stream-json stand-in behind a wrapper script
// (which sets its tool names) where a per-user install or the search path
// holds it, qualified by a pins file the deployment names. Without any
// client the owner is asked to set it up, as for Codex.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "agent/providers/discovery.h"
#include "agent/store/canonical.h"
#include "agent/tools/catalogue.h"
#include "app_fixture.h"
#include "auth/auth.h"
#include "common/json.h"
#include "common/sha256.h"
#include "foundation/server/state_db.h"
#include "headless_server.h"
#include "http/auth_layer.h"

namespace vexlo::http::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#if defined(VEXLO_EXECUTABLE) && defined(VEXLO_CLAUDE_STANDIN)

constexpr const char* OWNER_TOKEN = "owner-token-for-the-claude-e2e-0123456789";
constexpr const char* REQUEST = "Review the crossing on this chart";

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The stand-in client at `file`; returns the digest the pins must name.
std::string install_client(const fs::path& file) {
  std::string names;
  for (const agent::Tool& tool : agent::tools()) names += (names.empty() ? "" : ",") + std::string(tool.name);
  const std::string text = "#!/bin/sh\nexport STANDIN_TOOLS='" + names + "'\nexec '" + VEXLO_CLAUDE_STANDIN +
                           "' \"$@\"\n";
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
  fs::permissions(file, fs::perms::owner_all, fs::perm_options::replace);
  return sha256_hex(text);
}

fs::path write_pins(const fs::path& folder, const std::string& claude_digest) {
  const fs::path pins = folder / "pins.json";
  const std::string unused(64, 'a');
  std::ofstream(pins) << write_json(
      Json{{"codexWrapperSha256", unused}, {"codexNativeSha256", unused}, {"claudeSha256", claude_digest}});
  return pins;
}

// A linked profile whose owner token is authorized, as after a sign-in.
void link_profile(const fs::path& root) {
  fs::create_directories(root / "state");
  fs::permissions(root / "state", fs::perms::owner_all, fs::perm_options::replace);
  foundation::RuntimeSettings settings = server_settings(root);
  foundation::StateDB db(settings);
  db.set_meta(std::string(LINK_META_KEY), Json{{"nodeId", "node-1"}});
  db.set_meta(std::string(AUTHORIZED_TOKEN_HASH_META_KEY), auth::token_digest(std::string(OWNER_TOKEN)));
}

Json chart_context() {
  return Json{{"target", nullptr}, {"candles", Json::array()}, {"timeframeMs", 60000}, {"draft", ""},
              {"strategy", Json::object()}};
}

// One agent session of the owner on the served workbench.
class Chat {
 public:
  explicit Chat(std::uint16_t port) : client_(port) {
    const ClientResponse opened =
        client_.post_json("/api/agent/v1/sessions", Json{{"workspace", "research"}}, bearer(OWNER_TOKEN));
    EXPECT_EQ(opened.status, 200) << opened.body;
    sid_ = opened.json().value("sessionId", "");
    capability_ = opened.json().value("capability", "");
  }
  ClientResponse post(const std::string& rest, const Json& body) {
    return client_.post_json("/api/agent/v1/sessions/" + sid_ + rest, body, bearer(OWNER_TOKEN));
  }
  ClientResponse get(const std::string& rest) {
    return client_.get("/api/agent/v1/sessions/" + sid_ + rest, bearer(OWNER_TOKEN));
  }
  ClientResponse new_conversation(const std::string& provider) {
    return post("/conversation/new", Json{{"provider", provider}});
  }
  ClientResponse plan() {
    return post("/provider/user-plan",
                Json{{"capability", capability_}, {"prompt", REQUEST}, {"context", chart_context()}});
  }
  ClientResponse confirm(const Json& digest) {
    return post("/provider/confirm",
                Json{{"capability", capability_}, {"planDigest", digest}, {"workspaceAccess", true}});
  }
  ClientResponse connect(const std::string& provider) {
    return post("/provider", Json{{"provider", provider}, {"capability", capability_}});
  }
  ClientResponse models() { return post("/provider/models", Json{{"capability", capability_}}); }

 private:
  TestClient client_;
  std::string sid_, capability_;
};

// A new Claude conversation, confirmed and connected, answers one request.
void chat_with_claude(std::uint16_t port, const std::function<std::string()>& output) {
  Chat chat(port);
  const ClientResponse made = chat.new_conversation("claude");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.json()["provider"], "claude");
  const ClientResponse planned = chat.plan();
  ASSERT_EQ(planned.status, 200) << planned.body << "\n" << output();
  const ClientResponse confirmed = chat.confirm(planned.json()["planDigest"]);
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  const ClientResponse connected = chat.connect("claude");
  ASSERT_EQ(connected.status, 200) << connected.body << "\n" << output();
  EXPECT_EQ(connected.json()["mode"], "claude-personal");
  EXPECT_EQ(connected.json()["state"], "ready");

  const ClientResponse sent = chat.post("/provider/messages", Json{{"text", REQUEST},
                                                                  {"contextSha256", sha256_hex(agent::encoded(chart_context()))},
                                                                  {"requestId", std::string(31, '0') + "1"}});
  ASSERT_EQ(sent.status, 200) << sent.body << "\n" << output();
  Json answer;
  EXPECT_TRUE(eventually([&] {
    const Json history = chat.get("/conversation").json();
    for (const Json& m : history.is_object() ? history.value("messages", Json::array()) : Json::array())
      if (m.is_object() && m.value("text", Json()) == "stand-in answer" && m.value("status", Json()) == "completed")
        answer = m;
    return answer.is_object();
  }, 20s)) << chat.get("/conversation").body;
  EXPECT_EQ(answer.value("role", ""), "assistant");
}

std::map<std::string, std::string> server_environment(const fs::path& pins) {
  // No VEXLO_CHATGPT_BASE_URL: the test's own VEXLO_ variables are not passed on.
  return {{"VEXLO_AGENT_ENABLED", "1"}, {"VEXLO_AGENT_PINS", pins.string()}};
}

TEST(ClaudeChatEndToEnd, ChatsWithoutACodexBackendAndWithABrokenCodexConfiguration) {
  TempDir scratch;
  const fs::path root = scratch.path() / "profile";
  const fs::path home = scratch.path() / "home";
  link_profile(root);
  const std::string digest = install_client(home / ".local/share/claude/versions" / agent::CLAUDE_VERSION);
  std::map<std::string, std::string> env = server_environment(write_pins(scratch.path(), digest));
  env["HOME"] = home.string();

  HeadlessServer server(root, scratch.path() / "server.out", env);
  const std::optional<int> port = server.port();
  ASSERT_TRUE(port.has_value()) << server.output();
  chat_with_claude(static_cast<std::uint16_t>(*port), [&] { return server.output(); });

  // The configuration is read at each preparation: once it no longer parses,
  // a Codex chat says so and a Claude chat does not read it.
  fs::create_directories(home / ".codex");
  std::ofstream(home / ".codex" / "config.toml") << "[mcp_servers.broken\n";
  Chat codex(static_cast<std::uint16_t>(*port));
  ASSERT_EQ(codex.new_conversation("codex").status, 200);
  const ClientResponse refused = codex.plan();
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(refused.detail(),
            "Could not read Codex MCP configuration metadata. No connection was started and your configuration is "
            "unchanged.");
  Chat claude(static_cast<std::uint16_t>(*port));
  ASSERT_EQ(claude.new_conversation("claude").status, 200);
  const ClientResponse planned = claude.plan();
  EXPECT_EQ(planned.status, 200) << planned.body;
}

// HOME stays unset in the server's environment while it lives.
class WithoutHome {
 public:
  WithoutHome() {
    if (const char* home = std::getenv("HOME")) saved_ = home;
    ::unsetenv("HOME");
  }
  ~WithoutHome() {
    if (saved_) ::setenv("HOME", saved_->c_str(), 1);
  }

 private:
  std::optional<std::string> saved_;
};

TEST(ClaudeChatEndToEnd, WithoutHomeTheClientHomeIsThePasswordDatabases) {
  const passwd* user = ::getpwuid(::getuid());
  ASSERT_NE(user, nullptr);
  const fs::path account_home = user->pw_dir;
  // A client of the account's own would be found before the search path's.
  for (const fs::path& installed : {account_home / ".local/share/claude/versions" / agent::CLAUDE_VERSION,
                                    account_home / ".local/bin/claude"})
    if (fs::exists(installed)) GTEST_SKIP() << "this account has its own Claude Code at " << installed;

  TempDir scratch;
  const fs::path root = scratch.path() / "profile";
  const fs::path bin = scratch.path() / "bin";
  link_profile(root);
  const std::string digest = install_client(bin / "claude");
  std::map<std::string, std::string> env = server_environment(write_pins(scratch.path(), digest));
  const char* path = std::getenv("PATH");
  env["PATH"] = bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  env["VEXLO_CHATGPT_BASE_URL"] = "https://backend.test/api";

  std::optional<HeadlessServer> server;
  {
    WithoutHome unset;
    server.emplace(root, scratch.path() / "server.out", env);
  }
  const std::optional<int> port = server->port();
  ASSERT_TRUE(port.has_value()) << server->output();
  chat_with_claude(static_cast<std::uint16_t>(*port), [&] { return server->output(); });

  // A Codex chat is prepared from the account's client home (absent or valid
  // there), never from a relative path.
  if (fs::exists(account_home / ".codex" / "config.toml")) return;
  Chat codex(static_cast<std::uint16_t>(*port));
  ASSERT_EQ(codex.new_conversation("codex").status, 200);
  const ClientResponse planned = codex.plan();
  EXPECT_EQ(planned.status, 200) << planned.body << "\n" << server->output();
}

TEST(ClaudeChatEndToEnd, WithoutTheClientTheOwnerIsAskedToSetItUp) {
  TempDir scratch;
  const fs::path root = scratch.path() / "profile";
  const fs::path home = scratch.path() / "home";
  fs::create_directories(home);
  link_profile(root);
  const char* path = std::getenv("PATH");
  const std::string search = path != nullptr ? path : "/usr/bin:/bin";
  agent::DiscoveryPlaces places;
  places.home = home;
  places.path = search;
  const fs::path first = agent::claude_path(places);
  if (agent::is_executable_file(first)) GTEST_SKIP() << "a Claude Code client is on the search path: " << first;
  std::map<std::string, std::string> env = server_environment(write_pins(scratch.path(), std::string(64, 'b')));
  env["HOME"] = home.string();
  env["PATH"] = search;

  HeadlessServer server(root, scratch.path() / "server.out", env);
  const std::optional<int> port = server.port();
  ASSERT_TRUE(port.has_value()) << server.output();
  const std::string file_error = "Cannot read file for hashing: " + first.filename().string();

  // Connecting a confirmed chat.
  Chat chat(static_cast<std::uint16_t>(*port));
  ASSERT_EQ(chat.new_conversation("claude").status, 200);
  const ClientResponse planned = chat.plan();
  ASSERT_EQ(planned.status, 200) << planned.body;
  ASSERT_EQ(chat.confirm(planned.json()["planDigest"]).status, 200);
  const ClientResponse connected = chat.connect("claude");
  EXPECT_EQ(connected.status, 409) << connected.body;
  EXPECT_EQ(connected.detail(), file_error);
  EXPECT_EQ(connected.json().value("code", Json()), "provider_setup_required") << connected.body;

  // Loading the models in another session of the now trusted workspace.
  Chat other(static_cast<std::uint16_t>(*port));
  ASSERT_EQ(other.new_conversation("claude").status, 200);
  const ClientResponse models = other.models();
  EXPECT_EQ(models.status, 409) << models.body;
  EXPECT_EQ(models.detail(), file_error);
  EXPECT_EQ(models.json().value("code", Json()), "provider_setup_required") << models.body;
  EXPECT_EQ(server.output().find("Unhandled route failure"), std::string::npos) << server.output();
}

#endif

}  // namespace
}  // namespace vexlo::http::testing
