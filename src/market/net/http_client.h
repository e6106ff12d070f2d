#pragma once
// The one HTTPS client every outbound caller shares: HTTP/1.1 over TLS to one
// origin, with kept-alive connections reused across requests. TLS verifies the
// certificate chain and the host name and sends SNI. Redirects are never followed:
// a 3xx comes back as a response like any other. The socket and TLS machinery stays
// in the .cpp so that this header remains light.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "market/net/public_reader.h"

namespace vexlo::market::net {

// Limit on connecting, on each read and each write, and on the TLS handshake.
inline constexpr std::chrono::milliseconds HTTP_TIMEOUT{12000};
// Limit on one whole request, from its first connection attempt to the last
// byte of its response: a peer that answers a byte at a time within each
// read's limit cannot hold a request (and the origin's gate) longer.
inline constexpr std::chrono::milliseconds HTTP_REQUEST_DEADLINE{120000};
// Largest response body read; a longer one fails the request as a transport failure.
inline constexpr std::size_t MAX_RESPONSE_BODY_BYTES = 64u * 1024u * 1024u;
// Idle kept-alive connections a client holds for reuse.
inline constexpr std::size_t MAX_IDLE_CONNECTIONS = 4;

struct HttpClientOptions {
  std::chrono::milliseconds timeout = HTTP_TIMEOUT;
  std::chrono::milliseconds request_deadline = HTTP_REQUEST_DEADLINE;
  // Replaces the system trust store by the certificates of this PEM file. Only
  // tests set it, to trust the certificate authority of a loopback server.
  std::optional<std::string> trust_root_file;
};

struct HttpRequest {
  std::string method = "GET";
  std::string path;  // begins with "/"
  QueryParams query;
  std::optional<std::string> json_body;
  // Largest body this request reads (default MAX_RESPONSE_BODY_BYTES); a longer
  // one fails it with HttpResponseTooLarge.
  std::optional<std::size_t> max_body_bytes = std::nullopt;
};

// A response body past the request's limit. A transport failure like any other
// for callers that do not tell it apart.
class HttpResponseTooLarge : public HttpTransportError {
 public:
  using HttpTransportError::HttpTransportError;
};

// The origin's parts: "https://host" or "https://host:port", nothing after but "/".
struct HttpsOrigin {
  std::string host;
  std::string port = "443";
};
// Refuses (InvalidInputError "Unsupported public origin") anything else.
HttpsOrigin parse_https_origin(const std::string& origin);

// Percent-encodes the query (unreserved characters kept) and joins it to the path.
std::string request_target(const std::string& path, const QueryParams& query);

// Reads one complete HTTP/1.1 response from `bytes` under the client's limits.
// Throws HttpTransportError for malformed, incomplete or oversized input.
HttpResponse parse_http_response(std::string_view bytes);

// A client belongs to the loop of its executor and must be closed or destroyed
// before that loop is.
class HttpClient {
 public:
  // No I/O happens here; connections open on first use, on `executor`.
  HttpClient(boost::asio::any_io_executor executor, std::string origin, HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The origin as given at construction.
  const std::string& origin() const noexcept;
  const boost::asio::any_io_executor& executor() const noexcept;

  // Sends the request and reads the whole response, whatever its status. Throws
  // HttpTransportError when no complete response arrived (refused or dropped
  // connection, timeout, the request deadline, TLS refusal, malformed or
  // oversized reply).
  boost::asio::awaitable<HttpResponse> send(HttpRequest request);

  // Closes the idle connections; a request in flight finishes and its connection
  // is then dropped. Later requests open new connections.
  void close() noexcept;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vexlo::market::net
