#pragma once
// What the node link's operations share: its fixed values, the two exceptions
// by which the node session tells the link loop why the service refused the
// node, and the wire helpers (compact JSON of every outbound message, the UTC
// time stamps of the status, the message of a refused remote request).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/json.h"
#include "market/candle.h"

namespace vexlo::foundation {
class RequestValidationError;
}

namespace vexlo::uplink {

class LinkClock;

inline constexpr std::string_view LINK_LOGGER_NAME = "vexlo.link";

// The link states of the status; "disconnected" is the initial one.
inline constexpr std::string_view STATE_DISCONNECTED = "disconnected";
inline constexpr std::string_view STATE_CONNECTING = "connecting";
inline constexpr std::string_view STATE_LINKED = "linked";
inline constexpr std::string_view STATE_REVOKED = "revoked";
inline constexpr std::string_view STATE_AUTH_FAILED = "auth_failed";

inline constexpr std::string_view LINK_TASK_NAME = "vexlo-node-link";
inline constexpr std::string_view HEARTBEAT_TASK_NAME = "vexlo-node-heartbeat";
inline constexpr std::string_view REMOTE_RUN_TASK_PREFIX = "vexlo-remote-run-";
inline constexpr std::string_view REMOTE_DOWNLOAD_TASK_PREFIX = "vexlo-remote-dl-";

// Enrolment.
inline constexpr std::string_view ENROLL_PATH = "/backtester/nodes/enroll";
inline constexpr std::chrono::milliseconds ENROLL_TIMEOUT{15000};
inline constexpr int ENROLL_CONFLICT_STATUS = 409;

// The link loop's pauses.
inline constexpr std::chrono::seconds LOOP_INITIAL_BACKOFF{3};
inline constexpr std::chrono::seconds LOOP_REVOKED_BACKOFF{1};
inline constexpr std::chrono::seconds LOOP_MAX_BACKOFF{30};
inline constexpr std::chrono::seconds LOOP_IDLE_PAUSE{10};

// The node WebSocket.
inline constexpr std::chrono::seconds WS_PING_INTERVAL{20};
inline constexpr std::chrono::seconds WS_PING_TIMEOUT{20};
inline constexpr std::chrono::seconds WS_OPEN_TIMEOUT{20};
inline constexpr std::size_t WS_MAX_MESSAGE_BYTES = 16u * 1024u * 1024u;
inline constexpr std::string_view NODE_USER_AGENT_PREFIX = "VEXLO-Backtester-Node/";
inline constexpr int CLOSE_UNAUTHORIZED = 4401;
inline constexpr int CLOSE_REVOKED = 4403;
inline constexpr std::chrono::seconds HEARTBEAT_INTERVAL{15};

// Messages and jobs.
inline constexpr std::size_t INVENTORY_MAX_ENTRIES = 500;
inline constexpr double INVENTORY_CACHE_TTL_SECONDS = 30;
inline constexpr std::int64_t REMOTE_JOB_MAX_CANDLES = market::MAX_CANDLE_LIST;
inline constexpr std::string_view REMOTE_JOB_DEFAULT_BAR = "1m";
inline constexpr std::int64_t REMOTE_DOWNLOAD_DEFAULT_DAYS = 30;

// The service no longer accepts the saved node credential: the link loop
// forgets the link and enrols anew.
class LinkCredentialRejected : public RuntimeFailure {
 public:
  explicit LinkCredentialRejected(const std::string& message, std::optional<std::int64_t> close_code = std::nullopt,
                                  std::optional<std::string> close_reason = std::nullopt)
      : RuntimeFailure(message), close_code(close_code), close_reason(std::move(close_reason)) {}
  std::optional<std::int64_t> close_code;
  std::optional<std::string> close_reason;
};

// The service refused this attempt's credentials; the saved link stays.
class LinkAuthFailed : public RuntimeFailure {
 public:
  explicit LinkAuthFailed(const std::string& message, std::optional<std::int64_t> close_code = std::nullopt,
                          std::optional<std::string> close_reason = std::nullopt)
      : RuntimeFailure(message), close_code(close_code), close_reason(std::move(close_reason)) {}
  std::optional<std::int64_t> close_code;
  std::optional<std::string> close_reason;
};

// Compact JSON: no whitespace, members in insertion order, text as raw UTF-8
// (only the quotation mark, backslash and control characters escaped, the
// latter as lower-case \u00xx), floats as 2.0, 1e-05, 1e+16, and NaN,
// Infinity, -Infinity as bare words. A value without a JSON form (binary)
// throws and no text is produced.
std::string _json_dumps(const Json& payload);

// ISO 8601 in UTC: 2026-12-17T01:45:03.120500+00:00, or without the fraction
// at a whole second.
std::string _utc_iso(std::chrono::system_clock::time_point when);
// The same of the clock's wall time now.
std::string _utc_now_iso(const LinkClock& clock);

// The message sent for a remote backtest request that does not validate: the
// first field error's message (a leading "value error, " in any letter case
// dropped), else the whole text of the failure, else a fixed text.
std::string _validation_message(const foundation::RequestValidationError& exc);

// The text form of a value as the link compares and reports it: a string as
// it is, nothing for null, the JSON text of anything else.
std::optional<std::string> text_form(const Json& value);

}  // namespace vexlo::uplink
