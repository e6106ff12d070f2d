/*
 * Lets a test see what an HTTP client really sends and choose the raw bytes it gets back.
 * Constructing the server opens the socket and starts the thread, which for each connection reads
 * a request, records it, asks the handler for an answer and writes that out. The two threads share
 * the request list under a mutex, and an atomic stop flag that the destructor sets before it joins
 * the thread and closes the socket.
 */
#pragma once
// A plain HTTP server of the test's own on 127.0.0.1: one thread, one request
// per connection, every request recorded and answered with the raw response
// text the test's handler makes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vexlo::desktop::testing {

struct StubRequest {
  std::string method;
  std::string path;
  std::string head;  // the request line and headers as sent
  std::string body;
};

// A listening socket on 127.0.0.1 at a port the system chooses, and the port.
inline int listen_on_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port asks the system for a free one; getsockname below reads back which it picked.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("stub server cannot listen");
  }
  port = ntohs(address.sin_port);
  return fd;
}

class StubHttpServer {
 public:
  using Handler = std::function<std::string(const StubRequest&)>;

  explicit StubHttpServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~StubHttpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  StubHttpServer(const StubHttpServer&) = delete;
  StubHttpServer& operator=(const StubHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<StubRequest> requests() const {
    std::lock_guard guard(lock_);
    return requests_;
  }

  // Anything in extra must be whole header lines, each ending in CRLF, since it is pasted between
  // two headers.
  static std::string json_response(const std::string& body, int status = 200, const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + extra + "Connection: close\r\n\r\n" + body;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd entry{fd_, POLLIN, 0};
      // The 50 ms limit lets the loop notice the stop flag while no client connects.
      if (::poll(&entry, 1, 50) <= 0) continue;
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      std::string data;
      char buffer[4096];
      std::size_t head_end = std::string::npos;
      std::size_t wanted = 0;
      for (;;) {
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        data.append(buffer, static_cast<std::size_t>(got));
        if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
          const std::size_t at = data.find("Content-Length: ");
          if (at != std::string::npos && at < head_end) wanted = std::stoul(data.substr(at + 16));
        }
        // POST /x HTTP/1.1 with Content-Length: 5 as its one header ends its head at 35, so
        // reading goes on to 35 + 4 + 5 = 44 bytes. Without that header, wanted stays 0.
        if (head_end != std::string::npos && data.size() >= head_end + 4 + wanted) break;
      }
      StubRequest request;
      if (head_end != std::string::npos) {
        request.head = data.substr(0, head_end);
        request.body = data.substr(head_end + 4);
        const std::size_t first = request.head.find(' ');
        const std::size_t second = request.head.find(' ', first + 1);
        request.method = request.head.substr(0, first);
        request.path = request.head.substr(first + 1, second - first - 1);
      }
      {
        // Recorded before the answer goes out, so a client that has its reply can count on
        // requests() holding the request. The handler runs after the lock is released.
        std::lock_guard guard(lock_);
        requests_.push_back(request);
      }
      const std::string answer = handler_(request);
      std::size_t sent = 0;
      while (sent < answer.size()) {
        // send may take part of the answer, hence the loop. MSG_NOSIGNAL turns a client that has
        // hung up into an error return instead of a SIGPIPE.
        const ssize_t n = ::send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(client);
    }
  }

  Handler handler_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;
  std::vector<StubRequest> requests_;
  std::thread thread_;
};

}  // namespace vexlo::desktop::testing
