/*
 * Checks the update check from the address rules to the JSON answer, including its cache and its
 * behaviour under threads. Most cases hand check a fake fetcher, so a chosen body or exception
 * decides the answer without a network, and the cache case replaces the clock to move time by
 * hand. The RealFetch fixture runs the actual fetch against a TLS stub on loopback port 443, whose
 * counters show which requests arrived. Answers are cached by address and current version, so
 * cases that repeat both need a new checker.
 */
#include "http/update_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "net/port443.h"
#include "net/tls_stub.h"

namespace vexlo::http {
namespace {

using namespace std::chrono_literals;

// The .test domain is reserved for testing, so this names no public host; the tests that use it
// supply their own fetcher.
constexpr const char* URL = "https://updates.vexlo.test/feed.json";

TEST(ValidUpdateUrl, AcceptsOnlyPlainHttpsAddresses) {
  struct Case {
    std::string url;
    bool valid;
  };
  // Used for the length edge: base is 27 bytes, so 2021 filler letters make 2048, which is
  // accepted, and one more is refused.
  const std::string base = "https://updates.vexlo.test/";
  // The close pairs matter most. An explicit port 443 passes but 444 does not, an empty fragment
  // passes but "#top" does not, and a bare "@" is refused even with no user name before it. The
  // scheme is matched without regard to case.
  const std::vector<Case> cases = {
      {URL, true},
      {"https://updates.vexlo.test", true},
      {"https://updates.vexlo.test:443/feed?channel=stable", true},
      {"https://updates.vexlo.test/feed#", true},
      {"HTTPS://updates.vexlo.test/feed", true},
      {"http://updates.vexlo.test/feed", false},
      {"https://updates.vexlo.test:444/feed", false},
      {"https://user:pw@updates.vexlo.test/feed", false},
      {"https://@updates.vexlo.test/feed", false},
      {"https://updates.vexlo.test/feed#top", false},
      {"https://updates.vexlo.test/a feed", false},
      {"https://updates.vexlo.test/a\tfeed", false},
      {"https:///feed", false},
      {"https://updates.vexlo.test:x/feed", false},
      {"ftp://updates.vexlo.test/feed", false},
      {"", false},
      {base + std::string(2048 - base.size(), 'a'), true},
      {base + std::string(2049 - base.size(), 'a'), false},
  };
  for (const Case& c : cases) {
    // The trace is cut so that the 2 KB addresses do not flood a failure message.
    SCOPED_TRACE(c.url.substr(0, 80));
    EXPECT_EQ(valid_update_url(c.url), c.valid);
  }
}

// A clock that moves only when a test changes now. The function from clock() holds a pointer to
// this object, so the object must stay in place and outlive the checker that uses it.
struct FakeTime {
  std::chrono::steady_clock::time_point now{};
  MonotonicClock clock() {
    return [this] { return now; };
  }
};

// Makes a fetcher that owns its body and can be called repeatedly. It also checks that the checker
// asks for a five-second timeout. The counter is optional and not owned: null means no counting,
// and otherwise it must outlive the fetcher.
UpdateFetcher serving(std::string body, std::atomic<int>* calls = nullptr) {
  return [body = std::move(body), calls](const std::string&, std::chrono::milliseconds timeout) {
    EXPECT_EQ(timeout, 5s);
    if (calls != nullptr) ++*calls;
    return body;
  };
}

TEST(UpdateChecker, ComparesVersionsNumericallyAndReportsTheFeed) {
  UpdateChecker checker;
  // As text "1.10.0" sorts before "1.9.9"; an update is found only because the middle parts are
  // compared as the numbers 10 and 9.
  const Json result = checker.check(
      URL, "1.9.9", serving(R"({"latest": "1.10.0", "releaseNotes": "Faster", "dockerImage": "reg/node:1.10.0"})"));
  EXPECT_EQ(result, (Json{{"updateAvailable", true},
                          {"currentVersion", "1.9.9"},
                          {"latestVersion", "1.10.0"},
                          {"releaseNotes", "Faster"},
                          {"dockerImage", "reg/node:1.10.0"}}));
  // An equal version is not an update.
  UpdateChecker same;
  EXPECT_EQ(same.check(URL, "1.10.0", serving(R"({"latest": "1.10.0"})"))["updateAvailable"], false);
  // The first differing part decides: 2 against 1 settles it, whatever the 99s after it say.
  UpdateChecker older;
  EXPECT_EQ(older.check(URL, "2.0.0", serving(R"({"latest": "1.99.99"})"))["updateAvailable"], false);
}

TEST(UpdateChecker, EachReasonCode) {
  // The address is optional so that an absent one and an empty one can both be tried; they give
  // the same reason.
  struct Case {
    std::string name;
    std::optional<std::string> url;
    std::string current;
    UpdateFetcher fetch;
    std::string reason;
  };
  // Takes an exception_ptr so that one table can hold failures of different types and each is
  // rethrown as its own type. The type matters: UpdateResponseTooLarge becomes "invalid_response",
  // while the other failures become "fetch_failed".
  const auto failing = [](std::exception_ptr failure) {
    return UpdateFetcher([failure](const std::string&, std::chrono::milliseconds) -> std::string {
      std::rethrow_exception(failure);
    });
  };
  // The first rows serve "{}", which by itself gives "invalid_version", so their codes show that
  // the address is judged before any answer. "latest too long" is 65 characters in three plain
  // numeric parts, which leaves its length as the reason. The last row has a good feed and a
  // current version of only two parts.
  const std::vector<Case> cases = {
      {"no address", std::nullopt, "1.0.0", serving("{}"), "no_update_url"},
      {"empty address", "", "1.0.0", serving("{}"), "no_update_url"},
      {"http", "http://updates.vexlo.test/f", "1.0.0", serving("{}"), "invalid_update_url"},
      {"network", URL, "1.0.0", failing(std::make_exception_ptr(RuntimeFailure("refused"))), "fetch_failed"},
      {"redirect", URL, "1.0.0", failing(std::make_exception_ptr(RuntimeFailure(std::string(UPDATE_REDIRECT_REFUSED)))),
       "fetch_failed"},
      {"unlisted kind", URL, "1.0.0", failing(std::make_exception_ptr(std::logic_error("cut short"))), "fetch_failed"},
      {"not JSON", URL, "1.0.0", serving("{latest"), "fetch_failed"},
      {"too large", URL, "1.0.0", failing(std::make_exception_ptr(UpdateResponseTooLarge("long"))), "invalid_response"},
      {"not a map", URL, "1.0.0", serving(R"(["1.2.0"])"), "invalid_response"},
      {"notes not text", URL, "1.0.0", serving(R"({"latest": "1.2.0", "releaseNotes": 5})"), "invalid_response"},
      {"notes too long", URL, "1.0.0",
       serving(R"({"latest": "1.2.0", "releaseNotes": ")" + std::string(16385, 'n') + "\"}"), "invalid_response"},
      {"image too long", URL, "1.0.0",
       serving(R"({"latest": "1.2.0", "dockerImage": ")" + std::string(513, 'i') + "\"}"), "invalid_response"},
      {"latest absent", URL, "1.0.0", serving("{}"), "invalid_version"},
      {"latest a number", URL, "1.0.0", serving(R"({"latest": 2})"), "invalid_version"},
      {"latest too long", URL, "1.0.0", serving(R"({"latest": "1.0.)" + std::string(61, '1') + "\"}"),
       "invalid_version"},
      {"two parts", URL, "1.0.0", serving(R"({"latest": "1.2"})"), "invalid_version"},
      {"leading zero", URL, "1.0.0", serving(R"({"latest": "01.2.0"})"), "invalid_version"},
      {"pre-release", URL, "1.0.0", serving(R"({"latest": "1.2.0-rc1"})"), "invalid_version"},
      {"current not strict", URL, "1.4", serving(R"({"latest": "1.2.0"})"), "invalid_version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new checker for each row is necessary: most rows share the address and the current
    // version, and a shared cache would repeat the first answer.
    UpdateChecker checker;
    // The whole object is compared, so a refusal must carry these two members and nothing else.
    EXPECT_EQ(checker.check(c.url, c.current, c.fetch), (Json{{"updateAvailable", false}, {"reason", c.reason}}));
  }
}

