#pragma once
// A hold on a loopback venue's candle pages, for tests that act while a
// download is in flight: a page held is one the server asked for and has not
// had, whatever the machine's scheduling. The hold runs on the venue's one
// thread, so the venue answers nothing else meanwhile; a test opens it as soon
// as its own request has reached the point it needs.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vexlo::http::testing {

class PageHold {
 public:
  void close() {
    std::lock_guard lock(guard_);
    closed_ = true;
  }
  void open() {
    {
      std::lock_guard lock(guard_);
      closed_ = false;
    }
    changed_.notify_all();
  }
  // On the venue's thread, before a page's answer. Bounded, so that a test
  // that failed before opening cannot keep its venue's thread for good.
  void pass() {
    std::unique_lock lock(guard_);
    ++held_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(60), [this] { return !closed_; });
    --held_;
  }
  // Waits until a page is being held.
  bool wait_held(std::chrono::seconds limit) {
    std::unique_lock lock(guard_);
    return changed_.wait_for(lock, limit, [this] { return held_ > 0; });
  }

 private:
  std::mutex guard_;
  std::condition_variable changed_;
  bool closed_ = false;
  int held_ = 0;
};

// Opens a hold when it leaves scope, however the test leaves it.
struct OpenOnExit {
  PageHold& hold;
  ~OpenOnExit() { hold.open(); }
};

}  // namespace vexlo::http::testing
