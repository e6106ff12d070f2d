#pragma once
// A loopback HTTPS server for the transport tests, with certificates made at test
// time: a certificate authority and server certificates it signs.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include "../../temp_folder.h"

namespace vexlo::market::net::testing {

struct Pem {
  std::string certificate;
  std::string key;
};

class TestAuthority {
 public:
  explicit TestAuthority(const std::string& name);
  ~TestAuthority();
  // A server certificate for these subject alternative names ("DNS:localhost", "IP:127.0.0.1").
  Pem issue(const std::string& alt_names) const;
  const std::string& certificate_pem() const { return ca_.certificate; }
  // The authority's certificate as a file, for the client's trust-root setting.
  std::string write_certificate(const std::filesystem::path& dir) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
  Pem ca_;
  std::string name_;
};

struct StubRequest {
  std::string method;
  std::string target;
  std::string host;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // every field, names as sent
  std::string body;
  int connection = 0;                            // which accepted connection carried it
  std::chrono::steady_clock::time_point arrival;  // real time
  std::chrono::steady_clock::time_point replied;  // real time the reply was written
  long long stamp = 0;                            // the test's stamp at arrival (e.g. a fake clock)
};

struct StubReply {
  int status = 200;
  std::string body = "{}";
  std::chrono::milliseconds delay{0};  // before the reply is written
  bool drop = false;                   // close the connection without a reply
  std::chrono::milliseconds trickle{0};  // > 0: the body goes one byte per interval after the head
  std::vector<std::pair<std::string, std::string>> headers;
};

class TlsStub {
 public:
  using Handler = std::function<StubReply(const StubRequest&, int index)>;
  // Listens on 127.0.0.1 with a free port, serving on a thread of its own.
  TlsStub(const Pem& identity, Handler handler, std::function<long long()> stamp = {});
  ~TlsStub();
  unsigned short port() const { return port_; }
  std::string origin() const { return "https://localhost:" + std::to_string(port_); }
  std::vector<StubRequest> requests() const;
  int connections() const { return connections_.load(); }

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  unsigned short port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

using TempDir = ::vexlo::testing::TempFolder;

}  // namespace vexlo::market::net::testing
