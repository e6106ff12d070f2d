#pragma once
// Whole numbers (bar times) turned into the doubles of a number column.
#include <cstdint>
#include <span>

namespace vexlo::oxle {

// out[i] = double(in[i]) for every i, in a pass the compiler vectorises, with
// the same bits as the plain conversion: true when every value lies in
// [-2^51, 2^51), where it is exact; false, with `out` unspecified, when one
// does not. `out` has in.size() entries.
bool exact_doubles(std::span<const std::int64_t> in, std::span<double> out) noexcept;

}  // namespace vexlo::oxle
