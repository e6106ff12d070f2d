#pragma once
// Frame parsers of the venues' public candle streams, and the keep-alive each
// connection needs. A parser turns one pushed frame into rows for the market's
// row validation: {time, open, high, low, close, volume[, providerFinal]}. Frames
// of another channel, market or interval, acknowledgements and pongs give no
// rows; a matching frame with a malformed row fails as a whole.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace vexlo::market::live {

inline constexpr std::chrono::seconds DEFAULT_PING_INTERVAL{20};

// BloFin, OKX and Bitget futures: rows only when the frame's "arg" equals `arg`
// exactly. `confirm_at_8`: BloFin and OKX carry the venue's confirmation at index 8.
Json parse_arg_frame(const Json& frame, const Json& arg, bool confirm_at_8);
// Bybit futures: rows of the frame whose "topic" equals `topic`.
Json parse_bybit_frame(const Json& frame, const std::string& topic);
// Hyperliquid futures: one row when channel, coin and interval match exactly.
Json parse_hyperliquid_frame(const Json& frame, const std::string& coin, const std::string& interval);
// BloFin spot: `arg` is {channel, instId, instType "SPOT"}.
Json parse_blofin_spot_frame(const Json& frame, const Json& arg);

// The native spot streams give raw venue entries; `SpotRowBuilder` is the spot
// candle-row builder (time rules, finite non-negative numbers, its own errors).
class SpotRowBuilder {
 public:
  virtual ~SpotRowBuilder() = default;
  // From the venue's time and the five texts or numbers: {time, open, high, low, close, volume};
  // `venue` names the venue in the builder's error codes.
  virtual Json row(std::string_view venue, const Json& time, const Json& open, const Json& high, const Json& low,
                   const Json& close, const Json& volume) const = 0;
};
Json parse_bybit_spot_frame(const Json& frame, const std::string& topic, const SpotRowBuilder& rows);
Json parse_bitget_spot_frame(const Json& frame, const std::string& channel, const std::string& wire,
                             const SpotRowBuilder& rows);
Json parse_okx_spot_frame(const Json& frame, const std::string& channel, const std::string& wire,
                          const SpotRowBuilder& rows);
Json parse_hyperliquid_spot_frame(const Json& frame, const std::string& wire, const std::string& interval,
                                  const SpotRowBuilder& rows);

// Spot stream codes of the native streams; "spot_stream_bar_unsupported" or the
// venue's own bar error outside the six spot bars.
std::int64_t spot_bar_ms(const std::string& bar);
std::string bybit_spot_interval(const std::string& bar);
std::string bitget_spot_channel(const std::string& bar);
std::string okx_spot_channel(const std::string& bar);
std::string hyperliquid_spot_interval(const std::string& bar);
// The Bybit spot endpoint from the configured public URL: its last segment
// (linear, inverse or spot) becomes "spot"; "spot_bybit_ws_origin_invalid" otherwise.
std::string bybit_spot_url(std::string public_url);

// What a connection sends to stay alive.
struct KeepAlive {
  enum class Kind { Text, Json };
  Kind kind = Kind::Text;
  std::string text;  // the frame: "ping" or compact JSON
  std::chrono::seconds period = DEFAULT_PING_INTERVAL;
};
// The keep-alive of a venue and kind at `unix_seconds` (Bitunix stamps it).
// `trading_type` is "futures" or "spot".
KeepAlive keep_alive(const std::string& exchange, const std::string& trading_type, std::int64_t unix_seconds);

}  // namespace vexlo::market::live
