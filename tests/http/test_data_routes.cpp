// The system and data routes through the served application: the release
// report, the update check, the link token, the diagnostics bundle and the
// local candle store with its downloads, over a real data folder.
#include <gtest/gtest.h>

#include <fstream>

#include "app_fixture.h"
#include "common/redaction.h"
#include "http/routes/system_routes.h"
#include "market/candle_store.h"
#include "market/download/venue_fetchers.h"
#include "market/download/market_services.h"

namespace vexlo::http::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* UNKNOWN_UUID = "0f8fad5b-d9cb-469f-a165-70867728950e";

HarnessOptions data_options(bool vault = true) {
  HarnessOptions options;
  options.vault = vault;
  options.adjust = [](ApplicationParts& parts) {
    parts.settings->max_download_days = 30;
    parts.routes[RouteGroup::System].push_back(add_system_routes);
    parts.routes[RouteGroup::System].push_back(add_data_routes);
    parts.services.fingerprint_candles = [](const Json& candles) { return "digest-of-" + std::to_string(candles.size()); };
    parts.services.list_results = [] { return std::vector<Json>{Json{{"file", "single_a.json"}}}; };
    // No venue is reachable from the tests: every request fails at once.
    market::download::VenueIo io;
    io.send = [](const std::string&, const market::download::VenueRequest&) -> market::download::VenueReply {
      throw market::download::VenueTransportError("unreachable in tests");
    };
    io.sleep = [](double) {};
    io.elapsed_seconds = [] { return 0.0; };
    io.now_ms = [] { return market::wall_clock_ms(); };
    parts.services.venue_fetchers = market::download::venue_fetchers(market::download::MarketServicesOptions{}, io);
  };
  return options;
}

class DataRoutes : public ::testing::Test {
 protected:
  AppHarness harness{data_options()};
  std::unique_ptr<TestClient> client = harness.client();
  HeaderList auth = bearer(harness.sign_in(std::string(MEMBER_TOKEN)));

  ClientResponse send(const std::string& method, const std::string& target, const std::optional<Json>& body = {}) {
    HeaderList headers = auth;
    if (body) headers.emplace_back("Content-Type", "application/json");
    return client->send(method, target, headers, body ? std::optional<std::string>(body->dump()) : std::nullopt);
  }
  fs::path data() const { return harness.root() / "data"; }
};

Json candle(std::int64_t time, double close = 10) {
  return Json{{"time", time}, {"open", 10}, {"high", 11}, {"low", 9}, {"close", close}, {"volume", 1}};
}

Json upload(const std::string& symbol, Json candles, const std::string& exchange = "bybit") {
  return Json{{"exchange", exchange}, {"symbol", symbol}, {"bar", "1m"}, {"candles", std::move(candles)}};
}

TEST_F(DataRoutes, SystemReportsAnswerTheirRecords) {
  const ClientResponse profile = send("GET", "/api/system/profile");
  ASSERT_EQ(profile.status, 200) << profile.body;
  const Json p = profile.json();
  EXPECT_TRUE(p["jobs"].is_array());
  EXPECT_EQ(p["release"]["status"], "ok");
  EXPECT_EQ(p["releaseSupport"]["marketMatrixCombinations"], 144);
  EXPECT_EQ(p["vexloLink"]["state"], "idle");
  EXPECT_EQ(send("GET", "/api/system/release").json()["image"]["recommendedTag"], "v1.4.3");
  EXPECT_EQ(send("GET", "/api/check-update").json(), (Json{{"updateAvailable", false}, {"reason", "no_update_url"}}));
  // Without the executable's template catalogue the route says so.
  EXPECT_EQ(send("GET", "/api/system/oxle-presets").status, 503);
  EXPECT_EQ(send("GET", "/api/exchanges").json()["bars"], Json::array({"1m", "5m", "15m", "30m", "1H", "4H", "1D"}));
}

TEST_F(DataRoutes, DiagnosticsAreRedacted) {
  record_error("diagnostics-test", "fetch https://venue.test/v1?apiKey=planted-key-123 failed with Bearer planted-token-456");
  const ClientResponse response = send("GET", "/api/system/diagnostics");
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(response.body.find("planted-key-123"), std::string::npos) << response.body;
  EXPECT_EQ(response.body.find("planted-token-456"), std::string::npos);
  const Json bundle = response.json();
  for (const char* key : {"generatedAtMs", "profile", "recentErrors", "jobs", "results", "dataSummary", "release",
                          "futureConnectivity"})
    EXPECT_TRUE(bundle.contains(key)) << key;
  EXPECT_EQ(bundle["results"].size(), 1u);
  EXPECT_EQ(bundle["dataSummary"]["count"], 0);
}

