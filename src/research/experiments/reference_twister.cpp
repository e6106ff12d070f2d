#include "research/experiments/reference_twister.h"

#include <algorithm>
#include <array>
#include <bit>
#include <vector>

#include "common/errors.h"

namespace vexlo::research {
namespace {

constexpr std::size_t N = std::mt19937::state_size;

// The reference init_by_array, all arithmetic modulo 2^32.
std::array<std::uint32_t, N> array_state(std::span<const std::uint32_t> key) {
  std::array<std::uint32_t, N> mt{};
  mt[0] = 19650218U;
  for (std::uint32_t i = 1; i < N; ++i) mt[i] = 1812433253U * (mt[i - 1] ^ (mt[i - 1] >> 30)) + i;
  std::size_t i = 1;
  std::size_t j = 0;
  for (std::size_t k = std::max(N, key.size()); k > 0; --k) {
    mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1664525U)) + key[j] + static_cast<std::uint32_t>(j);
    ++i;
    ++j;
    if (i >= N) {
      mt[0] = mt[N - 1];
      i = 1;
    }
    if (j >= key.size()) j = 0;
  }
  for (std::size_t k = N - 1; k > 0; --k) {
    mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1566083941U)) - static_cast<std::uint32_t>(i);
    ++i;
    if (i >= N) {
      mt[0] = mt[N - 1];
      i = 1;
    }
  }
  mt[0] = 0x80000000U;
  return mt;
}

// Hands a prepared state to the engine through its seed-sequence constructor,
// which takes the words as they are and starts a fresh block, as the reference
// does after seeding. The top bit of the first word is always set, so the
// engine's all-zero guard never changes anything.
class PreparedState {
 public:
  using result_type = std::uint32_t;
  explicit PreparedState(const std::array<std::uint32_t, N>& words) : words_(words) {}
  std::size_t size() const noexcept { return N; }
  template <class It>
  void param(It out) const {
    std::copy(words_.begin(), words_.end(), out);
  }
  template <class It>
  void generate(It first, It last) const {
    for (std::size_t i = 0; first != last; ++first, ++i) *first = i < N ? words_[i] : 0U;
  }

 private:
  const std::array<std::uint32_t, N>& words_;
};

}  // namespace

ReferenceTwister ReferenceTwister::from_key(std::span<const std::uint32_t> key) {
  if (key.empty()) throw InvalidInputError("The generator key needs at least one word.");
  const std::array<std::uint32_t, N> words = array_state(key);
  PreparedState state(words);
  ReferenceTwister out;
  out.engine_.seed(state);
  return out;
}

ReferenceTwister::ReferenceTwister(std::uint64_t seed) {
  std::vector<std::uint32_t> key;
  do {
    key.push_back(static_cast<std::uint32_t>(seed));
    seed >>= 32;
  } while (seed != 0);
  *this = from_key(key);
}

std::uint32_t ReferenceTwister::below(std::uint32_t n) {
  if (n == 0) throw InvalidInputError("A draw needs at least one choice.");
  const int k = std::bit_width(n);
  std::uint32_t r = next() >> (32 - k);
  while (r >= n) r = next() >> (32 - k);
  return r;
}

}  // namespace vexlo::research
