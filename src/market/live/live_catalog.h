#pragma once
// Shared live feeds of public markets: one MarketBroker per market keeps one
// WebSocket connection and one candle window, however many clients use it, and
// MarketFeeds is the registry the server holds. Clients take view leases (chart
// views, paper sessions; six in the whole registry) or service leases (alert
// monitors; 32, never expired by time), and receive states, closed bars and live
// updates through bounded queues that a producer never waits on: a full queue is
// emptied and given a gap event. Everything runs on one event loop.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json.h"
#include "market/live/event_queue.h"
#include "market/live/live_broker.h"
#include "market/live/research_feed.h"
#include "market/live/stream_endpoints.h"
#include "market/public_markets.h"

namespace vexlo::market {
class PublicMarkets;
}

namespace vexlo::market::live {

inline constexpr std::size_t MAX_SERVICE_LEASES = 32;
inline constexpr std::size_t OBSERVER_QUEUE_EVENTS = 256;
inline constexpr std::size_t STATE_QUEUE_EVENTS = 1;
inline constexpr std::size_t MAX_OBSERVED_INTERVALS = 256;
inline constexpr long long HISTORY_REFRESH_ROWS = 4;
inline constexpr int MAX_OLDER_PAGES = 32;
inline constexpr std::size_t BROKER_MAX_MESSAGE_BYTES = 262'144;
inline constexpr std::size_t BROKER_QUEUED_FRAMES = 4;
inline constexpr std::chrono::seconds BROKER_STALE_DATA{40};
inline constexpr std::int64_t CONFIRMATION_PERIOD_MS = 5'000;
inline constexpr std::int64_t CONFIRMATION_DELAY_MS = 2'000;
inline constexpr std::chrono::milliseconds PAGE_RETRY_DELAYS[] = {std::chrono::milliseconds(100),
                                                                  std::chrono::milliseconds(200)};

// What a broker uses of the public market side.
struct BrokerServices {
  // One page of canonical records, oldest first; `before` is the newest time
  // wanted. Rows that fail validation are dropped and their times collected.
  std::function<boost::asio::awaitable<Json>(Market market, long long limit, std::optional<std::int64_t> before,
                                             std::vector<std::int64_t>* rejected)>
      fetch;
  // The venue's stream specification (websocket_spec).
  std::function<boost::asio::awaitable<StreamSpec>(Market market)> stream_spec;
  SocketConnect connect;
  // Closes the public market-data transports of the loop (the registry's stop).
  std::function<boost::asio::awaitable<void>()> close_transports;
};

// The real services: pages through the facade, specifications from `websocket_spec`.
// `markets`, `origins` and `streams` outlive the services.
BrokerServices broker_services(PublicMarkets& markets, const StreamOrigins& origins, StreamServices& streams,
                               SocketConnect connect);

using QueueHandle = std::shared_ptr<EventQueue>;

class MarketBroker : public LiveBroker {
 public:
  MarketBroker(boost::asio::any_io_executor executor, std::shared_ptr<FeedClock> clock, Market market,
               std::shared_ptr<const BrokerServices> services);
  ~MarketBroker() override;

  const Market& market() const noexcept { return market_; }

  // A view lease; BusyError "Close another live view first (six-view limit)." at six.
  std::string subscribe();
  // A service lease; BusyError "Public service lease bound reached." at 32.
  std::string subscribe_service();
  // A state queue of capacity 1 holding the current read result; a watched lease
  // never expires by time. Fails as `read` does for a lease not held.
  QueueHandle watch(const std::string& lease);
  // Closed bars that close after `not_before_ms`; a later call replaces the queue.
  QueueHandle observe_closed(const std::string& lease, std::int64_t not_before_ms = 0);
  // Live updates observed from `not_before_ms`; one per lease until it is released.
  QueueHandle observe_updates(const std::string& lease, std::int64_t not_before_ms = 0);
  boost::asio::awaitable<void> release(std::string lease);
  boost::asio::awaitable<void> stop();

  void expire() override;
  bool holds(const std::string& lease) const { return leases_.count(lease) != 0; }
  bool is_service(const std::string& lease) const { return service_leases_.count(lease) != 0; }
  std::size_t service_count() const;
  const std::string& history_status() const noexcept { return history_status_; }

