#pragma once
// Tests on the bits of doubles as integer masks: floating-point comparisons
// may trap, so the compiler keeps them under branches and will not vectorise
// a loop that selects on them; integer tests on the bits vectorise.
#include <bit>
#include <cstddef>
#include <cstdint>

namespace vexlo::oxle {

inline constexpr std::uint64_t EXPONENT_BITS = 0x7ff0000000000000;

inline std::uint64_t bits_of(double v) noexcept { return std::bit_cast<std::uint64_t>(v); }
// All ones where `b`, else zero.
inline std::uint64_t all_bits(bool b) noexcept { return std::uint64_t{0} - static_cast<std::uint64_t>(b); }
// All ones where `v` is finite: the exponent is not all ones (NaN and the
// infinities are).
inline std::uint64_t finite_bits(double v) noexcept { return all_bits((bits_of(v) & EXPONENT_BITS) != EXPONENT_BITS); }
// All ones where `v` is not zero of either sign.
inline std::uint64_t nonzero_bits(double v) noexcept { return all_bits((bits_of(v) << 1) != 0); }

// One byte per entry of a truth (1.0 or 0.0): 1 where the entry is not zero of
// either sign (NaN counts, as a per-bar reading of it would), else 0.
inline void write_truth_bytes(const double* truth, std::size_t count, std::uint8_t* out) noexcept {
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>((bits_of(truth[i]) << 1) != 0);
}

}  // namespace vexlo::oxle