TEST_F(DataRoutes, LinkTokenChecksTheBearerAndStoresNothingWithTheVault) {
  const std::string ticket = auth[0].second.substr(std::string("Bearer ").size());
  struct Case {
    std::string name;
    HeaderList headers;
    Json body;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"empty", auth, Json{{"token", "  "}}, 400, "token is required"},
      {"no bearer", {}, Json{{"token", ticket}}, 401, ""},
      {"other", auth, Json{{"token", "vexlo-local-other"}}, 400, "link token must match the authenticated bearer token"},
      {"no token", auth, Json::object(), 422, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClientResponse r = client->post_json("/api/system/link-token", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.detail(), c.detail);
    }
  }
  const ClientResponse accepted = client->post_json("/api/system/link-token", Json{{"token", " " + ticket + " "}}, auth);
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(accepted.json()["stored"], false);
  EXPECT_EQ(accepted.json()["reason"], "Native sign-in already manages protected credentials.");
  EXPECT_TRUE(accepted.json().contains("link"));
  for (const std::string& call : harness.calls().calls()) EXPECT_FALSE(call.starts_with("UPLINK.set_bootstrap_token"));
  const ClientResponse removed = send("DELETE", "/api/system/link-token");
  EXPECT_EQ(removed.json()["cleared"], false);
}

TEST(DataRoutesWithoutVault, LinkTokenIsStoredAndStartsTheLink) {
  AppHarness harness(data_options(false));
  auto client = harness.client();
  const HeaderList auth = bearer(std::string(MEMBER_TOKEN));
  const ClientResponse stored = client->post_json("/api/system/link-token", Json{{"token", MEMBER_TOKEN}}, auth);
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(stored.json()["stored"], true);
  EXPECT_TRUE(harness.calls().contains("UPLINK.set_bootstrap_token " + std::string(MEMBER_TOKEN)));
}

TEST_F(DataRoutes, CoverageValidationAndExchangeChecks) {
  EXPECT_EQ(send("GET", "/api/data/coverage?exchange=bybit&symbol=BTCUSDT").json(),
            (Json{{"count", 0}, {"minTimeMs", nullptr}, {"maxTimeMs", nullptr}, {"days", 0}}));
  const Json empty = send("GET", "/api/data/validate?exchange=OKX&symbol=BTC-USDT-SWAP").json();
  EXPECT_EQ(empty["exchange"], "okx");
  EXPECT_EQ(empty["fingerprint"], nullptr);
  EXPECT_EQ(empty["validation"]["ok"], false);
  const ClientResponse instruments = send("GET", "/api/instruments?exchange=ByBit");
  ASSERT_EQ(instruments.status, 200) << instruments.body;
  EXPECT_EQ(instruments.json(), (Json{{"exchange", "bybit"}, {"instruments", Json::array()}}));
  struct Case {
    std::string target;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"/api/instruments?exchange=kraken", 400, "Unsupported exchange: kraken"},
      {"/api/data/coverage?exchange=bybit&symbol=BTCUSDT&bar=7m", 400, "Unsupported bar: 7m"},
      {"/api/data/validate?exchange=Kraken&symbol=X", 400, "Unsupported exchange: kraken"},
      {"/api/data/coverage?exchange=bybit&symbol=..", 400, "Invalid symbol"},
      {"/api/data/coverage?exchange=bybit&symbol=a%00b", 400, "Invalid symbol"},
      {"/api/data/coverage?exchange=bybit", 422, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const ClientResponse r = send("GET", c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.detail(), c.detail);
    }
  }
}

