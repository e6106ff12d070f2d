/*
 * Answers HTTPS requests on localhost through a handler that the test supplies, and gives back the
 * requests seen so far. The constructor stores the handler before it starts the server, then reads
 * the port that origin() uses. The server's callback and set_handler() share the handler under a
 * mutex, so it can be swapped while the server runs.
 */
#include "enroll_stand_in.h"

#include <cctype>
#include <mutex>

namespace vexlo::uplink::testing {

bool SeenRequest::has_header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Equal lengths also keep the index into name within range below.
    if (key.size() != name.size()) continue;
    bool same = true;
    // The casts matter because tolower is undefined for negative char values.
    for (std::size_t i = 0; i < key.size(); ++i)
      same = same && std::tolower(static_cast<unsigned char>(key[i])) ==
                         std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return true;
  }
  return false;
}

// The market tests' TLS server, answering from the handler of the moment (a
// test may change it between requests).
struct EnrollStandIn::Impl {
  mutable std::mutex guard;
  Handler handler;
  std::unique_ptr<market::net::testing::TlsStub> server;
};

namespace {

SeenRequest seen_of(const market::net::testing::StubRequest& request) {
  return SeenRequest{request.method, request.target, request.headers, request.body};
}

}  // namespace

EnrollStandIn::EnrollStandIn(Handler handler) : impl_(std::make_shared<Impl>()) {
  trust_file_ = authority_.write_certificate(dir_.path());
  impl_->handler = std::move(handler);
  impl_->server = std::make_unique<market::net::testing::TlsStub>(
      authority_.issue("DNS:localhost,IP:127.0.0.1"),
      [impl = impl_.get()](const market::net::testing::StubRequest& request, int) {
        // Copied under the lock but called outside it, so a slow handler does not block
        // set_handler(), and a handler may even replace itself. A request already being answered
        // finishes with the old one.
        Handler current;
        {
          std::lock_guard lock(impl->guard);
          current = impl->handler;
        }
        const StandInReply reply = current(seen_of(request));
        market::net::testing::StubReply out;
        out.status = reply.status;
        out.body = reply.body;
        out.delay = reply.delay;
        out.headers = reply.headers;
        return out;
      });
  port_ = impl_->server->port();
}

// Ends the server while the handler and mutex, which its callback reaches through a raw pointer,
// still exist.
EnrollStandIn::~EnrollStandIn() { impl_->server.reset(); }

std::vector<SeenRequest> EnrollStandIn::requests() const {
  std::vector<SeenRequest> out;
  for (const auto& request : impl_->server->requests()) out.push_back(seen_of(request));
  return out;
}

void EnrollStandIn::set_handler(Handler handler) {
  std::lock_guard lock(impl_->guard);
  impl_->handler = std::move(handler);
}

}  // namespace vexlo::uplink::testing
