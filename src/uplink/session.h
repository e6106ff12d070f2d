#pragma once
// The node session's module functions: the two rules by which a close code and
// reason read as a revocation or a refusal of the node credential, and the
// decoding of one inbound frame.
#include <optional>
#include <string>

#include "common/json.h"
#include "uplink/node_socket.h"

namespace vexlo::uplink {

// A code counts only when it converts to a whole number (an integer, a
// float cut toward zero, a text of decimal digits, a boolean); the reason is
// compared trimmed and lower-cased. Revoked: code 4403 with any reason but
// "unauthorized", else the reason "revoked".
bool _is_revoked_close(const Json& code, const Json& reason);
// Refused: code 4401, else the reason "unauthorized".
bool _is_unauthorized_close(const Json& code, const Json& reason);

// The JSON value of one message: text as UTF-8, binary as UTF-8, UTF-16 or
// UTF-32 told apart by its first bytes (a BOM, or the zero bytes of ASCII).
// NaN, Infinity and -Infinity are read; of a repeated key the last value
// counts. InvalidInputError for text that is no JSON.
Json decode_inbound(const NodeFrame& frame);

// The message's length for the log: code points of a text message, bytes of
// a binary one.
std::size_t inbound_length(const NodeFrame& frame);

}  // namespace vexlo::uplink
