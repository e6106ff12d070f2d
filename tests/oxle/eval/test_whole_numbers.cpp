// Bar times to doubles: the fast conversion gives the plain conversion's bits
// wherever it claims to, and refuses exactly outside [-2^51, 2^51).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "oxle/eval/core/whole_numbers.h"

namespace vexlo::oxle {
namespace {

constexpr std::int64_t LIMIT = std::int64_t{1} << 51;

TEST(ExactDoubles, SameBitsAsTheConversionInsideTheRange) {
  const std::vector<std::int64_t> in = {0, 1, -1, 1'734'000'000'000, -1'734'000'000'000, LIMIT - 1, -LIMIT,
                                        123'456'789'012'345, -987'654'321};
  std::vector<double> out(in.size());
  ASSERT_TRUE(exact_doubles(in, out));
  for (std::size_t i = 0; i < in.size(); ++i) {
    const double plain = static_cast<double>(in[i]);
    EXPECT_EQ(std::memcmp(&out[i], &plain, sizeof plain), 0) << in[i];
  }
}

TEST(ExactDoubles, RefusesAnyValueOutsideTheRange) {
  for (const std::int64_t v : {LIMIT, -LIMIT - 1, std::int64_t{1} << 53, INT64_MAX, INT64_MIN}) {
    std::vector<std::int64_t> in(40, 7);
    in[33] = v;
    std::vector<double> out(in.size());
    EXPECT_FALSE(exact_doubles(in, out)) << v;
  }
  std::vector<double> none;
  EXPECT_TRUE(exact_doubles({}, none));
}

// Long columns take the streaming pass: every length parity, an output that
// starts off its 16-byte alignment, and a value out of range in the paired
// entries or in the last one.
TEST(ExactDoubles, LongColumnsAtEveryAlignment) {
  constexpr std::size_t LONG = (std::size_t{1} << 15) + 3;
  for (const std::size_t n : {LONG, LONG + 1}) {
    for (const std::size_t shift : {0U, 1U}) {
      std::vector<std::int64_t> in(n);
      for (std::size_t i = 0; i < n; ++i) in[i] = 1'700'000'000'000 + static_cast<std::int64_t>(i) * 60'000 - 7;
      in[5] = -in[5];
      std::vector<double> storage(n + 1, -1.0);
      const std::span<double> out(storage.data() + shift, n);
      ASSERT_TRUE(exact_doubles(in, out));
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], static_cast<double>(in[i])) << i;
      EXPECT_EQ(storage[shift == 0 ? n : 0], -1.0);  // nothing written past the span
      for (const std::size_t at : {std::size_t{10}, n - 1}) {
        std::vector<std::int64_t> far = in;
        far[at] = LIMIT;
        EXPECT_FALSE(exact_doubles(far, out)) << at;
      }
    }
  }
}

TEST(FillDoubles, ShortAndLongAtEveryAlignment) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{5}, (std::size_t{1} << 15) + 1}) {
    for (const std::size_t shift : {0U, 1U}) {
      std::vector<double> storage(n + 2, -1.0);
      fill_doubles(std::span<double>(storage.data() + shift, n), 1.0);
      for (std::size_t i = 0; i < storage.size(); ++i) {
        ASSERT_EQ(storage[i], i >= shift && i < shift + n ? 1.0 : -1.0) << n << " " << shift << " " << i;
      }
    }
  }
}

}  // namespace
}  // namespace vexlo::oxle
