#pragma once
// The live streams' venue side as the server runs it: the venues' public
// WebSocket origins, the stream services over the real venue modules, and one
// public market side (transport, facade, stream services) that the catalogue,
// the market resolution, the history pages and the live feeds share.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "market/live/live_catalog.h"
#include "market/live/stream_endpoints.h"
#include "market/venues/origins.h"

namespace vexlo::market {
class PublicMarkets;
class VenueMarketBackend;
namespace net {
class PacingClock;
class PublicTransport;
}
}  // namespace vexlo::market

namespace vexlo::market::live {

// The Bitunix spot push endpoint's path and query on its host.
inline constexpr std::string_view BITUNIX_SPOT_PUSH_TARGET = "/ws-tide-batch/?from=trad&compress=2&transfer=pb";

// The venues' public WebSocket origins ("wss://host[:port]") and native spot endpoints.
StreamOrigins default_stream_origins();
// The host of the Bitunix spot push endpoint ("wss://host[:port]").
std::string default_bitunix_spot_push_origin();

class VenueStreamServices final : public StreamServices {
 public:
  // `spot` (the facade backend's spot state) outlives the services; `wall_ms`
  // defaults to the system clock.
  VenueStreamServices(venues::SpotMarketData& spot, std::string bitunix_spot_push_origin,
                      std::function<std::int64_t()> wall_ms = {});
  ~VenueStreamServices() override;

  std::string bybit_interval(const std::string& bar) const override;
  std::string okx_bar(const std::string& bar) const override;
  std::string hyperliquid_interval(const std::string& bar) const override;
  std::string hyperliquid_coin(const std::string& symbol) const override;
  std::string bitget_product_type(const std::string& symbol) const override;
  Json validate_rows(const Market& market, const Json& rows, std::int64_t now_ms) const override;
  const SpotRowBuilder& spot_rows() const override;
  boost::asio::awaitable<venues::SpotInstrument> require_spot_instrument(std::string exchange,
                                                                         std::string symbol) override;
  PushDecoder bitunix_futures_decoder(const Market& market) override;
  PushDecoder bitunix_spot_decoder(const Market& market) override;
  std::int64_t wall_ms() const override;

 private:
  struct Rows;
  venues::SpotMarketData& spot_;
  std::string bitunix_spot_push_origin_;
  std::function<std::int64_t()> wall_ms_;
  std::unique_ptr<Rows> rows_;
};

struct PublicMarketSideOptions {
  venues::PublicOrigins origins;
  StreamOrigins streams = default_stream_origins();
  std::string bitunix_spot_push_origin = default_bitunix_spot_push_origin();
  // Replaces the system trust store for both REST and WebSocket (tests only).
  std::optional<std::string> trust_root_file;
  // The pacing and catalogue clock; default: the steady clock (tests: virtual time).
  std::shared_ptr<net::PacingClock> clock;
};

// One public market side of a server: the process's public transport, the
// venue backend, the facade and the stream services. The process's other
// transport readers (the download side's OKX reads, the runners' native
// preparation) pace through its transport too, so that one gate, pacing clock
// and 429 hold serve each origin. The live feeds' services refer to it, so it outlives the
// feeds.
class PublicMarketSide {
 public:
  explicit PublicMarketSide(PublicMarketSideOptions options = {});
  ~PublicMarketSide();
  PublicMarketSide(const PublicMarketSide&) = delete;
  PublicMarketSide& operator=(const PublicMarketSide&) = delete;

  const PublicMarketSideOptions& options() const noexcept { return options_; }
  PublicMarkets& markets() noexcept;
  // The process's public transport, for readers beside the facade.
  const std::shared_ptr<net::PublicTransport>& transport() const noexcept { return transport_; }
  // Pages through the facade, stream specifications over the venue modules,
  // connections through the verified WebSocket client.
  BrokerServices broker_services();

 private:
  PublicMarketSideOptions options_;
  std::shared_ptr<net::PublicTransport> transport_;
  std::unique_ptr<VenueMarketBackend> backend_;
  std::unique_ptr<PublicMarkets> markets_;
  std::unique_ptr<VenueStreamServices> streams_;
};

}  // namespace vexlo::market::live
