// Arbitrary inbound messages on one node session, from the hello to the close:
// the frame decoding (text, and binary in UTF-8, UTF-16 or UTF-32), the
// dispatch of acknowledgements, inventory requests and remote job starts, the
// heartbeat beside them, the remote backtests and downloads they admit, and
// the close rules. The connection is the target's own (no socket); the
// backtest worker, the venue pages and the candle store are inert or in a
// temporary folder.
//
// Input: a header byte, then records split at 0x1e. The header's bits 0-1
// are how many heartbeats the session's clock lets through, bit 2 switches
// remote jobs off. A record's first byte is its kind: 't' a text frame and
// 'b' a binary frame of the rest, 'c' a close ("<code> <reason>") and 'x' a
// lost connection with that code, both ending the script; any other record is
// a text frame whole. Without a close the script ends with code 1000.
//
// Whatever arrives, the session ends with the system's own errors or none,
// says hello first, and sends only well-formed messages of its kinds.
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "common/sha256.h"
#include "foundation/server/state_db.h"
#include "market/candle_store.h"
#include "runner/runner.h"
#include "uplink/async_kit.h"
#include "uplink/node_link.h"
#include "uplink/node_socket.h"
#include "scratch.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace uplink = vexlo::uplink;
using vexlo::Json;

