// The application window end to end: the real executable under Xvfb, its
// server child, a private session bus with a stand-in notification server, a
// stand-in logind, and a page script (the test's part of the page) that
// reports through the window's recorded dialogs.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../bus_stand_ins.h"
#include "../desktop_test_support.h"
#include "common/json.h"
#include "desktop/alert_notifications.h"
#include "desktop/launcher.h"
#include "desktop/shell_policy.h"
#include "research/alerts/store.h"

namespace vexlo::desktop {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

const Json OWNER = "owner-1";

std::string uuid(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

template <class F>
bool eventually(F&& condition, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

// The page's part: reports every bridge call, the frames' messages, the
// events and the loads through alert(), which the window records.
std::string page_script(const std::string& close_answer) {
  return R"JS(
(async () => {
  alert('loaded');
  const seen = [];
  const reply = window.__vexloNativeReply;
  window.__vexloNativeReply = (id, r) => { seen.push(id); return reply(id, r); };
  let closes = 0;
  window.VexloPersistence = { prepareClose: () => { closes += 1; return )JS" +
         close_answer + R"JS(; } };
  window.addEventListener('vexlo:alert-open', (e) => alert('alert-open:' + JSON.stringify(e.detail)));
  window.addEventListener('vexlo:suspend', (e) => alert('suspend:' + JSON.stringify(e.detail)));
  window.addEventListener('vexlo:resume', (e) => alert('resume:' + JSON.stringify(e.detail)));
  const n = window.vexloDesktop.native;
  const args = {
    workspace_commit: [{}], workspace_export: [null], workspace_recover: ['nope'],
    workspace_import: ['00000000-0000-4000-8000-000000000001', 0],
    save_chart_png: ['data:image/png;base64,iVBORw0KGgo=', 'chart'],
  };
  const out = {};
  for (const name of Object.keys(n)) {
    const call = n[name](...(args[name] || []));
    const late = new Promise((resolve) => setTimeout(() => resolve('timeout'), 20000));
    out[name] = await Promise.race([call.then((v) => 'ok:' + JSON.stringify(v).slice(0, 80),
                                              (e) => 'err:' + String(e.message).slice(0, 80)), late]);
  }
  alert('actions:' + JSON.stringify(out));
  // A same-origin frame, and the main frame without the page script's key.
  const frame = document.createElement('iframe');
  // No source: an empty document of the page's own origin (the server's
  // pages sandbox themselves when framed).
  document.body.appendChild(frame);
  await new Promise((resolve) => setTimeout(resolve, 300));
  let posted = 'none';
  try {
    frame.contentWindow.webkit.messageHandlers.vexlo.postMessage(
        JSON.stringify({id: 'frame:1', method: 'workspace_load', args: []}));
    posted = 'frame';
  } catch (e) { posted = 'frame-failed:' + e.message; }
  window.webkit.messageHandlers.vexlo.postMessage(JSON.stringify({id: 'raw:1', method: 'workspace_load', args: []}));
  alert('posted:' + posted);
  await new Promise((resolve) => setTimeout(resolve, 1500));
  alert('frames:' + JSON.stringify(seen.filter((id) => !id.includes(':') || id.startsWith('frame') || id.startsWith('raw'))));
  // A link activated on the page leaves for the default browser; a script-set location is refused.
  const link = document.createElement('a');
  link.href = 'https://example.org/linked';
  document.body.appendChild(link);
  link.click();
  location.href = 'https://example.org/scripted';
  await new Promise((resolve) => setTimeout(resolve, 1500));
  alert('still:' + location.href);
})();
true
)JS";
}

class Window {
 public:
  explicit Window(const std::string& page_answer, const std::function<void(const fs::path&)>& prepare = {},
                  bool display = true) {
    if (prepare) prepare(root);
    fs::create_directories(dir.path() / "bin");
    write_text(dir.path() / "page.js", page_script(page_answer));
    const fs::path opener = dir.path() / "bin" / "xdg-open";
    write_text(opener, "#!/bin/sh\necho \"$@\" >> '" + (dir.path() / "xdg-open.log").string() + "'\n");
    fs::permissions(opener, fs::perms::owner_all);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.starts_with("PATH=") || entry.starts_with("DBUS_SESSION_BUS_ADDRESS=") ||
          entry.starts_with("XDG_DATA_HOME=") || entry.starts_with("XDG_CACHE_HOME=") ||
          (!display && (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=")))) {
        continue;
      }
      env.push_back(entry);
    }
    const char* path = std::getenv("PATH");
    env.push_back("PATH=" + (dir.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + session.address());
    env.push_back("VEXLO_LOGIND_BUS_ADDRESS=" + system.address());
    env.push_back("VEXLO_SHELL_TEST_DIR=" + dir.path().string());
    env.push_back("XDG_DATA_HOME=" + (dir.path() / "xdg-data").string());
    env.push_back("XDG_CACHE_HOME=" + (dir.path() / "xdg-cache").string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {VEXLO_EXECUTABLE, "--data-root", root.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir.path() / "out.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (::posix_spawn(&pid, VEXLO_EXECUTABLE, &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Window() {
    if (pid > 0 && !exited()) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }

  std::vector<Json> dialogs() const {
    std::vector<Json> out;
    std::ifstream in(dir.path() / "dialogs.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(parse_json(line));
    }
    return out;
  }
  // The text of the first recorded dialog whose text starts so, waiting for it.
  std::optional<std::string> dialog_text(const std::string& start, double seconds = 60) const {
    std::optional<std::string> found;
    eventually(
        [&] {
          for (const Json& d : dialogs()) {
            const std::string text = d.value("text", std::string());
            if (text.starts_with(start)) {
              found = text;
              return true;
            }
          }
          return false;
        },
        seconds);
    return found;
  }
  std::size_t count(const std::string& kind, const std::string& text) const {
    std::size_t n = 0;
    for (const Json& d : dialogs()) {
      if (d.value("dialog", "") == kind && d.value("text", "") == text) ++n;
    }
    return n;
  }
  bool exited() {
    if (status) return true;
    int raw = 0;
    if (::waitpid(pid, &raw, WNOHANG) == pid) {
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return true;
    }
    return false;
  }
  std::string output() const { return read_text(dir.path() / "out.txt"); }
  long server_pid() const {
    const Json record = parse_json(read_text(root / "desktop-runtime.json"));
    return record["pid"].get<long>();
  }
  // The web content processes among the window's own descendants.
  std::vector<pid_t> web_processes() const {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream comm(entry.path() / "comm");
      std::string command;
      std::getline(comm, command);
      if (command.rfind("WebKitWebProces", 0) != 0) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const auto close = text.rfind(')');
      std::istringstream rest(text.substr(close + 2));
      std::string state;
      pid_t parent = 0;
      rest >> state >> parent;
      // Under the sandbox the web process may be a grandchild; walk up.
      for (pid_t at = parent; at > 1;) {
        if (at == pid) {
          out.push_back(std::stoi(name));
          break;
        }
        std::ifstream up("/proc/" + std::to_string(at) + "/stat");
        std::string t((std::istreambuf_iterator<char>(up)), std::istreambuf_iterator<char>());
        const auto c = t.rfind(')');
        if (c == std::string::npos) break;
        std::istringstream r(t.substr(c + 2));
        r >> state >> at;
      }
    }
    return out;
  }

  TempDir dir;
  fs::path root = dir.path() / "profile";
  testing::PrivateBus session;
  testing::PrivateBus system;
  testing::NotificationServer notifications{session.address()};
  pid_t pid = -1;
  std::optional<int> status;
};

TEST(NativeWindow, BridgeActionsFramesNavigationAndAConfirmedClose) {
  Window w("closes > 1");
  ASSERT_GT(w.pid, 0);
  ASSERT_TRUE(w.dialog_text("loaded", 90)) << w.output();
  const auto actions = w.dialog_text("actions:", 120);
  ASSERT_TRUE(actions) << w.output();
  const Json results = parse_json(actions->substr(8));
  EXPECT_EQ(results.size(), 16u) << *actions;
  for (const auto& [name, outcome] : results.items()) EXPECT_NE(outcome, "timeout") << name;
  EXPECT_TRUE(results["workspace_load"].get<std::string>().starts_with("ok:{")) << results["workspace_load"];
  EXPECT_EQ(results["toggle_fullscreen"], "ok:{\"ok\":true}");
  EXPECT_TRUE(results["native_update_check"].get<std::string>().starts_with("ok:{\"queued\":false"));
  EXPECT_TRUE(results["alert_notification_status"].get<std::string>().starts_with(
      "ok:{\"available\":true,\"status\":\"authorized\""))
      << results["alert_notification_status"];
  EXPECT_EQ(results["open_history_folder"], "ok:{\"ok\":true}");
  EXPECT_TRUE(results["workspace_recover"].get<std::string>().starts_with("err:"));
  // The export and the chart picture asked the user through save panels.
  int panels = 0;
  for (const Json& d : w.dialogs()) panels += d["dialog"] == "save-panel" ? 1 : 0;
  EXPECT_EQ(panels, 2);

  EXPECT_EQ(w.dialog_text("posted:", 30), "posted:frame");
  const auto frames = w.dialog_text("frames:", 30);
  ASSERT_TRUE(frames);
  EXPECT_EQ(*frames, "frames:[]") << "a subframe's or a keyless message was answered";
  const auto still = w.dialog_text("still:", 30);
  ASSERT_TRUE(still);
  EXPECT_TRUE(still->starts_with("still:http://127.0.0.1:")) << *still;
  const std::string opened = read_text(w.dir.path() / "xdg-open.log");
  EXPECT_NE(opened.find("https://example.org/linked"), std::string::npos) << opened;
  EXPECT_EQ(opened.find("https://example.org/scripted"), std::string::npos) << opened;
  EXPECT_NE(opened.find((w.root / "data" / "backfills").string()), std::string::npos) << opened;

  // The web view keeps its data under the profile's identifier, outside the data root.
  const Json identity = parse_json(read_text(w.root / "webkit-profile.json"));
  EXPECT_TRUE(fs::is_directory(w.dir.path() / "xdg-data" / "vexlo-webkit-profiles" /
                               identity["dataStoreIdentifier"].get<std::string>()));
  EXPECT_FALSE(fs::exists(w.root / "browser") && !fs::is_empty(w.root / "browser"));

  // A close waits for the page: the first answer is false and keeps the window.
  const long server = w.server_pid();
  ASSERT_EQ(::kill(w.pid, SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return w.count("notice", std::string(SAVE_NOT_ACKNOWLEDGED_NOTICE)) == 1; }, 10));
  EXPECT_FALSE(w.exited());
  EXPECT_EQ(::kill(static_cast<pid_t>(server), 0), 0);
  // The second is true: the window closes and the server child stops.
  ASSERT_EQ(::kill(w.pid, SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return w.exited(); }, 30)) << w.output();
  EXPECT_EQ(w.status, 0) << w.output();
  EXPECT_NE(::kill(static_cast<pid_t>(server), 0), 0) << "the server child outlived the window";
}

TEST(NativeWindow, AlertNotificationsClicksAndSleep) {
  Window w("true");
  ASSERT_GT(w.pid, 0);
  ASSERT_TRUE(w.dialog_text("loaded", 90)) << w.output();
  ASSERT_TRUE(w.dialog_text("actions:", 120)) << w.output();
  // An alert event committed through the store reaches the stand-in server.
  research::AlertStore store(w.root / "state" / "oxle-alerts");
  const Json spec{{"name", "Breakout"},
                  {"exchange", "bybit"},
                  {"symbol", "BTCUSDT"},
                  {"bar", "1H"},
                  {"strategy",
                   {{"code", "script(name='Alert Test', version=2, overlay=true)\nbar:\nalert up = close > open\n"},
                    {"inputs", Json::object()},
                    {"libraries", Json::object()},
                    {"streamContextRefs", Json::object()}}},
                  {"condition", "up"},
                  {"delivery", {{"native", true}, {"sound", false}}}};
  store.create(OWNER, uuid(1), uuid(2), spec, false);
  const std::string event = store.test_delivery(OWNER, uuid(1), uuid(3))["eventId"];
  ASSERT_TRUE(w.notifications.wait_for(1, 15)) << w.output();
  const auto shown = w.notifications.shown()[0];
  EXPECT_EQ(shown.identifier, "vexlo-alert-" + event);
  EXPECT_TRUE(shown.summary.starts_with("Test \u00b7 Breakout"));
  // Its default action marks the delivery opened and tells the page.
  w.notifications.click(shown.id);
  const auto open = w.dialog_text("alert-open:", 15);
  ASSERT_TRUE(open) << w.output();
  EXPECT_EQ(parse_json(open->substr(11)), (Json{{"alertId", uuid(1)}, {"eventId", event}}));
  const Json events = store.events(OWNER, uuid(1));
  EXPECT_EQ(events["items"][0]["nativeDelivery"]["status"], "opened");

  // The system's sleep: the store records it and the page hears it.
  testing::BusPeer logind(w.system.address());
  logind.start();
  logind.own("org.freedesktop.login1");
  logind.run([&] {
    g_dbus_connection_emit_signal(logind.bus(), nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                  "PrepareForSleep", g_variant_new("(b)", TRUE), nullptr);
    g_dbus_connection_flush_sync(logind.bus(), nullptr, nullptr);
  });
  const auto suspend = w.dialog_text("suspend:", 15);
  ASSERT_TRUE(suspend) << w.output();
  EXPECT_EQ(*suspend, "suspend:{\"reason\":\"native-power\"}");
  EXPECT_TRUE(store.host_suspended());
  logind.run([&] {
    g_dbus_connection_emit_signal(logind.bus(), nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                  "PrepareForSleep", g_variant_new("(b)", FALSE), nullptr);
    g_dbus_connection_flush_sync(logind.bus(), nullptr, nullptr);
  });
  EXPECT_EQ(w.dialog_text("resume:", 15), "resume:{\"reason\":\"native-power\"}");
  EXPECT_FALSE(store.host_suspended());
}

TEST(NativeWindow, UnansweredSaveTimesOutAndALostRendererAsksTheUser) {
  Window w("new Promise(() => {})");
  ASSERT_GT(w.pid, 0);
  ASSERT_TRUE(w.dialog_text("loaded", 90)) << w.output();
  ASSERT_TRUE(w.dialog_text("actions:", 120)) << w.output();
  ASSERT_EQ(::kill(w.pid, SIGTERM), 0);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  EXPECT_EQ(w.count("notice", std::string(SAVE_TIMEOUT_NOTICE)), 0u) << "the notice came before 15 s";
  ASSERT_TRUE(eventually([&] { return w.count("notice", std::string(SAVE_TIMEOUT_NOTICE)) == 1; }, 15));
  EXPECT_FALSE(w.exited());

  const auto web = w.web_processes();
  ASSERT_FALSE(web.empty());
  for (pid_t p : web) ::kill(p, SIGKILL);
  ASSERT_TRUE(eventually(
      [&] {
        for (const Json& d : w.dialogs()) {
          if (d["dialog"] == "recovery") return true;
        }
        return false;
      },
      15));
  for (const Json& d : w.dialogs()) {
    if (d["dialog"] != "recovery") continue;
    EXPECT_EQ(d["title"], "Vexlo display stopped");
    EXPECT_EQ(d["buttons"], (Json{"Reopen saved workspace", "Close window", "Cancel"}));
  }
  // The test's answer is Cancel: nothing reloads by itself.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(w.count("alert", "loaded"), 1u);
  EXPECT_FALSE(w.exited());
}

TEST(NativeWindow, AProfileWithoutItsIdentityIsRefusedBeforeAnyServerStarts) {
  Window w("true", [](const fs::path& root) {
    fs::create_directories(root);
    write_text(root / "desktop.log", "an earlier headless run\n");
  });
  ASSERT_TRUE(eventually([&] { return w.exited(); }, 60)) << w.output();
  EXPECT_EQ(w.status, 3) << w.output();
  EXPECT_NE(w.output().find("Existing profile has no isolated WebKit identity."), std::string::npos) << w.output();
  const auto dialogs = w.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0]["dialog"], "refusal");
  EXPECT_EQ(dialogs[0]["title"], "Workspace could not be reopened");
  EXPECT_FALSE(fs::exists(w.root / "desktop-runtime.json")) << "a server was started";
  EXPECT_FALSE(fs::exists(w.root / "webkit-profile.json"));
  EXPECT_EQ(read_text(w.root / "desktop.log"), "an earlier headless run\n");
}

TEST(NativeWindow, WithoutADisplayNothingOfTheProfileIsTouched) {
  Window w("true", {}, false);
  ASSERT_TRUE(eventually([&] { return w.exited(); }, 60)) << w.output();
  EXPECT_EQ(w.status, 1) << w.output();
  EXPECT_NE(w.output().find(NO_DISPLAY_MESSAGE), std::string::npos) << w.output();
  EXPECT_FALSE(fs::exists(w.root / "webkit-profile.json"));
  EXPECT_FALSE(fs::exists(w.root / "desktop-runtime.json"));
}

}  // namespace
}  // namespace vexlo::desktop
