/*
 * Checks how candles and instrument lists are fetched from several exchanges without touching the
 * network or a real clock. A fake venue supplies the I/O functions: it records requests and
 * sleeps, and answers from a queue or a callback. The fetchers turn a symbol, bar, count and
 * cursor into venue requests, page backwards through history, and return candles oldest first in
 * one common shape. The tests cover retries, symbol and interval mapping, paging, malformed or
 * refused replies, and cursors near the integer limits. A fake must outlive the fetchers built
 * from it, since its functions hold a pointer to it.
 */
#include "market/download/venue_fetchers.h"

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <map>

#include "common/errors.h"

namespace vexlo::market::download {
namespace {

constexpr std::int64_t VENUE_FETCHERS_MINUTE = 60'000;
// Falls exactly on a minute, so the newest candle made by array_rows for this time has this time
// itself.
constexpr std::int64_t VENUE_FETCHERS_NOW = 1'700'000'040'000;

// Returns a marker instead of an empty string, so that a parameter that wasn't sent can be told
// from one sent empty.
std::string venue_fetchers_query_value(const VenueRequest& r, const std::string& key) {
  for (const auto& [k, v] : r.query) {
    if (k == key) return v;
  }
  return "<absent>";
}

// Records every request and sleep; answers from a queue of replies or, when
// the queue is empty, from `respond`.
struct VenueFetchersFakeVenue {
  std::vector<VenueRequest> requests;
  std::vector<double> sleeps;
  std::deque<VenueReply> queued;
  std::function<VenueReply(const VenueRequest&)> respond;
  double clock = 0;

  // The functions capture this, so the fake must stay alive and in place while the returned object
  // is in use. If neither a queued reply nor respond is set, a request throws
  // std::bad_function_call, which exposes requests a test didn't expect.
  VenueIo io() {
    VenueIo io;
    io.send = [this](const std::string&, const VenueRequest& r) {
      requests.push_back(r);
      if (!queued.empty()) {
        VenueReply reply = queued.front();
        queued.pop_front();
        // A status of -1 marks a queued reply that should act as a failed connection; it never
        // reaches the caller as a status.
        if (reply.status == -1) throw VenueTransportError("connection refused");
        return reply;
      }
      return respond(r);
    };
    // Moves the fake clock forward instead of waiting, so the fetchers' time limit sees the pauses
    // while the test runs at full speed.
    io.sleep = [this](double s) {
      sleeps.push_back(s);
      clock += s;
    };
    io.elapsed_seconds = [this] { return clock; };
    io.now_ms = [] { return VENUE_FETCHERS_NOW; };
    return io;
  }
};

VenueCandleServices venue_fetchers_services() {
  VenueCandleServices s;
  // Keeps the incoming high and low under separate names, so a test can see what the venue sent.
  s.canonical_candle = [](const Json& row) {
    Json out = row;
    out["providerHigh"] = row["high"];
    out["providerLow"] = row["low"];
    return out;
  };
  s.bitunix_rest_coin_volume = [](const Json& row) {
    return row.contains("baseVol") ? std::stod(row["baseVol"].get<std::string>()) : 0.0;
  };
  return s;
}

// The origins are given by position: BloFin, Bybit, Bitget, Bitunix, Hyperliquid. OKX has none
// because its candles come through the function passed as okx.
VenueFetchers fetchers(VenueFetchersFakeVenue& venue, OkxCandleFetch okx = {}) {
  return VenueFetchers({"https://blofin", "https://bybit", "https://bitget", "https://bitunix", "https://hl"},
                       venue.io(), venue_fetchers_services(), std::move(okx));
}

// Array rows [time, o, h, l, c, v] of `count` minutes, newest first, ending at `end`.
Json array_rows(std::int64_t end, int count) {
  Json rows = Json::array();
  // Rounds down to a whole minute, so the newest row is at or before end. When end is itself a
  // whole minute, that row is included.
  const std::int64_t newest = end - end % VENUE_FETCHERS_MINUTE;
  for (int k = 0; k < count; ++k) {
    rows.push_back(Json::array({std::to_string(newest - k * VENUE_FETCHERS_MINUTE), "10", "11", "9", "10.5", "3"}));
  }
  return rows;
}

// A venue with endless one-minute history before its cursor parameter.
std::function<VenueReply(const VenueRequest&)> endless(const char* cursor_key, bool bybit_shape) {
  // The cursor is inclusive, as array_rows may return a row at exactly that time. Paging therefore
  // has to ask for a time before the oldest row it holds; one millisecond less is enough, since
  // rounding down then lands on the previous minute. Without a cursor the page ends at the fixed
  // current time.
  return [cursor_key, bybit_shape](const VenueRequest& r) {
    const std::string cursor = venue_fetchers_query_value(r, cursor_key);
    const std::int64_t end = cursor == "<absent>" ? VENUE_FETCHERS_NOW : std::stoll(cursor);
    const Json rows = array_rows(end, std::stoi(venue_fetchers_query_value(r, "limit")));
    const Json body = bybit_shape ? Json{{"result", {{"list", rows}}}} : Json{{"data", rows}};
    return VenueReply{200, write_json(body), std::nullopt};
  };
}

// Turns the outcome of a call into text that can be compared. The status handler stands first so
// that a refused status is reported by its number rather than by its message.
std::string failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const VenueStatusError& e) {
    return "status " + std::to_string(e.status());
  } catch (const std::exception& e) {
    return e.what();
  }
  return "ok";
}

