// The application window end to end: the workbench executable with the
// folder test hook under Xvfb, its server child, a private session bus with a
// stand-in notification server, a stand-in logind, and a page script (the
// test's part of the page) that reports through the window's recorded
// dialogs. The shipped executable, which has no hook, is checked to ignore it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../bus_stand_ins.h"
#include "../desktop_test_support.h"
#include "../stub_http_server.h"
#include "common/json.h"
#include "common/proc_stat.h"
#include "desktop/alert_notifications.h"
#include "desktop/launcher.h"
#include "desktop/shell_policy.h"
#include "desktop/webkit_profile.h"
#include "desktop/window/native_shell.h"
#include "research/alerts/store.h"

namespace vexlo::desktop {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

const Json OWNER = "owner-1";

// Pads the number to 12 digits: `uuid(1)` ends in "000000000001". The text has 36 characters,
// which with its end mark fits the 40 of the buffer.
std::string uuid(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

// Tries `condition` about every 100 ms and once more after the deadline, so a change during the
// last sleep still counts. It stops at the first true; the tests pass conditions that reap the
// child or read files again, and both are fine to repeat while they give false.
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
  // `close_answer` is pasted in as a JavaScript expression, evaluated at each request to close.
  // With "closes > 1" the first request gives 1 > 1, false, and the second 2 > 1, true; a promise
  // that does not settle stands for a page that hangs. The reply function is wrapped so that
  // `seen` collects the id of each answered message, which later shows whether the frame's or the
  // raw message got an answer.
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

// A snapshot of one process. The number alone does not identify it, since the system reuses
// numbers; number and start time together do.
struct Proc {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = '?';
  unsigned long long start = 0;
};

std::optional<Proc> read_proc(pid_t pid) {
  // None for a process that ends while it is read, as for one already gone.
  const auto fields = vexlo::proc_stat_fields("/proc/" + std::to_string(pid) + "/stat");
  // The list begins at the third field of the stat file, the state. The parent is then at index 1,
  // and the start time, field 22, is at 22 - 3 = 19, which is why at least 20 entries are needed.
  if (!fields || fields->size() < 20) return std::nullopt;
  Proc proc;
  proc.pid = pid;
  proc.state = (*fields)[0][0];
  proc.parent = static_cast<pid_t>(std::atoi((*fields)[1].c_str()));
  proc.start = std::stoull((*fields)[19]);
  return proc;
}

// Every process whose chain of parents reaches `root`.
std::vector<Proc> descendants(pid_t root) {
  std::vector<Proc> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Other entries of /proc, such as "meminfo", are not processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto proc = read_proc(std::stoi(name));
    if (!proc) continue;
    // Climbs from the parent upwards, so `root` itself is not in the result. With 100 as root and
    // the chain 100, 200, 300, process 300 is found by way of 200. The climb ends without a match
    // at process 1 or 0.
    for (pid_t at = proc->parent; at > 1;) {
      if (at == root) {
        out.push_back(*proc);
        break;
      }
      const auto up = read_proc(at);
      // A parent that ended during the scan breaks the chain, and the process is left out.
      if (!up) break;
      at = up->parent;
    }
  }
  return out;
}

// Still running: neither gone, nor a zombie, nor its number taken by another.
bool running(const Proc& proc) {
  // A different start time means that the number now belongs to another process. A zombie has
  // ended and merely waits for its parent to collect it.
  const auto now = read_proc(proc.pid);
  return now && now->start == proc.start && now->state != 'Z' && now->state != 'X';
}

// How the program under test starts: by default the workbench with the test
// hook on a fresh profile; `argv` replaces its command line, with the
// profile's path in place of ROOT_ARGUMENT.
constexpr std::string_view ROOT_ARGUMENT = "{root}";
struct Launch {
  std::string page;  // page.js; none when empty
  // Called with the profile's path before the program starts, to put an earlier state in place.
  std::function<void(const fs::path&)> prepare{};
  bool display = true;
  std::string executable = VEXLO_SHELL_EXECUTABLE;
  std::vector<std::string> argv{};
};

// Starts the program in a folder and environment of its own and keeps its process id. What the
// program did is read back from files in that folder: recorded dialogs, its output, and the
// addresses it opened. The destructor kills a program that is still running, so a failed assertion
// leaves no window behind.
class Window {
 public:
  explicit Window(const std::string& page_answer, const std::function<void(const fs::path&)>& prepare = {},
                  bool display = true)
      : Window(Launch{page_script(page_answer), prepare, display}) {}
  explicit Window(const Launch& launch) {
    // The profile folder is not created here. Without `prepare` the program finds no folder at
    // all, and a `prepare` that needs one has to make it.
    if (launch.prepare) launch.prepare(root);
    fs::create_directories(dir.path() / "bin");
    if (!launch.page.empty()) write_text(dir.path() / "page.js", launch.page);
    const fs::path opener = dir.path() / "bin" / "xdg-open";
    // Stands in for the desktop's opener and logs its arguments, so a test can see what would have
    // been opened and no browser starts.
    write_text(opener, "#!/bin/sh\necho \"$@\" >> '" + (dir.path() / "xdg-open.log").string() + "'\n");
    fs::permissions(opener, fs::perms::owner_all);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      // These are set anew below, so the inherited entries are dropped to avoid two of one name.
      // The display variables are dropped without a replacement when the launch asks for no
      // display.
      if (entry.starts_with("PATH=") || entry.starts_with("DBUS_SESSION_BUS_ADDRESS=") ||
          entry.starts_with("XDG_DATA_HOME=") || entry.starts_with("XDG_CACHE_HOME=") ||
          (!launch.display && (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=")))) {
        continue;
      }
      env.push_back(entry);
    }
    const char* path = std::getenv("PATH");
    // The test's folder comes first, so its xdg-open is found before the system's; the rest of the
    // path stays usable.
    env.push_back("PATH=" + (dir.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + session.address());
    env.push_back("VEXLO_LOGIND_BUS_ADDRESS=" + system.address());
    env.push_back("VEXLO_SHELL_TEST_DIR=" + dir.path().string());
    env.push_back("XDG_DATA_HOME=" + (dir.path() / "xdg-data").string());
    env.push_back("XDG_CACHE_HOME=" + (dir.path() / "xdg-cache").string());
    // The pointers refer to the strings in `env`, which must not grow from here on. `argv`
    // likewise is filled after the placeholder was replaced, since that assignment can move a
    // string's characters.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = launch.argv;
    if (args.empty()) args = {launch.executable, "--data-root", root.string()};
    for (auto& a : args) {
      // The profile's path is not known until this object exists, so a caller's command line holds
      // a placeholder for it.
      if (a == ROOT_ARGUMENT) a = root.string();
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Order matters: standard error is made a copy of standard output after that has become the
    // file, so both end up in out.txt.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir.path() / "out.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // `posix_spawn` does not search PATH, so the first argument has to be a real path. A failure
    // leaves -1, which the destructor and the tests check for.
    if (::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Window() {
    // `exited` comes after the check for -1 and reaps a program that has already ended, so the
    // signal goes to a child that is still ours.
    if (pid > 0 && !exited()) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }

  // Reads the file from the start each time; while nothing has been recorded there is no file and
  // the list is empty.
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
    // Looks from the oldest record on, so a dialog recorded before the call is found at once. A
    // text that appears repeatedly has to be checked with `count` instead.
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
  // Matches the kind of dialog and its complete text. Totals cover the whole run, so a test can
  // also show that something did not happen a second time.
  std::size_t count(const std::string& kind, const std::string& text) const {
    std::size_t n = 0;
    for (const Json& d : dialogs()) {
      if (d.value("dialog", "") == kind && d.value("text", "") == text) ++n;
    }
    return n;
  }
  // Checks without waiting. A child can be collected just once, so the result is kept in `status`
  // and later calls answer from there.
  bool exited() {
    if (status) return true;
    int raw = 0;
    if (::waitpid(pid, &raw, WNOHANG) == pid) {
      // An exit code is kept as it is, and a signal becomes 128 plus its number: 137 for SIGKILL.
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return true;
    }
    return false;
  }
  std::string output() const { return read_text(dir.path() / "out.txt"); }
  // Taken from the record in the profile, so call it once the page has loaded; a start that was
  // refused leaves no such file.
  long server_pid() const {
    const Json record = parse_json(read_text(root / "desktop-runtime.json"));
    return record["pid"].get<long>();
  }
  // The web content processes among the window's own descendants (under
  // the sandbox a web process may be a grandchild).
  std::vector<pid_t> web_processes() const {
    std::vector<pid_t> out;
    for (const Proc& proc : descendants(pid)) {
      std::ifstream comm("/proc/" + std::to_string(proc.pid) + "/comm");
      std::string command;
      std::getline(comm, command);
      // The kernel keeps 15 characters of a process name, and "WebKitWebProcess" has 16, so the
      // name is compared without its last letter.
      if (command.rfind("WebKitWebProces", 0) == 0) out.push_back(proc.pid);
    }
    return out;
  }

  // The order of the members is the order of their construction: `root` is derived from `dir`, and
  // `notifications` connects to the address of `session`.
  TempDir dir;
  fs::path root = dir.path() / "profile";
  testing::PrivateBus session;
  testing::PrivateBus system;
  testing::NotificationServer notifications{session.address()};
  pid_t pid = -1;
  // Empty while the program has not been seen to end.
  std::optional<int> status;
};

// Runs the page script once and then checks its reports in the order it makes them: bridge calls,
// frame messages, navigation. The close at the end uses the answer "closes > 1", so it takes two
// requests.
TEST(NativeWindow, BridgeActionsFramesNavigationAndAConfirmedClose) {
  Window w("closes > 1");
  ASSERT_GT(w.pid, 0);
  ASSERT_TRUE(w.dialog_text("loaded", 90)) << w.output();
  const auto actions = w.dialog_text("actions:", 120);
  ASSERT_TRUE(actions) << w.output();
  // Cuts off the 8 characters of "actions:" and leaves the JSON.
  const Json results = parse_json(actions->substr(8));
  // One outcome for each function on the page's bridge object, so a new bridge action changes this
  // number.
  EXPECT_EQ(results.size(), 16u) << *actions;
  // The script gives a call 20 s to settle. An error counts as an answer here, silence does not.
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

  // Proves that the frame really sent its message; without that the empty list below would say
  // nothing.
  EXPECT_EQ(w.dialog_text("posted:", 30), "posted:frame");
  const auto frames = w.dialog_text("frames:", 30);
  ASSERT_TRUE(frames);
  // The script lists the answered ids that have no key in front or start with "frame" or "raw". An
  // empty list means that neither foreign message got a reply.
  EXPECT_EQ(*frames, "frames:[]") << "a subframe's or a keyless message was answered";
  const auto still = w.dialog_text("still:", 30);
  ASSERT_TRUE(still);
  EXPECT_TRUE(still->starts_with("still:http://127.0.0.1:")) << *still;
  const std::string opened = read_text(w.dir.path() / "xdg-open.log");
  // Both addresses were tried by the page. The clicked link reaches the opener, the scripted one
  // must not, and the page's own address above shows that the window did not move there either.
  EXPECT_NE(opened.find("https://example.org/linked"), std::string::npos) << opened;
  EXPECT_EQ(opened.find("https://example.org/scripted"), std::string::npos) << opened;
  // Left by `open_history_folder`, which the script called among the bridge actions and which uses
  // the same opener.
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
  // Signal 0 delivers nothing and just tells whether the process exists.
  EXPECT_EQ(::kill(static_cast<pid_t>(server), 0), 0);
  // The second is true: the window closes and the server child stops.
  ASSERT_EQ(::kill(w.pid, SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return w.exited(); }, 30)) << w.output();
  EXPECT_EQ(w.status, 0) << w.output();
  // A zombie would still count as existing, so the server must have been collected as well as
  // stopped.
  EXPECT_NE(::kill(static_cast<pid_t>(server), 0), 0) << "the server child outlived the window";
}

// Sends one alert and one sleep and wake through the real store and private buses, and checks both
// ends each time: what the store holds and what the page was told.
TEST(NativeWindow, AlertNotificationsClicksAndSleep) {
  Window w("true");
  ASSERT_GT(w.pid, 0);
  ASSERT_TRUE(w.dialog_text("loaded", 90)) << w.output();
  // The script adds its listeners for alerts and sleep before it makes the bridge calls, so they
  // are in place once this is recorded.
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
  // The page's event has to come from this click, because the script reports the event and does
  // not cause it.
  const auto open = w.dialog_text("alert-open:", 15);
  ASSERT_TRUE(open) << w.output();
  // "alert-open:" has 11 characters. Comparing parsed values keeps the order of the keys out of
  // it.
  EXPECT_EQ(parse_json(open->substr(11)), (Json{{"alertId", uuid(1)}, {"eventId", event}}));
  const Json events = store.events(OWNER, uuid(1));
  EXPECT_EQ(events["items"][0]["nativeDelivery"]["status"], "opened");

  // The system's sleep: the store records it and the page hears it.
  testing::BusPeer logind(w.system.address());
  logind.start();
  logind.own("org.freedesktop.login1");
  logind.run([&] {
    // The signal's boolean is TRUE before the machine sleeps and FALSE when it has woken. The
    // flush after it makes sure the signal has gone out before `run` is done.
    g_dbus_connection_emit_signal(logind.bus(), nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                  "PrepareForSleep", g_variant_new("(b)", TRUE), nullptr);
    g_dbus_connection_flush_sync(logind.bus(), nullptr, nullptr);
  });
  const auto suspend = w.dialog_text("suspend:", 15);
  ASSERT_TRUE(suspend) << w.output();
  EXPECT_EQ(*suspend, "suspend:{\"reason\":\"native-power\"}");
  // Read directly after the page's event, so the store must already be marked by the time the page
  // is told.
  EXPECT_TRUE(store.host_suspended());
  logind.run([&] {
    g_dbus_connection_emit_signal(logind.bus(), nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                  "PrepareForSleep", g_variant_new("(b)", FALSE), nullptr);
    g_dbus_connection_flush_sync(logind.bus(), nullptr, nullptr);
  });
  EXPECT_EQ(w.dialog_text("resume:", 15), "resume:{\"reason\":\"native-power\"}");
  EXPECT_FALSE(store.host_suspended());
}

// The page answers the close request with a promise that does not settle. The same window then
// loses its web processes, which checks that it still works after the first failure.
TEST(NativeWindow, UnansweredSaveTimesOutAndALostRendererAsksTheUser) {
  Window w("new Promise(() => {})");
  ASSERT_GT(w.pid, 0);
  ASSERT_TRUE(w.dialog_text("loaded", 90)) << w.output();
  ASSERT_TRUE(w.dialog_text("actions:", 120)) << w.output();
  ASSERT_EQ(::kill(w.pid, SIGTERM), 0);
  // The limit is checked from both sides: no notice after 10 s, then one within the next 15, so it
  // has to fall between about 10 and 25 s after the signal.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  EXPECT_EQ(w.count("notice", std::string(SAVE_TIMEOUT_NOTICE)), 0u) << "the notice came before 15 s";
  ASSERT_TRUE(eventually([&] { return w.count("notice", std::string(SAVE_TIMEOUT_NOTICE)) == 1; }, 15)) << w.output();
  EXPECT_FALSE(w.exited());

  const auto web = w.web_processes();
  ASSERT_FALSE(web.empty());
  // Kills the page's processes from outside, as a crash would, while the window's own process goes
  // on.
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
  // The page script reports "loaded" at each load, so a count of 1 shows that the page was not
  // loaded again.
  EXPECT_EQ(w.count("alert", "loaded"), 1u);
  EXPECT_FALSE(w.exited());
}

// The main job: the shipped executable started headless on a fresh root until
// it serves, then stopped as Ctrl-C stops it. Its output goes to `output`.
void start_and_stop_headless(const fs::path& root, const fs::path& output) {
  // This helper returns nothing because the ASSERT macros need a void function. A failed assertion
  // leaves this function and not the test that called it.
  std::vector<std::string> args = {VEXLO_EXECUTABLE, "--headless", "--data-root", root.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  // The printed address is taken as the sign that the server is up. A start that does not get
  // there in 90 s is killed, since it might not react to an interrupt.
  const bool serving = eventually([&] { return read_text(output).find("http://127.0.0.1:") != std::string::npos; }, 90);
  ::kill(pid, serving ? SIGINT : SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Checked after the child was collected, so a failure leaves no process behind.
  ASSERT_TRUE(serving) << read_text(output);
  // The interrupt has to end in an ordinary exit with 0; dying from the signal would not pass.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << read_text(output);
}

// The profile the main job made headless opens in the window later, with
// the identity that start wrote.
TEST(NativeWindow, TheProfileAHeadlessStartMadeOpensInTheWindow) {
  std::string identity;
  // The function runs inside the constructor, before the window's program starts, so `identity` is
  // filled by the next line.
  Window w(Launch{"alert('loaded'); true", [&](const fs::path& root) {
                    // The output goes beside the profile and not into it, so the profile holds
                    // just what the program itself made.
                    start_and_stop_headless(root, root.parent_path() / "headless.txt");
                    identity = read_text(root / "webkit-profile.json");
                  }});
  EXPECT_FALSE(identity.empty()) << "the headless start wrote no identity";
  ASSERT_GT(w.pid, 0);
  ASSERT_TRUE(w.dialog_text("loaded", 90)) << w.output();
  ASSERT_FALSE(identity.empty());
  // Compares the whole text, so an identity that was written anew would show even if it looked
  // similar.
  EXPECT_EQ(read_text(w.root / "webkit-profile.json"), identity);
  EXPECT_TRUE(fs::is_directory(w.dir.path() / "xdg-data" / "vexlo-webkit-profiles" /
                               parse_json(identity)["dataStoreIdentifier"].get<std::string>()));
  ASSERT_EQ(::kill(w.pid, SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return w.exited(); }, 30)) << w.output();
  EXPECT_EQ(w.status, 0) << w.output();
}

// A log file without webkit-profile.json makes the folder look used but without an identity. The
// window must refuse it with exit code 3 and leave the folder as it was.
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
  // The runtime record is written for a server, so its absence shows that the refusal came first.
  EXPECT_FALSE(fs::exists(w.root / "desktop-runtime.json")) << "a server was started";
  EXPECT_FALSE(fs::exists(w.root / "webkit-profile.json"));
  EXPECT_EQ(read_text(w.root / "desktop.log"), "an earlier headless run\n");
}

// The environment has no display variable. The exit code is 1 here, unlike the 3 of a refused
// profile, and neither of the profile's two files may appear.
TEST(NativeWindow, WithoutADisplayNothingOfTheProfileIsTouched) {
  Window w("true", {}, false);
  ASSERT_TRUE(eventually([&] { return w.exited(); }, 60)) << w.output();
  EXPECT_EQ(w.status, 1) << w.output();
  EXPECT_NE(w.output().find(NO_DISPLAY_MESSAGE), std::string::npos) << w.output();
  EXPECT_FALSE(fs::exists(w.root / "webkit-profile.json"));
  EXPECT_FALSE(fs::exists(w.root / "desktop-runtime.json"));
}

// The placeholder front-end has nothing to save and says so: SIGTERM closes
// the window, which stops the server child, its workers and the web engine's
// processes.
TEST(NativeWindow, SigtermClosesThePlaceholderPageWithEverythingItStarted) {
  // This script sets no `VexloPersistence` of its own, so the "function" it reports belongs to the
  // page the server delivered.
  Window w(Launch{"alert('loaded:' + typeof (window.VexloPersistence || {}).prepareClose); true"});
  ASSERT_GT(w.pid, 0);
  const auto loaded = w.dialog_text("loaded", 90);
  ASSERT_TRUE(loaded) << w.output();
  EXPECT_EQ(*loaded, "loaded:function");
  // Taken before the signal, because once the window has ended its children get another parent and
  // can no longer be found through it.
  const std::vector<Proc> started = descendants(w.pid);
  ASSERT_FALSE(started.empty());
  const long server = w.server_pid();
  EXPECT_TRUE(std::any_of(started.begin(), started.end(), [&](const Proc& p) { return p.pid == server; }));
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(w.pid, SIGTERM), 0);
  const bool ended = eventually(
      [&] {
        // Waits for the window and for the processes noted above; start times are compared, so a
        // reused number does not count as a survivor.
        return w.exited() && std::none_of(started.begin(), started.end(), [](const Proc& p) { return running(p); });
      },
      10);
  // Collected for the failure message, which then names the processes that remained.
  std::string left;
  for (const Proc& p : started) {
    if (running(p)) left += " " + std::to_string(p.pid);
  }
  ASSERT_TRUE(ended) << "still running:" << left << "\n" << w.output();
  EXPECT_EQ(w.status, 0) << w.output();
  EXPECT_EQ(w.count("notice", std::string(SAVE_NOT_ACKNOWLEDGED_NOTICE)), 0u);
  std::cout << "stopped in "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count() << " s, "
            << started.size() << " processes" << std::endl;
}

// The shipped executable has no test hook: the folder's variable changes
// nothing. Its refusal alert is a real dialog, which waits for a person.
TEST(NativeWindow, TheShippedExecutableIgnoresTheTestFolder) {
  // Confirms that the search works: the variable's name can be found in the test build, so not
  // finding it below means something.
  ASSERT_NE(read_text(VEXLO_SHELL_EXECUTABLE).find("VEXLO_SHELL_TEST_DIR"), std::string::npos);
  Launch launch{page_script("true")};
  launch.executable = VEXLO_EXECUTABLE;
  // The same unusable profile as in the refusal test, so the two executables differ just in how
  // they show the alert.
  launch.prepare = [](const fs::path& root) {
    fs::create_directories(root);
    write_text(root / "desktop.log", "an earlier headless run\n");
  };
  Window w(launch);
  ASSERT_GT(w.pid, 0);
  ASSERT_TRUE(eventually(
      [&] { return w.output().find("Existing profile has no isolated WebKit identity.") != std::string::npos; }, 60))
      << w.output();
  // With the hook the refusal is recorded at once and the process ends.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_FALSE(fs::exists(w.dir.path() / "dialogs.jsonl"));
  // Still running because the real dialog waits for an answer. The process also has to be alive
  // for its memory map to be read next.
  ASSERT_FALSE(w.exited()) << w.output();
  // Nor does any of the program's own files mention the folder's names.
  std::ifstream maps("/proc/" + std::to_string(w.pid) + "/maps");
  std::set<std::string> files;
  for (std::string line; std::getline(maps, line);) {
    // The path of a mapped file starts at the first slash of its line; lines without one are
    // memory that belongs to no file.
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string file = line.substr(slash);
    std::error_code ignored;
    // Leaves the program's own files, without the system's libraries. The check for a regular file
    // also drops mappings whose file is no longer there.
    if (!file.starts_with("/usr/") && !file.starts_with("/lib") && fs::is_regular_file(file, ignored)) {
      files.insert(file);
    }
  }
  // An empty or unreadable map would make the loop below pass without looking at anything, so the
  // executable itself has to be in the set.
  EXPECT_TRUE(files.contains(fs::canonical(VEXLO_EXECUTABLE).string()));
  for (const std::string& file : files) {
    const std::string content = read_text(file);
    EXPECT_EQ(content.find("VEXLO_SHELL_TEST_DIR"), std::string::npos) << file;
    EXPECT_EQ(content.find("dialogs.jsonl"), std::string::npos) << file;
  }
}

// A busy saved port is refused with the same alert as a refused web-view
// identity, before any server starts.
TEST(NativeWindow, ABusySavedPortIsShownInTheRefusalAlert) {
  // The test holds the port itself until the window has ended, so no other program is needed to
  // make it busy.
  const Reservation busy = reserve_port(0, false);
  ASSERT_GE(busy.fd, 0);
  Window w(Launch{page_script("true"), [&](const fs::path& root) {
                    // The identity is created first, so the profile passes that check and the port
                    // is what is left to refuse.
                    load_or_create_profile(root);
                    write_runtime_record(root / RUNTIME_RECORD_FILE, busy.port, 1);
                  }});
  ASSERT_TRUE(eventually([&] { return w.exited(); }, 60)) << w.output();
  ::close(busy.fd);
  EXPECT_EQ(w.status, 3) << w.output();
  const auto dialogs = w.dialogs();
  ASSERT_EQ(dialogs.size(), 1u) << w.output();
  EXPECT_EQ(dialogs[0]["dialog"], "refusal");
  EXPECT_EQ(dialogs[0]["title"], "Workspace could not be reopened");
  EXPECT_EQ(dialogs[0]["text"], port_in_use_message(busy.port));
  // The server's log is missing too, which shows that no child was started.
  EXPECT_FALSE(fs::exists(w.root / LOG_FILE)) << "a server was started";
}

// A local server that answers the first page's request with its head and a
// little of the body, and then nothing: when and how the client gave up.
class StallingServer {
 public:
  StallingServer() {
    // Listening begins before the thread does, so `url` is usable as soon as the object exists.
    fd_ = testing::listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~StallingServer() {
    // The thread looks at the flag at least every 100 ms, because `poll` waits no longer than
    // that. The sockets are closed after the join, when nothing else uses them.
    stop_ = true;
    thread_.join();
    for (const Connection& c : connections_) ::close(c.fd);
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // A moment on the monotonic clock in microseconds, as seconds after the server started.
  double since_start(std::int64_t monotonic_micros) const {
    // Works because the steady clock and the program's printed time count from the same origin, so
    // a moment from the other process can be set against this server's start.
    return std::chrono::duration<double>(std::chrono::microseconds(monotonic_micros) - started_.time_since_epoch())
        .count();
  }

  struct Seen {
    std::string head;
    double asked = 0;   // seconds after the server started
    double closed = -1;  // when the client closed the connection; -1 while open
  };
  // The connections that sent a request, in order.
  std::vector<Seen> requests() const {
    // Returns copies, so a test can look at them while the thread goes on changing the originals.
    std::lock_guard guard(lock_);
    std::vector<Seen> out;
    for (const Connection& c : connections_) {
      // Connections opened ahead without sending a complete request are left out.
      if (c.answered) out.push_back(c.seen);
    }
    return out;
  }

 private:
  struct Connection {
    int fd = -1;
    bool answered = false;
    Seen seen;
  };
  double now() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count(); }
  void serve() {
    while (!stop_) {
      std::vector<pollfd> polls{{fd_, POLLIN, 0}};
      {
        std::lock_guard guard(lock_);
        // A closed connection is entered as -1, which `poll` skips, so entry i still belongs to
        // connection i - 1. The lock is released before the wait, which keeps `requests` from
        // being held up; the list cannot change meanwhile because this thread alone adds to it.
        for (const Connection& c : connections_) polls.push_back({c.seen.closed < 0 ? c.fd : -1, POLLIN, 0});
      }
      if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
      std::lock_guard guard(lock_);
      if (polls[0].revents & POLLIN) {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // Has no entry in `polls` yet and is looked at in the next round.
        if (client >= 0) connections_.push_back({client, false, {}});
      }
      for (std::size_t i = 1; i < polls.size(); ++i) {
        if (polls[i].fd < 0 || polls[i].revents == 0) continue;
        Connection& c = connections_[i - 1];
        char buffer[4096];
        const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
        // Zero means that the client closed the connection and a negative value that it failed;
        // both are noted as the moment it gave up.
        if (n <= 0) {
          c.seen.closed = now();
          continue;
        }
        // Later bytes are read and dropped, so that the closing can still be noticed.
        if (c.answered) continue;
        c.seen.head.append(buffer, static_cast<std::size_t>(n));
        // A request may arrive in pieces; it is complete at the empty line that ends its head.
        if (c.seen.head.find("\r\n\r\n") == std::string::npos) continue;
        c.answered = true;
        c.seen.asked = now();
        // Announces 100000 bytes and sends a few, so the client keeps waiting for the rest. The
        // send must not raise SIGPIPE if the client has already gone, which would end the test
        // program.
        const std::string start =
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100000\r\n\r\n<!doctype html><p>loading";
        (void)!::send(c.fd, start.data(), start.size(), MSG_NOSIGNAL);
      }
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  mutable std::mutex lock_;
  std::vector<Connection> connections_;
  std::thread thread_;
};

std::string lower(std::string text) {
  // The detour through `unsigned char` is needed because `tolower` is undefined for negative
  // values other than EOF.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The first page is asked for past the cache and stopped once it has not
// finished loading in 30 s, which the profile's log records; the window stays
// open.
TEST(NativeWindow, AFirstPageThatNeverFinishesIsStoppedAfterThirtySeconds) {
  // Declared before the window, so it goes on serving until the window's program has been stopped.
  StallingServer server;
  Launch launch;
  launch.argv = {VEXLO_UPDATE_SHELL, server.url(), std::string(ROOT_ARGUMENT)};
  Window w(launch);
  ASSERT_GT(w.pid, 0);
  ASSERT_TRUE(eventually([&] { return !server.requests().empty(); }, 60)) << w.output();
  // A copy from this moment: its `closed` stays as it was, so the closing time is asked for again
  // further down.
  const auto first = server.requests()[0];
  // Header names may come in either case, so the request is compared in lower case. The first line
  // above them shows that nothing was requested before the page itself.
  const std::string head = lower(first.head);
  EXPECT_TRUE(head.starts_with("get / http/1.1\r\n")) << first.head;
  EXPECT_NE(head.find("\r\ncache-control: no-cache\r\n"), std::string::npos) << first.head;
  EXPECT_NE(head.find("\r\npragma: no-cache\r\n"), std::string::npos) << first.head;

  // The window's 30 s start when it begins the load: after it is shown, and
  // before the request reaches this server (seconds before, on a loaded machine).
  const std::string marker = "window shown at ";
  const std::string said = w.output();
  const auto at = said.find(marker);
  ASSERT_NE(at, std::string::npos) << said;
  // `stoll` reads the digits after the marker and stops at the first other character.
  const double shown = server.since_start(std::stoll(said.substr(at + marker.size())));
  ASSERT_TRUE(eventually([&] { return server.requests()[0].closed >= 0; }, FIRST_LOAD_TIMEOUT_SECONDS + 30))
      << w.output();
  const double closed = server.requests()[0].closed;
  // The two bounds use different starting points, so a slow machine does not fail the test. With
  // the window shown at 2 s and the request seen at 4 s, the connection must close no earlier than
  // 32 s and no later than 39 s.
  EXPECT_GE(closed - shown, FIRST_LOAD_TIMEOUT_SECONDS) << "stopped before 30 s";
  EXPECT_LE(closed - first.asked, FIRST_LOAD_TIMEOUT_SECONDS + 5) << closed - first.asked;
  const std::string line = "The workspace page did not load within 30 seconds; its load was stopped.";
  EXPECT_NE(w.output().find(line), std::string::npos) << w.output();
  // Also in the profile's log, where the server's lines are.
  const std::string log = read_text(w.root / LOG_FILE);
  EXPECT_NE(log.find(" vexlo WARNING " + line + "\n"), std::string::npos) << log;
  // Stopped, not retried, and the window is still there.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // A second try would have shown up as another request.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(w.exited()) << w.output();
}

}  // namespace
}  // namespace vexlo::desktop
