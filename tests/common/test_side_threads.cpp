#include "common/side_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <cstddef>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vexlo {
namespace {

// Counts how often each part ran over many passes in a row, from several
// callers at once (one has the helpers, the others work alone), so a helper
// that claims a part of a pass it did not read, or misses one, shows.
TEST(SideThreads, EveryPartRunsOnceOverManyPassesFromManyCallers) {
  set_side_threads(3, SideThreadsUse::always);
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
    set_side_threads(helpers, SideThreadsUse::always);
    EXPECT_EQ(side_by_side_width(), helpers + 1);
    const std::thread::id caller = std::this_thread::get_id();
    std::set<std::thread::id> seen;
    std::mutex lock;
    std::condition_variable taken_elsewhere;
    // With helpers, the caller's parts wait until another thread has taken
    // one: a helper that wakes late still finds parts left, where a fixed
    // length of part would let the caller take them all first.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto part = [&](std::size_t) {
      std::unique_lock<std::mutex> guard(lock);
      seen.insert(std::this_thread::get_id());
      if (std::this_thread::get_id() != caller) {
        taken_elsewhere.notify_all();
      } else if (helpers > 0) {
        taken_elsewhere.wait_until(guard, deadline, [&] { return seen.size() > 1; });
      }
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
    set_side_threads(helpers, SideThreadsUse::always);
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
  set_side_threads(3, SideThreadsUse::always);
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
  set_side_threads(DEFAULT_SIDE_THREADS);
}

// A pass's result is the same whatever the helpers and the gate: sums of
// stretches of a long column, each written by whichever thread took it.
TEST(SideThreads, APassGivesTheSameResultWithAnyHelpers) {
  constexpr std::size_t UNITS = 100'003;
  std::vector<double> column(UNITS);
  for (std::size_t i = 0; i < UNITS; ++i) column[i] = 1.0 / static_cast<double>(i + 1);
  const auto sums_with = [&](std::size_t parts) {
    std::vector<double> sums(parts);
    auto part = [&](std::size_t k) {
      const auto [first, end] = side_by_side_range(UNITS, parts, k);
      for (std::size_t i = first; i < end; ++i) sums[k] += column[i];
    };
    run_side_by_side(parts, part);
    return sums;
  };
  set_side_threads(0);
  const std::vector<double> alone = sums_with(16);
  for (const SideThreadsUse use : {SideThreadsUse::always, SideThreadsUse::where_cores_idle}) {
    for (const std::size_t helpers : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}}) {
      set_side_threads(helpers, use);
      for (int pass = 0; pass < 50; ++pass) EXPECT_EQ(sums_with(16), alone) << helpers;
    }
  }
  set_side_threads(DEFAULT_SIDE_THREADS);
}

TEST(SideThreadGate, HelpersForALoad) {
  struct Case {
    std::size_t runnable;
    std::size_t cpus;
    std::size_t own_awake;
    std::size_t helpers;
    std::size_t expected;
  };
  const Case cases[] = {
      {1, 15, 0, 3, 3},   // idle: the reader alone
      {0, 15, 0, 3, 3},   // nothing read: as without the gate
      {6, 15, 0, 3, 3},   // five others: their ten beside our four
      {9, 15, 3, 3, 3},   // our three awake helpers are not others
      {7, 15, 0, 3, 0},   // six others: a core short
      {8, 15, 0, 3, 0},   // eight evaluations at once
      {32, 15, 3, 3, 0},  // eight processes with helpers of their own
      {2, 4, 5, 3, 3},    // more awake counted than run: at most all but the reader
      {1, 1, 0, 3, 0},    // one CPU
      {1, 4, 0, 3, 3},    // four idle CPUs: all three
      {2, 4, 0, 3, 0},
      {2, 4, 0, 1, 1},    // one helper fits beside one other
      {5, 15, 0, 0, 0},   // no helpers to give
  };
  for (const Case& c : cases) {
    EXPECT_EQ(helpers_for_load(MachineLoad{c.runnable, c.cpus}, c.helpers, c.own_awake), c.expected)
        << c.runnable << " runnable on " << c.cpus << ", " << c.own_awake << " awake";
  }
}

TEST(SideThreadGate, LoadavgRunningCount) {
  EXPECT_EQ(loadavg_running("1.84 3.01 5.26 5/277 31253\n"), 5U);
  EXPECT_EQ(loadavg_running("0.00 0.00 0.00 123/4000 1"), 123U);
  for (const std::string_view text : {"", "1.84 3.01 5.26", "1.84 3.01 5.26 ", "1 2 3 x/5", "1 2 3 7", "1 2 3 7 8",
                                      "1 2 3 /5", "1 2 3 1234567890/5"}) {
    EXPECT_FALSE(loadavg_running(text).has_value()) << text;
  }
  // This machine: the reading thread itself runs.
  const MachineLoad now = read_machine_load();
  EXPECT_GE(now.runnable, 1U);
  EXPECT_GE(now.cpus, 1U);
}

