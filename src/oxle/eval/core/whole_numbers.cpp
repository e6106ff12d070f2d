#include "oxle/eval/core/whole_numbers.h"

#include <bit>
#include <cstddef>

namespace vexlo::oxle {

bool exact_doubles(std::span<const std::int64_t> in, std::span<double> out) noexcept {
  // 2^52 + 2^51 as a double: adding a whole number below 2^51 in magnitude to
  // its bits gives the double 2^52 + 2^51 + v exactly, and taking the constant
  // away leaves v (+0 for 0, as the conversion gives).
  constexpr std::uint64_t MAGIC_BITS = 0x4338000000000000ULL;
  constexpr double MAGIC = 6755399441055744.0;
  constexpr std::uint64_t HALF_RANGE = std::uint64_t{1} << 51;
  std::uint64_t outside = 0;
  const std::size_t n = in.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto u = static_cast<std::uint64_t>(in[i]);
    // Non-zero past 52 bits exactly where v + 2^51 leaves [0, 2^52).
    outside |= (u + HALF_RANGE) >> 52;
    out[i] = std::bit_cast<double>(MAGIC_BITS + u) - MAGIC;
  }
  return outside == 0;
}

}  // namespace vexlo::oxle
