#pragma once
// What the alert and research route sets share: the owner of a request, the
// integer query values, and the offloaded store or manager call whose
// refusals become 400 (and, for the alert store, SQLite failures 503).
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "http/request.h"

namespace boost::asio {
class thread_pool;
}

namespace vexlo::http {

inline constexpr std::string_view ALERT_AUTH_REQUIRED = "Alert access requires authentication.";
inline constexpr std::string_view ALERT_STORAGE_UNAVAILABLE =
    "Alert storage is unavailable; retry the same operation ID. Existing work was retained.";

// The request's token, when it carries a non-empty one.
std::optional<std::string> request_token(const Request& request);
// The owner digest request authentication stored, else the digest of the
// request's token; UnauthorizedError when the request has neither.
std::string request_owner(const Request& request);

// The query value `name` as an integer, `fallback` when absent; 422 for other text.
Json integer_query(const Request& request, std::string_view name, Json fallback);

// Which refusals an offloaded call answers itself.
enum class OffloadRefusals {
  // Invalid values, type errors and script errors 400; any SQLite error 503
  // (a store without room says so, as every writer does).
  AlertStore,
  // Invalid values, type errors, script errors and missing keys 400.
  Research,
};

// The value of an offloaded call, or the answer that replaces it.
struct Offloaded {
  std::optional<Json> value;
  Response answer;
};

// Runs `work` on `pool`; failures outside `refusals` propagate.
boost::asio::awaitable<Offloaded> offload(boost::asio::thread_pool& pool, std::function<Json()> work,
                                          OffloadRefusals refusals);

}  // namespace vexlo::http
