/*
 * Turns a bar, a cursor range and a row limit into public REST requests to six futures venues, and
 * turns the JSON replies into candles sorted oldest first. A fetch coroutine builds the request,
 * awaits the reader and hands the body to the venue's mapper. Bybit, Bitget, Bitunix and OKX go
 * through run_pages, which drops repeated times and works out the next cursor, while BloFin and
 * Hyperliquid send a single request directly. The results pass through finish, which sorts and,
 * where asked, applies the lower bound and the limit. Nothing is kept between calls here, except
 * what the caller's OKX depth object may carry.
 */
#include "market/venues/futures_candles.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <unordered_set>

#include "common/errors.h"
#include "common/numbers.h"
#include "common/text.h"
#include "market/bitunix_bounds.h"
#include "market/public_markets.h"
#include "market/venues/okx_pages.h"
#include "market/venues/reply_reading.h"

namespace vexlo::market::venues {
namespace {

using boost::asio::awaitable;

// As milliseconds 1e12 falls in September 2001, so later millisecond times lie above it, while
// present-day times in seconds (about 1.7e9) lie far below. That gap is what lets coerce_ts_ms
// tell the two units apart.
constexpr std::int64_t SECONDS_CUTOFF_MS = 1'000'000'000'000;
constexpr const char* BITUNIX_INVALID = "Bitunix history response was unavailable or invalid";

// Compared with the code after conversion, so hours and days are lower case here, unlike in the
// incoming bar.
constexpr std::array<std::string_view, 14> HYPERLIQUID_INTERVALS = {
    "1m", "3m", "5m", "15m", "30m", "1h", "2h", "4h", "8h", "12h", "1d", "3d", "1w", "1M"};
// Bars sent to OKX unchanged. The daily bar is missing because okx_interval_from_bar renames it.
constexpr std::array<std::string_view, 10> OKX_SAME_BARS = {"1m", "3m", "5m", "15m", "30m",
                                                            "1H", "2H", "4H", "6H", "12H"};

// A bar code split into its digits and its unit; nothing when malformed.
struct BarParts {
  std::string digits;
  char unit = 0;
};
// "15m" gives digits "15" and unit 'm'. The unit is case sensitive, so "1h" and "1M" give nothing.
// The size check guarantees at least one digit, and the digits stay text so that callers can pass
// them on or parse them as they need.
std::optional<BarParts> split_bar(std::string_view bar) {
  if (bar.size() < 2) return std::nullopt;
  const char unit = bar.back();
  if (unit != 'm' && unit != 'H' && unit != 'D') return std::nullopt;
  const auto digits = bar.substr(0, bar.size() - 1);
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return BarParts{std::string(digits), unit};
}

std::optional<std::int64_t> whole(const std::string& digits) { return parse_python_int(digits); }

// Array rows [time, open, high, low, close, volume, ...] of a list.
std::vector<TimedRow> array_rows(const Json& rows, bool zero_empty_volume) {
  // A row without a readable time is dropped, but one with a time and a bad number is kept with an
  // empty candle, so that run_pages can still mark its time as taken.
  std::vector<TimedRow> out;
  if (!rows.is_array()) return out;
  for (const auto& row : rows) {
    // The six-element minimum makes the fixed indexes below valid; further columns are ignored.
    if (!row.is_array() || row.size() < 6) continue;
    const auto time = coerce_ts_ms(row[0]);
    if (!time) continue;
    TimedRow entry{*time, std::nullopt};
    // v[0] to v[3] are open, high, low and close from row[1] to row[4], and v[4] is the volume
    // from row[5].
    std::array<std::optional<double>, 5> v;
    for (std::size_t i = 0; i < 5; ++i) v[i] = read_double(row[i + 1]);
    // Applies to an empty text alone. A volume that is null or otherwise unreadable still leaves
    // the candle empty.
    if (zero_empty_volume && !v[4] && row[5].is_string() && row[5].get_ref<const std::string&>().empty()) {
      v[4] = 0.0;
    }
    if (v[0] && v[1] && v[2] && v[3] && v[4]) {
      entry.candle = Candle{*time, *v[0], *v[1], *v[2], *v[3], *v[4], std::nullopt, std::nullopt};
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// The rows of a non-empty list found at `data`, or none.
const Json* nonempty_list(const Json* list) {
  // Accepts null, so the result of a member lookup can be passed straight in.
  return list != nullptr && list->is_array() && !list->empty() ? list : nullptr;
}

// Sort oldest first and keep the newest `limit`.
std::vector<Candle> finish(std::vector<Candle> rows, std::int64_t limit, std::optional<std::int64_t> drop_through) {
  // The bound is exclusive: a candle exactly at drop_through goes too. It must go before the trim
  // below, or rows outside the range would use up the limit.
  if (drop_through) {
    std::erase_if(rows, [&](const Candle& c) { return c.time <= *drop_through; });
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Candle& a, const Candle& b) { return a.time < b.time; });
  // A negative limit counts as 0 and empties the result. With 5 rows and a limit of 3, the first
  // two, which are the oldest after the sort, are erased.
  const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(0, limit));
  if (rows.size() > keep) rows.erase(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(keep));
  return rows;
}

// The page loop of Bybit, Bitget, Bitunix and OKX. `send` gets the cursor and the
// request size and returns the page's rows; `next` turns the page's oldest time
// into the next cursor, or ends the loop.
struct PageLoop {
  // Used in the timeout message.
  const char* venue;
  // The largest row count asked for in one request.
  std::int64_t page_max;
};

// The parameters are references that are read again after suspension, so the call has to be
// awaited in the same full expression that creates the temporaries, as the adapters do. The
// lambdas capture the adapters' own parameters, which live in the adapter's coroutine frame until
// the loop ends. Rows come back in arrival order, unsorted.
awaitable<std::vector<Candle>> run_pages(
    const PageLoop& loop, std::int64_t limit, std::optional<std::int64_t> cursor,
    const std::function<awaitable<std::vector<TimedRow>>(std::optional<std::int64_t>, std::int64_t)>& send,
    const std::function<std::optional<std::int64_t>(std::int64_t)>& next,
    const std::function<bool(std::int64_t)>& keep = {}) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<Candle> rows;
  std::unordered_set<std::int64_t> taken;
  for (int batch = 0; batch < MAX_PAGINATED_BATCHES; ++batch) {
    // A limit of 0 or less ends here before a request is sent.
    if (static_cast<std::int64_t>(rows.size()) >= limit) break;
    // Checked between requests, so it does not interrupt one that is already running. Rows
    // gathered so far are still returned.
    if (std::chrono::steady_clock::now() - started > std::chrono::seconds(MAX_PAGINATED_SECONDS)) {
      std::fprintf(stderr, "%s paginated candle fetch exceeded %ds timeout\n", loop.venue, MAX_PAGINATED_SECONDS);
      break;
    }
    // Asks for no more than is still missing: a limit of 1500 with a page_max of 1000 asks for
    // 1000 first, and a limit of 50 asks for 50.
    const std::int64_t size = std::min(loop.page_max, limit - static_cast<std::int64_t>(rows.size()));
    const auto page = co_await send(cursor, size);
    std::optional<std::int64_t> oldest;
    bool usable = false;
    for (const auto& entry : page) {
      // The time is marked before the candle is looked at, so the first row for a time decides: if
      // its numbers were unreadable, a later good row with the same time is skipped as well.
      if (!taken.insert(entry.time).second) continue;
      if (!entry.candle) continue;
      // Taken before the keep filter, so that `next` also sees times beyond the lower bound and
      // can end the loop there.
      oldest = oldest ? std::min(*oldest, entry.time) : entry.time;
      if (keep && !keep(entry.time)) continue;
      rows.push_back(*entry.candle);
      usable = true;
    }
    // A page that added no row ends the loop; otherwise a venue that repeats the same page would
    // be asked again with no progress.
    if (!usable || !oldest) break;
    const auto following = next(*oldest);
    if (!following) break;
    cursor = following;
  }
  co_return rows;
}

Json parse_body(std::string_view body) { return parse_json(body); }

}  // namespace

std::string bybit_interval_from_bar(std::string_view bar) {
  const auto parts = split_bar(bar);
  // Bybit minute codes are bare numbers: "15m" gives "15".
  if (parts && parts->unit == 'm') return parts->digits;
  if (parts && parts->unit == 'H') {
    const auto n = whole(parts->digits);
    // Hours become minutes, so "4H" gives "240". The check keeps the product within int64; a count
    // that is too large or unreadable falls through to the throw.
    if (n && *n <= INT64_MAX / 60) return decimal(*n * 60);
  }
  if (parts && parts->unit == 'D') return "D";
  throw InvalidInputError("Unsupported bar for Bybit");
}

std::string bitunix_rest_interval_from_bar(std::string_view bar) {
  const auto parts = split_bar(bar);
  if (!parts) throw InvalidInputError("Unsupported bar for Bitunix");
  // Minutes already have the venue's form. The other units change case, "4H" to "4h" and "1D" to
  // "1d". The count itself is not checked against a list.
  if (parts->unit == 'm') return std::string(bar);
  return parts->digits + (parts->unit == 'H' ? "h" : "d");
}

std::string okx_interval_from_bar(std::string_view bar) {
  // The match is exact, so a well-formed bar outside the list, such as "8H", reaches the throw.
  if (std::find(OKX_SAME_BARS.begin(), OKX_SAME_BARS.end(), bar) != OKX_SAME_BARS.end()) return std::string(bar);
  if (bar == "1D") return "1Dutc";
  throw InvalidInputError("Unsupported bar for OKX");
}

std::string hyperliquid_interval_from_bar(std::string_view bar) {
  const auto parts = split_bar(bar);
  if (parts) {
    const auto n = whole(parts->digits);
    if (n) {
      // The code is rebuilt from the parsed count and then looked up: "4H" becomes "4h" and
      // passes, while "60m" is refused because the list has "1h" but no "60m". No conversion
      // between units is tried.
      const std::string code = decimal(*n) + (parts->unit == 'm' ? "m" : parts->unit == 'H' ? "h" : "d");
      if (std::find(HYPERLIQUID_INTERVALS.begin(), HYPERLIQUID_INTERVALS.end(), code) !=
          HYPERLIQUID_INTERVALS.end()) {
        return code;
      }
    }
  }
  throw InvalidInputError("Unsupported bar for Hyperliquid");
}

std::optional<std::int64_t> coerce_ts_ms(const Json& value) {
  std::optional<std::int64_t> ms;
  // Signed integers are read exactly. Unsigned ones go through read_double with the fractions and
  // texts, which loses nothing at this scale because a double holds whole numbers up to 2^53
  // exactly.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    ms = value.get<std::int64_t>();
  } else if (const auto number = read_double(value)) {
    ms = checked_int64(*number);
  }
  if (!ms) return std::nullopt;
  if (*ms < SECONDS_CUTOFF_MS) {
    // 1700000000 becomes 1700000000000. A negative value also counts as seconds, and one too low
    // to multiply without overflow gives nothing.
    if (*ms > INT64_MAX / 1000 || *ms < INT64_MIN / 1000) return std::nullopt;
    *ms *= 1000;
  }
  return ms;
}

