#pragma once
// Whole numbers (bar times) turned into the doubles of a number column, and
// constant columns, written in passes that long columns take past the caches.
#include <cstdint>
#include <span>

namespace vexlo::oxle {

// out[i] = double(in[i]) for every i, in a pass the compiler vectorises, with
// the same bits as the plain conversion: true when every value lies in
// [-2^51, 2^51), where it is exact; false, with `out` unspecified, when one
// does not. `out` has in.size() entries.
bool exact_doubles(std::span<const std::int64_t> in, std::span<double> out) noexcept;

// Every entry of `out` set to `value` (the closed flags of a run without a
// forming bar).
void fill_doubles(std::span<double> out, double value) noexcept;

}  // namespace vexlo::oxle
