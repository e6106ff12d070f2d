// One inbound "job.start" frame of the largest size the node accepts (16 MiB
// of supplied candles) through the session's path: decoding, admission and
// the start of the remote backtest task; beside the JSON reader alone on the
// same text in the same run. The dispatch adds only the admission and a task,
// so the two should stay within 1.2x of each other.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "common/json.h"
#include "foundation/server/state_db.h"
#include "uplink/node_link.h"
#include "uplink/node_socket.h"
#include "uplink/session.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using vexlo::Json;
using vexlo::uplink::NodeConnection;
using vexlo::uplink::NodeFrame;
using vexlo::uplink::NodeLinkClient;

constexpr std::size_t FRAME_BYTES = std::size_t{16} * 1024 * 1024 - 1024;

struct BenchDir {
  fs::path path;
  BenchDir() {
    std::string pattern = (fs::temp_directory_path() / "vexlo-bench-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~BenchDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// Every send fails at once, so a started job ends at its first step.
class ClosedConnection final : public NodeConnection {
 public:
  asio::awaitable<void> send_text(std::string) override {
    throw vexlo::uplink::NodeSocketClosed("closed", 1000, std::nullopt);
    co_return;
  }
  asio::awaitable<std::optional<NodeFrame>> receive() override { co_return std::nullopt; }
  std::optional<std::int64_t> close_code() const override { return std::nullopt; }
  std::optional<std::string> close_reason() const override { return std::nullopt; }
  asio::awaitable<void> close() override { co_return; }
};

// {"type":"job.start","runId":"r1","payload":{"kind":"backtest",...,"candles":[...]}}
// just under 16 MiB.
std::string job_start_frame() {
  std::string candles;
  candles.reserve(FRAME_BYTES);
  const std::string head = R"({"type":"job.start","runId":"r1","payload":{"kind":"backtest","exchange":"okx",)"
                           R"("symbol":"BTC-USDT","bar":"1m","candles":[)";
  for (std::int64_t i = 0;; ++i) {
    const double p = 100.0 + static_cast<double>(i % 97) * 0.25;
    std::string c = R"({"time":)" + std::to_string(1'700'000'000'000 + i * 60'000) + R"(,"open":)" +
                    std::to_string(p) + R"(,"high":)" + std::to_string(p + 1.5) + R"(,"low":)" +
                    std::to_string(p - 1.25) + R"(,"close":)" + std::to_string(p + 0.5) + R"(,"volume":12.5})";
    if (head.size() + candles.size() + c.size() + 8 > FRAME_BYTES) break;
    if (!candles.empty()) candles += ',';
    candles += c;
  }
  return head + candles + "]}}";
}

const std::string& frame_text() {
  static const std::string text = job_start_frame();
  return text;
}

void BM_ParseJobStartFrame(benchmark::State& state) {
  const std::string& text = frame_text();
  vexlo::JsonReadOptions options;
  options.non_finite_literals = true;
  for (auto _ : state) {
    Json parsed = vexlo::parse_json(text, options);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_DispatchJobStartFrame(benchmark::State& state) {
  const std::string& text = frame_text();
  BenchDir dir;
  vexlo::foundation::RuntimeSettings settings;
  settings.state_dir = dir.path / "state";
  settings.data_dir = dir.path / "data";
  settings.results_dir = dir.path / "results";
  settings.credential_storage = "legacy";
  vexlo::foundation::StateDB db(settings);
  asio::io_context io;
  NodeLinkClient client(io.get_executor(), settings, db);
  auto ws = std::make_shared<ClosedConnection>();
  for (auto _ : state) {
    const NodeFrame frame{text, false};
    auto done = asio::co_spawn(io, client._handle_message(ws, vexlo::uplink::decode_inbound(frame)), asio::use_future);
    io.restart();
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    done.get();
    state.PauseTiming();
    // The job ends at its failed first send; its callback frees the slot.
    io.restart();
    while (!client.active_remote_jobs().empty()) io.run_one();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_ParseJobStartFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DispatchJobStartFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
