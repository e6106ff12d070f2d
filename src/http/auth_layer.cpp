#include "http/auth_layer.h"

#include <algorithm>

#include "auth/auth.h"
#include "foundation/server/session_tickets.h"
#include "foundation/server/state_db.h"

namespace vexlo::http {

bool meta_present(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return !value.empty();
  }
  return false;
}

bool constant_time_equals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

TokenValidator::TokenValidator(NodeLink& link, foundation::LocalSessions* sessions, foundation::StateDB& state_db)
    : link_(link), sessions_(sessions), state_db_(state_db) {}

bool TokenValidator::signed_out() {
  const Json flag = state_db_.get_meta(std::string(DESKTOP_SIGNED_OUT_META_KEY), false);
  return flag.is_boolean() && flag.get<bool>();
}

std::optional<std::string> TokenValidator::authenticate(std::string_view token) {
  if (sessions_ != nullptr && token.starts_with(foundation::SESSION_TICKET_PREFIX)) {
    const std::optional<std::string> owner = sessions_->owner(token);
    if (!owner) return std::nullopt;
    const Json authorized = state_db_.get_meta(std::string(AUTHORIZED_TOKEN_HASH_META_KEY));
    if (!authorized.is_string()) return std::nullopt;
    // The node link's digest check reads a stored digest in either case.
    std::string digest = authorized.get<std::string>();
    std::transform(digest.begin(), digest.end(), digest.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!constant_time_equals(digest, *owner)) return std::nullopt;
    if (!meta_present(state_db_.get_meta(std::string(LINK_META_KEY)))) return std::nullopt;
    if (signed_out()) return std::nullopt;
    return owner;
  }
  if (!link_.is_authorized_token(token)) return std::nullopt;
  return auth::token_digest(token);
}

namespace {

bool is_documentation_path(std::string_view path) {
  return std::find(std::begin(DOCUMENTATION_PATHS), std::end(DOCUMENTATION_PATHS), path) !=
         std::end(DOCUMENTATION_PATHS);
}

bool is_token_free(std::string_view path) {
  return std::find(std::begin(TOKEN_FREE_PATHS), std::end(TOKEN_FREE_PATHS), path) != std::end(TOKEN_FREE_PATHS);
}

bool refused_range(const Request& request) {
  const std::vector<std::string> ranges = request.header_values("range");
  if (ranges.size() > 1) return true;
  return std::any_of(ranges.begin(), ranges.end(), [](const std::string& value) {
    return value.size() > MAX_RANGE_HEADER_CHARS || value.find(',') != std::string::npos;
  });
}

}  // namespace

Layer auth_middleware(TokenValidator& tokens, bool agent_api) {
  return [&tokens, agent_api](Handler next) -> Handler {
    return [&tokens, agent_api, next = std::move(next)](Request& request) -> boost::asio::awaitable<Response> {
      const std::string& path = request.path();
      if (is_documentation_path(path)) co_return detail_response(404, DOCUMENTATION_NOT_FOUND_DETAIL);
      if (refused_range(request)) co_return detail_response(416, RANGE_REFUSED_DETAIL);
      if (agent_api && path.starts_with(AGENT_TOOLS_PREFIX)) co_return co_await next(request);
      if (path.starts_with(API_PREFIX) && !is_token_free(path)) {
        const std::optional<std::string> token = auth::extract_token(request.header_lookup());
        if (!token || token->empty()) co_return detail_response(401, AUTHENTICATION_REQUIRED_DETAIL);
        std::optional<std::string> owner = tokens.authenticate(*token);
        if (!owner) co_return detail_response(401, INVALID_TOKEN_DETAIL);
        // Stored in both credential modes: routes read the owner only from the
        // scope, and without local sessions it is the token's own digest.
        request.scope().set(auth::OWNER_SCOPE_KEY, std::move(*owner));
      }
      co_return co_await next(request);
    };
  };
}

}  // namespace vexlo::http