TEST(UpdateChecker, DecodesExactlyTheLimitAndRefusesOneByteMore) {
  std::string exact = R"({"latest": "1.2.0", "releaseNotes": ""})";
  // The spaces go in just before the closing brace, where JSON allows them, so the text grows to
  // the limit and still parses.
  exact.insert(exact.size() - 1, std::string(MAX_RESPONSE_BYTES - exact.size(), ' '));
  ASSERT_EQ(exact.size(), 65536u);
  UpdateChecker checker;
  EXPECT_EQ(checker.check(URL, "1.0.0", serving(exact))["updateAvailable"], true);
  // The address and version are the same as above, so the first checker would answer from its
  // cache and never see the longer body.
  UpdateChecker longer;
  // A trailing space leaves the JSON valid, so only the length can cause this refusal.
  EXPECT_EQ(longer.check(URL, "1.0.0", serving(exact + " "))["reason"], "invalid_response");
}

TEST(UpdateChecker, CachesEveryResultFailuresIncludedFor300Seconds) {
  FakeTime time;
  UpdateChecker checker(time.clock());
  std::atomic<int> calls{0};
  // Counts before it throws, so failed requests show in the same total as the successful ones.
  const UpdateFetcher broken = [&](const std::string&, std::chrono::milliseconds) -> std::string {
    ++calls;
    throw RuntimeFailure("down");
  };
  EXPECT_EQ(checker.check(URL, "1.0.0", broken)["reason"], "fetch_failed");
  // At 299 seconds the failure is still served from the cache, and the count stays at 1.
  time.now += 299s;
  EXPECT_EQ(checker.check(URL, "1.0.0", broken)["reason"], "fetch_failed");
  EXPECT_EQ(calls, 1);
  // This makes exactly 300 seconds, at which the entry no longer holds. The next check fetches
  // again, and the working feed replaces the stored failure.
  time.now += 1s;
  EXPECT_EQ(checker.check(URL, "1.0.0", serving(R"({"latest": "1.1.0"})", &calls))["updateAvailable"], true);
  EXPECT_EQ(calls, 2);
  // Another current version is another key.
  EXPECT_EQ(checker.check(URL, "1.1.0", serving(R"({"latest": "1.1.0"})", &calls))["updateAvailable"], false);
  EXPECT_EQ(calls, 3);
  // Refused addresses are never cached and never fetched.
  EXPECT_EQ(checker.check("http://x.test/", "1.1.0", serving("{}", &calls))["reason"], "invalid_update_url");
  EXPECT_EQ(calls, 3);
}

