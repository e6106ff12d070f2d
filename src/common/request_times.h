#pragma once
// Times (ms since the epoch) as requests give them, before any arithmetic.
#include <algorithm>
#include <cstdint>
#include <optional>

namespace vexlo {

// 9999-12-31T23:59:59.999Z, the last instant a calendar date names.
inline constexpr std::int64_t LAST_CALENDAR_MS = 253402300799999;

// 9999-12-31T00:00:00Z, the calendar's last midnight: on the grid of every bar.
inline constexpr std::int64_t LAST_CALENDAR_DAY_MS = 253402214400000;

// A request's time brought into [-LAST_CALENDAR_DAY_MS, LAST_CALENDAR_DAY_MS].
// Clients send "the end of time" as 2^63-1; every candle lies inside this
// span, a bound on it is on every bar's grid (as a far future date would be),
// and range arithmetic on it (an inclusive end's +1, bar and slot counts)
// cannot overflow.
constexpr std::int64_t clamp_request_time(std::int64_t ms) noexcept {
  return std::clamp(ms, -LAST_CALENDAR_DAY_MS, LAST_CALENDAR_DAY_MS);
}
constexpr std::optional<std::int64_t> clamp_request_time(std::optional<std::int64_t> ms) noexcept {
  if (!ms) return std::nullopt;
  return clamp_request_time(*ms);
}

}  // namespace vexlo
