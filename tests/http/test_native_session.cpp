// Saved sign-in restore, GET and POST /api/auth/native-session: the challenge
// and proof exchange with native_proof on both sides.
#include <gtest/gtest.h>

#include <atomic>

#include "app_fixture.h"
#include "auth/auth.h"
#include "foundation/server/credential_vault.h"
#include "foundation/server/session_tickets.h"
#include "foundation/server/state_db.h"

namespace vexlo::http::testing {
namespace {

// Drives the saved sign-in route of a running application as the native shell would: GET offers a
// nonce with the server's proof, POST returns the client's proof and earns a local session ticket.
// challenge() and client_proof() make the two halves and complete() posts the result, so a test
// can alter one part of a good exchange and see how it is refused. The refusals differ by cause:
// 422 for a malformed record, 413 for size, 400 for a spent, late or wrong proof or too many
// challenges, 404 and 503 when sign-in cannot be offered.
constexpr std::string_view ROUTE = "/api/auth/native-session";

// The origin goes into both proofs, so this text must match the server's own character for
// character, port included.
std::string origin_of(const AppHarness& harness) { return "http://127.0.0.1:" + std::to_string(harness.port()); }

// The harness with tickets on a clock the test moves.
struct ClockedHarness {
  // Shared with the session clock by pointer, so a test can move the time after the harness is
  // built. It stands above harness because that initializer copies it.
  std::shared_ptr<std::atomic<double>> now = std::make_shared<std::atomic<double>>(1000.0);
  AppHarness harness{HarnessOptions{.adjust = [clock = now](ApplicationParts& parts) {
    parts.local_sessions = [clock] {
      return std::make_unique<foundation::LocalSessions>([clock] { return clock->load(); });
    };
  }}};
};

// Each call takes up a fresh nonce. It uses EXPECT because the fatal ASSERT macros only work in
// functions that return void.
Json challenge(TestClient& client) {
  const ClientResponse response = client.get(std::string(ROUTE));
  EXPECT_EQ(response.status, 200) << response.body;
  return response.json();
}

ClientResponse complete(TestClient& client, const Json& body) {
  return client.post_json(std::string(ROUTE), body);
}

Json client_proof(const AppHarness& harness, const Json& challenge) {
  const std::string nonce = challenge["nonce"].get<std::string>();
  // The role word is part of what is proved: with the same token, origin and nonce, the server's
  // proof is made with "server" and this one with "client".
  return Json{{"nonce", nonce},
              {"proof", foundation::native_proof(MEMBER_TOKEN, "client", origin_of(harness), nonce)}};
}

TEST(NativeSession, ChallengeAndProofRoundTrip) {
  AppHarness harness;
  auto client = harness.client();
  const Json offered = challenge(*client);
  EXPECT_EQ(offered["profile"], "native-proof-1");
  const std::string nonce = offered["nonce"].get<std::string>();
  EXPECT_EQ(nonce.size(), 43u);
  // What the native shell checks before it answers.
  EXPECT_EQ(offered["proof"], foundation::native_proof(MEMBER_TOKEN, "server", origin_of(harness), nonce));

  const ClientResponse done = complete(*client, client_proof(harness, offered));
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json()["valid"], true);
  const std::string ticket = done.json()["localSession"]["token"].get<std::string>();
  // The ticket works as a bearer token, and the jobs belong to the digest of the member token, so
  // a restored session has the same owner as a direct sign-in.
  EXPECT_EQ(client->get("/api/jobs", bearer(ticket)).json()["owner"], auth::token_digest(MEMBER_TOKEN));
  // The member token itself never reaches the page.
  EXPECT_EQ(done.body.find(std::string(MEMBER_TOKEN)), std::string::npos);
}

TEST(NativeSession, SignedOutAnswersWithoutReadingTheVault) {
  AppHarness harness;
  harness.set_signed_out(true);
  auto client = harness.client();
  for (const std::string method : {"GET", "POST"}) {
    // The body "{}" has neither nonce nor proof and would otherwise be a 422, so the 200 for POST
    // shows that the signed-out state is decided before the body is looked at.
    const ClientResponse response = client->send(method, std::string(ROUTE), {}, "{}");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.json(), (Json{{"valid", false}, {"signedOut", true}}));
  }
  EXPECT_EQ(harness.link().remembered_reads.load(), 0);
}

TEST(NativeSession, NothingRememberedOrNotAuthorized) {
  AppHarness harness;
  auto client = harness.client();
  harness.link().forget_remembered();
  EXPECT_EQ(client->get(std::string(ROUTE)).json(), (Json{{"valid", false}}));
  harness.link().authorize(MEMBER_TOKEN);
  // Written after authorize() so that the digest left in the state database belongs to a different
  // token. The answer equals the one for nothing remembered, and as the whole JSON is compared, no
  // signedOut field may appear in either.
  harness.app().state_db().set_meta("vexloAuthorizedTokenHash", auth::token_digest("someone-else"));
  EXPECT_EQ(client->get(std::string(ROUTE)).json(), (Json{{"valid", false}}));
}

TEST(NativeSession, VaultFailureAnswersUnavailable) {
  AppHarness harness;
  // A vault that fails is kept apart from an empty one: the caller gets 503 with the message for
  // this failure code, not valid set to false.
  harness.link().remembered_failure = std::make_exception_ptr(foundation::CredentialUnavailable("timeout"));
  const ClientResponse response = harness.client()->get(std::string(ROUTE));
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(response.detail(), foundation::credential_message("timeout"));
}

