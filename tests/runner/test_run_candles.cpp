/*
 * Checks how a run gets its candles, either from rows handed in by the caller or from the candle
 * store with its backfills. Provided rows are first brought to one normal form, then inspected as
 * a whole series, cut to the asked range and held against the clock. A refusal comes back as the
 * error text of the result, and the validation and warnings beside it show how far the loading
 * got. The sharing test runs the same inputs through both the plain and the shared loading and
 * expects equal answers. The clock is the fixture's `now`, which the tests move to decide whether
 * the newest bar has closed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "market/candle_store.h"
#include "market/download/backfill_file.h"
#include "market/public_markets.h"
#include "runner/runner.h"
#include "runner_support.h"

namespace vexlo::runner {
namespace {

using testing::FIRST_CANDLE_MS;
using testing::HOUR_MS;
using testing::RunnerFixture;
using ::testing::ElementsAre;

// Expected first in the warnings of a provided list that got past normalisation; runs from the
// store do not carry it.
constexpr std::string_view PROVIDED = "Result uses a VEXLO-provided exact candle slice.";
constexpr std::string_view SUBSET = "Result uses a filtered subset of the stored dataset.";

// Reads the time as a signed integer, so a time left as text would fail here instead of comparing
// equal.
std::vector<std::int64_t> times(const Json& candles) {
  std::vector<std::int64_t> out;
  for (const Json& c : candles) out.push_back(c["time"].get<std::int64_t>());
  return out;
}

TEST(RunnerCandles, AnEmptyProvidedListIsRefusedByTheInspection) {
  RunnerFixture f;
  const Runner r = f.make();
  const Json none = Json::array();
  // An empty list still counts as provided: the loading does not turn to the store, and the
  // inspection reports a count of 0.
  const LoadedCandles out = r.load_run_candles("okx", "BTC-USDT", "1H", {.provided_candles = &none});
  EXPECT_EQ(out.error, "No candles available.");
  EXPECT_THAT(out.warnings, ElementsAre(std::string(PROVIDED), "No candles loaded."));
  EXPECT_EQ(out.validation["count"], 0);
  EXPECT_TRUE(out.candles.empty());
}

TEST(RunnerCandles, ProvidedCandlesAreNormalisedSortedAndCheckedForFinality) {
  RunnerFixture f;
  const Runner r = f.make();
  Json rows = testing::hourly_candles(4);
  // After the reversal rows[0] is the newest candle and rows[3] the oldest, so edits to rows[3]
  // show up in out.candles[0] and edits to rows[2] in out.candles[1].
  std::reverse(rows.begin(), rows.end());
  // The flags go by truth, not by presence: 0 passes as not partial, while the text "yes" is
  // refused further down.
  rows[0]["partial"] = 0;
  rows[1]["final"] = nullptr;  // not the boolean false
  rows[2]["time"] = std::to_string(rows[2]["time"].get<std::int64_t>());
  rows[2]["open"] = "100.5";
  rows[3].erase("volume");
  rows[3]["extra"] = "dropped";
  const LoadedCandles out = r.load_run_candles("okx", "BTC-USDT", "1H", {.provided_candles = &rows});
  ASSERT_FALSE(out.error) << *out.error;
  EXPECT_EQ(times(out.candles), (std::vector<std::int64_t>{FIRST_CANDLE_MS, FIRST_CANDLE_MS + HOUR_MS,
                                                            FIRST_CANDLE_MS + 2 * HOUR_MS, FIRST_CANDLE_MS + 3 * HOUR_MS}));
  std::vector<std::string> keys;
  // The unknown member is gone and the missing volume is back in its usual place, so the keys are
  // the same six in the same order.
  for (const auto& [key, value] : out.candles[0].items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("time", "open", "high", "low", "close", "volume"));
  // Compared as text because 0 and 0.0 are equal as JSON numbers; the filled-in volume has to be a
  // float.
  EXPECT_EQ(write_json(out.candles[0]["volume"]), "0.0");
  EXPECT_EQ(out.candles[1]["open"], 100.5);
  EXPECT_THAT(out.warnings, ElementsAre(std::string(PROVIDED)));
  EXPECT_TRUE(out.validation["ok"].get<bool>());

  // One flagged row among three refuses the whole list. This happens before the inspection, so the
  // validation stays an empty object and not even the provided-slice warning is given.
  for (const auto& [flag, value] : {std::pair{"final", Json(false)}, std::pair{"complete", Json(false)},
                                    std::pair{"partial", Json(true)}, std::pair{"partial", Json("yes")}}) {
    Json bad = testing::hourly_candles(3);
    bad[1][flag] = value;
    const LoadedCandles refused = r.load_run_candles("okx", "BTC-USDT", "1H", {.provided_candles = &bad});
    EXPECT_EQ(refused.error, "Invalid provided candles: Provided candles contain an unfinished or partial interval; "
                             "obtain complete history first.");
    EXPECT_EQ(refused.validation, Json::object());
    EXPECT_TRUE(refused.warnings.empty());
  }
  Json unreadable = testing::hourly_candles(3);
  unreadable[1]["close"] = "abc";
  // A price that is no number is refused under the same prefix; the wording after it is not fixed
  // here.
  const LoadedCandles refused = r.load_run_candles("okx", "BTC-USDT", "1H", {.provided_candles = &unreadable});
  ASSERT_TRUE(refused.error);
  EXPECT_TRUE(refused.error->starts_with("Invalid provided candles: ")) << *refused.error;
}

// Rows already in the normal form pass as they are; rows a step away from it
// (an unsigned time, a whole-number price, members out of order) come out in
// exactly that form, kinds included.
TEST(RunnerCandles, ProvidedRowsComeOutInTheOneNormalFormWithItsKinds) {
  RunnerFixture f;
  const Runner r = f.make();
  Json rows = testing::hourly_candles(4);
  // The value is unchanged and only its JSON kind differs, which an equality check would not
  // notice.
  rows[1]["time"] = static_cast<std::uint64_t>(rows[1]["time"].get<std::int64_t>());
  rows[2]["low"] = 90;
  // Builds the last row again with "open" ahead of "time"; the output has to put the time first
  // again.
  Json reordered = Json::object();
  for (const char* key : {"open", "time", "high", "low", "close", "volume"}) reordered[key] = rows[3][key];
  rows[3] = reordered;
  const LoadedCandles out = r.load_run_candles("okx", "BTC-USDT", "1H", {.provided_candles = &rows});
  ASSERT_FALSE(out.error) << *out.error;
  ASSERT_EQ(out.candles.size(), 4u);
  for (const Json& row : out.candles) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : row.items()) {
      keys.push_back(key);
      if (key == "time") {
        // An unsigned number also answers true to is_number_integer, so the second test is what
        // proves the conversion to signed.
        EXPECT_TRUE(value.is_number_integer() && !value.is_number_unsigned()) << row;
      } else {
        EXPECT_TRUE(value.is_number_float()) << row;
      }
    }
    EXPECT_THAT(keys, ElementsAre("time", "open", "high", "low", "close", "volume"));
  }
  // A row that was already normal must come out with the same text, while the low given as 90 is
  // written as 90.0.
  EXPECT_EQ(write_json(out.candles[0]), write_json(rows[0]));
  EXPECT_EQ(write_json(out.candles[2]["low"]), "90.0");
}

// A sweep loads each frozen market once; every run then refuses and warns as
// its own loading would have, the clock read at the run.
TEST(RunnerCandles, SharedCandlesGiveEachRunWhatItsOwnLoadingWould) {
  RunnerFixture f;
  const Runner r = f.make();
  const Json rows = testing::hourly_candles(12);
  Json gap = rows;
  // Takes out the candle of hour 5, so eleven rows remain with a two-hour step in the middle.
  gap.erase(gap.begin() + 5);
  Json unreadable = rows;
  unreadable[3]["close"] = "abc";
  const Json two = Json(std::vector<Json>(rows.begin(), rows.begin() + 2));
  // The twelfth candle opens at hour 11 and closes at hour 12, which makes this the first moment
  // at which the whole list is closed.
  const std::int64_t last_close = FIRST_CANDLE_MS + 12 * HOUR_MS;
  // The rows are as loading leaves them (a sweep's frozen list): left in
  // place where loading would copy them unchanged, and only there.
  const Json reversed = Json(std::vector<Json>(rows.rbegin(), rows.rend()));
  const Json one = Json::array({rows[0]});
  // The whole-number open has to become a float, so this list cannot be used in place and is
  // copied.
  Json integral = rows;
  integral[4]["open"] = 100;
  // `borrowed` says whether the shared candles are expected to be the caller's own list, at the
  // same address, and not a copy.
  struct Case {
    const char* what;
    const Json* candles;
    std::optional<std::int64_t> start, end;
    std::int64_t now;
    bool borrowed = false;
  };
  // Bounds are inclusive: the cut from hour 2 to hour 8 keeps seven candles, and a start at hour
  // 11 leaves a single one. With the clock 1 ms before the last close the whole list has an open
  // candle, but an end at hour 9 leaves that candle outside the run.
  const Case cases[] = {
      {"whole", &rows, std::nullopt, std::nullopt, last_close, true},
      {"cut", &rows, FIRST_CANDLE_MS + 2 * HOUR_MS, FIRST_CANDLE_MS + 8 * HOUR_MS, last_close},
      {"last candle open", &rows, std::nullopt, std::nullopt, last_close - 1, true},
      {"cut before the open candle", &rows, std::nullopt, FIRST_CANDLE_MS + 9 * HOUR_MS, last_close - 1},
      {"too few after the cut", &rows, FIRST_CANDLE_MS + 11 * HOUR_MS, std::nullopt, last_close},
      {"two", &two, std::nullopt, std::nullopt, last_close, true},
      {"gap", &gap, std::nullopt, std::nullopt, last_close, true},
      {"unreadable", &unreadable, std::nullopt, std::nullopt, last_close},
      {"out of order", &reversed, std::nullopt, std::nullopt, last_close},
      {"one", &one, std::nullopt, std::nullopt, last_close},
      {"a whole-number price", &integral, std::nullopt, std::nullopt, last_close},
  };
  for (const Case& c : cases) {
    // Set before both loadings, so the plain one and the refusal check below judge the last candle
    // at the same moment.
    f.now = c.now;
    const LoadOptions options{.provided_candles = c.candles, .start_ms = c.start, .end_ms = c.end};
    const LoadedCandles own = r.load_run_candles("okx", "BTC-USDT", "1H", options);
    const SharedRunCandles shared = r.share_run_candles("okx", "BTC-USDT", "1H", options);
    std::vector<std::string> warnings;
    // The refusal is the return value and the warnings arrive through the last argument, which
    // starts empty for each case.
    const std::optional<std::string> refusal = shared_run_refusal(shared, [&] { return f.now; }, warnings);
    EXPECT_EQ(refusal, own.error) << c.what;
    EXPECT_EQ(warnings, own.warnings) << c.what;
    EXPECT_EQ(shared.loaded.validation, own.validation) << c.what;
    // Compares addresses, not contents: a needless copy would hold equal rows and still fail here.
    EXPECT_EQ(&shared.candles() == c.candles, c.borrowed) << c.what;
    // The candles, their coverage and the encoded form are compared only for a run that was
    // accepted.
    if (!own.error) {
      EXPECT_EQ(shared.candles(), own.candles) << c.what;
      EXPECT_EQ(shared.coverage, coverage(own.candles)) << c.what;
      EXPECT_NE(shared.encoded, nullptr) << c.what;
    }
  }
}

TEST(RunnerCandles, DuplicatesStayInTheirOrderAndAreReported) {
  RunnerFixture f;
  const Runner r = f.make();
  Json rows = testing::hourly_candles(3);
  // The twin shares its time with rows[1] but closes 1 higher; its high goes up by 2 so that the
  // close still lies under it.
  Json twin = rows[1];
  twin["close"] = 1.0 + rows[1]["close"].get<double>();
  twin["high"] = 1.0 + rows[1]["high"].get<double>() + 1.0;
  rows.push_back(twin);
  const LoadedCandles out = r.load_run_candles("okx", "BTC-USDT", "1H", {.provided_candles = &rows});
  ASSERT_FALSE(out.error) << *out.error;
  ASSERT_EQ(out.candles.size(), 4u);
  // Sorting by time must keep equal times in the order given. The twin was appended last, so it
  // lands at index 2, right behind the original, and the duplicate is counted without refusing the
  // run.
  EXPECT_EQ(out.candles[1]["close"], rows[1]["close"]);
  EXPECT_EQ(out.candles[2]["close"], twin["close"]);
  EXPECT_EQ(out.validation["duplicateCount"], 1);
}

TEST(RunnerCandles, BitunixBoundsAreKeptOnlyForBitunix) {
  RunnerFixture f;
  const Runner r = f.make();
  Json rows = Json::array();
  for (int i = 0; i < 2; ++i) {
    // The provider's high of 10.5 lies under the close of 11, and the candle's high is 11 to cover
    // that close. The low and the provider's low are both 9.5.
    rows.push_back({{"time", FIRST_CANDLE_MS + i * HOUR_MS}, {"open", 10.0}, {"high", 11.0}, {"low", 9.5},
                    {"close", 11.0}, {"volume", 1.0}, {"providerHigh", 10.5}, {"providerLow", 9.5}});
  }
  const LoadedCandles kept = r.load_run_candles("bitunix", "BTCUSDT", "1H", {.provided_candles = &rows});
  ASSERT_FALSE(kept.error) << *kept.error;
  EXPECT_EQ(kept.candles[0]["providerHigh"], 10.5);
  EXPECT_EQ(kept.candles[0]["providerLow"], 9.5);
  // The exchange name is matched exactly, so "Bitunix" with a capital loses the bounds just as
  // "okx" does.
  for (const char* other : {"okx", "Bitunix"}) {
    const LoadedCandles dropped = r.load_run_candles(other, "BTCUSDT", "1H", {.provided_candles = &rows});
    ASSERT_FALSE(dropped.error) << *dropped.error;
    EXPECT_FALSE(dropped.candles[0].contains("providerHigh")) << other;
  }
  rows[1]["providerHigh"] = 12.0;  // not what the high was widened from
  const LoadedCandles refused = r.load_run_candles("bitunix", "BTCUSDT", "1H", {.provided_candles = &rows});
  ASSERT_TRUE(refused.error);
  EXPECT_TRUE(refused.error->starts_with("Invalid provided candles: "));
}

TEST(RunnerCandles, TheRangeIsInclusiveAndACutAddsItsWarning) {
  RunnerFixture f;
  const Runner r = f.make();
  const Json rows = testing::hourly_candles(6);
  const std::int64_t t2 = FIRST_CANDLE_MS + 2 * HOUR_MS;
  const std::int64_t t4 = FIRST_CANDLE_MS + 4 * HOUR_MS;
  LoadedCandles out = r.load_run_candles("okx", "BTC-USDT", "1H",
                                         {.provided_candles = &rows, .start_ms = t2, .end_ms = t4});
  EXPECT_EQ(times(out.candles), (std::vector<std::int64_t>{t2, t2 + HOUR_MS, t4}));
  EXPECT_THAT(out.warnings, ElementsAre(std::string(PROVIDED), std::string(SUBSET)));
  EXPECT_EQ(out.validation["count"], 6);  // the report covers the whole series

  // A start 1 ms after hour 4 leaves only hour 5. The run is refused, yet the one remaining candle
  // is still returned with the error.
  out = r.load_run_candles("okx", "BTC-USDT", "1H", {.provided_candles = &rows, .start_ms = t4 + 1});
  EXPECT_EQ(out.error, "Not enough candles after filtering (need >= 2).");
  EXPECT_EQ(times(out.candles), (std::vector<std::int64_t>{FIRST_CANDLE_MS + 5 * HOUR_MS}));
  // Bounds that keep every candle add no warning.
  out = r.load_run_candles("okx", "BTC-USDT", "1H",
                           {.provided_candles = &rows, .start_ms = FIRST_CANDLE_MS, .end_ms = t4 + HOUR_MS});
  EXPECT_FALSE(out.error);
  EXPECT_THAT(out.warnings, ElementsAre(std::string(PROVIDED)));
}

TEST(RunnerCandles, ABarThatHasNotClosedRefusesTheRun) {
  RunnerFixture f;
  const Json rows = testing::hourly_candles(3);
  const std::int64_t last_close = FIRST_CANDLE_MS + 3 * HOUR_MS;
  // A candle that closes exactly at the clock counts as closed; 1 ms earlier it is unfinished.
  f.now = last_close;
  EXPECT_FALSE(f.make().load_run_candles("okx", "BTC-USDT", "1H", {.provided_candles = &rows}).error);
  f.now = last_close - 1;
  const LoadedCandles out = f.make().load_run_candles("okx", "BTC-USDT", "1H", {.provided_candles = &rows});
  EXPECT_EQ(out.error, "Selected range contains an unfinished candle; wait for it to close and refresh history.");
  // The candles are withheld, but the report of the inspection, made before this check, stays in
  // the result.
  EXPECT_TRUE(out.candles.empty());
  EXPECT_EQ(out.validation["count"], 3);
  // A bar the runner does not accept is thrown as an exception, unlike the refusals above that
  // come back in `error`.
  EXPECT_THROW(f.make().load_run_candles("okx", "BTC-USDT", "2W", {.provided_candles = &rows}), InvalidInputError);
}

using testing::store_candles;

TEST(RunnerCandles, StoredHistoryComesFromTheCandleStore) {
  RunnerFixture f;
  const Runner r = f.make();
  const Json rows = testing::hourly_candles(5);
  std::vector<market::Candle> candles = store_candles(rows);
  market::CandleStore(r.settings().data_dir).save_candles("okx", "BTC-USDT", "1H", candles);
  LoadedCandles out = r.load_run_candles("okx", "BTC-USDT", "1H");
  ASSERT_FALSE(out.error) << *out.error;
  EXPECT_EQ(times(out.candles), times(rows));
  EXPECT_EQ(out.candles[2]["close"], rows[2]["close"]);
  EXPECT_TRUE(out.warnings.empty());

  // The end is inclusive: the candle opening at it is in the run.
  out = r.load_run_candles("okx", "BTC-USDT", "1H",
                           {.start_ms = FIRST_CANDLE_MS + HOUR_MS, .end_ms = FIRST_CANDLE_MS + 3 * HOUR_MS});
  ASSERT_FALSE(out.error) << *out.error;
  EXPECT_EQ(times(out.candles), (std::vector<std::int64_t>{FIRST_CANDLE_MS + HOUR_MS, FIRST_CANDLE_MS + 2 * HOUR_MS,
                                                            FIRST_CANDLE_MS + 3 * HOUR_MS}));
  EXPECT_THAT(out.warnings, ElementsAre(std::string(SUBSET)));
  EXPECT_EQ(out.validation["count"], 5);  // the inspection saw the whole series

  // A defect before the range still refuses the run.
  candles[0].low = candles[0].high + 1.0;
  market::CandleStore(r.settings().data_dir).save_candles("okx", "BTC-USDT", "1H", candles);
  out = r.load_run_candles("okx", "BTC-USDT", "1H", {.start_ms = FIRST_CANDLE_MS + 2 * HOUR_MS});
  EXPECT_EQ(out.error, "Candle low/high invalid at index 0.; Dataset contains 1 invalid candles.");
  EXPECT_TRUE(out.candles.empty());

  // A missing dataset is an empty series; a store refusal comes back unprefixed.
  out = r.load_run_candles("okx", "ETH-USDT", "1H");
  // Nothing stored gives the same answer as an empty provided list.
  EXPECT_EQ(out.error, "No candles available.");
  out = r.load_run_candles("nowhere", "BTC-USDT", "1H");
  EXPECT_EQ(out.error, "Unsupported exchange: nowhere");
  // The store refused before any candle was inspected, hence the empty object.
  EXPECT_EQ(out.validation, Json::object());
}

// The run's range is read through the continuous selection, which refuses a
// gap or a forming bar inside it; one outside it is only the inspection's warning.
TEST(RunnerCandles, StoredHistoryIsCheckedOverTheRunsRange) {
  RunnerFixture f;
  const Runner r = f.make();
  const Json all = testing::hourly_candles(8);
  Json rows = all;
  rows.erase(rows.begin() + 1);  // no candle at FIRST_CANDLE_MS + 1 h
  market::CandleStore(r.settings().data_dir).save_candles("okx", "BTC-USDT", "1H", store_candles(rows));
  const std::string gap_refusal =
      "Finder history contains missing or unfinished intervals. Repair the selected range before sweeping; no "
      "candles were invented.";

  // Without bounds the range is the whole stored series, so the gap at hour 1 is inside it.
  LoadedCandles out = r.load_run_candles("okx", "BTC-USDT", "1H");
  EXPECT_EQ(out.error, gap_refusal);
  EXPECT_EQ(out.validation, Json::object());
  out = r.load_run_candles("okx", "BTC-USDT", "1H",
                           {.start_ms = FIRST_CANDLE_MS, .end_ms = FIRST_CANDLE_MS + 3 * HOUR_MS});
  EXPECT_EQ(out.error, gap_refusal);

  out = r.load_run_candles("okx", "BTC-USDT", "1H", {.start_ms = FIRST_CANDLE_MS + 2 * HOUR_MS});
  ASSERT_FALSE(out.error) << *out.error;
  // Hours 2 to 7 make six candles. The gap before them no longer refuses the run, but the
  // inspection of the whole series still warns of it, ahead of the subset warning.
  EXPECT_EQ(out.candles.size(), 6u);
  EXPECT_THAT(out.warnings, ElementsAre("Dataset contains 1 missing-bar gaps.",
                                        "Dataset has 1 interval mismatches relative to expected 3600000ms.",
                                        std::string(SUBSET)));
  EXPECT_EQ(out.validation["gapCount"], 1);

  // The newest stored bar is still forming at the run's clock.
  f.now = FIRST_CANDLE_MS + 7 * HOUR_MS + HOUR_MS / 2;
  out = f.make().load_run_candles("okx", "BTC-USDT", "1H", {.start_ms = FIRST_CANDLE_MS + 2 * HOUR_MS});
  EXPECT_EQ(out.error, "Selected range contains an unfinished candle; wait for it to close and refresh history.");

  // Moves the clock far past the last close, so that the load below can only be judged on the gap.
  f.now = FIRST_CANDLE_MS + 1000 * HOUR_MS;

  // A saved backfill of the missing hour completes the stored series.
  const market::Market okx{"okx", "BTC-USDT", "1H", "futures"};
  // Files the missing candle under the market's description in the data folder's backfills. The
  // store itself is not written again: the next load joins the two and finds eight candles without
  // a gap.
  market::download::save_download(r.settings().data_dir / "backfills", okx.description(),
                                  {{FIRST_CANDLE_MS + HOUR_MS, all[1]}}, {});
  out = r.load_run_candles("okx", "BTC-USDT", "1H");
  ASSERT_FALSE(out.error) << *out.error;
  EXPECT_EQ(times(out.candles), times(all));
  EXPECT_EQ(out.validation["gapCount"], 0);
}

}  // namespace
}  // namespace vexlo::runner
