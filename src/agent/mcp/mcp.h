#pragma once
// The MCP tool facade on standard input and output: the process an outside
// agent program starts as its tool server. It answers the handshake and the
// tool listing itself and forwards every tool call to the owner's server with
// the session capability from its environment. It keeps nothing between calls
// and can approve nothing; every failure on the forwarding road reaches the
// agent as one fixed text that points it to the owner.
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "common/json.h"

namespace vexlo::agent::mcp {

// The longest accepted input line, its newline included.
inline constexpr std::size_t MAX_LINE = 2'097'152;
// The longest accepted body of a server reply.
inline constexpr std::size_t MAX_REPLY_BODY = 10'485'760;

inline constexpr std::string_view PROTOCOL_VERSION = "2024-11-05";
inline constexpr std::string_view SERVER_NAME = "vexlo-research-actions";
inline constexpr std::string_view SERVER_VERSION = "1.0.0";
inline constexpr std::string_view REJECTED_TEXT =
    "Vexlo action rejected or unavailable; inspect the owner sidebar for details.";

// Where the forwarding reads its target and credentials, at every call.
inline constexpr const char* URL_VARIABLE = "VEXLO_AGENT_URL";
inline constexpr const char* SESSION_VARIABLE = "VEXLO_AGENT_SESSION";
inline constexpr const char* CAPABILITY_VARIABLE = "VEXLO_AGENT_CAPABILITY";
inline constexpr std::string_view DEFAULT_URL = "http://127.0.0.1:8896";

// Forwards one tool call (name, arguments) and returns the server's decoded
// reply; any failure is thrown.
using Forward = std::function<Json(std::string_view, const Json&)>;

// One decoded message to its reply, or none for a notification. Tool calls go
// through `forward`; everything else is answered here.
std::optional<Json> dispatch(const Json& message, const Forward& forward);

// The default forwarding: POST to the tools route of the server named by the
// environment, with the capability and the compact receipt negotiated.
Json call_http(std::string_view name, const Json& arguments);

// The line loop over descriptors: runs until end of input, an over-long line or
// a failed write, and then returns.
void serve(int input_fd, int output_fd, const Forward& forward);

// The line loop on standard input and output with `call_http`.
void main();

}  // namespace vexlo::agent::mcp
