#include "market/download/chart_run.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/errors.h"

namespace vexlo::market::download {
namespace {

constexpr std::int64_t CHART_RUN_MINUTE = 60'000;
constexpr std::int64_t CHART_RUN_HOUR = 3'600'000;
// Twenty past an hour: the last closed 1H boundary is NOW_HOUR.
constexpr std::int64_t NOW_HOUR = 1'700'002'800'000;
// At twenty past, the slot opening at NOW_HOUR is still forming, so NOW_HOUR is the latest end a
// 1H range can have.
constexpr std::int64_t CHART_RUN_NOW = NOW_HOUR + 20 * CHART_RUN_MINUTE;

Json chart_run_candle(std::int64_t time, double close = 10) {
  return Json{{"time", time}, {"open", 10.0}, {"high", 12.0}, {"low", 9.0}, {"close", close}, {"volume", 1.0}};
}

Json hours(std::int64_t from, int count) {
  Json rows = Json::array();
  for (int i = 0; i < count; ++i) rows.push_back(chart_run_candle(from + i * CHART_RUN_HOUR));
  return rows;
}

// The validator hands its rows back unchanged and, when given a vector, also records each call
// there. The lambda keeps the raw pointer, so the vector must outlive the services.
ChartRunServices services(std::vector<std::vector<Json>>* validated = nullptr) {
  ChartRunServices s;
  s.validate_chart = [validated](const Json&, const std::vector<Json>& rows) {
    if (validated) validated->push_back(rows);
    return rows;
  };
  s.canonical_candle = [](const Json& row) {
    Json out = row;
    // The extra member marks a row that has passed through this step, which lets a test see
    // whether the conversion ran and whether it ran before the check.
    out["canonical"] = true;
    return out;
  };
  s.now_ms = [] { return CHART_RUN_NOW; };
  return s;
}

Json request(Json candles, std::optional<std::int64_t> start = std::nullopt,
             std::optional<std::int64_t> end = std::nullopt) {
  Json r = {{"exchange", "bybit"}, {"symbol", "BTCUSDT"}, {"bar", "1H"}, {"candles", std::move(candles)}};
  // An absent date is sent as an explicit null, not left out, so the dateless cases exercise a
  // null start and end.
  r["start"] = start ? Json(*start) : Json(nullptr);
  r["end"] = end ? Json(*end) : Json(nullptr);
  return r;
}

// Only InvalidInputError becomes text. Another exception type escapes and fails the test, so the
// kind of refusal is checked along with its wording.
std::string chart_run_refusal(const Json& req) {
  try {
    chart_run_params(req, Json::object(), services());
  } catch (const InvalidInputError& e) {
    return e.what();
  }
  return "accepted";
}

TEST(ChartRunParams, TheFrozenRangeFollowsTheSlotGrid) {
  const std::int64_t first = NOW_HOUR - 10 * CHART_RUN_HOUR;
  struct Case {
    const char* name;
    Json req;
    std::int64_t start;
    std::int64_t end;
  };
  // The end names a moment whose slot is included: first + 4h lies on a boundary and gives a range
  // end of first + 5h, while first + 3h - 1 still lies in the third slot and gives first + 3h. The
  // start rounds up instead, so first + 1 ms becomes first + 1h.
  const std::vector<Case> cases = {
      {"from the candles", request(hours(first, 5)), first, first + 5 * CHART_RUN_HOUR},
      {"an end inside a slot includes it", request(hours(first, 5), first, first + 6 * CHART_RUN_HOUR + 1), first,
       first + 7 * CHART_RUN_HOUR},
      {"a start inside a slot begins at the next boundary", request(hours(first, 5), first + 1, first + 4 * CHART_RUN_HOUR),
       first + CHART_RUN_HOUR, first + 5 * CHART_RUN_HOUR},
      {"a future end is capped at the last closed boundary", request(hours(first, 5), first, CHART_RUN_NOW + 5 * CHART_RUN_HOUR), first,
       NOW_HOUR},
      {"dates alone on an empty chart", request(Json::array(), first, first + 3 * CHART_RUN_HOUR - 1), first, first + 3 * CHART_RUN_HOUR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json params = chart_run_params(c.req, Json{{"strategy", "kept"}}, services());
    EXPECT_EQ(params["rangeStart"], c.start);
    EXPECT_EQ(params["rangeEnd"], c.end);
    EXPECT_EQ(params["strategy"], "kept");
    // The request names neither a trading type nor a source bar, so these two values are the
    // defaults: futures, and the chart's own bar.
    EXPECT_EQ(params["tradingType"], "futures");
    EXPECT_EQ(params["sourceBar"], "1H");
    EXPECT_FALSE(params.contains("historyMode"));
  }
}

TEST(ChartRunParams, KeepsOnlyCompleteCandlesInTheRange) {
  const std::int64_t first = NOW_HOUR - 10 * CHART_RUN_HOUR;
  Json rows = hours(first, 6);
  rows[2]["final"] = false;
  rows[3]["partial"] = true;
  rows[4]["final"] = true;
  // The range covers the slots at 1h to 4h after first. Rows 0 and 5 fall outside it, row 2 is not
  // final and row 3 is partial, which leaves rows 1 and 4.
  Json req = request(rows, first + CHART_RUN_HOUR, first + 5 * CHART_RUN_HOUR - 1);
  req["sourceBar"] = "15m";
  const Json params = chart_run_params(req, Json::object(), services());
  std::vector<std::int64_t> times;
  for (const Json& row : params["candles"]) times.push_back(row["time"].get<std::int64_t>());
  EXPECT_EQ(times, (std::vector<std::int64_t>{first + CHART_RUN_HOUR, first + 4 * CHART_RUN_HOUR}));
  EXPECT_EQ(params["sourceBar"], "15m");
}

TEST(ChartRunParams, EntireModeTakesTheLastTwoClosedSlotsAndEveryCompleteCandle) {
  // These candles lie 50 to 48 hours back, far outside the two-slot range expected below, so a
  // count of 3 shows that entire mode does not filter candles by the range.
  const std::int64_t first = NOW_HOUR - 50 * CHART_RUN_HOUR;
  Json req = request(hours(first, 3));
  req["historyMode"] = "entire";
  const Json params = chart_run_params(req, Json::object(), services());
  EXPECT_EQ(params["rangeStart"], NOW_HOUR - 2 * CHART_RUN_HOUR);
  EXPECT_EQ(params["rangeEnd"], NOW_HOUR);
  EXPECT_EQ(params["candles"].size(), 3u);
  EXPECT_EQ(params["historyMode"], "entire");
}

TEST(ChartRunParams, BitunixFuturesCandlesAreMadeCanonicalBeforeTheChartCheck) {
  std::vector<std::vector<Json>> validated;
  Json req = request(hours(NOW_HOUR - 5 * CHART_RUN_HOUR, 3));
  req["exchange"] = "bitunix";
  const Json params = chart_run_params(req, Json::object(), services(&validated));
  ASSERT_EQ(validated.size(), 1u);
  EXPECT_EQ(validated[0][0]["canonical"], true);
  EXPECT_EQ(params["candles"][0]["canonical"], true);

  // The first call had no trading type and ran as futures. With spot, the same exchange must reach
  // the validator with its rows unconverted.
  req["tradingType"] = "spot";
  validated.clear();
  chart_run_params(req, Json::object(), services(&validated));
  EXPECT_FALSE(validated[0][0].contains("canonical"));
}

TEST(ChartRunParams, Refusals) {
  const std::int64_t first = NOW_HOUR - 10 * CHART_RUN_HOUR;
  const std::string market = "Choose a supported chart exchange and market.";
  const std::string bounded =
      "Choose a bounded range of 2–100,000 completed candles. Set custom dates when the chart is empty.";
  const std::string completed = "The run must contain completed, minute-aligned candles only.";

  Json unknown = request(hours(first, 3));
  unknown["exchange"] = "kraken";
  Json margin = request(hours(first, 3));
  margin["tradingType"] = "margin";
  Json entire_dates = request(hours(first, 3), first);
  entire_dates["historyMode"] = "entire";
  Json lower_bar = request(hours(first, 3));
  lower_bar["bar"] = "1h";
  Json open_bar = hours(first, 3);
  open_bar.push_back(chart_run_candle(NOW_HOUR));  // closes after now
  Json off_minute = hours(first, 3);
  off_minute[1]["time"] = first + CHART_RUN_HOUR + 1;
  Json fractional = hours(first, 3);
  // Half a millisecond is still exact in a double at this size, so the time really is fractional
  // when it is checked.
  fractional[1]["time"] = static_cast<double>(first + CHART_RUN_HOUR) + 0.5;
  Json misaligned = request(hours(first, 3), first + 30 * CHART_RUN_MINUTE, first + 3 * CHART_RUN_HOUR);
  misaligned["candles"].push_back(chart_run_candle(first + 3 * CHART_RUN_HOUR + 30 * CHART_RUN_MINUTE));

  const std::vector<std::pair<Json, std::string>> cases = {
      {unknown, market},
      {margin, market},
      {entire_dates, "Entire history cannot be combined with custom dates."},
      {lower_bar, "Choose a supported whole-minute chart interval."},
      {request(open_bar), completed},
      {request(off_minute), completed},
      {request(fractional), completed},
      {request(Json::array()), bounded},
      {request(hours(first, 1)), bounded},
      // The end's own slot is included: 100,001 slots.
      {request(Json::array(), first - 100'000 * CHART_RUN_HOUR, first), bounded},
      // A range wholly in the future is capped to nothing.
      {request(Json::array(), CHART_RUN_NOW + CHART_RUN_HOUR, CHART_RUN_NOW + 5 * CHART_RUN_HOUR), bounded},
  };
  // Comparing the whole text also shows which check answers first, and the dumped request
  // identifies the failing case.
  for (const auto& [req, text] : cases) EXPECT_EQ(chart_run_refusal(req), text) << req.dump();
  // A 100,000-slot range is the largest allowed.
  EXPECT_EQ(chart_run_refusal(request(Json::array(), first - 100'000 * CHART_RUN_HOUR, first - 1)), "accepted");
}

TEST(ChartRunParams, CandlesOffTheRangePhaseAreRefused) {
  // 15-minute candles on a 1H chart whose phase comes from the first candle.
  Json rows = hours(NOW_HOUR - 10 * CHART_RUN_HOUR, 4);
  // This time is 15 minutes past an hour, so it passes the whole-minute rule and is refused only
  // for being off the hourly grid set by the first candle.
  rows.push_back(chart_run_candle(NOW_HOUR - 6 * CHART_RUN_HOUR + 15 * CHART_RUN_MINUTE));
  EXPECT_EQ(chart_run_refusal(request(rows)), "Chart candles have incompatible interval alignment.");
}

}  // namespace
}  // namespace vexlo::market::download
