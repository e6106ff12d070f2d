#pragma once
// The node link's addresses: the check and normalisation of the node WebSocket
// address that the service hands out, and the enrolment request's origin and
// path. Addresses are split as generic URLs (RFC 3986).
#include <optional>
#include <string>
#include <string_view>

namespace vexlo::uplink {

// The host-name suffix of the vendor's own domain, leading dot included (a
// build setting); a node WebSocket host that ends with it is trusted.
#ifdef VEXLO_TRUSTED_WS_HOST_SUFFIX
inline constexpr std::string_view TRUSTED_WS_HOST_SUFFIX = VEXLO_TRUSTED_WS_HOST_SUFFIX;
#else
inline constexpr std::string_view TRUSTED_WS_HOST_SUFFIX = ".vexlo.invalid";
#endif

// The components of a split address.
struct UrlParts {
  std::string scheme;   // lower-cased
  bool userinfo = false;  // a user name or password, even an empty one
  std::string host;     // lower-cased, IPv6 brackets removed; empty when none
  std::optional<std::string> port;  // as written; absent when none or empty
  std::string authority;  // as written, user information and port included
  std::string path;
  std::optional<std::string> query;     // after "?", absent without one
  std::optional<std::string> fragment;  // after "#", absent without one
};

// Nothing when the text is no URL reference.
std::optional<UrlParts> split_url(std::string_view url);

// Checks a node WebSocket address and returns the one to connect to: "wss"
// addresses of trusted hosts unchanged, "ws" to a loopback host unchanged, "ws"
// to any other trusted host upgraded to "wss" (port 80 dropped, other ports
// refused). Trusted: the suffix, the loopback names and the API base address's
// own host. Fails with RuntimeFailure carrying the reason.
std::string _node_websocket_url(std::string_view ws_url, std::string_view api_base_url,
                                std::string_view trusted_suffix);

// The scheme and authority of an address that _node_websocket_url returned:
// "wss://host:port".
std::string ws_origin(std::string_view ws_url);

// Where the enrolment request goes: the base address's origin for the HTTPS
// client, and its path without trailing slashes followed by the enrolment path.
struct EnrollTarget {
  std::string origin;
  std::string path;
};
// InvalidInputError "Unsupported public origin" for a base address that does
// not split or carries a query or fragment; the client refuses the rest of
// what it cannot use (another scheme than https, user information).
EnrollTarget enroll_target(std::string_view api_base_url);

}  // namespace vexlo::uplink
