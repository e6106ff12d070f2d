// Alert notifications: the content of one notification, the delivery pass
// over a real alert store, clicks, the service thread, and the session bus
// adapter against a stand-in notification server on a private bus.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bus_stand_ins.h"
#include "common/errors.h"
#include "desktop/alert_notifications.h"
#include "desktop/dbus_notifications.h"
#include "desktop_test_support.h"
#include "research/alerts/store.h"

namespace vexlo::desktop {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const Json OWNER = "owner-1";
constexpr std::int64_t NOW = 1767225600000;  // 2026-01-01 00:00:00 UTC

// The number fills the last group, so uuid(1) ends in 000000000001. The text takes 36 characters
// and a terminator, which fits the buffer for the small non-negative numbers used here.
std::string uuid(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

// The baseline the content tests alter: its candle closed exactly 60 s before NOW, the last moment
// that still counts as on time.
Json closed_event() {
  return Json{{"eventId", "e1"},
              {"alertId", "a1"},
              {"name", "Breakout"},
              {"condition", "bullish"},
              {"market", {{"symbol", "BTCUSDT"}, {"exchange", "bybit"}, {"bar", "15m"}}},
              {"candleCloseTimeMs", NOW - 60000},
              {"createdAtMs", NOW - 1000},
              {"deliverySettings", {{"sound", true}, {"native", true}}}};
}

TEST(ContentFor, TitlesBodiesStampsAndSound) {
  struct Case {
    std::string label;
    Json changes;
    std::string title;
    std::string body;
    bool sound;
  };
  const std::string first = "BTCUSDT \u00b7 bybit \u00b7 15m\n";
  // Stamps count back from midnight: 60 s earlier is 23:59, and 61 s earlier is 23:58:59, shown as
  // 23:58 because a closed candle's stamp drops the seconds. Live stamps keep them and drop the
  // milliseconds, so NOW - 5500 is 23:59:54. The prices 101 and 101.0 are separate cases because
  // the text must keep the JSON number's kind.
  const std::vector<Case> cases = {
      {"60 s late is on time", Json::object(), "Breakout", first + "bullish \u00b7 2025-12-31 23:59 UTC", true},
      {"61 s late is delayed", {{"candleCloseTimeMs", NOW - 61000}}, "Delayed \u00b7 Breakout",
       first + "bullish \u00b7 2025-12-31 23:58 UTC", true},
      {"a test is never delayed", {{"kind", "delivery-test"}, {"candleCloseTimeMs", NOW - 3600000}},
       "Test \u00b7 Breakout", first + "bullish \u00b7 2025-12-31 23:00 UTC", true},
      {"live integer price, seconds in the stamp",
       {{"timing", "live"}, {"triggerPrice", 101}, {"triggeredAtMs", NOW - 5500}}, "Breakout",
       first + "bullish \u00b7 Live \u00b7 101 \u00b7 2025-12-31 23:59:54 UTC", true},
      {"live whole float price", {{"timing", "live"}, {"triggerPrice", 101.0}, {"triggeredAtMs", NOW - 1}},
       "Breakout", first + "bullish \u00b7 Live \u00b7 101.0 \u00b7 2025-12-31 23:59:59 UTC", true},
      {"live fractional price", {{"timing", "live"}, {"triggerPrice", 0.1}, {"triggeredAtMs", NOW}}, "Breakout",
       first + "bullish \u00b7 Live \u00b7 0.1 \u00b7 2026-01-01 00:00:00 UTC", true},
      {"created time when the others are absent", {{"candleCloseTimeMs", nullptr}}, "Breakout",
       first + "bullish \u00b7 2025-12-31 23:59 UTC", true},
      {"no sound without settings", {{"deliverySettings", nullptr}}, "Breakout",
       first + "bullish \u00b7 2025-12-31 23:59 UTC", false},
      {"no sound without the flag", {{"deliverySettings", {{"native", true}}}}, "Breakout",
       first + "bullish \u00b7 2025-12-31 23:59 UTC", false},
      {"only a true sound counts", {{"deliverySettings", {{"sound", 1}}}}, "Breakout",
       first + "bullish \u00b7 2025-12-31 23:59 UTC", false},
  };
  for (const Case& c : cases) {
    Json event = closed_event();
    for (const auto& [key, value] : c.changes.items()) {
      // A null in the changes stands for an absent key, so the case tests a missing field rather
      // than a field holding null.
      if (value.is_null()) {
        event.erase(key);
      } else {
        event[key] = value;
      }
    }
    const NotificationContent content = content_for(event, NOW);
    EXPECT_EQ(content.title, c.title) << c.label;
    EXPECT_EQ(content.body, c.body) << c.label;
    EXPECT_EQ(content.sound, c.sound) << c.label;
    EXPECT_EQ(content.identifier, "vexlo-alert-e1") << c.label;
    EXPECT_EQ(content.user_info, (Json{{"alertId", "a1"}, {"eventId", "e1"}})) << c.label;
  }
}

TEST(ContentFor, LongNamesAreCutWithoutThePrefix) {
  Json event = closed_event();
  std::string name;
  for (int i = 0; i < 100; ++i) name += "\u00e9x";  // 200 characters, 300 bytes
  event["name"] = name;
  event["kind"] = "delivery-test";
  const NotificationContent content = content_for(event, NOW);
  const std::string prefix = "Test \u00b7 ";
  ASSERT_TRUE(content.title.starts_with(prefix));
  std::string expected;
  for (int i = 0; i < 64; ++i) expected += "\u00e9x";
  EXPECT_EQ(content.title.substr(prefix.size()), expected);
}

// A center on plain C++: a settable status, submissions recorded and answered
// by the test (or never).
class FakeCenter final : public NotificationCenter {
 public:
  // The service's thread and the test's can both touch the members below; the tests read them
  // without the lock where they call tick() themselves and have started no thread.
  std::mutex lock;
  std::string authorization = "authorized";
  std::vector<NotificationContent> submitted;
  // Holds the unanswered promises: destroying one would make its future ready with a
  // broken-promise error, and the service would see a failure instead of silence.
  std::deque<std::promise<std::string>> promises;
  bool answer_at_once = true;
  std::optional<std::string> reject_with;
  int refreshes = 0;
  int permission_requests = 0;

  Json status() override {
    std::lock_guard g(lock);
    return Json{{"available", true}, {"status", authorization}, {"error", nullptr}, {"applicationName", "Vexlo Quant"}};
  }
  std::future<std::string> submit(const NotificationContent& content) override {
    std::lock_guard g(lock);
    submitted.push_back(content);
    std::promise<std::string> promise;
    auto future = promise.get_future();
    // A set rejection wins over answer_at_once. The exception travels inside the future, so submit
    // itself returns normally and the service meets the failure when it collects the answer.
    if (reject_with) {
      promise.set_exception(std::make_exception_ptr(RuntimeFailure(*reject_with)));
    } else if (answer_at_once) {
      promise.set_value(content.identifier);
    } else {
      promises.push_back(std::move(promise));
    }
    return future;
  }
  Json request_permission() override {
    std::lock_guard g(lock);
    ++permission_requests;
    if (authorization == "not-determined") authorization = "requesting";
    return Json{{"status", authorization}};
  }
  bool offers_refresh() const override { return true; }
  void refresh() override {
    std::lock_guard g(lock);
    ++refreshes;
  }
};

// A real store with alerts that want native delivery; test events need no
// running monitor.
struct StoreFixture {
  // Members are built in this order and destroyed in reverse: the store needs the folder path, and
  // must be gone before the temporary folder is.
  TempDir dir;
  fs::path folder = dir.path() / "state" / "oxle-alerts";
  std::unique_ptr<research::AlertStore> store = std::make_unique<research::AlertStore>(folder);
  // Raised before each use, so operation ids begin at uuid(101), clear of the small numbers the
  // tests give their alerts.
  int operations = 100;

  Json spec(const std::string& name) {
    return Json{{"name", name},
                {"exchange", "bybit"},
                {"symbol", "BTCUSDT"},
                {"bar", "1H"},
                {"strategy",
                 {{"code", "script(name='Alert Test', version=2, overlay=true)\nbar:\nalert up = close > open\n"},
                  {"inputs", Json::object()},
                  {"libraries", Json::object()},
                  {"streamContextRefs", Json::object()}}},
                {"condition", "up"},
                {"delivery", {{"native", true}, {"sound", true}}}};
  }
  void alert(int n) { store->create(OWNER, uuid(n), uuid(++operations), spec("Alert " + std::to_string(n)), false); }
  // A committed test event of alert n; its id.
  std::string event(int n) { return store->test_delivery(OWNER, uuid(n), uuid(++operations))["eventId"]; }
  // Reads the delivery record back through the fixture's own store, so it shows what the service
  // committed and not what the service holds in memory. An event without a record, or one not
  // found, gives null.
  Json native(int n, const std::string& event_id) {
    const Json events = store->events(OWNER, uuid(n), 16);
    for (const Json& e : events["items"]) {
      if (e["eventId"] == event_id) return e.value("nativeDelivery", Json());
    }
    return nullptr;
  }
};

NotificationServiceOptions with_center(std::shared_ptr<NotificationCenter> center,
                                       std::function<void(const Json&)> on_open = {}) {
  NotificationServiceOptions options;
  options.center = std::move(center);
  options.on_open = std::move(on_open);
  options.clock = [] { return NOW; };
  return options;
}

TEST(AlertNotifications, DeliversInEventOrderOnlyWhenAuthorizedAndAwake) {
  StoreFixture f;
  f.alert(1);
  f.alert(2);
  const std::string a = f.event(1);
  const std::string b = f.event(2);
  // The third event returns to alert 1, so the expected order a, b, c differs from one grouped by
  // alert, which would be a, c, b.
  const std::string c = f.event(1);
  auto center = std::make_shared<FakeCenter>();
  center->authorization = "not-determined";
  AlertNotificationService service(f.folder, with_center(center));

  service.tick();
  EXPECT_TRUE(center->submitted.empty());
  EXPECT_EQ(f.native(1, a)["status"], "queued") << "no lease without authorization";
  EXPECT_EQ(f.native(1, a)["attempts"], 0);
  EXPECT_EQ(center->refreshes, 1);
  // Asking moves the status on; still nothing is delivered.
  EXPECT_EQ(service.request_permission()["status"], "requesting");
  service.tick();
  EXPECT_TRUE(center->submitted.empty());

  center->authorization = "authorized";
  service.power_event("suspend");
  service.tick();
  EXPECT_TRUE(center->submitted.empty());
  // Still 1 after three ticks: the tick during the request for permission must not have refreshed
  // either.
  EXPECT_EQ(center->refreshes, 1) << "nothing is refreshed while the host sleeps";

  service.power_event("resume");
  service.tick();
  ASSERT_EQ(center->submitted.size(), 3u);
  EXPECT_EQ(center->submitted[0].identifier, "vexlo-alert-" + a);
  EXPECT_EQ(center->submitted[1].identifier, "vexlo-alert-" + b);
  EXPECT_EQ(center->submitted[2].identifier, "vexlo-alert-" + c);
  EXPECT_TRUE(center->submitted[0].title.starts_with("Test \u00b7 Alert 1"));
  const Json delivered = f.native(1, a);
  EXPECT_EQ(delivered["status"], "submitted") << delivered.dump();
  EXPECT_TRUE(delivered.contains("submissionRequestedAtMs"));
  EXPECT_EQ(delivered["attempts"], 1);
  service.tick();
  EXPECT_EQ(center->submitted.size(), 3u) << "a submitted delivery is not sent again";
  EXPECT_EQ(service.error(), std::nullopt);
}

// One refusal is expected in three places: the service's error, its status, and the stored
// delivery, where the reason outlives the service.
TEST(AlertNotifications, RejectionBecomesTheDeliveryError) {
  StoreFixture f;
  f.alert(1);
  const std::string a = f.event(1);
  auto center = std::make_shared<FakeCenter>();
  center->reject_with = "Server refused the notification";
  AlertNotificationService service(f.folder, with_center(center));
  service.tick();
  EXPECT_EQ(service.error(), "Server refused the notification");
  EXPECT_EQ(service.status()["deliveryError"], "Server refused the notification");
  const Json failed = f.native(1, a);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["lastError"], "Server refused the notification");
}

TEST(AlertNotifications, OpenedMarksTheDeliveryAndCallsTheOwnerOnlyForExactPayloads) {
  StoreFixture f;
  f.alert(1);
  const std::string a = f.event(1);
  auto center = std::make_shared<FakeCenter>();
  std::vector<Json> opened;
  AlertNotificationService service(f.folder, with_center(center, [&](const Json& p) { opened.push_back(p); }));
  // Delivers first, so that the event stands at submitted and a wrongly accepted payload would
  // show as a change to opened.
  service.tick();
  // In turn: a key too many, a bare string, a missing event id, and a real event paired with an
  // alert that does not exist.
  for (const Json& payload : {Json{{"alertId", uuid(1)}, {"eventId", a}, {"extra", 1}}, Json(uuid(1)),
                              Json{{"alertId", uuid(1)}}, Json{{"alertId", uuid(9)}, {"eventId", a}}}) {
    service.opened(payload);
  }
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(f.native(1, a)["status"], "submitted");
  EXPECT_TRUE(f.store->open_requests(OWNER).empty());
  const Json payload{{"alertId", uuid(1)}, {"eventId", a}};
  service.opened(payload);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], payload);
  EXPECT_EQ(f.native(1, a)["status"], "opened");
  EXPECT_EQ(f.store->open_requests(OWNER).size(), 1u);
  // An event of the alert without a native delivery is the store's error, kept as the service's.
  service.opened(Json{{"alertId", uuid(1)}, {"eventId", "nope"}});
  EXPECT_EQ(service.error(), "Alert event unavailable.");
}

