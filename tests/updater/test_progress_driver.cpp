// The progress window's state machine, throttle, texts and snapshot, with a fake
// window and clock.
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "fake_surface.h"
#include "progress_driver.h"

namespace vexlo::updater {
namespace {

using testing::FakeSurface;

// Each test gets a fresh fixture. The surface is declared before the driver because the driver's
// initialiser uses it, and both share it, so tests read on the fake what the driver did. The
// counters record how often the driver called back.
class ProgressDriverTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeSurface> surface = std::make_shared<FakeSurface>();
  ProgressDriver driver{surface};
  int cancellations = 0, replies = 0, retries = 0, last_choice = -1;

  // Parsing throws on malformed JSON, so every use also checks that the driver's snapshot is well
  // formed.
  nlohmann::json snapshot() const { return nlohmann::json::parse(driver.progress_snapshot()); }
  void start_download() {
    driver.show_download_initiated([this] { ++cancellations; });
  }
};

TEST_F(ProgressDriverTest, SnapshotBeforeAnyUpdate) {
  auto s = snapshot();
  EXPECT_EQ(s["stage"], "idle");
  EXPECT_EQ(s["receivedBytes"], 0);
  EXPECT_EQ(s["expectedBytes"], 0);
  // With no expected size the fraction is null and not 0, which keeps "unknown" apart from
  // "nothing received yet".
  EXPECT_TRUE(s["fraction"].is_null());
  EXPECT_EQ(s["mascotFrame"], nlohmann::json::parse("[96,106,228,228]"));
  EXPECT_EQ(s["windowVisible"], false);
  EXPECT_TRUE(surface->paints.empty());  // the snapshot never builds the window
}

// One row per event of the stage table: the stage reached from a given start.
TEST_F(ProgressDriverTest, StageTable) {
  using Event = std::function<void(ProgressDriver&)>;
  // Builds the event that brings a driver to the named stage, used both to set up a row's start
  // and as the event under test. A name that matches no branch does nothing.
  auto to = [](const char* stage) -> Event {
    std::string s = stage;
    return [s](ProgressDriver& d) {
      if (s == "downloading") d.show_download_initiated([] {});
      if (s == "preparing") d.show_extraction_started();
      if (s == "ready") d.show_ready_to_install([](int) {});
      if (s == "installing") d.show_installing(true, nullptr);
      if (s == "installed") d.show_installed_and_relaunched(true, nullptr);
      if (s == "error") d.show_updater_error("x", nullptr);
      // Needs a download first: cancelling without a stored cancellation leaves the stage as it
      // was, as the "ready" row below shows.
      if (s == "cancelled") {
        d.show_download_initiated([] {});
        d.cancel_download();
      }
    };
  };
  struct Row {
    const char* from;
    const char* event;
    Event apply;
    const char* expected;
  };
  // Dismissal is the event that depends most on the start: downloading and ready go back to idle,
  // while cancelled, error and installed stay, so the outcome remains readable.
  std::vector<Row> rows = {
      {"error", "download initiated", to("downloading"), "downloading"},
      {"downloading", "expected length", [](ProgressDriver& d) { d.show_download_expected_length(9); },
       "downloading"},
      {"ready", "data ignored", [](ProgressDriver& d) { d.show_download_received(9); }, "ready"},
      {"downloading", "cancel", [](ProgressDriver& d) { d.cancel_download(); }, "cancelled"},
      {"ready", "cancel without a cancellation", [](ProgressDriver& d) { d.cancel_download(); }, "ready"},
      {"installed", "extraction", to("preparing"), "preparing"},
      {"cancelled", "ready", to("ready"), "ready"},
      {"ready", "install pressed", [](ProgressDriver& d) { d.install_update(); }, "installing"},
      {"preparing", "install without a reply", [](ProgressDriver& d) { d.install_update(); }, "preparing"},
      {"idle", "installing, not terminated", [](ProgressDriver& d) { d.show_installing(false, [] {}); },
       "installing"},
      {"error", "installed", to("installed"), "installed"},
      {"ready", "error", to("error"), "error"},
      {"downloading", "dismissed", [](ProgressDriver& d) { d.dismiss_update_installation(); }, "idle"},
      {"ready", "dismissed", [](ProgressDriver& d) { d.dismiss_update_installation(); }, "idle"},
      {"cancelled", "dismissed", [](ProgressDriver& d) { d.dismiss_update_installation(); }, "cancelled"},
      {"error", "dismissed", [](ProgressDriver& d) { d.dismiss_update_installation(); }, "error"},
      {"installed", "dismissed", [](ProgressDriver& d) { d.dismiss_update_installation(); }, "installed"},
  };
  for (const auto& row : rows) {
    // A new surface and driver for each row keep callbacks and stages of one row out of the next.
    auto s = std::make_shared<FakeSurface>();
    ProgressDriver d(s);
    if (std::string(row.from) != "idle") to(row.from)(d);
    // Stops the whole test if the setup missed its start, since the row's result would then mean
    // nothing.
    ASSERT_EQ(d.stage_or_idle(), row.from) << row.event;
    row.apply(d);
    EXPECT_EQ(d.stage_or_idle(), row.expected) << row.from << " + " << row.event;
  }
}

// The numbers fit a paint interval of 0.15 s: the start paints at 0, the notice comes at 0.05, so
// the delayed task is due 0.1 later.
TEST_F(ProgressDriverTest, DataSoonAfterTheStartPaintIsPaintedByTheDelayedTask) {
  start_download();
  ASSERT_EQ(surface->paints.size(), 1u);
  surface->advance(0.05);
  driver.show_download_expected_length(1000);
  EXPECT_EQ(surface->paints.size(), 1u);  // not at once
  ASSERT_EQ(surface->timers.size(), 1u);
  EXPECT_NEAR(surface->timers[0].due - surface->clock, 0.1, 1e-9);
  // Brings the clock to 0.149, just short of the due time; the next step to 0.151 passes it.
  surface->advance(0.099);
  EXPECT_EQ(surface->paints.size(), 1u);
  surface->advance(0.002);
  ASSERT_EQ(surface->paints.size(), 2u);
  // The delayed paint shows the state at the time it runs: the length is known by now and nothing
  // has arrived, hence 0% of 1000.
  EXPECT_EQ(surface->paints.back().face_text, "0%");
}

TEST_F(ProgressDriverTest, RapidNoticesKeepOnePendingPaintDroppedByExtraction) {
  start_download();
  driver.show_download_expected_length(1000);
  // Five steps of 0.01 s stay well inside the interval, so all these notices must share the paint
  // scheduled by the first one.
  for (int i = 0; i < 5; ++i) {
    surface->advance(0.01);
    driver.show_download_received(10);
    EXPECT_LE(surface->timers.size(), 1u);
  }
  EXPECT_TRUE(driver.paint_scheduled());
  driver.show_extraction_started();
  // Counted after the extraction's own paint, so that any further paint comes from the leftover
  // timer. Advancing by 0.5 s takes the clock well past its due time.
  std::size_t paints = surface->paints.size();
  surface->advance(0.5);
  EXPECT_EQ(surface->paints.size(), paints);  // the stale paint did nothing
  EXPECT_EQ(surface->paints.back().heading, "Preparing update");
  EXPECT_FALSE(driver.paint_scheduled());
}

TEST_F(ProgressDriverTest, ThrottledUpdatesPaintAtOnceAfterTheInterval) {
  start_download();
  surface->advance(0.2);
  driver.show_download_expected_length(1000);
  EXPECT_EQ(surface->paints.size(), 2u);
  // A paint made at once must not leave a delayed one behind as well.
  EXPECT_TRUE(surface->timers.empty());
}

TEST_F(ProgressDriverTest, TextsOfTheDownload) {
  start_download();
  // Moves the clock a second on so that the throttle is open, then sends a notice of zero bytes,
  // which causes a paint without changing the count. The last paint is therefore the current
  // state, even if a pending timer painted during the step.
  auto paint_now = [&] {
    surface->advance(1);
    driver.show_download_received(0);
    return surface->paints.back();
  };
  // An expected length of 0 stands for an unknown size: the face shows an ellipsis and the detail
  // gives only the received amount.
  driver.show_download_expected_length(0);
  driver.show_download_received(1500);
  auto m = paint_now();
  EXPECT_EQ(m.detail, "1.5\u00a0kB downloaded");
  EXPECT_EQ(m.face_text, "\u2026");
  EXPECT_EQ(m.heading, "Downloading update");
  EXPECT_EQ(m.button_title, "Cancel");
  EXPECT_TRUE(m.button_enabled);
  EXPECT_EQ(m.key_equivalent, "");

  // The size may become known in mid-download, and the bytes already counted are kept: 1500 of
  // 3000 gives 0.5.
  driver.show_download_expected_length(3000);
  m = paint_now();
  EXPECT_EQ(m.face_text, "50%");
  EXPECT_DOUBLE_EQ(m.fraction, 0.5);
  EXPECT_EQ(m.detail, "1.5\u00a0kB of 3.0\u00a0kB");
  EXPECT_DOUBLE_EQ(snapshot()["fraction"].get<double>(), 0.5);

  // Once more has arrived than expected, the total is no longer used: the view falls back to the
  // unknown-size texts, the bar to 0 and the snapshot to null.
  driver.show_download_received(2999);  // 4499 of 3000
  m = paint_now();
  EXPECT_EQ(m.face_text, "\u2026");
  EXPECT_EQ(m.detail, "4.5\u00a0kB downloaded");
  EXPECT_DOUBLE_EQ(m.fraction, 0);
  EXPECT_TRUE(snapshot()["fraction"].is_null());
}

// 999 of 1000 is 99.9%, which must show as 99% so that the face does not claim completion early.
TEST_F(ProgressDriverTest, FaceRoundsDown) {
  start_download();
  driver.show_download_expected_length(1000);
  driver.show_download_received(999);
  surface->advance(1);
  driver.show_download_received(0);
  EXPECT_EQ(surface->paints.back().face_text, "99%");
}

TEST_F(ProgressDriverTest, CountsSaturate) {
  start_download();
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // Leaves room for five more bytes, so adding 100 would wrap around to 94 in plain unsigned
  // arithmetic. The count has to stop at the maximum and stay there.
  driver.show_download_received(max - 5);
  driver.show_download_received(100);
  EXPECT_EQ(snapshot()["receivedBytes"].get<std::uint64_t>(), max);
  driver.show_download_received(1);
  EXPECT_EQ(snapshot()["receivedBytes"].get<std::uint64_t>(), max);
  // Shown clamped to the largest signed value, not wrapped to a negative one.
  EXPECT_EQ(format_bytes(max), format_bytes(std::uint64_t(std::numeric_limits<std::int64_t>::max())));
}

TEST_F(ProgressDriverTest, CancelInvokesTheCancellationOnce) {
  start_download();
  EXPECT_TRUE(surface->window_visible());
  driver.cancel_download();
  // The first call used up the cancellation, so the second finds none and changes nothing.
  driver.cancel_download();
  EXPECT_EQ(cancellations, 1);
  EXPECT_EQ(driver.stage_or_idle(), "cancelled");
  EXPECT_FALSE(surface->window_visible());
}

TEST_F(ProgressDriverTest, ReadyThenInstallRepliesOnce) {
  start_download();
  driver.show_ready_to_install([this](int choice) {
    ++replies;
    last_choice = choice;
  });
  auto m = surface->paints.back();
  EXPECT_EQ(m.face_text, "\u2713");
  EXPECT_DOUBLE_EQ(m.fraction, 1.0);
  EXPECT_EQ(m.heading, "Ready to install");
  EXPECT_EQ(m.detail, "Your workspace will be saved before restarting.");
  EXPECT_EQ(m.button_title, "Install and Relaunch");
  EXPECT_EQ(m.button_action, ButtonAction::install_update);
  EXPECT_TRUE(m.button_enabled);
  // A carriage return makes the Return key press the button; while downloading the key is empty,
  // so Return cannot cancel by accident.
  EXPECT_EQ(m.key_equivalent, "\r");
  driver.cancel_download();  // the cancellation went at ready
  EXPECT_EQ(cancellations, 0);
  driver.press_button();
  // The first press consumed the reply and moved on to installing, where the button is disabled. A
  // second press must not answer again.
  driver.press_button();
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(last_choice, 1);
  m = surface->paints.back();
  EXPECT_EQ(m.heading, "Installing update");
  EXPECT_EQ(m.detail, "Please keep Vexlo open.");
  EXPECT_EQ(m.button_title, "Please wait\u2026");
  EXPECT_FALSE(m.button_enabled);
}

TEST_F(ProgressDriverTest, InstallingWithoutTerminationHidesAndFocusRetries) {
  start_download();
  driver.show_ready_to_install([](int) {});
  driver.show_installing(false, [this] { ++retries; });
  EXPECT_FALSE(surface->window_visible());
  // Taken after the window was hidden, so the comparison below shows that asking for focus ran the
  // retry instead of presenting the window.
  int presents = surface->presents;
  driver.show_update_in_focus();
  EXPECT_EQ(retries, 1);
  EXPECT_EQ(surface->presents, presents);
  EXPECT_FALSE(surface->window_visible());
  driver.show_update_in_focus();  // the retry was used; installing passes focus on
  EXPECT_EQ(retries, 1);
  EXPECT_EQ(surface->focus_passed, 1);
}

TEST_F(ProgressDriverTest, FocusPresentsWhileDownloadingAndErrorsHide) {
  start_download();
  // Hides the fake window behind the driver's back, so it can only be visible again if the driver
  // presents it.
  surface->visible = false;
  driver.show_update_in_focus();
  EXPECT_TRUE(surface->window_visible());
  driver.show_updater_error("bad", [] {});
  EXPECT_FALSE(surface->window_visible());
  EXPECT_EQ(surface->errors, 1);
  // Dismissing after an error reaches the surface but keeps the error stage.
  driver.dismiss_update_installation();
  EXPECT_EQ(driver.stage_or_idle(), "error");
  EXPECT_EQ(surface->dismissals, 1);
  // The error dropped the cancellation, so a late cancel must not reach the download's owner.
  driver.cancel_download();
  EXPECT_EQ(cancellations, 0);
}

// The reply is left unanswered and the retry unused on purpose. Had the new download kept either,
// install_update() or the focus request would call into the finished session and raise a counter.
TEST_F(ProgressDriverTest, NewDownloadDropsTheOldReplyAndRetry) {
  driver.show_ready_to_install([this](int) { ++replies; });
  driver.show_installing(false, [this] { ++retries; });
  start_download();
  driver.install_update();
  driver.show_update_in_focus();
  EXPECT_EQ(replies, 0);
  EXPECT_EQ(retries, 0);
}

}  // namespace
}  // namespace vexlo::updater