TEST(UpdateChecker, ConcurrentChecksMakeOneRequest) {
  UpdateChecker checker;
  std::atomic<int> calls{0};
  const UpdateFetcher slow = [&](const std::string&, std::chrono::milliseconds) -> std::string {
    ++calls;
    // The pause keeps the first request open long enough for the other threads to arrive while it
    // is running, which a cache filled only afterwards would not cover.
    std::this_thread::sleep_for(100ms);
    return R"({"latest": "1.1.0"})";
  };
  std::vector<std::thread> threads;
  // Each thread adds 1 when it is told of an update, so a total of 4 shows that the callers that
  // made no request got the answer too.
  std::atomic<int> available{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] { available += checker.check(URL, "1.0.0", slow)["updateAvailable"] == true; });
  // The threads use the checker, the fetcher and both counters by reference, so they must end
  // before the totals are read and the locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(available, 4);
}

TEST(UpdateChecker, TheRealFetchRefusesAnUnreachableFeed) {
  // Nothing listens on port 443 of the loopback address.
  UpdateChecker checker;
  // No fetcher is passed, so check uses its own. The numeric address keeps name lookup out of the
  // result.
  EXPECT_EQ(checker.check("https://127.0.0.1/feed", "1.0.0")["reason"], "fetch_failed");
}

