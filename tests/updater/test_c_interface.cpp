// The exported C interface and the delegate, with a scripted engine and a fake
// window: no network, no display.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "fake_surface.h"
#include "updater_state.h"
#include "vexlo_updater.h"

namespace vexlo::updater {
namespace {

// Holds both the answers the engine gives and the counts of what it was asked. The engine reads it
// afresh at each call, so a test can change can_check on a running updater and see the effect at
// the next query.
struct Script {
  bool start_ok = true;
  std::string start_error;
  bool start_throws = false;
  bool automatic = false;
  bool can_check = true;
  int silent_checks = 0;
  int user_checks = 0;
  // Filled by the engine factory; delegate() and driver() dereference it, so they need a start
  // that has built an engine.
  EngineContext context;
};

// Keeps a reference to the fixture's Script, which therefore has to outlive the engine.
class ScriptedEngine : public UpdateEngine {
 public:
  explicit ScriptedEngine(Script& s) : s_(s) {}
  bool start(std::string& error) override {
    // Tested first, so start_throws wins whatever start_ok says, and start_error becomes the
    // exception's text.
    if (s_.start_throws) throw std::runtime_error(s_.start_error);
    error = s_.start_error;
    return s_.start_ok;
  }
  bool automatically_checks_for_updates() const override { return s_.automatic; }
  bool can_check_for_updates() const override { return s_.can_check; }
  void check_for_update_information() override { ++s_.silent_checks; }
  void check_for_updates() override { ++s_.user_checks; }

 private:
  Script& s_;
};

// Global because the callback is a plain function pointer with no user data through which to reach
// the fixture.
std::vector<int> g_kinds;
void record(int kind) { g_kinds.push_back(kind); }

// Runs everything ready on GLib's default main context. FALSE makes an iteration return at once
// when nothing is ready, which ends the loop instead of blocking.
void pump() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Drives the C functions against a ScriptedEngine and a real ProgressDriver painting on a
// FakeSurface. Tests act as the host through the C calls and as the engine through delegate() and
// driver().
class CInterfaceTest : public ::testing::Test {
 protected:
  Script script;
  std::shared_ptr<testing::FakeSurface> surface = std::make_shared<testing::FakeSurface>();

