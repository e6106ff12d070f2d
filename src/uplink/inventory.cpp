// What the node tells the service about itself: its capabilities, the list of
// locally stored candle datasets (cached process-wide), and the hello message
// that opens every session.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "foundation/strategy_rules.h"
#include "market/candle_store.h"
#include "uplink/async_kit.h"
#include "uplink/node_link.h"
#include "uplink/wire.h"

namespace vexlo::uplink {

namespace {

// One cache for every client of the process: the wall-clock seconds of the
// last successful build and the list built then. Replaced as a whole.
struct InventoryCache {
  std::mutex guard;
  double built_at = 0.0;
  Inventory list = std::make_shared<const Json>(Json::array());
};

InventoryCache& inventory_cache() {
  static InventoryCache cache;
  return cache;
}

Json optional_ms(const std::optional<std::int64_t>& ms) { return ms ? Json(*ms) : Json(); }

// The local file path and the coverage error never leave the machine.
Json inventory_entry(const market::ListingEntry& dataset) {
  Json entry = Json::object();
  entry["exchange"] = dataset.exchange;
  entry["symbol"] = dataset.symbol;
  entry["bar"] = dataset.bar;
  entry["count"] = static_cast<std::int64_t>(dataset.coverage.count);
  entry["minTimeMs"] = optional_ms(dataset.coverage.min_time_ms);
  entry["maxTimeMs"] = optional_ms(dataset.coverage.max_time_ms);
  entry["days"] = dataset.coverage.days;
  entry["sizeMb"] = dataset.size_mb;
  return entry;
}

}  // namespace

void NodeLinkClient::reset_inventory_cache() {
  InventoryCache& cache = inventory_cache();
  auto empty = std::make_shared<const Json>(Json::array());
  std::lock_guard lock(cache.guard);
  cache.built_at = 0.0;
  cache.list = std::move(empty);
}

Inventory NodeLinkClient::_build_inventory() {
  InventoryCache& cache = inventory_cache();
  const double now = wall_seconds(*clock_);
  Inventory cached;
  double built_at = 0.0;
  {
    std::lock_guard lock(cache.guard);
    cached = cache.list;
    built_at = cache.built_at;
  }
  // An empty list is never served from the cache.
  if (now - built_at < INVENTORY_CACHE_TTL_SECONDS && !cached->empty()) return cached;
  try {
    const std::vector<market::ListingEntry> datasets = list_local_data_();
    Json list = Json::array();
    const std::size_t n = std::min(datasets.size(), INVENTORY_MAX_ENTRIES);
    list.get_ref<Json::array_t&>().reserve(n);
    for (std::size_t i = 0; i < n; ++i) list.push_back(inventory_entry(datasets[i]));
    auto built = std::make_shared<const Json>(std::move(list));
    {
      std::lock_guard lock(cache.guard);
      cache.built_at = now;
      cache.list = built;
    }
    return built;
  } catch (const std::exception&) {
    // The old list, however old, or nothing; the cache stays as it was.
    if (!cached->empty()) return cached;
    return std::make_shared<const Json>(Json::array());
  }
}

Json NodeLinkClient::_node_capabilities() const {
  const bool remote = settings_.remote_jobs_enabled;
  Json versions = Json::array();
  for (std::string_view v : foundation::OXLE_SUPPORTED_LANGUAGE_VERSIONS) versions.push_back(v);
  Json oxle = Json::object();
  oxle["alertsEnabled"] = settings_.oxle_alerts_enabled;
  oxle["externalStreamsEnabled"] = settings_.oxle_external_streams_enabled;
  oxle["maxStreams"] = settings_.oxle_max_streams;
  oxle["maxExternalStreams"] = settings_.oxle_max_external_streams;
  oxle["maxPanels"] = settings_.oxle_max_panels;
  oxle["maxAlerts"] = settings_.oxle_max_alerts;
  oxle["warningCap"] = settings_.oxle_warning_cap;
  Json capabilities = Json::object();
  capabilities["supportsSingleRun"] = remote;
  capabilities["supportsSweep"] = remote;
  capabilities["supportsLocalData"] = true;
  capabilities["supportsRemoteDownload"] = remote;
  capabilities["remoteJobsEnabled"] = remote;
  capabilities["executionModels"] = Json::array({"next_open", "same_close"});
  capabilities["supportedOxleLanguageVersions"] = std::move(versions);
  capabilities["oxle"] = std::move(oxle);
  return capabilities;
}

Json NodeLinkClient::_hello_payload() {
  Json capabilities = _node_capabilities();
  const Inventory inventory = _build_inventory();
  Json hello = Json::object();
  hello["type"] = "hello";
  hello["displayName"] = settings_.node_display_name;
  hello["engineVersion"] = settings_.engine_version;
  hello["schemaVersion"] = settings_.schema_version;
  hello["capabilities"] = std::move(capabilities);
  hello["inventory"] = *inventory;
  hello["sentAt"] = static_cast<std::int64_t>(std::floor(wall_seconds(*clock_) * 1000.0));
  return hello;
}

}  // namespace vexlo::uplink
