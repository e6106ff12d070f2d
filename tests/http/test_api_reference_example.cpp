// The candle import of docs/api.md, sent as written (its path, its body) to
// the application with a signed-in token: it answers as the text says.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app_fixture.h"
#include "common/json.h"
#include "headless_server.h"
#include "http/routes/system_routes.h"

namespace vexlo::http::testing {
namespace {

namespace fs = std::filesystem;

// Holds the reference's candle import to what the server does by sending the documented text
// itself instead of a copy. The test finds the example in docs/api.md, cuts the request path and
// the JSON body out of its shell block, and posts them with a signed-in token. The answer is then
// compared with counts and times computed from that same body.
TEST(ApiReferenceExample, TheCandleImportStoresItsRows) {
  const std::string doc = read_text(fs::path(VEXLO_WEB_DIR).parent_path() / "docs" / "api.md");
  const std::size_t example = doc.find("the candle import");
  ASSERT_NE(example, std::string::npos) << "no candle import example in docs/api.md";
  const std::size_t block = doc.find("```sh\n", example);
  // The 6 skips the opening fence itself, so the search finds the fence that closes this block.
  const std::size_t block_end = doc.find("\n```", block + 6);
  ASSERT_NE(block_end, std::string::npos);
  const std::string shell = doc.substr(block, block_end - block);
  const std::string base = "http://127.0.0.1:PORT";
  const std::size_t url = shell.find(base);
  const std::size_t data = shell.find("-d '");
  ASSERT_NE(url, std::string::npos) << shell;
  ASSERT_NE(data, std::string::npos) << shell;
  const std::size_t path_begin = url + base.size();
  // The path ends at the first space, backslash or line break after the base address.
  const std::string path = shell.substr(path_begin, shell.find_first_of(" \\\n", path_begin) - path_begin);
  const Json body = parse_json(shell.substr(data + 4, shell.find('\'', data + 4) - data - 4));
  // The row count in the prose must equal the number of candles in the body, so changing one
  // without the other fails here.
  EXPECT_NE(doc.find("answers `{\"ok\": true, \"result\": {\"stored\": " + std::to_string(body["candles"].size())),
            std::string::npos);

  HarnessOptions options;
  options.adjust = [](ApplicationParts& parts) { parts.routes[RouteGroup::System].push_back(add_data_routes); };
  AppHarness harness(std::move(options));
  const HeaderList token = bearer(harness.sign_in(std::string(MEMBER_TOKEN)));
  const ClientResponse stored = harness.client()->post_json(path, body, token);
  ASSERT_EQ(stored.status, 200) << path << " " << stored.body;
  EXPECT_EQ(stored.json()["ok"], true);
  EXPECT_EQ(stored.json()["result"]["stored"], body["candles"].size());
  // Takes the last candle as the newest, so the example must list its candles in ascending time.
  EXPECT_EQ(stored.json()["result"]["coverage"]["maxTimeMs"], body["candles"].back()["time"]);
}

}  // namespace
}  // namespace vexlo::http::testing