std::string hyperliquid_coin_from_inst_id(std::string_view inst_id) {
  // Whatever follows the match is cut as well, so "BTC-USDC-X" gives "BTC". An id that starts with
  // its last "-USDC" gives an empty coin, for which hyperliquid_window returns nothing.
  const auto at = inst_id.rfind("-USDC");
  return std::string(at == std::string_view::npos ? inst_id : inst_id.substr(0, at));
}

std::string bitget_product_type_for_symbol(std::string_view symbol) {
  // The trimmed upper-case copy serves to choose the type; bitget_candles_request sends the symbol
  // as it was given.
  const std::string s = ascii_upper(text::trim(symbol));
  const auto ends = [&](std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  };
  // The endings do not overlap: "BTCUSDT" does not end in "USD", so the order of the tests does
  // not matter. A symbol with none of them gets the default type.
  if (ends("USDT")) return "usdt-futures";
  if (ends("USDC")) return "usdc-futures";
  if (ends("USD")) return "coin-futures";
  return std::string(BITGET_PRODUCT_TYPE);
}

net::PublicRequest blofin_candles_request(const std::string& inst_id, const std::string& bar, std::int64_t limit,
                                          const std::optional<std::string>& after,
                                          const std::optional<std::string>& before) {
  net::PublicRequest request;
  request.path = "/api/v1/market/candles";
  request.query = {{"instId", inst_id}, {"bar", bar}, {"limit", decimal(limit)}};
  // The cursors go out as the caller's text, without a unit conversion. An empty text counts as
  // absent.
  if (after && !after->empty()) request.query.emplace_back("after", *after);
  if (before && !before->empty()) request.query.emplace_back("before", *before);
  return request;
}

