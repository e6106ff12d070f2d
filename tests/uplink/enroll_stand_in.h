#pragma once
// A loopback HTTPS stand-in of the vendor's enrolment endpoint: certificates
// from the market tests' test authority, every request kept with all of its
// header fields, replies from the test's handler (optionally delayed).
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "market/net/tls_stub.h"

namespace vexlo::uplink::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  bool has_header(std::string_view name) const;  // any letter case
};

struct StandInReply {
  int status = 200;
  std::string body = "{}";
  std::chrono::milliseconds delay{0};
  std::vector<std::pair<std::string, std::string>> headers{};
};

class EnrollStandIn {
 public:
  using Handler = std::function<StandInReply(const SeenRequest&)>;
  explicit EnrollStandIn(Handler handler);
  ~EnrollStandIn();
  EnrollStandIn(const EnrollStandIn&) = delete;
  EnrollStandIn& operator=(const EnrollStandIn&) = delete;

  std::string origin() const { return "https://localhost:" + std::to_string(port_); }
  // The authority's certificate, for the client's trust-root setting.
  const std::string& trust_file() const { return trust_file_; }
  std::vector<SeenRequest> requests() const;
  void set_handler(Handler handler);

  struct Impl;

 private:
  market::net::testing::TempDir dir_;
  market::net::testing::TestAuthority authority_{"vexlo-enroll-test-ca"};
  std::string trust_file_;
  std::shared_ptr<Impl> impl_;
  unsigned short port_ = 0;
};

}  // namespace vexlo::uplink::testing
