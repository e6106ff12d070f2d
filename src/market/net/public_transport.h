#pragma once
// The paced transport of the public, unauthenticated REST reads from the venues.
// Only origins of a fixed allow-list are reached. Per origin, one request is in
// flight in the whole process, admitted in arrival order across threads and event
// loops; starts are at least 0.2 s apart, and an HTTP 429 holds the origin for 15 s.
// Transient failures are retried with back-off outside the gate. One HTTP client is
// kept per event loop and origin.
//
// One PublicTransport serves the whole process: the application makes it once and
// hands it to every caller, so that all loops share its gates and pacing. Every
// loop that used it calls close() before the loop ends, since a loop's clients
// cannot outlive it.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "market/net/http_client.h"
#include "market/net/public_reader.h"

namespace vexlo::market::net {

inline constexpr std::chrono::milliseconds GATE_POLL_INTERVAL{10};
inline constexpr std::chrono::milliseconds MIN_START_SPACING{200};
inline constexpr std::chrono::seconds RATE_LIMIT_HOLD{15};
inline constexpr std::chrono::milliseconds FIRST_BACKOFF{500};  // doubled after each further try
inline constexpr long long DEFAULT_MAX_RETRIES = 2;
inline constexpr long long MAX_RETRIES_LIMIT = 2;

// The monotonic clock of the pacing and of the back-off pauses. Tests put a clock
// of their own in its place so that a 15 s hold costs no 15 s.
class PacingClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  virtual ~PacingClock() = default;
  virtual time_point now() const = 0;
  // Suspends the calling task for `span` (cancellable through the task's slot).
  virtual boost::asio::awaitable<void> sleep(duration span) = 0;
};

// The steady clock, sleeping on a timer of the calling loop.
std::shared_ptr<PacingClock> steady_pacing_clock();

// First-in-first-out admission that works across event loops and threads: waiters
// poll under a thread mutex every 10 ms and hold nothing that belongs to a loop.
class PublicReadGate {
 public:
  // Leaving the scope (normally, by an error or by cancellation) removes the ticket.
  class Admission {
   public:
    Admission(PublicReadGate* gate, std::uint64_t ticket) noexcept : gate_(gate), ticket_(ticket) {}
    Admission(Admission&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)), ticket_(other.ticket_) {}
    Admission& operator=(Admission&&) = delete;
    ~Admission();

   private:
    PublicReadGate* gate_;
    std::uint64_t ticket_;
  };

  // Waits until the caller's ticket is at the head of the queue.
  boost::asio::awaitable<Admission> hold();

  // Tickets queued, the holder's included.
  std::size_t queued() const;

 private:
  void remove(std::uint64_t ticket) noexcept;

  mutable std::mutex guard_;
  std::deque<std::uint64_t> waiters_;
  std::uint64_t next_ticket_ = 0;
};

struct PublicTransportConfig {
  // Exact origins ("https://host" or "https://host:port", no trailing slash).
  std::vector<std::string> allowed_origins;
  HttpClientOptions client;
};

class PublicTransport {
 public:
  explicit PublicTransport(PublicTransportConfig config, std::shared_ptr<PacingClock> clock = steady_pacing_clock());
  ~PublicTransport();
  PublicTransport(const PublicTransport&) = delete;
  PublicTransport& operator=(const PublicTransport&) = delete;

  bool allowed(const std::string& origin) const;
  // The options of the clients it makes (trust roots, limits), for callers that
  // make their own client for an allowed origin.
  const HttpClientOptions& client_options() const noexcept { return config_.client; }

  // The calling loop's client for `base_url`, created on first use. Refuses an
  // origin outside the allow-list with InvalidInputError "Unsupported public origin".
  boost::asio::awaitable<std::shared_ptr<HttpClient>> get_client(std::string exchange, std::string base_url);

  // One logical request; returns a 2xx response. Refuses a disallowed origin,
  // method (GET and POST only) or path (must begin with "/" and hold no "://")
  // with InvalidInputError "Unsupported public request" before any I/O. Throws
  // HttpStatusError for a final non-2xx (3xx is never followed) and
  // HttpTransportError for a final transport failure. `request.max_retries`:
  // absent 2, otherwise clamped to 0..2.
  boost::asio::awaitable<HttpResponse> request_with_retry(HttpClient& client, PublicRequest request);

  // Requests queued at `origin`'s gate, the one in flight included; for tests
  // that must know a request is waiting there.
  std::size_t queued(const std::string& origin) const;

  // For tests that check the pacing on the transport's own clock: called under
  // the origin's gate as each attempt starts, with the path and the instant the
  // spacing counts from (a venue's arrival stamp can be later: other callers'
  // pauses move a test's virtual clock on). Set before the first request;
  // nothing in the product sets one.
  using StartWatch = std::function<void(const std::string& origin, const std::string& path, PacingClock::time_point)>;
  void watch_starts(StartWatch watch) { start_watch_ = std::move(watch); }

  // Closes and forgets every client of the calling loop. Other loops' clients,
  // the gates and the pacing stay.
  boost::asio::awaitable<void> close();

 private:
  struct Origin;
  Origin& origin_state(const std::string& origin);

  PublicTransportConfig config_;
  std::shared_ptr<PacingClock> clock_;
  StartWatch start_watch_;

  mutable std::mutex clients_guard_;
  std::map<std::pair<const void*, std::string>, std::shared_ptr<HttpClient>> clients_;
  mutable std::mutex origins_guard_;
  std::map<std::string, std::unique_ptr<Origin>> origins_;  // never removed
};

// The venue adapters' reader over the transport: the calling loop's client for the
// origin, then one paced request.
class TransportReader final : public PublicReader {
 public:
  explicit TransportReader(PublicTransport& transport) : transport_(transport) {}
  boost::asio::awaitable<HttpResponse> request(std::string exchange, std::string origin,
                                               PublicRequest request) override;

 private:
  PublicTransport& transport_;
};

}  // namespace vexlo::market::net
