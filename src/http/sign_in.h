#pragma once
// The two sign-in routes. POST "/api/auth/validate" exchanges the member
// token for a local session ticket (or answers whether a ticket is valid);
// GET and POST "/api/auth/native-session" let the native shell prove, with
// keyed proofs over a challenge, that it holds the remembered member token,
// and then hand the page a ticket without the page ever seeing that token.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.h"
#include "foundation/request_model.h"
#include "http/router.h"

namespace boost::asio {
class thread_pool;
}

namespace vexlo::http {

class NodeLink;
class ServerLog;
class TokenValidator;

inline constexpr std::size_t MAX_SIGN_IN_TOKEN_CHARS = 512;
inline constexpr std::size_t SIGN_IN_BODY_MAX_BYTES = 65536;
inline constexpr std::size_t NATIVE_PROOF_BODY_MAX_BYTES = 2048;
inline constexpr std::size_t NATIVE_NONCE_MIN_CHARS = 32;
inline constexpr std::size_t NATIVE_NONCE_MAX_CHARS = 128;
inline constexpr std::size_t NATIVE_PROOF_HEX_DIGITS = 64;

inline constexpr std::string_view TOKEN_TOO_LONG_MESSAGE = "Token is too long; at most 512 characters are accepted.";
inline constexpr std::string_view SIGN_IN_STORAGE_MESSAGE =
    "Saved sign-in could not be updated. Existing credentials were retained; retry after checking the local "
    "connection and storage.";
inline constexpr std::string_view NATIVE_SIGN_IN_UNAVAILABLE = "Native sign-in unavailable.";
inline constexpr std::string_view ENROLLMENT_FAILED_PREFIX = "Member token enrollment failed: ";
// Starts the one warning of a sign-in the credential vault failed, followed by
// the store's name, the reason and the store's own words.
inline constexpr std::string_view VAULT_FAILED_PREFIX = "Sign-in could not use the credential vault in ";

// {token: text}; other members are ignored.
const foundation::ModelSpec& token_request_model();
// The same record for the link-token route.
const foundation::ModelSpec& link_token_request_model();
// {nonce: text of 32 to 128 characters, proof: 64 lower-case hex digits};
// other members and conversions refused.
const foundation::ModelSpec& native_proof_model();

struct SignIn {
  TokenValidator& tokens;
  boost::asio::thread_pool& blocking;
  ServerLog& log;
};

// Blocking (a worker thread): stores the token as the authorized member
// token, clears the signed-out flag (revoking the owner's tickets when it was
// set) and answers {"valid": true, "localSession": ticket}. Needs local sessions.
Json native_sign_in(SignIn& sign_in, const std::string& token);

// POST /api/auth/validate and GET, POST /api/auth/native-session. `sign_in`
// outlives the router.
void add_sign_in_routes(Router& router, SignIn& sign_in);

}  // namespace vexlo::http
