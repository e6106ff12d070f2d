// Enrolment: one HTTPS request presents a member token with a description of
// this machine; the service answers with the node's identifier, its node
// credential and its WebSocket address, which are saved as the node link, and
// the token becomes the authorized member token. The enrol lock keeps at most
// one enrolment in flight per client.
#include <boost/asio/this_coro.hpp>

#include "auth/auth.h"
#include "common/json_truth.h"
#include "common/redaction.h"
#include "common/text.h"
#include "foundation/server/credential_vault.h"
#include "foundation/server/state_db.h"
#include "market/net/http_client.h"
#include "uplink/async_kit.h"
#include "uplink/node_link.h"
#include "uplink/wire.h"

namespace vexlo::uplink {

namespace asio = boost::asio;

namespace {

constexpr std::string_view ALREADY_LINKED_WARNING =
    "Vexlo already has an active linked node for this account; unlink it before enrolling this machine.";
constexpr std::string_view INVALID_RESPONSE_MESSAGE = "Invalid enroll response from Vexlo";
// An enrolled machine refuses any other token itself: the one place such a
// sign-in leaves a trace. The token is never part of it.
constexpr std::string_view NOT_THE_MEMBER_TOKEN_WARNING =
    "Sign-in refused: this machine is enrolled and the token is not its member token; the member service was not "
    "asked.";
// A stream of wrong tokens leaves one line a minute, not one per request.
constexpr std::chrono::minutes REFUSAL_LOG_INTERVAL{1};

// Closes the client on every way out of the exchange, cancellation included.
struct ClosesClient {
  market::net::HttpClient& client;
  ~ClosesClient() { client.close(); }
};

Json member_or_null(const Json& object, const char* key) {
  return object.contains(key) ? object[key] : Json();
}

// The bootstrap keys as an activation found them, put back when its enrolment
// gives no link.
struct BootstrapSnapshot {
  Json token;      // null: absent
  Json reference;  // null: absent
};

}  // namespace

void NodeLinkClient::restore_bootstrap(const Json& token, const Json& reference, const std::string& kept) {
  Json values = Json::object();
  std::vector<std::string> remove;
  const std::pair<std::string_view, const Json*> keys[] = {{BOOTSTRAP_TOKEN_META_KEY, &token},
                                                           {BOOTSTRAP_REF_META_KEY, &reference}};
  for (const auto& [name, value] : keys) {
    if (value->is_null()) {
      remove.emplace_back(name);
    } else {
      values[std::string(name)] = *value;
    }
  }
  state_db_.replace_meta(values, remove);
  // The vault entry of the kept token is referenced by nothing now, unless it
  // is the one found.
  if (!credentials_ || kept.empty() || (reference.is_string() && reference.get<std::string>() == kept)) return;
  try {
    credentials_->remove(kept);
  } catch (const foundation::CredentialUnavailable& e) {
    log(LogLevel::Warning, "Could not remove a bootstrap token from the vault: " + redact_text(e.what()));
  }
}

asio::awaitable<std::optional<Json>> NodeLinkClient::_request_enrollment(std::string bootstrap_token) {
  Json body = Json::object();
  body["bootstrapToken"] = bootstrap_token;
  body["displayName"] = settings_.node_display_name;
  body["engineVersion"] = settings_.engine_version;
  body["schemaVersion"] = settings_.schema_version;
  body["appVersion"] = settings_.app_version;
  body["capabilities"] = _node_capabilities();

  // The client speaks https only: any other base fails here, before a byte
  // of the token is sent.
  const EnrollTarget target = enroll_target(settings_.vexlo_api_base_url);
  market::net::HttpClientOptions client_options;
  client_options.timeout = ENROLL_TIMEOUT;
  client_options.trust_root_file = trust_root_file_;
  market::net::HttpResponse response;
  {
    market::net::HttpClient client(co_await asio::this_coro::executor, target.origin, client_options);
    ClosesClient closes{client};
    market::net::HttpRequest request;
    request.method = "POST";
    request.path = target.path;
    request.json_body = write_json(body);
    response = co_await client.send(std::move(request));
  }
  if (response.status == ENROLL_CONFLICT_STATUS) {
    log(LogLevel::Warning, std::string(ALREADY_LINKED_WARNING));
    co_return std::nullopt;
  }
  // Redirects are not followed: they fail here like any other status.
  if (response.status < 200 || response.status > 299) throw market::net::HttpStatusError(response);
  Json enrolled = parse_json(response.body);
  if (!enrolled.is_object() || !json_truthy(member_or_null(enrolled, "nodeId")) ||
      !json_truthy(member_or_null(enrolled, "nodeToken")) || !json_truthy(member_or_null(enrolled, "wsUrl")))
    throw RuntimeFailure(std::string(INVALID_RESPONSE_MESSAGE));
  co_await run_blocking(blocking_, [this, &enrolled] { _save_link(enrolled); });
  log(LogLevel::Info, "Linked node " + text_form(enrolled["nodeId"]).value_or("None") + " to Vexlo");
  co_return enrolled;
}

asio::awaitable<std::optional<Json>> NodeLinkClient::_enroll() {
  AsyncLockGuard held = co_await _enroll_lock->lock();
  auto link = co_await run_blocking(blocking_, [this] { return _load_link(); });
  if (link) co_return link;
  const auto current = co_await run_blocking(blocking_, [this] { return _current_bootstrap_token(); });
  const std::string token(text::trim(current.value_or("")));
  if (token.empty()) co_return std::nullopt;
  auto enrolled = co_await _request_enrollment(token);
  if (enrolled) co_await run_blocking(blocking_, [this, &token] { _store_authorized_token(token); });
  co_return enrolled;
}

asio::awaitable<bool> NodeLinkClient::activate_token(std::string token) {
  const std::string trimmed(text::trim(token));
  if (trimmed.empty()) co_return false;
  AsyncLockGuard held = co_await _enroll_lock->lock();
  if (is_authorized_token(trimmed)) co_return true;
  const auto link = co_await run_blocking(blocking_, [this] { return _load_link(); });
  if (link) {
    const auto refused = [this] {
      const auto now = std::chrono::steady_clock::now();
      if (!refusal_logged_at_ || now - *refusal_logged_at_ >= REFUSAL_LOG_INTERVAL) {
        refusal_logged_at_ = now;
        log(LogLevel::Warning, std::string(NOT_THE_MEMBER_TOKEN_WARNING));
      }
      return false;
    };
    if (!credentials_) co_return refused();
    const auto bootstrap = co_await run_blocking(blocking_, [this] { return _load_bootstrap_token(); });
    const std::optional<std::string> candidates[] = {bootstrap};
    if (!auth::token_matches(trimmed, candidates)) co_return refused();
    co_await run_blocking(blocking_, [this, &trimmed] { _store_authorized_token(trimmed); });
    co_return true;
  }

  // The token is kept as the bootstrap token while the service is asked, so
  // that a link saved by this enrolment can still be completed by the same
  // token (the step above) when authorizing it fails. When no link comes of
  // the request, the bootstrap state found here is put back.
  BootstrapSnapshot found;
  const std::string kept = co_await run_blocking(blocking_, [this, &trimmed, &found] {
    found = {state_db_.get_meta(std::string(BOOTSTRAP_TOKEN_META_KEY)),
             state_db_.get_meta(std::string(BOOTSTRAP_REF_META_KEY))};
    return store_bootstrap_token(trimmed);
  });
  std::optional<Json> enrolled;
  std::exception_ptr failure;
  try {
    enrolled = co_await _request_enrollment(trimmed);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure || !enrolled) {
    // Also after a cancellation: the kept token must not stay behind for the
    // link loop to enrol with.
    co_await asio::this_coro::reset_cancellation_state();
    try {
      co_await run_blocking(blocking_,
                            [this, &found, &kept] { restore_bootstrap(found.token, found.reference, kept); });
    } catch (const std::exception& e) {
      log(LogLevel::Warning, "Could not restore the bootstrap token after an enrollment: " + redacted_exception(e));
    }
    if (failure) std::rethrow_exception(failure);
    co_return false;
  }
  co_await run_blocking(blocking_, [this, &trimmed] { _store_authorized_token(trimmed); });
  wake();
  co_return true;
}

}  // namespace vexlo::uplink
