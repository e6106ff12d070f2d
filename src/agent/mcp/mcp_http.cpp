/*
 * Sends one POST over a non-blocking socket and decodes the reply by hand. `post_loopback` drives
 * the steps in order: check the header text, connect, send, read the head, then read the body by
 * the framing the head announced. All reading goes through one `Reader`, because bytes received
 * along with the head may already belong to the body and would be lost to a second buffer.
 * Failures found on the way leave through `fail` as a `ForwardingFailure`, and the socket closes
 * itself as the stack unwinds.
 */
#include "agent/mcp/mcp_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace vexlo::agent::mcp {

namespace {

constexpr std::string_view LOOPBACK = "127.0.0.1";
constexpr std::size_t READ_CHUNK = 65'536;
constexpr std::size_t MAX_CHUNK_LINE = 1'024;

[[noreturn]] void fail(const char* what) { throw ForwardingFailure(what); }

// Folds A to Z alone, so the result does not depend on the locale.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// A header value or name that cannot split the request: visible ASCII, with
// inner spaces allowed in values only.
bool clean_header_text(std::string_view text, bool value) {
  // An empty value is allowed, an empty name or target is not; this lets `post_loopback` look at
  // the target's first character without a length check of its own.
  if (text.empty()) return value;
  return std::all_of(text.begin(), text.end(), [value](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte > 0x20 && byte < 0x7f) || (value && byte == 0x20);
  });
}

// Owns the descriptor; a copy would close it twice. Non-blocking mode makes connect, send and
// receive return at once, so waiting happens in `wait_for` with its time limit.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    if (fd_ < 0) fail("no socket");
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Waits for `events` on `fd` for at most `timeout`; false on time-out.
bool wait_for(int fd, short events, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Recomputed on each pass, so signals that interrupt `poll` do not extend the wait: 300 ms
    // into a wait of 10,000 ms, the next `poll` gets 9,700.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    // A socket error or hang-up counts as ready too; the caller's next socket call reports it.
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) fail("poll failed");
  }
}

void connect_loopback(const Socket& socket, std::uint16_t port, std::chrono::milliseconds timeout) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // A connect that is in progress or was interrupted goes on in the background, so it is awaited
    // and not called again.
    if (errno != EINPROGRESS && errno != EINTR) fail("connection refused");
    if (!wait_for(socket.fd(), POLLOUT, timeout)) fail("connection timed out");
    // Writable only means that the attempt is over; SO_ERROR tells whether it succeeded.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      fail("connection refused");
    }
  }
  // Head and body go out in separate sends, and without TCP_NODELAY a small body could wait for
  // the head's acknowledgement. The result is ignored because a failure costs only delay.
  const int one = 1;
  ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The time-out applies to each wait for buffer space and starts anew after progress; it does not
// limit the send as a whole.
void send_all(const Socket& socket, std::string_view bytes, std::chrono::milliseconds timeout) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(socket.fd(), POLLOUT, timeout)) fail("send timed out");
    } else {
      fail("send failed");
    }
  }
}

// The reply as it arrives: a buffer over the socket, each read bounded by the
// time-out, the whole read bounded by the caller's budget.
class Reader {
 public:
  Reader(const Socket& socket, std::chrono::milliseconds timeout) : socket_(socket), timeout_(timeout) {}

  // Reads at most `most` more bytes into the buffer; false at end of stream.
  bool fill(std::size_t most) {
    // True means that the stream has not ended, not that bytes arrived. Callers that loop must ask
    // for at least one byte, or they would spin here.
    if (most == 0) return true;
    const std::size_t chunk = std::min(most, READ_CHUNK);
    for (;;) {
      const std::size_t old = buffer_.size();
      buffer_.resize(old + chunk);
      const ssize_t got = ::recv(socket_.fd(), buffer_.data() + old, chunk, 0);
      buffer_.resize(old + (got > 0 ? static_cast<std::size_t>(got) : 0));
      if (got > 0) return true;
      if (got == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) fail("read failed");
      if (!wait_for(socket_.fd(), POLLIN, timeout_)) fail("read timed out");
    }
  }

  std::size_t available() const { return buffer_.size() - position_; }
  std::string_view pending() const { return std::string_view(buffer_).substr(position_); }
  void consume(std::size_t count) {
    position_ += count;
    if (position_ == buffer_.size()) {
      buffer_.clear();
      position_ = 0;
    }
  }

