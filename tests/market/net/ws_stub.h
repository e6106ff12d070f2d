#pragma once
// A loopback WebSocket server over TLS for the client tests, serving on a
// thread of its own. Each text or binary message it receives goes to the
// handler, which answers with frames to push back and may then close. The
// server (Beast's WebSocket stream over TLS in coroutines, costly to compile)
// lives in ws_stub.cpp, compiled once for all the suites that use it.
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tls_stub.h"

namespace vexlo::market::net::testing {

struct WsPush {
  std::string data;
  bool binary = false;
};

struct WsAnswer {
  std::vector<WsPush> frames;
  bool close = false;  // a closing handshake after the frames
};

class WsStub {
 public:
  // `message`: what the client sent; `connection`: which accepted connection.
  using Handler = std::function<WsAnswer(const std::string& message, int connection)>;

  WsStub(const Pem& identity, Handler handler);
  ~WsStub();
  WsStub(const WsStub&) = delete;
  WsStub& operator=(const WsStub&) = delete;

  std::string url(const std::string& path = "/ws/public") const {
    return "wss://localhost:" + std::to_string(port_) + path;
  }
  std::vector<std::string> received() const;
  std::vector<std::string> targets() const;
  // WebSocket sessions that completed their opening handshake, and those ended since.
  int sessions() const;
  int ended() const;
  // The close codes of the sessions the client ended with a closing handshake.
  std::vector<int> close_codes() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  unsigned short port_ = 0;
  std::thread thread_;
};

}  // namespace vexlo::market::net::testing
