// The script bridge without a window: which messages are answered, to which
// id and with what, the save acknowledgements, and sign-in replies that come
// back after the window began closing.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/script_bridge.h"
#include "desktop/shell_policy.h"
#include "desktop/window_actions.h"
#include "desktop_test_support.h"

namespace vexlo::desktop {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::string_view ORIGIN = "http://127.0.0.1:8123";

class PageWindow final : public WindowHandle {
 public:
  std::string url = "http://127.0.0.1:8123/index.html";
  int fullscreen_toggles = 0;
  std::string current_url() override { return url; }
  void toggle_fullscreen() override { ++fullscreen_toggles; }
  std::optional<fs::path> file_dialog(FileDialogKind, const std::string&, const std::vector<std::string>&) override {
    return std::nullopt;
  }
};

struct Delivered {
  Json id;
  Json reply;
};

struct BridgeFixture {
  TempDir dir;
  std::shared_ptr<PageWindow> window = std::make_shared<PageWindow>();
  int sign_in_calls = 0;
  WindowActions actions{std::string(ORIGIN), dir.path() / "data" / "backfills", dir.path() / "state",
                        SignInFunctions{.restore =
                                            [this](std::string_view, const fs::path&, bool interactive) {
                                              ++sign_in_calls;
                                              return Json{{"valid", false}, {"interactive", interactive}};
                                            },
                                        .sign_out = {}}};
  std::vector<std::string> notices;
  int closes = 0;
  std::deque<std::function<void()>> scheduled;
  SaveTransitionController transitions{SaveGateOperations{
      .send = [](const std::string&) {},
      .schedule = [this](double, std::function<void()> op) { scheduled.push_back(std::move(op)); },
      .reload = [] {},
      .close = [this] { ++closes; },
      .notify = [this](const std::string& text) { notices.push_back(text); },
      .shutdown = [] {},
  }};
  std::vector<Delivered> delivered;
  std::deque<std::function<void()>> background;
  std::deque<std::function<void()>> main_queue;
  std::vector<std::pair<std::string, bool>> update_acks;
  bool with_handshake = false;
  std::unique_ptr<ScriptBridge> bridge;

