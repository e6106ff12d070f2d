// Bar times to doubles: the fast conversion gives the plain conversion's bits
// wherever it claims to, and refuses exactly outside [-2^51, 2^51).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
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

}  // namespace
}  // namespace vexlo::oxle
