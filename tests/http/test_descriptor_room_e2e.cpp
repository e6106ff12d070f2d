// Descriptors under a crowd that holds connections without any credential, as
// the served workbench meets it: `vexlo --headless` with a soft descriptor
// limit of the common 1,024, and 2,000 clients that each stop early: sign-in
// bodies after their first byte, heads before their blank line, WebSockets
// before their first message. Those past the server's bound are turned away,
// and health and an authenticated request are answered meanwhile.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../bench/process_status.h"
#include "app_fixture.h"
#include "early_requests.h"
#include "headless_server.h"
#include "http/server.h"

namespace vexlo::http::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* CROWDED_OWNER_TOKEN = "owner-token-for-the-crowded-server-0123";
constexpr rlim_t CROWDED_SERVER_DESCRIPTORS = 1024;
constexpr std::size_t CROWD_CLIENTS = 2000;

// The process's soft descriptor limit for as long as it lives, then the old one.
class ScopedSoftDescriptorLimit {
 public:
  explicit ScopedSoftDescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const rlimit changed{soft, saved_.rlim_max};
    ok_ = ::setrlimit(RLIMIT_NOFILE, &changed) == 0;
  }
  ~ScopedSoftDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }
  rlim_t hard() const { return saved_.rlim_max; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

TEST(DescriptorRoom, TheBoundOnEarlyBodiesLeavesMostDescriptorsToTheRest) {
  EXPECT_EQ(early_connection_bound(1024), 256u);
  EXPECT_EQ(early_connection_bound(20), MIN_EARLY_CONNECTIONS);
  EXPECT_EQ(early_connection_bound(std::uint64_t{1} << 20), MAX_EARLY_CONNECTIONS);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  if (now.rlim_max < 64) GTEST_SKIP() << "a hard limit of " << now.rlim_max;
  ScopedSoftDescriptorLimit lowered(32);
  ASSERT_TRUE(lowered.ok());
  EXPECT_EQ(raise_descriptor_limit(), now.rlim_max == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max()
                                                                     : std::uint64_t{now.rlim_max});
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, now.rlim_max);
}

