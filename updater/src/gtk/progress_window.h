/*
 * Declares the GTK side of the updater, one window object that acts both as the surface a
 * ProgressDriver paints on and as the update dialogs. The driver calls in through apply(),
 * present() and hide(), and uses now() and run_after_ms() for its paint throttle.
 */
#pragma once
// The GTK 3 progress window and the standard dialogs. GTK's headers stay in the
// source file.
#include <filesystem>
#include <memory>

#include "engine.h"
#include "progress_driver.h"

typedef struct _GtkWidget GtkWidget;

namespace vexlo::updater {

class MascotView;

class GtkProgressWindow final : public ProgressSurface, public UpdateDialogs {
 public:
  static constexpr int CONTENT_WIDTH = 420;
  static constexpr int CONTENT_HEIGHT = 410;
  static constexpr const char* TITLE = "Updating Vexlo Quant";

  explicit GtkProgressWindow(std::filesystem::path mascot_asset);
  // MascotView is only forward-declared here, so the destructor has to be defined where that type
  // is complete; otherwise unique_ptr could not delete it.
  ~GtkProgressWindow() override;

  // Held weakly because the driver owns its surface through a shared_ptr; a strong pointer back
  // would keep both alive for good.
  void set_driver(std::weak_ptr<ProgressDriver> driver) { driver_ = std::move(driver); }

  double now() override;
  void run_after_ms(unsigned ms, std::function<void()> task) override;
  void apply(const PaintModel& model) override;
  void present() override;
  void hide() override;
  bool window_visible() const override;
  void show_error(const std::string& message, std::function<void()> acknowledgement) override;
  void show_installed(bool relaunched, std::function<void()> acknowledgement) override;
  void show_focus() override;
  void dismiss() override;

  void update_found(const FeedItem& item, std::function<void(UserChoice)> reply) override;
  void no_update() override;

  // For the tests and the button.
  GtkWidget* window() const { return window_; }
  GtkWidget* mascot_widget() const { return mascot_widget_; }
  GtkWidget* button() const { return button_; }
  // Dereferences view_ without a check, so a view must exist by then.
  const MascotView& mascot() const { return *view_; }
  void press();

 private:
  void ensure_window();

  std::filesystem::path asset_;
  std::unique_ptr<MascotView> view_;
  std::weak_ptr<ProgressDriver> driver_;
  GtkWidget* window_ = nullptr;
  GtkWidget* heading_ = nullptr;
  GtkWidget* mascot_widget_ = nullptr;
  GtkWidget* detail_ = nullptr;
  GtkWidget* button_ = nullptr;
  GtkWidget* found_dialog_ = nullptr;
};

// The library's default window and engine, with its files beside the library.
std::filesystem::path library_folder();

}  // namespace vexlo::updater
