#pragma once
// A select that follows the data, without a branch.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vexlo::oxle {

// a > b ? a : b: maxsd gives exactly that (b where either is NaN or both are
// zeros of any sign). Where the compiler would branch on it, a branch on data
// mispredicts about every other bar.
inline double select_greater(double a, double b) noexcept {
#if defined(__SSE2__)
  return _mm_cvtsd_f64(_mm_max_sd(_mm_set_sd(a), _mm_set_sd(b)));
#else
  return a > b ? a : b;
#endif
}

}  // namespace vexlo::oxle
