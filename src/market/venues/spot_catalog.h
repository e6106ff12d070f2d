#pragma once
// The spot side of public market data: every spot path, category and product
// filter lives here, so a spot request never reaches a futures endpoint. Errors
// are machine-readable codes ("spot_<venue>_<fault>"); instrument discovery per
// venue is a pure reply mapper; the catalogue cache is shared by every event loop
// and keeps an expired catalogue as the fallback when a refresh fails.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/errors.h"
#include "common/json.h"
#include "market/net/public_reader.h"
#include "market/venues/origins.h"

namespace vexlo::market::venues {

// A spot answer that is unavailable or breaks the venue's public contract; the
// message is a stable code such as "spot_exchange_unsupported".
class SpotMarketDataError : public RuntimeFailure {
 public:
  using RuntimeFailure::RuntimeFailure;
};
class SpotSymbolNotFound : public SpotMarketDataError {
 public:
  using SpotMarketDataError::SpotMarketDataError;
};

// Throws the SpotMarketDataError "spot_<venue>_<fault>".
[[noreturn]] void fail_spot(std::string_view venue, std::string_view fault);

inline constexpr double SPOT_CATALOG_TTL_S = 300.0;
inline constexpr int SPOT_MAX_PAGES = 10;

struct SpotMarketDataConfig {
  std::string blofin_rest_url = PublicOrigins{}.blofin;
  std::string bybit_rest_url = PublicOrigins{}.bybit;
  std::string bitget_rest_url = PublicOrigins{}.bitget;
  std::string bitunix_rest_url = PublicOrigins{}.bitunix_spot;  // the spot origin
  std::string okx_rest_url = PublicOrigins{}.okx;
  std::string hyperliquid_rest_url = PublicOrigins{}.hyperliquid;
};

// The spot origins of `origins` (the Bitunix spot one for Bitunix).
SpotMarketDataConfig spot_market_data_config(const PublicOrigins& origins);

struct SpotInstrument {
  std::string symbol;       // canonical spot symbol
  std::string base;         // upper-case letters and digits
  std::string quote;
  std::string wire_symbol;  // as the venue's candle and stream interfaces expect it
  std::optional<std::string> price_step;  // decimal text; Bitunix only

  bool operator==(const SpotInstrument&) const = default;
};
using SpotCatalog = std::vector<SpotInstrument>;

// "spot" or "futures"; null (absent or an unfilled parameter) gives "futures";
// anything else fails with "trading_type_invalid".
std::string parse_chart_trading_type(const Json& value);

// The canonical spot symbol of a venue: "spot_exchange_unsupported",
// "spot_symbol_invalid".
std::string normalize_spot_symbol(std::string_view exchange, std::string_view value);

// The venue's success check: `code` as text must equal `code`; returns `data`.
Json provider_data(const Json& payload, std::string_view venue, std::string_view code);

// Discovery reply mappers, in the venue's order, before the uniqueness step.
SpotCatalog map_blofin_spot_instruments(const Json& payload);
struct BybitSpotPage {
  SpotCatalog rows;
  std::string next_cursor;  // empty: the last page
};
BybitSpotPage map_bybit_spot_instruments(const Json& payload);
SpotCatalog map_bitget_spot_instruments(const Json& payload);
SpotCatalog map_bitunix_spot_instruments(const Json& payload);
SpotCatalog map_okx_spot_instruments(const Json& payload);
SpotCatalog map_hyperliquid_spot_instruments(const Json& payload);
// Normalised symbols, each once ("spot_<venue>_instrument_duplicate").
SpotCatalog unique_instruments(std::string_view venue, SpotCatalog rows);

// The exchange and symbol menu from the six catalogues in venue order; a missing
// one is listed unavailable.
Json spot_symbols_config(const std::array<std::optional<SpotCatalog>, 6>& catalogs);
// Compact JSON, every character outside ASCII escaped.
std::string spot_symbols_config_bytes(const Json& config);

// The spot module's state: configuration, catalogue cache and per-loop refreshes.
// One object serves every event loop of the process.
class OkxHistoryDepth;

class SpotMarketData {
 public:
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
  using WallClockMs = std::function<std::int64_t()>;

  explicit SpotMarketData(net::PublicReader& reader, SpotMarketDataConfig config = {}, MonotonicClock monotonic = {},
                          WallClockMs wall_ms = {});
  ~SpotMarketData();
  SpotMarketData(const SpotMarketData&) = delete;
  SpotMarketData& operator=(const SpotMarketData&) = delete;

  // Allowed only before any loop has sent a request (RuntimeFailure "Spot
  // market-data clients already started").
  void configure(SpotMarketDataConfig config);

  boost::asio::awaitable<SpotCatalog> get_spot_catalog(std::string exchange);
  // SpotSymbolNotFound "spot_<exchange>_symbol_not_found" unless exactly one matches.
  boost::asio::awaitable<SpotInstrument> require_spot_instrument(std::string exchange, std::string symbol);
  boost::asio::awaitable<Json> get_spot_symbols_config();
  boost::asio::awaitable<std::string> get_spot_symbols_config_bytes();
  // Cancels and waits for the calling loop's refreshes and forgets its clients;
  // the cache stays.
  boost::asio::awaitable<void> close();

  // One request to the venue's spot origin, decoded ("spot_<venue>_origin_unavailable",
  // "spot_<venue>_response_not_json"); transport failures pass through.
  boost::asio::awaitable<Json> request_json(std::string venue, net::PublicRequest request);
  std::int64_t now_ms() const;
  // Where OKX's recent candle endpoint ran out, kept across calls (okx_pages.h).
  OkxHistoryDepth& okx_history_depth();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vexlo::market::venues
