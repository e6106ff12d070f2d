// End to end: pages of other sites in the real browser load the saved sign-in
// restore's route of the served workbench again and again (images and no-cors
// fetches, which send no Origin), and the native shell's restore right after
// still succeeds: the route stores no challenge for another site's request.
// The member credential goes to the private Secret Service of this suite.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "desktop/loopback_client.h"
#include "desktop/native_auth.h"
#include "desktop_test_support.h"
#include "headless_browser.h"
#include "headless_server.h"
#include "linked_profile.h"
#include "member_service.h"

namespace vexlo::desktop {
namespace {

namespace fs = std::filesystem;
using testing::exchange;
using testing::Headers;

constexpr std::string_view MEMBER = "member-token-cross-site-0123456789";
constexpr int IMAGES = 64;
constexpr int FETCHES = 16;

// Loads the route from its images and no-cors fetches, each address its own
// so that none is answered from the browser's cache, then says "done".
std::string flooding_page(int port) {
  const std::string route = "http://127.0.0.1:" + std::to_string(port) + std::string(NATIVE_SESSION_PATH);
  return "<!doctype html><html><body><div id=\"r\">pending</div><script>"
         "const route = \"" + route + "\"; let left = " + std::to_string(IMAGES + FETCHES) + ";"
         "const one = () => { if (--left === 0) document.getElementById(\"r\").textContent = \"done\"; };"
         "for (let i = 0; i < " + std::to_string(IMAGES) + "; ++i) {"
         "  const image = document.createElement(\"img\"); image.onload = one; image.onerror = one;"
         "  image.src = route + \"?image=\" + i; document.body.appendChild(image); }"
         "for (let i = 0; i < " + std::to_string(FETCHES) + "; ++i) {"
         "  fetch(route + \"?fetch=\" + i, {mode: \"no-cors\"}).then(one, one); }"
         "</script></body></html>";
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(CrossSiteRestore, AnotherSitesPagesCannotHoldOffTheNativeShellsRestore) {
  if (!testing::chromium_installed()) GTEST_SKIP() << "chromium is not installed";
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(bus, nullptr);
  testing::TempDir dir;
  const fs::path root = dir.path() / "profile";
  // The link loop only ever finds nothing listening on this address.
  http::testing::link_profile(root, MEMBER,
                              Json{{"nodeId", "node-cross-site"}, {"nodeToken", "node-token-cross-site"},
                                   {"wsUrl", "ws://127.0.0.1:9/node"}});
  http::testing::HeadlessServer server(root, dir.path() / "headless.out",
                                       {{"VEXLO_API_BASE_URL", "https://127.0.0.1:9"},
                                        {"DBUS_SESSION_BUS_ADDRESS", bus}});
  const auto log = [&] { return http::testing::read_text(root / "desktop.log"); };
  const std::optional<int> port = server.port();
  ASSERT_TRUE(port.has_value()) << server.output() << log();
  const std::string origin = "http://127.0.0.1:" + std::to_string(*port);

  // The window's own page signs in: the member credential is remembered.
  const auto signed_in = exchange(*port, "POST", "/api/auth/validate",
                                  {{"Content-Type", "application/json"}, {"Origin", origin}, {"Sec-Fetch-Site", "same-origin"}},
                                  write_json(Json{{"token", std::string(MEMBER)}}));
  ASSERT_TRUE(signed_in.has_value());
  ASSERT_EQ(signed_in->status, 200) << signed_in->body << log();
  ASSERT_EQ(parse_json(signed_in->body)["valid"], true) << signed_in->body;

  // Another site's page (another host name) and another port's page of this
  // host, each loading the route more often than it keeps challenges.
  testing::ForeignPage foreign(flooding_page(*port));
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    const fs::path net_log = dir.path() / (host + ".netlog.json");
    const std::string seen = testing::chromium_dom(dir.path(), host, "http://" + host + ":" + std::to_string(foreign.port()) + "/",
                                                   {"--log-net-log=" + net_log.string()});
    EXPECT_NE(seen.find("<div id=\"r\">done</div>"), std::string::npos) << seen;
    // Each reached the server, which refused it.
    EXPECT_GE(count(http::testing::read_text(net_log), "HTTP/1.1 403 Forbidden"),
              static_cast<std::size_t>(IMAGES + FETCHES));
    const Json restored = restore(origin, root / "state");
    ASSERT_EQ(restored["valid"], true) << restored.dump() << log();
    EXPECT_EQ(restored["localSession"]["profile"], "native-local-session-1");
  }

  // The rule holds for the routes that act before a credential only.
  const Headers cross_site{{"Sec-Fetch-Site", "cross-site"}};
  // Refused as a foreign Origin is.
  const auto challenge = exchange(*port, "GET", std::string(NATIVE_SESSION_PATH), cross_site);
  const auto foreign_origin = exchange(*port, "GET", std::string(NATIVE_SESSION_PATH), {{"Origin", "http://evil.test"}});
  ASSERT_TRUE(challenge.has_value() && foreign_origin.has_value());
  EXPECT_EQ(challenge->status, 403);
  EXPECT_EQ(foreign_origin->status, 403);
  EXPECT_EQ(challenge->body, foreign_origin->body);
  const auto page = exchange(*port, "GET", "/", cross_site);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);
  EXPECT_TRUE(server.stop()) << log();
}

}  // namespace
}  // namespace vexlo::desktop
