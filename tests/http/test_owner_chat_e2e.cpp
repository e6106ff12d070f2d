// End to end: the owner chats with an outside agent program through the
// provider routes of a running `vexlo --headless`. The program is the
// app-server stand-in, found where a per-user install would be (a home of the
// test's own) and qualified by a pins file the deployment names. The owner
// prepares and confirms a chat, connects, and sends two turns, a PNG attached
// to the first and a DOCX to the second. In the first the stand-in reports
// the image file it was handed, asks the owner a question and, through a
// `vexlo --agent-mcp` child it starts from the launch plan's MCP server,
// creates a script, which waits for the owner's approval. After a restart of
// the server on the same state folder the conversation comes back with its
// history and its thread.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../agent/providers/media_fixtures.h"
#include "agent/store/canonical.h"
#include "app_fixture.h"
#include "auth/auth.h"
#include "common/json.h"
#include "common/sha256.h"
#include "foundation/server/base64.h"
#include "foundation/server/state_db.h"
#include "headless_server.h"
#include "http/auth_layer.h"

namespace vexlo::http::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#if defined(VEXLO_EXECUTABLE) && defined(VEXLO_CODEX_STANDIN)

constexpr const char* OWNER_TOKEN = "owner-token-for-the-chat-e2e-0123456789";
constexpr const char* SCRIPT_CODE = R"(script(name='Cross', kind=strategy, version=2, overlay=true)

bar:
fast = ema(close, 5)
slow = ema(close, 13)
trade(when=cross_over(fast, slow), enter=long, size=pct(10))
)";

bool owner_chat_e2e_eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string request_id(int n) {
  char buffer[33];
  std::snprintf(buffer, sizeof buffer, "%032x", n);
  return buffer;
}

// The stand-in where a per-user install of the client lives in `home`: the
// wrapper and its native executable, both a script that runs the stand-in.
// Returns the digest both files share.
std::string install_client(const fs::path& home) {
  const fs::path node = home / ".nvm" / "versions" / "node" / "v20.19.0";
  const fs::path wrapper = node / "bin" / "codex";
  const fs::path native = node / "node_modules" / "@openai" / "codex-darwin-arm64" / "vendor" /
                          "aarch64-apple-darwin" / "bin" / "codex";
  const std::string text = std::string("#!/bin/sh\nexec '") + VEXLO_CODEX_STANDIN + "' \"$@\"\n";
  for (const fs::path& file : {wrapper, native}) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    fs::permissions(file, fs::perms::owner_all, fs::perm_options::replace);
  }
  return sha256_hex(text);
}

class OwnerChat {
 public:
  OwnerChat(std::uint16_t port, std::string sid, std::string capability)
      : client(port), sid(std::move(sid)), capability(std::move(capability)) {}

  ClientResponse post(const std::string& rest, const Json& body) {
    return client.post_json(path(rest), body, bearer(OWNER_TOKEN));
  }
  ClientResponse get(const std::string& rest) { return client.get(path(rest), bearer(OWNER_TOKEN)); }
  std::string path(const std::string& rest) const { return "/api/agent/v1/sessions/" + sid + rest; }

  TestClient client;
  std::string sid;
  std::string capability;
};

// A linked profile whose owner token is authorized, as after a sign-in.
void link_profile(const fs::path& root) {
  fs::create_directories(root / "state");
  fs::permissions(root / "state", fs::perms::owner_all, fs::perm_options::replace);
  foundation::RuntimeSettings settings = server_settings(root);
  foundation::StateDB db(settings);
  db.set_meta(std::string(LINK_META_KEY), Json{{"nodeId", "node-1"}});
  db.set_meta(std::string(AUTHORIZED_TOKEN_HASH_META_KEY), auth::token_digest(std::string(OWNER_TOKEN)));
}

OwnerChat open_chat(std::uint16_t port) {
  TestClient opener(port);
  const ClientResponse opened =
      opener.post_json("/api/agent/v1/sessions", Json{{"workspace", "research"}}, bearer(OWNER_TOKEN));
  EXPECT_EQ(opened.status, 200) << opened.body;
  const Json session = opened.json();
  return OwnerChat(port, session.value("sessionId", ""), session.value("capability", ""));
}

const std::string TURN_DONE =
    R"(send {"method":"turn/completed","params":{"threadId":"{thread}","turn":{"id":"{turn}","status":"completed"}}})";

