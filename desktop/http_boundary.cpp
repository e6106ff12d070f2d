/*
 * Decides from header values alone whether a request may proceed, and writes the protective
 * headers onto a response. Each check returns nothing to let the request pass or a Refusal to send
 * instead. The plain server chains desktop_boundary and trusted_host through plain_layers, while
 * local_boundary is a single stricter check on exact text. No state is kept between calls.
 */
#include "desktop/http_boundary.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace vexlo::desktop {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char above 127 can be, hence
           // the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Removes every entry of that name, duplicates included, and appends the new one, so the header
// ends up last in the list.
void set_header(HeaderList& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& header) { return same_name(header.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

// The host part of a Host header: no port, no IPv6 brackets kept.
std::string_view host_name(std::string_view host) {
  // A bracketed address holds colons of its own, so its end is the bracket: "[::1]:8080" gives
  // "[::1]". Without a closing bracket the text comes back whole and matches no accepted name.
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(0, close + 1);
  }
  // "localhost:8080" gives "localhost". The result is a view into the argument and lives no longer
  // than it.
  const std::size_t colon = host.rfind(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

// An absent header passes, and "same-site" counts as another site.
bool from_another_site(std::optional<std::string_view> fetch_site) {
  return fetch_site && *fetch_site != "same-origin" && *fetch_site != "none";
}

}  // namespace

std::string content_security_policy(std::string_view path) {
  // The path is compared exactly, so every other path gets 'none' and cannot be framed at all.
  const std::string_view ancestors = path == FRAMEABLE_PAGE ? "self" : "none";
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
         "font-src 'self' data:; connect-src 'self'; worker-src 'self' blob:; frame-ancestors '" +
         std::string(ancestors) + "'; base-uri 'none'";
}

HeaderList& protect_response(HeaderList& headers, std::string_view path) {
  set_header(headers, "X-Vexlo-Desktop", "1");
  set_header(headers, "X-Content-Type-Options", "nosniff");
  set_header(headers, "Referrer-Policy", "no-referrer");
  set_header(headers, "Content-Security-Policy", content_security_policy(path));
  return headers;
}

std::optional<Refusal> trusted_host(std::optional<std::string_view> host) {
  if (host) {
    const std::string_view name = host_name(*host);
    if (same_name(name, "127.0.0.1") || same_name(name, "localhost")) return std::nullopt;
  }
  return Refusal{400, "text/plain; charset=utf-8", "Invalid host header"};
}

std::optional<Refusal> desktop_boundary(std::optional<std::string_view> origin, int port,
                                        std::optional<std::string_view> fetch_site) {
  const Refusal refused{403, "application/json", R"({"detail": "Origin not allowed"})"};
  // Comes before the Origin test because the next line lets a request without an Origin through.
  if (from_another_site(fetch_site)) return refused;
  if (!origin) return std::nullopt;
  // Formatted, not ":" + std::to_string(port): GCC 12 at -O3 reports an
  // overlap in that concatenation that cannot happen.
  const std::string suffix = fmt::format(":{}", port);
  if (*origin == "http://127.0.0.1" + suffix || *origin == "http://localhost" + suffix) return std::nullopt;
  return refused;
}

std::optional<Refusal> plain_layers(std::optional<std::string_view> host, std::optional<std::string_view> origin,
                                    int port, std::optional<std::string_view> fetch_site) {
  // The order decides the answer when both checks fail: 403 from the boundary, not 400 from the
  // host.
  if (auto refused = desktop_boundary(origin, port, fetch_site)) return refused;
  return trusted_host(host);
}

std::string local_origin(int port) { return "http://127.0.0.1:" + std::to_string(port); }

std::optional<Refusal> local_boundary(std::optional<std::string_view> host, std::optional<std::string_view> origin,
                                      int port, std::optional<std::string_view> fetch_site) {
  const std::string expected = local_origin(port);
  const std::string_view authority = std::string_view(expected).substr(std::string_view("http://").size());
  if (host && *host == authority && (!origin || *origin == expected) && !from_another_site(fetch_site)) {
    return std::nullopt;
  }
  return Refusal{403, "application/json", R"({"detail": "Local desktop origin required"})"};
}

}  // namespace vexlo::desktop