  BridgeFixture() {
    actions.set_window(window);
    BridgeServices services;
    services.actions = &actions;
    services.transitions = &transitions;
    services.notification_status = [] { return Json{{"status", "authorized"}}; };
    services.notification_permission = [] { return Json{{"status", "authorized"}, {"asked", true}}; };
    services.update_status = disabled_update_status;
    services.update_check = disabled_update_check;
    services.deliver = [this](const Json& id, const Json& reply) { delivered.push_back({id, reply}); };
    services.background = [this](std::function<void()> op) { background.push_back(std::move(op)); };
    services.post = [this](std::function<void()> op) { main_queue.push_back(std::move(op)); };
    services.on_origin = [this] { return navigation_policy(window->url, ORIGIN) == "allow"; };
    bridge = std::make_unique<ScriptBridge>(services);
  }
  void enable_handshake() {
    BridgeServices services;
    services.transitions = &transitions;
    services.deliver = [this](const Json& id, const Json& reply) { delivered.push_back({id, reply}); };
    services.update_acknowledge = [this](const std::string& token, bool saved) {
      update_acks.emplace_back(token, saved);
    };
    bridge = std::make_unique<ScriptBridge>(services);
  }
  void run_all() {
    while (!background.empty() || !main_queue.empty()) {
      for (auto* queue : {&background, &main_queue}) {
        if (queue->empty()) continue;
        auto op = std::move(queue->front());
        queue->pop_front();
        op();
      }
    }
  }
  // The one reply of one message, or null when none came.
  Json answer(const std::string& text) {
    delivered.clear();
    bridge->receive(text);
    run_all();
    if (delivered.empty()) return nullptr;
    EXPECT_EQ(delivered.size(), 1u) << text.substr(0, 200);
    return Json{{"id", delivered[0].id}, {"reply", delivered[0].reply}};
  }
};

Json error_reply(const Json& id, std::string_view text) {
  return Json{{"id", id}, {"reply", {{"ok", false}, {"error", std::string(text)}}}};
}

// A well-formed message padded with a trailing member to exactly `size` characters.
std::string padded_message(std::size_t size) {
  const std::string head = R"({"id":"c:1","method":"native_update_status","args":[],"pad":")";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(ScriptBridge, WhichMessagesAreAnsweredAndToWhichId) {
  BridgeFixture f;
  const std::string long_id(129, 'i');
  const std::string longest_id(128, 'i');
  struct Case {
    std::string text;
    Json expected;  // null: no reply at all
  };
  const std::vector<Case> cases = {
      {"not json", nullptr},
      {"[1, 2]", nullptr},
      {R"({"method": "workspace_load"})", nullptr},
      {R"({"id": null, "method": "no_such_action"})", nullptr},
      {R"({"id": null})", nullptr},
      {R"({"id": "c:1"})", error_reply("c:1", "'method'")},
      {R"({"id": 7, "args": []})", error_reply(7, "'method'")},
      {R"({"id": 7, "method": "workspace_load"})", error_reply(7, INVALID_REQUEST_MESSAGE)},
      {R"({"id": ")" + long_id + R"(", "method": "workspace_load"})", error_reply(long_id, INVALID_REQUEST_MESSAGE)},
      {R"({"id": "c:2", "method": "workspace_load", "args": {}})", error_reply("c:2", INVALID_REQUEST_MESSAGE)},
      {R"({"id": "c:2", "method": "workspace_load", "args": "x"})", error_reply("c:2", INVALID_REQUEST_MESSAGE)},
      {R"({"id": "c:3", "method": "eval"})", error_reply("c:3", UNSUPPORTED_ACTION_MESSAGE)},
      {R"({"id": "c:3", "method": 5})", error_reply("c:3", UNSUPPORTED_ACTION_MESSAGE)},
      {R"({"id": "c:3", "method": "__proto__"})", error_reply("c:3", UNSUPPORTED_ACTION_MESSAGE)},
      {R"({"id": "c:4", "method": "native_update_check", "args": [1]})", error_reply("c:4", UPDATE_ARGUMENTS_MESSAGE)},
      {R"({"id": "c:4", "method": "native_update_status", "args": [null]})",
       error_reply("c:4", UPDATE_ARGUMENTS_MESSAGE)},
      {R"({"id": "c:5", "method": "auth_session", "args": [true]})", error_reply("c:5", SIGN_IN_ARGUMENTS_MESSAGE)},
      {R"({"id": "c:5", "method": "auth_logout", "args": [1]})", error_reply("c:5", SIGN_IN_ARGUMENTS_MESSAGE)},
      {R"({"id": "c:6", "method": "alert_notification_status", "args": [1]})",
       error_reply("c:6", NOTIFICATION_ARGUMENTS_MESSAGE)},
      {R"({"id": "c:7", "method": "workspace_recover"})",
       error_reply("c:7", "workspace_recover takes 1 argument (0 given)")},
      {R"({"id": "c:7", "method": "toggle_fullscreen", "args": [1]})",
       error_reply("c:7", "toggle_fullscreen takes 0 arguments (1 given)")},
      {R"({"id": "c:8", "method": "native_update_check"})",
       Json{{"id", "c:8"}, {"reply", {{"ok", true}, {"value", disabled_update_check()}}}}},
      {R"({"id": "c:9", "method": "alert_notification_permission", "args": []})",
       Json{{"id", "c:9"}, {"reply", {{"ok", true}, {"value", {{"status", "authorized"}, {"asked", true}}}}}}},
      {R"({"id": ")" + longest_id + R"(", "method": "toggle_fullscreen"})",
       Json{{"id", longest_id}, {"reply", {{"ok", true}, {"value", {{"ok", true}}}}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(f.answer(c.text), c.expected) << c.text;
  EXPECT_EQ(f.window->fullscreen_toggles, 1);
}

TEST(ScriptBridge, TheLengthLimitIsOnTheTextBeforeParsing) {
  BridgeFixture f;
  EXPECT_EQ(f.answer(padded_message(BRIDGE_MAX_CHARS + 1)), Json(nullptr));
  const Json at_limit = f.answer(padded_message(BRIDGE_MAX_CHARS));
  ASSERT_TRUE(at_limit.is_object());
  EXPECT_EQ(at_limit["reply"]["value"], disabled_update_status());
  // Characters, not bytes: two-byte characters up to the limit are still read.
  std::string wide = padded_message(BRIDGE_MAX_CHARS);
  const std::size_t pad = wide.find("xxxx");
  std::string accents;
  for (int i = 0; i < 500; ++i) accents += "\u00e9";
  wide.replace(pad, 500, accents);
  ASSERT_GT(wide.size(), BRIDGE_MAX_CHARS);
  EXPECT_TRUE(f.answer(wide).is_object());
}

TEST(ScriptBridge, WorkspaceActionsReachTheWindowActions) {
  BridgeFixture f;
  const Json loaded = f.answer(R"({"id": "c:1", "method": "workspace_load"})");
  ASSERT_TRUE(loaded.is_object());
  EXPECT_EQ(loaded["reply"]["ok"], true) << loaded.dump();
  EXPECT_TRUE(loaded["reply"]["value"].is_object());
  const Json same = f.answer(R"({"id": "c:2", "method": "workspace_load", "args": []})");
  EXPECT_EQ(same["reply"], loaded["reply"]);
  // A failure inside the action is its own text.
  f.window->url = "http://127.0.0.1:9999/";
  EXPECT_EQ(f.answer(R"({"id": "c:3", "method": "workspace_load"})"), error_reply("c:3", LOCAL_WINDOW_MESSAGE));
  // An argument of the wrong type is refused before the action runs.
  f.window->url = "http://127.0.0.1:8123/";
  EXPECT_EQ(f.answer(R"({"id": "c:4", "method": "workspace_import", "args": ["x", "1"]})"),
            error_reply("c:4", INVALID_REQUEST_MESSAGE));
}

TEST(ScriptBridge, SaveAcknowledgementsCountOnlyExactlyOneTrue) {
  BridgeFixture f;
  const std::string token = *f.transitions.request("close");
  EXPECT_EQ(f.answer(R"({"id": ")" + token + R"(", "method": "close-ready", "args": [true, true]})"), Json(nullptr));
  EXPECT_EQ(f.closes, 0);
  ASSERT_EQ(f.notices.size(), 1u);
  EXPECT_EQ(f.notices[0], SAVE_NOT_ACKNOWLEDGED_NOTICE);

  const std::string again = *f.transitions.request("close");
  EXPECT_EQ(f.answer(R"({"id": ")" + again + R"(", "method": "close-ready", "args": [1]})"), Json(nullptr));
  EXPECT_EQ(f.closes, 0);
  const std::string third = *f.transitions.request("close");
  EXPECT_EQ(f.answer(R"({"id": "someone-else", "method": "close-ready", "args": [true]})"), Json(nullptr));
  EXPECT_EQ(f.closes, 0);
  EXPECT_EQ(f.answer(R"({"id": ")" + third + R"(", "method": "close-ready", "args": [true]})"), Json(nullptr));
  EXPECT_EQ(f.closes, 1);

  // Without a handshake an update acknowledgement does nothing; with one it is passed on.
  EXPECT_EQ(f.answer(R"({"id": "u", "method": "update-save-ready", "args": [true]})"), Json(nullptr));
  f.enable_handshake();
  f.answer(R"({"id": "u1", "method": "update-save-ready", "args": [true]})");
  f.answer(R"({"id": "u2", "method": "update-save-ready", "args": [true, false]})");
  EXPECT_EQ(f.update_acks, (std::vector<std::pair<std::string, bool>>{{"u1", true}, {"u2", false}}));
}

TEST(ScriptBridge, SignInRunsInTheBackgroundAndLateRepliesAreDropped) {
  BridgeFixture f;
  f.delivered.clear();
  f.bridge->receive(R"({"id": "c:1", "method": "auth_recover"})");
  EXPECT_TRUE(f.delivered.empty()) << "nothing is answered while the operation runs";
  ASSERT_EQ(f.background.size(), 1u);
  EXPECT_EQ(f.sign_in_calls, 0);
  f.run_all();
  EXPECT_EQ(f.sign_in_calls, 1);
  ASSERT_EQ(f.delivered.size(), 1u);
  EXPECT_EQ(f.delivered[0].reply["value"]["interactive"], true);

  // The window begins closing while the operation runs.
  f.delivered.clear();
  f.bridge->receive(R"({"id": "c:2", "method": "auth_session"})");
  f.transitions.did_close();
  f.run_all();
  EXPECT_EQ(f.sign_in_calls, 2);
  EXPECT_TRUE(f.delivered.empty());
}

TEST(ScriptBridge, SignInReplyAfterLeavingTheOriginIsDroppedAndChecksRunAtOnce) {
  BridgeFixture f;
  f.delivered.clear();
  f.bridge->receive(R"({"id": "c:1", "method": "auth_session"})");
  f.window->url = "https://example.org/";
  f.run_all();
  EXPECT_TRUE(f.delivered.empty());
  // Off the origin the window check fails on the main thread, at once.
  f.bridge->receive(R"({"id": "c:2", "method": "auth_session"})");
  EXPECT_TRUE(f.background.empty());
  ASSERT_EQ(f.delivered.size(), 1u);
  EXPECT_EQ(f.delivered[0].reply["ok"], false);
}

TEST(PageScripts, RepliesAndEventsAreJsonLiterals) {
  EXPECT_EQ(reply_script("c:1", Json{{"ok", false}, {"error", "a\"b</script>"}}),
            R"(window.__vexloNativeReply("c:1",{"ok":false,"error":"a\"b</script>"}))");
  EXPECT_THROW(recovery_event_script(ORIGIN, "reload"), InvalidInputError);
  EXPECT_NE(recovery_event_script(ORIGIN, "resume").find("\"vexlo:resume\""), std::string::npos);
  const std::string script = bridge_script(ORIGIN, true, "key\"1");
  EXPECT_NE(script.find(R"("key\"1")"), std::string::npos);
  EXPECT_NE(script.find(R"(const origin = "http://127.0.0.1:8123";)"), std::string::npos);
}

}  // namespace
}  // namespace vexlo::desktop
