#pragma once
// Request authentication: `validate_token` (local session tickets against the
// sign-in state in the state database, every other token through the node
// link) and AuthMiddleware, the layer that refuses documentation paths and
// unbounded range headers on every path and demands a valid token on every
// "/api/" path but the three token-free ones.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "foundation/server/wal_index.h"
#include "http/layers.h"
#include "http/node_link.h"

namespace vexlo::foundation {
class LocalSessions;
class StateDB;
}  // namespace vexlo::foundation

namespace vexlo::http {

// Meta values of the sign-in state (the node link owns the first two).
inline constexpr std::string_view LINK_META_KEY = "vexloLink";
inline constexpr std::string_view AUTHORIZED_TOKEN_HASH_META_KEY = "vexloAuthorizedTokenHash";
inline constexpr std::string_view DESKTOP_SIGNED_OUT_META_KEY = "vexloDesktopSignedOut";

inline constexpr std::string_view AGENT_TOOLS_PREFIX = "/api/agent/v1/tools/";
inline constexpr std::string_view API_PREFIX = "/api/";
inline constexpr std::string_view TOKEN_FREE_PATHS[] = {"/api/auth/validate", "/api/system/health",
                                                        "/api/auth/native-session"};
inline constexpr std::string_view DOCUMENTATION_PATHS[] = {"/docs", "/redoc", "/openapi.json"};
inline constexpr std::size_t MAX_RANGE_HEADER_CHARS = 128;

inline constexpr std::string_view DOCUMENTATION_NOT_FOUND_DETAIL = "Not found";
inline constexpr std::string_view RANGE_REFUSED_DETAIL = "Only a single bounded byte range is supported";
inline constexpr std::string_view AUTHENTICATION_REQUIRED_DETAIL = "Authentication required";
inline constexpr std::string_view INVALID_TOKEN_DETAIL = "Invalid or expired token";

// Whether an "/api/" path is served without a token.
bool is_token_free(std::string_view path);

// Equal texts, compared in time that depends only on their lengths.
bool constant_time_equals(std::string_view a, std::string_view b) noexcept;

// The three meta values a ticket check needs, read in one statement on a
// reading connection of its own to the state database file and kept until the
// database changes: the ticket check runs for every API request. Committed
// writes of any connection or process, the native shell's signed-out flag
// included, are seen by the next read; a damaged shared-memory index ends the
// process first (StateDB::require_intact_wal_index).
class SignInStateReader {
 public:
  struct State {
    Json link;
    Json authorized_token_hash;
    Json desktop_signed_out;
  };
  explicit SignInStateReader(foundation::StateDB& state_db);
  ~SignInStateReader();
  SignInStateReader(const SignInStateReader&) = delete;
  SignInStateReader& operator=(const SignInStateReader&) = delete;
  // Shared, not copied: the link record is a whole JSON tree.
  std::shared_ptr<const State> read();

  struct Connection;
  using ChangeHeader = foundation::WalIndexWatch::Header;  // compared whole

 private:
  std::shared_ptr<const State> query_locked();

  std::mutex lock_;
  foundation::StateDB& state_db_;
  std::unique_ptr<Connection> connection_;
  std::shared_ptr<const State> cached_;
  ChangeHeader cached_header_{};  // taken before cached_ was queried
};

class TokenValidator {
 public:
  // `sessions` is null when the node link has no credential vault.
  TokenValidator(NodeLink& link, foundation::LocalSessions* sessions, foundation::StateDB& state_db);
  ~TokenValidator();

  bool has_local_sessions() const noexcept { return sessions_ != nullptr; }
  // The owner digest of a valid token: a live ticket's owner while this
  // profile is linked, authorized for that owner and not signed out; the
  // token's own digest for a token the node link recognises. Nothing otherwise.
  std::optional<std::string> authenticate(std::string_view token);
  bool validate_token(std::string_view token) { return authenticate(token).has_value(); }
  // The signed-out flag (exactly true).
  bool signed_out();

  NodeLink& link() noexcept { return link_; }
  foundation::LocalSessions* sessions() noexcept { return sessions_; }
  foundation::StateDB& state_db() noexcept { return state_db_; }

 private:
  NodeLink& link_;
  foundation::LocalSessions* sessions_;
  foundation::StateDB& state_db_;
  std::unique_ptr<SignInStateReader> state_;
};

// AuthMiddleware. `agent_api` says whether the agent API exists, whose tools
// route checks its session capability itself.
Layer auth_middleware(TokenValidator& tokens, bool agent_api);

}  // namespace vexlo::http