// A client that sends a request's start, then only waits.
class StalledClient {
 public:
  StalledClient(std::uint16_t port, const std::string& bytes) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // A server out of descriptors leaves connections in its backlog; one full
    // would make connect wait for minutes.
    const timeval limit{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (connected_) (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  ~StalledClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  StalledClient(const StalledClient&) = delete;
  StalledClient& operator=(const StalledClient&) = delete;
  bool connected() const { return connected_; }
  // Turned away by the server: answered 503, or (a head) closed unanswered.
  bool turned_away() {
    read_available();
    return answer_.starts_with("HTTP/1.1 503") || (closed_ && answer_.empty());
  }
  const std::string& answer() {
    read_available();
    return answer_;
  }
  bool closed() {
    read_available();
    return closed_;
  }

 private:
  void read_available() {
    char buffer[1024];
    ssize_t n = 0;
    while ((n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) answer_.append(buffer, static_cast<std::size_t>(n));
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed_ = true;
  }

  int fd_;
  bool connected_ = false;
  bool closed_ = false;
  std::string answer_;
};

// The limits line of every process serving on the data root.
std::vector<std::pair<std::string, std::string>> open_files_limits(pid_t pid) {
  std::vector<std::pair<std::string, std::string>> found;
  for (const pid_t member : process_tree(pid)) {
    std::istringstream limits(read_text("/proc/" + std::to_string(member) + "/limits"));
    for (std::string line; std::getline(limits, line);) {
      if (!line.starts_with("Max open files")) continue;
      std::istringstream words(line.substr(std::string_view("Max open files").size()));
      std::string soft, hard;
      words >> soft >> hard;
      found.emplace_back(soft, hard);
    }
  }
  return found;
}

// The resident memory of every process serving on the data root, in MB.
double resident_mb(pid_t pid) {
  double total = 0;
  for (const pid_t member : process_tree(pid)) total += bench::status_mb(member, "VmRSS");
  return total;
}

// The server's ends of the connections on `port`, by the kernel's socket
// tables: those open, and of them those whose bytes the server has read.
struct ServerEnds {
  std::size_t open = 0;  // established or closed by the peer only
  std::size_t read = 0;  // established with nothing left to read
};

ServerEnds server_ends(std::uint16_t port) {
  ServerEnds ends;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream rows(read_text(table));
    std::string line;
    std::getline(rows, line);  // the titles
    while (std::getline(rows, line)) {
      std::istringstream words(line);
      std::string slot, local, remote, state, queues;
      words >> slot >> local >> remote >> state >> queues;
      const std::size_t colon = local.rfind(':');
      if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
      if (state == "01") {
        ++ends.open;
        const std::size_t split = queues.find(':');
        if (split != std::string::npos && std::stoul(queues.substr(split + 1), nullptr, 16) == 0) ++ends.read;
      } else if (state == "08") {
        ++ends.open;
      }
    }
  }
  return ends;
}

// Whether `done` holds within `seconds`, asked every few milliseconds.
template <typename Done>
bool within(double seconds, Done done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

#ifdef VEXLO_EXECUTABLE
// The served workbench under each crowd, with descriptor limits as a user's
// machine commonly has them: both at 1,024, or a soft 1,024 under a higher
// hard limit, which the server raises to at start.
struct CrowdCase {
  const char* name;
  EarlyKind flood;
  rlim_t hard;  // the soft limit is CROWDED_SERVER_DESCRIPTORS
};

class CrowdedServer : public ::testing::TestWithParam<CrowdCase> {};

TEST_P(CrowdedServer, HealthAndAnAuthenticatedRequestAnswerWhileTheCrowdIsHeldOff) {
  const CrowdCase& c = GetParam();
  // This process holds every client's socket.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < std::max<rlim_t>(CROWD_CLIENTS + 200, c.hard)) GTEST_SKIP() << "a hard limit of " << own.rlim_max;
  ScopedSoftDescriptorLimit room(own.rlim_max);
  ASSERT_TRUE(room.ok());

  TempDir scratch;
  const fs::path root = scratch.path() / "profile";
  testing::link_profile(root, CROWDED_OWNER_TOKEN);
  const std::string limits = "ulimit -S -n " + std::to_string(CROWDED_SERVER_DESCRIPTORS) + " && ulimit -H -n " +
                             std::to_string(c.hard);
  HeadlessServer server({"/bin/sh", "-c", limits + " && exec \"$0\" \"$@\"", VEXLO_EXECUTABLE, "--headless",
                         "--data-root", root.string()},
                        scratch.path() / "server.out", {});
  const std::optional<int> port = server.port();
  ASSERT_TRUE(port.has_value()) << server.output();
  // The server child raised its soft limit to the hard one; the launcher
  // above it kept what it was given.
  const auto seen = open_files_limits(server.pid());
  const std::string hard = std::to_string(c.hard);
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const auto& limit) { return limit == std::pair(hard, hard); }))
      << seen.size() << " processes, the first soft " << (seen.empty() ? "?" : seen.front().first);
  const std::string host = "127.0.0.1:" + std::to_string(*port);
  const std::string bytes = early_request_start(c.flood, host);

