#pragma once
// The advisory update check of the server: reads a small JSON feed
// {latest, releaseNotes, dockerImage} from a configured HTTPS address and
// reports whether a newer version is published. It never downloads or
// installs anything. Results, failures included, are cached for 300 s per
// (address, current version), so a failing feed is asked at most once per
// period; one lock covers the cache test and the fetch, so concurrent checks
// make one request.
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/json.h"

namespace vexlo::http {

inline constexpr std::size_t MAX_RESPONSE_BYTES = 65536;
inline constexpr std::chrono::seconds CACHE_SECONDS{300};
inline constexpr std::chrono::seconds UPDATE_FETCH_TIMEOUT{5};
inline constexpr std::size_t MAX_UPDATE_URL_CHARS = 2048;
inline constexpr std::string_view UPDATE_REDIRECT_REFUSED = "Update endpoint redirects are not accepted";

// An answer longer than MAX_RESPONSE_BYTES ("invalid_response", not a fetch failure).
class UpdateResponseTooLarge : public Error {
 public:
  using Error::Error;
};

bool valid_update_url(std::string_view url);

struct UrlOpenOptions {
  // A test's own certificate authority in place of the system trust store.
  std::optional<std::string> trust_root_file;
};
// Blocking GET over the shared HTTPS client (chain, host name and SNI
// verified), no redirect followed, at most MAX_RESPONSE_BYTES of body: the
// body of a 2xx answer. UpdateResponseTooLarge for a longer body; any other
// failure throws.
std::string urlopen(const std::string& url, std::chrono::milliseconds timeout, const UrlOpenOptions& options = {});

using UpdateFetcher = std::function<std::string(const std::string& url, std::chrono::milliseconds timeout)>;
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

class UpdateChecker {
 public:
  explicit UpdateChecker(MonotonicClock clock = {}, UrlOpenOptions options = {});

  // {updateAvailable: false, reason} or {updateAvailable, currentVersion,
  // latestVersion, releaseNotes, dockerImage}. Blocking: run off the loop.
  Json check(const std::optional<std::string>& url, std::string_view current_version,
             const UpdateFetcher& fetch = {});

 private:
  Json fetch_result(const std::string& url, std::string_view current_version, const UpdateFetcher& fetch);

  MonotonicClock clock_;
  UrlOpenOptions options_;
  std::mutex lock_;
  std::optional<std::pair<std::string, std::string>> key_;
  std::chrono::steady_clock::time_point expires_{};
  Json result_;
};

}  // namespace vexlo::http