net::PublicRequest bybit_candles_request(const std::string& symbol, const std::string& interval, std::int64_t size,
                                         std::optional<std::int64_t> end_ms, std::optional<std::int64_t> start_ms) {
  net::PublicRequest request;
  request.path = "/v5/market/kline";
  request.query = {{"category", std::string(BYBIT_CATEGORY)},
                   {"symbol", symbol},
                   {"interval", interval},
                   {"limit", decimal(size)}};
  // The end wins and the start is then left out, so a caller that has both must apply the lower
  // bound to the rows itself, as fetch_bybit_candles_rest does through finish.
  if (end_ms) {
    request.query.emplace_back("end", decimal(*end_ms));
  } else if (start_ms) {
    request.query.emplace_back("start", decimal(*start_ms));
  }
  return request;
}

net::PublicRequest bitget_candles_request(const std::string& symbol, const std::string& bar, std::int64_t size,
                                          std::optional<std::int64_t> end_ms, std::optional<std::int64_t> start_ms) {
  net::PublicRequest request;
  request.path = "/api/v2/mix/market/candles";
  request.query = {{"symbol", symbol},
                   {"granularity", bar},
                   {"limit", decimal(size)},
                   {"productType", bitget_product_type_for_symbol(symbol)}};
  // Same rule as for Bybit: one bound per request, with the end preferred.
  if (end_ms) {
    request.query.emplace_back("endTime", decimal(*end_ms));
  } else if (start_ms) {
    request.query.emplace_back("startTime", decimal(*start_ms));
  }
  return request;
}

