// The per-thread shelf of a run's equity and trade lists: storage handed back
// is lent to the next taker on the same thread, empty, within its bounds;
// storage handed back on another thread goes to that thread; and storage
// handed back while the thread's keeper is being torn down is simply freed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "backtest/list_shelf.h"
#include "backtest/result_text.h"
#include "common/exact.h"

namespace vexlo::backtest {
namespace {

template <class T>
constexpr std::size_t entries_of(std::size_t bytes) {
  return bytes / sizeof(T);
}

template <RunNumber N>
std::vector<EquityPoint<N>> points(std::size_t capacity, std::size_t size) {
  std::vector<EquityPoint<N>> out;
  out.reserve(capacity);
  for (std::size_t i = 0; i < size; ++i) out.push_back({static_cast<std::int64_t>(i), N(1000.0 + static_cast<double>(i))});
  return out;
}

template <RunNumber N>
std::vector<TradeRecord<N>> trades(std::size_t capacity, std::size_t size) {
  std::vector<TradeRecord<N>> out;
  out.reserve(capacity);
  for (std::size_t i = 0; i < size; ++i) {
    TradeRecord<N>& trade = out.emplace_back();
    trade.dir = "long";
    trade.reason = "a reason too long to sit inside the text " + std::to_string(i);
    trade.entry_tags.push_back("tag");
    trade.exit_reasons.push_back(trade.reason);
  }
  return out;
}

// Whatever an earlier test left on this thread's shelves is taken off first.
void empty_shelves() {
  (void)equity_points_storage<double>(entries_of<EquityPoint<double>>(LIST_SHELF_MAX_BYTES));
  (void)equity_points_storage<Exact>(entries_of<EquityPoint<Exact>>(LIST_SHELF_MAX_BYTES));
  (void)trade_records_storage<double>();
  (void)trade_records_storage<Exact>();
}

template <RunNumber N>
class ListShelf : public ::testing::Test {
 protected:
  void SetUp() override { empty_shelves(); }
  void TearDown() override { empty_shelves(); }
};

using RunNumbers = ::testing::Types<double, Exact>;
TYPED_TEST_SUITE(ListShelf, RunNumbers);

// A list handed back lends its storage, empty, to the next run that fits in
// it; a run that does not fit, or is too short to ask, does not take it.
TYPED_TEST(ListShelf, EquityStorageIsLentEmptyToARunThatFits) {
  using N = TypeParam;
  const std::size_t least = entries_of<EquityPoint<N>>(LIST_SHELF_MIN_BYTES);
  std::vector<EquityPoint<N>> first = points<N>(2 * least, 2 * least);
  const EquityPoint<N>* storage = first.data();
  give_back_equity_points<N>(std::move(first));

  // Too short to take from the shelf: new storage, the shelf untouched.
  const std::vector<EquityPoint<N>> short_run = equity_points_storage<N>(least - 1);
  EXPECT_NE(short_run.data(), storage);
  EXPECT_GE(short_run.capacity(), least - 1);

  std::vector<EquityPoint<N>> lent = equity_points_storage<N>(2 * least - 5);
  EXPECT_EQ(lent.data(), storage);
  EXPECT_TRUE(lent.empty());
  EXPECT_GE(lent.capacity(), 2 * least);

  // The shelf held one list, now lent: another run gets its own.
  const std::vector<EquityPoint<N>> second = equity_points_storage<N>(least);
  EXPECT_NE(second.data(), storage);

  // Handed back again and asked for by a longer run: that run gets new room.
  give_back_equity_points<N>(std::move(lent));
  const std::vector<EquityPoint<N>> longer = equity_points_storage<N>(2 * least + 1);
  EXPECT_GE(longer.capacity(), 2 * least + 1);
  EXPECT_TRUE(longer.empty());
}

TYPED_TEST(ListShelf, TradeStorageIsLentEmptyWithItsCapacity) {
  using N = TypeParam;
  EXPECT_EQ(trade_records_storage<N>().capacity(), 0u);  // nothing kept: nothing allocated
  const std::size_t least = entries_of<TradeRecord<N>>(LIST_SHELF_MIN_BYTES);
  std::vector<TradeRecord<N>> first = trades<N>(least + 40, least + 3);
  const TradeRecord<N>* storage = first.data();
  give_back_trade_records<N>(std::move(first));
  std::vector<TradeRecord<N>> lent = trade_records_storage<N>();
  EXPECT_EQ(lent.data(), storage);
  EXPECT_TRUE(lent.empty());
  EXPECT_EQ(lent.capacity(), least + 40);
  EXPECT_EQ(trade_records_storage<N>().capacity(), 0u);
}

// What is kept: nothing below the least size or above the bound, and of two
// lists handed back, the one with more room.
TYPED_TEST(ListShelf, OnlyStorageWithinBoundsIsKeptAndTheLargerWins) {
  using N = TypeParam;
  const std::size_t least = entries_of<TradeRecord<N>>(LIST_SHELF_MIN_BYTES);
  const std::size_t most = entries_of<TradeRecord<N>>(LIST_SHELF_MAX_BYTES);
  struct Case {
    const char* what;
    std::size_t capacity;
    bool kept;
  };
  const Case cases[] = {
      {"below the least size", least - 1, false},
      {"at the least size", least, true},
      {"at the bound", most, true},
      {"past the bound", most + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<TradeRecord<N>> list = trades<N>(c.capacity, 2);
    const TradeRecord<N>* storage = list.data();
    give_back_trade_records<N>(std::move(list));
    const std::vector<TradeRecord<N>> lent = trade_records_storage<N>();
    EXPECT_EQ(lent.data() == storage, c.kept);
  }

  std::vector<TradeRecord<N>> larger = trades<N>(3 * least, 1);
  const TradeRecord<N>* storage = larger.data();
  give_back_trade_records<N>(std::move(larger));
  give_back_trade_records<N>(trades<N>(2 * least, 1));
  EXPECT_EQ(trade_records_storage<N>().data(), storage);

  std::vector<EquityPoint<N>> past = points<N>(entries_of<EquityPoint<N>>(LIST_SHELF_MAX_BYTES) + 1, 1);
  const EquityPoint<N>* past_storage = past.data();
  give_back_equity_points<N>(std::move(past));
  EXPECT_NE(equity_points_storage<N>(entries_of<EquityPoint<N>>(LIST_SHELF_MAX_BYTES)).data(), past_storage);
}

// A splice dropped on another thread hands its storage to that thread's
// shelf, not to the shelf of the thread that filled it.
TEST(ListShelfThreads, StorageDroppedOnAnotherThreadGoesToThatThread) {
  empty_shelves();
  const std::size_t count = 2 * entries_of<EquityPoint<double>>(LIST_SHELF_MIN_BYTES);
  auto equity = std::make_shared<const EquitySplice<double>>(points<double>(count, count));
  auto list = std::make_shared<const TradesSplice<double>>(
      trades<double>(entries_of<TradeRecord<double>>(LIST_SHELF_MIN_BYTES), 5));
  const void* points_storage = equity->points().data();
  const void* trade_storage = list->trades().data();
  bool points_there = false;
  bool trades_there = false;
  std::promise<void> dropped;
  std::promise<void> looked;
  // This thread looks while the other still holds what it was given, so
  // the allocator cannot hand the same storage out here afresh.
  std::thread other([&] {
    equity.reset();
    list.reset();
    dropped.set_value();
    looked.get_future().wait();
    points_there = equity_points_storage<double>(count).data() == points_storage;
    trades_there = trade_records_storage<double>().data() == trade_storage;
  });
  dropped.get_future().wait();
  EXPECT_EQ(trade_records_storage<double>().capacity(), 0u);
  EXPECT_NE(equity_points_storage<double>(count).data(), points_storage);
  looked.set_value();
  other.join();
  EXPECT_TRUE(points_there);
  EXPECT_TRUE(trades_there);
}

// A list dropped during the thread's exit, after its keeper is gone, keeps
// its storage to free it itself: nothing reaches the destroyed shelf.
std::atomic<int> left_to_free{0};

struct LateDropper {
  std::vector<EquityPoint<double>> points;
  std::vector<TradeRecord<double>> trades;
  ~LateDropper() {
    give_back_equity_points<double>(std::move(points));
    give_back_trade_records<double>(std::move(trades));
    left_to_free += (points.capacity() != 0 ? 1 : 0) + (trades.capacity() != 0 ? 1 : 0);
  }
};

TEST(ListShelfThreads, AListDroppedAfterTheKeeperIsGoneIsFreed) {
  left_to_free = 0;
  int handed_back_live = -1;
  std::thread([&] {
    // Made before the keeper, so destroyed after it at the thread's exit.
    thread_local LateDropper late;
    const std::size_t count = 2 * entries_of<EquityPoint<double>>(LIST_SHELF_MIN_BYTES);
    late.points = points<double>(count, count);
    late.trades = trades<double>(entries_of<TradeRecord<double>>(LIST_SHELF_MIN_BYTES), 3);
    // The keeper comes to life here; a live one takes what is handed back.
    std::vector<EquityPoint<double>> live = points<double>(count, 1);
    give_back_equity_points<double>(std::move(live));
    handed_back_live = static_cast<int>(live.capacity());
  }).join();
  EXPECT_EQ(handed_back_live, 0);
  EXPECT_EQ(left_to_free.load(), 2);
}

}  // namespace
}  // namespace vexlo::backtest
