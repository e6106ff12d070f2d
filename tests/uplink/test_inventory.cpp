// Capabilities, the inventory of local datasets with its process-wide cache,
// and the hello message.
#include <gtest/gtest.h>

#include <cstdio>

#include "market/candle_store.h"
#include "uplink/wire.h"
#include "uplink_fixtures.h"

namespace vexlo::uplink::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class Inventories : public LinkFixture {
 protected:
  void SetUp() override { NodeLinkClient::reset_inventory_cache(); }

  // A client whose listing is the real candle store, counted and failing on demand.
  void make_counted_client() {
    make_client(false, {}, [this](NodeLinkOptions& o) {
      o.list_local_data = [this] {
        ++scans;
        if (fail_listing) throw std::runtime_error("data folder unreadable");
        return market::CandleStore(settings.data_dir).list_local_data();
      };
    });
  }

  void save_dataset(const std::string& exchange, const std::string& symbol, std::int64_t first_ms = 60000) {
    const std::vector<market::Candle> candles = {{first_ms, 1, 2, 0.5, 1.5, 10, std::nullopt, std::nullopt},
                                                 {first_ms + 60000, 1.5, 2, 1, 1.8, 4, std::nullopt, std::nullopt}};
    market::CandleStore(settings.data_dir).save_candles(exchange, symbol, "1m", candles);
  }

  int scans = 0;
  bool fail_listing = false;
};

TEST_F(Inventories, TakesTheFirst500DatasetsInListingOrderWithoutLocalDetails) {
  make_counted_client();
  for (int i = 0; i < 501; ++i) {
    char symbol[32];
    std::snprintf(symbol, sizeof symbol, "S%04dUSDT", i);
    save_dataset(i < 300 ? "okx" : "bybit", symbol);
  }
  const auto listing = market::CandleStore(settings.data_dir).list_local_data();
  ASSERT_EQ(listing.size(), 501u);
  const Inventory inventory = client->_build_inventory();
  ASSERT_EQ(inventory->size(), 500u);
  for (std::size_t i = 0; i < 500; ++i) {
    EXPECT_EQ((*inventory)[i]["exchange"], listing[i].exchange);
    EXPECT_EQ((*inventory)[i]["symbol"], listing[i].symbol);
  }
  EXPECT_EQ((*inventory)[0]["exchange"], "bybit");  // exchange folders first, then files
  EXPECT_EQ((*inventory)[0]["symbol"], "S0300USDT");
  EXPECT_EQ((*inventory)[499]["symbol"], "S0298USDT");
  const Json& entry = (*inventory)[0];
  EXPECT_EQ(write_json(entry), "{\"exchange\":\"bybit\",\"symbol\":\"S0300USDT\",\"bar\":\"1m\",\"count\":2,"
                               "\"minTimeMs\":60000,\"maxTimeMs\":120000,\"days\":0.0,\"sizeMb\":" +
                                   write_json(listing[0].size_mb) + "}");
}

TEST_F(Inventories, ServesTheCacheFor30SecondsAcrossClients) {
  make_counted_client();
  save_dataset("okx", "BTC-USDT");
  const Inventory first = client->_build_inventory();
  EXPECT_EQ(scans, 1);
  clock->advance(milliseconds(29900));
  EXPECT_EQ(client->_build_inventory(), first);  // the same shared list
  EXPECT_EQ(scans, 1);
  {
    // Another client of the process sees the same cache.
    NodeLinkOptions other;
    other.clock = clock;
    other.list_local_data = [this] {
      ++scans;
      return std::vector<market::ListingEntry>{};
    };
    NodeLinkClient second(io.get_executor(), settings, *db, std::move(other));
    EXPECT_EQ(second._build_inventory(), first);
    EXPECT_EQ(scans, 1);
  }
  clock->advance(milliseconds(100));  // 30.0 s after the build
  save_dataset("okx", "ETH-USDT");
  EXPECT_EQ(client->_build_inventory()->size(), 2u);
  EXPECT_EQ(scans, 2);
}

