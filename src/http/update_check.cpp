/*
 * Turns a configured update address and the running version into a small JSON verdict, fetching
 * the feed over HTTPS when no fresh verdict is held. Address checking and splitting happen in one
 * parser, used both to refuse an address early and to build the request. The checker keeps one
 * verdict with its key and expiry under a mutex, and a miss runs the fetch while holding it.
 * Failures met in fetching, parsing or checking fields become reasons in the answer.
 */
#include "http/update_check.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cctype>

#include "foundation/settings.h"
#include "market/net/http_client.h"

namespace vexlo::http {

namespace asio = boost::asio;

namespace {

struct UpdateAddress {
  std::string origin;  // "https://host" or "https://host:443"
  std::string target;  // path and query, beginning with "/"
};

// Compares ASCII letters without regard to case. The casts matter because tolower is undefined for
// a negative char, which a byte above 127 may be.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The address's parts, or nothing when it is not an acceptable update address.
std::optional<UpdateAddress> parse_update_address(std::string_view url) {
  if (url.size() > MAX_UPDATE_URL_CHARS) return std::nullopt;
  // Refuses spaces and control characters before any splitting, so a line break cannot get into
  // the request target.
  for (unsigned char c : url)
    if (c < 33) return std::nullopt;
  constexpr std::string_view SCHEME = "https://";
  if (url.size() < SCHEME.size() || !iequals(url.substr(0, SCHEME.size()), SCHEME)) return std::nullopt;
  std::string_view rest = url.substr(SCHEME.size());
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    if (hash + 1 != rest.size()) return std::nullopt;  // only an empty fragment
    rest = rest.substr(0, hash);
  }
  const auto end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, end);
  std::string target = end == std::string_view::npos ? std::string("/") : std::string(rest.substr(end));
  if (target.front() == '?') target.insert(target.begin(), '/');
  if (authority.find('@') != std::string_view::npos) return std::nullopt;  // even an empty user
  std::string_view host = authority;
  std::string_view port;
  // A bracketed host contains colons itself, so its port is sought only after the closing bracket.
  // Otherwise the first colon divides host and port, and a second one ends up in the port, where
  // the digit test refuses it.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || host == "[]") return std::nullopt;
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    if (std::stoi(std::string(port)) != 443) return std::nullopt;
  }
  // The port is left out because only 443, the default for https, gets this far.
  return UpdateAddress{"https://" + std::string(host), std::move(target)};
}

// Characters as code points of the UTF-8 text (the reader refuses invalid UTF-8).
std::size_t chars(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

Json unavailable(std::string_view reason) { return Json{{"updateAvailable", false}, {"reason", std::string(reason)}}; }

}  // namespace

bool valid_update_url(std::string_view url) { return parse_update_address(url).has_value(); }

std::string urlopen(const std::string& url, std::chrono::milliseconds timeout, const UrlOpenOptions& options) {
  const auto address = parse_update_address(url);
  if (!address) throw InvalidInputError("Invalid update address");
  // A private event loop lets the coroutine client serve a blocking caller. It is declared before
  // the client, so it outlives it.
  asio::io_context io;
  market::net::HttpClientOptions client_options;
  client_options.timeout = timeout;
  client_options.trust_root_file = options.trust_root_file;
  market::net::HttpClient client(io.get_executor(), address->origin, client_options);
  market::net::HttpRequest request;
  request.path = address->target;  // already encoded as configured; no query parameters added
  request.max_body_bytes = MAX_RESPONSE_BYTES;
  auto pending = asio::co_spawn(io, client.send(std::move(request)), asio::use_future);
  // Runs on the calling thread until the request has finished, so the get below finds the future
  // ready and either returns the response or rethrows its exception.
  io.run();
  market::net::HttpResponse response;
  try {
    response = pending.get();
  } catch (const market::net::HttpResponseTooLarge& e) {
    throw UpdateResponseTooLarge(e.what());
  }
  // Tested before the general status check so that a redirect gets its own message.
  if (response.status >= 300 && response.status < 400) throw RuntimeFailure(std::string(UPDATE_REDIRECT_REFUSED));
  if (response.status < 200 || response.status >= 300)
    throw RuntimeFailure("Update endpoint answered HTTP status " + std::to_string(response.status));
  return std::move(response.body);
}

UpdateChecker::UpdateChecker(MonotonicClock clock, UrlOpenOptions options)
    : clock_(clock ? std::move(clock) : MonotonicClock([] { return std::chrono::steady_clock::now(); })),
      options_(std::move(options)) {}

Json UpdateChecker::check(const std::optional<std::string>& url, std::string_view current_version,
                          const UpdateFetcher& fetch) {
  // A missing or unacceptable address is answered before the lock, so it neither waits for a
  // running fetch nor replaces the cached verdict.
  if (!url || url->empty()) return unavailable("no_update_url");
  if (!valid_update_url(*url)) return unavailable("invalid_update_url");
  std::lock_guard guard(lock_);
  const std::pair<std::string, std::string> key{*url, std::string(current_version)};
  // Only the latest pair is held, so alternating between two addresses fetches each time. Before
  // the first fetch the key is empty and matches nothing.
  if (key_ == key && clock_() < expires_) return result_;
  Json result = fetch_result(*url, current_version, fetch);
  key_ = key;
  // The period starts when the fetch ends: a fetch finished at second 10 is served until just
  // before second 310.
  expires_ = clock_() + CACHE_SECONDS;
  result_ = result;
  return result;
}

Json UpdateChecker::fetch_result(const std::string& url, std::string_view current_version,
                                 const UpdateFetcher& fetch) {
  std::string body;
  // The size failure is caught ahead of the general one to keep its separate reason.
  try {
    body = fetch ? fetch(url, UPDATE_FETCH_TIMEOUT) : urlopen(url, UPDATE_FETCH_TIMEOUT, options_);
  } catch (const UpdateResponseTooLarge&) {
    return unavailable("invalid_response");
  } catch (const std::exception&) {
    return unavailable("fetch_failed");
  }
  // A supplied fetcher need not limit its answer, so the size is tested again here.
  if (body.size() > MAX_RESPONSE_BYTES) return unavailable("invalid_response");
  Json feed;
  try {
    feed = parse_json(body);
  } catch (const std::exception&) {
    return unavailable("fetch_failed");
  }
  if (!feed.is_object()) return unavailable("invalid_response");
  // An absent member reads as empty text and one of another type as nothing, which lets the
  // callers refuse a wrong type yet accept missing notes or image.
  const auto text_or_empty = [&](const char* name) -> std::optional<std::string> {
    const auto it = feed.find(name);
    if (it == feed.end()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto latest = text_or_empty("latest");
  if (!latest || chars(*latest) > 64) return unavailable("invalid_version");
  const auto latest_parts = foundation::semver_parts(*latest);
  const auto current_parts = foundation::semver_parts(current_version);
  if (!latest_parts || !current_parts) return unavailable("invalid_version");
  const auto notes = text_or_empty("releaseNotes");
  const auto image = text_or_empty("dockerImage");
  if (!notes || chars(*notes) > 16384 || !image || chars(*image) > 512) return unavailable("invalid_response");
  // The parsed parts are compared, not the texts, and equal versions report no update.
  return Json{{"updateAvailable", *latest_parts > *current_parts},
              {"currentVersion", std::string(current_version)},
              {"latestVersion", *latest},
              {"releaseNotes", *notes},
              {"dockerImage", *image}};
}

}  // namespace vexlo::http
