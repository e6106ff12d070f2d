/*
 * Runs one feed coroutine for as long as callers hold leases. Subscribing sweeps out idle leases,
 * records a new one and spawns the task if none is running; reading renews a lease and builds its
 * answer from the candle window, the status and the clock. Stopping emits a cancellation, waits on
 * a timer that the task cancels as its last step, and only then clears the shared state. That
 * state has no lock, so the calls belong on the one event loop.
 */
#include "market/live/live_broker.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/rand.h>

#include "common/errors.h"
#include "common/sha256.h"

namespace vexlo::market::live {
namespace asio = boost::asio;
namespace {

class SystemFeedClock final : public FeedClock {
 public:
  std::chrono::steady_clock::time_point monotonic() const override { return std::chrono::steady_clock::now(); }
  std::int64_t wall_ms() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
  asio::awaitable<void> sleep(std::chrono::milliseconds span) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, span);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<FeedClock> system_feed_clock() { return std::make_shared<SystemFeedClock>(); }

// The running feed task: its cancellation, and a timer that fires when it ends.
struct LiveBroker::Task {
  // With its expiry at the far end of time the timer never fires by itself; waiters wake only when
  // it is cancelled.
  explicit Task(asio::any_io_executor ex) : ended(ex) { ended.expires_at(asio::steady_timer::time_point::max()); }
  asio::cancellation_signal cancel;
  asio::steady_timer ended;
  bool done = false;
};

LiveBroker::LiveBroker(asio::any_io_executor executor, std::shared_ptr<FeedClock> clock, std::int64_t bar_ms)
    : executor_(std::move(executor)), clock_(std::move(clock)), bar_ms_(bar_ms) {}

LiveBroker::~LiveBroker() {
  if (task_ && !task_->done) task_->cancel.emit(asio::cancellation_type::all);
}

bool LiveBroker::running() const noexcept { return task_ && !task_->done; }

std::string LiveBroker::new_lease_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw RuntimeFailure("No random source for a lease id");
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // a version-4 UUID
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  return to_hex(bytes, sizeof bytes);
}

void LiveBroker::expire() {
  const auto now = clock_->monotonic();
  for (auto it = leases_.begin(); it != leases_.end();)
    it = (now - it->second >= LEASE_IDLE) ? leases_.erase(it) : std::next(it);
}

std::string LiveBroker::subscribe() {
  expire();
  if (leases_.size() >= MAX_VIEW_LEASES) throw BusyError("Close another live view first (six-view limit).");
  std::string id = new_lease_id();
  leases_[id] = clock_->monotonic();
  start_task();
  return id;
}

void LiveBroker::start_task() {
  if (running()) return;
  auto task = std::make_shared<Task>(executor_);
  task_ = task;
  asio::co_spawn(
      executor_,
      [this, task]() -> asio::awaitable<void> {
        try {
          co_await run();
        } catch (...) {
          // Cancellation ends the loop; the loop reports its own failures.
        }
        // A task that has since been replaced must not wipe the state of its successor.
        if (task_ == task) {
          buffer_.clear();
          status_ = "stopped";
        }
        // Set before the wake-up, because waiters test this flag again when they resume, and a
        // wait begun after the cancel would not end.
        task->done = true;
        task->ended.cancel();
      },
      asio::bind_cancellation_slot(task->cancel.slot(), [](std::exception_ptr) {}));
}

Json LiveBroker::read(const std::string& lease) {
  expire();
  auto it = leases_.find(lease);
  if (it == leases_.end()) throw NotFoundError("Live view expired; reconnect explicitly.");
  it->second = clock_->monotonic();
  return state();
}

Json LiveBroker::state() const {
  const std::int64_t now = clock_->wall_ms();
  const Json* newest = buffer_.newest();
  // With 60,000 ms bars, a newest candle that opened 120,000 ms ago is still fresh and one at
  // 120,001 ms is stale. The null test must stay ahead of the dereference.
  bool stale = status_ != "live" || now - last_message_ > STALE_MESSAGE_MS || !newest ||
               now - (*newest)["time"].get<std::int64_t>() > 2 * bar_ms_;
  Json out;
  // Only "live" is replaced by "stale"; "connecting" or "reconnecting" keeps its name while the
  // separate flag is true.
  out["status"] = (status_ == "live" && stale) ? std::string("stale") : status_;
  out["stale"] = stale;
  out["lastMessageMs"] = last_message_;
  out["serverTimeMs"] = now;
  out["candles"] = buffer_.snapshot();
  out["cap"] = CAP;
  out["diskRecording"] = false;
  out["error"] = error_;
  return out;
}

asio::awaitable<void> LiveBroker::release(std::string lease) {
  leases_.erase(lease);
  if (leases_.empty()) co_await stop();
}

asio::awaitable<void> LiveBroker::stop() {
  auto task = task_;
  if (task && !task->done) {
    task->cancel.emit(asio::cancellation_type::all);
    while (!task->done) {
      boost::system::error_code ec;
      // Cancelling the timer completes this wait with an error; redirecting it into ec keeps the
      // normal wake-up from throwing.
      co_await task->ended.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  task_.reset();
  leases_.clear();
  buffer_.clear();
  status_ = "stopped";
  last_message_ = 0;
}

}  // namespace vexlo::market::live