TEST(OwnerChatEndToEnd, TwoTurnsWithAttachmentsAQuestionAnApprovedToolCallAndARestart) {
  TempDir scratch;
  const fs::path root = scratch.path() / "profile";
  const fs::path home = scratch.path() / "home";
  link_profile(root);
  const std::string digest = install_client(home);
  const fs::path pins = scratch.path() / "pins.json";
  std::ofstream(pins) << write_json(
      Json{{"codexWrapperSha256", digest}, {"codexNativeSha256", digest}, {"claudeSha256", digest}});
  const std::map<std::string, std::string> env{{"HOME", home.string()},
                                               {"VEXLO_AGENT_ENABLED", "1"},
                                               {"VEXLO_AGENT_PINS", pins.string()},
                                               {"VEXLO_CHATGPT_BASE_URL", "https://backend.test/api"}};

  const std::string png = agent::media::png_image(3, 2);
  const std::string docx =
      agent::media::zip_archive({{"word/document.xml", agent::media::docx({"Risk notes", "Stop at two percent"})}});
  const Json context{{"target", nullptr}, {"candles", Json::array()}, {"timeframeMs", 60000}, {"draft", ""},
                     {"strategy", Json::object()}};
  const std::string context_sha = sha256_hex(agent::encoded(context));
  const std::string first_text =
      "Look at the chart picture, ask me the horizon and save a crossing script\n#script\nseen\n"
      R"(ask [{"id":"horizon","header":"Horizon","question":"Which horizon should the script trade?",)"
      R"("options":[{"label":"Intraday","description":"Minutes to hours"},{"label":"Swing","description":"Days"}]}])"
      "\nmcp vexlo_v1_script_create " +
      write_json(Json{{"name", "Cross"}, {"code", SCRIPT_CODE}}) + "\n" + TURN_DONE;
  const std::string second_text = "Now read my risk notes\n#script\nseen\n" + TURN_DONE;

  std::string conversation_id;
  Json history;
  {
    HeadlessServer server(root, scratch.path() / "server-1.out", env);
    const std::optional<int> port = server.port();
    ASSERT_TRUE(port.has_value()) << server.output();
    OwnerChat chat = open_chat(static_cast<std::uint16_t>(*port));
    ASSERT_FALSE(chat.sid.empty()) << server.output();

    const ClientResponse first_view = chat.get("/conversation");
    ASSERT_EQ(first_view.status, 200) << first_view.body;
    conversation_id = first_view.json()["id"];
    EXPECT_EQ(first_view.json()["provider"], "codex");

    // Prepare, then confirm the plan's digest without granting workspace
    // access, so that the agent's changes wait for the owner.
    const ClientResponse prepared = chat.post(
        "/provider/user-plan", Json{{"capability", chat.capability}, {"prompt", first_text}, {"context", context}});
    ASSERT_EQ(prepared.status, 200) << prepared.body << "\n" << server.output();
    ASSERT_TRUE(prepared.json()["planDigest"].is_string()) << prepared.body;
    const ClientResponse confirmed =
        chat.post("/provider/confirm", Json{{"capability", chat.capability},
                                            {"planDigest", prepared.json()["planDigest"]},
                                            {"workspaceAccess", false}});
    ASSERT_EQ(confirmed.status, 200) << confirmed.body;
    const ClientResponse connected =
        chat.post("/provider", Json{{"provider", "codex"}, {"capability", chat.capability}});
    ASSERT_EQ(connected.status, 200) << connected.body << "\n" << server.output();
    EXPECT_EQ(connected.json()["mode"], "codex-personal") << connected.body;
    EXPECT_EQ(connected.json()["state"], "ready") << connected.body;

    // The first turn, with the PNG.
    const ClientResponse image =
        chat.post("/attachments", Json{{"name", "chart.png"}, {"content", foundation::base64_encode(png)}});
    ASSERT_EQ(image.status, 200) << image.body;
    EXPECT_EQ(image.json()["mime"], "image/png");
    const ClientResponse sent = chat.post("/provider/messages", Json{{"text", first_text},
                                                                    {"contextSha256", context_sha},
                                                                    {"requestId", request_id(1)},
                                                                    {"attachments", Json::array({image.json()["id"]})}});
    ASSERT_EQ(sent.status, 200) << sent.body << "\n" << server.output();

    // The stand-in's question reaches the owner, who answers it.
    Json question;
    ASSERT_TRUE(owner_chat_e2e_eventually([&] {
      const ClientResponse snapshot = chat.get("/provider");
      for (const Json& q : snapshot.json().value("questions", Json::array()))
        if (q.value("status", "") == "pending") question = q;
      return question.is_object();
    })) << chat.get("/provider").body;
    EXPECT_EQ(question["questions"][0]["id"], "horizon");
    const ClientResponse answered = chat.post("/provider/questions/" + question["id"].get<std::string>(),
                                              Json{{"answers", {{"horizon", "Swing"}}}});
    ASSERT_EQ(answered.status, 200) << answered.body;

    // Its tool call asks the owner's permission; the owner approves it.
    Json permission;
    ASSERT_TRUE(owner_chat_e2e_eventually([&] {
      for (const Json& p : chat.get("").json().value("permissions", Json::array()))
        if (p.value("status", "") == "pending") permission = p;
      return permission.is_object();
    })) << chat.get("").body << "\n" << chat.get("/provider").body;
    EXPECT_EQ(permission["tool"], "vexlo_v1_script_create") << permission.dump();
    const ClientResponse approved =
        chat.post("/permissions/" + permission["id"].get<std::string>(), Json{{"allow", true}});
    ASSERT_EQ(approved.status, 200) << approved.body;
    EXPECT_EQ(approved.json()["status"], "approved") << approved.body;

    const auto idle = [&] {
      const Json snapshot = chat.get("/provider").json();
      return snapshot.value("state", "") == "ready" && snapshot["turnId"].is_null();
    };
    ASSERT_TRUE(owner_chat_e2e_eventually(idle)) << chat.get("/provider").body;
    EXPECT_EQ(chat.get("/provider/messages/" + request_id(1)).json()["status"], "accepted");

    // The second turn, with the DOCX.
    const ClientResponse document =
        chat.post("/attachments", Json{{"name", "notes.docx"}, {"content", foundation::base64_encode(docx)}});
    ASSERT_EQ(document.status, 200) << document.body;
    const ClientResponse second = chat.post("/provider/messages", Json{{"text", second_text},
                                                                      {"contextSha256", context_sha},
                                                                      {"requestId", request_id(2)},
                                                                      {"attachments", Json::array({document.json()["id"]})}});
    ASSERT_EQ(second.status, 200) << second.body;
    ASSERT_TRUE(owner_chat_e2e_eventually(idle)) << chat.get("/provider").body;

    const Json view = chat.get("/conversation").json();
    history = view["messages"];
    // The owner's answer is recorded once it has been sent, so the stand-in's
    // immediate reply to it may be recorded first. Either order is sound; the
    // checks below take the answer first.
    Json told = history;
    if (told.size() > 4 && told[3].value("role", "") == "assistant" && told[4].value("role", "") == "user")
      std::swap(told[3], told[4]);
    // Who said what, and in which state, in order.
    std::vector<std::string> shape;
    for (const Json& message : told)
      shape.push_back(message.value("role", "") + " " + message.value("status", ""));
    EXPECT_EQ(shape, (std::vector<std::string>{"user accepted", "assistant completed", "assistant complete",
                                               "user complete", "assistant completed", "assistant completed",
                                               "user accepted", "assistant completed"}))
        << view.dump();
    ASSERT_EQ(told.size(), 8U) << view.dump();
    EXPECT_EQ(told[0]["text"], first_text);
    EXPECT_EQ(told[0]["attachments"][0]["name"], "chart.png");
    EXPECT_EQ(told[0]["attachments"][0]["mime"], "image/png");
    // The stand-in read the image file it was handed: the PNG's bytes.
    EXPECT_EQ(told[1]["text"],
              "User-attached image: chart.png\nimage " + std::to_string(png.size()) + " " + sha256_hex(png) + "\n");
    EXPECT_EQ(told[2]["text"], "Which horizon should the script trade?");
    EXPECT_EQ(told[3]["text"], "Swing");
    EXPECT_EQ(told[4]["text"], R"(answered: {"answers":{"horizon":{"answers":["Swing"]}}})");
    // The tool call waited for the decision and came back with its result.
    const std::string tool = told[5]["text"];
    ASSERT_EQ(tool.rfind("tool: ", 0), 0U) << tool;
    const Json receipt = parse_json(tool.substr(6));
    EXPECT_EQ(receipt["id"], permission["id"]);
    EXPECT_EQ(receipt["status"], "approved");
    EXPECT_EQ(receipt["result"]["name"], "Cross");
    EXPECT_EQ(receipt["result"]["code"], SCRIPT_CODE);
    EXPECT_EQ(told[6]["text"], second_text);
    EXPECT_EQ(told[6]["attachments"][0]["name"], "notes.docx");
    // The document's text, as the reference block the second turn was given.
    const std::string given = told[7]["text"];
    const std::size_t block = given.find('{');
    ASSERT_NE(block, std::string::npos) << given;
    const Json reference = parse_json(given.substr(block));
    EXPECT_EQ(reference["filename"], "notes.docx");
    EXPECT_EQ(reference["content"], "Risk notes\nStop at two percent");
    EXPECT_EQ(view["threadId"], "thread_1");
    EXPECT_EQ(chat.get("/provider").json()["threadId"], "thread_1");
    {
      // The event stream from the start holds the question and its answer.
      TestClient stream(static_cast<std::uint16_t>(*port));
      stream.open_raw("GET " + chat.path("/provider/events?after=0") + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                      std::to_string(*port) + "\r\nAuthorization: Bearer " + OWNER_TOKEN + "\r\n\r\n");
      const std::string frames = stream.read_until("\"kind\": \"question_resolved\"", 20);
      EXPECT_NE(frames.find("text/event-stream"), std::string::npos) << frames.substr(0, 400);
      EXPECT_NE(frames.find("\nid: 1\ndata: {"), std::string::npos) << frames.substr(0, 400);
      EXPECT_NE(frames.find("\"kind\": \"question\""), std::string::npos) << frames;
      // The owner closes the chat: the open stream ends.
      const ClientResponse closed = chat.client.send("DELETE", chat.path(""), bearer(OWNER_TOKEN));
      EXPECT_EQ(closed.status, 200) << closed.body;
      const auto closing = std::chrono::steady_clock::now();
      const std::string rest = stream.read_rest(20);
      EXPECT_LT(std::chrono::steady_clock::now() - closing, 15s) << "the stream did not end";
      EXPECT_TRUE(rest.find("event: reset\ndata: {}\n\n") != std::string::npos ||
                  rest.find("\"kind\": \"closed\"") != std::string::npos)
          << rest;
    }

    EXPECT_TRUE(server.stop()) << "the server did not stop by itself\n" << server.output();
  }

  // The same state folder after a restart: the conversation comes back with
  // its messages, statuses, attachments and thread.
  HeadlessServer server(root, scratch.path() / "server-2.out", env);
  const std::optional<int> port = server.port();
  ASSERT_TRUE(port.has_value()) << server.output();
  OwnerChat chat = open_chat(static_cast<std::uint16_t>(*port));
  const ClientResponse listed = chat.get("/conversations");
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(listed.json()["conversations"].size(), 1U) << listed.body;
  EXPECT_EQ(listed.json()["conversations"][0]["id"], conversation_id);
  const ClientResponse selected = chat.post("/conversation/select", Json{{"conversationId", conversation_id}});
  ASSERT_EQ(selected.status, 200) << selected.body;
  const Json view = selected.json();
  EXPECT_EQ(view["id"], conversation_id);
  EXPECT_EQ(view["threadId"], "thread_1") << view.dump();
  EXPECT_EQ(view["modelChoice"]["model"], "standin-model") << view.dump();
  EXPECT_EQ(view["deliveryUncertain"], false);
  EXPECT_EQ(view["messages"], history) << view.dump();
  EXPECT_EQ(chat.get("/provider/messages/" + request_id(2)).json()["status"], "accepted");

  // A new chat on it resumes the same thread in a new child.
  const std::string third_text = "Carry on\n#script\nsay resumed {thread}\n" + TURN_DONE;
  const ClientResponse prepared = chat.post(
      "/provider/user-plan", Json{{"capability", chat.capability}, {"prompt", third_text}, {"context", context}});
  ASSERT_EQ(prepared.status, 200) << prepared.body << "\n" << server.output();
  EXPECT_EQ(prepared.json()["reconnectsSameThread"], true) << prepared.body;
  ASSERT_EQ(chat.post("/provider/confirm", Json{{"capability", chat.capability},
                                                {"planDigest", prepared.json()["planDigest"]},
                                                {"workspaceAccess", false}})
                .status,
            200);
  const ClientResponse connected = chat.post("/provider", Json{{"provider", "codex"}, {"capability", chat.capability}});
  ASSERT_EQ(connected.status, 200) << connected.body << "\n" << server.output();
  EXPECT_EQ(connected.json()["threadId"], "thread_1") << connected.body;
  const ClientResponse third = chat.post(
      "/provider/messages", Json{{"text", third_text}, {"contextSha256", context_sha}, {"requestId", request_id(3)}});
  ASSERT_EQ(third.status, 200) << third.body;
  ASSERT_TRUE(owner_chat_e2e_eventually([&] {
    const Json snapshot = chat.get("/provider").json();
    return snapshot.value("state", "") == "ready" && snapshot["turnId"].is_null();
  })) << chat.get("/provider").body;
  const Json after = chat.get("/conversation").json();
  ASSERT_EQ(after["messages"].size(), history.size() + 2) << after.dump();
  EXPECT_EQ(after["messages"].back()["text"], "resumed thread_1") << after.dump();

  // An idle event stream left open does not hold the stopping server.
  TestClient stream(static_cast<std::uint16_t>(*port));
  const long long latest = chat.get("/provider").json().value("sequence", 0LL);
  stream.open_raw("GET " + chat.path("/provider/events?after=" + std::to_string(latest)) +
                  " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) + "\r\nAuthorization: Bearer " +
                  OWNER_TOKEN + "\r\n\r\n");
  EXPECT_NE(stream.read_until("\r\n\r\n", 10).find("text/event-stream"), std::string::npos);
  EXPECT_TRUE(server.stop()) << "the server did not stop with a stream open\n" << server.output();
}

#endif

}  // namespace
}  // namespace vexlo::http::testing
