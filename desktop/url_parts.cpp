/*
 * Cuts an absolute URL into its parts without decoding anything. The text shrinks on the way: the
 * fragment is cut off first, then the query, then the authority is split from the path, and last
 * the user information and the port are taken out of the authority. A malformed scheme, bracket or
 * port gives nothing instead of a partly filled result.
 */
#include "desktop/url_parts.h"

#include <cctype>

namespace vexlo::desktop {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool scheme_char(char c, bool first) {
  const auto u = static_cast<unsigned char>(c);
  if (std::isalpha(u)) return true;
  return !first && (std::isdigit(u) || c == '+' || c == '-' || c == '.');
}

}  // namespace

std::optional<UrlParts> split_url(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!scheme_char(url[i], i == 0)) return std::nullopt;
  }
  // Control characters and spaces never belong in a URL the shell acts on.
  for (const char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  UrlParts parts;
  parts.scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  // The fragment goes before the query, because a "?" after "#" belongs to the fragment: "a:b#c?d"
  // gives the fragment "c?d" and no query.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const std::size_t mark = rest.find('?'); mark != std::string_view::npos) {
    parts.query = std::string(rest.substr(mark + 1));
    rest = rest.substr(0, mark);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    parts.has_authority = true;
    parts.authority = std::string(authority);
    parts.path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
    std::string_view host_port = authority;
    // The last "@" ends the user information, so "u@v@h" gives the host "h" and the user
    // information "u@v".
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      parts.userinfo = std::string(authority.substr(0, at));
      host_port = authority.substr(at + 1);
    }
    std::string_view port_text;
    bool has_port = false;
    // Colons inside an IPv6 literal are not port marks, so the port is looked for after the
    // closing bracket.
    if (host_port.starts_with("[")) {
      const std::size_t close = host_port.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      const std::string_view after = host_port.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return std::nullopt;
        port_text = after.substr(1);
        has_port = true;
      }
      host_port = host_port.substr(0, close + 1);
    } else if (const std::size_t last = host_port.rfind(':'); last != std::string_view::npos) {
      port_text = host_port.substr(last + 1);
      has_port = true;
      host_port = host_port.substr(0, last);
    }
    parts.host = lower(host_port);
    if (has_port && !port_text.empty()) {
      unsigned value = 0;
      for (const char c : port_text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Tested after each digit, so the value cannot overflow however long the text is. Leading
        // zeros are accepted; 65536 is refused.
        if (value > 65535) return std::nullopt;
      }
      parts.port = static_cast<std::uint16_t>(value);
    }
  } else {
    parts.path = std::string(rest);
  }
  return parts;
}

}  // namespace vexlo::desktop
