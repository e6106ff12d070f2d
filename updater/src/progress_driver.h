#pragma once
// The update progress window's state: stages, byte counts, the throttled paint
// and the snapshot the C interface reports. The window itself is behind
// ProgressSurface, so the whole state machine runs without a display.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vexlo::updater {

enum class ButtonAction { cancel_download, install_update };

// What one paint puts on the window.
struct PaintModel {
  double fraction = 0;
  std::string face_text;
  std::string heading;
  std::string detail;
  std::string button_title;
  ButtonAction button_action = ButtonAction::cancel_download;
  bool button_enabled = false;
  std::string key_equivalent;
};

// The window, its clock and its main-loop timer. Hiding a window that does not
// exist yet leaves it alone.
class ProgressSurface {
 public:
  virtual ~ProgressSurface() = default;
  virtual double now() = 0;  // seconds
  virtual void run_after_ms(unsigned ms, std::function<void()> task) = 0;
  virtual void apply(const PaintModel& model) = 0;  // builds the window on first use
  virtual void present() = 0;                       // key and in front
  virtual void hide() = 0;
  virtual bool window_visible() const = 0;
  // The standard dialogs that the progress window does not replace.
  virtual void show_error(const std::string& message, std::function<void()> acknowledgement) = 0;
  virtual void show_installed(bool relaunched, std::function<void()> acknowledgement) = 0;
  virtual void show_focus() = 0;
  virtual void dismiss() = 0;
};

// The file-style byte count (decimal units), clamped to the largest signed 64-bit value.
std::string format_bytes(std::uint64_t count);

class ProgressDriver {
 public:
  static constexpr int MASCOT_FRAME[4] = {96, 106, 228, 228};
  static constexpr double PAINT_INTERVAL = 0.1;
  static constexpr unsigned TRAILING_PAINT_MS = 100;

  explicit ProgressDriver(std::shared_ptr<ProgressSurface> surface);

  // The engine's user-interface calls.
  void show_download_initiated(std::function<void()> cancellation);
  void show_download_expected_length(std::uint64_t length);
  void show_download_received(std::uint64_t length);
  void show_extraction_started();
  void show_ready_to_install(std::function<void(int choice)> reply);
  void show_installing(bool application_terminated, std::function<void()> retry_termination);
  void show_update_in_focus();
  void show_installed_and_relaunched(bool relaunched, std::function<void()> acknowledgement);
  void show_updater_error(const std::string& message, std::function<void()> acknowledgement);
  void dismiss_update_installation();

  // The button.
  void cancel_download();
  void install_update();
  void press_button();  // the button's current action

  // The snapshot as compact JSON (stage, counts, fraction, mascotFrame, windowVisible).
  std::string progress_snapshot() const;
  std::string stage_or_idle() const { return stage_ ? *stage_ : "idle"; }
  PaintModel paint_model() const;
  ProgressSurface& surface() { return *surface_; }

  std::uint64_t generation() const { return generation_; }
  bool paint_scheduled() const { return paint_scheduled_; }

 private:
  bool size_known() const { return expected_bytes_ > 0 && received_bytes_ <= expected_bytes_; }
  void paint();
  void schedule_paint();
  void present_progress();

  std::shared_ptr<ProgressSurface> surface_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  double last_paint_ = 0;
  bool paint_scheduled_ = false;
  std::uint64_t generation_ = 0;
  std::uint64_t received_bytes_ = 0;
  std::uint64_t expected_bytes_ = 0;
  std::optional<std::string> stage_;
  std::function<void()> download_cancellation_;
  std::function<void(int)> ready_reply_;
  std::function<void()> retry_termination_;

 public:
  ~ProgressDriver() { *alive_ = false; }
};

}  // namespace vexlo::updater