TEST(AlertNotifications, WithoutACenter) {
  StoreFixture f;
  NotificationServiceOptions options;
  options.make_center = [](std::function<void(const Json&)>) -> std::shared_ptr<NotificationCenter> {
    throw RuntimeFailure("no bus here");
  };
  AlertNotificationService service(f.folder, options);
  // Compared whole, so an extra key would fail too. The factory's exception does not escape the
  // constructor; its message becomes the error reported here.
  EXPECT_EQ(service.status(), (Json{{"available", false}, {"status", "unavailable"}, {"error", "no bus here"}}));
  EXPECT_EQ(service.request_permission(), service.status());
  EXPECT_NO_THROW(service.tick());
  // A store that cannot open fails construction.
  fs::create_directories(f.dir.path() / "real");
  // The link leads to a folder that exists, so a missing path cannot be what makes the constructor
  // throw.
  fs::create_directory_symlink(f.dir.path() / "real", f.dir.path() / "linked");
  EXPECT_THROW(AlertNotificationService(f.dir.path() / "linked", with_center(std::make_shared<FakeCenter>())),
               std::exception);
}

// Linux lists each thread of the process under /proc/self/task, with its name in comm. If a thread
// ends during the scan and its comm cannot be read, the line stays empty and is not counted.
int threads_named(const std::string& name) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++count;
  }
  return count;
}

