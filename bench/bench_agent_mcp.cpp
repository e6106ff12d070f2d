// Tool calls of `vexlo_v1_script_read` through the MCP facade (a real
// `vexlo --agent-mcp` child over pipes) beside the same POST sent straight to
// the tools route, each iteration timing one of each so that both see the same
// moment of a shared machine. BM_ToolCallThroughTheFacade reports `vs_direct`:
// its time per call over the direct POST's (the goal: at most 1.5).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent/mcp.h"
#include "agent/mcp_http.h"
#include "common/json.h"

extern char** environ;

namespace {

using namespace vexlo;
using namespace vexlo::agent::mcp;
using Clock = std::chrono::steady_clock;

const std::string SESSION = "0123456789abcdef0123456789abcdef";
const std::string CAPABILITY = "bench-capability";
const std::string TOOL = "vexlo_v1_script_read";

// The reply of a script read: a revision with a script of some 3 KB.
std::string script_receipt() {
  std::string source = "//@version=2\nindicator(\"Bench\")\n";
  for (int i = 0; source.size() < 3'000; ++i) {
    source += "fast" + std::to_string(i) + " = ema(close, " + std::to_string(5 + i) + ")\n";
  }
  Json receipt = {{"status", "completed"},
                  {"tool", TOOL},
                  {"result",
                   {{"scriptId", "bench-script"},
                    {"revisionId", "3f1c0d2e9b8a7f6e5d4c3b2a19080706"},
                    {"revision", 4},
                    {"source", source},
                    {"sourceSha256", std::string(64, 'a')}}}};
  return write_json(receipt);
}

// A loopback stand-in of the tools route: one request per connection, as the
// facade sends them, answered with the fixed receipt.
class ToolsRouteStandIn {
 public:
  ToolsRouteStandIn() : body_(script_receipt()) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0) {
      throw std::runtime_error("stand-in cannot listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    reply_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body_.size()) +
             "\r\nConnection: close\r\n\r\n" + body_;
    thread_ = std::thread([this] { run(); });
  }
  ~ToolsRouteStandIn() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void run() {
    std::string data;
    char chunk[16384];
    while (!stopping_) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      const int one = 1;
      ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      data.clear();
      std::size_t head_end = std::string::npos;
      std::size_t wanted = 0;
      for (;;) {
        const ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        data.append(chunk, static_cast<std::size_t>(got));
        if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
          const auto at = strcasestr(data.c_str(), "\r\ncontent-length:");
          wanted = head_end + 4 + (at != nullptr ? std::stoul(at + 17) : 0);
        }
        if (head_end != std::string::npos && data.size() >= wanted) {
          std::string_view rest = reply_;
          while (!rest.empty()) {
            const ssize_t sent = ::send(connection, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (sent <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(sent));
          }
          break;
        }
      }
      ::close(connection);
    }
  }

  std::string body_;
  std::string reply_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// `vexlo --agent-mcp` over pipes, initialised and ready.
class FacadeChild {
 public:
  explicit FacadeChild(const std::map<std::string, std::string>& env) {
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      if (env.count(text.substr(0, text.find('='))) == 0) variables.push_back(text);
    }
    for (const auto& [name, value] : env) variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& text : variables) envp.push_back(text.data());
    envp.push_back(nullptr);
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("no pipes");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    std::string program = VEXLO_EXECUTABLE;
    std::string flag = "--agent-mcp";
    char* argv[] = {program.data(), flag.data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
      throw std::runtime_error("cannot start the facade");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    in_ = input[1];
    out_ = output[0];
    exchange(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})" "\n");
    write_all(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  }
  ~FacadeChild() {
    ::close(in_);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_);
  }

  // Sends one line and returns the reply line.
  std::string exchange(std::string_view line) {
    write_all(line);
    for (;;) {
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        std::string reply = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return reply;
      }
      char chunk[65536];
      const ssize_t got = ::read(out_, chunk, sizeof chunk);
      if (got <= 0) throw std::runtime_error("the facade ended");
      pending_.append(chunk, static_cast<std::size_t>(got));
    }
  }

 private:
  void write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t written = ::write(in_, bytes.data(), bytes.size());
      if (written <= 0) throw std::runtime_error("the facade stopped reading");
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
};

struct Setup {
  ToolsRouteStandIn server;
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  FacadeChild facade{{{URL_VARIABLE, base}, {SESSION_VARIABLE, SESSION}, {CAPABILITY_VARIABLE, CAPABILITY}}};
  Json arguments = {{"scriptId", "bench-script"}};
  std::string call_line =
      write_json(Json{{"jsonrpc", "2.0"},
                      {"id", 1},
                      {"method", "tools/call"},
                      {"params", {{"name", TOOL}, {"arguments", arguments}}}}) +
      "\n";

  // The POST the facade sends, straight to the route.
  Json direct() const {
    LoopbackPost request;
    request.base = *parse_loopback_base(base);
    request.target = "/api/agent/v1/tools/" + SESSION;
    request.headers = {{"Content-Type", "application/json"},
                       {"X-Vexlo-Agent-Capability", CAPABILITY},
                       {"X-Vexlo-Tool-Receipt", "compact-1"}};
    request.body = write_json(Json{{"name", TOOL}, {"arguments", arguments}});
    return parse_json(post_loopback(request));
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void check_reply(const std::string& line) {
  const Json reply = parse_json(line);
  if (reply.at("result").at("isError").get<bool>()) throw std::runtime_error("the facade rejected the call");
  benchmark::DoNotOptimize(reply);
}

void BM_DirectPostToTheToolsRoute(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(setup().direct());
  state.SetItemsProcessed(state.iterations());
}

void BM_ToolCallThroughTheFacade(benchmark::State& state) {
  Setup& s = setup();
  check_reply(s.facade.exchange(s.call_line));
  double direct_seconds = 0;
  double facade_seconds = 0;
  for (auto _ : state) {
    const auto a = Clock::now();
    benchmark::DoNotOptimize(s.direct());
    const auto b = Clock::now();
    const std::string reply = s.facade.exchange(s.call_line);
    const auto c = Clock::now();
    benchmark::DoNotOptimize(reply.data());
    const double through = std::chrono::duration<double>(c - b).count();
    direct_seconds += std::chrono::duration<double>(b - a).count();
    facade_seconds += through;
    state.SetIterationTime(through);
  }
  check_reply(s.facade.exchange(s.call_line));
  state.SetItemsProcessed(state.iterations());
  if (direct_seconds > 0) state.counters["vs_direct"] = facade_seconds / direct_seconds;
}

}  // namespace

BENCHMARK(BM_DirectPostToTheToolsRoute)->UseRealTime();
BENCHMARK(BM_ToolCallThroughTheFacade)->UseManualTime();
