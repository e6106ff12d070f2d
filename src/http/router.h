#pragma once
// The route table: routes match in registration order on the decoded path
// (the text authentication read, with no dot-segment removal and no second
// decoding), the first route whose pattern and method fit wins. A path that
// only routes of other methods take answers 405, any other path 404.
// Patterns: literal segments, "{name}" (one non-empty segment) and a final
// "{name:path}" (the rest of the path, slashes included).
//
// "Loop" handlers run on the event loop and move blocking steps off it
// themselves; "thread" handlers run whole on the blocking pool, with their
// body (when they take one) read on the loop first.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/websocket.h"

namespace boost::asio {
class thread_pool;
}

namespace vexlo::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request& request)>;
using BlockingHandler = std::function<Response(Request& request)>;

inline constexpr std::string_view METHOD_NOT_ALLOWED_DETAIL = "Method Not Allowed";
inline constexpr std::string_view NOT_FOUND_DETAIL = "Not Found";
inline constexpr std::string_view BODY_TOO_LARGE_DETAIL = "Request body exceeds its budget.";

enum class RunsOn { Loop, Thread };

class RoutePattern {
 public:
  // InvalidInputError for a pattern that does not begin with "/" or puts
  // "{name:path}" anywhere but last.
  explicit RoutePattern(std::string pattern);
  const std::string& text() const noexcept { return text_; }
  // The parameters when `path` fits, else nothing.
  std::optional<std::map<std::string, std::string, std::less<>>> match(std::string_view path) const;

 private:
  struct Segment {
    std::string text;  // literal, or the parameter's name
    bool parameter = false;
    bool rest = false;  // "{name:path}"
  };
  std::string text_;
  std::vector<Segment> segments_;
};

struct RouteInfo {
  std::vector<std::string> methods;  // empty for a WebSocket route
  std::string pattern;
  std::string name;
  RunsOn runs_on = RunsOn::Loop;
  bool websocket = false;
  std::size_t body_limit = 0;  // a thread route's buffered body budget; 0: read by the handler, if at all
};

class Router {
 public:
  // Thread handlers run on `blocking`.
  explicit Router(boost::asio::thread_pool& blocking);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // A GET route also answers HEAD.
  void add(std::vector<std::string> methods, std::string pattern, Handler handler, std::string name = {});
  // `body_limit` > 0: the body is read (at most that many bytes, else 413)
  // before the handler runs; it reads it with Request::buffered_body.
  void add_thread(std::vector<std::string> methods, std::string pattern, BlockingHandler handler,
                  std::string name = {}, std::size_t body_limit = 0);
  void add_websocket(std::string pattern, WebSocketHandler handler, std::string name = {});
  // Runs `add_routes` and moves what it registered ahead of every route
  // registered before (the provider routes).
  void prepend(const std::function<void(Router&)>& add_routes);

  // The matched route's answer. Failures of the handler propagate.
  boost::asio::awaitable<Response> dispatch(Request& request) const;
  // The WebSocket route of an upgrade request (path parameters set), or null.
  const WebSocketHandler* websocket(Request& request) const;

  std::vector<RouteInfo> routes() const;
  boost::asio::thread_pool& blocking() const noexcept { return blocking_; }

 private:
  struct Route;
  boost::asio::thread_pool& blocking_;
  std::vector<std::shared_ptr<const Route>> routes_;
};

}  // namespace vexlo::http
