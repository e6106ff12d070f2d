// Saved results and research charts through the served application, over a
// real results folder, state database and candle store.
#include <gtest/gtest.h>

#include <fstream>

#include "app_fixture.h"
#include "foundation/server/state_db.h"
#include "http/routes/run_routes.h"
#include "market/candle_store.h"
#include "runner/runner.h"

namespace vexlo::http::testing {
namespace {

namespace fs = std::filesystem;

class ResultRoutes : public ::testing::Test {
 protected:
  // Declared first because the client and the sign-in are made from it, and destroyed last for the
  // same reason.
  AppHarness harness{};
  std::unique_ptr<TestClient> client = harness.client();
  HeaderList auth = bearer(harness.sign_in(std::string(MEMBER_TOKEN)));

  // Sends with the member's token, so the statuses checked in these tests come from the routes and
  // not from a missing sign-in.
  ClientResponse send(const std::string& method, const std::string& target) {
    return client->send(method, target, auth);
  }
  fs::path results() const { return harness.root() / "results"; }
  fs::path data() const { return harness.root() / "data"; }

  // Binary mode writes the text byte for byte, and the temporary stream is closed before the next
  // request can read the file.
  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  void write_result(const std::string& name, const Json& document) { write(results() / name, document.dump()); }
  // Reads the index through the application's own state database rather than through a route, so a
  // test can compare the rows with what the routes answer.
  std::vector<std::string> indexed() {
    std::vector<std::string> files;
    for (const Json& row : harness.app().runner().state_db().list_results()) files.push_back(row["file"]);
    return files;
  }
};

// A small single-run document with no candle snapshot beside it.
Json single_document(const std::string& id) {
  return Json{{"schemaVersion", "1"},
              {"kind", "single"},
              {"summary", {{"runId", id}, {"exchange", "okx"}, {"symbol", "BTC-USDT"}, {"bar", "1m"}}},
              {"result", {{"metrics", {{"totalPnlPct", 1.0}}}}}};
}

// The default start lies on a whole minute and the rows are evenly spaced, so the default
// one-minute rows have no gaps.
Json candles(std::int64_t count, std::int64_t step = 60'000, std::int64_t start = 1'700'000'040'000) {
  Json rows = Json::array();
  for (std::int64_t i = 0; i < count; ++i)
    rows.push_back(Json{{"time", start + i * step}, {"open", 10.0}, {"high", 11.0}, {"low", 9.0}, {"close", 10.5},
                        {"volume", 1.0}});
  return rows;
}

TEST_F(ResultRoutes, HostileNamesAreRefusedBeforeTheFileSystem) {
  fs::create_directories(results());
  write(harness.root() / "secret.json", "{\"secret\": true}");
  // The link's own name looks ordinary; it must be refused because it leads out of the results
  // folder.
  fs::create_symlink(harness.root() / "secret.json", results() / "link.json");
  // The names are the parent folder, a double dot inside a name, an encoded backslash and the
  // link. Both read routes and the delete route must refuse them.
  for (const std::string name : {"..", "a..b.json", "a%5Cb.json", "link.json"}) {
    for (const std::string prefix : {"/api/results/", "/api/research/results/"}) {
      const ClientResponse refused = send("GET", prefix + name);
      EXPECT_EQ(refused.status, 400) << prefix << name << " " << refused.body;
      EXPECT_EQ(refused.detail(), "Invalid filename") << prefix << name;
    }
    EXPECT_EQ(send("DELETE", "/api/results/" + name).status, 400) << name;
  }
  // The delete through link.json must not have removed the file it points to.
  EXPECT_TRUE(fs::exists(harness.root() / "secret.json"));
  // The length is given because a string built from the bare literal would end at the null byte
  // and hold just "a".
  EXPECT_THROW(_safe_result_path(results(), std::string("a\0b", 3)), InvalidInputError);
  // An ordinary name gives the joined path even though no such file exists; a missing file is left
  // to the caller.
  EXPECT_EQ(_safe_result_path(results(), "single_a.json"), results() / "single_a.json");
}

TEST_F(ResultRoutes, ResultsAreListedReadAndDeletedWithTheirIndexRows) {
  write_result("single_aaaa0001.json", single_document("aaaa0001"));
  write_result("single_aaaa0002.json", single_document("aaaa0002"));
  // Cut off after the key, so the file exists but cannot be parsed.
  write(results() / "single_broken.json", "{\"kind\": ");
  const ClientResponse listing = send("GET", "/api/results");
  ASSERT_EQ(listing.status, 200) << listing.body;
  // Compared after the listing request, which must leave one index row for each result it shows.
  EXPECT_EQ(indexed().size(), listing.json()["results"].size());
  ASSERT_FALSE(indexed().empty());

  const ClientResponse detail = send("GET", "/api/results/single_aaaa0001.json");
  ASSERT_EQ(detail.status, 200);
  EXPECT_EQ(detail.json()["summary"]["runId"], "aaaa0001");
  EXPECT_EQ(send("GET", "/api/results/single_none.json").detail(), "Result not found");
  const ClientResponse broken = send("GET", "/api/results/single_broken.json");
  // A file that is there but unreadable answers 409, unlike the absent one above, which is
  // reported as not found.
  EXPECT_EQ(broken.status, 409) << broken.body;

  // No snapshot was ever written: the file and its index row still go.
  const ClientResponse deleted = send("DELETE", "/api/results/single_aaaa0001.json");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.json(), (Json{{"deleted", "single_aaaa0001.json"}}));
  EXPECT_FALSE(fs::exists(results() / "single_aaaa0001.json"));
  for (const std::string& file : indexed()) EXPECT_NE(file, "single_aaaa0001.json");
  // With the file gone, repeating the delete is a 404 and not a second success.
  EXPECT_EQ(send("DELETE", "/api/results/single_aaaa0001.json").status, 404);

