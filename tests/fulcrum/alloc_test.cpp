// The engine allocates per call, never per bar: a counting global allocator shows
// the count does not grow with the rows.
// The replaced operator new is malloc-backed, so the matching delete is free;
// g++ cannot see that pairing through inlining and warns at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "fixtures.h"
#include "fulcrum/fulcrum.h"

namespace {
std::atomic<std::size_t> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vexlo::fulcrum {
namespace {

std::size_t allocations_of_one_call(const testing::Bars& rows, std::string_view det_mode) {
  FulcrumParams params;
  params.det_mode = det_mode;
  params.timeframe_ms = 30000.0;  // a 2000-row window
  const std::size_t before = allocations.load();
  const auto out = compute_fulcrum_entries(rows.candles(), params);
  const std::size_t count = allocations.load() - before;
  EXPECT_EQ(out.size(), rows.size());
  return count;
}

TEST(FulcrumAllocations, DoNotGrowWithTheRows) {
  const testing::Bars small = testing::random_walk(300, 30000.0, 4);
  const testing::Bars full = testing::random_walk(2000, 30000.0, 4);
  for (std::string_view m : {"structure", "slope", "pivot"}) {
    const std::size_t a = allocations_of_one_call(small, m);
    const std::size_t b = allocations_of_one_call(full, m);
    EXPECT_EQ(a, b) << m;
    EXPECT_LE(b, 6u) << m;
  }
}

}  // namespace
}  // namespace vexlo::fulcrum
