// A disk without room, as the served workbench meets it: `vexlo --headless`
// whose file size limit the test lowers while it runs (prlimit on its process,
// with SIGXFSZ ignored so that a write past the limit fails with EFBIG rather
// than ending the process). An upload, a backtest whose result cannot be
// saved and an alert create answer 503 with what to do, and every file saved before, in the data
// and the results folders, reads back byte for byte, with no temporary beside.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "common/errors.h"
#include "common/json.h"
#include "headless_server.h"

namespace vexlo::http::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* OWNER_TOKEN = "owner-token-for-the-full-disk-0123456789";
constexpr std::int64_t MINUTE_MS = 60'000;
constexpr std::int64_t STORAGE_FULL_E2E_FIRST_MS = 1'704'067'200'000;  // 2024-01-01
// Below every file the requests write (a candle file of 300 rows, a result).
constexpr rlim_t SMALL_LIMIT = 4096;

Json storage_full_e2e_candles(std::int64_t first, std::int64_t count) {
  Json rows = Json::array();
  for (std::int64_t i = first; i < first + count; ++i) {
    const double mid = 100.0 + 10.0 * std::sin(static_cast<double>(i) / 12.0) + 0.01 * static_cast<double>(i);
    rows.push_back(Json{{"time", STORAGE_FULL_E2E_FIRST_MS + i * MINUTE_MS}, {"open", mid - 0.2}, {"high", mid + 1.0},
                        {"low", mid - 1.0}, {"close", mid + 0.2}, {"volume", 5.0 + static_cast<double>(i % 7)}});
  }
  return Json{{"exchange", "bybit"}, {"symbol", "BTCUSDT"}, {"bar", "1m"}, {"candles", std::move(rows)}};
}

// Every file under `folder` with its bytes.
std::map<std::string, std::string> files_under(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = read_text(entry.path());
  }
  return files;
}

// The names of the files that differ between two listings, for a short report.
std::string changed_names(const std::map<std::string, std::string>& before,
                          const std::map<std::string, std::string>& after) {
  std::string names;
  for (const auto& [name, bytes] : after) {
    const auto was = before.find(name);
    if (was == before.end() || was->second != bytes) names += " " + name;
  }
  for (const auto& [name, bytes] : before) {
    if (!after.contains(name)) names += " -" + name;
  }
  return names;
}

// The file size limit of the server's processes, soft only, so that it can be
// lifted again.
void limit_file_size(pid_t pid, rlim_t bytes) {
  for (const pid_t member : process_tree(pid)) {
    rlimit current{};
    ASSERT_EQ(::prlimit(member, RLIMIT_FSIZE, nullptr, &current), 0);
    const rlimit lowered{bytes, current.rlim_max};
    ASSERT_EQ(::prlimit(member, RLIMIT_FSIZE, &lowered, nullptr), 0);
  }
}

#ifdef VEXLO_EXECUTABLE
TEST(StorageFullEndToEnd, UploadsAndRunsThatFindNoRoomAnswer503AndKeepWhatWasSaved) {
  TempDir scratch;
  const fs::path root = scratch.path() / "profile";
  link_profile(root, OWNER_TOKEN);
  // An ignored signal stays ignored across exec: the server inherits it.
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  std::optional<HeadlessServer> server;
  server.emplace(root, scratch.path() / "server.out");
  std::signal(SIGXFSZ, previous);
  const std::optional<int> port = server->port();
  ASSERT_TRUE(port.has_value()) << server->output();
  TestClient client(static_cast<std::uint16_t>(*port));
  const HeaderList token = bearer(OWNER_TOKEN);
  const Json run{{"exchange", "bybit"},
                 {"symbol", "BTCUSDT"},
                 {"bar", "1m"},
                 {"strategy", {{"type", "ema_cross"}, {"fast", 5}, {"slow", 21}}}};
  const Json alert{{"id", "00000000-0000-4000-8000-000000000001"},
                   {"operationId", "00000000-0000-4000-8000-000000000002"},
                   {"definition",
                    {{"name", "Breakout"},
                     {"exchange", "bybit"},
                     {"symbol", "BTCUSDT"},
                     {"bar", "1m"},
                     {"strategy", {{"code", "script(name='Alert', version=2, overlay=true)\nbar:\nalert up = close > 100\n"}}},
                     {"condition", "up"}}}};

  const ClientResponse first = client.post_json("/api/data/upload", storage_full_e2e_candles(0, 300), token);
  ASSERT_EQ(first.status, 200) << first.body;
  const ClientResponse saved_run = client.post_json("/api/backtest/run", run, token);
  ASSERT_EQ(saved_run.status, 200) << saved_run.body.substr(0, 400);
  const std::string saved_file = saved_run.json()["result"]["file"];
  const std::map<std::string, std::string> data = files_under(root / "data");
  const std::map<std::string, std::string> results = files_under(root / "results");
  ASSERT_FALSE(data.empty());
  ASSERT_TRUE(results.contains(saved_file));

  limit_file_size(server->pid(), SMALL_LIMIT);
  const ClientResponse upload = client.post_json("/api/data/upload", storage_full_e2e_candles(300, 300), token);
  EXPECT_EQ(upload.status, 503) << upload.body;
  EXPECT_EQ(upload.detail(), STORAGE_FULL_MESSAGE);
  const ClientResponse unsaved = client.post_json("/api/backtest/run", run, token);
  EXPECT_EQ(unsaved.status, 503) << unsaved.body.substr(0, 400);
  EXPECT_EQ(unsaved.detail(), STORAGE_FULL_MESSAGE);
  const ClientResponse unstored = client.post_json("/api/alerts", alert, token);
  EXPECT_EQ(unstored.status, 503) << unstored.body.substr(0, 400);
  EXPECT_EQ(unstored.detail(), STORAGE_FULL_MESSAGE);
  EXPECT_EQ(changed_names(data, files_under(root / "data")), "");
  EXPECT_EQ(changed_names(results, files_under(root / "results")), "");

  // With room again the same upload is taken, over the rows kept before.
  limit_file_size(server->pid(), RLIM_INFINITY);
  const ClientResponse retried = client.post_json("/api/data/upload", storage_full_e2e_candles(300, 300), token);
  ASSERT_EQ(retried.status, 200) << retried.body;
  EXPECT_EQ(retried.json()["result"]["stored"], 600);
  EXPECT_EQ(client.post_json("/api/alerts", alert, token).status, 200);
  const ClientResponse listed = client.get("/api/results", token);
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.json()["results"].size(), 1u) << listed.body;
  EXPECT_EQ(listed.json()["results"][0]["file"], saved_file);
  EXPECT_TRUE(server->stop()) << server->output();
}
#endif

}  // namespace
}  // namespace vexlo::http::testing
