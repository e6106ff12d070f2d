// The upload's streaming read of its record against the whole-tree path it
// replaces: the same members for the request model, and rows that import
// exactly as import_candles imports the JSON list (the same candles stored or
// the same refusal).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>

#include "common/errors.h"
#include "common/json.h"
#include "http/upload_record.h"
#include "market/candle_store.h"

namespace vexlo::http {
namespace {

namespace fs = std::filesystem;

class UploadRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device device;
    root_ = fs::temp_directory_path() / ("vexlo-upload-" + std::to_string(device()) + std::to_string(device()));
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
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
