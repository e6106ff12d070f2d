#pragma once
// The lease-counted owner of one live feed task: leases that expire when unread
// for 15 s, the read result with its staleness rule, and a stop that empties the
// window. Everything runs on one event loop; derived feeds supply `run`.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/json.h"
#include "market/live/candle_buffer.h"

namespace vexlo::market::live {

inline constexpr std::size_t MAX_VIEW_LEASES = 6;
inline constexpr std::chrono::seconds LEASE_IDLE{15};
inline constexpr std::int64_t STALE_MESSAGE_MS = 30'000;

// Monotonic time for leases and wall-clock milliseconds for the read result.
class FeedClock {
 public:
  virtual ~FeedClock() = default;
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
  virtual std::int64_t wall_ms() const = 0;
  // Suspends the calling task (cancellable through its slot).
  virtual boost::asio::awaitable<void> sleep(std::chrono::milliseconds span) = 0;
};
std::shared_ptr<FeedClock> system_feed_clock();

class LiveBroker {
 public:
  LiveBroker(boost::asio::any_io_executor executor, std::shared_ptr<FeedClock> clock, std::int64_t bar_ms = BAR_MS);
  virtual ~LiveBroker();
  LiveBroker(const LiveBroker&) = delete;
  LiveBroker& operator=(const LiveBroker&) = delete;

  // A new lease id (32 lower-case hex digits); starts the feed unless it runs.
  // "Close another live view first (six-view limit)." with six leases held.
  std::string subscribe();
  // Drops leases unused for LEASE_IDLE.
  virtual void expire();
  // The read result; renews the lease. "Live view expired; reconnect explicitly."
  // for an unknown or expired lease.
  Json read(const std::string& lease);
  // Drops the lease (unknown ids too); the last one stops the feed.
  boost::asio::awaitable<void> release(std::string lease);
  // Cancels the feed task and waits for it, then empties the window.
  boost::asio::awaitable<void> stop();

  const std::string& status() const noexcept { return status_; }
  std::size_t lease_count() const noexcept { return leases_.size(); }
  bool running() const noexcept;

 protected:
  // The feed loop: runs while leases are held; cancelled by stop.
  virtual boost::asio::awaitable<void> run() = 0;
  bool has_leases() const noexcept { return !leases_.empty(); }
  // The read result without the lease check.
  virtual Json state() const;
  std::string new_lease_id();
  void start_task();

  boost::asio::any_io_executor executor_;
  std::shared_ptr<FeedClock> clock_;
  std::int64_t bar_ms_;
  CandleBuffer buffer_;
  std::map<std::string, std::chrono::steady_clock::time_point> leases_;
  std::string status_ = "stopped";
  std::int64_t last_message_ = 0;
  std::string error_;

 private:
  struct Task;
  std::shared_ptr<Task> task_;
};

}  // namespace vexlo::market::live
