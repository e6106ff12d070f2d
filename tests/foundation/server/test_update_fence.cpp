/*
 * Exercises a restart lease at two levels: directly on the fence, which grants, refuses and
 * expires it, and through the middleware, which serves the lease route and admits or refuses other
 * requests. The fixture gives both one fence and a clock that moves only when a test advances it,
 * so expiry is exact and needs no sleeping. A lease and admitted work exclude each other:
 * acquiring fails while work is active, and admission fails while a lease stands. An activity
 * probe set on the fence can also refuse a lease, by naming work or by throwing.
 */
#include "foundation/server/update_fence.h"

#include <gtest/gtest.h>

#include <map>

namespace vexlo::foundation {
namespace {

const std::string UPDATE_FENCE_TOKEN(40, 't');
// Both are 32 lowercase hex digits; the validation test makes its malformed leases by shortening,
// lengthening or upper-casing this form.
const std::string LEASE_A = "0123456789abcdef0123456789abcdef";
const std::string LEASE_B = "fedcba9876543210fedcba9876543210";

// The returned function reads `now` through `this`, so the clock must stay in place and outlive
// the fence that holds it.
struct FakeClock {
  double now = 1000.0;
  RestartFence::Clock fn() {
    return [this] { return now; };
  }
};

// Joins the text without escaping, so neither argument may contain a quote or a backslash.
std::string body(std::string_view action, std::string_view lease) {
  return R"({"action": ")" + std::string(action) + R"(", "lease": ")" + std::string(lease) + R"("})";
}

// With the default headers the request is authorized; passing `{}` drops the token. A body of
// `std::nullopt` stands for a client that disconnected before sending one.
GateRequest gate_request(std::optional<std::string> request_body,
                         std::map<std::string, std::string> headers = {{"x-vexlo-native-update", UPDATE_FENCE_TOKEN}},
                         std::string method = "POST") {
  GateRequest r;
  r.method = std::move(method);
  r.path = std::string(UPDATE_GATE_PATH);
  // Captures the map by copy, because the returned request outlives this function's parameter.
  r.header = [headers](std::string_view name) -> std::optional<std::string> {
    const auto it = headers.find(std::string(name));
    if (it == headers.end()) return std::nullopt;
    return it->second;
  };
  r.body = std::move(request_body);
  return r;
}

GateRequest api_request(std::string path, std::string method = "GET") {
  GateRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.header = [](std::string_view) { return std::optional<std::string>(); };
  return r;
}

// Declaration order matters: the fence takes its clock function from `clock`, and the gate is
// built on `fence`, so each must be constructed before its user and destroyed after it.
class UpdateFenceTest : public ::testing::Test {
 protected:
  FakeClock clock;
  RestartFence fence{clock.fn()};
  UpdateGateMiddleware gate{UPDATE_FENCE_TOKEN, fence};
  void SetUp() override { fence.set_enabled(true); }
};

TEST_F(UpdateFenceTest, LeaseRefusesAdmissionsUntilReleasedOrLapsed) {
  EXPECT_EQ(fence.acquire(LEASE_A), (Json{{"ready", true}, {"lease", LEASE_A}, {"validForSeconds", 45}}));
  EXPECT_THROW(fence.admit(), UpdateBusy);
  // Another identity sees the lease as not its own; the holder's re-acquire
  // answers ready without extending the lease.
  EXPECT_EQ(fence.acquire(LEASE_B), (Json{{"ready", false}, {"lease", nullptr}}));
  clock.now += 30;
  EXPECT_EQ(fence.acquire(LEASE_A), (Json{{"ready", true}, {"lease", LEASE_A}}));
  // The clock now reads 1000 + 30 + 14.9 = 1044.9, just inside the 45 seconds that began at 1000;
  // the re-acquire at 1030 did not move that end.
  clock.now += 14.9;
  EXPECT_TRUE(fence.valid(LEASE_A));
  clock.now += 0.1;  // 45 s after the first acquisition began
  EXPECT_FALSE(fence.valid(LEASE_A));
  EXPECT_EQ(fence.status(LEASE_A)["ready"], false);
  EXPECT_NO_THROW(fence.admit());
  // The admission above was a temporary and ended with its statement, so it does not count as
  // active work here.
  EXPECT_EQ(fence.acquire(LEASE_B)["ready"], true);
  EXPECT_EQ(fence.release(LEASE_A), (Json{{"released", false}}));
  EXPECT_EQ(fence.release(LEASE_B), (Json{{"released", true}}));
  // Releasing again still answers true, so a holder may repeat the call; only a lease held by
  // someone else answers false.
  EXPECT_EQ(fence.release(LEASE_B), (Json{{"released", true}}));
}

TEST_F(UpdateFenceTest, DisabledFenceNeverRefuses) {
  fence.set_enabled(false);
  // A disabled fence still grants the lease; what it stops doing is refusing admissions.
  ASSERT_EQ(fence.acquire(LEASE_A)["ready"], true);
  EXPECT_NO_THROW(fence.admit());
}

TEST_F(UpdateFenceTest, AdmittedWorkAndProbedWorkHoldOffTheLease) {
  {
    // Kept in a named variable so that the admission lasts until the end of the block.
    RestartFence::Admission inside = fence.admit();
    EXPECT_EQ(fence.acquire(LEASE_A), (Json{{"ready", false}, {"reason", "requests-active"}}));
  }
  // Repeated and out of order on purpose: the reply lists each kind once, sorted.
  fence.set_activity([] { return std::vector<std::string>{"study", "backtest-or-sweep", "study"}; });
  EXPECT_EQ(fence.acquire(LEASE_A),
            (Json{{"ready", false}, {"reason", "work-active"}, {"kinds", {"backtest-or-sweep", "study"}}}));
  EXPECT_NO_THROW(fence.admit());  // the refused lease is gone
}

// The lease is in force before the probe runs, so work cannot slip in between the inventory and
// the grant. The probe calls `admit()` itself, so `acquire` must not hold a lock that `admit`
// needs while probing.
TEST_F(UpdateFenceTest, ProvisionalLeaseRefusesAdmissionsAndCanLapseDuringTheProbe) {
  bool refused_while_probing = false;
  fence.set_activity([&] {
    try {
      fence.admit();
    } catch (const UpdateBusy&) {
      refused_while_probing = true;
    }
    clock.now += RESTART_LEASE_SECONDS;  // the probe outlives the lease
    return std::vector<std::string>{};
  });
  EXPECT_EQ(fence.acquire(LEASE_A), (Json{{"ready", false}, {"reason", "lease-expired"}}));
  EXPECT_TRUE(refused_while_probing);
  fence.set_activity([] () -> std::vector<std::string> { throw RuntimeFailure("probe broke"); });
  EXPECT_THROW(fence.acquire(LEASE_A), RuntimeFailure);
  EXPECT_NO_THROW(fence.admit());  // a failing probe leaves no lease
}

TEST_F(UpdateFenceTest, GateRouteAuthorizationAndValidation) {
  // The next handler fails the test if reached: the gate route must be answered by the middleware
  // itself, even when refused.
  const auto status_of = [&](const GateRequest& r) { return gate.handle(r, [] { FAIL(); })->status; };
  EXPECT_EQ(status_of(gate_request(body("status", LEASE_A), {})), 403);
  EXPECT_EQ(status_of(gate_request(body("status", LEASE_A), {{"x-vexlo-native-update", UPDATE_FENCE_TOKEN + "x"}})), 403);
  // The right token is not enough when an Origin header is present.
  EXPECT_EQ(status_of(gate_request(body("status", LEASE_A),
                                   {{"x-vexlo-native-update", UPDATE_FENCE_TOKEN}, {"origin", "http://127.0.0.1:1"}})),
            403);
  EXPECT_EQ(status_of(gate_request(body("status", LEASE_A), {{"x-vexlo-native-update", UPDATE_FENCE_TOKEN}}, "GET")), 403);
  // With neither token nor body the answer is 403, not 400, so authorization is decided before the
  // body is judged.
  const GateReply forbidden = *gate.handle(gate_request(std::nullopt, {}), [] {});
  EXPECT_EQ(forbidden.body, (Json{{"detail", "Native update authorization required"}}));

  std::string padded = body("status", LEASE_A);
  // Spaces go in before the closing brace, so the text remains valid JSON and is one byte over the
  // limit; its length is the sole reason for refusal.
  padded.insert(padded.size() - 1, std::string(UPDATE_GATE_BODY_LIMIT + 1 - padded.size(), ' '));
  for (const std::optional<std::string>& bad :
       {std::optional<std::string>(padded), std::optional<std::string>(body("status", LEASE_A.substr(1))),
        std::optional<std::string>(body("status", LEASE_A + "0")),
        std::optional<std::string>(body("status", "0123456789ABCDEF0123456789abcdef")),
        std::optional<std::string>(body("renew", LEASE_A)), std::optional<std::string>("[1]"),
        std::optional<std::string>("{\"action\": \"status\"}"), std::optional<std::string>("{"),
        std::optional<std::string>()}) {
    const GateReply reply = *gate.handle(gate_request(bad), [] {});
    EXPECT_EQ(reply.status, 400) << bad.value_or("<disconnected>");
    EXPECT_EQ(reply.body, (Json{{"detail", "Invalid restart request"}}));
  }
  padded.erase(padded.size() - 2, 1);  // exactly the limit
  EXPECT_EQ(status_of(gate_request(padded)), 200);
}

TEST_F(UpdateFenceTest, GateRouteServesTheLeaseAndFencesOtherRequests) {
  const GateReply granted = *gate.handle(gate_request(body("acquire", LEASE_A)), [] {});
  EXPECT_EQ(granted.status, 200);
  EXPECT_EQ(granted.body["ready"], true);
  EXPECT_EQ(granted.headers, (std::vector<std::pair<std::string, std::string>>{{"Cache-Control", "no-store"}}));
  EXPECT_EQ(gate.handle(gate_request(body("status", LEASE_A)), [] {})->body,
            (Json{{"ready", true}, {"lease", LEASE_A}}));

  bool served = false;
  for (const GateRequest& fenced : {api_request("/api/backtest/run", "POST"), api_request("/api/jobs/abc/stream")}) {
    const std::optional<GateReply> reply = gate.handle(fenced, [&] { served = true; });
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->body, (Json{{"detail", "Vexlo is preparing to restart. Please try again shortly."},
                                 {"code", "update-preparing"}}));
    EXPECT_EQ(reply->headers, (std::vector<std::pair<std::string, std::string>>{{"Retry-After", "5"},
                                                                                 {"Cache-Control", "no-store"}}));
  }
  EXPECT_FALSE(served);
  // Under the same lease, a request that is not HTTP passes despite its /api/ path, as does a page
  // outside /api/. An empty result means the middleware gave no answer of its own.
  GateRequest socket = api_request("/api/live/ws");
  socket.is_http = false;
  EXPECT_FALSE(gate.handle(socket, [&] { served = true; }));
  EXPECT_FALSE(gate.handle(api_request("/index.html"), [&] { served = true; }));
  EXPECT_TRUE(served);
  EXPECT_EQ(gate.handle(gate_request(body("release", LEASE_A)), [] {})->body, (Json{{"released", true}}));
}

TEST_F(UpdateFenceTest, StreamsPassOnceWhileRequestsHoldTheFence) {
  std::optional<Json> during_stream;
  gate.handle(api_request("/api/jobs/abc/stream"), [&] { during_stream = fence.acquire(LEASE_A); });
  EXPECT_EQ((*during_stream)["ready"], true);
  // Without this release the next request would be refused with 503, its handler would not run,
  // and `during_request` would be dereferenced empty.
  fence.release(LEASE_A);
  std::optional<Json> during_request;
  gate.handle(api_request("/api/jobs/abc"), [&] { during_request = fence.acquire(LEASE_A); });
  EXPECT_EQ((*during_request)["reason"], "requests-active");
  // A refused admission inside the application is answered by the middleware.
  EXPECT_EQ(gate.handle(api_request("/api/jobs", "POST"), [] { throw UpdateBusy(); })->status, 503);
}

// The fence lets the probe's exception through; the middleware turns it into a 503 whose body
// gives a fixed reason and not the exception's text.
TEST_F(UpdateFenceTest, ProbeFailureAnswersInventoryUnavailable) {
  fence.set_activity([]() -> std::vector<std::string> { throw RuntimeFailure("no inventory"); });
  const GateReply reply = *gate.handle(gate_request(body("acquire", LEASE_A)), [] {});
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, (Json{{"ready", false}, {"reason", "inventory-unavailable"}}));
}

}  // namespace
}  // namespace vexlo::foundation
