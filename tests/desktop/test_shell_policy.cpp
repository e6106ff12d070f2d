// The shell's window-free decisions: the trusted origin, navigation, dialog
// filters, and the save gate, renderer recovery and first presentation on
// recorded operations and a fake clock.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "desktop/shell_policy.h"

namespace vexlo::desktop {
namespace {

constexpr std::string_view SHELL_POLICY_ORIGIN = "http://127.0.0.1:8123";

template <class F>
std::string error_of(F&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(TrustedOrigin, OnlyAnExactLoopbackHttpOriginWithAPort) {
  EXPECT_EQ(trusted_origin("http://127.0.0.1:8123"), SHELL_POLICY_ORIGIN);
  EXPECT_EQ(trusted_origin("http://127.0.0.1:8123/app/index.html?x=1#top"), SHELL_POLICY_ORIGIN);
  EXPECT_EQ(trusted_origin("HTTP://127.0.0.1:8123/"), SHELL_POLICY_ORIGIN);
  for (const std::string url :
       {"http://127.0.0.1:0", "https://127.0.0.1:8123", "http://localhost:8123", "http://user@127.0.0.1:8123",
        "http://user:pw@127.0.0.1:8123", "http://127.0.0.1", "http://127.0.0.1:", "http://127.0.0.1:65536",
        "http://127.0.0.1:80a", "http://127.0.0.2:8123", "not a url", "", "http:127.0.0.1:8123"}) {
    try {
      trusted_origin(url);
      ADD_FAILURE() << url << " was trusted";
    } catch (const WebKitProfileError& e) {
      EXPECT_STREQ(e.what(), "An exact loopback origin is required for the native shell.") << url;
    }
  }
}

TEST(NavigationPolicy, DecisionsForTheOriginOnPort8123) {
  const struct {
    std::string url;
    bool user_activated;
    std::string decision;
  } cases[] = {
      {"http://user@127.0.0.1:8123/", false, "deny"},
      {"http://user:pw@127.0.0.1:8123/", true, "deny"},
      {"http://127.0.0.1:8123", false, "allow"},
      {"http://127.0.0.1:8123/any/path?q=1&r=2#frag", false, "allow"},
      {"HTTP://127.0.0.1:8123/x", false, "allow"},
      {"http://localhost:8123/", false, "deny"},
      {"http://localhost:8123/", true, "external"},
      {"http://127.0.0.1:8124/", false, "deny"},
      {"https://example.org/docs", false, "deny"},
      {"https://example.org/docs", true, "external"},
      {"mailto:someone@example.org", true, "deny"},
      {"file:///etc/passwd", true, "deny"},
      {"https:///no-host", true, "deny"},
      {"javascript:alert(1)", true, "deny"},
      {"not a url", true, "deny"},
      {"http://127.0.0.1:99999/", true, "deny"},
      // Back-slash tricks never pass for the origin.
      {"http://127.0.0.1:8123\\@evil.example/", true, "deny"},
      {"http://evil.example\\@127.0.0.1:8123/", true, "deny"},
      {"http://127.0.0.1:8123\\.evil.example/", false, "deny"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(navigation_policy(c.url, SHELL_POLICY_ORIGIN, c.user_activated), c.decision)
        << c.url << (c.user_activated ? " (user)" : "");
  }
  EXPECT_EQ(navigation_policy("http://127.0.0.1:8123/", SHELL_POLICY_ORIGIN), "allow");
}

TEST(FileExtensions, PatternsBecomeSortedLowerCaseExtensions) {
  EXPECT_EQ(file_extensions({"Images (*.PNG *.jpg)"}), (std::vector<std::string>{"jpg", "png"}));
  EXPECT_EQ(file_extensions({"PNG image (*.png)", "Also (*.png;*.Webp)"}), (std::vector<std::string>{"png", "webp"}));
  EXPECT_EQ(file_extensions({}), std::vector<std::string>{});
  for (const std::string filter : {"All files (*)", "No pattern", "Dots (*.)", ""}) {
    EXPECT_EQ(error_of([&] { file_extensions({"PNG image (*.png)", filter}); }), "Unsupported native file filter")
        << filter;
  }
}

TEST(RandomUuid, VersionFourText) {
  const std::string a = random_uuid();
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[8], '-');
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  EXPECT_NE(a, random_uuid());
}

// A clock the test moves; scheduled operations run when their time comes.
class FakeClock {
 public:
  void schedule(double seconds, std::function<void()> operation) {
    timers_.emplace(now_ + seconds, std::move(operation));
  }
  void advance(double seconds) {
    now_ += seconds;
    while (!timers_.empty() && timers_.begin()->first <= now_) {
      auto operation = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
      operation();
    }
  }
  std::size_t waiting() const { return timers_.size(); }

 private:
  double now_ = 0;
  std::multimap<double, std::function<void()>> timers_;
};

struct GateFixture {
  FakeClock clock;
  std::vector<std::string> calls;
  std::vector<std::string> sent;
  bool send_fails = false;
  bool schedule_fails = false;
  int tokens = 0;
  SaveTransitionController gate{SaveGateOperations{
      .send =
          [this](const std::string& token) {
            if (send_fails) throw std::runtime_error("bridge gone");
            sent.push_back(token);
          },
      .schedule =
          [this](double seconds, std::function<void()> operation) {
            if (schedule_fails) throw std::runtime_error("no timer");
            clock.schedule(seconds, std::move(operation));
          },
      .reload = [this] { calls.push_back("reload"); },
      .close = [this] { calls.push_back("close"); },
      .notify = [this](const std::string& text) { calls.push_back("notify: " + text); },
      .shutdown = [this] { calls.push_back("shutdown"); },
      .new_token = [this] { return "token-" + std::to_string(++tokens); },
  }};
};

const std::string TIMEOUT = "notify: " + std::string(SAVE_TIMEOUT_NOTICE);
const std::string UNCONFIRMED = "notify: " + std::string(SAVE_UNCONFIRMED_NOTICE);
const std::string NOT_SAVED = "notify: " + std::string(SAVE_NOT_ACKNOWLEDGED_NOTICE);

TEST(SaveGate, CloseWaitsForTheSavedAcknowledgement) {
  GateFixture f;
  EXPECT_EQ(error_of([&] { f.gate.request("quit"); }), "Unknown transition");
  const auto token = f.gate.request("close");
  ASSERT_EQ(token, "token-1");
  EXPECT_EQ(f.sent, std::vector<std::string>{"token-1"});
  // One save in flight: a second request sends nothing and returns nothing.
  EXPECT_EQ(f.gate.request("reload"), std::nullopt);
  EXPECT_EQ(f.sent.size(), 1u);
  EXPECT_FALSE(f.gate.acknowledge("token-other", true));
  EXPECT_TRUE(f.gate.pending());
  EXPECT_TRUE(f.calls.empty());
  EXPECT_TRUE(f.gate.acknowledge("token-1", true));
  EXPECT_EQ(f.calls, std::vector<std::string>{"close"});
  EXPECT_TRUE(f.gate.allowed());
  // Allowed: no new save; the stale time-out does nothing when it fires.
  EXPECT_EQ(f.gate.request("close"), std::nullopt);
  f.clock.advance(16);
  EXPECT_EQ(f.calls, std::vector<std::string>{"close"});
}

TEST(SaveGate, TimeOutAndLateAcknowledgementKeepTheWindow) {
  GateFixture f;
  f.gate.request("close");
  f.clock.advance(14.9);
  EXPECT_TRUE(f.gate.pending());
  f.clock.advance(0.2);
  EXPECT_EQ(f.calls, std::vector<std::string>{TIMEOUT});
  EXPECT_FALSE(f.gate.pending());
  // The page answers after the time-out: nothing closes.
  EXPECT_FALSE(f.gate.acknowledge("token-1", true));
  EXPECT_EQ(f.calls, std::vector<std::string>{TIMEOUT});
  EXPECT_FALSE(f.gate.allowed());
  // Idle again: the user can retry.
  EXPECT_EQ(f.gate.request("close"), "token-2");
}

TEST(SaveGate, OnlyTheBooleanTrueCountsAsSaved) {
  for (const Json& saved : {Json(1), Json("true"), Json(false), Json(), Json::object()}) {
    GateFixture f;
    f.gate.request("close");
    EXPECT_TRUE(f.gate.acknowledge("token-1", saved)) << saved.dump();
    EXPECT_EQ(f.calls, std::vector<std::string>{NOT_SAVED}) << saved.dump();
    EXPECT_FALSE(f.gate.allowed());
  }
}

TEST(SaveGate, ReloadIsGatedEachTimeAndACloseAfterItSavesAgain) {
  GateFixture f;
  f.gate.request("reload");
  EXPECT_TRUE(f.gate.acknowledge("token-1", true));
  EXPECT_EQ(f.calls, std::vector<std::string>{"reload"});
  EXPECT_FALSE(f.gate.allowed());
  EXPECT_EQ(f.gate.request("close"), "token-2");
  EXPECT_EQ(f.sent, (std::vector<std::string>{"token-1", "token-2"}));
}

TEST(SaveGate, FailedSendOrSchedulingEndsAtOnceWithTheNotice) {
  for (const bool send_fails : {true, false}) {
    GateFixture f;
    f.send_fails = send_fails;
    f.schedule_fails = !send_fails;
    EXPECT_EQ(f.gate.request("close"), "token-1");
    EXPECT_EQ(f.calls, std::vector<std::string>{UNCONFIRMED});
    EXPECT_FALSE(f.gate.pending());
    EXPECT_FALSE(f.gate.acknowledge("token-1", true));
  }
}

TEST(SaveGate, FailAndRefusedSaveReturnToIdle) {
  GateFixture f;
  f.gate.request("close");
  EXPECT_FALSE(f.gate.fail("token-9", "other"));
  EXPECT_TRUE(f.gate.fail("token-1", "The save failed."));
  EXPECT_FALSE(f.gate.fail("token-1", "again"));
  EXPECT_EQ(f.calls, std::vector<std::string>{"notify: The save failed."});
}

TEST(SaveGate, DidCloseRunsShutdownOnceAndEndsEverything) {
  GateFixture f;
  f.gate.request("close");
  f.gate.did_close();
  f.gate.did_close();
  EXPECT_EQ(f.calls, std::vector<std::string>{"shutdown"});
  EXPECT_TRUE(f.gate.closed());
  EXPECT_EQ(f.gate.request("close"), std::nullopt);
  EXPECT_FALSE(f.gate.acknowledge("token-1", true));
  EXPECT_FALSE(f.gate.fail("token-1", "x"));
  f.clock.advance(20);
  EXPECT_EQ(f.calls, std::vector<std::string>{"shutdown"});
  EXPECT_EQ(f.sent.size(), 1u);
}

struct RecoveryFixture : GateFixture {
  std::vector<std::function<void()>> soon;
  std::vector<std::string> asked;
  std::function<std::string(const std::string&)> answer = [](const std::string&) { return std::string("cancel"); };
  RendererRecoveryController recovery{gate, RecoveryOperations{
                                                .schedule = [this](std::function<void()> op) { soon.push_back(op); },
                                                .choose =
                                                    [this](const std::string& kind) {
                                                      asked.push_back(kind);
                                                      return answer(kind);
                                                    },
                                                .reload = [this] { calls.push_back("renderer reload"); },
                                                .close = [this] { calls.push_back("renderer close"); },
                                            }};
  void run_scheduled() {
    auto ops = std::move(soon);
    soon.clear();
    for (auto& op : ops) op();
  }
};

TEST(RendererRecovery, LossDuringASaveDropsItAndSchedulesOneChoice) {
  RecoveryFixture f;
  f.gate.request("close");
  f.recovery.terminated();
  f.recovery.terminated();  // only confirms the failure
  EXPECT_FALSE(f.gate.pending());
  EXPECT_TRUE(f.recovery.failed());
  EXPECT_TRUE(f.recovery.pending());
  EXPECT_EQ(f.soon.size(), 1u);
  // The lost page's acknowledgement and the time-out find their token stale.
  EXPECT_FALSE(f.gate.acknowledge("token-1", true));
  f.clock.advance(16);
  EXPECT_TRUE(f.calls.empty());
  // A close while the choice is scheduled is absorbed: no save, no second dialog.
  EXPECT_TRUE(f.recovery.request("close"));
  EXPECT_EQ(f.soon.size(), 1u);
  EXPECT_EQ(f.sent.size(), 1u);
  f.answer = [&f](const std::string&) {
    // A close while the dialog is on screen is absorbed too.
    EXPECT_TRUE(f.recovery.request("close"));
    return std::string("close");
  };
  f.run_scheduled();
  EXPECT_EQ(f.asked, std::vector<std::string>{"reload"});
  EXPECT_TRUE(f.soon.empty());
  EXPECT_EQ(f.calls, std::vector<std::string>{"renderer close"});
  EXPECT_TRUE(f.gate.allowed());
  EXPECT_FALSE(f.recovery.pending());
}

TEST(RendererRecovery, CancelKeepsTheDeadPageAndNothingReloadsByItself) {
  RecoveryFixture f;
  f.recovery.terminated();
  f.run_scheduled();
  EXPECT_TRUE(f.calls.empty());
  EXPECT_TRUE(f.recovery.failed());
  EXPECT_FALSE(f.recovery.pending());
  // The next request brings the choice back; a reload answer does not heal.
  EXPECT_TRUE(f.recovery.request("close"));
  f.answer = [](const std::string&) { return std::string("reload"); };
  f.run_scheduled();
  EXPECT_EQ(f.asked, (std::vector<std::string>{"reload", "close"}));
  EXPECT_EQ(f.calls, std::vector<std::string>{"renderer reload"});
  EXPECT_TRUE(f.recovery.failed());
  EXPECT_TRUE(f.recovery.request("reload"));
  // Only a finished load on the origin makes the renderer healthy again.
  f.recovery.restored();
  EXPECT_FALSE(f.recovery.failed());
  EXPECT_FALSE(f.recovery.request("close"));
  f.run_scheduled();  // the choice scheduled before the load does nothing
  EXPECT_EQ(f.asked.size(), 2u);
  EXPECT_EQ(f.gate.request("close"), "token-1");
}

TEST(RendererRecovery, AnswerDroppedWhenThePageLoadedWhileTheDialogWasOpen) {
  RecoveryFixture f;
  f.recovery.terminated();
  f.answer = [&f](const std::string&) {
    f.recovery.restored();
    return std::string("reload");
  };
  f.run_scheduled();
  EXPECT_TRUE(f.calls.empty());
  EXPECT_FALSE(f.recovery.pending());
}

TEST(RendererRecovery, FailingChoiceClearsPendingSoTheNextRequestAsksAgain) {
  RecoveryFixture f;
  f.recovery.terminated();
  f.answer = [](const std::string&) -> std::string { throw std::runtime_error("dialog failed"); };
  f.run_scheduled();
  EXPECT_TRUE(f.recovery.failed());
  EXPECT_FALSE(f.recovery.pending());
  EXPECT_TRUE(f.recovery.request("reload"));
  EXPECT_EQ(f.soon.size(), 1u);
}

TEST(RendererRecovery, NothingWhileTheWindowIsGoingAway) {
  RecoveryFixture f;
  f.gate.request("close");
  f.gate.acknowledge("token-1", true);
  f.recovery.terminated();
  EXPECT_FALSE(f.recovery.failed());
  EXPECT_TRUE(f.soon.empty());

  RecoveryFixture g;
  g.recovery.terminated();
  g.gate.did_close();
  g.run_scheduled();
  EXPECT_TRUE(g.asked.empty());
}

TEST(InitialPresentationTest, PresentsAndLoadsOnce) {
  std::vector<std::string> calls;
  InitialPresentation present([&] { calls.push_back("present"); }, [&] { calls.push_back("load"); });
  present();
  present();
  EXPECT_TRUE(present.started());
  EXPECT_EQ(calls, (std::vector<std::string>{"present", "load"}));
}

}  // namespace
}  // namespace vexlo::desktop
