// A market's stored history kept between runs: read again whenever any file
// it may have been read from changed, and given back as the very rows read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "common/errors.h"
#include "market/candle_store.h"
#include "runner/stored_histories.h"
#include "runner_support.h"

namespace vexlo::runner {
namespace {

namespace fs = std::filesystem;

struct Kept {
  testing::TempRoot root;
  fs::path data = root.path() / "data";
  StoredHistories kept;
  int reads = 0;
  HistoryRequest request{.exchange = "okx", .symbol = "BTC-USDT", .bar = "1H", .directory = data};

  Kept() { save(testing::hourly_candles(300, 3)); }
  void save(const Json& rows) {
    market::CandleStore(data).save_candles("okx", "BTC-USDT", "1H", testing::store_candles(rows));
  }
  StoredHistory load(const HistoryRequest& r) {
    return kept.load(r, [this](const HistoryRequest& q) {
      ++reads;
      return read_store_history(q);
    });
  }
  StoredHistory load() { return load(request); }
};

std::string text_of(const StoredHistory& h) { return write_json(h.series) + "|" + write_json(h.range); }

TEST(StoredHistories, AnUnchangedMarketIsReadOnceAndGivenBackAsRead) {
  Kept k;
  const std::string fresh = text_of(read_store_history(k.request));
  EXPECT_EQ(text_of(k.load()), fresh);
  EXPECT_EQ(text_of(k.load()), fresh);
  EXPECT_EQ(k.reads, 1);
  EXPECT_EQ(k.load().range.size(), 300u);
  // Another range of the same market is its own history.
  HistoryRequest later = k.request;
  later.start = testing::FIRST_CANDLE_MS + 100 * testing::HOUR_MS;
  const std::string cut = text_of(read_store_history(later));
  EXPECT_EQ(text_of(k.load(later)), cut);
  EXPECT_EQ(text_of(k.load(later)), cut);
  EXPECT_EQ(text_of(k.load()), fresh);
  EXPECT_EQ(k.reads, 2);
}

TEST(StoredHistories, AnyChangeOfTheMarketsFilesReadsThemAgain) {
  Kept k;
  k.load();
  // The dataset saved again with other candles.
  const Json other = testing::hourly_candles(320, 9);
  k.save(other);
  EXPECT_EQ(write_json(k.load().range), write_json(read_store_history(k.request).range));
  EXPECT_EQ(k.load().range.size(), 320u);
  EXPECT_EQ(k.reads, 2);
  // A new file beside the dataset, and a backfill folder.
  std::ofstream(k.data / "okx" / "notes.txt") << "x";
  k.load();
  EXPECT_EQ(k.reads, 3);
  fs::create_directories(k.data / "backfills");
  k.load();
  k.load();
  EXPECT_EQ(k.reads, 4);
}

TEST(StoredHistories, WhatCannotBeVouchedForIsNeverKept) {
  // A symbolic link among the market's files.
  {
    Kept k;
    fs::create_symlink(k.data / "okx" / "elsewhere", k.data / "okx" / "link");
    k.load();
    k.load();
    EXPECT_EQ(k.reads, 2);
  }
  // Rows of another form than the store's, and a refused read.
  Kept k;
  int reads = 0;
  const auto odd = [&reads](const HistoryRequest&) {
    ++reads;
    return StoredHistory(Json::array({Json{{"time", 1}, {"open", 2}, {"high", 3.0}, {"low", 1.0}, {"close", 2.0},
                                           {"volume", 1.0}}}));
  };
  EXPECT_EQ(write_json(k.kept.load(k.request, odd).range[0]["open"]), "2");
  k.kept.load(k.request, odd);
  EXPECT_EQ(reads, 2);
  // A time read as an unsigned whole number would come back signed.
  const auto unsigned_time = [&reads](const HistoryRequest&) {
    ++reads;
    return StoredHistory(Json::array({Json{{"time", std::uint64_t{1}}, {"open", 2.0}, {"high", 3.0}, {"low", 1.0},
                                           {"close", 2.0}, {"volume", 1.0}}}));
  };
  EXPECT_TRUE(k.kept.load(k.request, unsigned_time).range[0]["time"].is_number_unsigned());
  EXPECT_TRUE(k.kept.load(k.request, unsigned_time).range[0]["time"].is_number_unsigned());
  EXPECT_EQ(reads, 4);
  const auto refused = [&reads](const HistoryRequest&) -> StoredHistory {
    ++reads;
    throw InvalidInputError("no history");
  };
  EXPECT_THROW(k.kept.load(k.request, refused), InvalidInputError);
  EXPECT_THROW(k.kept.load(k.request, refused), InvalidInputError);
  EXPECT_EQ(reads, 6);
}

}  // namespace
}  // namespace vexlo::runner
