// The upload's streaming read of its record against the whole-tree path it
// replaces: the same members for the request model, and rows that import
// exactly as import_candles imports the JSON list (the same candles stored or
// the same refusal).
#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <functional>
#include <random>

#include "common/errors.h"
#include "common/json.h"
#include "http/upload_record.h"
#include "market/candle_store.h"
#include "../temp_folder.h"

namespace vexlo::http {
namespace {

namespace fs = std::filesystem;

class UploadRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = folder_.path();
  }

  // What each path stores for the candle list of `text`, or its refusal.
  struct Outcome {
    std::string refusal;
    std::vector<market::Candle> stored;
  };
  Outcome through_tree(const std::string& text) {
    market::CandleStore store(root_ / "tree");
    Outcome out;
    try {
      store.import_candles("okx", "BTC", "1m", parse_json(text)["candles"]);
    } catch (const InvalidInputError& e) {
      out.refusal = e.what();
    }
    out.stored = store.load_candles("okx", "BTC", "1m");
    return out;
  }
  Outcome through_rows(const std::string& text) {
    market::CandleStore store(root_ / "rows");
    Outcome out;
    try {
      const UploadRecord upload = read_upload_record(text, 600'000);
      market::import_candles(store, "okx", "BTC", "1m", upload.rows);
    } catch (const InvalidInputError& e) {
      out.refusal = e.what();
    }
    out.stored = store.load_candles("okx", "BTC", "1m");
    return out;
  }

  vexlo::testing::TempFolder folder_;
  fs::path root_;
};

TEST_F(UploadRecordTest, RowsImportAsTheJsonListImports) {
  const std::vector<std::string> lists = {
      // Integers, floats and numeric text; volume absent is 0.
      R"([{"time":60000,"open":10,"high":11.5,"low":9,"close":"10.25","volume":"3"},
          {"time":"120000","open":1e1,"high":11,"low":9,"close":10}])",
      // A fractional time is cut; repeated keys take the last value.
      R"([{"time":60000.9,"open":10,"high":11,"low":9,"close":10,"close":10.5}])",
      // Unknown keys, nested ones too, are ignored; a nested "close" is not the row's.
      R"([{"time":60000,"meta":{"close":1,"x":[{"open":2}]},"open":10,"high":11,"low":9,"close":10,"tags":[]}])",
      // Rows that do not read: the first one is named.
      R"([{"time":60000,"open":10,"high":11,"low":9,"close":10},{"time":120000,"open":10,"high":11,"low":9},
          {"time":180000}])",
      R"([{"time":60000,"open":10,"high":11,"low":9,"close":10}, [1,2,3], 7])",
      R"([{"time":60000,"open":{"v":10},"high":11,"low":9,"close":10}])",
      R"([{"time":60000,"open":[10],"high":11,"low":9,"close":10}])",
      R"([{"time":true,"open":10,"high":11,"low":9,"close":10}])",
      R"([{"time":60000,"open":null,"high":11,"low":9,"close":10}])",
      R"([{"time":60000,"open":"ten","high":11,"low":9,"close":10}])",
      R"([{"time":"6e4","open":10,"high":11,"low":9,"close":10}])",
      R"([{"time":9223372036854775808,"open":10,"high":11,"low":9,"close":10}])",
      // Rows that read but fail the candle checks.
      R"([{"time":60000,"open":10,"high":9,"low":11,"close":10}])",
      R"([{"time":60000,"open":10,"high":11,"low":9,"close":10,"volume":-1}])",
      R"([{"time":60000,"open":10,"high":11,"low":0,"close":10}])",
      // An underflow only the general reader takes: the rows are read once.
      R"([{"time":60000,"open":10,"high":11,"low":9,"close":10,"volume":1e-400},
          {"time":120000,"open":10,"high":11,"low":9,"close":10}])",
  };
  for (const std::string& list : lists) {
    SCOPED_TRACE(list);
    const std::string text = R"({"exchange":"okx","symbol":"BTC","candles":)" + list + "}";
    const Outcome tree = through_tree(text);
    const Outcome rows = through_rows(text);
    EXPECT_EQ(rows.refusal, tree.refusal);
    EXPECT_EQ(rows.stored, tree.stored);
  }
}

