// The lifespan: start and stop steps in their order, a failing start step
// that leaves the server not serving, a failing stop step that ends the stop
// with one redacted log line; over recording fakes, and over the application.
// The start's clearing of killed saves' temporaries, and its refusal of a
// damaged state database, over the application and the executable.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app_fixture.h"
#include "foundation/server/state_db.h"
#include "headless_server.h"
#include "http/lifespan.h"
#include "http/server_log.h"

namespace vexlo::http::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

struct Recorder {
  std::shared_ptr<CallLog> calls = std::make_shared<CallLog>();
  std::string failing;  // the step that throws
  LifespanStep step(const std::string& name) {
    return [calls = calls, name, this]() -> asio::awaitable<void> {
      calls->add(name);
      if (name == failing) throw std::runtime_error("step failed with Authorization: Bearer hidden-token-123");
      co_return;
    };
  }
  LifespanTargets targets() {
    LifespanTargets t;
    t.resume_workers = step("resume_workers");
    t.start_uplink = step("UPLINK.start");
    t.recover_downloads = step("DOWNLOADS.recover");
    t.recover_research = step("RESEARCH_API.recover");
    t.start_research = step("RESEARCH_API.start");
    t.stop_downloads = step("DOWNLOADS.stop");
    t.close_research = step("RESEARCH_API.close");
    t.close_agent_providers = step("AGENT_API.providers.close");
    t.close_agent_service = step("AGENT_API.service.close");
    t.stop_workers = step("stop_workers");
    t.stop_jobs = step("JOBS.stop");
    t.stop_study_jobs = step("STUDY_JOBS.stop");
    t.stop_inline_evaluations = step("_stop_inline_evaluations");
    t.close_acquisition = step("LOCAL_OXLE_API.acquisition.close");
    t.stop_live_market = step("LIVE_MARKET.stop");
    t.stop_live_backfills = step("LIVE_BACKFILLS.stop");
    t.stop_uplink = step("UPLINK.stop");
    return t;
  }
};

