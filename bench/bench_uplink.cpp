// The node link's per-request and per-message paths: the bearer-token check of
// request authentication beside the three bare meta reads it stands on, and
// the inventory over 500 local datasets beside the candle store's listing
// alone, with the cached call that serves hello, heartbeat and inventory
// messages in between scans.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "foundation/server/credential_vault.h"
#include "foundation/server/state_db.h"
#include "market/candle_store.h"
#include "uplink/node_link.h"

namespace {

namespace fs = std::filesystem;
using vexlo::Json;
using vexlo::uplink::NodeLinkClient;

constexpr int DATASETS = 500;
constexpr int CANDLES_PER_DATASET = 1440;
constexpr const char* MEMBER_TOKEN = "member-token-0b1e7c93d2";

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

vexlo::foundation::RuntimeSettings settings_in(const fs::path& root) {
  vexlo::foundation::RuntimeSettings s;
  s.schema_version = "1";
  s.state_dir = root / "state";
  s.data_dir = root / "data";
  s.results_dir = root / "results";
  s.credential_storage = "keychain";
  return s;
}

// A linked profile under vault storage, as request authentication sees it;
// the token check never opens the vault.
struct LinkedProfile {
  BenchDir dir;
  vexlo::foundation::RuntimeSettings settings = settings_in(dir.path);
  vexlo::foundation::StateDB db{settings};
  boost::asio::io_context io;
  std::unique_ptr<NodeLinkClient> client;
  LinkedProfile() {
    db.set_meta("vexloLink", Json{{"credentialStorage", "macos-keychain-1"},
                                  {"credentialRef", "link-" + std::string(64, 'a')},
                                  {"nodeId", "node-42"},
                                  {"wsOrigin", "wss://ws.vexlo.invalid"}});
    db.set_meta("vexloAuthorizedTokenHash", vexlo::auth::token_digest(MEMBER_TOKEN));
    db.set_meta("vexloMemberCredentialRef", "member-" + std::string(64, 'b'));
    client = std::make_unique<NodeLinkClient>(io.get_executor(), settings, db);
  }
};

// arg 0: the member's own token (link and digest read); arg 1: a stranger's
// (link, digest and plain bootstrap value read, then compared).
void BM_IsAuthorizedToken(benchmark::State& state) {
  LinkedProfile profile;
  const std::string token = state.range(0) == 0 ? MEMBER_TOKEN : "stranger-token-77";
  const bool expected = state.range(0) == 0;
  for (auto _ : state) {
    if (profile.client->is_authorized_token(token) != expected) state.SkipWithError("wrong answer");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsAuthorizedToken)->Arg(0)->Arg(1)->ArgName("stranger")->Unit(benchmark::kMicrosecond);

void BM_ThreeMetaReads(benchmark::State& state) {
  LinkedProfile profile;
  for (auto _ : state) {
    benchmark::DoNotOptimize(profile.db.get_meta("vexloLink"));
    benchmark::DoNotOptimize(profile.db.get_meta("vexloAuthorizedTokenHash"));
    benchmark::DoNotOptimize(profile.db.get_meta("vexloBootstrapToken"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ThreeMetaReads)->Unit(benchmark::kMicrosecond);

// 500 one-day datasets of one-minute candles over two exchanges.
struct LocalData {
  BenchDir dir;
  vexlo::foundation::RuntimeSettings settings = settings_in(dir.path);
  LocalData() {
    settings.credential_storage = "legacy";
    vexlo::market::CandleStore store(settings.data_dir);
    std::vector<vexlo::market::Candle> candles;
    for (int k = 0; k < CANDLES_PER_DATASET; ++k) {
      const double p = 100 + k * 0.01;
      candles.push_back({1'700'000'040'000LL + k * 60'000LL, p, p + 1, p - 1, p + 0.5, 10, std::nullopt, std::nullopt});
    }
    for (int i = 0; i < DATASETS; ++i) {
      char symbol[32];
      std::snprintf(symbol, sizeof symbol, "C%03d-USDT", i);
      store.save_candles(i % 2 ? "okx" : "bybit", symbol, "1m", candles);
    }
  }
};

void BM_ListLocalData500(benchmark::State& state) {
  LocalData data;
  const vexlo::market::CandleStore store(data.settings.data_dir);
  for (auto _ : state) benchmark::DoNotOptimize(store.list_local_data());
  state.SetItemsProcessed(state.iterations() * DATASETS);
}
BENCHMARK(BM_ListLocalData500)->Unit(benchmark::kMillisecond);

// arg 0: every call scans (the cache forgotten first); arg 1: served from the cache.
void BM_BuildInventory500(benchmark::State& state) {
  LocalData data;
  vexlo::foundation::StateDB db(data.settings);
  boost::asio::io_context io;
  NodeLinkClient client(io.get_executor(), data.settings, db);
  const bool cached = state.range(0) != 0;
  NodeLinkClient::reset_inventory_cache();
  if (client._build_inventory()->size() != DATASETS) state.SkipWithError("short inventory");
  for (auto _ : state) {
    if (!cached) NodeLinkClient::reset_inventory_cache();
    benchmark::DoNotOptimize(client._build_inventory());
  }
  state.SetItemsProcessed(state.iterations() * DATASETS);
}
BENCHMARK(BM_BuildInventory500)->Arg(0)->Arg(1)->ArgName("cached")->Unit(benchmark::kMicrosecond);

}  // namespace
