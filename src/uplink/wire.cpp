/*
 * Turns values into the text the node link sends and reports: compact JSON, UTC time stamps and
 * the message for a refused request. The functions keep no state and can be called in any order.
 * _utc_now_iso only reads the clock and leaves the formatting to _utc_iso, and text_form falls
 * back on _json_dumps for whatever is neither null nor a string.
 */
#include "uplink/wire.h"

#include <cstdio>
#include <ctime>

#include "common/text.h"
#include "foundation/request_model.h"
#include "uplink/async_kit.h"

namespace vexlo::uplink {

namespace {

constexpr std::string_view VALUE_ERROR_PREFIX = "value error, ";
constexpr std::string_view INVALID_PAYLOAD_MESSAGE = "Invalid remote backtest payload";

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Only the text is folded, so the prefix has to be given in lower case.
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string _json_dumps(const Json& payload) {
  JsonWriteOptions options;
  options.non_finite = NonFinite::Names;
  return write_json(payload, options);
}

std::string _utc_iso(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto second = floor<seconds>(when);
  // floor rounds toward the past even before 1970, so the remainder stays within 0 to 999999 and
  // fits the six digits: 3.1205 s gives second 3 and 120500.
  const auto micros = duration_cast<microseconds>(when - second).count();
  const std::time_t t = system_clock::to_time_t(second);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  if (micros != 0) {
    n += static_cast<std::size_t>(
        std::snprintf(text + n, sizeof text - n, ".%06lld", static_cast<long long>(micros)));
  }
  return std::string(text, n) + "+00:00";
}

std::string _utc_now_iso(const LinkClock& clock) { return _utc_iso(clock.wall_now()); }

std::string _validation_message(const foundation::RequestValidationError& exc) {
  const auto& errors = exc.errors();
  if (!errors.empty()) {
    const std::string_view message = text::trim(errors.front().message);
    if (!message.empty()) {
      // The text was trimmed first, so the rest after the prefix is never empty.
      if (starts_with_ignoring_case(message, VALUE_ERROR_PREFIX))
        return std::string(text::trim(message.substr(VALUE_ERROR_PREFIX.size())));
      return std::string(message);
    }
  }
  // Reached with no errors or with a blank first message; later errors are not looked at.
  const std::string whole = exc.what();
  return whole.empty() ? std::string(INVALID_PAYLOAD_MESSAGE) : whole;
}

std::optional<std::string> text_form(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  return _json_dumps(value);
}

}  // namespace vexlo::uplink
