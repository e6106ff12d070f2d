// Descriptors under a crowd of slow token-free bodies, as the served workbench
// meets it: `vexlo --headless` with both descriptor limits at the common 1,024
// (so that its own raise finds nothing above), and 2,000 sign-in bodies that
// stop after their first byte. The bodies past the server's bound are answered
// 503 at once, and health and an authenticated request answer within a second.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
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

// A client that sends a request's head and the first byte of its body, then
// only waits.
class StalledBody {
 public:
  StalledBody(std::uint16_t port, const std::string& bytes) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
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
  ~StalledBody() {
    if (fd_ >= 0) ::close(fd_);
  }
  StalledBody(const StalledBody&) = delete;
  StalledBody& operator=(const StalledBody&) = delete;
  bool connected() const { return connected_; }
  // What has arrived so far, without waiting.
  const std::string& answer() {
    char buffer[1024];
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
      answer_.append(buffer, static_cast<std::size_t>(n));
    }
    return answer_;
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string answer_;
};

// The limits line of every process serving on the data root.
std::string open_files_limit_lines(pid_t pid) {
  std::string lines;
  for (const pid_t member : process_tree(pid)) {
    std::istringstream limits(read_text("/proc/" + std::to_string(member) + "/limits"));
    for (std::string line; std::getline(limits, line);) {
      if (line.starts_with("Max open files")) lines += line + "\n";
    }
  }
  return lines;
}

#ifdef VEXLO_EXECUTABLE
TEST(DescriptorRoomEndToEnd, HealthAndAnAuthenticatedRequestAnswerUnderTwoThousandSlowSignIns) {
  // This process holds every client's socket.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < CROWD_CLIENTS + 200) GTEST_SKIP() << "a hard limit of " << own.rlim_max;
  ScopedSoftDescriptorLimit room(own.rlim_max);
  ASSERT_TRUE(room.ok());

  TempDir scratch;
  const fs::path root = scratch.path() / "profile";
  testing::link_profile(root, CROWDED_OWNER_TOKEN);
  HeadlessServer server({"/bin/sh", "-c", "ulimit -n " + std::to_string(CROWDED_SERVER_DESCRIPTORS) + " && exec \"$0\" \"$@\"",
                         VEXLO_EXECUTABLE, "--headless", "--data-root", root.string()},
                        scratch.path() / "server.out", {});
  const std::optional<int> port = server.port();
  ASSERT_TRUE(port.has_value()) << server.output();
  const std::string limits = open_files_limit_lines(server.pid());
  ASSERT_NE(limits.find(std::to_string(CROWDED_SERVER_DESCRIPTORS)), std::string::npos) << limits;
  const std::string host = "127.0.0.1:" + std::to_string(*port);
  const std::string sign_in = "POST /api/auth/validate HTTP/1.1\r\nHost: " + host +
                              "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{";

  const std::size_t bound = early_connection_bound(CROWDED_SERVER_DESCRIPTORS);
  std::vector<std::unique_ptr<StalledBody>> clients;
  const auto refused = [&] {
    std::size_t count = 0;
    for (const auto& client : clients) count += client->answer().starts_with("HTTP/1.1 503") ? 1 : 0;
    return count;
  };
  // Paced to the server's answers: the supervisor's socket keeps a backlog of
  // 128, and a client that outran it would wait a second for each drop.
  const auto caught_up = [&](std::size_t slack, double seconds) {
    const std::size_t due = clients.size() > bound + slack ? clients.size() - bound - slack : 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (refused() < due && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return refused() >= due;
  };
  while (clients.size() < CROWD_CLIENTS) {
    clients.push_back(std::make_unique<StalledBody>(static_cast<std::uint16_t>(*port), sign_in));
    if (!clients.back()->connected()) {
      ADD_FAILURE() << "client " << clients.size() << " found no room in the backlog";
      break;
    }
    if (clients.size() % 50 == 0) caught_up(50, 0.5);
  }
  const auto timed = [&](const std::string& request) {
    TestClient client(static_cast<std::uint16_t>(*port));
    const auto started = std::chrono::steady_clock::now();
    std::string answer;
    try {
      answer = client.raw_exchange(request, "}", 1.0);
    } catch (const std::exception& error) {
      answer = error.what();  // no room left even to connect
    }
    return std::make_pair(answer, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  };
  const auto [health, health_seconds] =
      timed("GET /api/system/health HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << health.substr(0, 200);
  EXPECT_LT(health_seconds, 1.0);
  const auto [jobs, jobs_seconds] = timed("GET /api/jobs HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " +
                                          CROWDED_OWNER_TOKEN + "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(jobs.starts_with("HTTP/1.1 200")) << jobs.substr(0, 200);
  EXPECT_LT(jobs_seconds, 1.0);

  // Every client past the bound was answered at once; those within it wait
  // for their body.
  EXPECT_TRUE(caught_up(0, 5.0));
  EXPECT_EQ(refused(), CROWD_CLIENTS - bound);
  clients.clear();
  EXPECT_TRUE(server.stop()) << server.output().substr(0, 2000);
}
#endif

}  // namespace
}  // namespace vexlo::http::testing
