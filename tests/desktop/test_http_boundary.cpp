/*
 * Checks the HTTP boundary functions that decide which requests reach the application and which
 * headers its responses carry. protect_response is run on a list that already holds conflicting
 * values, and the result is compared header by header. plain_layers and local_boundary return an
 * optional refusal: no value lets the request through, while a value carries the status and body.
 * The request tests are tables, so a new rule is covered by adding a row.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "desktop/http_boundary.h"

namespace vexlo::desktop {
namespace {

// Compares names by exact case, although HTTP does not, so that a leftover entry in another
// spelling can be told apart. A missing name gives an empty string; a repeated one fails the test
// and gives the last value.
std::string header(const HeaderList& headers, const std::string& name) {
  std::string found;
  int count = 0;
  for (const auto& [key, value] : headers) {
    if (key == name) {
      found = value;
      ++count;
    }
  }
  EXPECT_LE(count, 1) << name;
  return found;
}

TEST(ProtectResponse, SetsTheFourHeadersAndFramesOnlyTheResearchPane) {
  struct Case {
    std::string path;
    std::string ancestors;
  };
  // The page is matched by its whole path. A query string or a missing last letter is enough to
  // get 'none', so near misses fall back to the stricter policy.
  for (const Case& c : {Case{"/static/research-pane.html", "frame-ancestors 'self';"},
                        Case{"/", "frame-ancestors 'none';"},
                        Case{"/static/research-pane.html?x=1", "frame-ancestors 'none';"},
                        Case{"/static/research-pane.htm", "frame-ancestors 'none';"}}) {
    // A route's own values are replaced, whatever the case of their names.
    HeaderList headers{{"x-content-type-options", "sniff"}, {"Content-Security-Policy", "default-src *"},
                       {"Content-Type", "text/html"}};
    HeaderList& same = protect_response(headers, c.path);
    EXPECT_EQ(&same, &headers);
    EXPECT_EQ(header(headers, "X-Vexlo-Desktop"), "1");
    EXPECT_EQ(header(headers, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(headers, "x-content-type-options"), "");
    EXPECT_EQ(header(headers, "Referrer-Policy"), "no-referrer");
    EXPECT_EQ(header(headers, "Content-Type"), "text/html");
    EXPECT_EQ(header(headers, "Content-Security-Policy"),
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
              "font-src 'self' data:; connect-src 'self'; worker-src 'self' blob:; " +
                  c.ancestors + " base-uri 'none'")
        << c.path;
    // Three entries went in: two were replaced, Content-Type was kept and two were added, which
    // makes 5. A sixth would mean that an old spelling survived beside its replacement.
    EXPECT_EQ(headers.size(), 5u);
  }
}

TEST(PlainLayers, RefusesForeignHostsAndOrigins) {
  constexpr int port = 48123;
  const std::string p = std::to_string(port);
  struct Case {
    std::optional<std::string> host;
    std::optional<std::string> origin;
    int status;  // 0: passes to the application
  };
  const Case cases[] = {
      {"127.0.0.1:" + p, std::nullopt, 0},
      {"localhost:" + p, std::nullopt, 0},
      {"LOCALHOST:" + p, std::nullopt, 0},
      {"localhost:1", std::nullopt, 0},  // any port
      {"127.0.0.1", std::nullopt, 0},
      {"evil.test:" + p, std::nullopt, 400},
      {"127.0.0.1.evil.test:" + p, std::nullopt, 400},
      {std::nullopt, std::nullopt, 400},
      {"127.0.0.1:" + p, "http://127.0.0.1:" + p, 0},
      {"127.0.0.1:" + p, "http://localhost:" + p, 0},
      {"127.0.0.1:" + p, "http://evil.test", 403},
      {"127.0.0.1:" + p, "http://127.0.0.1:1", 403},
      {"127.0.0.1:" + p, "http://127.0.0.1", 403},
      {"127.0.0.1:" + p, "https://127.0.0.1:" + p, 403},
      {"127.0.0.1:" + p, "null", 403},
      // The boundary is outermost: a foreign origin is refused before the host.
      {"evil.test:" + p, "http://evil.test", 403},
  };
  for (const Case& c : cases) {
    // The views point into the table's strings, which outlive the call. An absent header stays
    // nullopt instead of turning into an empty view.
    const auto host = c.host ? std::optional<std::string_view>(*c.host) : std::nullopt;
    const auto origin = c.origin ? std::optional<std::string_view>(*c.origin) : std::nullopt;
    const auto refused = plain_layers(host, origin, port);
    SCOPED_TRACE(c.host.value_or("<no host>") + " / " + c.origin.value_or("<no origin>"));
    if (c.status == 0) {
      EXPECT_FALSE(refused.has_value());
      continue;
    }
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(refused->content_type, "application/json");
      EXPECT_EQ(refused->body, R"({"detail": "Origin not allowed"})");
    }
  }
}

// Where a browser says a request to a route that acts before any credential
// came from: only the server's own pages, or no page at all (an address
// typed, the native shell, which sends no such header), get through, in both
// server variants and refused as each refuses a foreign Origin.
TEST(FetchSite, OnlyTheServersOwnPagesOrNoPageReachTheRoutesBeforeACredential) {
  constexpr int port = 48123;
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string own = "http://" + host;
  struct Case {
    std::optional<std::string> fetch_site;
    std::optional<std::string> origin;
    bool passes;
  };
  // A good value in one header does not excuse the other: cross-site is refused even with the
  // server's own Origin, and same-origin is refused with a foreign one. Case counts too, so
  // Same-Origin does not pass.
  const Case cases[] = {
      {std::nullopt, std::nullopt, true},
      {"same-origin", std::nullopt, true},
      {"same-origin", own, true},
      {"none", std::nullopt, true},
      {"same-site", std::nullopt, false},  // another port of this host: another origin
      {"cross-site", std::nullopt, false},
      {"cross-site", own, false},
      {"Same-Origin", std::nullopt, false},
      {"", std::nullopt, false},
      {"same-origin", "http://evil.test", false},  // the foreign Origin as before
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fetch_site.value_or("<none>") + " / " + c.origin.value_or("<no origin>"));
    const auto site = c.fetch_site ? std::optional<std::string_view>(*c.fetch_site) : std::nullopt;
    const auto origin = c.origin ? std::optional<std::string_view>(*c.origin) : std::nullopt;
    // The host is valid in each row, so a refusal here comes from the fetch site or the origin.
    const auto plain = plain_layers(host, origin, port, site);
    const auto local = local_boundary(host, origin, port, site);
    EXPECT_EQ(plain.has_value(), !c.passes);
    EXPECT_EQ(local.has_value(), !c.passes);
    if (c.passes) continue;
    ASSERT_TRUE(plain && local);
    EXPECT_EQ(plain->status, 403);
    EXPECT_EQ(plain->body, R"({"detail": "Origin not allowed"})");
    EXPECT_EQ(local->status, 403);
    // The status is shared, but each variant has its own wording, so the body shows which of them
    // refused.
    EXPECT_EQ(local->body, R"({"detail": "Local desktop origin required"})");
  }
}

}  // namespace
}  // namespace vexlo::desktop
