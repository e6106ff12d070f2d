#pragma once
// A small blocking HTTP/1.1 client for the tests: raw targets exactly as given
// (no dot-segment removal, no re-encoding), repeated headers, kept-alive
// connections, and raw access to the socket for streamed answers.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"

namespace vexlo::http::testing {

struct ClientResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  std::optional<std::string> header(const std::string& lower_name) const;
  Json json() const;
  std::string detail() const;  // body's "detail", or "" when absent
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class TestClient {
 public:
  explicit TestClient(std::uint16_t port);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Sends one request on the kept-alive connection (reconnecting when the
  // server closed it) and reads the whole answer.
  ClientResponse send(const std::string& method, const std::string& target, const HeaderList& headers = {},
                      const std::optional<std::string>& body = std::nullopt);
  ClientResponse get(const std::string& target, const HeaderList& headers = {}) {
    return send("GET", target, headers);
  }
  ClientResponse post_json(const std::string& target, const Json& body, HeaderList headers = {});

  // Raw bytes on a fresh connection; the answer's bytes up to `until` (or the
  // connection's end), waiting at most `seconds`.
  std::string raw_exchange(const std::string& request_bytes, const std::string& until, double seconds = 5.0);

  // Writes raw bytes on a fresh connection and keeps it for read_until/read_all.
  void open_raw(const std::string& request_bytes);
  // More bytes on the raw connection.
  void send_raw(const std::string& bytes);
  // Everything received so far up to and including `marker` (waits at most `seconds`).
  std::string read_until(const std::string& marker, double seconds = 5.0);
  std::string read_rest(double seconds = 5.0);

  std::uint16_t port() const noexcept { return port_; }
  int connections_opened() const noexcept { return connections_; }

  struct Impl;

 private:
  std::uint16_t port_;
  int connections_ = 0;
  std::unique_ptr<Impl> impl_;
};

HeaderList bearer(const std::string& token);
std::string gunzip(const std::string& data);

}  // namespace vexlo::http::testing