  // All: every ".json" file and its snapshot, nothing else; the index cleared.
  write(results() / "research" / "single_aaaa0002.json.gz", "snapshot");
  write(results() / ".result-x.part", "partial");
  const ClientResponse all = send("DELETE", "/api/results");
  ASSERT_EQ(all.status, 200);
  // The 2 are single_aaaa0002.json and single_broken.json; the first result is already gone and
  // the snapshot is not counted.
  EXPECT_EQ(all.json(), (Json{{"deleted", 2}}));
  // A snapshot lies in the research subfolder under the result's full name with .gz added, and
  // goes with its result.
  EXPECT_FALSE(fs::exists(results() / "research" / "single_aaaa0002.json.gz"));
  EXPECT_TRUE(fs::exists(results() / ".result-x.part"));
  EXPECT_TRUE(indexed().empty());
}

TEST_F(ResultRoutes, DeletingAllOfAnAbsentFolderDeletesNothing) {
  // Asserted first, because the test means something only if starting the application has not
  // created the folder.
  ASSERT_FALSE(fs::exists(results()));
  const ClientResponse all = send("DELETE", "/api/results");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.json(), (Json{{"deleted", 0}}));
}

TEST_F(ResultRoutes, ResearchChartsNeedAFrozenSnapshot) {
  // A sweep document is readable but has no snapshot, so the chart routes find the result and
  // still cannot serve it.
  write_result("sweep_bbbb0001.json", Json{{"kind", "sweep"}, {"results", Json::array()}});
  const ClientResponse sweep = send("GET", "/api/research/results/sweep_bbbb0001.json");
  EXPECT_EQ(sweep.status, 409);
  EXPECT_EQ(sweep.detail(), "This result has no frozen candle snapshot. Run a new single backtest to view it in V3.");
  EXPECT_EQ(send("GET", "/api/research/results/single_none.json").detail(), "Result not found");

  // An identity of 64 characters has an accepted form, as the 409 below shows, while "short" is
  // refused with 422.
  const std::string identity(64, 'a');
  const std::string base = "/api/research/results/sweep_bbbb0001.json";
  // The parameters are checked before the result: bad limits, identities and offsets give 422 on
  // the very file that answers 409 once they are valid. The limits tried for the visual lie at
  // both ends, 0 and 1025; the inspection already refuses 65.
  EXPECT_EQ(send("GET", base + "/visual?identity=" + identity + "&limit=0").status, 422);
  EXPECT_EQ(send("GET", base + "/visual?identity=" + identity + "&limit=1025").status, 422);
  EXPECT_EQ(send("GET", base + "/visual?identity=short").status, 422);
  EXPECT_EQ(send("GET", base + "/inspection?identity=" + identity + "&limit=65").status, 422);
  EXPECT_EQ(send("GET", base + "/inspection?identity=" + identity + "&offset=-1").status, 422);
  EXPECT_EQ(send("GET", base + "/inspection?identity=" + identity).status, 409);
  EXPECT_EQ(send("GET", "/api/research/results/single_none.json/visual?identity=" + identity).status, 404);
  const ClientResponse profile =
      client->post_json("/api/research/results/sweep_bbbb0001.json/profile", Json{{"identity", identity}}, auth);
  EXPECT_EQ(profile.status, 409) << profile.body;
  // The same body without the extra key got as far as the 409, so the unknown key alone causes the
  // 422.
  EXPECT_EQ(client->post_json("/api/research/results/sweep_bbbb0001.json/profile",
                              Json{{"identity", identity}, {"extra", 1}}, auth)
                .status,
            422);
}

