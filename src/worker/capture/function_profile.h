#pragma once
// A function-level profiler of this program's own functions. A function takes
// part by opening a ProfiledScope at the top of its body; while a
// FunctionProfiler is active on the thread, each such call is counted and
// timed (self time, and time including its callees), and a call nested inside
// another call of the same function counts as recursive. Without an active
// profiler a scope costs one thread-local read.
//
//   FunctionProfiler profiler;
//   {
//     const ActiveFunctionProfile active(profiler);
//     work();  // its ProfiledScopes are counted
//   }
//   Json rows = profiler.rows("src/");
#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json.h"

namespace vexlo::worker {

inline constexpr std::size_t MAX_PROFILED_FUNCTIONS = 100;

class FunctionProfiler {
 public:
  FunctionProfiler() = default;
  FunctionProfiler(const FunctionProfiler&) = delete;
  FunctionProfiler& operator=(const FunctionProfiler&) = delete;

  // One row {source, line, function, primitiveCalls, calls, selfSeconds,
  // cumulativeSeconds} per profiled function whose source file lies under the
  // folder `root` ("src/") of the tree the program was compiled from, `source`
  // being that file's path from `root` on;
  // sorted by cumulative time (longest first), then source and line, and at
  // most MAX_PROFILED_FUNCTIONS of them.
  Json rows(std::string_view root) const;

 private:
  friend class ProfiledScope;
  struct Stats {
    std::string_view file;
    std::uint_least32_t line = 0;
    std::string_view function;
    std::int64_t primitive_calls = 0;
    std::int64_t calls = 0;
    double self_seconds = 0.0;
    double cumulative_seconds = 0.0;
    std::int64_t active = 0;  // calls of the function now open
  };
  struct Frame {
    Stats* stats;
    double start;
    double in_callees;
  };
  // Keyed by the identity of the scope's literals: no allocation after a
  // function's first call.
  using Key = std::tuple<const char*, std::uint_least32_t, const char*>;
  std::map<Key, Stats> stats_;
  std::vector<Frame> stack_;
};

// Makes `profiler` the thread's active one for the guard's life; the previous
// one (usually none) comes back after.
class [[nodiscard]] ActiveFunctionProfile {
 public:
  explicit ActiveFunctionProfile(FunctionProfiler& profiler) noexcept;
  ~ActiveFunctionProfile();
  ActiveFunctionProfile(const ActiveFunctionProfile&) = delete;
  ActiveFunctionProfile& operator=(const ActiveFunctionProfile&) = delete;

 private:
  FunctionProfiler* previous_;
};

// One call of the function named `function` (a literal), at the line of the
// scope, the first of the function's body.
class [[nodiscard]] ProfiledScope {
 public:
  explicit ProfiledScope(std::string_view function,
                         const char* file = __builtin_FILE(), unsigned line = __builtin_LINE());
  ~ProfiledScope();
  ProfiledScope(const ProfiledScope&) = delete;
  ProfiledScope& operator=(const ProfiledScope&) = delete;

 private:
  FunctionProfiler* profiler_;
};

}  // namespace vexlo::worker
