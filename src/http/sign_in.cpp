/*
 * Answers two sign-in routes: one checks a token the client sends, the other lets a client with a
 * valid proof use the token the link remembers. When local sessions exist, a token accepted by the
 * first route goes through native_sign_in, which stores it and issues a session, while a session
 * ticket is merely checked. The second route takes a GET for a challenge, then a POST with nonce
 * and proof.
 */
#include "http/sign_in.h"

#include <boost/asio/thread_pool.hpp>

#include "auth/auth.h"
#include "common/errors.h"
#include "common/redaction.h"
#include "common/text.h"
#include "foundation/server/credential_vault.h"
#include "foundation/server/session_tickets.h"
#include "foundation/server/state_db.h"
#include "foundation/server/task_runner.h"
#include "http/auth_layer.h"
#include "http/body_reader.h"
#include "http/node_link.h"
#include "http/server_log.h"

namespace vexlo::http {

namespace {

using foundation::ExtraKeys;
using foundation::ModelSpec;
using foundation::text_field;

ModelSpec token_model(std::string name) {
  return ModelSpec{std::move(name), {text_field("token").require()}, ExtraKeys::Keep, {}, {}};
}

bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Json valid(bool value) { return Json{{"valid", value}}; }

// A sign-in the vault failed answers 503 with the reason's text for the user;
// the log says why (on a headless machine usually: no Secret Service on the bus).
boost::asio::awaitable<Response> warn_on_vault_failure(SignIn& sign_in, boost::asio::awaitable<Response> route) {
  try {
    // The awaitable is lazy: the route's body runs within this co_await, so its exceptions land in
    // the catch below.
    co_return co_await std::move(route);
  } catch (const foundation::CredentialUnavailable& e) {
    std::string line = std::string(VAULT_FAILED_PREFIX) + std::string(foundation::CREDENTIAL_STORE_NAME) + ": " +
                       e.reason();
    if (!e.detail().empty()) line += " (" + e.detail() + ")";
    sign_in.log.warning(redact_text(line));
    throw;
  }
}

}  // namespace

const ModelSpec& token_request_model() {
  static const ModelSpec model = token_model("TokenRequest");
  return model;
}

const ModelSpec& link_token_request_model() {
  static const ModelSpec model = token_model("LinkTokenRequest");
  return model;
}

const ModelSpec& native_proof_model() {
  static const ModelSpec model{
      "NativeProof",
      {text_field("nonce").require(), text_field("proof").require()},
      ExtraKeys::Refuse,
      {},
      [](foundation::ValidatedModel& record) {
        // The proof is measured in bytes, which suffices because is_lower_hex admits ASCII only.
        // The messages spell out the limits, so they must change along with the constants.
        const std::string& nonce = record["nonce"].get_ref<const std::string&>();
        const std::size_t length = text::length(nonce);
        if (length < NATIVE_NONCE_MIN_CHARS || length > NATIVE_NONCE_MAX_CHARS) {
          throw InvalidInputError("nonce: String should have 32 to 128 characters");
        }
        const std::string& proof = record["proof"].get_ref<const std::string&>();
        if (proof.size() != NATIVE_PROOF_HEX_DIGITS || !is_lower_hex(proof)) {
          throw InvalidInputError("proof: String should match pattern '^[a-f0-9]{64}$'");
        }
      }};
  return model;
}

// Stores the token before touching any session state: a failed store leaves by exception, with the
// signed-out flag unchanged and no session issued. Callers check for local sessions first, since
// their absence throws.
Json native_sign_in(SignIn& sign_in, const std::string& token) {
  TokenValidator& tokens = sign_in.tokens;
  foundation::LocalSessions* sessions = tokens.sessions();
  if (sessions == nullptr) throw RuntimeFailure("Native sign-in needs local sessions.");
  try {
    tokens.link().load_link();
    tokens.link().store_authorized_token(token);
  } catch (const foundation::CredentialUnavailable&) {
    // Passed on unchanged, ahead of the wider catch, so that warn_on_vault_failure can log the
    // reason.
    throw;
  } catch (const std::runtime_error&) {
    // Storage, value and operating-system failures alike: the previous
    // credentials stay as they were.
    throw UnavailableError(std::string(SIGN_IN_STORAGE_MESSAGE));
  }
  // After a sign-out, sessions left under this token's digest are revoked. The flag is read before
  // the next line clears it, and revoking comes before issuing so it cannot take the new session
  // with it.
  if (tokens.signed_out()) sessions->revoke(auth::token_digest(token));
  tokens.state_db().set_meta(std::string(DESKTOP_SIGNED_OUT_META_KEY), false);
  return Json{{"valid", true}, {"localSession", sessions->issue(token)}};
}

namespace {

// Takes the token by value so that this coroutine's frame owns it; the lambda's reference to it
// stays good while the frame waits for the work.
boost::asio::awaitable<Response> sign_in_on_thread(SignIn& sign_in, std::string token) {
  Json answer = co_await foundation::run_blocking(sign_in.blocking, [&sign_in, &token] {
    return native_sign_in(sign_in, token);
  });
  co_return json_response(answer);
}

boost::asio::awaitable<Response> api_auth_validate(SignIn& sign_in, Request& request) {
  const foundation::ValidatedModel record =
      co_await read_request_model(request, token_request_model(), SIGN_IN_BODY_MAX_BYTES);
  const std::string token = record["token"].get<std::string>();
  if (text::length(token) > MAX_SIGN_IN_TOKEN_CHARS) throw InvalidInputError(std::string(TOKEN_TOO_LONG_MESSAGE));
  TokenValidator& tokens = sign_in.tokens;
  const bool local_sessions = tokens.has_local_sessions();
  // A ticket is only ever checked here, never exchanged for a new one.
  if (local_sessions && token.starts_with(foundation::SESSION_TICKET_PREFIX)) {
    co_return json_response(valid(tokens.validate_token(token)));
  }
  // An already valid token still goes through native_sign_in, to be stored and given a session;
  // without local sessions the answer is just valid.
  if (tokens.validate_token(token)) {
    if (local_sessions) co_return co_await sign_in_on_thread(sign_in, token);
    co_return json_response(valid(true));
  }
  bool accepted = false;
  try {
    // A token that did not validate may still be activated through the link. Failures other than
    // the vault's are logged and get the same answer as a rejected token, valid false.
    accepted = co_await tokens.link().activate_token(token);
  } catch (const foundation::CredentialUnavailable&) {
    throw;
  } catch (const std::exception& e) {
    sign_in.log.warning(std::string(ENROLLMENT_FAILED_PREFIX) + redact_text(e.what()));
    accepted = false;
  }
  if (accepted && local_sessions) co_return co_await sign_in_on_thread(sign_in, token);
  co_return json_response(valid(accepted));
}

boost::asio::awaitable<Response> api_auth_local_session(SignIn& sign_in, Request& request) {
  TokenValidator& tokens = sign_in.tokens;
  foundation::LocalSessions* sessions = tokens.sessions();
  if (sessions == nullptr) throw NotFoundError(std::string(NATIVE_SIGN_IN_UNAVAILABLE));
  // After a sign-out the remembered token is not used until native_sign_in clears the flag.
  if (tokens.signed_out()) co_return json_response(Json{{"valid", false}, {"signedOut", true}});
  NodeLink& link = tokens.link();
  const std::optional<std::string> member =
      co_await foundation::run_blocking(sign_in.blocking, [&link] { return link.remembered_member_token(); });
  if (!member || member->empty() || !link.is_authorized_token(*member)) co_return json_response(valid(false));
  const std::string origin = request.origin();
  // GET ends here with a challenge made for this token and origin; POST passes the same pair to
  // complete(). Each call repeats the checks above, so a sign-out between the two stops the
  // exchange.
  if (request.method() != "POST") co_return json_response(sessions->challenge(*member, origin));
  const foundation::ValidatedModel proof = co_await body(request, native_proof_model(), NATIVE_PROOF_BODY_MAX_BYTES);
  Json ticket = sessions->complete(*member, origin, proof["nonce"].get<std::string>(), proof["proof"]);
  co_return json_response(Json{{"valid", true}, {"localSession", std::move(ticket)}});
}

}  // namespace

// Both handlers hold sign_in by reference, so it must outlive the router.
void add_sign_in_routes(Router& router, SignIn& sign_in) {
  router.add(
      {"POST"}, "/api/auth/validate",
      [&sign_in](Request& request) { return warn_on_vault_failure(sign_in, api_auth_validate(sign_in, request)); },
      "api_auth_validate");
  router.add(
      {"GET", "POST"}, "/api/auth/native-session",
      [&sign_in](Request& request) {
        return warn_on_vault_failure(sign_in, api_auth_local_session(sign_in, request));
      },
      "api_auth_local_session");
}

}  // namespace vexlo::http
