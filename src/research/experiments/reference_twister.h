#pragma once
// The random source of seeded trade resampling: the 32-bit Mersenne Twister
// MT19937 seeded through its reference array routine (init_by_array), with
// draws below n by rejection on the top bits of one output. The same seed and
// draw rule as Python's random.Random(seed).randrange(n), so that a saved
// resampling report can be recomputed exactly by either side.
//
// std::seed_seq spreads a seed differently and is not used; the engine's state
// transition is std::mt19937's, which is the reference one.
#include <cstdint>
#include <random>
#include <span>

namespace vexlo::research {

class ReferenceTwister {
 public:
  // The seed's 32-bit words, least significant first; 0 gives the single word 0.
  explicit ReferenceTwister(std::uint64_t seed);
  // init_by_array over the key itself; an empty key is refused (InvalidInputError).
  static ReferenceTwister from_key(std::span<const std::uint32_t> key);

  std::uint32_t next() { return static_cast<std::uint32_t>(engine_()); }
  // A value in [0, n) for n >= 1: k = the bit length of n, the next output
  // shifted right by 32 - k, repeated while it is n or more.
  std::uint32_t below(std::uint32_t n);

 private:
  ReferenceTwister() = default;
  std::mt19937 engine_;
};

}  // namespace vexlo::research
