/*
 * Pins how candle rows plus options become a coverage receipt: the status, the missing slots, the
 * unfinished rows and the digest. The tests build small rows on a one-minute grid, start from a
 * shared set of options and change the few fields they are about, so results can be worked out by
 * hand. Several expectations compare dumped JSON text, which makes key order part of the contract
 * along with the values. The refusal table fixes exact messages and shows which check wins when
 * bounds come from the rows. The last test holds the times-only builder to the same answers as the
 * row-based one.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/errors.h"
#include "market/receipts/quality_receipt.h"

namespace vexlo::market {
namespace {

constexpr std::int64_t QUALITY_RECEIPT_M = 60'000;
// Serves as the clock. It lies after the close of the small timestamps used here, so those rows
// count as finished unless a test lowers now or sets a flag.
constexpr std::int64_t FAR_FUTURE = 4'000'000'000'000;

Json quality_receipt_row(std::int64_t t, double volume = 1.0) {
  return Json{{"time", t}, {"open", 1.0}, {"high", 2.0}, {"low", 0.5}, {"close", 1.5}, {"volume", volume}};
}

// Takes the time as Json because the refusal cases need a float or a string there, which the
// integer parameter of quality_receipt_row cannot carry.
Json timed(Json t) {
  Json r = quality_receipt_row(0);
  r["time"] = std::move(t);
  return r;
}

// Start, end, mode and boundary keep their defaults, so bounds come from the rows and the mode
// reads "selected".
ReceiptOptions opts(std::string bar = "1m") {
  ReceiptOptions o;
  o.exchange = "okx";
  o.symbol = "BTC-USDT-SWAP";
  o.bar = std::move(bar);
  o.now = FAR_FUTURE;
  return o;
}

TEST(QualityReceipt, EmptyRowsAndBounds) {
  Json r = quality_receipt(Json::array(), opts());
  EXPECT_EQ(r["status"], "unknown");
  EXPECT_EQ(r["requested"].dump(), R"({"startMs":null,"endMsExclusive":null,"candleCount":null,"mode":"selected"})");
  EXPECT_EQ(r["actual"].dump(), R"({"startMs":null,"endMsExclusive":null,"candleCount":0})");
  EXPECT_EQ(r["missingRangeCount"], 0);
  EXPECT_EQ(r["candlesSha256"], "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");  // sha256("[]")

  auto o = opts();
  o.start = 0;
  // The end is exclusive: [0, 300000) holds the five one-minute slots 0 to 240000, and with no
  // rows they merge into a single range of count 5.
  o.end = 5 * QUALITY_RECEIPT_M;
  r = quality_receipt(Json::array(), o);
  EXPECT_EQ(r["status"], "incomplete");
  EXPECT_EQ(r["missingIntervals"], 5);
  EXPECT_EQ(r["requested"]["candleCount"], 5);
  ASSERT_EQ(r["missingRanges"].size(), 1u);
  EXPECT_EQ(r["missingRanges"][0].dump(), R"({"startMs":0,"endMsExclusive":300000,"count":5})");

  // The start is still 0, but without rows there is nothing to take an end from, so the range
  // stays open and no slot can be called missing.
  o.end = nullptr;
  r = quality_receipt(Json::array(), o);
  EXPECT_EQ(r["status"], "unknown");
  EXPECT_EQ(r["missingRanges"].size(), 0u);
}

TEST(QualityReceipt, GapWithDefaultBoundsAndKeyOrder) {
  Json rows = Json::array({quality_receipt_row(0), quality_receipt_row(QUALITY_RECEIPT_M), quality_receipt_row(3 * QUALITY_RECEIPT_M)});
  Json r = quality_receipt(rows, opts());
  EXPECT_EQ(r["status"], "incomplete");
  EXPECT_EQ(r["requested"]["startMs"], 0);
  // The default end is the last row's open plus one bar: 180000 + 60000 = 240000. That range has
  // four slots, and the one at 120000 has no row.
  EXPECT_EQ(r["requested"]["endMsExclusive"], 4 * QUALITY_RECEIPT_M);
  EXPECT_EQ(r["missingRanges"].dump(), R"([{"startMs":120000,"endMsExclusive":180000,"count":1}])");
  EXPECT_EQ(r["actual"]["endMsExclusive"], 4 * QUALITY_RECEIPT_M);
  std::vector<std::string> keys;
  for (auto& [k, v] : r.items()) keys.push_back(k);
  // A vector comparison fixes the order as well as the names. Without a selection block there is
  // no testedRangeComplete or selection key.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "status", "market", "requested", "actual", "missingIntervals",
                                            "missingRanges", "missingRangeCount", "missingRangesTruncated",
                                            "incompleteCandles", "recordedBoundsCorrections",
                                            "exchangeBoundaryReached", "candlesSha256"}));
}

TEST(QualityReceipt, UnfinishedRows) {
  Json rows = Json::array({quality_receipt_row(0), quality_receipt_row(QUALITY_RECEIPT_M)});
  auto o = opts();
  o.now = 2 * QUALITY_RECEIPT_M - 1;  // the second bar closes after now
  Json r = quality_receipt(rows, o);
  EXPECT_EQ(r["incompleteCandles"], 1);
  EXPECT_EQ(r["missingIntervals"], 1);
  EXPECT_EQ(r["status"], "incomplete");
  // A bar closing exactly at now is finished: the second bar closes at 120000, unfinished at
  // 119999 and finished here.
  o.now = 2 * QUALITY_RECEIPT_M;
  r = quality_receipt(rows, o);
  EXPECT_EQ(r["incompleteCandles"], 0);
  EXPECT_EQ(r["status"], "complete");

  // A partial row outside the range counts as unfinished but leaves no slot missing.
  Json with_partial = Json::array({quality_receipt_row(0), quality_receipt_row(QUALITY_RECEIPT_M), quality_receipt_row(2 * QUALITY_RECEIPT_M)});
  with_partial[2]["partial"] = true;
  o = opts();
  o.start = 0;
  o.end = 2 * QUALITY_RECEIPT_M;
  r = quality_receipt(with_partial, o);
  EXPECT_EQ(r["incompleteCandles"], 1);
  EXPECT_EQ(r["missingIntervals"], 0);
  EXPECT_EQ(r["status"], "complete");
  // final false and complete false inside the range leave their slots missing.
  with_partial[0]["final"] = false;
  with_partial[1]["complete"] = false;
  r = quality_receipt(with_partial, o);
  // Three rows are flagged unfinished, but the one at 120000 sits on the exclusive end, so just
  // the slots at 0 and 60000 go missing.
  EXPECT_EQ(r["incompleteCandles"], 3);
  EXPECT_EQ(r["missingIntervals"], 2);
  // A row whose close lies past the largest time is unfinished, not an overflow.
  r = quality_receipt(Json::array({quality_receipt_row(0), quality_receipt_row(INT64_MAX / QUALITY_RECEIPT_M * QUALITY_RECEIPT_M)}), o);
  // That time is the last whole minute an int64 can hold, so adding one bar to find its close
  // would overflow.
  EXPECT_EQ(r["incompleteCandles"], 1);
}

TEST(QualityReceipt, ManyGapsAreTruncatedButCounted) {
  Json rows = Json::array();
  for (int i = 0; i <= 129; ++i) rows.push_back(quality_receipt_row(i * 2 * QUALITY_RECEIPT_M));  // 129 single-slot gaps
  Json r = quality_receipt(rows, opts());
  EXPECT_EQ(r["missingRangeCount"], 129);
  // Rows sit on even minutes 0 to 258, leaving 129 odd minutes empty. The list stops at 128 ranges
  // while both counters keep the full figure.
  EXPECT_EQ(r["missingRanges"].size(), 128u);
  EXPECT_EQ(r["missingRangesTruncated"], true);
  EXPECT_EQ(r["missingIntervals"], 129);
}

TEST(QualityReceipt, EntireModeNeedsTheBoundary) {
  Json rows = Json::array({quality_receipt_row(0), quality_receipt_row(QUALITY_RECEIPT_M)});
  auto o = opts();
  o.mode = "entire";
  // The rows have no gap, yet in this mode that is not enough: an unset boundary and a false one
  // both read as incomplete, and only true completes it.
  EXPECT_EQ(quality_receipt(rows, o)["status"], "incomplete");
  o.boundary = false;
  EXPECT_EQ(quality_receipt(rows, o)["status"], "incomplete");
  o.boundary = true;
  Json r = quality_receipt(rows, o);
  EXPECT_EQ(r["status"], "complete");
  EXPECT_EQ(r["exchangeBoundaryReached"], true);
}

TEST(QualityReceipt, SelectionBlockForcesIncomplete) {
  Json rows = Json::array({quality_receipt_row(0), quality_receipt_row(QUALITY_RECEIPT_M)});
  auto o = opts();
  // The selection asks for ten minutes while the rows cover the first two, so eight are missing.
  // Its requested block and missing count replace the figures the rows alone would give.
  o.selection = Json{{"version", 1},
                     {"requested", {{"startMs", 0}, {"endMsExclusive", 10 * QUALITY_RECEIPT_M}, {"candleCount", 10}, {"mode", "entire"}}},
                     {"missingIntervals", 8},
                     {"missingRanges", Json::array({{{"startMs", 2 * QUALITY_RECEIPT_M}, {"endMsExclusive", 10 * QUALITY_RECEIPT_M}, {"count", 8}}})},
                     {"missingRangeCount", 1},
                     {"missingRangesTruncated", false}};
  Json r = quality_receipt(rows, o);
  EXPECT_EQ(r["status"], "incomplete");
  // The rows' own range has no gap, and this key keeps that fact apart from the status, which
  // follows the wider selection.
  EXPECT_EQ(r["testedRangeComplete"], true);
  EXPECT_EQ(r["missingIntervals"], 8);
  EXPECT_EQ(r["requested"]["candleCount"], 10);
  EXPECT_EQ(r["selection"], o.selection);
  auto last = r.items().begin();
  for (auto it = r.items().begin(); it != r.items().end(); ++it) last = it;
  EXPECT_EQ(last.key(), "selection");
}

TEST(QualityReceipt, DigestTellsIntegerFromFloat) {
  Json a = Json::array({quality_receipt_row(0)});
  Json b = a;
  // The two volumes are numerically equal and differ only in type, so a digest that normalised
  // numbers would fail here.
  a[0]["volume"] = 10;
  b[0]["volume"] = 10.0;
  EXPECT_NE(quality_receipt(a, opts())["candlesSha256"], quality_receipt(b, opts())["candlesSha256"]);
  auto o = opts();
  // A supplied hash is passed through as it is, with no check of its form or of the rows behind
  // it.
  o.candle_hash = "given";
  EXPECT_EQ(quality_receipt(a, o)["candlesSha256"], "given");
  o = opts();
  o.hash_candles = false;
  EXPECT_TRUE(quality_receipt(a, o)["candlesSha256"].is_null());
  // JSON has no way to write NaN, so such a row is refused instead of being hashed.
  Json bad = Json::array({quality_receipt_row(0, std::numeric_limits<double>::quiet_NaN())});
  EXPECT_THROW(quality_receipt(bad, opts()), InvalidInputError);
}

TEST(QualityReceipt, BoundsCorrections) {
  Json rows = Json::array({quality_receipt_row(0), quality_receipt_row(QUALITY_RECEIPT_M)});
  rows[0]["providerHigh"] = 2.0;  // equal to high
  rows[0]["providerLow"] = 0.4;   // below low
  rows[1]["providerHigh"] = nullptr;
  // The one difference is the provider low of 0.4 against a low of 0.5. The null provider high in
  // the second row adds nothing.
  EXPECT_EQ(quality_receipt(rows, opts())["recordedBoundsCorrections"], 1);
}

TEST(QualityReceipt, Refusals) {
  struct Case {
    const char* name;
    Json rows;
    // Bounds are Json so that cases can pass 1.0 or true, which must be refused by type even where
    // the number would fit the grid.
    Json start;
    Json end;
    std::string bar;
    const char* message;
  };
  // Some cases turn on arithmetic. Seven minutes is not a whole number of 5m steps. A row at
  // 120000 is on the minute but off the 5m grid that starts at 0. A last row near the int64 limit
  // has no representable end, so its defaulted bound is refused. "1M" differs from "1m" only by
  // case and has no fixed length in minutes.
  const std::vector<Case> cases = {
      {"float start", Json::array(), 1.0, nullptr, "1m", "Invalid quality range start"},
      {"boolean start", Json::array(), true, nullptr, "1m", "Invalid quality range start"},
      {"negative start", Json::array(), -QUALITY_RECEIPT_M, nullptr, "1m", "Invalid quality range start"},
      {"end without start", Json::array(), nullptr, 5 * QUALITY_RECEIPT_M, "1m", "Invalid quality range end"},
      {"end at start", Json::array(), 0, 0, "1m", "Invalid quality range end"},
      {"partial step", Json::array(), 0, 7 * QUALITY_RECEIPT_M, "5m", "Invalid quality range end"},
      {"half minute", Json::array({quality_receipt_row(90'000)}), nullptr, nullptr, "1m",
       "Quality candles require sorted, unique minute timestamps"},
      {"repeated", Json::array({quality_receipt_row(0), quality_receipt_row(0)}), nullptr, nullptr, "1m",
       "Quality candles require sorted, unique minute timestamps"},
      {"off grid", Json::array({quality_receipt_row(2 * QUALITY_RECEIPT_M)}), 0, 10 * QUALITY_RECEIPT_M, "5m",
       "Quality candle alignment differs from requested interval"},
      // Defaulted bounds are tested before any row is walked.
      {"float first time", Json::array({timed(60'000.0), timed(2 * QUALITY_RECEIPT_M)}), nullptr, nullptr, "1m",
       "Invalid quality range start"},
      {"float last time", Json::array({timed(QUALITY_RECEIPT_M), timed(120'000.0)}), nullptr, nullptr, "1m",
       "Invalid quality range end"},
      {"no first time", Json::array({Json{{"open", 1}}, timed(2 * QUALITY_RECEIPT_M)}), nullptr, nullptr, "1m",
       "Invalid quality range start"},
      {"text last time", Json::array({timed(QUALITY_RECEIPT_M), timed("120000")}), 0, nullptr, "1m", "Invalid quality range end"},
      {"negative first time", Json::array({timed(-QUALITY_RECEIPT_M), timed(QUALITY_RECEIPT_M)}), nullptr, nullptr, "1m",
       "Invalid quality range start"},
      {"end past the integers", Json::array({timed(INT64_MAX / QUALITY_RECEIPT_M * QUALITY_RECEIPT_M)}), nullptr, nullptr, "1m",
       "Invalid quality range end"},
      {"float first time, bounds given", Json::array({timed(60'000.0), timed(2 * QUALITY_RECEIPT_M)}), 0, 3 * QUALITY_RECEIPT_M, "1m",
       "Quality candles require sorted, unique minute timestamps"},
      {"month bar", Json::array(), nullptr, nullptr, "1M", "Quality receipt requires a whole-minute interval"},
      {"zero bar", Json::array(), nullptr, nullptr, "0m", "Quality receipt requires a whole-minute interval"},
  };
  for (const auto& c : cases) {
    auto o = opts(c.bar);
    o.start = c.start;
    o.end = c.end;
    try {
      quality_receipt(c.rows, o);
      // A non-fatal failure lets the remaining cases run, and the name tells which row of the
      // table it was.
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const InvalidInputError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
  // One week is 7 * 24 * 3600 * 1000 = 604800000 ms. The hour suffix is accepted in lower case
  // too.
  EXPECT_EQ(receipt_interval_ms("1W"), 604'800'000);
  EXPECT_EQ(receipt_interval_ms("2h"), 7'200'000);
}

TEST(QualityReceipt, FromTimesMatchesRowsAndUnknown) {
  std::vector<std::int64_t> times = {0, QUALITY_RECEIPT_M, 3 * QUALITY_RECEIPT_M};
  auto o = opts();
  Json a = receipt_from_times(times, o);
  Json b = quality_receipt(Json::array({quality_receipt_row(0), quality_receipt_row(QUALITY_RECEIPT_M), quality_receipt_row(3 * QUALITY_RECEIPT_M)}), o);
  // Times alone carry no prices or volumes to hash, so the digest is null. It is dropped from both
  // receipts before the rest is compared.
  EXPECT_TRUE(a["candlesSha256"].is_null());
  a.erase("candlesSha256");
  b.erase("candlesSha256");
  EXPECT_EQ(a, b);
  EXPECT_EQ(unknown_receipt().dump(),
            R"({"version":1,"status":"unknown","reason":"This saved run predates recorded coverage evidence."})");
}

}  // namespace
}  // namespace vexlo::market