  void SetUp() override {
    // Tasks left in the queue run before the list is cleared, so their kinds cannot show up in
    // this test.
    pump();
    g_kinds.clear();
    reset_for_tests();
    // The factories capture this fixture, so each test installs its own before it starts the
    // updater.
    set_factories(
        [this](const EngineContext& c) {
          script.context = c;
          return std::make_unique<ScriptedEngine>(script);
        },
        [this] { return std::make_shared<ProgressDriver>(surface); });
  }
  void TearDown() override {
    pump();
    reset_for_tests();
  }
  UpdaterDelegate& delegate() { return *script.context.delegate; }
  ProgressDriver& driver() { return *script.context.driver; }
  int start(const char* channel = "stable") {
    char error[64] = "untouched";
    return vexlo_updater_start(record, channel, error, sizeof error);
  }
  nlohmann::json status() {
    char buffer[2048];
    EXPECT_EQ(vexlo_updater_copy_status(buffer, sizeof buffer), 1);
    return nlohmann::json::parse(buffer);
  }
};

// Refused are a call from another thread, a null callback and a second start. The first two do not
// use up the start: the valid call after them still returns 1.
TEST_F(CInterfaceTest, StartRefusalsWriteNothing) {
  char error[16] = "untouched";
  int from_thread = -1;
  std::thread([&] { from_thread = vexlo_updater_start(record, "stable", error, sizeof error); }).join();
  EXPECT_EQ(from_thread, 0);
  EXPECT_EQ(vexlo_updater_start(nullptr, "stable", error, sizeof error), 0);
  EXPECT_STREQ(error, "untouched");
  EXPECT_EQ(vexlo_updater_start(record, "stable", error, sizeof error), 1);
  EXPECT_EQ(vexlo_updater_start(record, "stable", error, sizeof error), 0);
  EXPECT_STREQ(error, "untouched");
}

TEST_F(CInterfaceTest, RefusedStartWritesABoundedMessage) {
  script.start_ok = false;
  // Four bytes take "Upd" and the NUL from "Updater could not start". The x filling shows that the
  // terminator is really written, and the explicit length of 4 below includes it in the
  // comparison.
  char error[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(vexlo_updater_start(record, "stable", error, sizeof error), 0);
  EXPECT_EQ(std::string(error, 4), std::string("Upd\0", 4));
  char full[64];
  // With no start_error scripted, the general message is expected; a text from the engine,
  // returned or thrown, takes its place.
  EXPECT_EQ(vexlo_updater_start(record, "stable", full, sizeof full), 0);
  EXPECT_STREQ(full, "Updater could not start");
  script.start_error = "The updater manifest is missing";
  EXPECT_EQ(vexlo_updater_start(record, "stable", full, sizeof full), 0);
  EXPECT_STREQ(full, "The updater manifest is missing");
  script.start_throws = true;
  script.start_error = "boom";
  EXPECT_EQ(vexlo_updater_start(record, "stable", full, sizeof full), 0);
  EXPECT_STREQ(full, "boom");
  EXPECT_EQ(vexlo_updater_start(record, "stable", nullptr, 10), 0);  // no buffer, no write

  // Not started: the status is unavailable, the driver's progress is not.
  char buffer[512];
  EXPECT_EQ(vexlo_updater_copy_status(buffer, sizeof buffer), 0);
  EXPECT_EQ(vexlo_updater_check(), 0);
  EXPECT_EQ(vexlo_updater_pending_install(), 0);
  EXPECT_EQ(vexlo_updater_copy_progress(buffer, sizeof buffer), 1);
  EXPECT_EQ(nlohmann::json::parse(buffer)["stage"], "idle");

  // The host may try again.
  script.start_ok = true;
  script.start_throws = false;
  EXPECT_EQ(start(), 1);
}

TEST_F(CInterfaceTest, ChannelSelectsTheAllowedChannels) {
  // Only the exact text "beta" opens a channel: other case, a trailing space or a byte that is not
  // valid UTF-8 gives the empty set, as "stable" does.
  struct Case {
    const char* channel;
    std::set<std::string> allowed;
  } cases[] = {{nullptr, {}}, {"stable", {}}, {"beta", {"beta"}}, {"Beta", {}}, {"beta ", {}}, {"\xff", {}}};
  for (const auto& c : cases) {
    // A running updater refuses another start, so each case begins from a reset.
    reset_for_tests();
    ASSERT_EQ(start(c.channel), 1);
    // A null channel is replaced by text, since streaming a null char pointer is undefined.
    EXPECT_EQ(delegate().allowed_channels(), c.allowed) << (c.channel ? c.channel : "NULL");
  }
  reset_for_tests();
  start(nullptr);
  EXPECT_EQ(delegate().channel, "stable");
}

TEST_F(CInterfaceTest, AutomaticChecksProbeSilentlyAtStart) {
  script.automatic = true;
  ASSERT_EQ(start(), 1);
  EXPECT_EQ(script.silent_checks, 1);
  EXPECT_EQ(script.user_checks, 0);
}

TEST_F(CInterfaceTest, ReportsFitTheirBufferWithTheNulOrNotAtAll) {
  ASSERT_EQ(start(), 1);
  char big[2048];
  ASSERT_EQ(vexlo_updater_copy_status(big, sizeof big), 1);
  std::size_t length = std::strlen(big);
  // strlen leaves out the NUL, so this buffer is one byte short. It must stay all '#', which rules
  // out a truncated report; one byte more is enough.
  std::vector<char> exact(length, '#');
  EXPECT_EQ(vexlo_updater_copy_status(exact.data(), exact.size()), 0);
  EXPECT_EQ(std::string(exact.begin(), exact.end()), std::string(length, '#'));
  std::vector<char> one_more(length + 1, '#');
  EXPECT_EQ(vexlo_updater_copy_status(one_more.data(), one_more.size()), 1);
  EXPECT_EQ(std::string(one_more.data()), std::string(big));
  EXPECT_EQ(vexlo_updater_copy_status(nullptr, 100), 0);
  EXPECT_EQ(vexlo_updater_copy_status(big, 0), 0);

  ASSERT_EQ(vexlo_updater_copy_progress(big, sizeof big), 1);
  length = std::strlen(big);
  std::vector<char> progress(length, '#');
  EXPECT_EQ(vexlo_updater_copy_progress(progress.data(), progress.size()), 0);
  EXPECT_EQ(progress[0], '#');

  int from_thread = -1;
  // The two results are added, so one comparison with 0 covers both calls off the main thread.
  std::thread([&] { from_thread = vexlo_updater_copy_status(big, sizeof big) + vexlo_updater_check(); }).join();
  EXPECT_EQ(from_thread, 0);
}

TEST_F(CInterfaceTest, StatusFollowsFoundAndSkippedUpdates) {
  ASSERT_EQ(start(), 1);
  auto s = status();
  EXPECT_EQ(s, nlohmann::json::parse(R"({"updateAvailable":false,"latestVersion":"","canCheck":true,"stage":"idle"})"));
  // 200 letters go in and 128 are expected back. When the display version is empty, the first
  // argument, "42", is reported instead.
  delegate().did_find_valid_update("42", std::string(200, 'v'));
  s = status();
  EXPECT_EQ(s["updateAvailable"], true);
  EXPECT_EQ(s["latestVersion"], std::string(128, 'v'));
  delegate().did_find_valid_update("42", "");
  EXPECT_EQ(status()["latestVersion"], "42");
  // Code points, not bytes: 200 two-byte letters keep 128 of them whole.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\u00e9";
  delegate().did_find_valid_update("42", wide);
  // 128 letters of two bytes each make 256 bytes; a cut at 128 bytes would have kept only 64
  // letters.
  EXPECT_EQ(status()["latestVersion"].get<std::string>().size(), 256u);
  // Dismissing leaves the update on offer, while skipping clears both the flag and the version.
  delegate().user_did_make_choice(UserChoice::dismiss);
  EXPECT_EQ(status()["updateAvailable"], true);
  delegate().user_did_make_choice(UserChoice::skip);
  s = status();
  EXPECT_EQ(s["updateAvailable"], false);
  EXPECT_EQ(s["latestVersion"], "");
  driver().show_download_initiated([] {});
  EXPECT_EQ(status()["stage"], "downloading");
}

TEST_F(CInterfaceTest, CheckRunsTheUserCheckWhenTheEngineCan) {
  ASSERT_EQ(start(), 1);
  EXPECT_EQ(vexlo_updater_check(), 1);
  EXPECT_EQ(script.user_checks, 1);
  script.can_check = false;
  // The refused check never reaches the engine, so the count stays at 1.
  EXPECT_EQ(vexlo_updater_check(), 0);
  EXPECT_EQ(script.user_checks, 1);
  EXPECT_EQ(status()["canCheck"], false);
}

// Kind 1 announces an install waiting for approval and kind 2 its abort. The abort overtakes the
// queued announcement, so the host never hears of an install that is already gone.
TEST_F(CInterfaceTest, PostponeThenAbortBeforeTheTaskRunsDeliversOnlyTheAbort) {
  ASSERT_EQ(start(), 1);
  EXPECT_TRUE(delegate().should_postpone_relaunch([] {}));
  delegate().did_abort();
  EXPECT_TRUE(g_kinds.empty());  // both are queued, not called
  pump();
  EXPECT_EQ(g_kinds, std::vector<int>{2});
  EXPECT_EQ(vexlo_updater_pending_install(), 0);
}

// Without a postponed relaunch the host has been told nothing, so there is nothing to take back.
TEST_F(CInterfaceTest, AbortWithoutARequestIsSilent) {
  ASSERT_EQ(start(), 1);
  delegate().did_abort();
  pump();
  EXPECT_TRUE(g_kinds.empty());
}

TEST_F(CInterfaceTest, WaitingInstallIsAnnouncedAgainByCheck) {
  ASSERT_EQ(start(), 1);
  int continued = 0;
  delegate().should_postpone_relaunch([&] { ++continued; });
  pump();
  EXPECT_EQ(g_kinds, std::vector<int>{1});
  EXPECT_EQ(vexlo_updater_pending_install(), 1);
  // The engine can no longer check, yet canCheck stays true, because a check now repeats the
  // announcement instead of asking the engine.
  script.can_check = false;
  EXPECT_EQ(status()["canCheck"], true);
  EXPECT_EQ(vexlo_updater_check(), 1);
  // No pump stands between the check and this line, so the second 1 arrived during the call
  // itself.
  EXPECT_EQ(g_kinds, (std::vector<int>{1, 1}));  // synchronously
  EXPECT_EQ(script.user_checks, 0);

  vexlo_updater_continue_install();
  // The second approval finds nothing waiting, so the continuation runs just once.
  vexlo_updater_continue_install();
  EXPECT_EQ(continued, 1);
  EXPECT_EQ(vexlo_updater_pending_install(), 0);
  EXPECT_TRUE(delegate().install_requested);
  // Nothing is pending any more, but install_requested is still set, and the abort is reported,
  // unlike one with no request before it.
  delegate().did_abort();  // the installation failed after the host's approval
  pump();
  EXPECT_EQ(g_kinds, (std::vector<int>{1, 1, 2}));
}

TEST(CutCodePoints, NeverSplitsASequence) {
  EXPECT_EQ(cut_code_points("abc", 2), "ab");
  // The four characters kept take 1, 2, 3 and 4 bytes, so the limit of 4 leaves 10 bytes and drops
  // only the z.
  EXPECT_EQ(cut_code_points("a\u00e9\u20ac\U0001F600z", 4), "a\u00e9\u20ac\U0001F600");
  EXPECT_EQ(cut_code_points("a\u00e9", 5), "a\u00e9");
  // e2 82 begins a three-byte sequence whose last byte is absent; it goes even though the limit of
  // 5 is not reached.
  EXPECT_EQ(cut_code_points(std::string("a\xe2\x82"), 5), "a");  // a cut sequence at the end is dropped
}

}  // namespace
}  // namespace vexlo::updater