 protected:
  boost::asio::awaitable<void> run() override;
  Json state() const override;

 private:
  struct Observer {
    QueueHandle queue;
    std::int64_t not_before = 0;
  };
  struct Observation {
    std::int64_t first = 0;
    std::int64_t last = 0;
  };
  struct HistoryTask;

  std::string add_lease(bool service);
  boost::asio::awaitable<void> feed_loop();
  boost::asio::awaitable<void> receive_loop(FeedConnection& connection, FrameParser& parser);
  void fail_connection(const std::string& kind);
  void publish();
  void publish_updates(const Json& rows, std::int64_t observed_at);
  void interrupt_updates(const std::string& reason);
  void publish_closed(const Json& rows, std::int64_t observed_at);
  void schedule_confirmation(std::int64_t now_ms);
  void confirm_observed(const Json& rows, std::int64_t now_ms);

  bool history_running() const;
  void start_history(bool initial);
  boost::asio::awaitable<void> stop_history();
  boost::asio::awaitable<Json> history_page(long long limit, std::optional<std::int64_t> cursor,
                                            std::vector<std::int64_t>& rejected, std::vector<std::int64_t>& times);
  boost::asio::awaitable<void> load_recent(bool initial);
  boost::asio::awaitable<void> load_older(const std::vector<std::int64_t>& first_times,
                                          std::vector<std::int64_t> rejected);
  Json kept_rows(const Json& page) const;
  bool bitunix_futures() const;

  Market market_;
  std::shared_ptr<const BrokerServices> services_;
  std::map<std::string, QueueHandle> watchers_;
  bool history_ready_ = false;
  std::string history_warning_;
  std::shared_ptr<HistoryTask> history_task_;
  std::string history_status_ = "idle";
  std::size_t history_loaded_ = 0;
  std::map<std::string, Observer> observers_;
  std::map<std::string, Observer> update_observers_;
  std::set<std::string> update_blocked_;
  std::int64_t update_sequence_ = 0;
  std::optional<std::string> update_connection_;
  std::string update_last_;
  std::map<std::int64_t, Observation> observed_intervals_;
  std::set<std::string> service_leases_;
  std::int64_t last_confirmation_check_ = 0;
  // The Bitunix futures decoder kept across reconnects, and when it last gave rows.
  std::shared_ptr<FrameParser> retained_parser_;
  std::optional<std::chrono::steady_clock::time_point> retained_data_at_;
};

class MarketFeeds {
 public:
  MarketFeeds(boost::asio::any_io_executor executor, std::shared_ptr<FeedClock> clock, BrokerServices services);
  ~MarketFeeds();
  MarketFeeds(const MarketFeeds&) = delete;
  MarketFeeds& operator=(const MarketFeeds&) = delete;

  // BusyError "Close another live chart first (six subscriptions maximum)." at six view leases.
  boost::asio::awaitable<std::string> subscribe(Market market);
  // BusyError "Public service subscription bound reached." at 32 service leases.
  boost::asio::awaitable<std::string> subscribe_service(Market market);
  // These four fail with NotFoundError for a lease the registry does not know.
  QueueHandle watch(const std::string& lease);
  QueueHandle observe_closed(const std::string& lease, std::int64_t not_before_ms = 0);
  QueueHandle observe_updates(const std::string& lease, std::int64_t not_before_ms = 0);
  Json read(const std::string& lease);
  boost::asio::awaitable<void> release(std::string lease);
  boost::asio::awaitable<void> stop();

  std::size_t broker_count() const noexcept { return brokers_.size(); }
  MarketBroker* broker_of(const Market& market) const;

 private:
  class Lock;
  MarketBroker& broker(const std::string& lease) const;
  std::shared_ptr<MarketBroker> take_broker(const Market& market);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<FeedClock> clock_;
  std::shared_ptr<const BrokerServices> services_;
  // Shared: a release or a stop that waits on a broker keeps it alive while
  // another operation removes it from the registry.
  std::map<std::array<std::string, 4>, std::shared_ptr<MarketBroker>> brokers_;
  std::map<std::string, std::shared_ptr<MarketBroker>> leases_;
  std::unique_ptr<Lock> lock_;
};

}  // namespace vexlo::market::live