net::PublicRequest bitunix_candles_request(const std::string& symbol, const std::string& interval, std::int64_t size,
                                           std::optional<std::int64_t> end_ms, std::optional<std::int64_t> start_ms) {
  net::PublicRequest request;
  request.path = "/api/v1/futures/market/kline";
  request.query = {{"symbol", symbol},
                   {"interval", interval},
                   {"limit", decimal(std::min(size, BITUNIX_PAGE_MAX))},
                   {"type", std::string(BITUNIX_KLINE_TYPE)}};
  if (end_ms) {
    request.query.emplace_back("endTime", decimal(*end_ms));
  } else if (start_ms) {
    request.query.emplace_back("startTime", decimal(*start_ms));
  }
  return request;
}

std::optional<HyperliquidWindow> hyperliquid_window(const std::string& inst_id, const std::string& bar,
                                                    std::int64_t limit, const std::optional<std::string>& after,
                                                    const std::optional<std::string>& before, std::int64_t now_ms) {
  HyperliquidWindow window;
  // Converted first, so an unsupported bar throws even when the coin turns out to be empty.
  window.interval = hyperliquid_interval_from_bar(bar);
  window.coin = hyperliquid_coin_from_inst_id(inst_id);
  if (window.coin.empty()) return std::nullopt;
  const std::int64_t bar_ms = market_bar_ms(bar);
  // An unreadable cursor counts as absent, just like an empty one. Values in seconds are scaled to
  // milliseconds.
  const auto cursor = [](const std::optional<std::string>& text) -> std::optional<std::int64_t> {
    if (!text || text->empty()) return std::nullopt;
    return coerce_ts_ms(Json(*text));
  };
  const auto after_ms = cursor(after);
  const auto before_ms = cursor(before);
  // Both ends are included, so `limit` bars span limit - 1 steps: 100 bars of 3,600,000 ms need
  // 356,400,000 ms. At least one step is kept so that the window does not shrink to a point.
  const std::int64_t n = std::max<std::int64_t>(1, limit - 1);
  // Multiplied as doubles and then saturated, because an int64 product could overflow for a huge
  // limit.
  const std::int64_t span = saturating_int64(static_cast<double>(bar_ms) * static_cast<double>(n));
  // `after` sets the end when given. With `before` alone the window runs forward from it, and with
  // neither it ends at now_ms. Adding 1 to `before` makes that bound exclusive.
  window.end = after_ms ? *after_ms : before_ms ? sat_add(*before_ms, span) : now_ms;
  window.start = before_ms ? sat_add(*before_ms, 1) : sat_sub(window.end, span);
  // Tested before the clamp to 0 below, so that crossed cursors are judged by their own values.
  if (after_ms && before_ms && window.end < window.start) return std::nullopt;
  window.start = std::max<std::int64_t>(0, window.start);
  // Two cursors can span more than `limit` bars, and then the newest part is kept. With 60,000 ms
  // bars, a limit of 3, start 1 and end 600,000, the count is 599,999 / 60,000 + 1 = 10, so start
  // moves up to 600,000 - 120,000 = 480,000.
  if (bar_ms > 0 && window.end >= window.start && sat_sub(window.end, window.start) / bar_ms + 1 > limit) {
    window.start = sat_sub(window.end, span);
  }
  return window;
}