TEST(RetryRequest, WaitsAndGivesUp) {
  struct Case {
    const char* name;
    std::vector<VenueReply> replies;
    std::vector<double> sleeps;
    std::size_t attempts;
    std::string outcome;
  };
  const VenueReply ok{200, "{}", std::nullopt};
  const VenueReply busy_120{429, "", "120"};
  const VenueReply busy{429, "", std::nullopt};
  const VenueReply missing{404, "", std::nullopt};
  const VenueReply refused{-1, "", std::nullopt};
  // Three attempts have only two pauses, 1 s and 2 s, because nothing is slept after the last
  // failure. A Retry-After value replaces the pause, up to 30 s. Status errors, 404 included, and
  // connection failures share the same limit.
  const std::vector<Case> cases = {
      {"retry-after is capped at 30 s", {busy_120, ok}, {30}, 2, "ok"},
      {"three 429s fail", {busy, busy, busy}, {1, 2}, 3, "status 429"},
      {"404 is tried three times", {missing, missing, missing}, {1, 2}, 3, "status 404"},
      {"connection failures are retried", {refused, refused, ok}, {1, 2}, 3, "ok"},
      {"the last connection failure passes", {refused, refused, refused}, {1, 2}, 3, "connection refused"},
      {"a 500 then success", {{500, "", std::nullopt}, ok}, {1}, 2, "ok"},
  };
  for (const Case& c : cases) {
    VenueFetchersFakeVenue venue;
    venue.queued.assign(c.replies.begin(), c.replies.end());
    const VenueIo io = venue.io();
    EXPECT_EQ(failure([&] { retry_request(io, "https://x", VenueRequest{}); }), c.outcome) << c.name;
    EXPECT_EQ(venue.sleeps, c.sleeps) << c.name;
    EXPECT_EQ(venue.requests.size(), c.attempts) << c.name;
  }
  // Any other failure of the transport passes at once.
  VenueFetchersFakeVenue venue;
  VenueIo io = venue.io();
  int calls = 0;
  io.send = [&calls](const std::string&, const VenueRequest&) -> VenueReply {
    ++calls;
    throw InvalidInputError("Unsupported public origin");
  };
  // A refused origin would fail the same way again, so only transport and status failures are
  // worth another attempt.
  EXPECT_EQ(failure([&] { retry_request(io, "https://x", VenueRequest{}); }), "Unsupported public origin");
  EXPECT_EQ(calls, 1);
}

