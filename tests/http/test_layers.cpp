// The layers and request authentication over the application on a loopback
// socket: documentation paths, range headers, the token checks, the agent
// tools prefix, compression and event streams.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "app_fixture.h"
#include "auth/auth.h"

namespace vexlo::http::testing {
namespace {

// Sends HTTP requests to a running application and checks status, headers, body and log lines.
// Most tests build their own AppHarness and one client on it, so no state passes from test to
// test. Whole exchanges go through get and send; where the moment of an answer matters, open_raw,
// send_raw and read_until work on the bytes while the exchange is still going on. Flags and
// counters on the harness, such as release_stream and saw_disconnect, link a test with the route
// it calls. LayerCase is one row of the authentication table.
struct LayerCase {
  std::string name;
  std::string method;
  std::string target;
  // A list rather than a map, since the two-range cases send the same header name twice.
  HeaderList headers;
  int status;
  std::string detail;  // empty: not checked
};

TEST(AuthMiddleware, RefusesDocumentationPathsUnboundedRangesAndMissingOrWrongTokens) {
  AppHarness harness;
  // "bytes=" is 6 characters and 122 digits follow, 128 in all: the longest value let through. One
  // more digit gives 416.
  const std::string range128 = "bytes=" + std::string(122, '1');
  ASSERT_EQ(range128.size(), 128u);
  const std::string range129 = range128 + "1";
  const HeaderList member = bearer(std::string(MEMBER_TOKEN));
  const std::vector<LayerCase> cases = {
      {"docs", "GET", "/docs", {}, 404, "Not found"},
      {"redoc", "GET", "/redoc", {}, 404, "Not found"},
      {"openapi", "GET", "/openapi.json", {}, 404, "Not found"},
      {"docs even with a token", "GET", "/docs", member, 404, "Not found"},
      {"two ranges", "GET", "/index.html", {{"Range", "bytes=0-1"}, {"Range", "bytes=2-3"}}, 416,
       "Only a single bounded byte range is supported"},
      {"two ranges on a token-free path", "GET", "/api/system/health", {{"Range", "bytes=0-1"}, {"Range", "bytes=2-3"}},
       416, "Only a single bounded byte range is supported"},
      {"129 characters", "GET", "/", {{"Range", range129}}, 416, "Only a single bounded byte range is supported"},
      {"a comma", "GET", "/api/jobs", {{"Range", "bytes=0-1,2-3"}}, 416,
       "Only a single bounded byte range is supported"},
      {"128 characters pass", "GET", "/", {{"Range", range128}}, 200, ""},
      {"health without a token", "GET", "/api/system/health", {}, 200, ""},
      {"jobs without a token", "GET", "/api/jobs", {}, 401, "Authentication required"},
      {"an empty bearer", "GET", "/api/jobs", {{"Authorization", "Bearer "}}, 401, "Authentication required"},
      {"a wrong token", "GET", "/api/jobs", bearer("not-the-member"), 401, "Invalid or expired token"},
      {"a trailing slash is no token-free path", "GET", "/api/system/health/", {}, 401, "Authentication required"},
      {"the member token", "GET", "/api/jobs", member, 200, ""},
      {"the token header", "GET", "/api/jobs", {{"x-backtester-token", std::string(MEMBER_TOKEN)}}, 200, ""},
      {"a bearer scheme in any case", "GET", "/api/jobs", {{"Authorization", "bEaReR " + std::string(MEMBER_TOKEN)}},
       200, ""},
      {"front-end files need no token", "GET", "/index.html", {}, 200, ""},
  };
  // One client for all rows: the refusals with 401, 404 and 416 must leave the connection usable,
  // or the count of opened connections below would exceed 1.
  auto client = harness.client();
  for (const LayerCase& c : cases) {
    const ClientResponse response = client->send(c.method, c.target, c.headers);
    EXPECT_EQ(response.status, c.status) << c.name << ": " << response.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(response.detail(), c.detail) << c.name;
    }
  }
  EXPECT_EQ(client->get("/api/system/health").json(), (Json{{"status", "ok"}}));
  // All of it on one kept-alive connection.
  EXPECT_EQ(client->connections_opened(), 1);
}

TEST(AuthMiddleware, OwnerOfTheMemberTokenWithoutLocalSessions) {
  // Without a vault there are no local sessions, so the owner comes from the token itself, as its
  // digest.
  AppHarness harness({.vault = false});
  auto client = harness.client();
  const ClientResponse response = client->get("/api/jobs", bearer(std::string(MEMBER_TOKEN)));
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(response.json()["owner"], auth::token_digest(MEMBER_TOKEN));
  // A thread route sees the same scope.
  EXPECT_EQ(client->get("/api/whoami", bearer(std::string(MEMBER_TOKEN))).json()["owner"],
            auth::token_digest(MEMBER_TOKEN));
}

TEST(AuthMiddleware, AgentToolsPrefixPassesWithoutATokenButReachesNoOwnerRoute) {
  AppHarness harness({.agent = true});
  auto client = harness.client();
  const ClientResponse tools = client->send("POST", "/api/agent/v1/tools/session-42");
  ASSERT_EQ(tools.status, 200) << tools.body;
  EXPECT_EQ(tools.json()["session"], "session-42");
  // Passing the prefix gives the request no identity: the route runs, but its owner is null.
  EXPECT_TRUE(tools.json()["owner"].is_null());

  // The same climb out of the prefix, written with plain separators and with "%2F" in both cases,
  // as each may be decoded at a different point.
  for (const std::string target : {"/api/agent/v1/tools/../../jobs", "/api/agent/v1/tools/..%2F..%2Fjobs",
                                   "/api/agent/v1/tools/..%2f..%2fjobs"}) {
    for (const std::string method : {"GET", "POST"}) {
      const ClientResponse response = client->send(method, target);
      EXPECT_NE(response.status, 401) << method << " " << target;  // the prefix passed it
      // Several outcomes are acceptable here, so the status is not fixed. Only a 200 with a JSON
      // body is parsed, and it must not name an owner.
      if (response.status == 200 && response.header("content-type") == "application/json") {
        EXPECT_FALSE(response.json().contains("owner") && response.json()["owner"].is_string())
            << method << " " << target << ": " << response.body;
      }
    }
  }
  // Checked beside the answers, because a route could run for its effect and still show no owner
  // in its body.
  EXPECT_EQ(harness.owner_hits.load(), 0);
  // The same traversal without the agent API is an ordinary "/api/" path.
  AppHarness plain;
  EXPECT_EQ(plain.client()->send("POST", "/api/agent/v1/tools/../../jobs").status, 401);
}

TEST(AuthMiddleware, AgentErrorFamilyAnswersConflictWithItsCode) {
  AppHarness harness({.agent = true});
  auto client = harness.client();
  const HeaderList member = bearer(std::string(MEMBER_TOKEN));
  const ClientResponse coded = client->get("/api/agent/v1/sessions/s1", member);
  EXPECT_EQ(coded.status, 409);
  EXPECT_EQ(coded.json(), (Json{{"detail", "Agent session is unavailable."}, {"code", "session_unavailable"}}));
  const ClientResponse bare = client->get("/api/agent/v1/sessions/bare", member);
  EXPECT_EQ(bare.status, 409);
  // The same error family without a code keeps the 409, and its code reads as null.
  EXPECT_TRUE(bare.json()["code"].is_null());
}

TEST(Compression, GzipFromFiveHundredBytesWhenAccepted) {
  AppHarness harness;
  auto client = harness.client();
  const HeaderList gzip = {{"Accept-Encoding", "gzip, deflate"}};
  const ClientResponse small = client->get("/plain/bytes/499", gzip);
  // 499 bytes is one below the threshold, so the body goes out as it is although the client
  // accepts gzip.
  EXPECT_FALSE(small.header("content-encoding"));
  EXPECT_EQ(small.body, std::string(499, 'a'));

  const ClientResponse large = client->get("/plain/bytes/500", gzip);
  EXPECT_EQ(large.header("content-encoding"), "gzip");
  // Tells caches that the answer depends on Accept-Encoding, so a compressed copy is not given to
  // a client that cannot read it.
  EXPECT_EQ(large.header("vary"), "Accept-Encoding");
  EXPECT_LT(large.body.size(), 500u);
  EXPECT_EQ(gunzip(large.body), std::string(500, 'a'));

  EXPECT_FALSE(client->get("/plain/bytes/500").header("content-encoding"));
  // A quality of 0 means "not acceptable" in HTTP, so finding the word gzip in the header is not
  // enough to compress.
  EXPECT_FALSE(client->get("/plain/bytes/500", {{"Accept-Encoding", "gzip;q=0"}}).header("content-encoding"));
  // The route has already set a content-encoding: the layer leaves it and the body alone, even at
  // 2000 bytes.
  const ClientResponse identity = client->get("/plain/identity/2000", gzip);
  EXPECT_EQ(identity.header("content-encoding"), "identity");
  EXPECT_EQ(identity.body, std::string(2000, 'b'));
}

TEST(Compression, EventStreamIsNeitherCompressedNorHeldBack) {
  AppHarness harness;
  auto client = harness.client();
  // Sent raw so that the stream can be read in parts. "Connection: close" lets read_rest run to
  // the end of the connection.
  client->open_raw(
      "GET /plain/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n");
  // The first event arrives while the route still holds the second one back.
  const std::string first = client->read_until("\n\n", 10.0);
  // Has to be checked before the flag is set below: still false here, it shows that the first
  // event did not wait for the second.
  EXPECT_FALSE(harness.release_stream.load());
  EXPECT_NE(first.find("content-type: text/event-stream"), std::string::npos) << first;
  EXPECT_NE(first.find("content-encoding: identity"), std::string::npos);
  EXPECT_NE(first.find("cache-control: no-cache"), std::string::npos);
  EXPECT_NE(first.find("x-accel-buffering: no"), std::string::npos);
  EXPECT_NE(first.find("data: {\"type\": \"progress\""), std::string::npos) << first;
  // Lets the route send its second event and finish. Set any earlier, it would no longer show
  // whether events are held back.
  harness.release_stream = true;
  const std::string all = client->read_rest(10.0);
  EXPECT_NE(all.find("data: {\"type\": \"done\""), std::string::npos) << all;
  EXPECT_NE(all.find("\r\n0\r\n\r\n"), std::string::npos);  // the last chunk
}

TEST(Adapter, RouteSeesTheClientGoAway) {
  AppHarness harness;
  {
    auto client = harness.client();
    client->open_raw("GET /plain/wait-for-disconnect HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }  // the client closes its socket at once
  // Polls for up to 500 times 10 ms, about 5 s, and ends as soon as the route has reported the
  // disconnect.
  for (int i = 0; i < 500 && !harness.saw_disconnect.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(harness.saw_disconnect.load());
  // A client that stays is no disconnect: the probe answers at once, here false.
  auto client = harness.client();
  client->open_raw("GET /plain/bytes/3 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_NE(client->read_until("aaa").find("200 OK"), std::string::npos);
}

TEST(Adapter, StopClosesIdleKeptAliveConnectionsAtOnce) {
  AppHarness harness;
  auto client = harness.client();
  // The answer is read in full first, so the connection is idle and not in the middle of a request
  // when the stop begins.
  ASSERT_EQ(client->get("/api/system/health").status, 200);  // the connection stays open, idle
  const auto start = std::chrono::steady_clock::now();
  // The client is still in scope and has not closed its side, so the server itself has to end the
  // connection.
  EXPECT_TRUE(harness.stop());
  // Well below the 5 s keep-alive wait the idle connection would otherwise hold.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(Adapter, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
  AppHarness harness;
  auto client = harness.client();
  const std::string body = "{\"name\": \"later\"}";
  // Only the head is sent, with the length of a body that is held back. A server that waited for
  // the body first would never send the interim answer.
  client->open_raw("POST /plain/command HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_NE(client->read_until("\r\n\r\n").find("HTTP/1.1 100 Continue"), std::string::npos);
  client->send_raw(body);
  // The end of the body serves as the mark to read to, since the answer contains it. This also
  // uses up the first answer before the next request.
  EXPECT_NE(client->read_until("\"later\"}").find("HTTP/1.1 200"), std::string::npos);
  // HTTP/1.0 has no interim answer: the expectation is ignored.
  client->open_raw("POST /plain/command HTTP/1.0\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
  const std::string answer = client->read_until("\"later\"}");
  // rfind from position 0 tests for a prefix: the final status must be the very first thing
  // received, with nothing interim before it.
  EXPECT_EQ(answer.rfind("HTTP/1.0 200", 0), 0u) << answer;
  EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
}

TEST(Adapter, ServerChildEndsAtOnceWithItsOutputFlushed) {
  // EXPECT_EXIT runs the block in a child process, so ending that process leaves the test program
  // running. It checks both the exit status and the text on stderr.
  EXPECT_EXIT(
      {
        std::fputs("last words", stderr);
        end_server_child(3);
      },
      ::testing::ExitedWithCode(3), "last words");
}

TEST(Router, ThreadRouteReadsItsBodyFirst) {
  AppHarness harness;
  auto client = harness.client();
  // 16 bytes is exactly the budget of this route and passes; 17 is refused with 413.
  const ClientResponse fits = client->send("POST", "/plain/thread-echo", {}, std::string(16, 'x'));
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.json()["bytes"], 16);
  const ClientResponse over = client->send("POST", "/plain/thread-echo", {}, std::string(17, 'x'));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.detail(), "Request body exceeds its budget.");
}

TEST(Router, ErrorAnswersByFamily) {
  AppHarness harness;
  auto client = harness.client();
  const ClientResponse known = client->get("/plain/explode/known");
  EXPECT_EQ(known.status, 404);
  EXPECT_EQ(known.detail(), "No such item.");
  // Two kinds of failure outside the known family must look the same to the client: 500 with a
  // fixed text.
  for (const std::string kind : {"plain", "runtime"}) {
    const ClientResponse unknown = client->get("/plain/explode/" + kind);
    EXPECT_EQ(unknown.status, 500);
    EXPECT_EQ(unknown.detail(), "Internal Server Error");  // the cause stays in the log
  }
  const auto lines = harness.log_lines();
  // Counts one record for each of the two unknown failures. The known 404 must add none, or the
  // count would be 3.
  const auto count = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("ERROR Unhandled route failure: ") != std::string::npos;
  });
  EXPECT_EQ(count, 2);
  // Goes over the whole log, not only the two records counted above.
  for (const std::string& line : lines) EXPECT_EQ(line.find("secret-777"), std::string::npos) << line;
}

TEST(Router, MethodNotAllowedAndUnknownPaths) {
  AppHarness harness;
  auto client = harness.client();
  // The path has a route but not for DELETE, so the answer is 405 with the allowed methods, and
  // the request does not fall through to the front end.
  const ClientResponse wrong = client->send("DELETE", "/api/system/health");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.detail(), "Method Not Allowed");
  EXPECT_NE(wrong.header("allow")->find("GET"), std::string::npos);
  // HEAD is accepted on the same path: the status is that of GET, and the body stays empty as HTTP
  // requires.
  const ClientResponse head = client->send("HEAD", "/api/system/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

}  // namespace
}  // namespace vexlo::http::testing