net::PublicRequest hyperliquid_candles_request(const HyperliquidWindow& window) {
  Json req = Json::object();
  req["coin"] = window.coin;
  req["interval"] = window.interval;
  req["startTime"] = window.start;
  req["endTime"] = window.end;
  Json body = Json::object();
  // The query travels in a POST body, with the window nested under "req" beside the type.
  body["type"] = "candleSnapshot";
  body["req"] = std::move(req);
  net::PublicRequest request;
  request.method = "POST";
  request.path = "/info";
  request.json_body = write_json(body);
  return request;
}

std::vector<Candle> map_blofin_candles(std::string_view body) {
  const Json payload = parse_body(body);
  if (!payload.is_object()) throw InvalidInputError("BloFin candle response is not an object");
  std::vector<Candle> out;
  if (const Json* data = member(payload, "data")) {
    for (auto& entry : array_rows(*data, false)) {
      if (entry.candle) out.push_back(*entry.candle);
    }
  }
  // INT64_MAX with no bound makes finish merely sort. Rows with an empty candle were already left
  // out above, since no page loop follows that would need their times.
  return finish(std::move(out), INT64_MAX, std::nullopt);
}

std::vector<TimedRow> map_bybit_candles(std::string_view body) {
  const Json payload = parse_body(body);
  const Json* result = member(payload, "result");
  // A reply without a filled list gives an empty page instead of an error, and run_pages then
  // stops.
  const Json* list = result ? nonempty_list(member(*result, "list")) : nullptr;
  return list ? array_rows(*list, false) : std::vector<TimedRow>{};
}

std::vector<TimedRow> map_bitget_candles(std::string_view body) {
  const Json payload = parse_body(body);
  const Json* list = nonempty_list(member(payload, "data"));
  return list ? array_rows(*list, false) : std::vector<TimedRow>{};
}