// The real fetch over a loopback feed on port 443 (a forwarder to a test
// server whose certificate a test authority signed).
class RealFetch : public ::testing::Test {
 protected:
  // The order of these members matters, since they are built from top to bottom: trust needs the
  // folder and the authority, the stub needs the authority and its handler the counters, and the
  // forwarder needs the stub's port. They are destroyed in reverse, so forwarding ends before the
  // stub goes.
  market::net::testing::TempDir dir;
  market::net::testing::TestAuthority authority{"feed-authority"};
  std::string trust = authority.write_certificate(dir.path());
  std::atomic<int> feeds{0};
  std::atomic<int> elsewhere{0};
  market::net::testing::TlsStub stub{authority.issue("DNS:localhost,IP:127.0.0.1"),
                                     [this](const market::net::testing::StubRequest& request, int) {
                                       market::net::testing::StubReply reply;
                                       if (request.target == "/feed.json") {
                                         ++feeds;
                                         reply.body = R"({"latest": "2.0.0", "releaseNotes": "Faster"})";
                                       } else if (request.target == "/moved.json") {
                                         reply.status = 302;
                                         // The target is on the same host and the default HTTPS
                                         // port, so a client that followed it would come back to
                                         // this stub and raise elsewhere.
                                         reply.headers = {{"Location", "https://localhost/elsewhere.json"}};
                                         reply.body = "";
                                       } else {
                                         ++elsewhere;
                                         reply.status = 404;
                                       }
                                       return reply;
                                     }};
  market::net::testing::Port443 forward{stub.port()};

  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so a host where the port cannot be
    // used reports a skip and not a failure.
    if (!forward.listening()) GTEST_SKIP() << "port 443 on 127.0.0.1 is not available";
  }
  // Options that name the test authority's certificate, without which the stub's certificate is
  // not accepted.
  UrlOpenOptions trusted() const { return UrlOpenOptions{trust}; }
};

TEST_F(RealFetch, AFeedIsReadARedirectIsNotFollowedAndAnotherAuthorityIsRefused) {
  EXPECT_EQ(parse_json(urlopen("https://localhost/feed.json", 5s, trusted()))["latest"], "2.0.0");
  UpdateChecker checker({}, trusted());
  const Json found = checker.check("https://localhost/feed.json", "1.9.0");
  EXPECT_EQ(found["updateAvailable"], true) << found.dump();
  EXPECT_EQ(found["latestVersion"], "2.0.0");

  std::string redirect;
  try {
    urlopen("https://localhost/moved.json", 5s, trusted());
  } catch (const std::exception& e) {
    redirect = e.what();
  }
  // The direct call shows the exact message; the checker below turns the same refusal into the
  // general "fetch_failed".
  EXPECT_EQ(redirect, UPDATE_REDIRECT_REFUSED);
  EXPECT_EQ(elsewhere.load(), 0);  // the Location was never asked for
  UpdateChecker moved({}, trusted());
  EXPECT_EQ(moved.check("https://localhost/moved.json", "1.9.0")["reason"], "fetch_failed");

  // The system store (or another authority) does not vouch for the test certificate.
  market::net::testing::TestAuthority other{"other-authority"};
  market::net::testing::TempDir other_dir;
  // The two successful reads above have already raised feeds, so the later check compares with
  // this value and not with zero.
  const int before = feeds.load();
  EXPECT_THROW(urlopen("https://localhost/feed.json", 5s, UrlOpenOptions{other.write_certificate(other_dir.path())}),
               std::exception);
  UpdateChecker untrusted;
  EXPECT_EQ(untrusted.check("https://localhost/feed.json", "1.9.0")["reason"], "fetch_failed");
  EXPECT_EQ(feeds.load(), before);  // no request got past the handshake
}

}  // namespace
}  // namespace vexlo::http
