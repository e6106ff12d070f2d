#pragma once
// What a route sees of one HTTP request and what it answers, independent of
// the socket machinery (server.cpp holds that): the method, the decoded path,
// the query, the headers, a bounded body reader, the request scope that
// authentication fills and a disconnect probe; and the response, either whole
// or as a stream of pieces written and flushed as they come.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/auth.h"
#include "common/errors.h"
#include "common/json.h"

namespace vexlo::http {

using Headers = std::vector<std::pair<std::string, std::string>>;
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// The path of a request target, percent-decoded once. "%2F" and "%00" stay as
// written, so a decoded path never gains a separator or a NUL the client did
// not send as such; dot segments are kept. Authentication and the router read
// this one text.
std::string decode_path(std::string_view raw_path);
// application/x-www-form-urlencoded pairs ("+" is a blank), in order.
QueryParams parse_query(std::string_view raw_query);

inline constexpr std::string_view MALFORMED_BODY_DETAIL = "Malformed request body";

// A body that broke off while a route read it: framing the parser refused, a
// trailer or chunk line past its bound, a deadline, or the client gone. The
// server answers it itself (the client gone: not at all), whatever the route
// made of it.
class BodyReadFailure : public Error {
 public:
  enum class Kind { malformed, too_large, timed_out, peer_gone };
  explicit BodyReadFailure(Kind kind) : Error(detail_of(kind)), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }
  int status() const noexcept override {
    switch (kind_) {
      case Kind::malformed:
      case Kind::peer_gone:
        return 400;
      case Kind::too_large:
        return 431;
      case Kind::timed_out:
        return 408;
    }
    return 400;
  }

 private:
  static std::string detail_of(Kind kind) {
    switch (kind) {
      case Kind::malformed:
        return std::string(MALFORMED_BODY_DETAIL);
      case Kind::too_large:
        return "Request Header Fields Too Large";
      case Kind::timed_out:
        return "Request Timeout";
      case Kind::peer_gone:
        return "The client closed the connection";
    }
    return std::string(MALFORMED_BODY_DETAIL);
  }

  Kind kind_;
};

// The body as the connection delivers it.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The Content-Length the client declared, if any.
  virtual std::optional<std::uint64_t> declared_length() const = 0;
  // The next piece of the body; nothing once it has ended. Throws
  // BodyReadFailure when the connection fails.
  virtual boost::asio::awaitable<std::optional<std::string>> next_chunk() = 0;
  // Whether nothing of the body remains to be read.
  virtual bool at_end() const = 0;
};

// Whether the client has gone away while its request is being served.
class ConnectionProbe {
 public:
  virtual ~ConnectionProbe() = default;
  virtual bool disconnected() const = 0;
};

// The per-request scope: authentication stores the owner identity under
// auth::OWNER_SCOPE_KEY, routes read it through auth::authenticated_owner.
class RequestScope final : public auth::RequestScope {
 public:
  std::optional<std::string> get(std::string_view key) const override;
  void set(std::string_view key, std::string value);

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

struct RequestHead {
  std::string method{};       // upper case as sent
  std::string target{};       // as sent
  std::string path{};         // decode_path of the target's path
  std::string query_text{};   // after "?", undecoded
  Headers headers{};          // names as sent, in order
  std::string server_host{};  // "host:port" of the listening socket, for a missing Host
  unsigned version = 11;    // 10 or 11
};

class Request {
 public:
  explicit Request(RequestHead head, std::unique_ptr<BodyStream> body = nullptr,
                   std::shared_ptr<const ConnectionProbe> probe = nullptr);
  // A request whose whole body is already known (tests, benchmarks).
  static Request with_body(RequestHead head, std::string body);

  const std::string& method() const noexcept { return head_.method; }
  const std::string& target() const noexcept { return head_.target; }
  const std::string& path() const noexcept { return head_.path; }
  const QueryParams& query() const noexcept { return query_; }
  std::optional<std::string> query_value(std::string_view name) const;
  const Headers& headers() const noexcept { return head_.headers; }
  // The first value of a header (names match regardless of case).
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_values(std::string_view name) const;
  auth::HeaderLookup header_lookup() const;
  unsigned version() const noexcept { return head_.version; }

  // "http://" + the Host header (or the listening address), without a trailing "/".
  std::string origin() const;

  // Path parameters of the matched route ("{job_id}" and the like).
  const std::map<std::string, std::string, std::less<>>& path_params() const noexcept { return params_; }
  std::string path_param(std::string_view name) const;
  void set_path_params(std::map<std::string, std::string, std::less<>> params) { params_ = std::move(params); }

  RequestScope& scope() noexcept { return scope_; }
  const RequestScope& scope() const noexcept { return scope_; }

  std::optional<std::uint64_t> declared_length() const;
  // The whole body when it has at most `limit` bytes. Nothing as soon as more
  // arrived (or more was declared); the rest is then never read. Reads once:
  // a later call answers from what the first one read.
  boost::asio::awaitable<std::optional<std::string>> read_body(std::size_t limit);
  // read_body without the copy: whether the body (within `limit`) is buffered.
  boost::asio::awaitable<bool> buffer_body(std::size_t limit);
  // The body read before a thread route ran (read_body's result), if any.
  const std::optional<std::string>& buffered_body() const noexcept { return buffered_; }
  // Whether the body was read to its end (the connection can then be reused).
  bool body_complete() const noexcept;

  bool disconnected() const;
  // The connection's probe, for a streamed answer that outlives the request.
  const std::shared_ptr<const ConnectionProbe>& probe() const noexcept { return probe_; }

 private:
  RequestHead head_;
  QueryParams query_;
  std::unique_ptr<BodyStream> body_;
  std::shared_ptr<const ConnectionProbe> probe_;
  std::map<std::string, std::string, std::less<>> params_;
  RequestScope scope_;
  std::optional<std::string> buffered_;
  std::optional<std::size_t> refused_at_;  // the limit a read went past
  bool body_started_ = false;
  bool body_ended_ = false;
};

// A streamed body: pieces are written and flushed one by one.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // The next piece; nothing at the end.
  virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
  // Runs once when the stream ends, however it ends (client gone included).
  virtual boost::asio::awaitable<void> close() { co_return; }
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  std::shared_ptr<ResponseStream> stream;  // set: `body` is ignored

  std::optional<std::string> header(std::string_view name) const;
  // Replaces every header of that name.
  void set_header(std::string_view name, std::string value);
  void add_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
  void remove_header(std::string_view name);
};

// Compact JSON (the system's writer) with "application/json".
Response json_response(const Json& value, int status = 200);
// {"detail": text}
Response detail_response(int status, std::string_view detail);

// The event-stream response of the job, download and sweep routes: every
// piece ("data: " + JSON + blank line) goes out at once, never compressed or
// buffered ("Content-Encoding: identity", "Cache-Control: no-cache",
// "X-Accel-Buffering: no").
using EventSource = std::function<boost::asio::awaitable<std::optional<std::string>>()>;
Response _sse_response(EventSource next, std::function<boost::asio::awaitable<void>()> on_close = {});
Response _sse_response(std::shared_ptr<ResponseStream> stream);
// One event's text: "data: " + JSON + "\n\n".
std::string sse_event(const Json& event);

// Header names compare without regard to case.
bool header_name_equals(std::string_view a, std::string_view b) noexcept;

}  // namespace vexlo::http
