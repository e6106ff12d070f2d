#pragma once
// The local command reader of the local route sets (`body`) and the check of
// session and operation identifiers (`canonical_id`). `body` counts the bytes
// as they stream in and refuses a body past its budget at once (413), before
// reading when the declared length already says so; it parses with the
// system's JSON reader (NaN, Infinity and floats past the double range are
// refused) and validates the value as the caller's request model (422).
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.h"
#include "foundation/request_model.h"
#include "http/request.h"

namespace vexlo::http {

inline constexpr std::size_t LOCAL_COMMAND_MAX_BYTES = 2'097'152;
inline constexpr std::string_view INVALID_LOCAL_COMMAND_PREFIX = "Invalid local command: ";
inline constexpr std::string_view CANONICAL_UUID_REQUIRED = "A canonical UUID is required.";

// "Local command exceeds the {n} MiB budget; import bulk contexts separately."
// with n the limit in whole MiB. A budget under 1 MiB is named in whole KiB
// (or bytes), so that it never reads as a budget of 0 MiB.
std::string local_command_budget_message(std::size_t max_bytes);

// The body parsed as JSON: PayloadTooLarge or UnprocessableRequest.
boost::asio::awaitable<Json> body_json(Request& request, std::size_t max_bytes = LOCAL_COMMAND_MAX_BYTES);
// The body validated as `model`.
boost::asio::awaitable<foundation::ValidatedModel> body(Request& request, const foundation::ModelSpec& model,
                                                        std::size_t max_bytes = LOCAL_COMMAND_MAX_BYTES);

// A route's own request record (not a local command): a body over
// `max_bytes` answers 413 BODY_TOO_LARGE_DETAIL, text that is no JSON or does
// not fit the model 422 with the failure's description.
boost::asio::awaitable<foundation::ValidatedModel> read_request_model(Request& request,
                                                                      const foundation::ModelSpec& model,
                                                                      std::size_t max_bytes);

// Whether the text is the 36-character lower-case form of a UUID.
bool is_canonical_uuid(std::string_view text) noexcept;
// The value unchanged when it is such a text, else UnprocessableRequest
// "A canonical UUID is required.".
std::string canonical_id(const Json& value);
std::string canonical_id(std::string_view value);
inline std::string canonical_id(const std::string& value) { return canonical_id(std::string_view(value)); }
inline std::string canonical_id(const char* value) { return canonical_id(std::string_view(value)); }

}  // namespace vexlo::http
