#include "auth/auth.h"

#include <algorithm>
#include <cctype>

#include "common/errors.h"
#include "common/sha256.h"
#include "common/text.h"

namespace vexlo::auth {

namespace {

constexpr std::string_view BEARER_SCHEME = "bearer ";

// Tokens are expected to be ASCII; other text is trimmed of Unicode white space
// when it decodes and of ASCII white space when it does not, so that no token
// can fail a request.
std::string_view normal_form(std::optional<std::string_view> token) {
  if (!token || token->empty()) return {};
  if (text::is_valid_utf8(*token)) return text::trim(*token);
  std::string_view v = *token;
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  return v;
}

bool starts_with_bearer(std::string_view value) {
  if (value.size() < BEARER_SCHEME.size()) return false;
  for (std::size_t i = 0; i < BEARER_SCHEME.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(value[i])) != BEARER_SCHEME[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> extract_token(const HeaderLookup& headers) {
  const std::string authorization = headers("authorization").value_or(std::string());
  // The scheme test is made on the untrimmed value: leading blanks or another
  // scheme mean no bearer token, and the fallback header decides.
  if (starts_with_bearer(authorization)) {
    return std::string(normal_form(std::string_view(authorization).substr(BEARER_SCHEME.size())));
  }
  return headers("x-backtester-token");
}

std::string token_digest(std::optional<std::string_view> token) { return sha256_hex(normal_form(token)); }

bool token_matches(std::optional<std::string_view> token,
                   std::span<const std::optional<std::string>> candidates) {
  const std::string_view supplied = normal_form(token);
  if (supplied.empty()) return false;
  for (const auto& candidate : candidates) {
    const std::string_view expected =
        candidate ? normal_form(std::string_view(*candidate)) : std::string_view();
    if (expected.empty()) continue;
    if (constant_time_equals(supplied, expected)) return true;
  }
  return false;
}

bool token_digest_matches(std::optional<std::string_view> token, std::optional<std::string_view> digest) {
  std::string expected(normal_form(digest));
  if (expected.empty()) return false;
  // A blank token is no credential, whatever digest happens to be stored.
  if (normal_form(token).empty()) return false;
  std::transform(expected.begin(), expected.end(), expected.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return constant_time_equals(token_digest(token), expected);
}

std::string authenticated_owner(const RequestScope* scope) {
  // Only an identity that request authentication established counts; a request
  // without one is refused rather than given the digest of an unchecked token.
  if (scope != nullptr) {
    if (auto owner = scope->get(OWNER_SCOPE_KEY); owner && !owner->empty()) return *owner;
  }
  throw UnauthorizedError("Authentication required");
}

}  // namespace vexlo::auth
