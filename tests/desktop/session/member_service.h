#pragma once
// A loopback HTTPS stand-in of the member service for `vexlo --headless`
// started with MEMBER_TOKEN: it answers the node enrolment (the node socket's
// address has nothing listening) and records what it was sent. The server
// keeps the link's credentials in this suite's private Secret Service. And
// the requests this suite's tests send the served workbench.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.h"
#include "desktop/loopback_client.h"
#include "net/tls_stub.h"

namespace vexlo::desktop::testing {

class MemberService {
 public:
  MemberService()
      : authority_("member-service-authority"),
        service_(authority_.issue("DNS:localhost"), [](const market::net::testing::StubRequest& r, int) {
          market::net::testing::StubReply reply;
          if (r.target != "/backtester/nodes/enroll") {
            reply.status = 404;
            return reply;
          }
          reply.body = write_json(Json{{"nodeId", "node-member-e2e"},
                                       {"nodeToken", "node-token-member-e2e"},
                                       {"wsUrl", "wss://127.0.0.1:9/node"}});
          return reply;
        }) {}

  // The server's environment: the member token, this service and its trust
  // root (written into `dir`), the suite's session bus, no agent.
  std::map<std::string, std::string> environment(const std::filesystem::path& dir, std::string_view member) const {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus == nullptr) throw std::runtime_error("no private session bus");
    return {{"MEMBER_TOKEN", std::string(member)},
            {"VEXLO_API_BASE_URL", service_.origin()},
            {"SSL_CERT_FILE", authority_.write_certificate(dir)},
            {"DBUS_SESSION_BUS_ADDRESS", bus},
            {"VEXLO_AGENT_ENABLED", "0"}};
  }

  std::vector<market::net::testing::StubRequest> enrolments() const {
    std::vector<market::net::testing::StubRequest> out;
    for (const market::net::testing::StubRequest& r : service_.requests()) {
      if (r.method == "POST" && r.target == "/backtester/nodes/enroll") out.push_back(r);
    }
    return out;
  }

 private:
  market::net::testing::TestAuthority authority_;
  market::net::testing::TlsStub service_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request; none when nothing answered within `timeout_seconds`.
inline std::optional<LoopbackAnswer> exchange(int port, std::string method, std::string path, Headers headers,
                                              std::string body = {}, double timeout_seconds = 20) {
  LoopbackRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.timeout_seconds = timeout_seconds;
  return loopback_request(port, request);
}

// The status of a GET with a bearer token; 0 when nothing answered.
inline int bearer_status(int port, std::string_view path, std::string_view token, double timeout_seconds = 20) {
  const std::optional<LoopbackAnswer> answer =
      exchange(port, "GET", std::string(path), {{"Authorization", "Bearer " + std::string(token)}}, {}, timeout_seconds);
  return answer ? answer->status : 0;
}

// The enrolment saves the link and authorizes the token just after the
// service's answer is read: true once the token is accepted.
inline bool member_accepted(int port, std::string_view member) {
  for (int attempt = 0; attempt < 300; ++attempt) {
    if (bearer_status(port, "/api/data", member) == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace vexlo::desktop::testing