  // One line ending in "\n" (its "\r" dropped), at most `most` bytes long.
  std::string line(std::size_t most, const char* too_long) {
    std::size_t scanned = 0;
    for (;;) {
      // Taken anew on each pass because `fill` may move the buffer. `scanned` stays right, since
      // it counts from `position_`, which `fill` leaves alone.
      const auto view = pending();
      const auto end = view.find('\n', scanned);
      if (end != std::string_view::npos) {
        if (end + 1 > most) fail(too_long);
        // Copied before `consume`, which may clear the buffer behind `view`.
        std::string text(view.substr(0, end));
        if (!text.empty() && text.back() == '\r') text.pop_back();
        consume(end + 1);
        return text;
      }
      scanned = view.size();
      if (scanned >= most) fail(too_long);
      if (!fill(most - scanned)) fail("reply ended early");
    }
  }

 private:
  // Borrowed: the socket must outlive the reader.
  const Socket& socket_;
  std::chrono::milliseconds timeout_;
  std::string buffer_;
  std::size_t position_ = 0;
};

// With neither framing field set, the body runs to the end of the connection.
struct Head {
  int status = 0;
  std::optional<std::size_t> content_length;
  bool chunked = false;
};

// The whole text must be digits of the given base: a sign, a space, a "0x" prefix or a value too
// large for `std::size_t` gives none. In base 16, "1a" is 26.
std::optional<std::size_t> parse_size(std::string_view text, int base) {
  std::size_t value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Head read_head(Reader& reader) {
  // One budget covers the status line and all headers, so many short lines are bounded as well as
  // one long one. Each interim reply gets a fresh budget, because its head is read by its own
  // call.
  std::size_t budget = MAX_REPLY_HEAD;
  auto next_line = [&] {
    std::string text = reader.line(budget, "reply head too long");
    budget -= std::min(budget, text.size() + 1);
    return text;
  };
  Head head;
  const std::string status_line = next_line();
  // "HTTP/1.x SSS reason"
  if (status_line.size() < 12 || status_line.compare(0, 7, "HTTP/1.") != 0 || status_line[8] != ' ' ||
      (status_line.size() > 12 && status_line[12] != ' ')) {
    fail("malformed status line");
  }
  // In "HTTP/1.1 200 OK" the space is at index 8 and the code at 9 to 11. A line that ends right
  // after the code, with no reason phrase, passes too.
  const auto status = parse_size(std::string_view(status_line).substr(9, 3), 10);
  if (!status || *status < 100 || *status > 999) fail("malformed status line");
  head.status = static_cast<int>(*status);
  for (;;) {
    const std::string text = next_line();
    if (text.empty()) break;
    const auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0) fail("malformed header");
    const std::string_view name(text.data(), colon);
    const std::string_view value = trim(std::string_view(text).substr(colon + 1));
    if (ascii_iequal(name, "content-length")) {
      const auto length = parse_size(value, 10);
      // A repeated length is accepted if the copies agree; two different values would leave the
      // body's end open.
      if (!length || (head.content_length && *head.content_length != *length)) fail("bad content length");
      head.content_length = length;
    } else if (ascii_iequal(name, "transfer-encoding")) {
      if (!ascii_iequal(value, "chunked")) fail("unsupported transfer encoding");
      head.chunked = true;
    }
  }
  // Both framings at once leave the body's end ambiguous.
  if (head.chunked && head.content_length) fail("ambiguous framing");
  return head;
}

// The caller must bound `count` first, because that much memory is reserved at once. Bytes past
// `count` stay in the reader, where `read_chunked` finds the chunk's end marker.
std::string read_exact(Reader& reader, std::size_t count) {
  std::string body;
  body.reserve(count);
  while (body.size() < count) {
    if (reader.available() == 0 && !reader.fill(count - body.size())) fail("reply ended early");
    const auto take = std::min(reader.available(), count - body.size());
    body.append(reader.pending().substr(0, take));
    reader.consume(take);
  }
  return body;
}

std::string read_chunked(Reader& reader, std::size_t max_body) {
  std::string body;
  for (;;) {
    std::string size_line = reader.line(MAX_CHUNK_LINE, "chunk line too long");
    std::string_view size_text = size_line;
    if (const auto semicolon = size_text.find(';'); semicolon != std::string_view::npos) {
      size_text = size_text.substr(0, semicolon);
    }
    const auto size = parse_size(trim(size_text), 16);
    if (!size) fail("malformed chunk size");
    if (*size == 0) break;
    // Written as a subtraction so that a huge size cannot overflow a sum; `body` never exceeds
    // `max_body`. With 10,485,000 of 10,485,760 bytes read, 760 are left, and a chunk of "2f9"
    // (761) is refused.
    if (*size > max_body - body.size()) fail("reply too long");
    body += read_exact(reader, *size);
    // A chunk's data is followed by an empty line of at most two bytes, CR and LF. Anything else
    // there means that size and data disagree.
    if (!reader.line(2, "malformed chunk end").empty()) fail("malformed chunk end");
  }
  // Trailers are read and dropped up to the empty line, at most 64 of them.
  for (std::size_t trailers = 0;; ++trailers) {
    if (trailers > 64) fail("too many trailers");
    if (reader.line(MAX_CHUNK_LINE, "trailer too long").empty()) break;
  }
  return body;
}

