/*
 * Turns the engine's update calls into a stage, byte counts and stored callbacks, and shows them
 * through the surface. Stage changes that need the window paint at once through
 * present_progress(), while byte counts go through schedule_paint(), which limits the rate.
 * paint_model() derives the whole display from the current state, so a late paint still shows
 * current values. Raising generation_ makes trailing paints queued earlier do nothing. Stored
 * callbacks are moved out and cleared before they run, so each is called at most once.
 */
#include "progress_driver.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include <glib.h>
#include <nlohmann/json.hpp>

namespace vexlo::updater {

std::string format_bytes(std::uint64_t count) {
  constexpr auto MAX_SIGNED = std::uint64_t(std::numeric_limits<std::int64_t>::max());
  char* text = g_format_size(std::min(count, MAX_SIGNED));
  std::string out = text;
  g_free(text);
  return out;
}

ProgressDriver::ProgressDriver(std::shared_ptr<ProgressSurface> surface) : surface_(std::move(surface)) {}

void ProgressDriver::show_download_initiated(std::function<void()> cancellation) {
  ++generation_;
  paint_scheduled_ = false;
  received_bytes_ = 0;
  expected_bytes_ = 0;
  ready_reply_ = nullptr;
  retry_termination_ = nullptr;
  download_cancellation_ = std::move(cancellation);
  stage_ = "downloading";
  present_progress();
}

void ProgressDriver::show_download_expected_length(std::uint64_t length) {
  // Lengths that arrive after a cancel or after extraction has begun are dropped, so they cannot
  // repaint a later stage.
  if (stage_ != "downloading") return;
  expected_bytes_ = length;
  schedule_paint();
}

void ProgressDriver::show_download_received(std::uint64_t length) {
  if (stage_ != "downloading") return;
  // The length is one chunk, added to a running total. The sum sticks at the maximum, because a
  // wrapped total could fall below the expected size and look like valid progress.
  received_bytes_ = length > std::numeric_limits<std::uint64_t>::max() - received_bytes_
                        ? std::numeric_limits<std::uint64_t>::max()
                        : received_bytes_ + length;
  schedule_paint();
}

void ProgressDriver::show_extraction_started() {
  ++generation_;
  paint_scheduled_ = false;
  download_cancellation_ = nullptr;
  stage_ = "preparing";
  present_progress();
}

void ProgressDriver::show_ready_to_install(std::function<void(int)> reply) {
  ++generation_;
  download_cancellation_ = nullptr;
  ready_reply_ = std::move(reply);
  stage_ = "ready";
  present_progress();
}

// While the application still runs, the window is hidden and the retry is kept for the next
// show_update_in_focus(). A trailing paint still queued finds another stage and only clears its
// flag.
void ProgressDriver::show_installing(bool application_terminated, std::function<void()> retry_termination) {
  stage_ = "installing";
  if (application_terminated) {
    retry_termination_ = nullptr;
    present_progress();
  } else {
    retry_termination_ = std::move(retry_termination);
    surface_->hide();
  }
}

void ProgressDriver::show_update_in_focus() {
  if (retry_termination_) {
    // The slot is emptied before the call, so a retry that calls back into the driver can store a
    // new one.
    auto retry = std::move(retry_termination_);
    retry_termination_ = nullptr;
    retry();
  } else if (stage_ == "downloading" || stage_ == "preparing" || stage_ == "ready") {
    present_progress();
  } else {
    surface_->show_focus();
  }
}

void ProgressDriver::show_installed_and_relaunched(bool relaunched, std::function<void()> acknowledgement) {
  surface_->hide();
  stage_ = "installed";
  surface_->show_installed(relaunched, std::move(acknowledgement));
}

void ProgressDriver::show_updater_error(const std::string& message, std::function<void()> acknowledgement) {
  ++generation_;
  download_cancellation_ = nullptr;
  ready_reply_ = nullptr;
  retry_termination_ = nullptr;
  stage_ = "error";
  surface_->hide();
  surface_->show_error(message, std::move(acknowledgement));
}

void ProgressDriver::dismiss_update_installation() {
  ++generation_;
  paint_scheduled_ = false;
  download_cancellation_ = nullptr;
  ready_reply_ = nullptr;
  retry_termination_ = nullptr;
  // A cancelled, failed or installed update keeps its stage, so the snapshot still tells how it
  // ended after the window is gone.
  if (stage_ != "cancelled" && stage_ != "error" && stage_ != "installed") stage_ = "idle";
  surface_->hide();
  surface_->dismiss();
}

void ProgressDriver::cancel_download() {
  if (!download_cancellation_) return;
  auto cancellation = std::move(download_cancellation_);
  download_cancellation_ = nullptr;
  // The state is settled and the window hidden before the callback runs, so a call back into the
  // driver already sees the cancelled stage.
  ++generation_;
  stage_ = "cancelled";
  surface_->hide();
  cancellation();
}

void ProgressDriver::install_update() {
  if (!ready_reply_) return;
  auto reply = std::move(ready_reply_);
  ready_reply_ = nullptr;
  stage_ = "installing";
  // Painting before the reply shows the installing text and a disabled button before the engine
  // gets to work.
  paint();
  reply(1);
}

void ProgressDriver::press_button() {
  if (stage_ == "ready")
    install_update();
  else
    cancel_download();
}

void ProgressDriver::present_progress() {
  paint();
  surface_->present();
}

// Paints at once when the interval has passed, otherwise queues one trailing paint so the last
// counts are not lost. With a paint at 10.00 s, a chunk at 10.04 queues a paint for about 10.14,
// and chunks at 10.06 and 10.09 only update the counts.
void ProgressDriver::schedule_paint() {
  if (surface_->now() - last_paint_ >= PAINT_INTERVAL) {
    paint();
    return;
  }
  if (paint_scheduled_) return;
  paint_scheduled_ = true;
  std::uint64_t expected_generation = generation_;
  // The timer may fire after the driver is destroyed, so the task tests this token before it
  // touches any member.
  std::weak_ptr<bool> alive = alive_;
  surface_->run_after_ms(TRAILING_PAINT_MS, [this, alive, expected_generation] {
    auto still = alive.lock();
    if (!still || !*still || generation_ != expected_generation) return;
    paint_scheduled_ = false;
    if (stage_ == "downloading") paint();
  });
}

PaintModel ProgressDriver::paint_model() const {
  PaintModel m;
  const bool downloading = stage_ == "downloading";
  const bool ready = stage_ == "ready";
  const bool known = size_known();
  // More bytes than expected make the size count as unknown, so 1200 of 1000 shows an ellipsis and
  // a plain byte count, not 120%.
  const double fraction = known ? double(received_bytes_) / double(expected_bytes_) : 0.0;
  m.fraction = ready ? 1.0 : (downloading ? fraction : 0.0);
  if (ready) {
    m.face_text = "\u2713";
  } else if (downloading && known) {
    char text[32];
    // Rounding down keeps 100% for a complete download: 999 of 1000 bytes shows 99%, where the
    // format alone would round up.
    std::snprintf(text, sizeof text, "%.0f%%", std::floor(fraction * 100));
    m.face_text = text;
  } else {
    m.face_text = "\u2026";
  }
  if (downloading)
    m.heading = "Downloading update";
  else if (ready)
    m.heading = "Ready to install";
  else if (stage_ == "preparing")
    m.heading = "Preparing update";
  else
    m.heading = "Installing update";
  if (downloading && known)
    m.detail = format_bytes(received_bytes_) + " of " + format_bytes(expected_bytes_);
  else if (downloading)
    m.detail = format_bytes(received_bytes_) + " downloaded";
  else if (ready)
    m.detail = "Your workspace will be saved before restarting.";
  else
    m.detail = "Please keep Vexlo open.";
  m.button_title = ready ? "Install and Relaunch" : (downloading ? "Cancel" : "Please wait\u2026");
  m.button_action = ready ? ButtonAction::install_update : ButtonAction::cancel_download;
  // The button works only while its callback is still held, so it goes dead once that has been
  // used.
  m.button_enabled = (ready && ready_reply_) || (downloading && download_cancellation_);
  // Not from the literals: GCC 12 at -O3 reports an overlap of assigning them that cannot happen.
  m.key_equivalent = std::string(ready ? 1 : 0, '\r');
  return m;
}

void ProgressDriver::paint() {
  last_paint_ = surface_->now();
  paint_scheduled_ = false;
  surface_->apply(paint_model());
}

std::string ProgressDriver::progress_snapshot() const {
  nlohmann::ordered_json j;
  j["stage"] = stage_or_idle();
  j["receivedBytes"] = received_bytes_;
  j["expectedBytes"] = expected_bytes_;
  // An unknown size is reported as null, which keeps it distinct from a download at 0.
  if (size_known())
    j["fraction"] = double(received_bytes_) / double(expected_bytes_);
  else
    j["fraction"] = nullptr;
  j["mascotFrame"] = {MASCOT_FRAME[0], MASCOT_FRAME[1], MASCOT_FRAME[2], MASCOT_FRAME[3]};
  j["windowVisible"] = surface_->window_visible();
  return j.dump();
}

}  // namespace vexlo::updater
