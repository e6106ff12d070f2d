#include "market/download/range_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <semaphore>

#include "download_fixtures.h"
#include "market/candle_store.h"

namespace vexlo::market::download {
namespace {

namespace asio = boost::asio;

constexpr std::int64_t RANGE_STREAM_HOUR = 3'600'000;
constexpr std::int64_t RANGE_STREAM_MIDNIGHT = 1'699'920'000'000;

Json range_stream_candle(std::int64_t t) {
  return Json{{"time", t}, {"open", 10.0}, {"high", 11.0}, {"low", 9.0}, {"close", 10.5}, {"volume", 1.0}};
}

// One thread tells another it has reached a point. A wait gives up after a
// minute, so that a download that never gets there fails instead of hanging.
class RangeStreamReached {
 public:
  void open() { opened_.release(); }
  bool wait() { return opened_.try_acquire_for(std::chrono::minutes(1)); }

 private:
  std::counting_semaphore<> opened_{0};
};

// Runs the stream, closing it once `take` chunks arrived and `before_close` returned.
std::vector<std::string> range_stream_drain(StreamedDownload download, std::size_t take = SIZE_MAX,
                                            const std::function<void()>& before_close = {},
                                            std::vector<std::string>* logged = nullptr) {
  asio::io_context io;
  std::vector<std::string> chunks;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        ProgressStream stream(io.get_executor(), std::move(download), {}, [logged](const std::string& line) {
          if (logged) logged->push_back(line);
        });
        while (chunks.size() < take) {
          auto chunk = co_await stream.next();
          if (!chunk) break;
          chunks.push_back(*chunk);
        }
        if (before_close) before_close();
        co_await stream.close();
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return chunks;
}

struct StreamHarness {
  testing::ScratchDir dir;
  std::shared_ptr<CandleStore> store = std::make_shared<CandleStore>(dir.path());
  std::atomic<int> calls{0};

  RangeDownloadOptions options(std::function<void(int call)> before_reply = {}) {
    RangeDownloadOptions o;
    o.now_ms = [] { return RANGE_STREAM_MIDNIGHT + 24 * RANGE_STREAM_HOUR; };
    o.wait = [](double) { return false; };
    o.fetch = [this, before_reply](std::string_view, std::string_view, std::string_view, int,
                                   std::int64_t cursor) {
      const int call = ++calls;
      if (before_reply) before_reply(call);
      // Pages of six hours, newest first.
      std::vector<Json> page;
      for (std::int64_t t = cursor - cursor % RANGE_STREAM_HOUR - 5 * RANGE_STREAM_HOUR; t <= cursor; t += RANGE_STREAM_HOUR) page.push_back(range_stream_candle(t));
      return page;
    };
    return o;
  }
};

TEST(RangeStream, ADownloadStreamsItsProgressThenItsResult) {
  StreamHarness h;
  const auto chunks = range_stream_drain(download_candles_stream(h.store, "bybit", "BTCUSDT", "1H", 1, h.options()));
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks.front().rfind("data: {\"type\":\"progress\",\"fetched\":", 0), 0u);
  EXPECT_EQ(chunks[chunks.size() - 2], "data: {\"type\":\"progress\",\"fetched\":24,\"total\":24}\n\n");
  const Json done = parse_json(chunks.back().substr(6));
  EXPECT_EQ(done["type"], "done");
  EXPECT_EQ(done["result"]["fetched"], 24);
  EXPECT_EQ(h.store->get_coverage("bybit", "BTCUSDT", "1H").count, 24u);

  // A fill of a missing dataset ends in the error event with the refusal's text.
  const auto failed = range_stream_drain(fill_candles_stream(h.store, "bybit", "ETHUSDT", "1H", h.options()));
  EXPECT_EQ(failed, (std::vector<std::string>{
                        "data: {\"type\":\"error\",\"error\":\"No existing data to fill. Use Download first.\"}\n\n"}));
}

TEST(RangeStream, ClosingTheStreamKeepsThePageInFlight) {
  StreamHarness h;
  RangeStreamReached asked_page_two, cancel_set;
  bool saw_cancel = false;
  std::vector<std::string> logged;
  // The client goes away while the second page is on its way, and that page
  // comes back only once the close has set the download's cancel flag.
  const auto options = h.options([&](int call) {
    if (call != 2) return;
    asked_page_two.open();
    saw_cancel = cancel_set.wait();
  });
  const StreamCancelWatch watch([&] { cancel_set.open(); });
  bool saw_page_two = false;
  const auto chunks = range_stream_drain(download_candles_stream(h.store, "bybit", "BTCUSDT", "1H", 1, options), 1,
                                         [&] { saw_page_two = asked_page_two.wait(); }, &logged);
  ASSERT_TRUE(saw_page_two) << "the download never asked for the second page";
  EXPECT_TRUE(saw_cancel) << "the close never set the download's cancel flag";
  EXPECT_EQ(chunks, (std::vector<std::string>{"data: {\"type\":\"progress\",\"fetched\":6,\"total\":24}\n\n"}));
  EXPECT_EQ(h.calls.load(), 2);
  EXPECT_EQ(h.store->get_coverage("bybit", "BTCUSDT", "1H").count, 12u);  // both pages
  EXPECT_TRUE(logged.empty());  // a cancellation is expected, not logged
}

}  // namespace
}  // namespace vexlo::market::download
