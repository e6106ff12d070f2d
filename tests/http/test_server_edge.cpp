// The server's edge under hostile input, through a real loopback socket: a
// chunked body's trailer, broken chunk framing, clients that close early or
// trickle their body, and a failure thrown out of a completion handler.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "app_fixture.h"
#include "http/application.h"
#include "early_requests.h"
#include "headless_server.h"
#include "http/auth_layer.h"
#include "http/body_reader.h"
#include "http/live_socket.h"
#include "http/request_reader.h"
#include "http/routes/agent_routes.h"
#include "http/server.h"

namespace vexlo::http::testing {
namespace {

namespace fs = std::filesystem;

std::string chunked_head(const std::string& path, const std::string& host = "127.0.0.1") {
  return "POST " + path + " HTTP/1.1\r\nHost: " + host +
         "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
}

std::string hex(std::size_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

// A sign-in body in one chunk, then a trailer of one field.
std::string sign_in_with_trailer(const std::string& name, const std::string& value,
                                 const std::string& host = "127.0.0.1") {
  const std::string body = R"({"token":"not-a-member-token"})";
  return chunked_head("/api/auth/validate", host) + hex(body.size()) + "\r\n" + body + "\r\n0\r\n" + name + ": " + value +
         "\r\n\r\n";
}

int status_of(const std::string& answer) {
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

bool any_line_with(const std::vector<std::string>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// A raw client socket, for clients that leave mid-body or trickle it.
class RawSocket {
 public:
  explicit RawSocket(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect");
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawSocket() { close(); }
  void send(const std::string& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Whatever arrives within `seconds`, and whether the server closed.
  std::pair<std::string, bool> read_for(double seconds) {
    std::string received;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    timeval tick{0, 100'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < until) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n == 0) return {received, true};
      if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return {received, true};
    }
    return {received, false};
  }
  // What arrives until `marker` has, the server closes or `seconds` pass.
  std::string read_until(const std::string& marker, double seconds) {
    std::string received;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    timeval tick{0, 100'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    char buffer[4096];
    while (received.find(marker) == std::string::npos && std::chrono::steady_clock::now() < until) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n == 0) break;
      if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    }
    return received;
  }
  // What has arrived so far, without waiting.
  std::string read_available() {
    std::string received;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
    return received;
  }

 private:
  int fd_;
};

TEST(ServerEdge, TrailerFieldsAreBoundedAndTheServerGoesOn) {
  AppHarness harness;
  auto client = harness.client();
  // The trailer counts each field's name, value, ": " and CRLF.
  const std::size_t name_bytes = 6;  // "X-Tail"
  const std::size_t at_limit = MAX_REQUEST_TRAILER_BYTES - name_bytes - 4;
  struct Case {
    std::string name;
    std::size_t value_bytes;
    int status;
  };
  const Case cases[] = {
      {"X-Tail", 16, 200},
      {"X-Tail", at_limit, 200},
      {"X-Tail", at_limit + 1, 431},
      {"X-Tail", 65'533, 431},
      {"X-Tail", 65'534, 431},  // one past what the field store holds: it threw before
      {"X-Tail", 65'536, 431},
      {std::string(65'534, 'n'), 1, 431},  // a name past it
      {"X-Tail", 300'000, 431},            // past the connection's buffer: never collected whole
  };
  for (const Case& c : cases) {
    const std::string answer = client->raw_exchange(sign_in_with_trailer(c.name, std::string(c.value_bytes, 'v')),
                                                    "}", 10.0);
    EXPECT_EQ(status_of(answer), c.status) << c.name.size() << " / " << c.value_bytes << ": " << answer.substr(0, 200);
    if (c.status == 200) {
      EXPECT_NE(answer.find(R"({"valid":false})"), std::string::npos) << answer;
    }
    EXPECT_EQ(client->get("/api/system/health").status, 200) << c.value_bytes;
  }
  EXPECT_FALSE(any_line_with(harness.log_lines(), "Unhandled route failure"));
}

TEST(ServerEdge, MalformedChunkFramingAnswers400) {
  AppHarness harness;
  auto client = harness.client();
  const std::string body = R"({"token":"t"})";
  const std::string size = hex(body.size());
  // Each is the whole request: the framing that stalls must be refused at
  // once, not at the body's deadline.
  const std::string cases[] = {
      "zz\r\n" + body + "\r\n0\r\n\r\n",                       // a size that is no number
      "1ffffffffffffffff\r\n" + body + "\r\n0\r\n\r\n",        // past 64 bits
      "-d\r\n" + body + "\r\n0\r\n\r\n",                       // negative
      size + "\r\n" + body + "XX" + "0\r\n\r\n",                 // a chunk without its CRLF
      size + "\r\n" + body + "\r\n0\r\nno colon here\r\n\r\n",  // a trailer line that is no field
      size + "\n" + body + "\n0\n\n",                             // every line ended by a bare LF
      size + "\r\n" + body + "\r\n0\n\n",                         // the last chunk's line
      size + "\r\n" + body + "\r\n0\r\nX-T: 1\n\r\n",              // a trailer line
      "2;x=\"open\r\n{}\r\n0\r\n\r\n",                            // a quoted extension never closed
      size + "\r\n" + body + "\r\n0;x=\"open\r\n\r\n",            // the same on the last chunk
  };
  for (const std::string& framing : cases) {
    const std::string answer = client->raw_exchange(chunked_head("/api/auth/validate") + framing, "}", 5.0);
    EXPECT_EQ(status_of(answer), 400) << framing.substr(0, 40) << ": " << answer.substr(0, 200);
    EXPECT_NE(answer.find(R"({"detail":"Malformed request body"})"), std::string::npos) << answer;
  }
  // A body's length is unknown unless chunked is its one transfer coding:
  // Beast reads any other list as no body at all, and the chunks as the next request.
  const std::string chunks = size + "\r\n" + body + "\r\n0\r\n\r\n";
  const std::string codings[] = {"chunked, chunked", "chunked,chunked", "gzip, chunked", "chunked, gzip", "gzip",
                                 "identity", ""};
  for (const std::string& coding : codings) {
    const std::string answer = client->raw_exchange(
        "POST /api/auth/validate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: " + coding + "\r\n\r\n" + chunks,
        "}", 5.0);
    EXPECT_EQ(status_of(answer), 400) << coding << ": " << answer.substr(0, 200);
    EXPECT_EQ(answer.find("valid"), std::string::npos) << coding << ": " << answer;
  }
  // Each coding in a field of its own is the same list.
  EXPECT_EQ(status_of(client->raw_exchange("POST /api/auth/validate HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                           "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks,
                                           "}", 5.0)),
            400);
  // The coding's name is case-insensitive.
  for (const std::string coding : {"chunked", "Chunked", "CHUNKED"}) {
    const std::string answer = client->raw_exchange(
        "POST /api/auth/validate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: " + coding + "\r\n\r\n" + chunks,
        "}", 5.0);
    EXPECT_NE(answer.find(R"({"valid":false})"), std::string::npos) << coding << ": " << answer.substr(0, 200);
  }
  EXPECT_EQ(client->get("/api/system/health").status, 200);
  EXPECT_FALSE(any_line_with(harness.log_lines(), "Unhandled route failure"));
}

// The bound on each kind of connection held before any credential, as the
// server is made with it; small, so that a crowd is quick to make.
HarnessOptions with_early_bound(std::size_t bound) {
  HarnessOptions options;
  options.adjust = [bound](ApplicationParts& parts) { parts.early_connections = bound; };
  return options;
}

std::string whole_sign_in() {
  const std::string body = R"({"token":"not-a-member-token"})";
  return "POST /api/auth/validate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The same request start with "Expect: 100-continue" among its fields.
std::string expecting_continue(const std::string& start) {
  const std::size_t end = start.find("\r\n\r\n");
  return start.substr(0, end) + "\r\nExpect: 100-continue" + start.substr(end);
}

bool settled(AppHarness& harness) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (harness.app().server()->connections() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return harness.app().server()->connections() == 0;
}

TEST(ServerEdge, ClientsThatCloseMidBodyGetNoAnswerAndLeaveNoLine) {
  // More of them than the bound on early bodies: each gives its room back.
  constexpr std::size_t BOUND = 256;
  AppHarness harness(with_early_bound(BOUND));
  const std::size_t lines_before = harness.log_lines().size();
  for (std::size_t i = 0; i < BOUND + 44; ++i) {
    RawSocket socket(harness.port());
    if (i % 2 == 0) {
      socket.send(
          "POST /api/auth/validate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
          "Content-Length: 1000\r\n\r\n{\"token\":");
    } else {
      socket.send(chunked_head("/api/auth/validate") + "40\r\n{\"token\":");
    }
    socket.close();
  }
  // Every one of them has ended on the server's side.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (harness.app().server()->connections() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(harness.app().server()->connections(), 0u);
  EXPECT_EQ(harness.client()->get("/api/system/health").status, 200);
  const std::string signed_in = harness.client()->raw_exchange(whole_sign_in(), "}", 10.0);
  EXPECT_EQ(status_of(signed_in), 200) << signed_in.substr(0, 200);
  // Not one warning or error line for the clients gone (an unrelated
  // service's info line may come and go).
  const std::vector<std::string> lines = harness.log_lines();
  std::size_t faults = 0;
  for (std::size_t i = lines_before; i < lines.size(); ++i) {
    if (lines[i].find(" ERROR ") != std::string::npos || lines[i].find(" WARNING ") != std::string::npos) {
      ++faults;
      ADD_FAILURE() << lines[i];
    }
  }
  EXPECT_EQ(faults, 0u);
}

TEST(ServerEdge, EarlyBodyRoomIsHeldPerRequestNotPerConnection) {
  constexpr std::size_t BOUND = 16;
  AppHarness harness(with_early_bound(BOUND));
  auto client = harness.client();
  for (std::size_t i = 0; i <= BOUND * 2; ++i) {
    const ClientResponse answer = client->post_json("/api/auth/validate", Json{{"token", "not-a-member-token"}});
    ASSERT_EQ(answer.status, 200) << i << ": " << answer.body;
  }
  EXPECT_EQ(client->connections_opened(), 1);
}

// Each kind of connection anyone may hold before a credential, beyond a bound
// of its own: a body read before any token, a head that never ends, a
// WebSocket that never sends its first message. One past the bound is turned
// away at once (or, a head, once its short wait is over) while those within it
// are left alone, health still answers, and once the crowd leaves there is
// room again.
TEST(ServerEdge, EachKindOfEarlyConnectionHasABoundAndRoomComesBack) {
  constexpr std::size_t BOUND = 8;
  enum class TurnedAway { busy, closed };
  struct Case {
    const char* kind;
    EarlyKind early;
    TurnedAway turned_away;
    // What a held one receives once it has its place; empty: a head, which
    // takes its place as its connection starts and receives nothing.
    const char* placed;
  };
  const Case cases[] = {
      {"sign-in body", EarlyKind::sign_in_body, TurnedAway::busy, "HTTP/1.1 100 Continue\r\n\r\n"},
      {"head", EarlyKind::head, TurnedAway::closed, ""},
      {"silent socket", EarlyKind::silent_socket, TurnedAway::busy, "HTTP/1.1 101 "},
  };
  const double crowded_wait = std::chrono::duration<double>(CROWDED_HEAD_WAIT).count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    AppHarness harness(with_early_bound(BOUND));
    const std::string bytes = early_request_start(c.early, "127.0.0.1:" + std::to_string(harness.port()));
    // A held body asks for the interim answer, which comes once its place is taken.
    const std::string held_bytes = c.early == EarlyKind::sign_in_body ? expecting_continue(bytes) : bytes;
    std::vector<std::unique_ptr<RawSocket>> held;
    for (std::size_t i = 0; i < BOUND; ++i) {
      held.push_back(std::make_unique<RawSocket>(harness.port()));
      held.back()->send(held_bytes);
    }
    // Every held one has its place before the next one comes. A connection's
    // head place is taken on the loop in the same turn that counts it.
    const std::string placed = c.placed;
    if (placed.empty()) {
      ASSERT_TRUE(eventually([&] { return harness.app().server()->connections() == BOUND; }, 10.0));
    }
    for (std::size_t i = 0; i < held.size() && !placed.empty(); ++i) {
      const std::string seen = held[i]->read_until(placed, 10);
      ASSERT_NE(seen.find(placed), std::string::npos) << i << ": " << seen;
    }
    RawSocket past(harness.port());
    past.send(bytes);
    const auto [answer, closed] = past.read_for(crowded_wait + 3);
    EXPECT_TRUE(closed);
    if (c.turned_away == TurnedAway::busy) {
      EXPECT_EQ(status_of(answer), 503) << answer;
      EXPECT_NE(answer.find("\r\nRetry-After: 1\r\n"), std::string::npos) << answer;
      EXPECT_NE(answer.find(EARLY_BODIES_BUSY_DETAIL), std::string::npos) << answer;
    } else {
      EXPECT_EQ(answer, "");
    }
    // A whole request is served meanwhile: the probe, and a head that comes
    // whole while the heads' bound is taken.
    EXPECT_EQ(harness.client()->get("/api/system/health").status, 200);
    for (std::size_t i = 0; i < held.size(); ++i) {
      const auto [seen, ended] = held[i]->read_for(0.05);
      EXPECT_FALSE(ended) << i;
      EXPECT_EQ(seen.find("HTTP/1.1 503"), std::string::npos) << i << ": " << seen;
    }
    held.clear();
    ASSERT_TRUE(settled(harness));
    // Room again: a new one is held, not turned away.
    RawSocket again(harness.port());
    again.send(bytes);
    const auto [later, ended] = again.read_for(crowded_wait + 0.5);
    EXPECT_FALSE(ended) << later;
    EXPECT_EQ(later.find("HTTP/1.1 503"), std::string::npos) << later;
  }
}

// Only heads still arriving hold the places of heads. Past the bound a head is
// crowded, and at most a quarter of the bound wait so: a new one closes the
// oldest. A request whose head is read (its answer streaming, its body being
// read) has given its place back, so new heads wait as any would. Each case
// holds BOUND connections, then starts BOUND more heads and ends them newest
// first: an answer shows that one, and every head started before it, had taken
// its place; a head closed unanswered was crowded out.
TEST(ServerEdge, OnlyHeadsStillArrivingHoldThePlacesOfHeads) {
  constexpr std::size_t BOUND = 8;
  const std::string head_start = early_request_start(EarlyKind::head, "127.0.0.1");
  struct Case {
    const char* held;
    std::string start;     // what each held connection sends
    std::string under_way;  // what it receives once its head is read; empty: its head never ends
    std::size_t answered;  // of the new heads, the newest this many are answered
  };
  const Case cases[] = {
      {"slow heads", head_start, "", BOUND / CROWDED_HEAD_SHARE},
      {"streamed answers", "GET /plain/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "progress", BOUND},
      {"sign-in bodies",
       "POST /api/auth/validate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: 100\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 100 Continue", BOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held);
    AppHarness harness(with_early_bound(BOUND));
    std::vector<std::unique_ptr<RawSocket>> held;
    for (std::size_t i = 0; i < BOUND; ++i) {
      held.push_back(std::make_unique<RawSocket>(harness.port()));
      held.back()->send(c.start);
    }
    for (std::size_t i = 0; i < held.size() && !c.under_way.empty(); ++i) {
      const std::string seen = held[i]->read_until(c.under_way, 10);
      ASSERT_NE(seen.find(c.under_way), std::string::npos) << i << ": " << seen;
    }
    std::vector<std::unique_ptr<RawSocket>> heads;
    for (std::size_t i = 0; i < BOUND; ++i) {
      heads.push_back(std::make_unique<RawSocket>(harness.port()));
      heads.back()->send(head_start);
    }
    for (std::size_t i = BOUND; i-- > 0;) {
      heads[i]->send("Connection: close\r\n\r\n");
      const auto [answer, closed] = heads[i]->read_for(10);
      EXPECT_TRUE(closed) << i;
      if (i >= BOUND - c.answered) {
        EXPECT_EQ(status_of(answer), 200) << i << ": " << answer.substr(0, 200);
      } else {
        EXPECT_EQ(answer, "") << i;
      }
    }
    harness.release_stream = true;
  }
}

// A route that answers each message, so that a socket stays open after its first.
void add_echo_socket(Router& router, Application&) {
  router.add_websocket("/test/echo-socket", [](Request&, WebSocket& socket) -> boost::asio::awaitable<void> {
    co_await socket.accept();
    while (const std::optional<std::string> message = co_await socket.receive()) {
      co_await socket.send_text("echo " + *message);
    }
  });
}

// A WebSocket holds its place until its first message, where its route reads
// the credential: once BOUND sockets have each been answered a message, as many
// silent ones are let on again, and only the one past them is turned away.
TEST(ServerEdge, AWebSocketGivesItsPlaceBackAtItsFirstMessage) {
  constexpr std::size_t BOUND = 8;
  HarnessOptions options;
  options.adjust = [bound = BOUND](ApplicationParts& parts) {
    parts.early_connections = bound;
    parts.routes[RouteGroup::Live] = {add_echo_socket};
  };
  AppHarness harness(options);
  const std::string upgrade =
      "GET /test/echo-socket HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  std::vector<std::unique_ptr<RawSocket>> sockets;
  const auto open = [&] {
    sockets.push_back(std::make_unique<RawSocket>(harness.port()));
    sockets.back()->send(upgrade);
    return sockets.back()->read_until("\r\n\r\n", 10);
  };
  // A client's text frame must be masked; a mask of zeros leaves the text as it is.
  const std::string first_message = std::string("\x81\x82\0\0\0\0", 6) + "hi";
  for (std::size_t i = 0; i < BOUND; ++i) {
    const std::string answer = open();
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 101")) << i << ": " << answer;
    sockets.back()->send(first_message);
    const std::string echo = sockets.back()->read_until("echo hi", 10);
    ASSERT_NE(echo.find("echo hi"), std::string::npos) << i << ": " << echo;
  }
  for (std::size_t i = 0; i < BOUND; ++i) {
    const std::string answer = open();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 101")) << i << ": " << answer;
  }
  const std::string past = open();
  EXPECT_EQ(status_of(past), 503) << past;
}

// A WebSocket whose peer sends nothing, not even the answer to the close
// frame its silence earned: its socket is closed a few seconds after that
// frame, not after the suggested handshake time of half a minute.
TEST(ServerEdge, ASilentSocketIsClosedSoonAfterItsCloseFrame) {
  AppHarness harness;
  const std::string host = "127.0.0.1:" + std::to_string(harness.port());
  RawSocket silent(harness.port());
  silent.send(early_request_start(EarlyKind::silent_socket, host));
  const double first_wait = std::chrono::duration<double>(FIRST_MESSAGE_WAIT).count();
  // Generous beside a few seconds, and far short of the half minute.
  constexpr double AFTER_THE_CLOSE_FRAME = 12;
  const auto started = std::chrono::steady_clock::now();
  const auto [seen, closed] = silent.read_for(first_wait + AFTER_THE_CLOSE_FRAME);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
            first_wait + AFTER_THE_CLOSE_FRAME);
  EXPECT_TRUE(seen.starts_with("HTTP/1.1 101")) << seen.substr(0, 200);
  // The server's close frame (opcode 8, final) came before the end.
  EXPECT_NE(seen.find('\x88'), std::string::npos);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(settled(harness));
}

TEST(ServerEdge, ATricklingTokenFreeBodyIsCutAtItsDeadline) {
  AppHarness harness;
  RawSocket slow(harness.port());
  slow.send(
      "POST /api/auth/validate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 100\r\n\r\n{");
  const auto started = std::chrono::steady_clock::now();
  // One byte a second: each gap is far inside the gap limit, the whole far past the deadline.
  std::string answer;
  bool closed = false;
  const double deadline_seconds = std::chrono::duration<double>(TOKEN_FREE_BODY_DEADLINE).count();
  while (!closed && std::chrono::steady_clock::now() - started < std::chrono::duration<double>(deadline_seconds + 8)) {
    slow.send(" ");
    auto [piece, ended] = slow.read_for(1.0);
    answer += piece;
    closed = ended;
    if (!answer.empty()) break;
    EXPECT_EQ(harness.client()->get("/api/system/health").status, 200);
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(status_of(answer), 408) << answer;
  EXPECT_GE(took, deadline_seconds - 1);
  EXPECT_LT(took, deadline_seconds + 5);
  EXPECT_EQ(harness.client()->get("/api/system/health").status, 200);
}

TEST(ServerEdge, TheDeadlineOfABodyFollowsItsRoute) {
  // The reads without the owner's token get the short deadline, every other body the long one.
  const auto deadline_of = [](std::string path) { return request_body_deadline(RequestHead{"POST", path, path}); };
  for (const std::string_view path : TOKEN_FREE_PATHS) EXPECT_EQ(deadline_of(std::string(path)), TOKEN_FREE_BODY_DEADLINE);
  EXPECT_EQ(deadline_of("/api/system/update-gate"), TOKEN_FREE_BODY_DEADLINE);
  EXPECT_EQ(deadline_of("/api/agent/v1/tools/" + std::string(32, 'a')), TOKEN_FREE_BODY_DEADLINE);
  EXPECT_EQ(deadline_of("/api/agent/v1/sessions"), BODY_DEADLINE);
  EXPECT_EQ(deadline_of("/api/data/upload"), BODY_DEADLINE);
  EXPECT_EQ(deadline_of("/api/auth/validate/more"), BODY_DEADLINE);
}

// The agent tools route with its real action service: the capability is its
// only credential, so a call is refused before its body, and its body has
// the short deadline, shortened here so that a cut is seen within the test.
constexpr std::chrono::milliseconds SHORT_TEST_DEADLINE{1500};

class AgentToolsEdge : public ::testing::Test {
 protected:
  void SetUp() override {
    HarnessOptions options;
    options.adjust = [](ApplicationParts& parts) {
      parts.agent_enabled = true;
      parts.agent_api = agent_api_factory([](Application&, AgentOptions& agent) { agent.discovery = nullptr; });
      parts.token_free_body_deadline = SHORT_TEST_DEADLINE;
    };
    harness = std::make_unique<AppHarness>(options);
    ASSERT_TRUE(harness->serving());
    const ClientResponse opened = harness->client()->post_json("/api/agent/v1/sessions", Json{{"workspace", "edge"}},
                                                               bearer(std::string(MEMBER_TOKEN)));
    ASSERT_EQ(opened.status, 200) << opened.body;
    session = opened.json()["sessionId"];
    capability = opened.json()["capability"];
  }

  // The head of a tools call that declares the largest body the route takes.
  static std::string call_head(const std::string& sid, const std::optional<std::string>& proof) {
    std::string head = "POST /api/agent/v1/tools/" + sid + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (proof) head += "X-Vexlo-Agent-Capability: " + *proof + "\r\n";
    return head + "Content-Type: application/json\r\nContent-Length: " + std::to_string(LOCAL_COMMAND_MAX_BYTES) +
           "\r\n\r\n";
  }

  double short_seconds() const { return std::chrono::duration<double>(SHORT_TEST_DEADLINE).count(); }

  std::unique_ptr<AppHarness> harness;
  std::string session;
  std::string capability;
};

TEST_F(AgentToolsEdge, ACallWithoutItsCapabilityIsRefusedBeforeItsBody) {
  struct Case {
    std::string sid;
    std::optional<std::string> proof;
    std::string answer;
  };
  const Case cases[] = {
      {std::string(32, 'a'), capability, R"({"detail":"Session expired or unavailable","code":"session_unavailable"})"},
      {session, std::nullopt, R"({"detail":"Session access denied","code":null})"},
      {session, "not-the-capability", R"({"detail":"Session access denied","code":null})"},
  };
  for (const Case& c : cases) {
    RawSocket client(harness->port());
    client.send(call_head(c.sid, c.proof) + "{\"name\":");
    // Well inside the body's deadline: the answer cannot have waited for it.
    const auto [answer, closed] = client.read_for(short_seconds() / 2);
    EXPECT_EQ(status_of(answer), 409) << c.sid << ": " << answer;
    EXPECT_NE(answer.find(c.answer), std::string::npos) << answer;
  }
}

TEST_F(AgentToolsEdge, ATricklingCallBodyIsCutAtTheShortDeadline) {
  RawSocket slow(harness->port());
  slow.send(call_head(session, capability) + "{");
  const auto started = std::chrono::steady_clock::now();
  std::string answer;
  while (answer.empty() && std::chrono::steady_clock::now() - started < std::chrono::duration<double>(short_seconds() + 5)) {
    slow.send(" ");
    answer += slow.read_for(0.1).first;
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(status_of(answer), 408) << answer;
  EXPECT_GE(took, short_seconds() - 0.5);
  EXPECT_LT(took, short_seconds() + 3);
}

TEST_F(AgentToolsEdge, TwoHundredSlowCallsDoNotHoldTheServer) {
  // Without a session, without a capability, and with one whose body stops:
  // each is answered, and its connection ended, within the short deadline and
  // the linger after it.
  constexpr int CLIENTS = 200;
  std::vector<std::unique_ptr<RawSocket>> clients;
  for (int i = 0; i < CLIENTS; ++i) {
    clients.push_back(std::make_unique<RawSocket>(harness->port()));
    const std::string sid = i % 3 == 0 ? std::string(32, 'b') : session;
    const std::optional<std::string> proof = i % 3 == 1 ? std::nullopt : std::optional<std::string>(capability);
    clients.back()->send(call_head(sid, proof) + "{\"name\":");
  }
  EXPECT_EQ(harness->client()->get("/api/system/health").status, 200);
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(short_seconds() + 6);
  for (int i = 0; i < CLIENTS; ++i) {
    const double left = std::chrono::duration<double>(until - std::chrono::steady_clock::now()).count();
    const auto [answer, closed] = clients[static_cast<std::size_t>(i)]->read_for(std::max(left, 0.0));
    EXPECT_EQ(status_of(answer), i % 3 == 2 ? 408 : 409) << i << ": " << answer.substr(0, 200);
    EXPECT_TRUE(closed) << i;
  }
  const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (harness->app().server()->connections() > 0 && std::chrono::steady_clock::now() < settled) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(harness->app().server()->connections(), 0u);
  EXPECT_EQ(harness->client()->get("/api/system/health").status, 200);
}

TEST(ServerLoop, AFailureOutOfAHandlerIsLoggedAndTheLoopGoesOn) {
  boost::asio::io_context loop;
  std::vector<std::string> lines;
  bool later_ran = false;
  boost::asio::post(loop, [] { throw std::length_error("field value too large"); });
  boost::asio::post(loop, [&] { later_ran = true; });
  run_server_loop(loop, [&](const std::string& line) { lines.push_back(line); });
  EXPECT_TRUE(later_ran);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("field value too large"), std::string::npos) << lines[0];
}

// A stopping server whose connections have all ended leaves nothing on its
// loop: the process that runs the loop to its end exits then, not when the
// grace for requests in flight runs out. The loop is polled on this thread, so
// what is left on it shows without any clock.
TEST(ServerLoop, AStoppedServerLeavesNoWorkOnItsLoop) {
  boost::asio::io_context loop;
  HttpServer server(loop.get_executor(), [](Request&) -> boost::asio::awaitable<Response> {
    co_return json_response(Json{{"ok", true}});
  });
  const std::uint16_t port = server.listen("127.0.0.1", 0);
  bool served = false;
  boost::asio::co_spawn(loop, server.run(), [&](std::exception_ptr) { served = true; });
  const auto poll_until = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 5000 && !done(); ++i) {
      loop.poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  };
  // The client keeps its connection open, idle, after its answer.
  RawSocket client(port);
  client.send("GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string answer;
  ASSERT_TRUE(poll_until([&] {
    answer += client.read_available();
    return answer.find("{\"ok\":true}") != std::string::npos;
  })) << answer;
  ASSERT_EQ(server.connections(), 1u);
  server.stop();
  ASSERT_TRUE(poll_until([&] { return served; }));
  EXPECT_EQ(server.connections(), 0u);
  loop.poll();
  EXPECT_TRUE(loop.stopped());
}

// The same reading without a socket, as the fuzz target drives it: pipelined
// requests, pieces of any size, the same refusals.
TEST(RequestReader, ReadsAsTheServerDoes) {
  const std::string two = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n" + chunked_head("/b") + "3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n";
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    const RequestReading reading = read_requests(two, piece);
    ASSERT_EQ(reading.requests.size(), 2u) << piece;
    EXPECT_FALSE(reading.refusal);
    EXPECT_EQ(reading.requests[0].target, "/a");
    EXPECT_EQ(reading.requests[1].body, "abc");
    EXPECT_EQ(reading.requests[1].trailer_fields, 1u);
  }
  EXPECT_EQ(read_requests(chunked_head("/b") + "zz\r\n", 64).refusal, 400);
  EXPECT_EQ(read_requests(sign_in_with_trailer("X-Tail", std::string(65'534, 'v')), 4096).refusal, 431);
  EXPECT_EQ(read_requests("GET / HTTP/1.1\r\nX: " + std::string(70'000, 'h') + "\r\n\r\n", 4096).refusal, 431);
  // Under limits wide enough to let them through, a field's name or value past
  // what Beast's field store holds is refused, in the header and the trailer
  // alike, rather than thrown out of the read.
  constexpr std::size_t WIDE = 1 << 20;
  constexpr std::size_t STORE_HOLDS = 65'533;
  struct FieldCase {
    std::string name;
    std::size_t value_bytes;
    bool trailer;
    std::optional<int> refusal;
  };
  const FieldCase fields[] = {
      {"X", STORE_HOLDS, false, std::nullopt},
      {"X", STORE_HOLDS + 1, false, 431},
      {std::string(STORE_HOLDS + 1, 'n'), 1, false, 431},
      {"X", STORE_HOLDS, true, std::nullopt},
      {"X", STORE_HOLDS + 1, true, 431},
      {std::string(STORE_HOLDS + 1, 'n'), 1, true, 431},
  };
  for (const FieldCase& f : fields) {
    const std::string field = f.name + ": " + std::string(f.value_bytes, 'v') + "\r\n";
    const std::string bytes = f.trailer ? chunked_head("/b") + "3\r\nabc\r\n0\r\n" + field + "\r\n"
                                        : "GET / HTTP/1.1\r\nHost: x\r\n" + field + "\r\n";
    const RequestReading reading = read_requests(bytes, 4096, WIDE, WIDE);
    EXPECT_EQ(reading.refusal, f.refusal) << f.name.size() << " / " << f.value_bytes << " trailer " << f.trailer;
    EXPECT_EQ(reading.requests.size(), f.refusal ? 0u : 1u);
  }
  // Framing that would only stall is refused alike whether it arrives at once
  // or a byte at a time; a bare LF in a quoted extension too, which Beast
  // itself takes when the line arrives whole.
  for (const std::string framing : {"3\nabc\n0\n\n", "3;x=\"open\r\nabc\r\n0\r\n\r\n", "3;x=\"a\nb\"\r\nabc\r\n0\r\n\r\n",
                                    "3\r\nabc\r\n0;x=\"a\nb\"\r\n\r\n", "3\r\nabc\r\n0;x=\"open\r\n\r\n",
                                    "3\r\nabc\r\n0;x=\"open\r\nX-T: 1\r\n\r\n"}) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{4096}}) {
      EXPECT_EQ(read_requests(chunked_head("/b") + framing, piece).refusal, 400) << framing << " in pieces of " << piece;
    }
  }
  // A long chunk line and a long trailer line, whole or a byte at a time, are
  // read alike, and so is a bare LF at the end of a long line.
  const std::string long_line = "3;x=" + std::string(20'000, 'e');
  const std::string long_trailer = "0\r\nX-T: " + std::string(8'000, 'v');  // under the trailer limit
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65'536}}) {
    const RequestReading reading =
        read_requests(chunked_head("/b") + long_line + "\r\nabc\r\n" + long_trailer + "\r\n\r\n", piece);
    ASSERT_EQ(reading.requests.size(), 1u) << piece << " refusal " << reading.refusal.value_or(0);
    EXPECT_EQ(reading.requests[0].body, "abc");
    EXPECT_EQ(read_requests(chunked_head("/b") + long_line + "\nabc\r\n0\r\n\r\n", piece).refusal, 400) << piece;
    EXPECT_EQ(read_requests(chunked_head("/b") + "3\r\nabc\r\n" + long_trailer + "\n\r\n", piece).refusal, 400) << piece;
  }
  // Ending inside a body is a client gone, not a refusal.
  const RequestReading cut = read_requests(chunked_head("/b") + "10\r\nabc", 64);
  EXPECT_TRUE(cut.requests.empty());
  EXPECT_FALSE(cut.refusal);
}

#ifdef VEXLO_EXECUTABLE
// The executable itself: the trailer that ended the process before.
TEST(ServerEdgeEndToEnd, AnOversizedTrailerLeavesTheHeadlessServerServing) {
  TempDir scratch;
  HeadlessServer server(scratch.path() / "profile", scratch.path() / "server.out");
  const std::optional<int> port = server.port();
  ASSERT_TRUE(port.has_value()) << server.output();
  TestClient client(static_cast<std::uint16_t>(*port));
  const std::string answer =
      client.raw_exchange(sign_in_with_trailer("X-Tail", std::string(65'534, 'v'), "127.0.0.1:" + std::to_string(*port)),
                          "}", 10.0);
  EXPECT_EQ(status_of(answer), 431) << answer.substr(0, 200) << "\n" << server.output();
  EXPECT_EQ(client.get("/api/system/health").status, 200) << server.output();
  EXPECT_TRUE(server.stop()) << server.output();
}

// With the agent feature on, the exact local origin covers every path:
// WebSocket upgrades, which no layer sees, too.
TEST(ServerEdgeEndToEnd, TheLiveSocketUpgradeIsUnderTheExactLocalOrigin) {
  TempDir scratch;
  fs::create_directories(scratch.path() / "home");
  HeadlessServer server(scratch.path() / "profile", scratch.path() / "server.out",
                        {{"HOME", (scratch.path() / "home").string()}, {"VEXLO_AGENT_ENABLED", "1"}});
  const std::optional<int> port = server.port();
  ASSERT_TRUE(port.has_value()) << server.output();
  const std::string local = "127.0.0.1:" + std::to_string(*port);
  const auto upgrade = [&](const std::string& host, const std::string& origin, const std::string& until) {
    TestClient client(static_cast<std::uint16_t>(*port));
    return client.raw_exchange(live_socket_upgrade(host, origin), until, 10.0);
  };
  const std::pair<std::string, std::string> refused[] = {
      {"localhost:" + std::to_string(*port), "http://localhost:" + std::to_string(*port)},
      {"127.0.0.1:1", "http://127.0.0.1:1"},
      {local, "http://localhost:" + std::to_string(*port)},
  };
  for (const auto& [host, origin] : refused) {
    const std::string answer = upgrade(host, origin, "required\"}");
    EXPECT_EQ(status_of(answer), 403) << host << ": " << answer;
    EXPECT_NE(answer.find("Local desktop origin required"), std::string::npos) << answer;
  }
  // The exact origin reaches the route, which accepts the upgrade.
  EXPECT_EQ(status_of(upgrade(local, "http://" + local, "\r\n\r\n")), 101);
  EXPECT_TRUE(server.stop()) << server.output();
}
#endif

}  // namespace
}  // namespace vexlo::http::testing
