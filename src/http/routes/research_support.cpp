/*
 * Finds the owner of a request, reads integer query values, and runs store or manager work on a
 * thread pool. `offload` wraps the work in `attempt`, which catches the expected exceptions on the
 * pool thread and returns either a value or a status with its text. Back in the coroutine that
 * outcome becomes an Offloaded, so routes see a refusal as data and only unexpected failures as
 * exceptions.
 */
#include "http/routes/research_support.h"

#include <SQLiteCpp/Exception.h>
#include <boost/asio/thread_pool.hpp>

#include <utility>

#include "auth/auth.h"
#include "common/errors.h"
#include "foundation/server/task_runner.h"
#include "http/errors.h"

namespace vexlo::http {

namespace asio = boost::asio;

namespace {

// One side is in use at a time: with a value, `status` stays 0; without one, `status` and `detail`
// describe the refusal.
struct Attempt {
  std::optional<Json> value;
  int status = 0;
  std::string detail;
};

Attempt refused(int status, const char* detail) { return Attempt{std::nullopt, status, detail}; }

Attempt attempt(const std::function<Json()>& work, OffloadRefusals refusals) {
  try {
    return Attempt{work(), 0, {}};
  } catch (const InvalidInputError& e) {  // script errors and request models too
    return refused(400, e.what());
  } catch (const TypeMismatchError& e) {
    return refused(400, e.what());
  } catch (const SQLite::Exception&) {
    // The bare rethrow keeps the original exception for callers that did not ask for this refusal.
    if (refusals != OffloadRefusals::AlertStore) throw;
    return Attempt{std::nullopt, 503, std::string(ALERT_STORAGE_UNAVAILABLE)};
  } catch (const Json::out_of_range& e) {
    if (refusals != OffloadRefusals::Research) throw;
    return refused(400, e.what());
  }
}

}  // namespace

std::optional<std::string> request_token(const Request& request) {
  std::optional<std::string> token = auth::extract_token(request.header_lookup());
  if (!token || token->empty()) return std::nullopt;
  return token;
}

std::string request_owner(const Request& request) {
  // The stored owner wins; the token is digested only when authentication left none.
  if (std::optional<std::string> owner = request.scope().get(auth::OWNER_SCOPE_KEY)) return *owner;
  if (std::optional<std::string> token = request_token(request)) return auth::token_digest(*token);
  return auth::authenticated_owner(&request.scope());  // refuses: no owner at all
}

Json integer_query(const Request& request, std::string_view name, Json fallback) {
  const std::optional<std::string> text = request.query_value(name);
  if (!text) return fallback;
  try {
    std::size_t used = 0;
    const long long value = std::stoll(*text, &used);
    // stoll stops at the first foreign character: "12x" gives 12 with `used` 2 against a size of
    // 3. Empty text and numbers too large throw in stoll itself and end in the same 422.
    if (used != text->size()) throw std::invalid_argument("trailing text");
    return static_cast<std::int64_t>(value);
  } catch (const std::exception&) {
    throw UnprocessableRequest("query." + std::string(name) + ": Input should be a valid integer");
  }
}

asio::awaitable<Offloaded> offload(asio::thread_pool& pool, std::function<Json()> work, OffloadRefusals refusals) {
  std::function<Attempt()> call = [work = std::move(work), refusals] { return attempt(work, refusals); };
  Attempt outcome = co_await foundation::run_blocking(pool, std::move(call));
  if (outcome.value) co_return Offloaded{std::move(outcome.value), Response{}};
  co_return Offloaded{std::nullopt, detail_response(outcome.status, outcome.detail)};
}

}  // namespace vexlo::http