constexpr char RECORD_SEPARATOR = '\x1e';
constexpr std::chrono::seconds SESSION_LIMIT{8};  // real time; far above any input's need

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Lets the first `through` sleeps end at once; the rest last until cancelled.
class FuzzClock final : public uplink::LinkClock {
 public:
  std::chrono::system_clock::time_point wall_now() const override { return now_; }
  asio::awaitable<void> sleep(duration span) override {
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(span);
    auto executor = co_await asio::this_coro::executor;
    if (through > 0) {
      --through;
      co_await asio::post(executor, asio::use_awaitable);
      co_return;
    }
    asio::steady_timer forever(executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
  }
  int through = 0;

 private:
  std::chrono::system_clock::time_point now_{std::chrono::seconds(1'800'000'000)};
};

struct End {
  std::optional<std::int64_t> code;
  std::optional<std::string> reason;
  bool lost = false;
};
using Step = std::variant<uplink::NodeFrame, End>;

// The script's frames in order, each after a turn of the loop; at its end it
// waits until no remote job is unfinished, so that every job's messages are
// sent on the open connection.
class FuzzConnection final : public uplink::NodeConnection {
 public:
  FuzzConnection(std::deque<Step> script, std::function<bool()> jobs_idle)
      : script_(std::move(script)), jobs_idle_(std::move(jobs_idle)) {}

  asio::awaitable<void> send_text(std::string text) override {
    if (closed_) throw uplink::NodeSocketClosed("closed", 1000, std::nullopt);
    sent.push_back(std::move(text));
    co_return;
  }
  asio::awaitable<std::optional<uplink::NodeFrame>> receive() override {
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
    if (!script_.empty() && std::holds_alternative<uplink::NodeFrame>(script_.front())) {
      uplink::NodeFrame frame = std::get<uplink::NodeFrame>(std::move(script_.front()));
      script_.pop_front();
      co_return frame;
    }
    while (!jobs_idle_()) co_await asio::post(executor, asio::use_awaitable);
    const End end = script_.empty() ? End{1000, std::nullopt} : std::get<End>(script_.front());
    if (end.lost) throw uplink::NodeSocketClosed("lost", end.code, end.reason);
    code_ = end.code;
    reason_ = end.reason;
    co_return std::nullopt;
  }
  std::optional<std::int64_t> close_code() const override { return code_; }
  std::optional<std::string> close_reason() const override { return reason_; }
  asio::awaitable<void> close() override {
    closed_ = true;
    co_return;
  }

  std::vector<std::string> sent;

 private:
  std::deque<Step> script_;
  std::function<bool()> jobs_idle_;
  std::optional<std::int64_t> code_;
  std::optional<std::string> reason_;
  bool closed_ = false;
};

End end_of(std::string_view rest, bool lost) {
  End end;
  end.lost = lost;
  std::size_t i = 0;
  std::int64_t code = 0;
  while (i < rest.size() && i < 6 && rest[i] >= '0' && rest[i] <= '9') code = code * 10 + (rest[i++] - '0');
  if (i > 0) end.code = code;
  if (i < rest.size() && rest[i] == ' ') ++i;
  if (i < rest.size()) end.reason = std::string(rest.substr(i));
  return end;
}

std::deque<Step> script_of(std::string_view input) {
  std::deque<Step> script;
  while (!input.empty() || script.empty()) {
    const std::size_t cut = input.find(RECORD_SEPARATOR);
    const std::string_view record = input.substr(0, cut);
    input = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
    const char kind = record.empty() ? '\0' : record[0];
    if (kind == 'c' || kind == 'x') {
      script.emplace_back(end_of(record.substr(1), kind == 'x'));
      break;
    }
    if (kind == 't' || kind == 'b') {
      script.emplace_back(uplink::NodeFrame{std::string(record.substr(1)), kind == 'b'});
    } else {
      script.emplace_back(uplink::NodeFrame{std::string(record), false});
    }
    if (input.empty()) break;
  }
  return script;
}

// The in-process worker: a fixed small result for every backtest.
vexlo::runner::RunnerServices inert_services() {
  vexlo::runner::RunnerServices s = vexlo::runner::default_services();
  s.run_backtest_worker = [](const Json& body, const vexlo::worker::BacktestWorkerOptions&) {
    Json metrics{{"totalPnlPct", 1.5}, {"totalPnl", 15.0}, {"totalTrades", 3}};
    return Json{{"result", Json{{"metrics", metrics}, {"trades", Json::array({1, 2, 3})}, {"equity", Json::array()}}},
                {"meta", body.contains("strategy") ? body["strategy"] : Json()}};
  };
  // Native preparation could fetch missing sources from the venues.
  s.prepare = [](const Json&, const Json&, std::int64_t, const Json&, const fs::path&,
                 const std::shared_ptr<vexlo::worker::Cancellation>&,
                 const vexlo::runner::NativeProgress&) -> vexlo::runner::PreparedStrategy {
    throw vexlo::InvalidInputError("No native preparation here");
  };
  s.engine_identity = [] { return Json{{"engine", "fuzz-engine"}}; };
  s.record_error = [](std::string_view, std::string_view, const Json&) {};
  s.save_snapshot = [](const fs::path&, const std::string&, const Json&, const Json&, const std::string&) {
    return Json{{"version", 1}, {"candlesSha256", std::string(64, '0')}, {"resultSha256", std::string(64, '0')}};
  };
  return s;
}

struct World {
  fs::path folder;
  asio::io_context io;
  vexlo::foundation::RuntimeSettings settings;
  std::shared_ptr<FuzzClock> clock = std::make_shared<FuzzClock>();
  std::unique_ptr<vexlo::foundation::StateDB> db;
  std::unique_ptr<vexlo::runner::Runner> runner;
  std::unique_ptr<uplink::NodeLinkClient> clients[2];  // remote jobs on, off
  std::shared_ptr<FuzzConnection> connection;
};
World* world = nullptr;

// The node's identity for its hello and heartbeats, and its folders; the
// credentials stay in the state database.
vexlo::foundation::RuntimeSettings settings_in(const fs::path& root) {
  vexlo::foundation::RuntimeSettings s;
  s.app_version = s.engine_version = s.schema_version = "1";
  s.node_display_name = "fuzz-node";
  s.execution_model_default = "next_open";
  s.state_dir = root / "state";
  s.data_dir = root / "data";
  s.results_dir = root / "results";
  s.vexlo_api_base_url = "https://api.vexlo.test";
  return s;
}

std::unique_ptr<uplink::NodeLinkClient> client_for(bool remote_jobs) {
  vexlo::foundation::RuntimeSettings settings = world->settings;
  settings.remote_jobs_enabled = remote_jobs;
  uplink::NodeLinkOptions options;
  options.clock = world->clock;
  options.trusted_ws_host_suffix = ".vexlo.test";
  options.log = [](uplink::LogLevel, const std::string&) {};
  options.list_local_data = [] {
    vexlo::market::ListingEntry entry;
    entry.exchange = "binance";
    entry.symbol = "BTCUSDT";
    entry.bar = "1H";
    return std::vector<vexlo::market::ListingEntry>{entry};
  };
  options.runner = world->runner.get();
  options.candles_fetch = [](std::string_view, std::string_view, std::string_view, int, std::int64_t) {
    return std::vector<Json>{};
  };
  options.download_wait = [](double) { return false; };
  options.connect = [](std::string, uplink::NodeSocketOptions) -> asio::awaitable<std::shared_ptr<uplink::NodeConnection>> {
    co_return world->connection;
  };
  return std::make_unique<uplink::NodeLinkClient>(world->io.get_executor(), settings, *world->db, std::move(options));
}

const std::set<std::string>& sent_kinds() {
  static const std::set<std::string> kinds{"hello",        "heartbeat",  "inventory", "job.accepted",
                                           "job.progress", "job.result", "job.error"};
  return kinds;
}

void check_sent(const std::vector<std::string>& sent) {
  check(!sent.empty());
  vexlo::JsonReadOptions options;
  options.non_finite_literals = true;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const Json message = vexlo::parse_json(sent[i], options);
    check(message.is_object() && message.contains("type") && message["type"].is_string());
    const std::string& type = message["type"].get_ref<const std::string&>();
    check(sent_kinds().count(type) == 1);
    check((i == 0) == (type == "hello"));
    if (type.rfind("job.", 0) == 0) check(message.contains("runId") && message["runId"].is_string());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  world = new World;
  // Its removal at exit runs after the handler below, which closes what is open in it.
  world->folder = vexlo::fuzz::scratch_folder("node-link");
  world->settings = settings_in(world->folder);
  for (const fs::path& p : {world->settings.state_dir, world->settings.data_dir, world->settings.results_dir})
    fs::create_directories(p);
  world->db = std::make_unique<vexlo::foundation::StateDB>(world->settings);
  world->runner = std::make_unique<vexlo::runner::Runner>(world->settings, inert_services());
  world->clients[0] = client_for(true);
  world->clients[1] = client_for(false);
  // The crypto library's own exit handler must run after the one below, which
  // joins the threads holding its per-thread state: it is set up first.
  (void)vexlo::sha256_hex("");
  std::atexit([] {
    for (auto& client : world->clients) client.reset();
    world->runner.reset();
    world->db.reset();
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  uplink::NodeLinkClient& client = *world->clients[(data[0] & 4) != 0 ? 1 : 0];
  world->clock->through = data[0] & 3;
  uplink::NodeLinkClient::reset_inventory_cache();
  const auto jobs_idle = [&client] {
    return client.active_remote_jobs().empty() && client.active_remote_downloads().empty();
  };
  world->connection = std::make_shared<FuzzConnection>(
      script_of(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1)), jobs_idle);
  const Json link{{"nodeId", "node-1"}, {"nodeToken", "node-secret-7f3a"}, {"wsUrl", "wss://node.vexlo.test/node"}};

  asio::io_context& io = world->io;
  uplink::LinkTask session(io.get_executor(), "vexlo-node-link", client._connect(link));
  const auto deadline = std::chrono::steady_clock::now() + SESSION_LIMIT;
  while (!session.done() || !jobs_idle()) {
    check(std::chrono::steady_clock::now() < deadline);
    if (io.stopped()) io.restart();
    io.run_for(std::chrono::milliseconds(1));
  }
  if (io.stopped()) io.restart();
  io.poll();
  if (session.failure()) {
    try {
      std::rethrow_exception(session.failure());
    } catch (const vexlo::Error&) {
      // The link loop's to report and retry.
    } catch (...) {
      __builtin_trap();
    }
  }
  check_sent(world->connection->sent);
  world->connection.reset();
  // The saved runs of this input go; the folder stays (its removal is slow).
  for (const fs::directory_entry& entry : fs::directory_iterator(world->settings.results_dir)) {
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
  return 0;
}