TEST(RetryRequest, RetryAfterForms) {
  // NOW is 2023-11-14 22:14:00 UTC.
  EXPECT_EQ(retry_delay("7", 1, VENUE_FETCHERS_NOW), 7);
  // The arguments are the header, the fallback pause and the current time. Fractions are kept and
  // negative values become 0, while text that is neither a finite number nor a date gives the
  // fallback.
  EXPECT_EQ(retry_delay("2.5", 1, VENUE_FETCHERS_NOW), 2.5);
  EXPECT_EQ(retry_delay("-4", 1, VENUE_FETCHERS_NOW), 0);
  EXPECT_EQ(retry_delay("nan", 4, VENUE_FETCHERS_NOW), 4);
  EXPECT_EQ(retry_delay("soon", 4, VENUE_FETCHERS_NOW), 4);
  EXPECT_EQ(retry_delay(std::nullopt, 2, VENUE_FETCHERS_NOW), 2);
  // A date is turned into the seconds left until it. Here 22:14:10 less 22:14:00 is 10 s; the next
  // date is 3610 s away and is cut to 30.
  EXPECT_EQ(retry_delay("Tue, 14 Nov 2023 22:14:10 GMT", 1, VENUE_FETCHERS_NOW), 10);
  EXPECT_EQ(retry_delay("Tue, 14 Nov 2023 23:14:10 GMT", 1, VENUE_FETCHERS_NOW), 30);
}

TEST(VenueSymbols, NormalisedForEachVenue) {
  struct Case {
    const char* exchange;
    const char* symbol;
    const char* venue_form;
  };
  // OKX names are upper-cased and end in -SWAP, but a bare USDT has no base coin and stays as it
  // is. BloFin splits off an upper-case quote and leaves btcusdt alone. Bitget drops the separator
  // without changing case.
  for (const Case& c : std::vector<Case>{
           {"okx", "BTCUSDT", "BTC-USDT-SWAP"},
           {"okx", "btc_usdt", "BTC-USDT-SWAP"},
           {"okx", "BTC-USDT", "BTC-USDT-SWAP"},
           {"okx", "BTC-USDT-SWAP", "BTC-USDT-SWAP"},
           {"okx", "BTC/USD", "BTC-USD-SWAP"},
           {"okx", "USDT", "USDT"},
           {"blofin", "BTCUSDT", "BTC-USDT"},
           {"blofin", "btcusdt", "btcusdt"},
           {"blofin", "ETH_USDC", "ETH-USDC"},
           {"blofin", "BTC-USDT", "BTC-USDT"},
           {"bybit", "BTC-USDT", "BTCUSDT"},
           {"bitget", "btc_usdt", "btcusdt"},
           {"bitunix", "BTC_USDT", "BTCUSDT"},
           {"hyperliquid", "BTC_USDC", "BTCUSDC"},
       }) {
    EXPECT_EQ(normalize_symbol(c.exchange, c.symbol), c.venue_form) << c.exchange << " " << c.symbol;
  }
  EXPECT_EQ(hyperliquid_coin(" BTC-USDC "), "BTC");
  EXPECT_EQ(hyperliquid_coin("kPEPE-USDC"), "kPEPE");  // the venue's names are case-sensitive
  EXPECT_EQ(hyperliquid_coin("ETH/USDT"), "ETH");
  // With only the quote given no coin remains. The fetcher depends on this empty result to skip
  // the request.
  EXPECT_EQ(hyperliquid_coin("USDC"), "");
}

