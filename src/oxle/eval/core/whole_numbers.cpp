#include "oxle/eval/core/whole_numbers.h"

#include <bit>
#include <cstddef>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vexlo::oxle {

namespace {

// 2^52 + 2^51 as a double: adding a whole number below 2^51 in magnitude to
// its bits gives the double 2^52 + 2^51 + v exactly, and taking the constant
// away leaves v (+0 for 0, as the conversion gives).
constexpr std::uint64_t MAGIC_BITS = 0x4338000000000000ULL;
constexpr double MAGIC = 6755399441055744.0;
constexpr std::uint64_t HALF_RANGE = std::uint64_t{1} << 51;
// Columns from this many entries on are written past the caches: a fresh
// column that long is not read back before it leaves them anyway, and a
// store that skips them spares reading each line in before it is written.
constexpr std::size_t STREAM_MIN_ENTRIES = std::size_t{1} << 15;

// Entry i and its contribution to the range check (non-zero past 52 bits
// exactly where v + 2^51 leaves [0, 2^52)).
inline double converted(std::int64_t v, std::uint64_t& outside) noexcept {
  const auto u = static_cast<std::uint64_t>(v);
  outside |= (u + HALF_RANGE) >> 52;
  return std::bit_cast<double>(MAGIC_BITS + u) - MAGIC;
}

}  // namespace

bool exact_doubles(std::span<const std::int64_t> in, std::span<double> out) noexcept {
  std::uint64_t outside = 0;
  const std::size_t n = in.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  if (n >= STREAM_MIN_ENTRIES) {
    if ((reinterpret_cast<std::uintptr_t>(out.data()) & 15U) != 0) {
      out[0] = converted(in[0], outside);
      i = 1;
    }
    const __m128i half = _mm_set1_epi64x(static_cast<long long>(HALF_RANGE));
    const __m128i magic_bits = _mm_set1_epi64x(static_cast<long long>(MAGIC_BITS));
    const __m128d magic = _mm_set1_pd(MAGIC);
    __m128i far = _mm_setzero_si128();
    for (; i + 2 <= n; i += 2) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data() + i));
      far = _mm_or_si128(far, _mm_srli_epi64(_mm_add_epi64(v, half), 52));
      _mm_stream_pd(out.data() + i, _mm_sub_pd(_mm_castsi128_pd(_mm_add_epi64(v, magic_bits)), magic));
    }
    _mm_sfence();
    alignas(16) std::uint64_t lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), far);
    outside |= lanes[0] | lanes[1];
  }
#endif
  for (; i < n; ++i) out[i] = converted(in[i], outside);
  return outside == 0;
}

void fill_doubles(std::span<double> out, double value) noexcept {
  std::size_t i = 0;
  const std::size_t n = out.size();
#if defined(__SSE2__)
  if (n >= STREAM_MIN_ENTRIES) {
    if ((reinterpret_cast<std::uintptr_t>(out.data()) & 15U) != 0) out[i++] = value;
    const __m128d v = _mm_set1_pd(value);
    for (; i + 2 <= n; i += 2) _mm_stream_pd(out.data() + i, v);
    _mm_sfence();
  }
#endif
  for (; i < n; ++i) out[i] = value;
}

}  // namespace vexlo::oxle