  const std::size_t bound = early_connection_bound(c.hard);
  // Past the bound of heads, the newest crowded ones are still waiting.
  const std::size_t waiting = c.flood == EarlyKind::head ? bound / CROWDED_HEAD_SHARE : 0;
  const double memory_before = resident_mb(server.pid());
  std::vector<std::unique_ptr<StalledClient>> clients;
  const auto turned_away = [&] {
    std::size_t count = 0;
    for (const auto& client : clients) count += client->turned_away() ? 1 : 0;
    return count;
  };
  // Paced to the server's answers: the supervisor's socket keeps a backlog of
  // 128, and a client that outran it would wait a second for each drop.
  const auto caught_up = [&](std::size_t slack, double seconds) {
    const std::size_t due = clients.size() > bound + slack ? clients.size() - bound - slack : 0;
    return within(seconds, [&] { return turned_away() >= due; });
  };
  double memory_held = 0;
  while (clients.size() < CROWD_CLIENTS) {
    clients.push_back(std::make_unique<StalledClient>(static_cast<std::uint16_t>(*port), bytes));
    if (!clients.back()->connected()) {
      ADD_FAILURE() << "client " << clients.size() << " found no room in the backlog";
      break;
    }
    if (clients.size() % 50 == 0) caught_up(waiting + 50, 0.5);
    if (clients.size() == bound && c.flood == EarlyKind::sign_in_body) {
      // Measured once the server has read every held body's start.
      EXPECT_TRUE(within(30.0, [&] { return server_ends(static_cast<std::uint16_t>(*port)).read >= bound; }))
          << server_ends(static_cast<std::uint16_t>(*port)).read << " of " << bound << " read";
      memory_held = resident_mb(server.pid());
    }
  }
  if (c.flood == EarlyKind::sign_in_body) {
    // Each held body costs little: it is read a little at a time (a read of
    // a big upload's size would take twice that size for each).
    const double per_body_kib = (memory_held - memory_before) * 1024.0 / static_cast<double>(bound);
    EXPECT_LT(per_body_kib, 96.0) << memory_before << " MB before, " << memory_held << " MB with " << bound
                                  << " bodies held";
    RecordProperty("held_body_kib", std::to_string(per_body_kib));
  }
  const auto probe = [&](const std::string& what, const std::string& request) {
    TestClient client(static_cast<std::uint16_t>(*port));
    const auto started = std::chrono::steady_clock::now();
    std::string answer;
    try {
      answer = client.raw_exchange(request, "}", 5.0);
    } catch (const std::exception& error) {
      answer = error.what();  // no room left even to connect
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << what << ": " << answer.substr(0, 200);
    RecordProperty(what + "_seconds", std::to_string(seconds));
  };
  probe("health", "GET /api/system/health HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  probe("jobs", "GET /api/jobs HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + CROWDED_OWNER_TOKEN +
                    "\r\nConnection: close\r\n\r\n");

  // Every client past the bound was turned away; those within it wait.
  EXPECT_TRUE(caught_up(0, 5.0)) << turned_away() << " of " << clients.size();
  if (c.flood == EarlyKind::sign_in_body) {
    EXPECT_EQ(turned_away(), CROWD_CLIENTS - bound);
  }
  if (c.flood == EarlyKind::silent_socket) {
    // Every socket was answered, accepted or refused (those accepted first
    // may have been closed since, for want of a first message).
    for (const auto& client : clients) {
      EXPECT_TRUE(client->answer().starts_with("HTTP/1.1 101") || client->turned_away()) << client->answer();
    }
  }
  clients.clear();
  // Room again once the server has closed its ends: a new one is held, not
  // turned away.
  EXPECT_TRUE(within(30.0, [&] { return server_ends(static_cast<std::uint16_t>(*port)).open == 0; }))
      << server_ends(static_cast<std::uint16_t>(*port)).open << " still open";
  {
    StalledClient again(static_cast<std::uint16_t>(*port), bytes);
    std::this_thread::sleep_for(std::chrono::duration<double>(CROWDED_HEAD_WAIT) + std::chrono::milliseconds(500));
    EXPECT_FALSE(again.turned_away()) << again.answer();
  }
  // Gone before the stop: a client still held would cost the stop its whole
  // 5 s grace, most of the 6 s it is given.
  EXPECT_TRUE(server.stop()) << server.output().substr(0, 2000);
}

INSTANTIATE_TEST_SUITE_P(
    DescriptorRoomEndToEnd, CrowdedServer,
    ::testing::Values(CrowdCase{"slow_sign_ins", EarlyKind::sign_in_body, CROWDED_SERVER_DESCRIPTORS},
                      CrowdCase{"slow_heads", EarlyKind::head, CROWDED_SERVER_DESCRIPTORS},
                      CrowdCase{"silent_sockets", EarlyKind::silent_socket, CROWDED_SERVER_DESCRIPTORS},
                      CrowdCase{"slow_sign_ins_under_a_higher_hard_limit", EarlyKind::sign_in_body, 4096}),
    [](const ::testing::TestParamInfo<CrowdCase>& info) { return std::string(info.param.name); });
#endif

}  // namespace
}  // namespace vexlo::http::testing