// The first of this process's threads of that name, as its /proc folder.
std::optional<fs::path> task_named(const std::string& name) {
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    if (testing::read_text(entry.path() / "comm") == name + "\n") return entry.path();
  }
  return std::nullopt;
}

TEST(AlertNotifications, OneThreadAndAPromptCloseDuringAWait) {
  StoreFixture f;
  f.alert(1);
  f.event(1);
  auto center = std::make_shared<FakeCenter>();
  // The promise stays open, so the pass has to sit in its wait until close() ends it.
  center->answer_at_once = false;
  AlertNotificationService service(f.folder, with_center(center));
  // Linux keeps at most 15 characters of a thread's name, so a longer one must be cut the same way
  // to match comm.
  const std::string name = std::string(NOTIFICATION_THREAD_NAME).substr(0, 15);
  // The second call must not start another thread; the count of 1 below checks it.
  service.start();
  service.start();
  // Past its submission, the pass blocks in a futex only where it waits for
  // the acknowledgement.
  const auto waiting = [&] {
    {
      // The lock covers just this look. A service thread blocked on the same mutex would also sit
      // in a futex, and could be mistaken for one awaiting the answer.
      std::lock_guard g(center->lock);
      if (center->submitted.empty()) return false;
    }
    const auto task = task_named(name);
    return task && testing::blocked_call(*task) == SYS_futex;
  };
  for (int i = 0; i < 2000 && !waiting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(waiting()) << "the pass is now waiting for the acknowledgement";
  {
    std::lock_guard g(center->lock);
    ASSERT_EQ(center->submitted.size(), 1u);
  }
  EXPECT_EQ(threads_named(name), 1);
  const auto began = std::chrono::steady_clock::now();
  service.close();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // Well under the 5 s or so that the silent-server test at the end measures for an unanswered
  // delivery, so a close() that sat the wait out would fail here.
  EXPECT_LT(took, 2.5);
  EXPECT_EQ(threads_named(name), 0);
  // Ended inside the wait, not after it had given up on the acknowledgement.
  EXPECT_TRUE(service.status()["deliveryError"].is_null()) << service.status();
}

// The session bus adapter against a stand-in server on a private bus.
template <class F>
bool eventually(F&& condition, double seconds = 5) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline, for a condition that came true during the final pause.
  return condition();
}

