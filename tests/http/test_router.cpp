// The request text as routes see it: one percent-decoding of the path that
// never makes a separator or a NUL, the query pairs, and route patterns.
#include <gtest/gtest.h>

#include "common/errors.h"
#include "http/request.h"
#include "http/router.h"

namespace vexlo::http {
namespace {

// Checks path decoding, query parsing and route matching as plain string functions, with no server
// running. The first and last tests share a rule: a slash sent as %2F stays encoded, so it cannot
// split a route segment.
TEST(RequestText, PathIsDecodedOnceWithoutNewSeparators) {
  // "/a%252Fb" shows the single pass: %25 becomes "%", and the resulting "%2F" is not decoded
  // again. Malformed escapes stay as sent.
  const struct {
    std::string raw;
    std::string decoded;
  } cases[] = {
      {"/api/jobs", "/api/jobs"},
      {"/a%20b", "/a b"},
      {"/a%2Fb", "/a%2Fb"},
      {"/a%2fb", "/a%2fb"},
      {"/a%00b", "/a%00b"},
      {"/a/../b", "/a/../b"},
      {"/%2e%2e/x", "/../x"},
      {"/a%252Fb", "/a%2Fb"},
      {"/bad%zz%4", "/bad%zz%4"},
      {"/caf%C3%A9", "/caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_path(c.raw), c.decoded) << c.raw;
}

TEST(RequestText, QueryPairs) {
  // The empty piece in "&&" yields no pair, while "d" and "=e" keep an empty value and an empty
  // name.
  EXPECT_EQ(parse_query("a=1&b=x+y&c=%2F&d&=e&&f="),
            (QueryParams{{"a", "1"}, {"b", "x y"}, {"c", "/"}, {"d", ""}, {"", "e"}, {"f", ""}}));
  EXPECT_TRUE(parse_query("").empty());
}

TEST(RoutePatterns, SegmentsParametersAndTheRest) {
  const RoutePattern job("/api/jobs/{job_id}");
  EXPECT_EQ(job.match("/api/jobs/abc")->at("job_id"), "abc");
  // A plain parameter needs at least one character, unlike the path kind below, which accepts an
  // empty rest.
  EXPECT_FALSE(job.match("/api/jobs/"));
  EXPECT_FALSE(job.match("/api/jobs"));
  EXPECT_FALSE(job.match("/api/jobs/a/b"));
  EXPECT_EQ(job.match("/api/jobs/a%2Fb")->at("job_id"), "a%2Fb");
  const RoutePattern action("/api/data/downloads/{key}/{action}");
  const auto params = action.match("/api/data/downloads/k1/pause");
  ASSERT_TRUE(params);
  EXPECT_EQ(params->at("key"), "k1");
  EXPECT_EQ(params->at("action"), "pause");
  const RoutePattern any("/{path:path}");
  EXPECT_EQ(any.match("/")->at("path"), "");
  EXPECT_EQ(any.match("/a/b/../c")->at("path"), "a/b/../c");
  const RoutePattern root("/");
  EXPECT_TRUE(root.match("/"));
  EXPECT_FALSE(root.match("/x"));
  // A path parameter takes everything left, slashes included, so a segment after it is refused at
  // construction.
  EXPECT_THROW(RoutePattern("/{rest:path}/x"), InvalidInputError);
  EXPECT_THROW(RoutePattern("no-slash"), InvalidInputError);
}

}  // namespace
}  // namespace vexlo::http
