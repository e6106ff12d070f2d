// The native launch gate: one prepared launch per agent session, one consent
// per prepared launch on the monotonic clock, spent only by the provider
// session's start.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "agent/providers/launch_gate.h"
#include "gate_fixture.h"

namespace vexlo::agent::testing {
namespace {

// Serves both as the reason in the status and as the text with which take refuses, whether consent
// was never given or has expired.
constexpr const char* NO_APPROVAL = "No unused named-session approval. Client discovery does not authorize a launch.";
constexpr const char* EXACT_APPROVAL = "Exact named-session approval required";

// Each test gets its own gate and one open session, whose receipt supplies the session id and
// capability. The helpers act as "owner"; tests of wrong owners, digests or capabilities call the
// gate directly.
class LaunchGate : public GateTest {
 protected:
  // The base class must run first, because the gate is built on the service it provides.
  void SetUp() override {
    GateTest::SetUp();
    gate = std::make_unique<NativeSessionGate>(*service, gate_options());
    receipt = open();
  }
  // The gate goes before the base class tears down, as it was built on that class's service.
  void TearDown() override {
    gate.reset();
    GateTest::TearDown();
  }
  Json prepare(const std::string& prompt = "Review the chart") {
    return gate->prepare(sid(receipt), "owner", cap(receipt), {}, prompt);
  }
  // Passes the digest of the session built last, so prepare must have run. The expiry is a number
  // of seconds counted from the moment of the call.
  void authorize(double expires_in = 120, const std::string& evidence = "owner-confirmed") {
    gate->authorize(sid(receipt), "owner", evidence, last().plan_digest(), expires_in);
  }
  Json status() { return gate->status(sid(receipt), "owner"); }

