/*
 * Runs the venue fetchers through the real HTTP client against a loopback TLS stub, then checks
 * both the candles returned and the requests the stub received. The fixture points every venue
 * origin at one stub and records back-off waits instead of sleeping them. Stub replies are chosen
 * by request index, so each test scripts a page, a retry or a failure in order.
 */
#include "market/download/venue_http.h"

#include <gtest/gtest.h>

#include "net/tls_stub.h"

namespace vexlo::market::download {
namespace {

net::testing::StubReply reply(int status, std::string body) {
  net::testing::StubReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

using net::testing::TempDir;
using net::testing::TestAuthority;
using net::testing::TlsStub;
using net::testing::StubReply;
using net::testing::StubRequest;

constexpr std::int64_t VENUE_HTTP_MINUTE = 60'000;
constexpr std::int64_t CURSOR = 1'700'000'000'000;

class VenueHttp : public ::testing::Test {
 protected:
  // Declaration order matters: the initializers of trust_root and identity use dir and authority,
  // which must be constructed first.
  TempDir dir;
  TestAuthority authority{"download-authority"};
  std::string trust_root = authority.write_certificate(dir.path());
  net::testing::Pem identity = authority.issue("DNS:localhost,IP:127.0.0.1");
  std::vector<double> sleeps;

  VenueFetchers fetchers(const std::string& origin) {
    VenueIo io = venue_http_io({REQUEST_TIMEOUT_SECONDS, trust_root});
    // The lambda captures the fixture, so the fetchers must not outlive it.
    io.sleep = [this](double s) { sleeps.push_back(s); };
    VenueCandleServices services;
    services.canonical_candle = [](const Json& row) { return row; };
    services.bitunix_rest_coin_volume = [](const Json&) { return 1.0; };
    return VenueFetchers({origin, origin, origin, origin, origin}, io, services, {});
  }
};

TEST_F(VenueHttp, ReplaysARecordedPageOverLoopbackTls) {
  // The rows are newest first, but the fetch returns them oldest first: candles[0] is the second
  // row here. The newest row's time equals the cursor and is kept, so the cursor is inclusive.
  const std::string page =
      R"({"retCode":0,"result":{"category":"linear","symbol":"BTCUSDT","list":[)"
      R"(["1700000000000","37000.5","37010","36990.1","37005.2","12.5","462000"],)"
      R"(["1699999940000","36998","37001","36995","37000.5","8.25","305000"]]}})";
  // Two rows against a limit of 200 do not end the paging; the empty second page does.
  TlsStub stub(identity, [&](const StubRequest& r, int index) {
    return index == 0 ? reply(200, page) : reply(200, R"({"result":{"list":[]}})");
    (void)r;
  });
  const auto candles = fetchers(stub.origin()).fetch("bybit", "BTC/USDT", "1m", 200, CURSOR);
  ASSERT_EQ(candles.size(), 2u);
  EXPECT_EQ(candles[0]["time"], CURSOR - VENUE_HTTP_MINUTE);
  EXPECT_EQ(candles[1]["close"], 37005.2);
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The symbol reaches the venue only as an encoded query value.
  EXPECT_EQ(requests[0].target, "/v5/market/kline?category=linear&symbol=BTC%2FUSDT&interval=1&limit=200&end=" +
                                    std::to_string(CURSOR));
  // The next page ends one millisecond before the oldest row received, 1699999939999, so that row
  // is not fetched twice. The check relies on the end time being the last query parameter.
  EXPECT_EQ(requests[1].target.substr(requests[1].target.rfind('=') + 1), std::to_string(CURSOR - VENUE_HTTP_MINUTE - 1));
}

TEST_F(VenueHttp, RetryAfterOfA429ReachesTheWaitCapped) {
  TlsStub stub(identity, [](const StubRequest&, int index) {
    if (index == 0) {
      StubReply busy = reply(429, R"({"msg":"slow down"})");
      busy.headers = {{"Retry-After", "120"}};
      return busy;
    }
    return reply(200, R"({"retCode":0,"result":{"list":[]}})");
  });
  EXPECT_TRUE(fetchers(stub.origin()).fetch("bybit", "BTCUSDT", "1m", 200, CURSOR).empty());
  EXPECT_EQ(stub.requests().size(), 2u);
  // 120 s asked, 30 s waited: the header came over the real client and was clamped.
  ASSERT_FALSE(sleeps.empty());
  EXPECT_EQ(sleeps.front(), MAX_RETRY_DELAY_SECONDS);
}

TEST_F(VenueHttp, StatusFailuresAreRetriedThenPassed) {
  TlsStub missing(identity, [](const StubRequest&, int) { return reply(404, R"({"msg":"not found"})"); });
  try {
    fetchers(missing.origin()).fetch("bitget", "BTCUSDT", "1m", 200, CURSOR);
    FAIL() << "a 404 was taken as a page";
  } catch (const VenueStatusError& e) {
    EXPECT_EQ(e.status(), 404);
  }
  // Three attempts have only two waits between them, 1 s and 2 s.
  EXPECT_EQ(missing.requests().size(), 3u);
  EXPECT_EQ(sleeps, (std::vector<double>{1, 2}));

  // An error code inside a 200 reply fails at once, after a single request.
  TlsStub rejecting(identity, [](const StubRequest&, int) { return reply(200, R"({"code":10001,"msg":"x"})"); });
  EXPECT_THROW(fetchers(rejecting.origin()).fetch("bitunix", "BTCUSDT", "1m", 200, CURSOR), RuntimeFailure);
  EXPECT_EQ(rejecting.requests().size(), 1u);

  // A server whose certificate the client does not trust is a transport failure, retried.
  TestAuthority stranger("stranger");
  // The names match those in the fixture's certificate, so only the issuer differs.
  TlsStub untrusted(stranger.issue("DNS:localhost,IP:127.0.0.1"), [](const StubRequest&, int) { return StubReply{}; });
  // Without this, the waits of the 404 case would precede the new ones.
  sleeps.clear();
  EXPECT_THROW(fetchers(untrusted.origin()).fetch("bybit", "BTCUSDT", "1m", 200, CURSOR), VenueTransportError);
  EXPECT_EQ(sleeps, (std::vector<double>{1, 2}));
}

}  // namespace
}  // namespace vexlo::market::download
