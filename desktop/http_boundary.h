#pragma once
// The desktop server's front door as pure functions over a small view of a
// request and a response, so that both server variants (the plain one here and
// the agent-enabled one) apply the same rules in their own layer types.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexlo::desktop {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The only page the application's own pages may frame.
inline constexpr std::string_view FRAMEABLE_PAGE = "/static/research-pane.html";

// The four desktop headers, replacing any value a route set (names compare
// case-insensitively). Returns `headers`.
HeaderList& protect_response(HeaderList& headers, std::string_view path);
std::string content_security_policy(std::string_view path);

// What a layer answers in place of the application.
struct Refusal {
  int status = 0;
  std::string content_type;
  std::string body;
};

// Host names "127.0.0.1" and "localhost" on any port pass; anything else 400.
std::optional<Refusal> trusted_host(std::optional<std::string_view> host);
// `fetch_site` below is the Sec-Fetch-Site of a request to a route that acts
// before any credential (none for every other route): a page of another site
// has no business there, and a browser names such a request anything but
// "same-origin" or "none" (the native shell sends none at all). It is refused
// as a foreign Origin is, even where the browser sends no Origin (an image,
// a no-cors fetch).
//
// An Origin other than the two loopback origins of `port` is 403, as is a
// fetch from another site; neither passes.
std::optional<Refusal> desktop_boundary(std::optional<std::string_view> origin, int port,
                                        std::optional<std::string_view> fetch_site = std::nullopt);
// The plain server's layers, outermost first: the boundary, then the host.
std::optional<Refusal> plain_layers(std::optional<std::string_view> host, std::optional<std::string_view> origin,
                                    int port, std::optional<std::string_view> fetch_site = std::nullopt);

// The agent-enabled server's origin: "http://127.0.0.1:" and the port.
std::string local_origin(int port);
// The agent-enabled server's boundary: the Host header exactly the local
// origin's "127.0.0.1:<port>" ("localhost" too is refused) and an Origin, when
// sent, exactly the local origin, and no fetch from another site; anything
// else, a missing Host included, 403. Its refusal goes out without the
// desktop headers.
std::optional<Refusal> local_boundary(std::optional<std::string_view> host, std::optional<std::string_view> origin,
                                      int port, std::optional<std::string_view> fetch_site = std::nullopt);

}  // namespace vexlo::desktop