template <class T>
T lifespan_run(asio::awaitable<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

std::vector<std::string> names(std::span<const std::string_view> list) { return {list.begin(), list.end()}; }

TEST(Lifespan, StepsRunInTheirOrder) {
  Recorder recorder;
  const Lifespan lifespan = build_lifespan(recorder.targets());
  lifespan_run(lifespan.start());
  EXPECT_EQ(recorder.calls->calls(), names(START_STEP_NAMES));
  std::vector<std::string> lines;
  ServerLog log([&lines](const std::string& line) { lines.push_back(line); });
  EXPECT_TRUE(lifespan_run(lifespan.stop(log)));
  std::vector<std::string> expected = names(START_STEP_NAMES);
  for (std::string_view name : STOP_STEP_NAMES) expected.emplace_back(name);
  EXPECT_EQ(recorder.calls->calls(), expected);
  EXPECT_TRUE(lines.empty());
}

TEST(Lifespan, AbsentServicesLeaveTheirStepsOut) {
  Recorder recorder;
  LifespanTargets targets = recorder.targets();
  targets.recover_research = {};
  targets.close_agent_service = {};
  const Lifespan lifespan = build_lifespan(targets);
  EXPECT_EQ(lifespan.start_steps().size(), std::size(START_STEP_NAMES) - 1);
  EXPECT_EQ(lifespan.stop_steps().size(), std::size(STOP_STEP_NAMES) - 1);
}

TEST(Lifespan, FailingStartStepEndsTheStart) {
  Recorder recorder;
  recorder.failing = "DOWNLOADS.recover";
  const Lifespan lifespan = build_lifespan(recorder.targets());
  EXPECT_THROW(lifespan_run(lifespan.start()), std::runtime_error);
  EXPECT_EQ(recorder.calls->calls(), (std::vector<std::string>{"resume_workers", "UPLINK.start", "DOWNLOADS.recover"}));
}

TEST(Lifespan, FailingStopStepIsLoggedRedactedAndEndsTheStop) {
  Recorder recorder;
  recorder.failing = "stop_workers";
  const Lifespan lifespan = build_lifespan(recorder.targets());
  std::vector<std::string> lines;
  ServerLog log([&lines](const std::string& line) { lines.push_back(line); });
  EXPECT_FALSE(lifespan_run(lifespan.stop(log)));
  EXPECT_EQ(recorder.calls->calls(),
            (std::vector<std::string>{"DOWNLOADS.stop", "RESEARCH_API.close", "AGENT_API.providers.close",
                                      "AGENT_API.service.close", "stop_workers"}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" vexlo ERROR Shutdown step stop_workers failed: "), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("hidden-token-123"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("[redacted]"), std::string::npos) << lines[0];
}

// The application's slots, fake, in the places the lifespan gives them.
std::vector<std::string> recorded_lifespan(const std::vector<std::string>& calls) {
  std::vector<std::string> out;
  for (const std::string& call : calls) {
    if (call != "AGENT_API.research") out.push_back(call);
  }
  return out;
}

TEST(ApplicationLifespan, SlotsStartAndStopInOrder) {
  AppHarness harness({.agent = true, .slot_fakes = true});
  ASSERT_TRUE(harness.serving());
  EXPECT_EQ(harness.client()->get("/api/system/health").status, 200);
  EXPECT_TRUE(harness.stop());
  EXPECT_EQ(recorded_lifespan(harness.calls().calls()),
            (std::vector<std::string>{"resume_workers", "UPLINK.start", "RESEARCH_API.recover", "RESEARCH_API.start",
                                      "RESEARCH_API.close", "AGENT_API.providers.close", "AGENT_API.service.close",
                                      "stop_workers", "_stop_inline_evaluations", "LOCAL_OXLE_API.acquisition.close",
                                      "UPLINK.stop"}));
  // The agent's action service was given the research API.
  EXPECT_TRUE(harness.calls().contains("AGENT_API.research"));
}

TEST(ApplicationLifespan, FailingStartStepLeavesTheServerNotServing) {
  AppHarness harness({.slot_fakes = true,
                      .research_start_failure = std::make_exception_ptr(std::runtime_error("alert service failed"))});
  EXPECT_FALSE(harness.serving());
  ASSERT_TRUE(harness.start_failure());
  EXPECT_THROW(std::rethrow_exception(harness.start_failure()), std::runtime_error);
  EXPECT_EQ(harness.calls().calls(), (std::vector<std::string>{"resume_workers", "UPLINK.start",
                                                               "RESEARCH_API.recover", "RESEARCH_API.start"}));
}

TEST(ApplicationLifespan, FailingStopStepEndsTheStop) {
  AppHarness harness({.slot_fakes = true,
                      .research_close_failure = std::make_exception_ptr(std::runtime_error("paper sessions hung"))});
  ASSERT_TRUE(harness.serving());
  EXPECT_FALSE(harness.stop());
  const auto calls = harness.calls().calls();
  EXPECT_EQ(calls.back(), "RESEARCH_API.close");
  EXPECT_FALSE(harness.calls().contains("UPLINK.stop"));
  const auto lines = harness.log_lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.find("ERROR Shutdown step") != std::string::npos; }),
            1);
}

TEST(ApplicationLifespan, TheProcessWorkerHostByDefault) {
  AppHarness harness({.adjust = [](ApplicationParts& parts) {
    parts.resume_workers = {};
    parts.stop_workers = {};
  }});
  ASSERT_TRUE(harness.serving());
  EXPECT_TRUE(harness.stop());
  EXPECT_FALSE(harness.calls().contains("resume_workers"));
  EXPECT_TRUE(harness.calls().contains("UPLINK.stop"));
}

// A save's hold on its folder, as another process keeps it: shared on the
// results folder itself, exclusive on an exchange folder's candle lock file.
class SaveInProgress {
 public:
  SaveInProgress() = default;
  SaveInProgress(const SaveInProgress&) = delete;
  SaveInProgress& operator=(const SaveInProgress&) = delete;
  ~SaveInProgress() {
    if (fd_ >= 0) ::close(fd_);
  }
  void hold(const fs::path& path, int operation = LOCK_SH) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    ASSERT_EQ(::flock(fd_, operation), 0);
  }

 private:
  int fd_ = -1;
};

