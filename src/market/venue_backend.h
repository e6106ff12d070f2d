#pragma once
// The public market facade's backend over the venue modules: every request goes
// through the one process-wide public transport, to the origins of one
// PublicOrigins record (which also gives the transport its allow-list).
#include <memory>

#include "market/market_facade.h"
#include "market/net/public_transport.h"
#include "market/venues/futures_instruments.h"
#include "market/venues/okx_pages.h"
#include "market/venues/origins.h"
#include "market/venues/spot_catalog.h"

namespace vexlo::market {

// The transport configuration that admits exactly the origins of `origins`.
net::PublicTransportConfig public_transport_config(const venues::PublicOrigins& origins,
                                                   net::HttpClientOptions client = {});

class VenueMarketBackend final : public PublicMarketBackend {
 public:
  // `transport` must admit every origin of `origins` and outlive the backend.
  // `warn` receives the discoveries' warning lines (absent: standard error).
  explicit VenueMarketBackend(net::PublicTransport& transport, venues::PublicOrigins origins = {},
                              venues::WarningSink warn = {});
  ~VenueMarketBackend() override;

  // The spot module's one state (catalogue cache, refreshes), for the spot
  // stream look-ups and the symbol menu.
  venues::SpotMarketData& spot_market_data() noexcept { return spot_; }

  const venues::PublicOrigins& origins() const override { return origins_; }
  boost::asio::awaitable<std::vector<std::string>> fetch_futures_instruments(
      std::string exchange, venues::InstrumentDiscoveryConfig config) override;
  boost::asio::awaitable<venues::SpotCatalog> get_spot_catalog(std::string exchange) override;
  Rows fetch_blofin_candles_rest(std::string inst_id, std::string bar, std::int64_t limit,
                                 std::optional<std::string> after, std::optional<std::string> before) override;
  Rows fetch_okx_candles_rest(std::string inst_id, std::string bar, std::int64_t limit,
                              std::optional<std::string> after, std::optional<std::string> before) override;
  Rows fetch_hyperliquid_candles_rest(std::string inst_id, std::string bar, std::int64_t limit,
                                      std::optional<std::string> after, std::optional<std::string> before) override;
  Rows fetch_bybit_candles_rest(std::string symbol, std::string interval, std::string bar, std::int64_t limit,
                                std::optional<std::int64_t> after_ms, std::optional<std::int64_t> before_ms) override;
  Rows fetch_bitget_candles_rest(std::string symbol, std::string bar, std::int64_t limit,
                                 std::optional<std::int64_t> after_ms, std::optional<std::int64_t> before_ms) override;
  Rows fetch_bitunix_candles_rest(std::string symbol, std::string interval, std::string bar, std::int64_t limit,
                                  std::optional<std::int64_t> after_ms,
                                  std::optional<std::int64_t> before_ms) override;
  Rows fetch_spot_candles(std::string exchange, std::string symbol, std::string bar, std::int64_t limit,
                          std::optional<std::int64_t> after_ms, std::optional<std::int64_t> before_ms) override;
  boost::asio::awaitable<void> close_spot_market_data() override;

 private:
  venues::PublicOrigins origins_;
  net::TransportReader reader_;
  venues::SpotMarketData spot_;
  venues::WarningSink warn_;
  venues::OkxHistoryDepth okx_depth_;  // the futures pages'; the spot ones keep theirs in spot_
};

}  // namespace vexlo::market