// Ends only when the server closes the connection, which the request asks for with "Connection:
// close".
std::string read_to_end(Reader& reader, std::size_t max_body) {
  std::string body(reader.pending());
  reader.consume(body.size());
  // Tested before the loop as well, because the subtraction there would wrap for a body further
  // past the limit.
  if (body.size() > max_body) fail("reply too long");
  // One byte past the limit is enough to know the body is too long.
  while (reader.fill(max_body + 1 - body.size())) {
    body.append(reader.pending());
    reader.consume(reader.available());
    if (body.size() > max_body) fail("reply too long");
  }
  return body;
}

}  // namespace

void NoRedirect::redirect_request(int status) {
  (void)status;
  fail("redirect refused");
}

std::optional<LoopbackBase> parse_loopback_base(std::string_view url) {
  const auto separator = url.find("://");
  if (separator == std::string_view::npos || !ascii_iequal(url.substr(0, separator), "http")) return std::nullopt;
  std::string_view rest = url.substr(separator + 3);
  if (rest.find_first_of("?#@") != std::string_view::npos) return std::nullopt;
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos && rest.substr(slash) != "/") return std::nullopt;
  LoopbackBase base;
  const auto colon = authority.find(':');
  if (authority.substr(0, colon) != LOOPBACK) return std::nullopt;
  if (colon != std::string_view::npos) {
    const std::string_view digits = authority.substr(colon + 1);
    const auto port = digits.size() <= 5 && std::all_of(digits.begin(), digits.end(), [](char c) {
                        return c >= '0' && c <= '9';
                      })
                          ? parse_size(digits, 10)
                          : std::nullopt;
    // An empty port is the scheme's own, as a base "http://127.0.0.1:" reads.
    if (!digits.empty() && (!port || *port > 65535)) return std::nullopt;
    if (port) base.port = static_cast<std::uint16_t>(*port);
  }
  base.host = std::string(authority);
  if (base.host.back() == ':') base.host.pop_back();
  return base;
}

std::string post_loopback(const LoopbackPost& request) {
  // Header texts and the target are checked before a socket is opened. `base.host` is not, so it
  // should come from `parse_loopback_base`, which lets through just the fixed address and digits.
  for (const auto& [name, value] : request.headers) {
    if (!clean_header_text(name, false) || !clean_header_text(value, true)) fail("unsafe header");
  }
  if (!clean_header_text(request.target, false) || request.target.front() != '/') fail("unsafe target");
  std::string head = "POST " + request.target + " HTTP/1.1\r\nHost: " + request.base.host +
                     "\r\nContent-Length: " + std::to_string(request.body.size()) +
                     "\r\nAccept-Encoding: identity\r\nConnection: close\r\n";
  for (const auto& [name, value] : request.headers) head += name + ": " + value + "\r\n";
  head += "\r\n";

  const Socket socket;
  connect_loopback(socket, request.base.port, request.timeout);
  send_all(socket, head, request.timeout);
  send_all(socket, request.body, request.timeout);

  Reader reader(socket, request.timeout);
  Head reply = read_head(reader);
  // Interim answers carry no body; the final one follows.
  for (int interim = 0; reply.status >= 100 && reply.status < 200; ++interim) {
    // Up to eight interim replies are skipped; a ninth, or a 101 that would switch protocols,
    // fails.
    if (interim == 8 || reply.status == 101) fail("unexpected interim reply");
    reply = read_head(reader);
  }
  if (reply.status >= 300 && reply.status < 400) NoRedirect::redirect_request(reply.status);
  if (reply.status < 200 || reply.status > 299) fail("server refused the call");
  if (reply.chunked) return read_chunked(reader, request.max_body);
  if (reply.content_length) {
    // Tested before `read_exact` reserves memory for the announced length.
    if (*reply.content_length > request.max_body) fail("reply too long");
    return read_exact(reader, *reply.content_length);
  }
  return read_to_end(reader, request.max_body);
}

}  // namespace vexlo::agent::mcp
