#pragma once
// What the engine sets up once per process: the time-zone database it needs
// from outside, and the summation constants of the moving average (the
// fulcrum binding is oxle/eval/builtins/fulcrum_binding.h). The name tables, time zones and
// run control that used to sit here are oxle/core/lexical.h,
// oxle/core/time_zone.h and oxle/core/run_control.h.
#include <cstddef>
#include <cstdint>
#include <limits>

namespace vexlo::oxle {

// The simple moving average sums chunks of this many values.
inline constexpr std::size_t SMA_SUM_CHUNK = 1024;
// True where the fast chunk summation (std::accumulate, a left-to-right fold by
// definition) is bit for bit the plain left-to-right double addition: binary64
// with radix 2 and a 53-digit mantissa. Both paths give the same sum.
inline constexpr bool SMA_NATIVE_LEFT_FOLD =
    std::numeric_limits<double>::radix == 2 && std::numeric_limits<double>::digits == 53;

// ---- Engine load -------------------------------------------------------------------

// The values the engine binds when it loads.
struct EngineModule {
  // False when the OS time-zone database could not be opened; only the UTC
  // spellings then resolve.
  bool timezone_database_present = false;
};

// Loads the module on first use (thread-safe) and returns it. A missing
// time-zone database is not a failure.
const EngineModule& engine_module();

}  // namespace vexlo::oxle
