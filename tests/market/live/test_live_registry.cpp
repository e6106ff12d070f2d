// The registry's brokers live as long as any operation that waits on them:
// a release may arrive while a subscription sweeps the same idle broker away,
// or while the registry stops at shutdown.
#include <gtest/gtest.h>

#include "live/broker_harness.h"

namespace vexlo::market::live {
namespace {
using namespace testing;

TEST(MarketFeeds, AReleaseRacingTheRemovalOfItsBrokerFinishesOnALiveBroker) {
  for (const bool shutdown : {false, true}) {
    SCOPED_TRACE(shutdown);
    Harness h;
    const std::string lease = h.subscribe(BYBIT);
    h.connection();  // the feed waits for a frame
    h.clock->advance(std::chrono::seconds(16));  // the polled lease is gone at the broker
    // The first operation stops the broker and waits for its feed; the release
    // then waits on the same broker.
    auto first = shutdown ? asio::co_spawn(h.io, h.feeds->stop(), asio::use_future)
                          : asio::co_spawn(h.io,
                                           [&]() -> asio::awaitable<void> {
                                             co_await h.feeds->subscribe(BITGET);
                                           },
                                           asio::use_future);
    auto release = asio::co_spawn(h.io, h.feeds->release(lease), asio::use_future);
    ASSERT_TRUE(h.pump([&] {
      return first.wait_for(milliseconds(0)) == std::future_status::ready &&
             release.wait_for(milliseconds(0)) == std::future_status::ready;
    }));
    first.get();
    release.get();
    EXPECT_EQ(h.feeds->broker_of(BYBIT), nullptr);
    EXPECT_EQ(h.feeds->broker_count(), shutdown ? 0u : 1u);
  }
}

}  // namespace
}  // namespace vexlo::market::live