TEST(SessionBusCenter, AuthorizationAndSettingsFollowTheServer) {
  testing::PrivateBus bus;
  {
    auto center = make_session_bus_center({}, bus.address());
    EXPECT_TRUE(eventually([&] { return center->status()["status"] == "not-determined"; }));
    EXPECT_EQ(center->submit(NotificationContent{}).wait_for(std::chrono::seconds(0)), std::future_status::ready);
    try {
      center->submit(NotificationContent{}).get();
      ADD_FAILURE() << "submitted without a server";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), NOT_AUTHORIZED_MESSAGE);
    }
    // A server that appears later is found by asking again.
    testing::NotificationServer server(bus.address(), {"body", "persistence"});
    center->request_permission();
    EXPECT_TRUE(eventually([&] { return center->status()["status"] == "authorized"; }));
    EXPECT_TRUE(eventually([&] { return center->status().contains("alertSetting"); }));
    const Json status = center->status();
    EXPECT_EQ(status["alertSetting"], "enabled");
    // The server above offers body and persistence but not sound, which is why this setting
    // differs from the other two.
    EXPECT_EQ(status["soundSetting"], "not-supported");
    EXPECT_EQ(status["notificationCenterSetting"], "enabled");
    EXPECT_EQ(status["applicationName"], "Vexlo Quant");
  }
}

