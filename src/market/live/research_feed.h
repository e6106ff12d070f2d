#pragma once
// The fixed research feed: BloFin BTC-USDT perpetual, 15-minute bars. It loads
// recent history by REST, keeps the window current from the public stream and
// reconnects with back-off (1, 2, 4, 8, then 15 s) while leases are held.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/errors.h"
#include "common/json.h"
#include "market/live/live_broker.h"
#include "market/venues/origins.h"

namespace vexlo::market::net {
class PublicTransport;
}

namespace vexlo::market::live {

inline constexpr long long FIRST_PAGE_ROWS = 1440;
inline constexpr long long REFRESH_ROWS = 4;
inline constexpr std::chrono::seconds RECEIVE_WAIT{5};
inline constexpr std::chrono::seconds FEED_PING_PERIOD{20};
inline constexpr std::chrono::seconds SILENT_CONNECTION_LIMIT{40};
inline constexpr std::int64_t STALL_MESSAGE_MS = 40'000;
inline constexpr std::chrono::seconds BACKOFF_MAX{15};

struct WebSocketOptions {
  std::chrono::seconds open_timeout{10};
  std::chrono::seconds close_timeout{2};
  std::size_t max_message_bytes = 131'072;
  std::size_t max_queued_frames = 4;
};

struct WsFrame {
  std::string data;
  bool binary = false;
};

// One open public WebSocket connection.
class FeedConnection {
 public:
  virtual ~FeedConnection() = default;
  // The next frame, or nothing when none arrived within `wait`.
  virtual boost::asio::awaitable<std::optional<WsFrame>> receive(std::chrono::milliseconds wait) = 0;
  virtual boost::asio::awaitable<void> send_text(std::string text) = 0;
  virtual boost::asio::awaitable<void> close() = 0;
};

using SocketConnect =
    std::function<boost::asio::awaitable<std::unique_ptr<FeedConnection>>(std::string url, WebSocketOptions)>;
// One page of research-feed records (see parse_candle); `cursor`: only bars older.
using PageFetch = std::function<boost::asio::awaitable<Json>(long long limit, std::optional<std::int64_t> cursor)>;

inline constexpr const char* RESEARCH_CANDLES_PATH = "/api/v1/market/candles";
inline constexpr long long MAX_PAGE_ROWS = 1440;
inline constexpr std::chrono::seconds PAGE_TIMEOUT{10};
inline constexpr const char* PAGE_REJECTED = "Public candle service rejected the request";

// The research feed's own page fetch: at most min(1440, limit) rows from
// `origin` (the BloFin public REST origin), only bars older than `cursor` when
// given, in the venue's order. One request on a fresh client of the calling loop,
// paced through `transport`, which must admit `origin` ("Unsupported public
// origin" otherwise). Throws net::HttpStatusError or net::HttpTransportError for
// a failed request, InvalidInputError PAGE_REJECTED for a reply that is not JSON
// with "code" "0" and a "data" list, and parse_candle's refusal for a bad row.
boost::asio::awaitable<Json> fetch_page(net::PublicTransport& transport, std::string origin, long long limit,
                                        std::optional<std::int64_t> cursor);
// fetch_page bound to a transport (which must outlive it) and an origin.
PageFetch research_page_fetch(net::PublicTransport& transport, std::string origin = venues::PublicOrigins{}.blofin);

// A stream that stopped updating; its kind name in `error` is "TimeoutError".
class StreamStalled : public RuntimeFailure {
 public:
  using RuntimeFailure::RuntimeFailure;
};

// "TimeoutError", "ValueError" or "ConnectionError" for a failure of the feed.
std::string failure_kind(const std::exception& e);

class ResearchFeed : public LiveBroker {
 public:
  // `endpoint`: the BloFin public WebSocket origin with "/ws/public".
  ResearchFeed(boost::asio::any_io_executor executor, std::shared_ptr<FeedClock> clock, PageFetch fetch,
               SocketConnect connect, std::string endpoint);
  // History by fetch_page from `rest_origin` through `transport`, which must admit
  // that origin and outlive the feed.
  ResearchFeed(boost::asio::any_io_executor executor, std::shared_ptr<FeedClock> clock,
               net::PublicTransport& transport, SocketConnect connect, std::string endpoint,
               std::string rest_origin = venues::PublicOrigins{}.blofin);

 protected:
  boost::asio::awaitable<void> run() override;

 private:
  boost::asio::awaitable<void> load_history(bool first);
  boost::asio::awaitable<void> stream(FeedConnection& connection);

  PageFetch fetch_;
  SocketConnect connect_;
  std::string endpoint_;
};

}  // namespace vexlo::market::live
