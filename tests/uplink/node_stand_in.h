#pragma once
// A loopback stand-in of the service's node WebSocket, serving on a thread of
// its own: plain ws on 127.0.0.1, or wss with a certificate of the market
// tests' authority. It keeps each connection's handshake (target, header
// fields in order) and received messages, answers messages through the test's
// handler, and pushes frames, closes or drops a connection when told, or
// closes it as a peer may that skips the rest of the closing handshake.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "market/net/tls_stub.h"

namespace vexlo::uplink::testing {

struct StandInOptions {
  bool tls = false;
  // Non-zero: every upgrade is answered with this HTTP status.
  int refuse_status = 0;
  // False: nothing is read after the upgrade, so no ping is answered.
  bool reads = true;
};

struct StandInMessage {
  std::string data;
  bool binary = false;
};

class NodeStandIn {
 public:
  // Replies to one received message, sent in order as text messages.
  using Handler = std::function<std::vector<std::string>(const std::string& message, int connection)>;
  explicit NodeStandIn(StandInOptions options = {}, Handler handler = {});
  ~NodeStandIn();
  NodeStandIn(const NodeStandIn&) = delete;
  NodeStandIn& operator=(const NodeStandIn&) = delete;

  // ws://127.0.0.1:port/path, or wss://localhost:port/path.
  std::string url(const std::string& path = "/node") const;
  const std::string& trust_file() const { return trust_file_; }

  // Connections whose upgrade completed, in accept order.
  int sessions() const;
  int ended() const;
  std::string target(int connection) const;
  std::vector<std::pair<std::string, std::string>> headers(int connection) const;
  std::vector<StandInMessage> received(int connection) const;
  int pings(int connection) const;

  void push(int connection, std::string data, bool binary = false);
  // A closing handshake with this code and reason.
  void close(int connection, int code, std::string reason);
  // A close frame with this code and reason, then the TCP connection closed
  // at once: no reply awaited, no TLS close_notify.
  void close_and_drop(int connection, int code, std::string reason);
  // The TCP connection closed without a close frame.
  void drop(int connection);

  struct Impl;

 private:
  market::net::testing::TempDir dir_;
  market::net::testing::TestAuthority authority_{"vexlo-node-ws-test-ca"};
  std::string trust_file_;
  std::shared_ptr<Impl> impl_;
  unsigned short port_ = 0;
  std::thread thread_;
};

}  // namespace vexlo::uplink::testing