TEST(NativeSession, UnavailableWithoutLocalSessions) {
  // Without a vault both methods answer 404, again ahead of any check of the incomplete body.
  AppHarness harness({.vault = false});
  auto client = harness.client();
  for (const std::string method : {"GET", "POST"}) {
    const ClientResponse response = client->send(method, std::string(ROUTE), {}, "{}");
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.detail(), "Native sign-in unavailable.");
  }
}

TEST(NativeSession, ProofRecordIsStrict) {
  AppHarness harness;
  auto client = harness.client();
  const Json offered = challenge(*client);
  const Json good = client_proof(harness, offered);
  // Same value, different spelling: the proof must be lower-case hex, not just equal when decoded.
  std::string upper = good["proof"].get<std::string>();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Json extra = good;
  extra["extra"] = 1;
  const struct {
    std::string name;
    Json body;
  } cases[] = {
      {"an extra field", extra},
      {"upper-case hex", Json{{"nonce", good["nonce"]}, {"proof", upper}}},
      {"a 31-character nonce", Json{{"nonce", std::string(31, 'n')}, {"proof", good["proof"]}}},
      {"a 129-character nonce", Json{{"nonce", std::string(129, 'n')}, {"proof", good["proof"]}}},
      {"63 hex digits", Json{{"nonce", good["nonce"]}, {"proof", good["proof"].get<std::string>().substr(1)}}},
      {"a proof that is no text", Json{{"nonce", good["nonce"]}, {"proof", 12345}}},
      {"no proof", Json{{"nonce", good["nonce"]}}},
      {"a list", Json::array()},
  };
  for (const auto& c : cases) {
    const ClientResponse response = complete(*client, c.body);
    // The two nonce lengths lie just outside the accepted range, and no such nonce was ever
    // offered. They still give 422 and not the 400 of an unknown nonce, so the form is checked
    // before the nonce is looked up.
    EXPECT_EQ(response.status, 422) << c.name << ": " << response.body;
    EXPECT_TRUE(response.detail().starts_with("Invalid local command: ")) << c.name;
  }
  // An empty body is not JSON at all and ends in the same status.
  EXPECT_EQ(client->send("POST", std::string(ROUTE), {}, "").status, 422);
  // None of them used the nonce up.
  EXPECT_EQ(complete(*client, good).status, 200);
}

TEST(NativeSession, BodyOverItsBudget) {
  AppHarness harness;
  auto client = harness.client();
  const Json offered = challenge(*client);
  Json padded = client_proof(harness, offered);
  // The padding alone is 2048 bytes, so the record around it takes the body past 2 KiB. It is also
  // an extra field, which would be a 422 in a small body; 413 shows that the size is checked
  // first.
  padded["padding"] = std::string(2048, 'x');
  const ClientResponse response = complete(*client, padded);
  EXPECT_EQ(response.status, 413);
  EXPECT_EQ(response.detail(), "Local command exceeds the 2 KiB budget; import bulk contexts separately.");
}

TEST(NativeSession, UsedOrExpiredNonceIsRefused) {
  ClockedHarness clocked;
  AppHarness& harness = clocked.harness;
  auto client = harness.client();
  // One text serves all three refusals below, so the reply does not tell which check failed.
  const std::string refusal = "Native sign-in proof is invalid or expired. Retry restoration.";

  const Json used = challenge(*client);
  ASSERT_EQ(complete(*client, client_proof(harness, used)).status, 200);
  // The proof is built from the same challenge as the accepted one; only the nonce's earlier use
  // makes the difference.
  const ClientResponse again = complete(*client, client_proof(harness, used));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.detail(), refusal);

  const Json expiring = challenge(*client);
  // The nonce was issued at 1000 and is answered at 1031, so it must live for less than 31
  // seconds. The clock stays there, and the next challenge is issued at 1031 and is still fresh
  // when its proof is refused.
  clocked.now->store(1000.0 + 31);
  const ClientResponse late = complete(*client, client_proof(harness, expiring));
  EXPECT_EQ(late.status, 400);
  EXPECT_EQ(late.detail(), refusal);

  // A proof for another origin is refused the same way.
  const Json other = challenge(*client);
  const std::string nonce = other["nonce"].get<std::string>();
  const ClientResponse foreign = complete(
      *client, Json{{"nonce", nonce}, {"proof", foundation::native_proof(MEMBER_TOKEN, "client", "http://evil", nonce)}});
  EXPECT_EQ(foreign.status, 400);
  EXPECT_EQ(foreign.detail(), refusal);
}

TEST(NativeSession, ChallengesAreBounded) {
  AppHarness harness;
  auto client = harness.client();
  // None of these nonces is answered, so all 32 stay open. challenge() expects 200 for each, which
  // places the limit exactly between the 32nd and the 33rd request.
  for (int i = 0; i < 32; ++i) challenge(*client);
  const ClientResponse busy = client->get(std::string(ROUTE));
  EXPECT_EQ(busy.status, 400);
  EXPECT_EQ(busy.detail(), "Native sign-in is busy; retry shortly.");
}

}  // namespace
}  // namespace vexlo::http::testing
