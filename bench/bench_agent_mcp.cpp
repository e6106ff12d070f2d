// Tool calls of `vexlo_v1_script_read` through the MCP facade (a real
// `vexlo --agent-mcp` child over pipes) beside the same POST sent straight to
// the tools route, each iteration timing one of each so that both see the same
// moment of a shared machine. BM_ToolCallThroughTheFacade reports `vs_direct`:
// its time per call over the direct POST's (the goal: at most 1.5).
//
// The route is the real one: the HTTP application with its agent routes on a
// loop thread, a session and a script created through the action service and
// approved as the owner. The `/stand_in` variants put a loopback stand-in that
// answers at once in its place, which shows the facade's own cost.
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
#include <filesystem>
#include <functional>
#include <future>
#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/mcp/mcp.h"
#include "agent/mcp/mcp_http.h"
#include "app_bench.h"
#include "common/json.h"
#include "http/application.h"
#include "http/routes/agent_routes.h"

// The process environment, which FacadeChild copies for its child with a few variables replaced.
extern char** environ;

namespace {

using namespace vexlo;
using namespace vexlo::agent::mcp;
using Clock = std::chrono::steady_clock;

const std::string SESSION = "0123456789abcdef0123456789abcdef";
const std::string CAPABILITY = "bench-capability";
const std::string TOOL = "vexlo_v1_script_read";

// A script of some 3 KB.
std::string script_source() {
  std::string source = "//@version=2\nindicator(\"Bench\")\n";
  // The size is tested before each line is added, so the source ends at 3,000 bytes or less than
  // one line beyond. The first line added is "fast0 = ema(close, 5)".
  for (int i = 0; source.size() < 3'000; ++i) {
    source += "fast" + std::to_string(i) + " = ema(close, " + std::to_string(5 + i) + ")\n";
  }
  return source;
}

// The stand-in's reply of a script read.
std::string script_receipt() {
  const std::string source = script_source();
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
    // The port stays zero, so the kernel picks a free one, and getsockname below reads which it
    // was.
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
    // Started last: the port and the reply are complete before run() reads them, and they do not
    // change afterwards.
    thread_ = std::thread([this] { run(); });
  }
  ~ToolsRouteStandIn() {
    // The flag is set before the shutdown, which wakes a blocked accept4 with an error, so the
    // loop then sees it and ends. The socket is closed after the join, when the thread can no
    // longer use its number.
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
      // A failed accept goes back to the loop condition, which is how shutdown ends the thread.
      if (connection < 0) continue;
      const int one = 1;
      ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      data.clear();
      std::size_t head_end = std::string::npos;
      std::size_t wanted = 0;
      // A request may arrive in several pieces, so bytes gather until the head and the announced
      // body are both there. If the peer closes or fails first, no answer is sent.
      for (;;) {
        const ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        data.append(chunk, static_cast<std::size_t>(got));
        // The search stops once the blank line is found, so the length is worked out once. With
        // the head ending at byte 120 and a Content-Length of 80, wanted is 120 + 4 + 80 = 204.
        if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
          // The match is case-insensitive and 17 characters long, counting the leading line break;
          // stoul skips the space after the colon. Without the header the request ends with its
          // head.
          const auto at = strcasestr(data.c_str(), "\r\ncontent-length:");
          wanted = head_end + 4 + (at != nullptr ? std::stoul(at + 17) : 0);
        }
        if (head_end != std::string::npos && data.size() >= wanted) {
          // A view over the fixed reply, shortened by what each send accepted, since one send may
          // take less than the rest.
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
  // Atomic because the destroying thread writes it while run() reads it.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// `vexlo --agent-mcp` over pipes, initialised and ready.
class FacadeChild {
 public:
  explicit FacadeChild(const std::map<std::string, std::string>& env) {
    // For the whole process: a write to a child that has ended then returns an error, which
    // write_all turns into an exception, instead of killing the benchmark.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      // Inherited entries that `env` also names are left out, so each of those variables reaches
      // the child once, with the value given here.
      if (env.count(text.substr(0, text.find('='))) == 0) variables.push_back(text);
    }
    for (const auto& [name, value] : env) variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    // These pointers lead into the strings of `variables`, which must not change or grow until the
    // spawn has returned.
    for (auto& text : variables) envp.push_back(text.data());
    envp.push_back(nullptr);
    int input[2];
    int output[2];
    // Close-on-exec keeps the original pipe ends out of the child. If it inherited the write end
    // of its own input, closing in_ would not give it an end of file.
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("no pipes");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates on descriptors 0 and 1 do not carry the close-on-exec flag, so these two ends
    // survive into the child.
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    std::string program = VEXLO_EXECUTABLE;
    std::string flag = "--agent-mcp";
    char* argv[] = {program.data(), flag.data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
      throw std::runtime_error("cannot start the facade");
    }
    // The parent then closes its copies of the child's ends. With output[1] still open here, a
    // read would wait forever after the child's exit instead of reporting the end.
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    in_ = input[1];
    out_ = output[0];
    // Waits for the reply, so process start and handshake are over before the constructor returns
    // and stay out of timed calls.
    exchange(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})" "\n");
    // A notification has no reply, so it is written without waiting; exchange() would block here.
    write_all(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  }
  // Closing the input first gives the child its end of file, on which the wait relies, as it has
  // no timeout. The output stays open until the child is gone.
  ~FacadeChild() {
    ::close(in_);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_);
  }

  // Sends one line and returns the reply line.
  std::string exchange(std::string_view line) {
    write_all(line);
    for (;;) {
      // The buffer is searched before reading, because a read may bring more than one line; what
      // follows the newline stays in pending_ for the next call.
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
    // A pipe may accept part of the bytes, so the rest is written until none is left.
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

// The two belong together: a capability is issued with its session, and a renewal replaces both.
struct Credentials {
  std::string session;
  std::string capability;
};

// The HTTP application with the agent routes, served on its own loop thread,
// and one script in the workspace its sessions work on.
class RealToolsRoute {
 public:
  static constexpr const char* OWNER = "bench-owner";
  static constexpr const char* WORKSPACE = "bench";

  RealToolsRoute() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vexlo-bench-mcp-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, which is why the pattern is a mutable
    // string.
    root_ = ::mkdtemp(pattern.data());
    http::ApplicationParts parts = bench::app_parts(root_);
    parts.agent_enabled = true;
    parts.agent_api = http::agent_api_factory();
    app_ = std::make_unique<http::Application>(io_.get_executor(), std::move(parts));
    // The shared pointer keeps the promise alive for as long as the callback holds it, whichever
    // side finishes first.
    auto listening = std::make_shared<std::promise<std::uint16_t>>();
    auto port = listening->get_future();
    http::ServeOptions serve;
    serve.on_listening = [listening](std::uint16_t p) { listening->set_value(p); };
    // Spawned before the loop thread starts, because run() returns at once when the context has no
    // work.
    boost::asio::co_spawn(io_, app_->serve(serve), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    // Blocks until the server reports its port, so nothing below runs against a server that is not
    // yet listening.
    port_ = port.get();

    auto* api = dynamic_cast<http::AgentAPI*>(app_->agent_api());
    if (api == nullptr) throw std::runtime_error("the application has no agent routes");
    agent::ActionService& service = api->service();
    // Fills session_ and capability_, which the calls below need.
    issue();
    // The tool call yields a request rather than a script: the owner's approval of its requestId
    // carries the result with the script's id.
    const Json asked = service.invoke(session_, capability_, "vexlo_v1_script_create",
                                      Json{{"name", "Bench"}, {"code", script_source()}});
    const Json approved = service.approve(session_, OWNER, asked.at("requestId").get<std::string>(), true);
    script_ = approved.at("result").at("scriptId").get<std::string>();
  }

  // A new session on the same workspace, the previous one closed.
  Credentials issue() {
    agent::ActionService& service = dynamic_cast<http::AgentAPI&>(*app_->agent_api()).service();
    // The id is empty on the first call alone. The new session names the same workspace, so the
    // script created at the start can still be read after a renewal.
    if (!session_.empty()) service.close_session(session_, OWNER);
    const Json session = service.session(OWNER, Json(WORKSPACE));
    session_ = session.at("sessionId").get<std::string>();
    capability_ = session.at("capability").get<std::string>();
    return {session_, capability_};
  }
  ~RealToolsRoute() {
    // The order matters: the stop lets the loop run out, the join waits for it, then the
    // application goes, and last its folder. The error code keeps a failed removal from throwing
    // out of the destructor.
    app_->request_stop();
    thread_.join();
    app_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  std::uint16_t port() const { return port_; }
  const std::string& script() const { return script_; }

 private:
  std::filesystem::path root_;
  // Declared before the application, which uses its executor, so it is destroyed after it.
  boost::asio::io_context io_;
  std::unique_ptr<http::Application> app_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::string session_;
  std::string capability_;
  std::string script_;
};

// One facade child and the direct client, both aimed at one server and one
// session. A session admits a bounded number of calls, so the road moves to a
// fresh session (and a fresh facade, whose environment names it) well before.
class Road {
 public:
  // Counted in calls, not iterations. The facade benchmark makes two calls per iteration, and
  // check() makes two after a renewal, so it renews about every 4,000 iterations.
  static constexpr std::int64_t RENEW_AFTER = 8'000;

  Road(std::string base, std::function<Credentials()> issue, Json arguments)
      : base_(std::move(base)), issue_(std::move(issue)), arguments_(std::move(arguments)) {
    // Serialised once and reused for each call. The constant id is enough because one request at a
    // time is outstanding.
    call_line_ = write_json(Json{{"jsonrpc", "2.0"},
                                 {"id", 1},
                                 {"method", "tools/call"},
                                 {"params", {{"name", TOOL}, {"arguments", arguments_}}}}) +
                 "\n";
    renew();
  }

  void renew() {
    // The old facade ends before issue_ runs, since on the real route that closes the session it
    // was started with.
    facade_.reset();
    credentials_ = issue_();
    // A running facade cannot be moved to other credentials, as it gets them through its
    // environment, so a new child is started.
    facade_ = std::make_unique<FacadeChild>(std::map<std::string, std::string>{
        {URL_VARIABLE, base_}, {SESSION_VARIABLE, credentials_.session}, {CAPABILITY_VARIABLE, credentials_.capability}});
    calls_ = 0;
  }
  bool worn() const { return calls_ >= RENEW_AFTER; }

  // The POST the facade sends, straight to the route.
  Json direct() {
    // Counted before sending, so a call that fails counts against the session as well.
    ++calls_;
    LoopbackPost request;
    // Dereferenced without a test: base_ must be a loopback base that the parser accepts, as
    // base_of() makes them.
    request.base = *parse_loopback_base(base_);
    request.target = "/api/agent/v1/tools/" + credentials_.session;
    request.headers = {{"Content-Type", "application/json"},
                       {"X-Vexlo-Agent-Capability", credentials_.capability},
                       {"X-Vexlo-Tool-Receipt", "compact-1"}};
    request.body = write_json(Json{{"name", TOOL}, {"arguments", arguments_}});
    // Parsing the reply is part of the direct time; an answer that is not JSON throws.
    return parse_json(post_loopback(request));
  }
  std::string through_facade() {
    ++calls_;
    // Returns the line unparsed; check() is where its content is looked at.
    return facade_->exchange(call_line_);
  }

  // Both roads answer: a refusal of the route shows its reply.
  void check() {
    // Uses up two calls of the session, one on each road, or another one for the raw reply when
    // the direct call throws.
    try {
      direct();
    } catch (const std::exception&) {
      throw std::runtime_error("the tools route refused the call:\n" + raw_reply());
    }
    const Json reply = parse_json(through_facade());
    if (reply.at("result").at("isError").get<bool>()) throw std::runtime_error("the facade rejected the call");
  }

 private:
  // The same POST by hand, for the reply a refusal carries.
  std::string raw_reply() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(parse_loopback_base(base_)->port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    // If the connection fails the reply stays empty, and the caller's message ends after its first
    // line.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      const std::string body = write_json(Json{{"name", TOOL}, {"arguments", arguments_}});
      const std::string head = "POST /api/agent/v1/tools/" + credentials_.session + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                               std::to_string(parse_loopback_base(base_)->port) +
                               "\r\nContent-Type: application/json\r\nX-Vexlo-Agent-Capability: " +
                               credentials_.capability + "\r\nConnection: close\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      char chunk[4096];
      ssize_t got = 0;
      // "Connection: close" in the request lets the loop end with the server's close. The last
      // piece may pass 4,096 bytes, so the result is cut to that.
      while (reply.size() < 4096 && (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0) {
        reply.append(chunk, static_cast<std::size_t>(got));
      }
    }
    ::close(fd);
    return reply.substr(0, 4096);
  }

  std::string base_;
  std::function<Credentials()> issue_;
  Json arguments_;
  std::string call_line_;
  Credentials credentials_;
  std::unique_ptr<FacadeChild> facade_;
  std::int64_t calls_ = 0;
};

std::string base_of(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

Road& real_road() {
  // Built on first use and then shared by both benchmarks. The server comes before the road, so at
  // exit the road and its facade child go first, while the server still runs.
  static RealToolsRoute server;
  static Road road{base_of(server.port()), [] { return server.issue(); }, Json{{"scriptId", server.script()}}};
  return road;
}

Road& stand_in_road() {
  static ToolsRouteStandIn server;
  static Road road{base_of(server.port()), [] { return Credentials{SESSION, CAPABILITY}; },
                   Json{{"scriptId", std::string(32, 'b')}}};
  return road;
}

Road& road_of(const benchmark::State& state) { return state.range(0) == 0 ? real_road() : stand_in_road(); }

// Before the session's budget runs out, outside the timed part.
void renew_when_worn(benchmark::State& state, Road& road) {
  if (!road.worn()) return;
  state.PauseTiming();
  road.renew();
  road.check();
  state.ResumeTiming();
}

void BM_DirectPostToTheToolsRoute(benchmark::State& state) {
  Road& road = road_of(state);
  // Also builds the server and the road when they do not exist yet, which keeps their start out of
  // the timed loop.
  road.check();
  for (auto _ : state) {
    renew_when_worn(state, road);
    benchmark::DoNotOptimize(road.direct());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ToolCallThroughTheFacade(benchmark::State& state) {
  Road& road = road_of(state);
  road.check();
  double direct_seconds = 0;
  double facade_seconds = 0;
  for (auto _ : state) {
    // No pause is needed here: this benchmark reports manual time, so a renewal between iterations
    // is not counted.
    if (road.worn()) {
      road.renew();
      road.check();
    }
    const auto a = Clock::now();
    benchmark::DoNotOptimize(road.direct());
    // One reading ends the direct call and starts the facade call, so the two follow each other
    // without a gap.
    const auto b = Clock::now();
    const std::string reply = road.through_facade();
    const auto c = Clock::now();
    benchmark::DoNotOptimize(reply.data());
    const double through = std::chrono::duration<double>(c - b).count();
    direct_seconds += std::chrono::duration<double>(b - a).count();
    facade_seconds += through;
    state.SetIterationTime(through);
  }
  road.check();
  state.SetItemsProcessed(state.iterations());
  // The ratio of the sums, not the mean of the ratios. Direct calls totalling 0.4 s and facade
  // calls totalling 0.5 s give 1.25.
  if (direct_seconds > 0) state.counters["vs_direct"] = facade_seconds / direct_seconds;
}

}  // namespace

// Real time, because the server's share of the work runs on another thread.
BENCHMARK(BM_DirectPostToTheToolsRoute)->ArgName("stand_in")->Arg(0)->Arg(1)->UseRealTime();
// Manual time makes the library use the value given to SetIterationTime, which leaves the direct
// call out of the reported time.
BENCHMARK(BM_ToolCallThroughTheFacade)->ArgName("stand_in")->Arg(0)->Arg(1)->UseManualTime();
