#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "desktop/http_boundary.h"

namespace vexlo::desktop {
namespace {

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

}  // namespace
}  // namespace vexlo::desktop