TEST(VenueIntervals, MapsAndRefusals) {
  // Columns are the bar, then the Bybit, Bitunix and Hyperliquid names. Bybit is asked for daily
  // candles for both 1D and 3D.
  const std::vector<std::tuple<const char*, const char*, const char*, const char*>> maps = {
      {"1m", "1", "1m", "1m"},     {"15m", "15", "15m", "15m"}, {"1H", "60", "1h", "1h"},
      {"4H", "240", "4h", "4h"},   {"1D", "D", "1d", "1d"},     {"3D", "D", "3d", "3d"},
  };
  for (const auto& [bar, bybit, bitunix, hyperliquid] : maps) {
    EXPECT_EQ(bybit_interval(bar), bybit);
    EXPECT_EQ(bitunix_interval(bar), bitunix);
    EXPECT_EQ(hyperliquid_interval(bar), hyperliquid);
  }
  EXPECT_EQ(failure([] { bybit_interval("1W"); }), "Unsupported bar for Bybit: 1W");
  // Bars are case-sensitive: 1H is accepted and 1h is not.
  EXPECT_EQ(failure([] { bitunix_interval("1h"); }), "Unsupported bar for Bitunix: 1h");
  EXPECT_EQ(failure([] { hyperliquid_interval("m"); }), "Unsupported bar for Hyperliquid: m");
  // Values below 1,000,000,000,000 are read as seconds and multiplied by 1000; from that number on
  // they are taken as milliseconds. These two lines sit on either side of the boundary.
  EXPECT_EQ(coerce_ts_ms(Json(999'999'999'999LL)), 999'999'999'999'000LL);
  EXPECT_EQ(coerce_ts_ms(Json(1'000'000'000'000LL)), 1'000'000'000'000LL);
  EXPECT_EQ(coerce_ts_ms(Json("1700000000")), 1'700'000'000'000LL);
  // The fraction is dropped before the conversion to milliseconds, otherwise the result would end
  // in 900.
  EXPECT_EQ(coerce_ts_ms(Json(1'700'000'000.9)), 1'700'000'000'000LL);
  EXPECT_FALSE(coerce_ts_ms(Json("soon")).has_value());
  // A JSON boolean must not pass as the number 1.
  EXPECT_FALSE(coerce_ts_ms(Json(true)).has_value());
}

TEST(VenueFetchers, PageSizesAndCursors) {
  {
    VenueFetchersFakeVenue venue;
    venue.respond = endless("after", false);
    // For 250 candles BloFin is asked for three full pages of 100, and the surplus 50 are kept.
    const auto candles = fetchers(venue).fetch("blofin", "BTCUSDT", "1m", 250, std::nullopt);
    ASSERT_EQ(venue.requests.size(), 3u);
    for (const auto& r : venue.requests) EXPECT_EQ(venue_fetchers_query_value(r, "limit"), "100");
    EXPECT_EQ(venue_fetchers_query_value(venue.requests[0], "instId"), "BTC-USDT");
    EXPECT_EQ(venue_fetchers_query_value(venue.requests[0], "after"), "<absent>");
    EXPECT_EQ(candles.size(), 300u);  // BloFin keeps whole pages
    // Each next page ends one millisecond before the oldest candle taken.
    EXPECT_EQ(venue_fetchers_query_value(venue.requests[1], "after"), std::to_string(candles[200]["time"].get<std::int64_t>() - 1));
    // One pause follows each page, the last one included.
    EXPECT_EQ(venue.sleeps, (std::vector<double>{0.15, 0.15, 0.15}));
  }
  {
    VenueFetchersFakeVenue venue;
    venue.respond = endless("end", true);
    const auto candles = fetchers(venue).fetch("bybit", "BTC-USDT", "1m", 250, VENUE_FETCHERS_NOW);
    ASSERT_EQ(venue.requests.size(), 2u);
    EXPECT_EQ(venue_fetchers_query_value(venue.requests[0], "limit"), "200");
    // Bybit's last page asks only for what is missing, 250 - 200 = 50, so the result is exactly
    // the size requested.
    EXPECT_EQ(venue_fetchers_query_value(venue.requests[1], "limit"), "50");
    EXPECT_EQ(venue_fetchers_query_value(venue.requests[0], "category"), "linear");
    EXPECT_EQ(venue_fetchers_query_value(venue.requests[0], "symbol"), "BTCUSDT");
    EXPECT_EQ(venue_fetchers_query_value(venue.requests[0], "end"), std::to_string(VENUE_FETCHERS_NOW));
    ASSERT_EQ(candles.size(), 250u);
    EXPECT_LT(candles.front()["time"], candles.back()["time"]);
    // The venue sent strings; the candle holds numbers.
    EXPECT_EQ(candles.back(), (Json{{"time", VENUE_FETCHERS_NOW - VENUE_FETCHERS_NOW % VENUE_FETCHERS_MINUTE}, {"open", 10.0}, {"high", 11.0}, {"low", 9.0},
                                    {"close", 10.5}, {"volume", 3.0}}));
  }
  {
    // Bitget asks by endTime; the page loop stops at an empty list.
    VenueFetchersFakeVenue venue;
    // Three rows are fewer than the 200 wanted, so a second page is requested, and its empty list
    // ends the loop.
    venue.queued = {{200, write_json(Json{{"data", array_rows(VENUE_FETCHERS_NOW, 3)}}), std::nullopt},
                    {200, R"({"data":[]})", std::nullopt}};
    const auto candles = fetchers(venue).fetch("bitget", "BTCUSDT", "1m", 200, std::nullopt);
    EXPECT_EQ(candles.size(), 3u);
    EXPECT_EQ(venue.requests.size(), 2u);
    EXPECT_EQ(venue_fetchers_query_value(venue.requests[0], "productType"), "usdt-futures");
    EXPECT_EQ(venue_fetchers_query_value(venue.requests[0], "granularity"), "1m");
  }
}

TEST(VenueFetchers, MalformedRowsAreSkippedAndTheCallIsBounded) {
  VenueFetchersFakeVenue venue;
  // In order: a good row, an unreadable time, an unreadable open, a valid row with the same time
  // as that one, a row that is too short, and a plain string. None of them may abort the page.
  const Json rows = Json::array({Json::array({std::to_string(VENUE_FETCHERS_NOW - VENUE_FETCHERS_MINUTE), "1", "2", "0.5", "1", "4"}),
                                 Json::array({"soon", "1", "2", "0.5", "1", "4"}),
                                 Json::array({std::to_string(VENUE_FETCHERS_NOW - 2 * VENUE_FETCHERS_MINUTE), "x", "2", "0.5", "1", "4"}),
                                 Json::array({std::to_string(VENUE_FETCHERS_NOW - 2 * VENUE_FETCHERS_MINUTE), "1", "2", "0.5", "1", "4"}),
                                 Json::array({1, 2, 3}), "text"});
  venue.queued = {{200, write_json(Json{{"data", rows}}), std::nullopt}, {200, "{}", std::nullopt}};
  const auto candles = fetchers(venue).fetch("bitget", "BTCUSDT", "1m", 200, std::nullopt);
  // The row whose numbers fail keeps its time seen, so its twin is skipped too.
  ASSERT_EQ(candles.size(), 1u);
  EXPECT_EQ(candles[0]["time"], VENUE_FETCHERS_NOW - VENUE_FETCHERS_MINUTE);

  // A slow venue: no page starts after 120 s.
  VenueFetchersFakeVenue slow;
  // Each request costs 50 s on the fake clock, so pages start at about 0, 50 and 100 s. A fourth
  // would start after 150 s and is not sent, leaving 3 * 200 = 600 of the 2000 candles.
  slow.respond = [&slow, inner = endless("end", true)](const VenueRequest& r) {
    slow.clock += 50;
    return inner(r);
  };
  const auto few = fetchers(slow).fetch("bybit", "BTCUSDT", "1m", 2000, VENUE_FETCHERS_NOW);
  EXPECT_EQ(slow.requests.size(), 3u);
  EXPECT_EQ(few.size(), 600u);
  // Invalid JSON passes out.
  VenueFetchersFakeVenue broken;
  // Only one reply is queued, so a retry would end in std::bad_function_call and fail the check on
  // the exception type.
  broken.queued = {{200, "<html>", std::nullopt}};
  EXPECT_THROW(fetchers(broken).fetch("bybit", "BTCUSDT", "1m", 10, VENUE_FETCHERS_NOW), InvalidInputError);
}

TEST(VenueFetchers, Bitunix) {
  const std::int64_t bar = 15 * VENUE_FETCHERS_MINUTE;
  // Already a multiple of 15 minutes, so slot equals cursor.
  const std::int64_t cursor = 1'700'000'100'000;
  const std::int64_t slot = cursor - cursor % bar;
  {
    VenueFetchersFakeVenue venue;
    // Both rows fall within the bar starting at slot, 5 ms and 60 s after it, and round down to
    // the same time. The first has a high below its open, which makes the untouched providerHigh
    // recognisable.
    const Json page = {{"code", 0},
                       {"data", Json::array({{{"time", slot + 5}, {"open", "10"}, {"high", "9.5"}, {"low", "9"},
                                              {"close", "10"}, {"baseVol", "7"}, {"quoteVol", "70"}},
                                             {{"time", slot + 60'000}, {"open", "20"}, {"high", "21"}, {"low", "19"},
                                              {"close", "20"}, {"baseVol", "1"}}})}};
    venue.queued = {{200, write_json(page), std::nullopt}, {200, R"({"code":0,"data":[]})", std::nullopt}};
    const auto candles = fetchers(venue).fetch("bitunix", "BTC-USDT", "15m", 200, cursor);
    // The request ends one bar after the cursor's slot, so the bar containing the cursor is
    // covered.
    EXPECT_EQ(venue_fetchers_query_value(venue.requests[0], "endTime"), std::to_string(slot + bar));
    EXPECT_EQ(venue_fetchers_query_value(venue.requests[0], "type"), "LAST_PRICE");
    EXPECT_EQ(venue_fetchers_query_value(venue.requests[0], "interval"), "15m");
    // Two rows of one bar give the first; its volume is the base-coin volume.
    ASSERT_EQ(candles.size(), 1u);
    EXPECT_EQ(candles[0]["time"], slot);
    EXPECT_EQ(candles[0]["open"], 10.0);
    // Comes from baseVol; a 70 would mean the quote volume had been used.
    EXPECT_EQ(candles[0]["volume"], 7.0);
    EXPECT_EQ(candles[0]["providerHigh"], 9.5);
  }
  // A non-zero code, a code sent as a string and a body that isn't an object all give one fixed
  // message. The venue's own msg text doesn't appear in it.
  for (const char* reply : {R"({"code":10001,"msg":"bad"})", R"({"code":"10001"})", "[]"}) {
    VenueFetchersFakeVenue venue;
    venue.queued = {{200, reply, std::nullopt}};
    EXPECT_EQ(failure([&] { fetchers(venue).fetch("bitunix", "BTCUSDT", "1m", 200, cursor); }),
              "Bitunix history request was rejected; saved candles are retained.")
        << reply;
  }
}

// Cursors and venue times at the ends of the 64-bit range stay inside it: the
// request carries the clamped bound, and an oldest row at the minimum ends the
// paging instead of wrapping round to the maximum.
TEST(VenueFetchers, CursorsAtTheEdgesOfSixtyFourBits) {
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  {
    VenueFetchersFakeVenue venue;
    venue.queued = {{200, R"({"code":0,"data":[]})", std::nullopt}};
    // One bar past the slot of this cursor would exceed the largest value, so the bound stays at
    // that value.
    fetchers(venue).fetch("bitunix", "BTCUSDT", "15m", 200, MAX);
    ASSERT_EQ(venue.requests.size(), 1u);
    EXPECT_EQ(venue_fetchers_query_value(venue.requests[0], "endTime"), std::to_string(MAX));
  }
  {
    VenueFetchersFakeVenue venue;
    const Json page = {{"code", 0},
                       {"data", Json::array({{{"time", MIN}, {"open", "1"}, {"high", "1"}, {"low", "1"},
                                              {"close", "1"}, {"baseVol", "1"}}})}};
    // Repeats the same row however often it is asked, so paging has to stop by itself. One
    // millisecond before the minimum would overflow.
    venue.respond = [&](const VenueRequest&) { return VenueReply{200, write_json(page), std::nullopt}; };
    fetchers(venue).fetch("bitunix", "BTCUSDT", "1m", 200, 1'700'000'000'000);
    EXPECT_LE(venue.requests.size(), 2u);
  }
  {
    VenueFetchersFakeVenue venue;
    venue.queued = {{200, "[]", std::nullopt}};
    // Going back 199 days from here would underflow; the start is held at 0 instead.
    fetchers(venue).fetch("hyperliquid", "BTC-USDC", "1D", 200, MIN + 1);
    ASSERT_EQ(venue.requests.size(), 1u);
    EXPECT_EQ(parse_json(*venue.requests[0].json_body)["req"]["startTime"], 0);
  }
}

TEST(VenueFetchers, HyperliquidAndOkx) {
  VenueFetchersFakeVenue venue;
  const std::int64_t cursor = 1'700'000'000'000;
  // Covers the variations accepted in a row: numbers sent as strings or as numbers, a missing
  // volume, and a zero open time. The third row has neither time nor the other prices and is
  // dropped.
  venue.queued = {{200,
                   write_json(Json::array({{{"t", 0}, {"T", cursor}, {"o", "1"}, {"h", "2"}, {"l", "1"}, {"c", "2"}},
                                           {{"t", cursor - 900'000}, {"o", 1}, {"h", 2}, {"l", 1}, {"c", 2}, {"v", "5"}},
                                           {{"o", 1}}})),
                   std::nullopt}};
  const auto candles = fetchers(venue).fetch("hyperliquid", "kPEPE-USDC", "15m", 200, cursor);
  ASSERT_EQ(venue.requests.size(), 1u);
  EXPECT_EQ(venue.requests[0].method, "POST");
  // The start is 199 bars before the cursor because both ends count, which makes 200 candles.
  EXPECT_EQ(parse_json(*venue.requests[0].json_body),
            (Json{{"type", "candleSnapshot"},
                  {"req", {{"coin", "kPEPE"}, {"interval", "15m"}, {"startTime", cursor - 199 * 900'000},
                           {"endTime", cursor}}}}));
  // The rows arrived newest first and come back sorted, so the one at cursor is last.
  ASSERT_EQ(candles.size(), 2u);
  EXPECT_EQ(candles[1]["time"], cursor);   // `T` stands in for a zero `t`
  EXPECT_EQ(candles[1]["volume"], 0.0);    // no volume counts as 0
  EXPECT_EQ(candles[0]["volume"], 5.0);

  VenueFetchersFakeVenue none;
  // USDC alone leaves no coin name, so the result is empty and nothing is sent.
  EXPECT_TRUE(fetchers(none).fetch("hyperliquid", "USDC", "15m", 200, cursor).empty());
  EXPECT_TRUE(none.requests.empty());

  std::vector<std::tuple<std::string, std::string, int, std::optional<std::string>>> okx_calls;
  VenueFetchersFakeVenue unused;
  // The OKX function receives the symbol in venue form, the bar unchanged and the cursor as text;
  // without a cursor it gets no value. The fake behind it has no replies, so a request through the
  // shared I/O would fail.
  const auto okx = fetchers(unused, [&okx_calls](const std::string& id, const std::string& bar, int limit,
                                                 const std::optional<std::string>& after) {
    okx_calls.emplace_back(id, bar, limit, after);
    return std::vector<Json>{};
  });
  okx.fetch("okx", "BTCUSDT", "1D", 200, 42);
  okx.fetch("okx", "btc_usdt", "1m", 200, std::nullopt);
  ASSERT_EQ(okx_calls.size(), 2u);
  EXPECT_EQ(okx_calls[0], std::make_tuple(std::string("BTC-USDT-SWAP"), std::string("1D"), 200,
                                          std::optional<std::string>("42")));
  EXPECT_EQ(std::get<3>(okx_calls[1]), std::nullopt);
  EXPECT_EQ(failure([&] { okx.fetch("kraken", "BTCUSDT", "1m", 1, std::nullopt); }), "Unsupported exchange: kraken");
}

TEST(VenueFetchers, Instruments) {
  struct Case {
    const char* exchange;
    std::string reply;
    std::vector<std::string> names;
  };
  // BloFin keeps only live instruments. Bitget reads symbolStatus or status, and a symbol with
  // neither is kept. Hyperliquid skips delisted entries, takes name or else coin, and appends
  // -USDC. Empty names and entries that aren't objects are skipped.
  const std::vector<Case> cases = {
      {"blofin",
       R"({"data":[{"instId":"BTC-USDT","state":"live"},{"instId":"OLD-USDT","state":"delisted"},
           {"instId":"NEW-USDT","state":"preopen"},{"instId":""},"x"]})",
       {"BTC-USDT"}},
      {"bybit", R"({"result":{"list":[{"symbol":"BTCUSDT"},{"symbol":""},{}]}})", {"BTCUSDT"}},
      {"bitget",
       R"({"data":[{"symbol":"A","symbolStatus":"normal"},{"symbol":"B","status":"offline"},
           {"symbol":"C","symbolStatus":"expired"},{"symbol":"D"}]})",
       {"A", "D"}},
      {"bitunix", R"({"data":[{"symbol":"BTCUSDT"}]})", {"BTCUSDT"}},
      {"hyperliquid", R"({"universe":[{"name":"kPEPE"},{"name":"OLD","isDelisted":true},{"coin":"ETH"}]})",
       {"kPEPE-USDC", "ETH-USDC"}},
      {"bybit", "not json", {}},
      {"bitunix", R"({"data":{}})", {}},
  };
  for (const Case& c : cases) {
    VenueFetchersFakeVenue venue;
    std::vector<std::string> logged;
    venue.queued = {{200, c.reply, std::nullopt}};
    VenueIo io = venue.io();
    io.log_error = [&logged](const std::string& line) { logged.push_back(line); };
    const VenueFetchers f({"https://a", "https://b", "https://c", "https://d", "https://e"}, io, venue_fetchers_services(), {});
    EXPECT_EQ(f.fetch_instruments(c.exchange), c.names) << c.exchange << " " << c.reply;
    // A reply that can't be used is logged once and gives an empty list instead of throwing, so
    // the log line is what marks an empty list as a failure.
    EXPECT_EQ(logged.size(), c.names.empty() ? 1u : 0u) << c.exchange;
  }
}

TEST(VenueFetchers, AggregateCandles) {
  const std::vector<Json> rows = {
      {{"time", 0}, {"open", 1.0}, {"high", 2.0}, {"low", 0.5}, {"close", 1.5}, {"volume", 1.0}},
      {{"time", VENUE_FETCHERS_MINUTE}, {"open", 1.5}, {"high", 3.0}, {"low", 1.0}, {"close", 2.5}},
      {{"time", 5 * VENUE_FETCHERS_MINUTE}, {"open", 4.0}, {"high", 4.0}, {"low", 4.0}, {"close", 4.0}, {"volume", 2.0}},
  };
  // Five-minute buckets put the first two rows in bucket 0 and the third in the next.
  const auto out = aggregate_candles(rows, 5 * VENUE_FETCHERS_MINUTE);
  ASSERT_EQ(out.size(), 2u);
  // Open comes from the first row and close from the last, high is max(2, 3) and low is min(0.5,
  // 1). The second row has no volume and adds nothing to the 1.0.
  EXPECT_EQ(out[0], (Json{{"time", 0}, {"open", 1.0}, {"high", 3.0}, {"low", 0.5}, {"close", 2.5}, {"volume", 1.0}}));
  // A bar length of 0 returns the rows unchanged.
  EXPECT_EQ(aggregate_candles(rows, 0), rows);
}

}  // namespace
}  // namespace vexlo::market::download
