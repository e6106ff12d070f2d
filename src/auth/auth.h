#pragma once
// Request token helpers shared by every authenticated surface: reading the
// caller's token, its owner identity, and constant-time comparisons. No state,
// no secret of its own; validity of a token is decided by the callers.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vexlo::auth {

// The request scope entry where request authentication stores the owner identity.
inline constexpr std::string_view OWNER_SCOPE_KEY = "vexlo.auth.owner";

// Header lookup by name, matching names regardless of letter case.
using HeaderLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Per-request scope: the mapping that travels with one request through
// middleware and route.
class RequestScope {
 public:
  virtual ~RequestScope() = default;
  virtual std::optional<std::string> get(std::string_view key) const = 0;
};

// "Authorization: Bearer <token>" (scheme letters in any case) gives the token
// trimmed, possibly empty; otherwise the "x-backtester-token" value as given, or
// none when neither is present.
std::optional<std::string> extract_token(const HeaderLookup& headers);

// SHA-256 (64 lower-case hex) of the token trimmed of white space at both ends.
std::string token_digest(std::optional<std::string_view> token);

// True when the trimmed token is non-empty and equals some non-empty trimmed
// candidate (constant-time comparison; stops at the first match).
bool token_matches(std::optional<std::string_view> token,
                   std::span<const std::optional<std::string>> candidates);

// True when the trimmed, lower-cased stored digest is non-empty, the trimmed
// token is non-empty, and the token's digest equals it (constant time).
bool token_digest_matches(std::optional<std::string_view> token, std::optional<std::string_view> digest);

// The owner identity that request authentication established for this request.
// Throws UnauthorizedError "Authentication required" when there is none.
std::string authenticated_owner(const RequestScope* scope);

}  // namespace vexlo::auth
