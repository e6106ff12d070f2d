#pragma once
// Futures candle pages from the six venues' public REST interfaces. Each venue has
// a request builder, a pure reply mapper (table-tested on recorded replies) and a
// thin coroutine that sends one request through a PublicReader. Rows come back
// oldest first, not yet validated into canonical records; malformed rows are
// skipped, except that a broken Bitunix envelope fails the call.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json.h"
#include "market/candle.h"
#include "market/net/public_reader.h"

namespace vexlo::market::venues {

class OkxHistoryDepth;

inline constexpr std::string_view BYBIT_CATEGORY = "linear";
inline constexpr std::string_view BITGET_PRODUCT_TYPE = "usdt-futures";
inline constexpr std::string_view BITUNIX_KLINE_TYPE = "LAST_PRICE";
// At most one request per adapter call, and none once this many seconds passed.
inline constexpr int MAX_PAGINATED_BATCHES = 1;
inline constexpr int MAX_PAGINATED_SECONDS = 12;
inline constexpr std::int64_t BYBIT_PAGE_MAX = 1000;
inline constexpr std::int64_t BITGET_PAGE_MAX = 1000;
inline constexpr std::int64_t BITUNIX_PAGE_MAX = 200;
inline constexpr std::int64_t OKX_PAGE_MAX = 300;  // the recent endpoint's page

// Venue codes of a bar; a code the venue cannot express is an InvalidInputError
// (HTTP 400) "Unsupported bar for <Venue>".
std::string bybit_interval_from_bar(std::string_view bar);
std::string bitunix_rest_interval_from_bar(std::string_view bar);
std::string okx_interval_from_bar(std::string_view bar);
std::string hyperliquid_interval_from_bar(std::string_view bar);

// A number or numeric text truncated to whole milliseconds; values below 1e12 are
// seconds. Nothing for anything unreadable.
std::optional<std::int64_t> coerce_ts_ms(const Json& value);
// The text before the last "-USDC" (BTC-USDC gives BTC), else the whole id.
std::string hyperliquid_coin_from_inst_id(std::string_view inst_id);
std::string bitget_product_type_for_symbol(std::string_view symbol);

// A row whose time was read; `candle` is empty when its numbers were not. The
// paged venues count such a time as taken.
struct TimedRow {
  std::int64_t time = 0;
  std::optional<Candle> candle;
};

// Request builders.
net::PublicRequest blofin_candles_request(const std::string& inst_id, const std::string& bar, std::int64_t limit,
                                          const std::optional<std::string>& after,
                                          const std::optional<std::string>& before);
net::PublicRequest bybit_candles_request(const std::string& symbol, const std::string& interval, std::int64_t size,
                                         std::optional<std::int64_t> end_ms, std::optional<std::int64_t> start_ms);
net::PublicRequest bitget_candles_request(const std::string& symbol, const std::string& bar, std::int64_t size,
                                          std::optional<std::int64_t> end_ms, std::optional<std::int64_t> start_ms);
net::PublicRequest bitunix_candles_request(const std::string& symbol, const std::string& interval, std::int64_t size,
                                           std::optional<std::int64_t> end_ms, std::optional<std::int64_t> start_ms);
// OKX's requests: okx_page_request (okx_pages.h).

// The Hyperliquid window: both ends included, in milliseconds.
struct HyperliquidWindow {
  std::string coin;
  std::string interval;
  std::int64_t start = 0;
  std::int64_t end = 0;
};
// Nothing when no request is to be sent (an empty coin, or end < start).
std::optional<HyperliquidWindow> hyperliquid_window(const std::string& inst_id, const std::string& bar,
                                                    std::int64_t limit, const std::optional<std::string>& after,
                                                    const std::optional<std::string>& before, std::int64_t now_ms);
net::PublicRequest hyperliquid_candles_request(const HyperliquidWindow& window);

// Reply mappers. Each throws InvalidInputError for a body that is not JSON.
std::vector<Candle> map_blofin_candles(std::string_view body);  // also for a non-object answer
std::vector<TimedRow> map_bybit_candles(std::string_view body);
std::vector<TimedRow> map_bitget_candles(std::string_view body);
// Times floored to the bar; rows canonicalised; "Bitunix history response was
// unavailable or invalid" for an envelope without code "0" and a data list.
std::vector<TimedRow> map_bitunix_candles(std::string_view body, std::int64_t bar_ms);
std::vector<TimedRow> map_okx_candles(std::string_view body);
std::vector<Candle> map_hyperliquid_candles(std::string_view body, std::int64_t start, std::int64_t end);

// The adapters. `after` cursors are the newest end of the wanted page, `before`
// the exclusive lower bound. `now_ms` defaults to the wall clock.
boost::asio::awaitable<std::vector<Candle>> fetch_blofin_candles_rest(net::PublicReader& reader, std::string origin,
                                                                      std::string inst_id, std::string bar,
                                                                      std::int64_t limit,
                                                                      std::optional<std::string> after,
                                                                      std::optional<std::string> before);
boost::asio::awaitable<std::vector<Candle>> fetch_bybit_candles_rest(net::PublicReader& reader, std::string origin,
                                                                     std::string symbol, std::string interval,
                                                                     std::string bar, std::int64_t limit,
                                                                     std::optional<std::int64_t> after_ms,
                                                                     std::optional<std::int64_t> before_ms);
boost::asio::awaitable<std::vector<Candle>> fetch_bitget_candles_rest(net::PublicReader& reader, std::string origin,
                                                                      std::string symbol, std::string bar,
                                                                      std::int64_t limit,
                                                                      std::optional<std::int64_t> after_ms,
                                                                      std::optional<std::int64_t> before_ms);
boost::asio::awaitable<std::vector<Candle>> fetch_bitunix_candles_rest(
    net::PublicReader& reader, std::string origin, std::string symbol, std::string interval, std::string bar,
    std::int64_t limit, std::optional<std::int64_t> after_ms, std::optional<std::int64_t> before_ms,
    std::optional<std::int64_t> now_ms = std::nullopt);
// A backward page past the recent window comes from the history endpoint
// (okx_pages.h); `depth`, when given, carries that across calls.
boost::asio::awaitable<std::vector<Candle>> fetch_okx_candles_rest(net::PublicReader& reader, std::string origin,
                                                                   std::string inst_id, std::string bar,
                                                                   std::int64_t limit,
                                                                   std::optional<std::string> after,
                                                                   std::optional<std::string> before,
                                                                   OkxHistoryDepth* depth = nullptr);
boost::asio::awaitable<std::vector<Candle>> fetch_hyperliquid_candles_rest(
    net::PublicReader& reader, std::string origin, std::string inst_id, std::string bar, std::int64_t limit,
    std::optional<std::string> after, std::optional<std::string> before,
    std::optional<std::int64_t> now_ms = std::nullopt);

}  // namespace vexlo::market::venues
