#pragma once
// The parts of an absolute URL as the shell compares them: the scheme in lower
// case, the authority exactly as written, and user name, host and port taken
// out of it. Only what the shell's origin checks need; no percent-decoding.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexlo::desktop {

struct UrlParts {
  std::string scheme;     // lower case
  std::string authority;  // as written, user information included; empty without "//"
  bool has_authority = false;
  std::optional<std::string> userinfo;  // before "@", user name and password
  std::string host;                     // lower case, brackets of an IPv6 literal kept
  std::optional<std::uint16_t> port;    // none when absent or empty
  std::string path;
  std::optional<std::string> query;     // after "?", possibly empty
  std::optional<std::string> fragment;  // after "#", possibly empty
};

// Nothing for a text that is no absolute URL, or whose port is not a decimal
// number from 0 to 65535.
std::optional<UrlParts> split_url(std::string_view url);

}  // namespace vexlo::desktop