TEST_F(Inventories, ScansAnEmptyStoreEveryCall) {
  make_counted_client();
  EXPECT_EQ(*client->_build_inventory(), Json::array());
  EXPECT_EQ(*client->_build_inventory(), Json::array());
  EXPECT_EQ(scans, 2);
}

TEST_F(Inventories, AFailingListingFallsBackToTheLastList) {
  make_counted_client();
  save_dataset("okx", "BTC-USDT");
  fail_listing = true;
  EXPECT_EQ(*client->_build_inventory(), Json::array());  // nothing built yet
  fail_listing = false;
  const Inventory built = client->_build_inventory();
  ASSERT_EQ(built->size(), 1u);
  clock->advance(std::chrono::hours(5));
  fail_listing = true;
  EXPECT_EQ(client->_build_inventory(), built);  // however old
  EXPECT_EQ(client->_build_inventory(), built);
  EXPECT_EQ(scans, 4);  // each call after the time-out tries the scan again
  fail_listing = false;
  save_dataset("okx", "ETH-USDT");
  EXPECT_EQ(client->_build_inventory()->size(), 2u);
  NodeLinkClient::reset_inventory_cache();  // as after a download
  clock->advance(seconds(1));
  client->_build_inventory();
  EXPECT_EQ(scans, 6);
}

TEST_F(Inventories, CapabilitiesFollowTheRemoteJobSwitch) {
  make_client(false);
  const Json expected = Json::parse(R"({"supportsSingleRun":true,"supportsSweep":true,"supportsLocalData":true,
    "supportsRemoteDownload":true,"remoteJobsEnabled":true,"executionModels":["next_open","same_close"],
    "supportedOxleLanguageVersions":["1","2"],"oxle":{"alertsEnabled":true,"externalStreamsEnabled":true,
    "maxStreams":8,"maxExternalStreams":2,"maxPanels":4,"maxAlerts":8,"warningCap":20}})");
  EXPECT_EQ(_json_dumps(client->_node_capabilities()), _json_dumps(expected));
  make_client(false, [](foundation::RuntimeSettings& s) {
    s.remote_jobs_enabled = false;
    s.oxle_alerts_enabled = false;
    s.oxle_max_panels = 0;
  });
  const Json off = client->_node_capabilities();
  for (const char* key : {"supportsSingleRun", "supportsSweep", "supportsRemoteDownload", "remoteJobsEnabled"})
    EXPECT_EQ(off[key], false) << key;
  EXPECT_EQ(off["supportsLocalData"], true);
  EXPECT_EQ(off["oxle"]["alertsEnabled"], false);
  EXPECT_EQ(off["oxle"]["maxPanels"], 0);
}

TEST_F(Inventories, HelloCarriesTheSettingsAsTheyAreAndAWholeMillisecondStamp) {
  make_client(false, [](foundation::RuntimeSettings& s) { s.node_display_name = "  Desk \xe2\x80\x94 7 "; });
  clock->set(std::chrono::system_clock::time_point{std::chrono::microseconds(1797471903123987)});
  const Json hello = client->_hello_payload();
  std::vector<std::string> keys;
  for (const auto& [key, value] : hello.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "displayName", "engineVersion", "schemaVersion", "capabilities",
                                            "inventory", "sentAt"}));
  EXPECT_EQ(hello["type"], "hello");
  EXPECT_EQ(hello["displayName"], "  Desk \xe2\x80\x94 7 ");
  EXPECT_EQ(hello["engineVersion"], "2026.10.29-quality1");
  EXPECT_EQ(hello["schemaVersion"], "1");
  EXPECT_EQ(hello["capabilities"], client->_node_capabilities());
  EXPECT_EQ(hello["inventory"], Json::array());
  ASSERT_TRUE(hello["sentAt"].is_number_integer());
  EXPECT_EQ(hello["sentAt"], 1797471903123LL);
}

}  // namespace
}  // namespace vexlo::uplink::testing
