// The link loop: one long-lived task that keeps the node linked. Without a
// link it waits for credentials; with a bootstrap token it enrols; with a link
// it runs sessions one after another, backing off after failures and
// forgetting a link the service revoked.
#include <algorithm>
#include <chrono>

#include "common/redaction.h"
#include "uplink/async_kit.h"
#include "uplink/node_link.h"
#include "uplink/wire.h"

namespace vexlo::uplink {

namespace asio = boost::asio;

namespace {

std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

asio::awaitable<void> NodeLinkClient::_sleep_with_wake(double seconds) {
  if (!(seconds > 0) || _stop->is_set()) co_return;
  // A wake that came before this sleep does not shorten it.
  _wake->clear();
  const auto span = std::chrono::duration_cast<LinkClock::duration>(std::chrono::duration<double>(seconds));
  co_await _wake->wait_for(span, *clock_);
}

asio::awaitable<void> NodeLinkClient::_run() {
  const auto idle = static_cast<double>(LOOP_IDLE_PAUSE.count());
  std::int64_t backoff_s = LOOP_INITIAL_BACKOFF.count();
  while (!_stop->is_set()) {
    std::exception_ptr failure;
    try {
      std::optional<Json> link = co_await run_blocking(blocking_, [this] { return _load_link(); });
      const std::optional<std::string> token =
          co_await run_blocking(blocking_, [this] { return _current_bootstrap_token(); });
      const bool has_token = token && !token->empty();
      if (!link && !has_token) {
        _set_status(STATE_DISCONNECTED);
        co_await _sleep_with_wake(idle);
        continue;
      }
      if (!link) {
        _set_status(STATE_CONNECTING);
        link = co_await _enroll();
      }
      if (!link) {
        _set_status(STATE_DISCONNECTED);
        co_await _sleep_with_wake(idle);
        continue;
      }
      _set_status(STATE_CONNECTING);
      co_await _connect(std::move(*link));
      backoff_s = LOOP_INITIAL_BACKOFF.count();
      continue;
    } catch (...) {
      failure = std::current_exception();
    }
    if (is_cancellation(failure)) std::rethrow_exception(failure);

    const std::string text = failure_text(failure);
    StatusChange change;
    change.error = text;
    change.disconnected = true;
    bool revoked = false;
    try {
      std::rethrow_exception(failure);
    } catch (const LinkCredentialRejected& e) {
      revoked = true;
      log(LogLevel::Warning, "Saved Vexlo node link is no longer valid: " + redact_text(text));
      change.close_code = e.close_code;
      change.close_reason = e.close_reason;
      _set_status(STATE_REVOKED, change);
    } catch (const LinkAuthFailed& e) {
      log(LogLevel::Warning, "Vexlo node websocket authorization failed: " + redact_text(text));
      change.close_code = e.close_code;
      change.close_reason = e.close_reason;
      _set_status(STATE_AUTH_FAILED, change);
    } catch (...) {
      log(LogLevel::Warning, "Node link loop error: " + redact_text(text));
      _set_status(STATE_DISCONNECTED, change);
    }
    if (revoked) {
      // Not caught: a failure to forget the link ends the loop task.
      co_await run_blocking(blocking_, [this] { _clear_link(); });
      backoff_s = LOOP_REVOKED_BACKOFF.count();
      continue;
    }
    co_await _sleep_with_wake(static_cast<double>(backoff_s));
    backoff_s = std::min<std::int64_t>(backoff_s * 2, LOOP_MAX_BACKOFF.count());
  }
}

}  // namespace vexlo::uplink