  std::unique_ptr<NativeSessionGate> gate;
  Json receipt;
};

TEST_F(LaunchGate, PrepareRecordsOneEntryAndAuditsItsDigest) {
  const Json prepared = prepare();
  // Compares the whole object, so a field added to or dropped from the answer fails here too.
  EXPECT_EQ(prepared, (Json{{"planDigest", last().plan_digest()},
                            {"prompt", "Review the chart"},
                            {"maximumSeconds", 90},
                            {"maximumTurns", 1}}));
  // The factory got the gate's fields and the session's own.
  EXPECT_EQ(last().args_.sid, sid(receipt));
  EXPECT_EQ(last().args_.capability, cap(receipt));
  EXPECT_EQ(last().args_.url, "http://127.0.0.1:8765");
  EXPECT_FALSE(last().args_.phase_limits.has_value());
  EXPECT_EQ(audit_count("provider.plan_prepared"), 1U);

  // Preparing is not consent: the digest is already public, but the approved prompt stays null
  // until the owner authorizes.
  const Json s = status();
  EXPECT_TRUE(s["planPrepared"]);
  EXPECT_EQ(s["planDigest"], last().plan_digest());
  EXPECT_FALSE(s["testAuthorized"]);
  EXPECT_EQ(s["reason"], NO_APPROVAL);
  EXPECT_TRUE(s["approvedPrompt"].is_null());
}

TEST_F(LaunchGate, PromptBoundsCountCharactersWithoutTrimming) {
  struct Case {
    std::string prompt;
    bool accepted;
  };
  // Each of these characters takes two bytes. All 32000 are accepted at 64000 bytes, and one more
  // letter makes 32001 characters and is refused, so the limit counts characters and not bytes.
  std::string wide;
  for (int i = 0; i < 32000; ++i) wide += "\xc3\xa9";  // 32000 characters, 64000 bytes
  const std::vector<Case> cases = {
      {std::string(32000, 'a'), true},
      {std::string(32001, 'a'), false},
      {wide, true},
      {wide + "a", false},
      {"", false},
      {"   ", true},
      {"\xff\xfe", false},
  };
  for (const Case& c : cases) {
    // An empty message means the prompt was accepted. Three blanks pass because nothing is
    // trimmed, while bytes that are not valid UTF-8 get the same refusal as a wrong length.
    const std::string got = message_of([&] { prepare(c.prompt); });
    EXPECT_EQ(got, c.accepted ? "" : "Exact bounded prompt required") << c.prompt.size();
    // A refusal leaves no entry behind.
    EXPECT_EQ(status()["planPrepared"].get<bool>(), c.accepted) << c.prompt.size();
    // Clears an accepted entry, since the next case would otherwise be refused as already
    // prepared. After a refused case there is nothing to clear.
    gate->revoke(sid(receipt));
  }
}

TEST_F(LaunchGate, APreparedEntryIsRefusedBeforeItsPromptIsRead) {
  prepare();
  // The empty prompt would earn a refusal of its own, so getting the message about the earlier
  // preparation shows which check runs first.
  EXPECT_EQ(message_of([&] { prepare(""); }), "Session already prepared; close it before a new approval");
  EXPECT_EQ(built.size(), 1U);
}

TEST_F(LaunchGate, ExpiryMustLieWithinFiveMinutes) {
  struct Case {
    double expires_in;
    std::string evidence;
    bool other_digest;
    std::string refusal;
  };
  // 300 seconds is the last value accepted and zero is already too short. Every comparison with
  // NaN is false, so the range check has to be one that NaN fails, not one that only looks for
  // values outside the bounds.
  const std::vector<Case> cases = {
      {300, "owner-confirmed", false, ""},
      {0, "owner-confirmed", false, EXACT_APPROVAL},
      {-1, "owner-confirmed", false, EXACT_APPROVAL},
      {300.5, "owner-confirmed", false, EXACT_APPROVAL},
      {std::numeric_limits<double>::quiet_NaN(), "owner-confirmed", false, EXACT_APPROVAL},
      {120, "", false, EXACT_APPROVAL},
      {120, "owner-confirmed", true, EXACT_APPROVAL},
  };
  for (const Case& c : cases) {
    prepare();
    // The other digest has the usual 64 characters but belongs to no prepared plan, so it is the
    // comparison with the plan that refuses it.
    const std::string digest = c.other_digest ? std::string(64, 'a') : last().plan_digest();
    EXPECT_EQ(message_of([&] { gate->authorize(sid(receipt), "owner", c.evidence, digest, c.expires_in); }), c.refusal)
        << c.expires_in;
    EXPECT_EQ(status()["testAuthorized"].get<bool>(), c.refusal.empty()) << c.expires_in;
    gate->revoke(sid(receipt));
  }
  // Only the first of the seven cases is accepted, and the refused ones must leave no
  // authorization in the audit.
  EXPECT_EQ(audit_count("provider.session_authorized"), 1U);
}

TEST_F(LaunchGate, OneConsentPerEntryEvenAfterItExpired) {
  prepare();
  authorize(60);
  EXPECT_EQ(message_of([&] { authorize(60); }), "Session authorization already issued");
  // One second past the 60 granted. The consent is of no use any more, yet it still counts as
  // issued and blocks a second one.
  clock->now += 61;
  EXPECT_EQ(message_of([&] { authorize(60); }), "Session authorization already issued");
  // Only a revoke starts over.
  gate->revoke(sid(receipt));
  prepare();
  EXPECT_EQ(message_of([&] { authorize(60); }), "");
}

TEST_F(LaunchGate, AuthorizeNeedsTheOwnersPreparedEntry) {
  EXPECT_EQ(message_of([&] { gate->authorize(sid(receipt), "owner", "x", std::string(64, 'a'), 60); }),
            "Prepared owner session required");
  prepare();
  // The digest is the right one, so only the wrong owner can be the cause of this refusal.
  EXPECT_EQ(message_of([&] { gate->authorize(sid(receipt), "intruder", "x", last().plan_digest(), 60); }),
            "Session access denied");
  EXPECT_EQ(message_of([&] { gate->status("no-such-session", "owner"); }), "Session expired or unavailable");
  // The code is checked beside the text because callers can branch on it without reading the
  // sentence.
  EXPECT_EQ(code_of([&] { gate->status("no-such-session", "owner"); }), "session_unavailable");
}

TEST_F(LaunchGate, StatusWithoutAnEntry) {
  // Without an entry the status still has every field. The limits of 90 seconds and one turn come
  // from the gate's options and are known already, while whatever depends on a plan is null or
  // false.
  EXPECT_EQ(status(), (Json{{"routeAvailable", true},
                            {"planAvailable", false},
                            {"planPrepared", false},
                            {"planDigest", nullptr},
                            {"testAuthorized", false},
                            {"runtimeReady", false},
                            {"turnAvailable", false},
                            {"currentAuthVerified", false},
                            {"model", nullptr},
                            {"runtimeAdmitted", false},
                            {"inferenceSubmitted", false},
                            {"sessionClosed", false},
                            {"attemptPhase", "not-started"},
                            {"attemptConsumed", false},
                            {"maximumSeconds", 90},
                            {"maximumTurns", 1},
                            {"phaseLimits", nullptr},
                            {"approvedPrompt", nullptr},
                            {"reason", NO_APPROVAL}}));
}

TEST_F(LaunchGate, JustAfterExpiryNothingCanBeTaken) {
  prepare();
  authorize(30);
  // One millisecond before the 30 seconds are over the consent still holds; the next step of the
  // clock ends it.
  clock->now += 29.999;
  Json s = status();
  EXPECT_TRUE(s["testAuthorized"]);
  EXPECT_EQ(s["approvedPrompt"], "Review the chart");
  EXPECT_EQ(s["reason"], "One named session authorized; runtime admission required.");
  clock->now += 0.001;
  s = status();
  EXPECT_FALSE(s["testAuthorized"]);
  EXPECT_FALSE(s["attemptConsumed"]);
  EXPECT_TRUE(s["approvedPrompt"].is_null());
  // take refuses with the very sentence the status gives as its reason, so what the owner reads
  // and what the launch meets agree.
  EXPECT_EQ(message_of([&] { gate->take(sid(receipt), "owner", {}); }), s["reason"].get<std::string>());
  // The refused take has not touched the provider session, which is still unstarted.
  EXPECT_EQ(last().state(), "new");
}

TEST_F(LaunchGate, TheStartSpendsTheConsentThatTakeHandsOut) {
  prepare("Summarise");
  authorize();
  std::vector<std::string> events;
  // take hands out the prepared session together with its consent and connects the session's audit
  // to the callback given here. The status shows the attempt as consumed only after start.
  auto [session, consent] =
      gate->take(sid(receipt), "owner", [&](const std::string& event, const Json&) { events.push_back(event); });
  // The session handed out is the one built by prepare, not a second one. It is an ASSERT because
  // the rest works on both as one object.
  ASSERT_EQ(session.get(), &last());
  EXPECT_FALSE(consent->consumed);  // take spends nothing
  last().audit_("provider.ready", Json::object());
  EXPECT_EQ(events, std::vector<std::string>{"provider.ready"});

  // Here the consent is spent. The authorization ends, but the approved prompt stays visible
  // because its one turn is still to be sent.
  session->start(consent.get());
  Json s = status();
  EXPECT_FALSE(s["testAuthorized"]);
  EXPECT_TRUE(s["attemptConsumed"]);
  EXPECT_TRUE(s["runtimeReady"]);
  EXPECT_TRUE(s["turnAvailable"]);
  EXPECT_EQ(s["model"], "fake-model");
  EXPECT_EQ(s["attemptPhase"], "admitted");
  EXPECT_EQ(s["approvedPrompt"], "Summarise");
  EXPECT_EQ(s["reason"], "Runtime admitted; one approved prompt available.");
  // A consumed consent cannot be taken again.
  EXPECT_EQ(message_of([&] { gate->take(sid(receipt), "owner", {}); }), s["reason"].get<std::string>());

  // Sending the approved prompt uses up the only turn, so turnAvailable goes back to false while
  // the session itself stays admitted.
  session->prompt("Summarise", Json::array());
  s = status();
  EXPECT_TRUE(s["inferenceSubmitted"]);
  EXPECT_FALSE(s["turnAvailable"]);
  EXPECT_EQ(s["reason"], "Approved turn submitted; no further turns authorized.");
}

TEST_F(LaunchGate, RevokeClosesTheSessionAndAllowsANewPlan) {
  gate->revoke("no-such-session");  // nothing to do
  gate->revoke(sid(receipt));
  prepare();
  // Read again after the revoke, so the session has to outlive the gate's entry for it.
  FakeSession& first = last();
  gate->revoke(sid(receipt));
  EXPECT_EQ(first.closed_reason, "session authorization revoked");
  EXPECT_FALSE(status()["planPrepared"]);
  prepare();
  EXPECT_EQ(built.size(), 2U);
}

TEST_F(LaunchGate, PhaseLimitsAndAPreparedSessionArePassedThrough) {
  PrepareOptions options;
  // With phase limits given, the maximum reported is the last of the six numbers, 1800, in place
  // of the 90 seconds of the gate's options.
  options.phase_limits = PhaseLimits{45, 300, 180, 600, 600, 1800};
  const Json prepared = gate->prepare(sid(receipt), "owner", cap(receipt), {}, "Go", options);
  EXPECT_EQ(prepared["maximumSeconds"], 1800);
  EXPECT_EQ(status()["phaseLimits"], options.phase_limits->to_json());
  gate->revoke(sid(receipt));

  PrepareOptions given;
  ProviderSessionArgs args;
  args.sid = "given";
  args.prompt = "Go";
  auto made = std::make_shared<FakeSession>(args, monotonic());
  // A session made outside the gate. Its digest must come back unchanged, and the count of built
  // sessions stays at the one from the first prepare, so the factory is not asked.
  given.prepared_adapter = made;
  EXPECT_EQ(gate->prepare(sid(receipt), "owner", cap(receipt), {}, "Go", given)["planDigest"], made->plan_digest());
  EXPECT_EQ(built.size(), 1U);
}

TEST_F(LaunchGate, AFactoryFailureStoresNothing) {
  PrepareOptions failing;
  // A factory in the prepare options is used instead of the gate's own. Its error reaches the
  // caller with the text unchanged, and no entry or audit record remains to block the next
  // attempt.
  failing.adapter_factory = [](const ProviderSessionArgs&) -> std::shared_ptr<ProviderSession> {
    throw ActionError("Agent bundle unavailable");
  };
  EXPECT_EQ(message_of([&] { gate->prepare(sid(receipt), "owner", cap(receipt), {}, "Go", failing); }),
            "Agent bundle unavailable");
  EXPECT_FALSE(status()["planPrepared"]);
  EXPECT_EQ(audit_count("provider.plan_prepared"), 0U);
  // A wrong capability is refused before anything is built.
  EXPECT_EQ(message_of([&] { gate->prepare(sid(receipt), "owner", "wrong", {}, "Go"); }), "Session access denied");
  // Covers both refusals above: neither the failing factory nor the wrong capability led to a call
  // of the fixture's own factory.
  EXPECT_TRUE(built.empty());
}

TEST_F(LaunchGate, AReviewedTemplatePreparesWithoutAPrompt) {
  EXPECT_EQ(message_of([&] { gate->prepare_review(sid(receipt), "owner", cap(receipt)); }),
            "No reviewed session plan configured");
  GateOptions options = gate_options();
  options.review_template = ReviewedTemplate{{}, "Reviewed prompt"};
  // A second gate on the same service. It accepts the receipt of the fixture's session but keeps
  // entries of its own.
  NativeSessionGate reviewed(*service, options);
  const Json s = reviewed.prepare_review(sid(receipt), "owner", cap(receipt));
  EXPECT_TRUE(s["planAvailable"]);
  EXPECT_TRUE(s["planPrepared"]);
  EXPECT_EQ(last().args_.prompt, "Reviewed prompt");
  // Once prepared, a second review only reports.
  reviewed.prepare_review(sid(receipt), "owner", cap(receipt));
  // prepare would refuse a second call for the same session; prepare_review answers it and builds
  // nothing new.
  EXPECT_EQ(built.size(), 1U);
}

}  // namespace
}  // namespace vexlo::agent::testing
