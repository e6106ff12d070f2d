#pragma once
// The starts of the requests anyone may hold open before any credential, each
// where a slow or silent client stops: a sign-in body after its first byte, a
// head before its blank line, a live-socket upgrade before its first message.
#include <string>

namespace vexlo::http::testing {

// The live socket's upgrade request, whole, to `host` from a page of `origin`.
inline std::string live_socket_upgrade(const std::string& host, const std::string& origin) {
  return "GET /api/live/socket HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + origin +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

enum class EarlyKind { sign_in_body, head, silent_socket };

inline std::string early_request_start(EarlyKind kind, const std::string& host) {
  switch (kind) {
    case EarlyKind::sign_in_body:
      return "POST /api/auth/validate HTTP/1.1\r\nHost: " + host +
             "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{";
    case EarlyKind::head:
      return "GET /api/system/health HTTP/1.1\r\nHost: " + host + "\r\n";
    case EarlyKind::silent_socket:
      return live_socket_upgrade(host, "http://" + host);
  }
  return {};
}

}  // namespace vexlo::http::testing