TEST_F(ResultRoutes, ResearchMarketRefusesSelectionsAndRanges) {
  const auto market = [&](const std::string& query) { return send("GET", "/api/research/market?" + query); };
  // Start and end are equal, so the range holds no candle.
  const ClientResponse equal = market("exchange=okx&symbol=BTC-USDT&bar=1m&startMs=60000&endMs=60000");
  EXPECT_EQ(equal.status, 400);
  EXPECT_EQ(equal.detail(), "Choose a bounded cache range of up to 100,000 source candles");
  // 6,000,060,000 ms divided by 60,000 is 100,001 one-minute candles, one more than the message
  // allows.
  EXPECT_EQ(market("exchange=okx&symbol=BTC-USDT&bar=1m&startMs=0&endMs=6000060000").status, 400);
  // 90,000 ms is one and a half one-minute candles, so no whole number of them fills a display
  // bar.
  const ClientResponse display = market("exchange=okx&symbol=BTC-USDT&bar=1m&displayMs=90000");
  EXPECT_EQ(display.status, 400);
  EXPECT_EQ(display.detail(), "Display interval must be an exact multiple of source candles");
  // A symbol of 101 characters is refused with the same message as an unknown exchange.
  const ClientResponse longer = market("exchange=okx&symbol=" + std::string(101, 'A') + "&bar=1m");
  EXPECT_EQ(longer.status, 400);
  EXPECT_EQ(longer.detail(), "Unsupported market selection");
  // Each query spoils one field: the exchange, the bar, the trading type or the symbol, which is
  // empty in the last.
  for (const std::string query : {"exchange=nowhere&symbol=BTC&bar=1m", "exchange=okx&symbol=BTC&bar=7m",
                                  "exchange=okx&symbol=BTC&bar=1m&tradingType=margin", "exchange=okx&symbol=&bar=1m"})
    EXPECT_EQ(market(query).detail(), "Unsupported market selection") << query;
  // A missing bar, and below it a flag that is no boolean, fail while the query is read and give
  // 422; values that can be read but are not supported get the 400 answers above.
  EXPECT_EQ(market("exchange=okx&symbol=BTC").status, 422);
  EXPECT_EQ(market("exchange=okx&symbol=BTC&bar=1m&public=maybe").status, 422);
}

