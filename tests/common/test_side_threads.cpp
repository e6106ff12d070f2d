#include "common/side_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <cstddef>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vexlo {
namespace {

// Counts how often each part ran over many passes in a row, from several
// callers at once (one has the helpers, the others work alone), so a helper
// that claims a part of a pass it did not read, or misses one, shows.
TEST(SideThreads, EveryPartRunsOnceOverManyPassesFromManyCallers) {
  set_side_threads(3);
  constexpr std::size_t PASSES = 2000;
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&, c] {
      for (std::size_t pass = 0; pass < PASSES; ++pass) {
        const std::size_t parts = 1 + (pass + static_cast<std::size_t>(c)) % 9;
        std::vector<std::atomic<int>> runs(parts);
        auto part = [&](std::size_t k) { runs[k].fetch_add(1); };
        run_side_by_side(parts, part);
        for (std::size_t k = 0; k < parts; ++k) {
          if (runs[k].load() != 1) wrong.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(SideThreads, WorksOnOtherThreadsAndAlone) {
  for (const std::size_t helpers : {std::size_t{0}, std::size_t{2}}) {
    set_side_threads(helpers);
    EXPECT_EQ(side_by_side_width(), helpers + 1);
    std::set<std::thread::id> seen;
    std::mutex lock;
    // Parts long enough for parked helpers to wake and take some.
    auto part = [&](std::size_t) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
      while (std::chrono::steady_clock::now() < until) {
      }
      std::lock_guard<std::mutex> guard(lock);
      seen.insert(std::this_thread::get_id());
    };
    run_side_by_side(12, part);
    if (helpers == 0) {
      EXPECT_EQ(seen, std::set<std::thread::id>{std::this_thread::get_id()});
    } else {
      EXPECT_GT(seen.size(), 1U);
    }
  }
  set_side_threads(DEFAULT_SIDE_THREADS);
}

TEST(SideThreads, EveryPartRunsAndTheLowestFailureIsRethrown) {
  for (const std::size_t helpers : {std::size_t{0}, std::size_t{3}}) {
    set_side_threads(helpers);
    std::vector<std::atomic<int>> runs(16);
    auto part = [&](std::size_t k) {
      runs[k].fetch_add(1);
      if (k == 5 || k == 11) throw std::runtime_error("part " + std::to_string(k));
    };
    try {
      run_side_by_side(16, part);
      ADD_FAILURE() << "no exception with " << helpers << " helpers";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "part 5");
    }
    for (std::size_t k = 0; k < runs.size(); ++k) EXPECT_EQ(runs[k].load(), 1) << k;
  }
  set_side_threads(DEFAULT_SIDE_THREADS);
}

// A part that asks for a pass of its own finds the helpers busy and works
// that pass itself.
TEST(SideThreads, APassInsideAPartIsWorkedByItsCaller) {
  set_side_threads(3);
  std::vector<std::atomic<int>> inner(4 * 5);
  auto outer = [&](std::size_t k) {
    const std::thread::id me = std::this_thread::get_id();
    std::atomic<int> elsewhere{0};
    auto part = [&](std::size_t j) {
      if (std::this_thread::get_id() != me) elsewhere.fetch_add(1);
      inner[k * 5 + j].fetch_add(1);
    };
    run_side_by_side(5, part);
    EXPECT_EQ(elsewhere.load(), 0);
  };
  run_side_by_side(4, outer);
  for (std::size_t k = 0; k < inner.size(); ++k) EXPECT_EQ(inner[k].load(), 1) << k;
}

}  // namespace
}  // namespace vexlo
