#include "desktop/loopback_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>

namespace vexlo::desktop {
namespace {

using Clock = std::chrono::steady_clock;

// Owns the socket so that each early return closes it; copying is barred because two owners would
// close the same descriptor twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Never negative, since poll takes a negative time-out as an endless wait.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// True means only that poll reported something, which includes errors and hang-ups; the caller's
// next socket call tells which. An interrupted wait resumes with the time still left, not the full
// time-out.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, remaining_ms(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Chunked bodies are decoded; anything malformed gives none.
std::optional<std::string> dechunk(std::string_view data) {
  // For "4\r\nabcd\r\n0\r\n\r\n" the first pass reads size 4, drops the 3-byte size line, appends
  // "abcd" and drops 6 bytes; the second reads size 0 and returns.
  std::string out;
  for (;;) {
    const std::size_t line_end = data.find("\r\n");
    if (line_end == std::string_view::npos) return std::nullopt;
    std::string_view size_text = data.substr(0, line_end);
    // A chunk extension after ';' is ignored.
    if (const std::size_t semi = size_text.find(';'); semi != std::string_view::npos) size_text = size_text.substr(0, semi);
    std::size_t size = 0;
    const auto parsed = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    if (parsed.ec != std::errc{} || size_text.empty()) return std::nullopt;
    data.remove_prefix(line_end + 2);
    // The zero chunk is the one successful way out, so a body that ends before it gives none;
    // whatever follows it is ignored.
    if (size == 0) return out;
    if (data.size() < size + 2) return std::nullopt;
    out.append(data.substr(0, size));
    data.remove_prefix(size + 2);
  }
}

}  // namespace

std::optional<LoopbackAnswer> loopback_request(int port, const LoopbackRequest& request) {
  const Clock::time_point deadline =
      Clock::now() + std::chrono::microseconds(static_cast<long long>(request.timeout_seconds * 1e6));
  Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // A non-blocking connect normally reports EINPROGRESS. The socket also turns writable when the
    // connection fails, so SO_ERROR has to be read to learn the result.
    if (errno != EINPROGRESS || !wait_for(socket.get(), POLLOUT, deadline)) return std::nullopt;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return std::nullopt;
  }
  // A Host of the caller's replaces the default one (the boundary's tests).
  const bool own_host = std::any_of(request.headers.begin(), request.headers.end(), [](const auto& header) {
    return header.first.size() == 4 && ::strncasecmp(header.first.c_str(), "Host", 4) == 0;
  });
  std::string text = request.method + " " + request.path + " HTTP/1.1\r\n";
  if (!own_host) text += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  text += "Connection: close\r\n";
  for (const auto& [name, value] : request.headers) text += name + ": " + value + "\r\n";
  // A POST without a body still states a length of 0.
  if (!request.body.empty() || request.method == "POST") {
    text += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  text += "\r\n" + request.body;
  // A view into text, which must stay unchanged until the loop has sent it all; send may take only
  // part at a time.
  std::string_view pending = text;
  while (!pending.empty()) {
    if (!wait_for(socket.get(), POLLOUT, deadline)) return std::nullopt;
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE.
    const ssize_t sent = ::send(socket.get(), pending.data(), pending.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    pending.remove_prefix(static_cast<std::size_t>(sent));
  }
  // Headers are bounded separately from the body the caller limits.
  const std::size_t cap = request.limit + 1 + 65536;
  std::string answer;
  char buffer[16384];
  for (;;) {
    if (!wait_for(socket.get(), POLLIN, deadline)) return std::nullopt;
    const ssize_t got = ::recv(socket.get(), buffer, sizeof buffer, 0);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    // The peer's close marks the end of the answer, as the request's "Connection: close" asks.
    if (got == 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
    if (answer.size() > cap) break;
  }
  const std::size_t head_end = answer.find("\r\n\r\n");
  if (head_end == std::string::npos || !answer.starts_with("HTTP/1.")) return std::nullopt;
  const std::string_view head(answer.data(), head_end);
  const std::size_t first_space = head.find(' ');
  if (first_space == std::string_view::npos || head.size() < first_space + 4) return std::nullopt;
  LoopbackAnswer out;
  // Reads at most three characters after the first space: "HTTP/1.1 200 OK" gives 200, while a
  // two-digit code fails the range check.
  const auto parsed = std::from_chars(head.data() + first_space + 1, head.data() + first_space + 4, out.status);
  if (parsed.ec != std::errc{} || out.status < 100 || out.status > 599) return std::nullopt;
  bool chunked = false;
  // Here line is the position of the CRLF before a header, hence the + 2; the last header runs to
  // the end of head, which excludes the blank line.
  std::size_t line = head.find("\r\n");
  while (line != std::string_view::npos) {
    const std::size_t next = head.find("\r\n", line + 2);
    const std::string_view header = head.substr(line + 2, next == std::string_view::npos ? head.npos : next - line - 2);
    const std::size_t colon = header.find(':');
    if (colon != std::string_view::npos) {
      std::string name(trim(header.substr(0, colon)));
      std::string value(trim(header.substr(colon + 1)));
      if (lower(name) == "transfer-encoding" && lower(value).find("chunked") != std::string::npos) chunked = true;
      out.headers.emplace_back(std::move(name), std::move(value));
    }
    line = next;
  }
  std::string body = answer.substr(head_end + 4);
  if (chunked) {
    auto decoded = dechunk(body);
    if (!decoded) return std::nullopt;
    body = std::move(*decoded);
  }
  if (body.size() > request.limit) {
    // The one extra byte is kept: with a limit of 8192, a 9000-byte body becomes 8193 bytes.
    body.resize(request.limit + 1);
    out.over_limit = true;
  }
  out.body = std::move(body);
  return out;
}

}  // namespace vexlo::desktop