TEST(SessionBusCenter, DeliveryAndTheClickThroughTheRealStore) {
  testing::PrivateBus bus;
  testing::NotificationServer server(bus.address());
  StoreFixture f;
  f.alert(1);
  const std::string a = f.event(1);
  // The click callback may run on another thread than the test's, so it takes this lock to add to
  // the list. Both are declared before the service and so outlive the callback that refers to
  // them.
  std::mutex lock;
  std::vector<Json> opened;
  NotificationServiceOptions options;
  options.on_open = [&](const Json& payload) {
    std::lock_guard g(lock);
    opened.push_back(payload);
  };
  // Two callbacks meet here: the service hands the factory its own on_open, which the adapter
  // calls on a click, and after marking the store the service calls the test's on_open set above.
  options.make_center = [&](std::function<void(const Json&)> on_open) {
    return make_session_bus_center(std::move(on_open), bus.address());
  };
  AlertNotificationService service(f.folder, options);
  // A tick without authorization submits nothing, and the adapter learns of the server in its own
  // time, so the pass has to wait for this.
  ASSERT_TRUE(eventually([&] { return service.status()["status"] == "authorized"; }));
  service.tick();
  ASSERT_EQ(server.shown().size(), 1u);
  const auto shown = server.shown()[0];
  EXPECT_EQ(shown.identifier, "vexlo-alert-" + a);
  EXPECT_EQ(shown.app, "Vexlo Quant");
  EXPECT_TRUE(shown.summary.starts_with("Test \u00b7 Alert 1"));
  EXPECT_TRUE(shown.sound);
  // Action keys and labels alternate in one flat list: default is the key for a click on the
  // notification itself, Open its label.
  EXPECT_EQ(shown.actions, (std::vector<std::string>{"default", "Open"}));
  EXPECT_EQ(f.native(1, a)["status"], "submitted");

  // An action key that was not offered comes first and must be ignored; the count of 1 at the end
  // shows that it opened nothing.
  server.click(shown.id, "other");
  server.click(shown.id);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(lock);
    return !opened.empty();
  }));
  EXPECT_EQ(opened[0], (Json{{"alertId", uuid(1)}, {"eventId", a}}));
  // Checked without a wait, which relies on the service marking the store before it calls on_open.
  EXPECT_EQ(f.native(1, a)["status"], "opened");
  std::lock_guard g(lock);
  EXPECT_EQ(opened.size(), 1u);
}

TEST(SessionBusCenter, ASilentServerTimesTheDeliveryOut) {
  testing::PrivateBus bus;
  testing::NotificationServer server(bus.address());
  server.set_silent(true);
  StoreFixture f;
  f.alert(1);
  const std::string a = f.event(1);
  NotificationServiceOptions options;
  options.make_center = [&](std::function<void(const Json&)> on_open) {
    return make_session_bus_center(std::move(on_open), bus.address());
  };
  AlertNotificationService service(f.folder, options);
  ASSERT_TRUE(eventually([&] { return service.status()["status"] == "authorized"; }));
  const auto began = std::chrono::steady_clock::now();
  service.tick();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // tick() blocks the caller for the whole acknowledgement wait of about 5 s: the lower bound
  // catches giving up early, the upper one a second wait, since two would take about 10 s.
  EXPECT_GE(took, 4.9);
  EXPECT_LT(took, 7);
  // The notification did reach the server, so the failure is the missing reply and not a failed
  // send.
  EXPECT_EQ(server.shown().size(), 1u);
  const Json failed = f.native(1, a);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["lastError"], ACKNOWLEDGE_TIMEOUT_MESSAGE);
  EXPECT_EQ(service.error(), ACKNOWLEDGE_TIMEOUT_MESSAGE);
}

}  // namespace
}  // namespace vexlo::desktop