// The start removes what saves killed before their rename left in the results
// folder, unless a save of the folder is in progress: the temporary may then be
// its own. Every other name there stays as it was.
TEST(ApplicationStart, RemovesTheTemporariesOfKilledSavesUnlessASaveIsInProgress) {
  const std::string leftover = ".result-0123456789abcdef.part";
  const std::vector<std::string> kept = {"single_a.json", "notes.part", ".result-kept.json", ".part",
                                         ".single_a.json.tmp-0123456789abcdef"};
  for (const bool save_in_progress : {false, true}) {
    SCOPED_TRACE(save_in_progress ? "a save in progress" : "no save in progress");
    SaveInProgress other_save;
    fs::path results;
    AppHarness harness({.adjust = [&](ApplicationParts& parts) {
      results = parts.settings->results_dir;
      fs::create_directories(results);
      std::ofstream(results / leftover) << "{\"partial\":";
      for (const std::string& name : kept) std::ofstream(results / name) << "keep " << name;
      if (save_in_progress) other_save.hold(results);
    }});
    ASSERT_TRUE(harness.serving());
    EXPECT_EQ(fs::exists(results / leftover), save_in_progress);
    for (const std::string& name : kept) EXPECT_EQ(read_text(results / name), "keep " + name);
  }
}

// The same for the candle store, folder by folder: a save holding one exchange
// folder's lock keeps that folder's temporaries, and only that folder's.
TEST(ApplicationStart, RemovesTheCandleTemporariesOfKilledSavesInEveryFolderNoSaveHolds) {
  const std::string leftover = ".candles-0123456789abcdef.part";
  const std::string lock_file = ".candles.lock";
  const std::vector<std::string> kept = {"BTC_USDT_1m.parquet", ".candles-.part", ".candles-1.partial",
                                         "x.candles-1.part", ".result-0123456789abcdef.part"};
  const std::vector<std::string> exchanges = {"okx", "bybit", "hyperliquid"};
  for (const bool save_in_progress : {false, true}) {
    SCOPED_TRACE(save_in_progress ? "a save of okx in progress" : "no save in progress");
    SaveInProgress okx_save;
    fs::path data;
    AppHarness harness({.adjust = [&](ApplicationParts& parts) {
      data = parts.settings->data_dir;
      for (const std::string& exchange : exchanges) {
        fs::create_directories(data / exchange);
        std::ofstream(data / exchange / lock_file);
        std::ofstream(data / exchange / leftover) << "PAR1 partial";
        for (const std::string& name : kept) std::ofstream(data / exchange / name) << "keep " << name;
      }
      if (save_in_progress) okx_save.hold(data / "okx" / lock_file, LOCK_EX);
    }});
    ASSERT_TRUE(harness.serving());
    for (const std::string& exchange : exchanges) {
      SCOPED_TRACE(exchange);
      EXPECT_EQ(fs::exists(data / exchange / leftover), save_in_progress && exchange == "okx");
      EXPECT_TRUE(fs::exists(data / exchange / lock_file));
      for (const std::string& name : kept) EXPECT_EQ(read_text(data / exchange / name), "keep " + name);
    }
  }
}

// Garbage over the pages of one table (and its indexes): the file still opens,
// and SQLite refuses it only once that table is read.
void damage_table(const fs::path& database, const std::string& table) {
  std::vector<std::int64_t> pages;
  std::int64_t page_size = 0;
  {
    SQLite::Database db(database.string(), SQLite::OPEN_READWRITE);
    page_size = db.execAndGet("PRAGMA page_size").getInt64();
    SQLite::Statement roots(db, "SELECT rootpage FROM sqlite_master WHERE tbl_name = ? AND rootpage > 0");
    roots.bind(1, table);
    while (roots.executeStep()) pages.push_back(roots.getColumn(0).getInt64());
  }
  ASSERT_FALSE(pages.empty());
  std::fstream file(database, std::ios::in | std::ios::out | std::ios::binary);
  for (const std::int64_t page : pages) {
    file.seekp((page - 1) * page_size);
    file << std::string(static_cast<std::size_t>(page_size), '\xa5');
  }
  ASSERT_TRUE(file.flush());
}

