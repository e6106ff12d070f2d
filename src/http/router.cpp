/*
 * Compiles path patterns into segments, keeps the routes in one ordered table and finds the one
 * that answers a request. The add calls append an immutable Route; dispatch and websocket both
 * walk the table from the front, each passing over the other's kind. A match stores its path
 * parameters in the request before the handler sees it. Dispatch awaits a loop handler directly
 * and sends a blocking one to the pool, after reading its body where a limit is set. Nothing here
 * locks the table, so registration must not overlap with a dispatch.
 */
#include "http/router.h"

#include <algorithm>

#include <boost/asio/thread_pool.hpp>

#include "common/errors.h"
#include "foundation/server/task_runner.h"
#include "http/errors.h"

namespace vexlo::http {

namespace {

// The first character is skipped unread, so callers check for the leading "/" themselves. The
// pieces are views into `path` and last only as long as its text.
std::vector<std::string_view> split_segments(std::string_view path) {
  // "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}.
  std::vector<std::string_view> out;
  std::size_t start = 1;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      // substr throws when its start lies past the end; the clamp covers an empty `path`, where
      // start is 1 and the size 0.
      out.push_back(path.substr(std::min(start, path.size())));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// The HEAD rule runs one way: a route registered for HEAD alone does not take GET.
bool method_in(const std::vector<std::string>& methods, std::string_view method) {
  for (const std::string& m : methods) {
    if (m == method || (m == "GET" && method == "HEAD")) return true;
  }
  return false;
}

std::string allow_header(const std::vector<std::string>& methods) {
  std::string out;
  for (const std::string& m : methods) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

}  // namespace

// "/files/{id}/{tail:path}" becomes the literal "files", the parameter "id" and the rest parameter
// "tail".
RoutePattern::RoutePattern(std::string pattern) : text_(std::move(pattern)) {
  if (text_.empty() || text_.front() != '/') throw InvalidInputError("A route pattern begins with \"/\": " + text_);
  const auto parts = split_segments(text_);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    Segment segment;
    // Only a part wrapped whole in braces is a parameter; "v{id}" stays literal text.
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      std::string_view name = part.substr(1, part.size() - 2);
      segment.parameter = true;
      if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) {
        if (name.substr(colon + 1) != "path" || i + 1 != parts.size()) {
          throw InvalidInputError("Only a final \"{name:path}\" segment takes the rest of a path: " + text_);
        }
        segment.rest = true;
        name = name.substr(0, colon);
      }
      segment.text = std::string(name);
    } else {
      segment.text = std::string(part);
    }
    segments_.push_back(std::move(segment));
  }
}

// Walks path and segments in step, with `position` at the start of the next part. Slashes count:
// "/a/" does not fit the pattern "/a".
std::optional<std::map<std::string, std::string, std::less<>>> RoutePattern::match(std::string_view path) const {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::map<std::string, std::string, std::less<>> params;
  std::size_t position = 1;  // after the leading "/"
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    const Segment& segment = segments_[i];
    if (segment.rest) {
      // The rest may be empty: "/a/{x:path}" takes "/a/" with x = "", but not "/a", which ends
      // before the slash.
      params[segment.text] = std::string(path.substr(std::min(position, path.size())));
      return params;
    }
    if (position > path.size()) return std::nullopt;
    std::size_t end = path.find('/', position);
    const bool last = i + 1 == segments_.size();
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(position, end - position);
    if (segment.parameter) {
      if (part.empty()) return std::nullopt;
      params[segment.text] = std::string(part);
    } else if (part != segment.text) {
      return std::nullopt;
    }
    if (last) return end == path.size() ? std::optional(std::move(params)) : std::nullopt;
    if (end == path.size()) return std::nullopt;
    position = end + 1;
  }
  return std::nullopt;
}

// Each add call fills exactly one of the three handlers; `info.websocket` and `info.runs_on` tell
// which.
struct Router::Route {
  RouteInfo info;
  RoutePattern pattern;
  Handler handler;
  BlockingHandler blocking;
  WebSocketHandler websocket;
  std::size_t body_limit = 0;
};