TEST_F(ResultRoutes, ResearchMarketReadsNamedDatasetsAndBackfills) {
  // Saves five-minute candles and nothing at one minute, so the request below can be filled only
  // from another bar than the one it names.
  market::CandleStore(data()).import_candles("okx", "BTC-USDT", "5m", candles(20, 300'000));
  const ClientResponse display =
      send("GET", "/api/research/market?exchange=okx&symbol=BTC-USDT&bar=1m&displayMs=300000&public=true");
  ASSERT_EQ(display.status, 200) << display.body;
  const Json chart = display.json();
  // The query asks for 1m with a display of 300,000 ms; the chart is read from the saved 5m data,
  // whose candles already have that length.
  EXPECT_EQ(chart["bar"], "5m");
  EXPECT_EQ(chart["candles"].size(), 20u);
  EXPECT_EQ(chart["displayMs"], 300000);
  EXPECT_EQ(chart["public"], true);
  // The query names no trading type, so this is the default. It also explains the spot requests
  // below: the import is found as futures data.
  EXPECT_EQ(chart["tradingType"], "futures");
  EXPECT_TRUE(chart["liveBars"].is_array());
  EXPECT_TRUE(chart["cacheWarnings"].is_array());
  EXPECT_TRUE(chart["qualityReceipt"].is_object());
  // A private read needs the downloaded dataset; a spot market has none here.
  const ClientResponse absent = send("GET", "/api/research/market?exchange=okx&symbol=ETH-USDT&bar=1m");
  EXPECT_EQ(absent.status, 404);
  EXPECT_EQ(absent.detail(), "Downloaded dataset not found");
  EXPECT_EQ(send("GET", "/api/research/market?exchange=okx&symbol=BTC-USDT&bar=5m&tradingType=spot").status, 404);
  const ClientResponse spot =
      send("GET", "/api/research/market?exchange=okx&symbol=BTC-USDT&bar=5m&tradingType=spot&public=true");
  // With public=true the missing spot dataset is an empty chart, where the private request just
  // above is a 404.
  ASSERT_EQ(spot.status, 200) << spot.body;
  EXPECT_TRUE(spot.json()["candles"].empty());
}

TEST_F(ResultRoutes, HostileSymbolsNeverReachFilesOutsideTheDataFolder) {
  // A sentinel dataset beside the data folder, where a path built from the
  // symbol would lead.
  market::CandleStore(harness.root() / "outside").import_candles("okx", "x", "1m", candles(5));
  // The folder has to exist, or a path that climbs out of it with ".." would fail to resolve and
  // the test would pass for the wrong reason.
  fs::create_directories(data());
  // %2F decodes to a slash and %00 to a null byte. The second symbol goes into a folder and back
  // up twice, so it does not begin with dots.
  for (const std::string symbol : {"..%2Foutside%2Fx", "a%2F..%2F..%2Foutside%2Fx", "x%00"}) {
    const ClientResponse read = send("GET", "/api/research/market?exchange=okx&bar=1m&symbol=" + symbol);
    // The symbol is looked up as a dataset name and not found; a 200 would mean that the candles
    // beside the data folder were read.
    EXPECT_EQ(read.status, 404) << symbol << " " << read.body;
    EXPECT_EQ(read.detail(), "Downloaded dataset not found") << symbol;
  }
}

TEST(ResearchMarket, GapWindowsMustBeOrderedWholeBars) {
  TempDir dir;
  // The folder is empty, so the query must be public: a private one would be refused for its
  // missing dataset before the accepted windows could show anything.
  ResearchMarketQuery query{.exchange = "okx", .symbol = "BTC-USDT", .bar = "1m", .is_public = true};
  // The windows touch at 60,000: the end of one may equal the start of the next.
  query.windows = std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 60'000}, {60'000, 120'000}};
  EXPECT_NO_THROW(_read_research_market(dir.path(), query));
  // Replaces the windows and returns the refusal's message, or an empty string if they were
  // accepted, so an accepted set fails the comparison. Exceptions of other types are not caught
  // and fail the test.
  const auto refused = [&](std::vector<std::pair<std::int64_t, std::int64_t>> windows) {
    query.windows = std::move(windows);
    try {
      _read_research_market(dir.path(), query);
    } catch (const InvalidInputError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  // Each window here is a valid minute; only their order is wrong.
  EXPECT_EQ(refused({{60'000, 120'000}, {0, 60'000}}), "Invalid source cache windows");
  EXPECT_EQ(refused({{-60'000, 0}}), "Invalid source cache windows");
  // The length is exactly one minute, but the start lies half a minute off the bar grid.
  EXPECT_EQ(refused({{30'000, 90'000}}), "Invalid source cache windows");
  EXPECT_EQ(refused({{60'000, 60'000}}), "Invalid source cache windows");
  // The windows hold 200,000 and 50,001 bars, 250,001 together and one over the budget, so the sum
  // is what counts. The LL suffix is needed because 200,000 times 60,000 does not fit in a 32-bit
  // int.
  EXPECT_EQ(refused({{0, 200'000LL * 60'000}, {200'000LL * 60'000, 250'001LL * 60'000}}),
            "Selected gaps exceed the 250,000 source-candle cache-work budget");
}

}  // namespace
}  // namespace vexlo::http::testing