// The machine as a test sets it, and how often the gate read it.
MachineLoad test_load;
int test_reads = 0;
MachineLoad read_test_load() {
  ++test_reads;
  return test_load;
}

constexpr std::int64_t MS = 1'000'000;
constexpr MachineLoad IDLE{1, 16};
constexpr MachineLoad BUSY{40, 16};

TEST(SideThreadGate, ReadsAtMostEveryFewMillisecondsAndOpensOnTwoWithRoom) {
  constexpr std::int64_t R = SideThreadGate::READ_EVERY_NS;
  test_load = IDLE;
  test_reads = 0;
  SideThreadGate gate(read_test_load, 1);
  EXPECT_EQ(gate.helpers(0, 3, 0), 0U);
  EXPECT_EQ(gate.helpers(R - 1, 3, 0), 0U);
  EXPECT_EQ(test_reads, 1);
  EXPECT_EQ(gate.helpers(R, 3, 0), 3U);
  EXPECT_EQ(test_reads, 2);
  // A change within the interval shows at the next reading.
  test_load = BUSY;
  EXPECT_EQ(gate.helpers(2 * R - 1, 3, 0), 3U);
  EXPECT_EQ(gate.helpers(2 * R, 3, 0), 0U);
  EXPECT_EQ(test_reads, 3);
  // No helpers wanted: nothing to read.
  EXPECT_EQ(gate.helpers(100 * MS, 0, 0), 0U);
  EXPECT_EQ(test_reads, 3);
  // A reading with room between two without does not open it.
  SideThreadGate flicker(read_test_load, 2);
  test_load = IDLE;
  EXPECT_EQ(flicker.helpers(0, 3, 0), 0U);
  test_load = BUSY;
  EXPECT_EQ(flicker.helpers(R, 3, 0), 0U);
  test_load = IDLE;
  EXPECT_EQ(flicker.helpers(R + 2 * SideThreadGate::HOLD_LEAST_NS, 3, 0), 0U);
  EXPECT_EQ(flicker.helpers(2 * R + 2 * SideThreadGate::HOLD_LEAST_NS, 3, 0), 3U);
}

// After a reading with no room, passes go alone for a hold without
// reading; the hold doubles while the readings after holds find no room,
// and starts over once a reading found room while helped.
TEST(SideThreadGate, HoldsAfterNoRoomAndDoublesWhileItLasts) {
  static_assert(SideThreadGate::HOLD_LEAST_NS >= SideThreadGate::READ_EVERY_NS);
  constexpr std::int64_t R = SideThreadGate::READ_EVERY_NS;
  for (const std::uint64_t seed : {0ULL, 1ULL, 77ULL, ~0ULL}) {
    const std::int64_t least = SideThreadGate::HOLD_LEAST_NS;
    test_reads = 0;
    test_load = IDLE;
    SideThreadGate gate(read_test_load, seed);
    EXPECT_EQ(gate.helpers(0, 3, 0), 0U);
    EXPECT_EQ(gate.helpers(R, 3, 0), 3U);
    std::int64_t t = 2 * R;
    // Holds of [least, 2 least), then [2 least, 4 least), then [4 least, 8 least).
    for (std::int64_t hold = least; hold <= 4 * least; hold *= 2) {
      test_load = BUSY;
      const int reads = test_reads;
      EXPECT_EQ(gate.helpers(t, 3, 0), 0U);
      EXPECT_EQ(test_reads, reads + 1);
      test_load = IDLE;
      EXPECT_EQ(gate.helpers(t + hold - 1, 3, 0), 0U) << seed;
      EXPECT_EQ(test_reads, reads + 1);
      // After the longest the hold may be: read, and open at the next.
      EXPECT_EQ(gate.helpers(t + 2 * hold, 3, 0), 0U) << seed;
      EXPECT_EQ(test_reads, reads + 2);
      EXPECT_EQ(gate.helpers(t + 2 * hold + R, 3, 0), 3U) << seed;
      EXPECT_EQ(test_reads, reads + 3);
      t += 2 * hold + 2 * R;
    }
    // Room while helped: the next hold is the shortest again.
    EXPECT_EQ(gate.helpers(t, 3, 0), 3U);
    t += R;
    test_load = BUSY;
    EXPECT_EQ(gate.helpers(t, 3, 0), 0U);
    test_load = IDLE;
    EXPECT_EQ(gate.helpers(t + 2 * least, 3, 0), 0U) << seed;
    EXPECT_EQ(gate.helpers(t + 2 * least + R, 3, 0), 3U) << seed;
  }
}

}  // namespace
}  // namespace vexlo
