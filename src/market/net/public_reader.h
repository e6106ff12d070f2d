#pragma once
// What the venue adapters read the venues' public REST interfaces through: in the
// application the public transport (the calling loop's client for the origin, paced
// and retried), in tests a reader of recorded replies. Kept free of Beast so that
// the adapters' headers stay light.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"

namespace vexlo::market::net {

// Query parameters, sent in this order.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  HttpResponse() = default;
  HttpResponse(int status_code, std::string body_text) : status(status_code), body(std::move(body_text)) {}

  int status = 0;
  std::string body;
  // The "Retry-After" header as sent, for callers that honour it after a 429 or 503.
  std::optional<std::string> retry_after;
};

// A response outside 2xx. It keeps the response so that a caller can read its status.
class HttpStatusError : public RuntimeFailure {
 public:
  explicit HttpStatusError(HttpResponse response)
      : RuntimeFailure("HTTP status " + std::to_string(response.status)), response_(std::move(response)) {}
  const HttpResponse& response() const noexcept { return response_; }

 private:
  HttpResponse response_;
};

// Why no response arrived: a limit ran out (a step, the request's deadline, a
// name look-up), or the connection itself failed (refused, reset, TLS, protocol).
enum class TransportFailure { connection, timeout };

// A connection, timeout, TLS or protocol failure: no response arrived.
class HttpTransportError : public RuntimeFailure {
 public:
  explicit HttpTransportError(const std::string& message, TransportFailure kind = TransportFailure::connection)
      : RuntimeFailure(message), kind_(kind) {}
  TransportFailure kind() const noexcept { return kind_; }
  bool timed_out() const noexcept { return kind_ == TransportFailure::timeout; }

 private:
  TransportFailure kind_;
};

struct PublicRequest {
  std::string method = "GET";
  std::string path;  // begins with "/"
  QueryParams query;
  std::optional<std::string> json_body;  // POST bodies (Hyperliquid's info endpoint)
  std::optional<long long> max_retries;  // absent: 2
};

class PublicReader {
 public:
  virtual ~PublicReader() = default;
  // One logical request to `origin` (scheme and host, no trailing slash) for the venue
  // `exchange`. Returns a 2xx response; throws HttpStatusError or HttpTransportError.
  virtual boost::asio::awaitable<HttpResponse> request(std::string exchange, std::string origin,
                                                       PublicRequest request) = 0;
};

}  // namespace vexlo::market::net
