#pragma once
// A market broker test bench: a virtual clock, connections the test feeds frame
// by frame, and a registry over them with a scripted REST side.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <deque>

#include "common/errors.h"
#include "market/live/live_catalog.h"
#include "market/net/websocket_client.h"

namespace vexlo::market::live::testing {
namespace asio = boost::asio;
using std::chrono::milliseconds;

inline constexpr std::int64_t MINUTE = 60'000;
inline const Market BYBIT{"bybit", "BTCUSDT", "1m", "futures"};
inline const Market BITGET{"bitget", "BTCUSDT", "1m", "futures"};


class VirtualClock final : public FeedClock {
 public:
  std::chrono::steady_clock::time_point monotonic() const override { return mono; }
  std::int64_t wall_ms() const override { return wall; }
  asio::awaitable<void> sleep(milliseconds d) override {
    sleeps.push_back(d);
    if (hold_sleeps) {
      asio::steady_timer held(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await held.async_wait(asio::use_awaitable);
    }
    advance(d);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  void advance(milliseconds d) {
    mono += d;
    wall += d.count();
  }
  std::chrono::steady_clock::time_point mono{};
  std::int64_t wall = 1'800'000'000'000;  // a whole minute
  std::vector<milliseconds> sleeps;
  bool hold_sleeps = false;  // a back-off then waits until the feed is stopped
};

// A connection the test feeds: a frame, a quiet receive (nullopt: the wait passes
// on the virtual clock) or a failure. With nothing queued it waits for the test.
// The test holds it beside the broker's handle (FedSocket), which the broker
// drops when the attempt ends: feeding a connection the broker has already
// dropped then fails the test instead of reaching freed memory.
class FedConnection {
 public:
  struct Item {
    std::optional<std::string> frame;
    bool fail = false;
  };
  // `sent` and `closes` belong to the test.
  FedConnection(asio::any_io_executor ex, VirtualClock& clock, std::vector<std::string>& sent, int& closes)
      : sent(sent), closes(closes), clock_(clock), ready_(ex) {}
  FedConnection(const FedConnection&) = delete;
  FedConnection& operator=(const FedConnection&) = delete;
  bool open() const noexcept { return open_; }
  void push(Item item) {
    if (!open_) {
      ADD_FAILURE() << "a frame for a connection that its broker has dropped";
      return;
    }
    items_.push_back(std::move(item));
    ready_.cancel();
  }
  asio::awaitable<std::optional<WsFrame>> receive(milliseconds wait) {
    while (items_.empty()) {
      ready_.expires_after(std::chrono::hours(1));
      boost::system::error_code ec;
      co_await ready_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    Item item = std::move(items_.front());
    items_.pop_front();
    if (item.fail) throw net::WebSocketError("connection lost");
    if (!item.frame) {
      clock_.advance(wait);
      co_return std::nullopt;
    }
    co_return WsFrame{*item.frame, false};
  }
  std::vector<std::string>& sent;
  int& closes;

 private:
  friend class FedSocket;
  VirtualClock& clock_;
  std::deque<Item> items_;
  asio::steady_timer ready_;
  bool open_ = true;
};

// The broker's handle on a FedConnection.
class FedSocket final : public FeedConnection {
 public:
  explicit FedSocket(std::shared_ptr<FedConnection> line) : line_(std::move(line)) {}
  ~FedSocket() override {
    line_->open_ = false;
    line_->items_.clear();
  }
  asio::awaitable<std::optional<WsFrame>> receive(milliseconds wait) override {
    co_return co_await line_->receive(wait);
  }
  asio::awaitable<void> send_text(std::string text) override {
    line_->sent.push_back(std::move(text));
    co_return;
  }
  asio::awaitable<void> close() override {
    ++line_->closes;
    co_return;
  }

 private:
  std::shared_ptr<FedConnection> line_;
};

// Frames of the tests carry canonical rows as they are: {"rows": [...]}.
class RowsParser final : public FrameParser {
 public:
  Json parse(const Json& frame) override { return frame.value("rows", Json::array()); }
};

inline Json candle(std::int64_t time, bool final, const char* finality = "provider", double volume = 10) {
  return Json{{"time", time},   {"open", 1.0},         {"high", 2.0},       {"low", 0.5},
              {"close", 1.5},   {"volume", volume},    {"final", final},    {"finality", finality},
              {"source", "test-public"}, {"volumeUnit", "provider-native"}};
}
inline std::string frame_of(Json rows) { return Json{{"rows", std::move(rows)}}.dump(); }

struct Fetch {
  long long limit;
  std::optional<std::int64_t> before;
};

struct Harness {
  asio::io_context io;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::vector<Fetch> fetches;
  // The REST side: the page for a request; an empty page by default.
  std::function<Json(const Fetch&, std::vector<std::int64_t>*)> pages = [](const Fetch&, std::vector<std::int64_t>*) {
    return Json::array();
  };
  std::vector<std::shared_ptr<FedConnection>> connections;
  std::vector<std::string> endpoints;
  std::vector<std::string> sent;
  int closes = 0;
  bool closed_transports = false;
  // The parser of each new stream specification.
  std::function<std::shared_ptr<FrameParser>()> new_parser = [] { return std::make_shared<RowsParser>(); };
  std::unique_ptr<MarketFeeds> feeds;

  Harness() {
    BrokerServices services;
    services.fetch = [this](Market, long long limit, std::optional<std::int64_t> before,
                            std::vector<std::int64_t>* rejected) -> asio::awaitable<Json> {
      fetches.push_back({limit, before});
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      co_return pages(fetches.back(), rejected);
    };
    services.stream_spec = [this](Market) -> asio::awaitable<StreamSpec> {
      co_return StreamSpec{"wss://stream.test/ws", Json{{"op", "subscribe"}}, new_parser()};
    };
    services.connect = [this](std::string url, WebSocketOptions options) -> asio::awaitable<std::unique_ptr<FeedConnection>> {
      EXPECT_EQ(options.max_message_bytes, 262'144u);
      EXPECT_EQ(options.max_queued_frames, 4u);
      endpoints.push_back(url);
      auto line = std::make_shared<FedConnection>(io.get_executor(), *clock, sent, closes);
      connections.push_back(line);
      co_return std::make_unique<FedSocket>(std::move(line));
    };
    services.close_transports = [this]() -> asio::awaitable<void> {
      closed_transports = true;
      co_return;
    };
    feeds = std::make_unique<MarketFeeds>(io.get_executor(), clock, std::move(services));
  }
  ~Harness() { stop(); }

  template <class Pred>
  bool pump(Pred done) {
    for (int i = 0; i < 200000 && !done(); ++i) {
      io.restart();
      io.poll_one();
    }
    return done();
  }
  void settle() {
    for (int i = 0; i < 2000; ++i) {
      io.restart();
      if (io.poll() == 0) break;
    }
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    auto f = asio::co_spawn(io, std::move(task), asio::use_future);
    EXPECT_TRUE(pump([&] { return f.wait_for(milliseconds(0)) == std::future_status::ready; }));
    return f.get();
  }
  void stop() {
    if (!feeds) return;
    run(feeds->stop());
    feeds.reset();
  }
  std::string subscribe(const Market& m = BYBIT) { return run(feeds->subscribe(m)); }
  std::string service(const Market& m = BYBIT) { return run(feeds->subscribe_service(m)); }
  // The open connection, waiting for a reconnect when the last one was dropped.
  FedConnection& connection() {
    EXPECT_TRUE(pump([&] { return !connections.empty() && connections.back()->open(); }));
    return *connections.back();
  }
  // Delivers a frame and waits until the feed took it.
  void push(FedConnection& c, std::optional<std::string> frame) {
    c.push({std::move(frame)});
    settle();
  }
};

inline std::vector<Json> drain(EventQueue& queue) {
  std::vector<Json> out;
  while (auto e = queue.try_get()) out.push_back(std::move(*e));
  return out;
}

template <class F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace vexlo::market::live::testing
