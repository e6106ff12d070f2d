// Requests per second over kept-alive loopback connections: the bare adapter
// (one handler, no router, no layers), GET /api/system/health through the
// whole application, and an authenticated JSON route with a live local
// session ticket. The layered benchmarks report `vs_bare`: their time per
// request over the bare adapter's, measured in the same iterations (the goal:
// at most 1.5). A flood of slow sign-in bodies reports the process's resident
// memory before, with every body pending, and after they have ended.
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "auth/auth.h"
#include "foundation/server/session_tickets.h"
#include "foundation/server/state_db.h"
#include "http/application.h"
#include "http/auth_layer.h"
#include "http/router.h"
#include "http/server.h"
#include "app_bench.h"
#include "process_status.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using namespace vexlo;
using namespace vexlo::http;


// Both servers on one loop thread, for the whole program.
struct Servers {
  std::filesystem::path root;
  asio::io_context io;
  std::unique_ptr<HttpServer> bare;
  std::unique_ptr<Application> app;
  std::uint16_t bare_port = 0;
  std::uint16_t app_port = 0;
  std::string ticket;
  std::thread thread;

  Servers() {
    // The flood's clients and the connections they open, both in this process.
    raise_descriptor_limit();
    std::string pattern = (std::filesystem::temp_directory_path() / "vexlo-bench-http-XXXXXX").string();
    root = mkdtemp(pattern.data());
    bare = std::make_unique<HttpServer>(io.get_executor(), [](Request&) -> asio::awaitable<Response> {
      co_return json_response(Json{{"status", "ok"}});
    });
    bare_port = bare->listen("127.0.0.1", 0);

    ApplicationParts parts = bench::app_parts(root);
    bench::use_signed_in_link(parts);
    parts.routes[RouteGroup::System].push_back([](Router& router, Application&) {
      router.add({"GET"}, "/api/bench/json", [](Request& request) -> asio::awaitable<Response> {
        co_return json_response(Json{{"status", "ok"}, {"owner", auth::authenticated_owner(&request.scope())}});
      });
    });
    app = std::make_unique<Application>(io.get_executor(), std::move(parts));
    ticket = bench::sign_in(*app, bench::MEMBER);

    auto listening = std::make_shared<std::promise<std::uint16_t>>();
    auto port = listening->get_future();
    ServeOptions serve;
    serve.on_listening = [listening](std::uint16_t p) { listening->set_value(p); };
    asio::co_spawn(io, app->serve(serve), asio::detached);
    asio::co_spawn(io, bare->run(), asio::detached);
    thread = std::thread([this] { io.run(); });
    app_port = port.get();
  }

