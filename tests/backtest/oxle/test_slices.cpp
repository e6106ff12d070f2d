// Work cut into slices that run side by side: the slices cover the list once,
// in order, and a failure leaves after every slice has ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backtest/oxle/slices.h"
#include "common/side_threads.h"

namespace vexlo::backtest::oxle_driver::testing {
namespace {

// Slices stand down with the side threads on a busy machine; these cases
// must see them run side by side.
class RunInSlices : public ::testing::Test {
 protected:
  void SetUp() override { set_side_threads(DEFAULT_SIDE_THREADS, SideThreadsUse::always); }
  void TearDown() override { set_side_threads(DEFAULT_SIDE_THREADS); }
};

std::vector<std::pair<std::size_t, std::size_t>> slices_of(std::size_t n, std::size_t min_slice) {
  std::mutex lock;
  std::vector<std::pair<std::size_t, std::size_t>> seen;
  const auto each = [&](std::size_t begin, std::size_t end) {
    const std::lock_guard<std::mutex> hold(lock);
    seen.emplace_back(begin, end);
  };
  run_in_slices(n, min_slice, each);
  std::sort(seen.begin(), seen.end());
  return seen;
}

TEST_F(RunInSlices, SlicesCoverTheListOnceInOrder) {
  const struct {
    std::size_t n;
    std::size_t min_slice;
  } cases[] = {{0, 10}, {1, 10}, {19, 10}, {20, 10}, {21, 10}, {1'000'003, 1'000}, {7, 1}, {100, 0}};
  for (const auto& c : cases) {
    const auto seen = slices_of(c.n, c.min_slice);
    ASSERT_FALSE(seen.empty());
    EXPECT_LE(seen.size(), MAX_SLICES);
    if (c.min_slice != 0) {
      EXPECT_LE(seen.size(), std::max<std::size_t>(1, c.n / c.min_slice)) << c.n;
    }
    std::size_t at = 0;
    for (const auto& [begin, end] : seen) {
      EXPECT_EQ(begin, at) << c.n;
      EXPECT_LE(begin, end);
      at = end;
    }
    EXPECT_EQ(at, c.n);
  }
  EXPECT_EQ(slices_of(19, 10).size(), 1u);  // under two slices' worth: all on the caller
}

TEST_F(RunInSlices, TheFirstFailingSliceIsRethrownAfterAllEnded) {
  std::atomic<int> ended{0};
  const auto each = [&](std::size_t begin, std::size_t) {
    ended.fetch_add(1);
    if (begin != 0) throw std::runtime_error("slice at " + std::to_string(begin));
  };
  try {
    run_in_slices(400, 100, each);
    FAIL() << "no failure";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "slice at 100");
  }
  EXPECT_EQ(ended.load(), static_cast<int>(slices_of(400, 100).size()));
}

TEST_F(RunInSlices, AProcessWhoseSideThreadsStandDownRunsEverySliceOnTheCaller) {
  // A worker child sets no side threads: its slices start no threads either.
  set_side_threads(0);
  std::mutex lock;
  std::vector<std::thread::id> threads;
  const auto each = [&](std::size_t, std::size_t) {
    const std::lock_guard<std::mutex> hold(lock);
    threads.push_back(std::this_thread::get_id());
  };
  run_in_slices(1'000'000, 1'000, each);
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.front(), std::this_thread::get_id());
}

}  // namespace
}  // namespace vexlo::backtest::oxle_driver::testing
