/*
 * Stands in for the window a ProgressDriver paints: it keeps the paint models and counts the
 * calls, so a test can check what was asked of it. Delayed tasks are stored, not run, until
 * advance moves the clock and calls those due on the caller's own stack.
 */
#pragma once
// A progress window stand-in with a fake clock and timer queue.
#include <functional>
#include <string>
#include <vector>

#include "progress_driver.h"

namespace vexlo::updater::testing {

class FakeSurface : public ProgressSurface {
 public:
  double clock = 1000.0;
  struct Timer {
    double due;
    std::function<void()> task;
  };
  std::vector<Timer> timers;
  std::vector<PaintModel> paints;
  bool exists = false, visible = false;
  int presents = 0, hides = 0, errors = 0, focus_passed = 0, dismissals = 0, installed = 0;

  double now() override { return clock; }
  void run_after_ms(unsigned ms, std::function<void()> task) override {
    timers.push_back({clock + ms / 1000.0, std::move(task)});
  }
  void apply(const PaintModel& model) override {
    exists = true;
    paints.push_back(model);
  }
  void present() override {
    exists = true;
    visible = true;
    ++presents;
  }
  void hide() override {
    ++hides;
    if (exists) visible = false;
  }
  bool window_visible() const override { return exists && visible; }
  void show_error(const std::string&, std::function<void()>) override { ++errors; }
  void show_installed(bool, std::function<void()>) override { ++installed; }
  void show_focus() override { ++focus_passed; }
  void dismiss() override { ++dismissals; }

  // Moves the clock on, running the timers that fall due, in order.
  void advance(double seconds) {
    double end = clock + seconds;
    while (true) {
      auto next = timers.end();
      // The strict < between due times lets the timer queued first win a tie; 1e-9 absorbs
      // floating-point rounding at the end time.
      for (auto it = timers.begin(); it != timers.end(); ++it)
        if (it->due <= end + 1e-9 && (next == timers.end() || it->due < next->due)) next = it;
      if (next == timers.end()) break;
      // A task sees its own due time: from 1000, advance(1) runs a self-requeuing 400 ms task at
      // 1000.4 and 1000.8.
      clock = std::max(clock, next->due);
      // Taken out before the call, because a task that queues another timer may reallocate the
      // vector and invalidate next.
      auto task = std::move(next->task);
      timers.erase(next);
      task();
    }
    clock = end;
  }
};

}  // namespace vexlo::updater::testing