  ~Servers() {
    app->request_stop();
    bare->stop(std::chrono::milliseconds(100));
    thread.join();
    app.reset();
    bare.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

Servers& servers() {
  static Servers instance;
  return instance;
}

// One kept-alive connection; each call is one request and its whole answer.
class Client {
 public:
  explicit Client(std::uint16_t port) : stream_(io_) {
    stream_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    stream_.socket().set_option(tcp::no_delay(true));
  }
  void request(const std::string& target, const std::optional<std::string>& bearer_token) {
    bhttp::request<bhttp::empty_body> request{bhttp::verb::get, target, 11};
    request.set(bhttp::field::host, "127.0.0.1");
    if (bearer_token) request.set(bhttp::field::authorization, "Bearer " + *bearer_token);
    bhttp::write(stream_, request);
    bhttp::response<bhttp::string_body> response;
    bhttp::read(stream_, buffer_, response);
    if (response.result_int() != 200) throw std::runtime_error("unexpected status " + std::to_string(response.result_int()));
    benchmark::DoNotOptimize(response.body().data());
  }

 private:
  asio::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

using Clock = std::chrono::steady_clock;

void BM_BareAdapter(benchmark::State& state) {
  Client client(servers().bare_port);
  for (auto _ : state) client.request("/api/system/health", std::nullopt);
  state.SetItemsProcessed(state.iterations());
}

// Each iteration times one request to the bare adapter and one through the
// application, so that both see the same moment of a shared, noisy machine;
// the iteration time is the layered request's.
void layered(benchmark::State& state, const std::string& target, const std::optional<std::string>& token) {
  Client bare(servers().bare_port);
  Client app(servers().app_port);
  double bare_seconds = 0;
  double app_seconds = 0;
  for (auto _ : state) {
    const auto a = Clock::now();
    bare.request("/api/system/health", std::nullopt);
    const auto b = Clock::now();
    app.request(target, token);
    const auto c = Clock::now();
    const double layered_seconds = std::chrono::duration<double>(c - b).count();
    bare_seconds += std::chrono::duration<double>(b - a).count();
    app_seconds += layered_seconds;
    state.SetIterationTime(layered_seconds);
  }
  state.SetItemsProcessed(state.iterations());
  if (bare_seconds > 0) state.counters["vs_bare"] = app_seconds / bare_seconds;
}

void BM_HealthThroughTheLayers(benchmark::State& state) { layered(state, "/api/system/health", std::nullopt); }

void BM_AuthenticatedJsonWithTicket(benchmark::State& state) {
  layered(state, "/api/bench/json", servers().ticket);
}

// The layers and routing alone, in process and without sockets: health
// (range 0) and the authenticated route with the ticket (range 1).
void BM_HandlerInProcess(benchmark::State& state) {
  Handler handler = servers().app->handler();
  asio::io_context io;
  const bool authenticated = state.range(0) == 1;
  for (auto _ : state) {
    RequestHead head;
    head.method = "GET";
    head.path = authenticated ? "/api/bench/json" : "/api/system/health";
    if (authenticated) head.headers.emplace_back("Authorization", "Bearer " + servers().ticket);
    Request request(std::move(head));
    auto answer = asio::co_spawn(io, handler(request), asio::use_future);
    io.restart();
    io.run();
    benchmark::DoNotOptimize(answer.get());
  }
  state.SetItemsProcessed(state.iterations());
}

double resident_mb() { return bench::status_mb(::getpid(), "VmRSS"); }

// Counted on the loop, where the server keeps its connections.
std::size_t app_connections() {
  return asio::post(servers().io, asio::use_future([] { return servers().app->server()->connections(); })).get();
}

template <class F>
bool wait_for(F&& condition, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// FLOOD_CLIENTS sign-in bodies that stop after their first byte, held until
// every one is pending, then all closed: the time is the whole round, the
// counters the resident memory (MB) before, at the peak and once the server
// has let them all go.
constexpr int FLOOD_CLIENTS = 2000;

void BM_SlowSignInFloodMemory(benchmark::State& state) {
  const std::uint16_t port = servers().app_port;
  const std::string head =
      "POST /api/auth/validate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 100\r\n\r\n{";
  double before = 0;
  double peak = 0;
  double after = 0;
  for (auto _ : state) {
    before = resident_mb();
    std::vector<int> clients;
    for (int i = 0; i < FLOOD_CLIENTS; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        state.SkipWithError("cannot connect");
        break;
      }
      clients.push_back(fd);
      (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    }
    if (!wait_for([] { return app_connections() >= FLOOD_CLIENTS; }, std::chrono::seconds(30))) {
      state.SkipWithError("the flood was not all pending");
    }
    // Every body has been read up to its first byte.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    peak = resident_mb();
    for (const int fd : clients) ::close(fd);
    if (!wait_for([] { return app_connections() == 0; }, std::chrono::seconds(30))) {
      state.SkipWithError("the flood's connections did not end");
    }
    // The heap's release runs on the blocking pool after the last one.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    after = resident_mb();
  }
  state.counters["rss_before_mb"] = before;
  state.counters["rss_peak_mb"] = peak;
  state.counters["rss_after_mb"] = after;
  state.counters["peak_kb_per_body"] = (peak - before) * 1024.0 / FLOOD_CLIENTS;
}

}  // namespace

BENCHMARK(BM_BareAdapter)->UseRealTime();
BENCHMARK(BM_HealthThroughTheLayers)->UseManualTime();
BENCHMARK(BM_AuthenticatedJsonWithTicket)->UseManualTime();
BENCHMARK(BM_HandlerInProcess)->Arg(0)->Arg(1);
BENCHMARK(BM_SlowSignInFloodMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