TEST_F(DataRoutes, UploadValidateRepairAndDelete) {
  Json rows = Json::array({candle(60'000), candle(120'000), candle(180'000)});
  rows[2].erase("close");
  const ClientResponse bad = send("POST", "/api/data/upload", upload("BTCUSDT", rows));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.detail(), "Invalid imported candle at index 2; no data saved");
  EXPECT_EQ(send("GET", "/api/data/coverage?exchange=bybit&symbol=BTCUSDT").json()["count"], 0);
  EXPECT_EQ(send("POST", "/api/data/upload", upload("BTCUSDT", Json::array())).detail(), "No candles provided");
  EXPECT_EQ(send("POST", "/api/data/upload", upload("BTCUSDT", rows, "kraken")).detail(),
            "Unsupported exchange: kraken");

  rows[2]["close"] = 10;
  const ClientResponse stored = send("POST", "/api/data/upload", upload("BTCUSDT", rows));
  ASSERT_EQ(stored.status, 200) << stored.body;
  const Json envelope = stored.json();
  EXPECT_EQ(envelope["ok"], true);
  EXPECT_EQ(envelope["result"]["stored"], 3);
  EXPECT_EQ(envelope["result"]["coverage"]["maxTimeMs"], 180'000);
  EXPECT_EQ(envelope["provenance"], (Json{{"schemaVersion", "1"}}));
  EXPECT_TRUE(envelope["limitsApplied"].is_object());

  const Json validated = send("GET", "/api/data/validate?exchange=bybit&symbol=BTCUSDT").json();
  EXPECT_EQ(validated["fingerprint"], "digest-of-3");
  EXPECT_EQ(validated["validation"]["ok"], true);
  EXPECT_EQ(send("GET", "/api/data").json()["data"].size(), 1u);

  const ClientResponse repaired = send("POST", "/api/data/repair", Json{{"exchange", "bybit"}, {"symbol", "BTCUSDT"}});
  ASSERT_EQ(repaired.status, 200) << repaired.body;
  EXPECT_EQ(repaired.json()["repairedCount"], 3);
  EXPECT_EQ(send("POST", "/api/data/repair", Json{{"exchange", "bybit"}, {"symbol", "ETHUSDT"}}).detail(),
            "No local data found for that market.");

  const Json target{{"exchange", "bybit"}, {"symbol", "BTCUSDT"}};
  const ClientResponse deleted = send("DELETE", "/api/data", target);
  EXPECT_EQ(deleted.json(), (Json{{"deleted", true}, {"exchange", "bybit"}, {"symbol", "BTCUSDT"}, {"bar", "1m"}}));
  const ClientResponse again = send("DELETE", "/api/data", target);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.detail(), "Data not found");
  EXPECT_EQ(send("DELETE", "/api/data", Json{{"exchange", "bybit"}, {"symbol", ".."}}).detail(), "Invalid symbol");
}

TEST_F(DataRoutes, SymbolsNeverLeaveTheExchangeFolder) {
  const fs::path sentinel = harness.root() / "sentinel.parquet";
  std::ofstream(sentinel) << "keep";
  for (const std::string symbol : {"../x", "a\\b"}) {
    SCOPED_TRACE(symbol);
    const ClientResponse r = send("POST", "/api/data/upload", upload(symbol, Json::array({candle(60'000)})));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  for (const auto& entry : fs::recursive_directory_iterator(harness.root())) {
    if (entry.path().extension() != ".parquet" || entry.path() == sentinel) continue;
    EXPECT_EQ(entry.path().parent_path(), data() / "bybit") << entry.path();
  }
  std::ifstream in(sentinel);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
}

TEST_F(DataRoutes, UploadTakesTheRecordAsWritten) {
  const auto post = [&](const std::string& body) {
    HeaderList headers = auth;
    headers.emplace_back("Content-Type", "application/json");
    return client->send("POST", "/api/data/upload", headers, body);
  };
  const std::string row = R"({"time":"60000","open":"10","high":11,"low":9.5,"close":10,"volume":"2.5"})";
  // An escaped symbol, numbers as text, unknown members nested at every level.
  const ClientResponse stored = post(R"({"exchange":"bybit","symbol":"ETH\u002dUSDT","extra":{"candles":[1]},)"
                                     R"("candles":[)" + row + R"(],"more":[{"a":[]}]})");
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(stored.json()["result"]["stored"], 1);
  const Json coverage = send("GET", "/api/data/coverage?exchange=bybit&symbol=ETH-USDT").json();
  EXPECT_EQ(coverage["count"], 1);
  EXPECT_EQ(coverage["minTimeMs"], 60'000);

  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"truncated", R"({"exchange":"bybit","symbol":"BTCUSDT","candles":[)" + row, 422, ""},
      {"not an object", "[" + row + "]", 422, ""},
      {"exchange of another kind", R"({"exchange":{"name":"bybit"},"symbol":"BTCUSDT","candles":[)" + row + "]}", 422,
       ""},
      {"candles of another kind", R"({"exchange":"bybit","symbol":"BTCUSDT","candles":{"0":)" + row + "}}", 422, ""},
      {"no candles member", R"({"exchange":"bybit","symbol":"BTCUSDT"})", 422, ""},
      {"an empty list after rows", R"({"exchange":"bybit","symbol":"BTCUSDT","candles":[)" + row + R"(],"candles":[]})",
       400, "No candles provided"},
      {"a row of another kind", R"({"exchange":"bybit","symbol":"BTCUSDT","candles":[)" + row + R"(,"x"]})", 400,
       "Invalid imported candle at index 1; no data saved"},
      {"an unsupported bar", R"({"exchange":"bybit","symbol":"BTCUSDT","bar":"7m","candles":[)" + row + "]}", 400,
       "Unsupported bar: 7m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClientResponse r = post(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.detail(), c.detail);
    }
  }
  EXPECT_EQ(send("GET", "/api/data/coverage?exchange=bybit&symbol=BTCUSDT").json()["count"], 0);
}

TEST_F(DataRoutes, UploadBoundsCountAndBytes) {
  Json rows = Json::array();
  for (std::int64_t i = 1; i <= 600'001; ++i)
    rows.push_back(Json{{"time", i * 60'000}, {"open", 1}, {"high", 1}, {"low", 1}, {"close", 1}});
  const ClientResponse refused = send("POST", "/api/data/upload", upload("BTCUSDT", rows));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.detail(), "Maximum 600,000 candles per upload");
  rows.erase(rows.size() - 1);
  const ClientResponse accepted = send("POST", "/api/data/upload", upload("BTCUSDT", std::move(rows)));
  ASSERT_EQ(accepted.status, 200) << accepted.body.substr(0, 300);
  EXPECT_EQ(accepted.json()["result"]["stored"], 600'000);

  // A declared length past the budget is refused before anything is read.
  const std::string head = "POST /api/data/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + auth[0].second +
                           "\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(MAX_UPLOAD_BYTES + 1) + "\r\n\r\n{";
  EXPECT_NE(client->raw_exchange(head, "\r\n\r\n").find(" 413 "), std::string::npos);
}

TEST_F(DataRoutes, DownloadRefusals) {
  const Json base{{"exchange", "bybit"}, {"symbol", "BTCUSDT"}, {"requestId", UNKNOWN_UUID}};
  Json request = base;
  request["days"] = 31;
  const ClientResponse too_many = send("POST", "/api/data/downloads", request);
  EXPECT_EQ(too_many.status, 400);
  EXPECT_EQ(too_many.detail(), "Days must be <= 30");
  request["days"] = 366;
  EXPECT_EQ(send("POST", "/api/data/downloads", request).status, 422);
  EXPECT_EQ(send("POST", "/api/data/download", Json{{"exchange", "bybit"}, {"symbol", "X"}, {"days", 31}}).detail(),
            "Days must be <= 30");

  const std::string key = std::string("/api/data/downloads/") + UNKNOWN_UUID;
  EXPECT_EQ(send("GET", key).detail(), "Download not found");
  EXPECT_EQ(send("GET", "/api/data/downloads/not-a-key").detail(), "Download not found");
  const ClientResponse paused = send("POST", key + "/pause");
  EXPECT_EQ(paused.status, 404);
  EXPECT_EQ(paused.detail(), "Download not found");
  const ClientResponse stop = send("POST", key + "/stop");
  EXPECT_EQ(stop.status, 404);
  EXPECT_EQ(stop.detail(), "Unknown download action");
  EXPECT_EQ(send("GET", "/api/data/downloads").json(), (Json{{"jobs", Json::array()}}));
}

TEST_F(DataRoutes, AFillWithoutDataEndsWithItsErrorEvent) {
  const ClientResponse stream = send("POST", "/api/data/fill", Json{{"exchange", "bybit"}, {"symbol", "BTCUSDT"}});
  ASSERT_EQ(stream.status, 200) << stream.body;
  EXPECT_TRUE(stream.header("content-type").value_or("").starts_with("text/event-stream"));
  EXPECT_NE(stream.body.find(R"("type":"error")"), std::string::npos) << stream.body;
  EXPECT_NE(stream.body.find("No existing data to fill. Use Download first."), std::string::npos) << stream.body;
}

}  // namespace
}  // namespace vexlo::http::testing