// A state database SQLite refuses as damaged ends the server's start with one
// error record that names the file and what to do, and an exit status rather
// than an abort; moved aside, it is replaced by a new one at the next start.
TEST(ApplicationStart, ADamagedStateDatabaseEndsTheStartWithItsPathAndTheWayOut) {
  struct Damage {
    std::string name;
    std::function<void(const fs::path&)> apply;
    std::string refusal;  // SQLite's
  };
  const std::vector<Damage> damages = {
      // Read first by the job manager, once its threads ran.
      {"the jobs table", [](const fs::path& db) { damage_table(db, "jobs"); }, "database disk image is malformed"},
      // Read by no step of the start: found by the check at the open.
      {"the result index", [](const fs::path& db) { damage_table(db, "result_index"); },
       "database disk image is malformed"},
      {"the header",
       [](const fs::path& db) {
         std::fstream(db, std::ios::in | std::ios::out | std::ios::binary) << std::string(100, '\xa5');
       },
       "file is not a database"},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    TempDir dir;
    const fs::path root = dir.path() / "profile";
    const fs::path database = root / "state" / "vexlo_node.db";
    { foundation::StateDB made(server_settings(root)); }
    damage.apply(database);
    {
      HeadlessServer server(root, dir.path() / "output.txt");
      EXPECT_EQ(server.ended(120), 1) << server.output();
    }
    const std::string log = read_text(root / "desktop.log");
    EXPECT_EQ(log.find("terminate called"), std::string::npos) << log;
    EXPECT_EQ(log.find("SIGABRT"), std::string::npos) << log;
    const std::string message = "The state database " + database.string() + " is damaged (" + damage.refusal +
                                "). Move it aside or restore it from a backup, then start Vexlo again: it creates "
                                "a new, empty state database.";
    // One record, the child's: its line is the message, once, with no C++
    // type before it. The terminal has the same message and the way out.
    const std::string header = " ERROR Desktop launch failed:\n";
    const std::size_t at = log.find(header);
    ASSERT_NE(at, std::string::npos) << log;
    const std::size_t line = at + header.size();
    EXPECT_EQ(log.substr(line, log.find('\n', line) - line), message) << log;
    EXPECT_EQ(log.find(header, line), std::string::npos) << log;
    EXPECT_EQ(log.find(message, line + 1), std::string::npos) << log;
    const std::string terminal = read_text(dir.path() / "output.txt");
    EXPECT_NE(terminal.find(message + "\n\nYour saved workspace was not reset."), std::string::npos) << terminal;

    fs::rename(database, database.string() + ".damaged");
    HeadlessServer again(root, dir.path() / "again.txt");
    EXPECT_TRUE(again.port().has_value()) << again.output();
    EXPECT_TRUE(again.stop());
  }
}

TEST(ApplicationSingletons, LocalSessionsOnlyWithAVaultAndTheRouteTableOrder) {
  AppHarness with_vault;
  EXPECT_NE(with_vault.app().local_sessions(), nullptr);
  AppHarness legacy({.vault = false});
  EXPECT_EQ(legacy.app().local_sessions(), nullptr);
  EXPECT_EQ(legacy.app().agent_api(), nullptr);

  const auto routes = with_vault.app().router().routes();
  ASSERT_GE(routes.size(), 4u);
  EXPECT_EQ(routes[0].name, "api_auth_validate");
  EXPECT_EQ(routes[1].name, "api_auth_local_session");
  EXPECT_EQ(routes[2].name, "api_system_health");
  EXPECT_EQ(routes.back().name, "serve_spa");
  // The gap repair route sits between the static mount and the fall-back.
  EXPECT_EQ(routes[routes.size() - 2].name, "api_history_repair");
  EXPECT_EQ(routes[routes.size() - 3].name, "static");
  // Provider routes move ahead of everything registered before them.
  with_vault.app().router().prepend([](Router& router) {
    router.add({"GET"}, "/api/agent/v1/sessions/{sid}/provider/events",
               [](Request&) -> asio::awaitable<Response> { co_return json_response(Json::object()); }, "provider");
  });
  EXPECT_EQ(with_vault.app().router().routes().front().name, "provider");
  EXPECT_EQ(with_vault.app().router().routes().back().name, "serve_spa");
}

}  // namespace
}  // namespace vexlo::http::testing