Router::Router(boost::asio::thread_pool& blocking) : blocking_(blocking) {}
Router::~Router() = default;

void Router::add(std::vector<std::string> methods, std::string pattern, Handler handler, std::string name) {
  // Compiled from a copy, before `pattern` is moved into the info; a pattern that throws leaves
  // the table as it was.
  RoutePattern compiled(pattern);
  routes_.push_back(std::make_shared<const Route>(
      Route{RouteInfo{std::move(methods), std::move(pattern), std::move(name), RunsOn::Loop, false},
            std::move(compiled), std::move(handler), {}, {}, 0}));
}

void Router::add_thread(std::vector<std::string> methods, std::string pattern, BlockingHandler handler,
                        std::string name, std::size_t body_limit) {
  RoutePattern compiled(pattern);
  routes_.push_back(std::make_shared<const Route>(
      Route{RouteInfo{std::move(methods), std::move(pattern), std::move(name), RunsOn::Thread, false, body_limit},
            std::move(compiled), {}, std::move(handler), {}, body_limit}));
}

void Router::add_websocket(std::string pattern, WebSocketHandler handler, std::string name) {
  RoutePattern compiled(pattern);
  routes_.push_back(std::make_shared<const Route>(
      Route{RouteInfo{{}, std::move(pattern), std::move(name), RunsOn::Loop, true}, std::move(compiled), {}, {},
            std::move(handler), 0}));
}

void Router::prepend(const std::function<void(Router&)>& add_routes) {
  const std::size_t before = routes_.size();
  add_routes(*this);
  // With a, b, c registered before and x, y added, the table becomes x, y, a, b, c: both groups
  // keep their own order.
  std::rotate(routes_.begin(), routes_.begin() + static_cast<std::ptrdiff_t>(before), routes_.end());
}

boost::asio::awaitable<Response> Router::dispatch(Request& request) const {
  std::vector<std::string> allowed;
  for (const auto& route : routes_) {
    if (route->info.websocket) continue;
    auto params = route->pattern.match(request.path());
    if (!params) continue;
    if (!method_in(route->info.methods, request.method())) {
      // The path fits but the method does not: remember the methods once each for a 405, and go
      // on, since a later route may take the request.
      for (const std::string& m : route->info.methods) {
        if (std::find(allowed.begin(), allowed.end(), m) == allowed.end()) allowed.push_back(m);
      }
      continue;
    }
    request.set_path_params(std::move(*params));
    if (route->info.runs_on == RunsOn::Loop) co_return co_await route->handler(request);
    if (route->body_limit > 0) {
      // Named before the test: GCC 12 mishandles a negated co_await in a condition.
      const bool buffered = co_await request.buffer_body(route->body_limit);
      if (!buffered) throw PayloadTooLarge(std::string(BODY_TOO_LARGE_DETAIL));
    }
    const BlockingHandler& handler = route->blocking;
    // The lambda holds references, so the route and the request must both last until the pool's
    // call has ended.
    co_return co_await foundation::run_blocking(blocking_, [&handler, &request] { return handler(request); });
  }
  if (!allowed.empty()) {
    Response response = detail_response(405, METHOD_NOT_ALLOWED_DETAIL);
    response.set_header("allow", allow_header(allowed));
    co_return response;
  }
  co_return detail_response(404, NOT_FOUND_DETAIL);
}

// The pointer leads into the table's own Route and must not outlive the router. When no route
// fits, the request's path parameters stay untouched.
const WebSocketHandler* Router::websocket(Request& request) const {
  for (const auto& route : routes_) {
    if (!route->info.websocket) continue;
    if (auto params = route->pattern.match(request.path())) {
      request.set_path_params(std::move(*params));
      return &route->websocket;
    }
  }
  return nullptr;
}

std::vector<RouteInfo> Router::routes() const {
  std::vector<RouteInfo> out;
  out.reserve(routes_.size());
  for (const auto& route : routes_) out.push_back(route->info);
  return out;
}

}  // namespace vexlo::http