// The plain rows are read straight from the text; every number form must give
// the double (to the bit) and the unreadable rows the general reading gives.
TEST_F(UploadRecordTest, PlainRowNumbersReadAsTheGeneralReaderReadsThem) {
  std::mt19937_64 random(20261227);
  const auto pick = [&random](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
  const auto digits = [&](int count, bool leading) {
    std::string out;
    for (int i = 0; i < count; ++i) out.push_back(static_cast<char>('0' + ((i == 0 && leading) ? pick(1, 9) : pick(0, 9))));
    return out;
  };
  const auto number = [&]() {
    // Whole numbers past 64 bits are refused whole, so they stay within 18 digits.
    std::string text = pick(0, 3) == 0 ? "-" : "";
    const bool fraction = pick(0, 2) != 0;
    const bool exponent = pick(0, 5) == 0;
    text += pick(0, 4) == 0 ? "0" : digits(pick(1, fraction || exponent ? 22 : 18), true);
    if (fraction) text += "." + digits(pick(1, 25), false);
    if (exponent) text += std::string(pick(0, 1) ? "e" : "E") + (pick(0, 2) == 0 ? "-" : pick(0, 1) ? "+" : "") +
                          std::to_string(pick(0, 40));
    return text;
  };
  const std::vector<std::string> times = {"60000", "-9223372036854775808", "9223372036854775807",
                                          "9223372036854775808", "18446744073709551615", "0", "-0"};
  const std::vector<std::string> fixed = {"0.1",     "-0.0", "0.30000000000000004", "123456789012345.6",
                                          "1234567890123456", "9007199254740993", "1e22", "0.0000000000000000000001",
                                          "1.7976931348623157e308", "2.2250738585072014e-308", "123.456e-5"};
  for (int round = 0; round < 40; ++round) {
    std::string list = "[";
    for (int row = 0; row < 500; ++row) {
      if (row) list += pick(0, 1) ? "," : " ,\n ";
      const auto value = [&]() { return pick(0, 20) == 0 ? fixed[static_cast<std::size_t>(pick(0, 10))] : number(); };
      std::string fields = "\"time\":" + (pick(0, 30) == 0 ? times[static_cast<std::size_t>(pick(0, 6))]
                                                            : std::to_string(60'000 * (row + 1)));
      for (const char* name : {"open", "high", "low", "close", "volume"}) {
        if (pick(0, 200) == 0) continue;  // a field missing now and then
        fields += std::string(pick(0, 1) ? "," : " , ") + "\"" + name + "\"" + (pick(0, 1) ? ":" : " : ") + value();
      }
      if (pick(0, 50) == 0) fields += ",\"open\":" + value();  // a repeated key
      if (pick(0, 50) == 0) fields += ",\"extra\":" + value();
      list += "{" + fields + "}";
    }
    list += "]";
    SCOPED_TRACE(round);
    const std::string text = R"({"exchange":"okx","candles":)" + list + "}";
    std::string tree_error, rows_error;
    Json tree;
    UploadRecord upload;
    try {
      tree = parse_json(text)["candles"];
    } catch (const InvalidInputError& e) {
      tree_error = e.what();
    }
    try {
      upload = read_upload_record(text, 600'000);
    } catch (const InvalidInputError& e) {
      rows_error = e.what();
    }
    ASSERT_EQ(rows_error, tree_error);
    if (!tree_error.empty()) continue;
    market::ImportedCandleRows expected;
    for (const Json& row : tree) {
      const auto at = [&row](const char* key) { return row.contains(key) ? &row[key] : nullptr; };
      expected.add({at("time"), at("open"), at("high"), at("low"), at("close"), at("volume")});
    }
    ASSERT_EQ(upload.rows.size(), expected.size());
    ASSERT_EQ(upload.rows.first_unreadable(), expected.first_unreadable());
    ASSERT_EQ(upload.rows.candles().size(), expected.candles().size());
    for (std::size_t i = 0; i < expected.candles().size(); ++i) {
      const market::Candle& a = upload.rows.candles()[i];
      const market::Candle& b = expected.candles()[i];
      ASSERT_EQ(a.time, b.time) << i;
      for (const auto& [x, y] : {std::pair{a.open, b.open}, {a.high, b.high}, {a.low, b.low}, {a.close, b.close},
                                 {a.volume, b.volume}}) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(x), std::bit_cast<std::uint64_t>(y)) << i << ": " << x << " vs " << y;
      }
    }
  }
}

TEST_F(UploadRecordTest, MembersReachTheModelAsTheTreeHasThem) {
  const UploadRecord upload = read_upload_record(
      R"({"exchange":"bybit","symbol":"BTC\u002dUSDT\"\\\/\u00e9","bar":"5m","note":{"deep":[[1],{"a":2}]},
          "list":[1,2],"n":1.5,"exchange":"okx","candles":[{"time":1}]})",
      10);
  const Json expected{{"exchange", "okx"}, {"symbol", "BTC-USDT\"\\/\u00e9"}, {"bar", "5m"}, {"note", Json::object()},
                      {"list", Json::array()}, {"n", 1.5}, {"candles", Json::array()}};
  EXPECT_EQ(upload.record.dump(), expected.dump());
  EXPECT_EQ(upload.row_count, 1u);

  // The last "candles" decides: a list after a list replaces its rows, anything
  // else is the model's to refuse and leaves no rows.
  const UploadRecord twice = read_upload_record(R"({"candles":[1,2,3],"candles":[{"time":1}]})", 10);
  EXPECT_EQ(twice.row_count, 1u);
  const UploadRecord replaced = read_upload_record(R"({"candles":[1,2,3],"candles":{"a":[1]}})", 10);
  EXPECT_EQ(replaced.row_count, 0u);
  EXPECT_EQ(replaced.record["candles"], Json::object());
  EXPECT_EQ(read_upload_record(R"({"candles":"many"})", 10).record["candles"], "many");

  EXPECT_FALSE(read_upload_record(R"([{"candles":[]}])", 10).record.is_object());
  EXPECT_FALSE(read_upload_record("null", 10).record.is_object());
}

TEST_F(UploadRecordTest, RowsPastTheBoundAreCountedNotKept) {
  const UploadRecord upload = read_upload_record(
      R"({"candles":[{"time":60000,"open":1,"high":1,"low":1,"close":1},{"time":120000},[],3]})", 1);
  EXPECT_EQ(upload.row_count, 4u);
  EXPECT_EQ(upload.rows.size(), 1u);
  EXPECT_EQ(upload.rows.candles().size(), 1u);
  EXPECT_FALSE(upload.rows.first_unreadable());
}

TEST_F(UploadRecordTest, MalformedTextIsRefusedAsParseJsonRefusesIt) {
  const std::string whole = R"({"exchange":"okx","symbol":"BTC","candles":[{"time":60000,"open":1,"high":1,"low":1,"close":1}]})";
  for (const std::string& text : {whole.substr(0, whole.size() - 1), whole.substr(0, 60), whole + ",", std::string("{")}) {
    SCOPED_TRACE(text);
    std::string expected, got;
    try {
      parse_json(text);
    } catch (const InvalidInputError& e) {
      expected = e.what();
    }
    try {
      read_upload_record(text, 10);
    } catch (const InvalidInputError& e) {
      got = e.what();
    }
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
}  // namespace vexlo::http