std::vector<TimedRow> map_bitunix_candles(std::string_view body, std::int64_t bar_ms) {
  const Json payload = parse_body(body);
  const Json* code = member(payload, "code");
  const Json* data = member(payload, "data");
  // Stricter than the other paged mappers: a bad envelope throws, while an empty data list is
  // valid and gives no rows.
  if (code == nullptr || code_text(*code) != "0" || data == nullptr || !data->is_array()) {
    throw InvalidInputError(BITUNIX_INVALID);
  }
  std::vector<TimedRow> out;
  for (const auto& row : *data) {
    if (!row.is_object()) continue;
    const Json* time_value = member(row, "time");
    const auto time = time_value ? coerce_ts_ms(*time_value) : std::nullopt;
    if (!time) continue;
    TimedRow entry{*time, std::nullopt};
    if (bar_ms > 0) {
      // Flooring to the bar's opening makes two rows from the same bar share a time, so run_pages
      // keeps the first of them.
      entry.time = bar_open(*time, bar_ms);
    }
    std::array<std::optional<double>, 4> v;
    const std::array<const char*, 4> keys = {"open", "high", "low", "close"};
    for (std::size_t i = 0; i < 4; ++i) {
      const Json* field = member(row, keys[i]);
      v[i] = field ? read_double(*field) : std::nullopt;
    }
    if (v[0] && v[1] && v[2] && v[3]) {
      entry.candle = canonical_candle(
          Candle{entry.time, *v[0], *v[1], *v[2], *v[3], bitunix_rest_coin_volume(row), std::nullopt, std::nullopt});
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<TimedRow> map_okx_candles(std::string_view body) {
  const Json payload = parse_body(body);
  const Json* list = nonempty_list(member(payload, "data"));
  // The true flag reads an empty volume text as 0, so such a row keeps its candle.
  return list ? array_rows(*list, true) : std::vector<TimedRow>{};
}

std::vector<Candle> map_hyperliquid_candles(std::string_view body, std::int64_t start, std::int64_t end) {
  const Json payload = parse_body(body);
  // Takes either a bare list or an object that holds the list under "data".
  const Json* rows = payload.is_array() ? &payload : member(payload, "data");
  std::vector<Candle> out;
  if (rows == nullptr || !rows->is_array()) return out;
  for (const auto& row : *rows) {
    if (!row.is_object()) continue;
    const Json* t = member(row, "t");
    // A missing, null or zero "t" falls back to "T". If that is unreadable too, the row is
    // skipped.
    if (t == nullptr || t->is_null() || (t->is_number() && t->get<double>() == 0)) t = member(row, "T");
    const auto time = t ? coerce_ts_ms(*t) : std::nullopt;
    // Both ends of the window are included, matching the range that was requested.
    if (!time || *time < start || *time > end) continue;
    std::array<std::optional<double>, 4> v;
    const std::array<const char*, 4> keys = {"o", "h", "l", "c"};
    for (std::size_t i = 0; i < 4; ++i) {
      const Json* field = member(row, keys[i]);
      v[i] = field ? read_double(*field) : std::nullopt;
    }
    const Json* volume_field = member(row, "v");
    // An absent or null volume counts as 0, but one that is present and unreadable drops the row.
    std::optional<double> volume = 0.0;
    if (volume_field != nullptr && !volume_field->is_null()) volume = read_double(*volume_field);
    if (!v[0] || !v[1] || !v[2] || !v[3] || !volume) continue;
    out.push_back(Candle{*time, *v[0], *v[1], *v[2], *v[3], *volume, std::nullopt, std::nullopt});
  }
  return out;
}

awaitable<std::vector<Candle>> fetch_blofin_candles_rest(net::PublicReader& reader, std::string origin,
                                                         std::string inst_id, std::string bar, std::int64_t limit,
                                                         std::optional<std::string> after,
                                                         std::optional<std::string> before) {
  const auto response =
      co_await reader.request("blofin", origin, blofin_candles_request(inst_id, bar, limit, after, before));
  // The rows are not trimmed here; the limit is applied through the request alone.
  co_return map_blofin_candles(response.body);
}

awaitable<std::vector<Candle>> fetch_bybit_candles_rest(net::PublicReader& reader, std::string origin,
                                                        std::string symbol, std::string interval, std::string,
                                                        std::int64_t limit, std::optional<std::int64_t> after_ms,
                                                        std::optional<std::int64_t> before_ms) {
  // The lower bound goes into the request when there is no cursor. With a cursor the request
  // carries just the end, and finish removes candles at or before before_ms.
  auto rows = co_await run_pages(
      {"Bybit", BYBIT_PAGE_MAX}, limit, after_ms,
      [&](std::optional<std::int64_t> cursor, std::int64_t size) -> awaitable<std::vector<TimedRow>> {
        const auto response = co_await reader.request(
            "bybit", origin, bybit_candles_request(symbol, interval, size, cursor, cursor ? std::nullopt : before_ms));
        co_return map_bybit_candles(response.body);
      },
      [](std::int64_t oldest) { return std::optional<std::int64_t>(oldest - 1); });
  co_return finish(std::move(rows), limit, before_ms);
}

awaitable<std::vector<Candle>> fetch_bitget_candles_rest(net::PublicReader& reader, std::string origin,
                                                         std::string symbol, std::string bar, std::int64_t limit,
                                                         std::optional<std::int64_t> after_ms,
                                                         std::optional<std::int64_t> before_ms) {
  // Same flow as Bybit: the request carries one bound, and finish enforces the lower one.
  auto rows = co_await run_pages(
      {"Bitget", BITGET_PAGE_MAX}, limit, after_ms,
      [&](std::optional<std::int64_t> cursor, std::int64_t size) -> awaitable<std::vector<TimedRow>> {
        const auto response = co_await reader.request(
            "bitget", origin, bitget_candles_request(symbol, bar, size, cursor, cursor ? std::nullopt : before_ms));
        co_return map_bitget_candles(response.body);
      },
      [](std::int64_t oldest) { return std::optional<std::int64_t>(oldest - 1); });
  co_return finish(std::move(rows), limit, before_ms);
}

awaitable<std::vector<Candle>> fetch_bitunix_candles_rest(net::PublicReader& reader, std::string origin,
                                                          std::string symbol, std::string interval, std::string bar,
                                                          std::int64_t limit, std::optional<std::int64_t> after_ms,
                                                          std::optional<std::int64_t> before_ms,
                                                          std::optional<std::int64_t> now_ms) {
  std::int64_t bar_ms = 0;
  // Replaces the message of market_bar_ms with the one that names the venue. The check after it
  // keeps bar_open from getting a zero or negative bar length.
  try {
    bar_ms = market_bar_ms(bar);
  } catch (const InvalidInputError&) {
    throw InvalidInputError("Unsupported bar for Bitunix");
  }
  if (bar_ms <= 0) throw InvalidInputError("Unsupported bar for Bitunix");
  std::optional<std::int64_t> end;
  // With `before` alone the end stays empty, so the request carries the start time. With no cursor
  // at all it ends at the opening of the current bar.
  if (after_ms) {
    end = bar_open(*after_ms, bar_ms);
  } else if (!before_ms) {
    end = bar_open(now_ms ? *now_ms : wall_clock_ms(), bar_ms);
  }
  auto rows = co_await run_pages(
      {"Bitunix", BITUNIX_PAGE_MAX}, limit, end,
      [&](std::optional<std::int64_t> cursor, std::int64_t size) -> awaitable<std::vector<TimedRow>> {
        const auto response = co_await reader.request(
            "bitunix", origin,
            bitunix_candles_request(symbol, interval, size, cursor, cursor ? std::nullopt : before_ms));
        co_return map_bitunix_candles(response.body, bar_ms);
      },
      [](std::int64_t oldest) { return std::optional<std::int64_t>(oldest); });
  co_return finish(std::move(rows), limit, before_ms);
}

awaitable<std::vector<Candle>> fetch_okx_candles_rest(net::PublicReader& reader, std::string origin,
                                                      std::string inst_id, std::string bar, std::int64_t limit,
                                                      std::optional<std::string> after,
                                                      std::optional<std::string> before, OkxHistoryDepth* depth) {
  // Raised to at least 1, so a limit of 0 still fetches one row here, whereas the other paged
  // adapters would send nothing.
  limit = std::max<std::int64_t>(1, limit);
  const std::string okx_bar = okx_interval_from_bar(bar);
  const auto cursor_of = [](const std::optional<std::string>& text) -> std::optional<std::int64_t> {
    if (!text || text->empty()) return std::nullopt;
    return coerce_ts_ms(Json(*text));
  };
  const auto after_ms = cursor_of(after);
  const auto before_ms = cursor_of(before);
  auto rows = co_await run_pages(
      {"OKX", OKX_PAGE_MAX}, limit, after_ms,
      [&](std::optional<std::int64_t> cursor, std::int64_t size) -> awaitable<std::vector<TimedRow>> {
        OkxPage page_of(OkxPageQuery{inst_id, okx_bar, size, cursor, cursor ? std::nullopt : before_ms}, depth);
        auto page = map_okx_candles((co_await reader.request("okx", origin, page_of.request())).body);
        // One page may thus cost two requests. page_of learns whether the first reply had rows and
        // decides on the retry; the second reply replaces the first instead of being merged with
        // it.
        if (page_of.retry_on_history(!page.empty())) {
          page = map_okx_candles((co_await reader.request("okx", origin, page_of.request())).body);
        }
        co_return page;
      },
      [before_ms](std::int64_t oldest) -> std::optional<std::int64_t> {
        // Once the page has reached the lower bound, anything older would be filtered out, so the
        // loop ends.
        if (before_ms && oldest <= *before_ms) return std::nullopt;
        return oldest - 1;
      },
      [before_ms](std::int64_t time) { return !before_ms || time > *before_ms; });
  co_return finish(std::move(rows), limit, std::nullopt);
}

awaitable<std::vector<Candle>> fetch_hyperliquid_candles_rest(net::PublicReader& reader, std::string origin,
                                                              std::string inst_id, std::string bar,
                                                              std::int64_t limit, std::optional<std::string> after,
                                                              std::optional<std::string> before,
                                                              std::optional<std::int64_t> now_ms) {
  const auto window = hyperliquid_window(inst_id, bar, limit, after, before, now_ms ? *now_ms : wall_clock_ms());
  // No window means no request: the coin was empty or the cursors crossed.
  if (!window) co_return std::vector<Candle>{};
  const auto response = co_await reader.request("hyperliquid", origin, hyperliquid_candles_request(*window));
  // The mapper filters by the same window that was sent, and finish then trims to the limit, which
  // matters when the window covers one bar more, as with a limit of 1.
  co_return finish(map_hyperliquid_candles(response.body, window->start, window->end), limit, std::nullopt);
}

}  // namespace vexlo::market::venues
