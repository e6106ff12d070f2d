#include "uplink/link_url.h"

// Boost.URL is used header-only: its sources are compiled into this one file.
#include <boost/url/parse.hpp>
#include <boost/url/src.hpp>

#include <array>

#include "common/errors.h"
#include "uplink/wire.h"

namespace vexlo::uplink {

namespace {

constexpr std::array<std::string_view, 3> LOOPBACK_HOSTS = {"localhost", "127.0.0.1", "::1"};
constexpr int PLAIN_WS_PORT = 80;
constexpr long MAX_PORT = 65535;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_loopback(std::string_view host) {
  for (std::string_view name : LOOPBACK_HOSTS)
    if (host == name) return true;
  return false;
}

// The port as a number; a value past 65535 is refused as the URL parser does.
long port_number(const std::string& port) {
  long value = 0;
  for (char c : port) {
    value = value * 10 + (c - '0');
    if (value > MAX_PORT) throw InvalidInputError("Port out of range 0-65535");
  }
  return value;
}

}  // namespace

std::optional<UrlParts> split_url(std::string_view url) {
  const auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  UrlParts parts;
  parts.scheme = ascii_lower(u.scheme());
  parts.userinfo = u.has_userinfo();
  parts.host = ascii_lower(u.encoded_host_address());
  if (u.has_port() && !u.port().empty()) parts.port = std::string(u.port());
  parts.authority = std::string(u.encoded_authority());
  parts.path = std::string(u.encoded_path());
  if (u.has_query()) parts.query = std::string(u.encoded_query());
  if (u.has_fragment()) parts.fragment = std::string(u.encoded_fragment());
  return parts;
}

std::string _node_websocket_url(std::string_view ws_url, std::string_view api_base_url,
                                std::string_view trusted_suffix) {
  const auto parts = split_url(ws_url);
  if (!parts) throw RuntimeFailure("wsUrl is not a valid URL");
  if (parts->scheme != "wss" && parts->scheme != "ws") throw RuntimeFailure("wsUrl must use wss:// or ws://");
  // "#" followed by nothing is an empty fragment and passes.
  if (parts->userinfo || (parts->fragment && !parts->fragment->empty()))
    throw RuntimeFailure("wsUrl must not contain user information or a fragment");
  const std::string& ws_host = parts->host;
  const auto api = split_url(api_base_url);
  const std::string api_host = api ? api->host : std::string();
  // The suffix test compares the end only: the bare domain without its dot fails.
  const bool trusted = (!trusted_suffix.empty() && ws_host.ends_with(trusted_suffix)) || is_loopback(ws_host) ||
                       ws_host == api_host;
  if (!trusted) throw RuntimeFailure("wsUrl hostname not trusted");
  if (ws_host.empty()) throw RuntimeFailure("wsUrl hostname missing");
  if (parts->scheme == "ws" && !is_loopback(ws_host)) {
    std::string authority = parts->authority;
    if (parts->port) {
      if (port_number(*parts->port) != PLAIN_WS_PORT)
        throw RuntimeFailure("Remote wsUrl requires an explicit wss:// endpoint for a custom port");
      authority = authority.substr(0, authority.rfind(':'));
    }
    std::string out = "wss://" + authority + parts->path;
    if (parts->query && !parts->query->empty()) out += "?" + *parts->query;
    return out;
  }
  return std::string(ws_url);
}

std::string ws_origin(std::string_view ws_url) {
  const auto parts = split_url(ws_url);
  if (!parts) throw RuntimeFailure("wsUrl is not a valid URL");
  return parts->scheme + "://" + parts->authority;
}

EnrollTarget enroll_target(std::string_view api_base_url) {
  std::string_view base = api_base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  const auto parts = split_url(base);
  if (!parts || parts->query || parts->fragment) throw InvalidInputError("Unsupported public origin");
  return {parts->scheme + "://" + parts->authority, parts->path + std::string(ENROLL_PATH)};
}

}  // namespace vexlo::uplink
