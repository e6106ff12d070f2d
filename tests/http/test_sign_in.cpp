// Member-token sign-in, POST /api/auth/validate, and the tickets it issues.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "app_fixture.h"
#include "auth/auth.h"
#include "foundation/server/credential_vault.h"
#include "foundation/server/session_tickets.h"
#include "foundation/server/state_db.h"
#include "http/auth_layer.h"
#include "http/sign_in.h"

namespace vexlo::http::testing {
namespace {

// The token travels only in the JSON body; no bearer header is passed here. The raw response comes
// back, so each test checks status and body for itself.
ClientResponse validate(TestClient& client, const std::string& token) {
  return client.post_json("/api/auth/validate", Json{{"token", token}});
}

// Reads through the server's own state database, so a test sees what a request left behind. The
// result is JSON: a flag can be true, false or null, and the tests treat false and null as
// different outcomes.
Json meta(AppHarness& harness, std::string_view key) { return harness.app().state_db().get_meta(std::string(key)); }

TEST(SignIn, TokenLengthAndRequestRecord) {
  AppHarness harness;
  auto client = harness.client();
  // One character over the bound. A token that is too long is a 400 with a reason, while an
  // unknown token of allowed length is a normal 200 answer with valid set to false.
  const ClientResponse long_token = validate(*client, std::string(513, 't'));
  EXPECT_EQ(long_token.status, 400);
  EXPECT_NE(long_token.detail().find("too long"), std::string::npos) << long_token.body;
  // 512 characters are a token like any other (here: not valid, not accepted).
  const ClientResponse at_bound = validate(*client, std::string(512, 't'));
  EXPECT_EQ(at_bound.status, 200);
  EXPECT_EQ(at_bound.json(), (Json{{"valid", false}}));
  // 512 characters beyond ASCII are 512 characters, not bytes.
  EXPECT_EQ(validate(*client, std::string(512 / 2, 'x') + [] {
              std::string s;
              // Each pass adds one character that takes two bytes in UTF-8. With the 256 plain
              // ones in front, the token has 256 + 256 = 512 characters but 256 + 512 = 768 bytes,
              // so a limit counted in bytes would answer 400 here.
              for (int i = 0; i < 256; ++i) s += "\xc3\xa9";
              return s;
            }()).status,
            200);

  // A missing member, a member of the wrong type and a body that is not JSON all get 422. That
  // keeps a malformed record apart from a well-formed token that is refused.
  EXPECT_EQ(client->send("POST", "/api/auth/validate", {{"Content-Type", "application/json"}}, "{}").status, 422);
  EXPECT_EQ(client->send("POST", "/api/auth/validate", {}, "{\"token\": 5}").status, 422);
  EXPECT_EQ(client->send("POST", "/api/auth/validate", {}, "not json").status, 422);
  // Members outside the record are ignored.
  EXPECT_EQ(client->post_json("/api/auth/validate", Json{{"token", "x"}, {"extra", 1}}).status, 200);
}

TEST(SignIn, ValidTokenIssuesTicketThatAuthenticatesItsOwner) {
  AppHarness harness;
  auto client = harness.client();
  const ClientResponse response = validate(*client, std::string(MEMBER_TOKEN));
  // An assertion that ends the test, because the lines below index into the body and would only
  // report confusing follow-up errors on a failed sign-in.
  ASSERT_EQ(response.status, 200) << response.body;
  const Json answer = response.json();
  EXPECT_EQ(answer["valid"], true);
  const Json ticket = answer["localSession"];
  const std::string token = ticket["token"].get<std::string>();
  EXPECT_TRUE(token.starts_with("vexlo-local-"));
  EXPECT_EQ(token.size(), std::string("vexlo-local-").size() + 43);
  EXPECT_EQ(ticket["profile"], "native-local-session-1");
  EXPECT_TRUE(ticket["expiresAtMs"].is_number_integer());
  // A completed sign-in writes an explicit false; it does not just leave the key absent. The
  // storage failure test relies on that difference.
  EXPECT_EQ(meta(harness, DESKTOP_SIGNED_OUT_META_KEY), false);

  // The ticket itself is the bearer credential here, and the member token is not sent again.
  const ClientResponse owner = client->get("/api/jobs", bearer(token));
  ASSERT_EQ(owner.status, 200) << owner.body;
  // The owner of a ticket is the member token's digest, never the ticket's.
  EXPECT_EQ(owner.json()["owner"], auth::token_digest(MEMBER_TOKEN));
  // The owner's current ticket is handed out again.
  EXPECT_EQ(harness.sign_in(std::string(MEMBER_TOKEN)), token);
}

TEST(SignIn, TicketPostedToValidateIsOnlyChecked) {
  AppHarness harness;
  auto client = harness.client();
  const std::string ticket = harness.sign_in(std::string(MEMBER_TOKEN));
  // Taken after the sign-in, because only stores caused by the two posts below matter.
  const int stores = harness.link().stores.load();
  // The whole body is compared, so this also shows that posting a ticket returns no localSession
  // and cannot be used to get another ticket.
  EXPECT_EQ(validate(*client, ticket).json(), (Json{{"valid", true}}));
  // An unknown token with the ticket prefix is turned down without an activation attempt, as the
  // zero count below shows. An unknown token without the prefix does go to activation.
  EXPECT_EQ(validate(*client, "vexlo-local-unknown").json(), (Json{{"valid", false}}));
  EXPECT_EQ(harness.link().stores.load(), stores);
  EXPECT_EQ(harness.link().activations.load(), 0);
}

TEST(SignIn, ActivationAcceptsAnUnknownTokenOrRefusesIt) {
  AppHarness harness;
  auto client = harness.client();
  // Without this call the link refuses the token on activation, as it does for "nobody" further
  // down.
  harness.link().accept_on_activation("fresh-member-token");
  const ClientResponse accepted = validate(*client, "fresh-member-token");
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  const std::string ticket = accepted.json()["localSession"]["token"].get<std::string>();
  EXPECT_EQ(client->get("/api/jobs", bearer(ticket)).json()["owner"], auth::token_digest("fresh-member-token"));
  // The earlier member's digest is no longer the authorized one.
  EXPECT_EQ(client->get("/api/jobs", bearer(std::string(MEMBER_TOKEN))).status, 401);

  EXPECT_EQ(validate(*client, "nobody").json(), (Json{{"valid", false}}));
  // One attempt for the fresh token and one for "nobody". The bearer request in between, refused
  // with 401, adds none.
  EXPECT_EQ(harness.link().activations.load(), 2);
}

TEST(SignIn, ActivationFailures) {
  AppHarness harness;
  auto client = harness.client();
  // The type of the exception decides the answer: a credential failure becomes a 503 with its own
  // message, while the plain runtime error below ends as an ordinary 200 with valid set to false.
  harness.link().activation_failure = std::make_exception_ptr(foundation::CredentialUnavailable("denied"));
  const ClientResponse keychain = validate(*client, "another-token");
  EXPECT_EQ(keychain.status, 503);
  EXPECT_EQ(keychain.detail(), foundation::credential_message("denied"));

  // The message carries a bearer value so that the log line can be checked for redaction.
  harness.link().activation_failure =
      std::make_exception_ptr(std::runtime_error("enrolment refused: Authorization: Bearer sekrit-abc123"));
  const ClientResponse failed = validate(*client, "another-token");
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.json(), (Json{{"valid", false}}));
  // Kept in a named variable because the iterator found next points into it and is read until the
  // end of the test.
  const auto lines = harness.log_lines();
  const auto warning = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("WARNING Member token enrollment failed: ") != std::string::npos;
  });
  // Must stop the test on failure, since the checks below dereference the iterator and the end
  // iterator must not be dereferenced.
  ASSERT_NE(warning, lines.end());
  // Both checks are needed. The missing secret alone would also hold if the message had been
  // dropped; the marker shows that the text was logged with the secret replaced.
  EXPECT_EQ(warning->find("sekrit-abc123"), std::string::npos) << *warning;
  EXPECT_NE(warning->find("[redacted]"), std::string::npos) << *warning;
}

// On Linux the refusal names the keyring the vault uses, and the log gets one
// warning saying why, with the store's own words.
TEST(SignIn, AVaultFailureNamesTheKeyringAndLogsOneWarning) {
  AppHarness harness;
  auto client = harness.client();
  harness.link().activation_failure = std::make_exception_ptr(foundation::CredentialUnavailable(
      "unavailable", "The name org.freedesktop.secrets was not provided by any .service files"));
  const ClientResponse response = validate(*client, "another-token");
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(response.detail(),
            "Saved sign-in could not be accessed in the system keyring (Secret Service). Retry saved sign-in, or sign "
            "in with your access token. Your existing credentials were retained.");
  std::vector<std::string> warnings;
  for (const std::string& line : harness.log_lines()) {
    // Selected by level alone, so a second warning of any kind would break the count of one below.
    if (line.find("WARNING") != std::string::npos) warnings.push_back(line);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("Sign-in could not use the credential vault in the system keyring (Secret Service): "
                             "unavailable (The name org.freedesktop.secrets was not provided by any .service files)"),
            std::string::npos)
      << warnings[0];
}

TEST(SignIn, StorageFailuresKeepThePreviousCredentials) {
  AppHarness harness;
  auto client = harness.client();
  // Read before any request, as the value that must survive all the failures below.
  const Json before = meta(harness, AUTHORIZED_TOKEN_HASH_META_KEY);
  harness.link().accept_on_activation("new-token");

  // A failure while loading keeps its specific credential message. Failures while storing, tested
  // below, share one general message.
  harness.link().load_failure = std::make_exception_ptr(foundation::CredentialUnavailable("interaction-required"));
  ClientResponse response = validate(*client, std::string(MEMBER_TOKEN));
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(response.detail(), foundation::credential_message("interaction-required"));
  // Cleared so that the following posts get past the load and reach the store.
  harness.link().load_failure = nullptr;

  // Three unrelated exception types must give the same 503. In particular, InvalidInputError
  // raised by the store is not reported as a mistake in the client's request.
  for (const std::exception_ptr& failure :
       {std::make_exception_ptr(std::runtime_error("database is locked")),
        std::make_exception_ptr(InvalidInputError("bad value")),
        std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::no_space_on_device)))}) {
    harness.link().store_failure = failure;
    response = validate(*client, std::string(MEMBER_TOKEN));
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(response.detail(), SIGN_IN_STORAGE_MESSAGE);
  }
  EXPECT_EQ(meta(harness, AUTHORIZED_TOKEN_HASH_META_KEY), before);
  // Null means the flag was never written. A sign-in that got past the store would have left false
  // here.
  EXPECT_TRUE(meta(harness, DESKTOP_SIGNED_OUT_META_KEY).is_null());  // nothing after the store ran
}

TEST(SignIn, ThirtyThirdLiveTicketIsRefusedButTheSignInIsKept) {
  AppHarness harness;
  auto client = harness.client();
  std::vector<std::string> tickets;
  // Each token is a different owner, which is what fills the limit: signing in again with the same
  // token would hand out the ticket that owner already has. The indices 0 to 31 give 32 live
  // tickets.
  for (int i = 0; i < 32; ++i) {
    const std::string token = "member-" + std::to_string(i);
    harness.link().accept_on_activation(token);
    tickets.push_back(harness.sign_in(token));
  }
  // The earlier sign-ins left the flag at false, so it is raised here to make the last check show
  // a fresh write. Raising it does not free any places: the 32 tickets still count, as the refusal
  // below shows.
  harness.set_signed_out(true);
  harness.link().accept_on_activation("member-32");
  const ClientResponse refused = validate(*client, "member-32");
  // Issuing the ticket is the step that fails, after the authorization and the flag have been
  // written. A client can therefore get a 400 although the member is now the authorized one.
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.detail(), "Too many local sign-in sessions; retry after an old session expires.");
  // The new authorization and the cleared signed-out flag stay in place.
  EXPECT_EQ(meta(harness, AUTHORIZED_TOKEN_HASH_META_KEY), auth::token_digest("member-32"));
  EXPECT_EQ(meta(harness, DESKTOP_SIGNED_OUT_META_KEY), false);
}

TEST(SignIn, SignOutEndsTicketsAndTheNextSignInIssuesANewOne) {
  AppHarness harness;
  auto client = harness.client();
  const std::string old_ticket = harness.sign_in(std::string(MEMBER_TOKEN));
  // Shows that the ticket worked before, so the 401 that follows comes from the sign-out.
  ASSERT_EQ(client->get("/api/jobs", bearer(old_ticket)).status, 200);

  harness.set_signed_out(true);
  const ClientResponse refused = client->get("/api/jobs", bearer(old_ticket));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.detail(), "Invalid or expired token");
  // The same dead ticket gets two kinds of answer: 401 when used as a bearer credential, but a
  // regular body with valid set to false when posted for checking.
  EXPECT_EQ(validate(*client, old_ticket).json(), (Json{{"valid", false}}));

  const std::string new_ticket = harness.sign_in(std::string(MEMBER_TOKEN));
  EXPECT_NE(new_ticket, old_ticket);
  EXPECT_EQ(meta(harness, DESKTOP_SIGNED_OUT_META_KEY), false);
  EXPECT_EQ(client->get("/api/jobs", bearer(new_ticket)).status, 200);
  // The flag is false again by now, so it no longer explains this refusal. The old ticket itself
  // has ended and does not come back with the new sign-in.
  EXPECT_EQ(client->get("/api/jobs", bearer(old_ticket)).status, 401);
}

TEST(SignIn, SignOutByAnotherConnectionEndsTicketsAtOnce) {
  AppHarness harness;
  auto client = harness.client();
  const std::string ticket = harness.sign_in(std::string(MEMBER_TOKEN));
  ASSERT_EQ(client->get("/api/jobs", bearer(ticket)).status, 200);
  // The native shell writes the flag through a connection of its own.
  SQLite::Database shell(harness.app().state_db().path().string(), SQLite::OPEN_READWRITE);
  // The value is the bare JSON word, not a quoted string. INSERT OR REPLACE works whether or not
  // the row exists already.
  shell.exec("INSERT OR REPLACE INTO meta(key, value) VALUES ('vexloDesktopSignedOut', 'true')");
  EXPECT_EQ(client->get("/api/jobs", bearer(ticket)).status, 401);
  shell.exec("INSERT OR REPLACE INTO meta(key, value) VALUES ('vexloDesktopSignedOut', 'false')");
  // No sign-in took place in between, so the flag alone blocked the ticket. Lowering it makes the
  // same ticket work again, unlike after a new sign-in, which replaces it.
  EXPECT_EQ(client->get("/api/jobs", bearer(ticket)).status, 200);
}

// The ticket check keeps the sign-in state between requests: every kind of
// change, by this server or by another connection to the file, still decides
// the very next request, however quickly the changes follow each other.
TEST(SignIn, EachChangeOfTheSignInStateDecidesTheNextRequest) {
  AppHarness harness;
  auto client = harness.client();
  const std::string ticket = harness.sign_in(std::string(MEMBER_TOKEN));
  // A connection outside the server's StateDB, so the server is not told of these writes by its
  // own code and has to notice them in the database.
  SQLite::Database shell(harness.app().state_db().path().string(), SQLite::OPEN_READWRITE);
  shell.exec("PRAGMA synchronous = FULL");
  foundation::StateDB& db = harness.app().state_db();
  const std::string digest = auth::token_digest(MEMBER_TOKEN);
  const auto shell_signed_out = [&shell](const char* value) {
    SQLite::Statement write(shell, "INSERT OR REPLACE INTO meta(key, value) VALUES ('vexloDesktopSignedOut', ?)");
    write.bind(1, value);
    write.exec();
  };
  // One way to make the ticket invalid and its exact reversal. After refuse the next request must
  // get 401, and after restore it must get 200 again, or the next round fails at its first check.
  // The name appears only in failure output.
  struct Change {
    const char* name;
    std::function<void()> refuse;
    std::function<void()> restore;
  };
  // The lambdas hold references to the locals above, which outlive this list. The first two
  // entries write through the shell connection, the last two through the server's own database
  // object.
  const std::vector<Change> changes = {
      {"signed out by the native shell", [&] { shell_signed_out("true"); }, [&] { shell_signed_out("false"); }},
      // An emptied log starts its frames again at the first one.
      {"signed out after a checkpoint emptied the log",
       [&] {
         // TRUNCATE copies the log into the database file and cuts the log to zero bytes. The next
         // write then lands in the first frame again, so a check that went by the position in the
         // log alone could take the new state for one it had already seen.
         shell.exec("PRAGMA wal_checkpoint(TRUNCATE)");
         shell_signed_out("true");
       },
       [&] {
         // The restoring write also follows an emptied log, so the change back to valid is tested
         // under the same condition.
         shell.exec("PRAGMA wal_checkpoint(TRUNCATE)");
         shell_signed_out("false");
       }},
      {"link removed", [&] { db.delete_meta(std::string(LINK_META_KEY)); },
       [&] { db.set_meta(std::string(LINK_META_KEY), Json{{"nodeId", "node-1"}}); }},
      {"another owner authorized", [&] { db.set_meta(std::string(AUTHORIZED_TOKEN_HASH_META_KEY), std::string(64, 'a')); },
       [&] { db.set_meta(std::string(AUTHORIZED_TOKEN_HASH_META_KEY), digest); }},
  };
  for (const Change& change : changes) {
    for (int round = 0; round < 5; ++round) {
      // This request comes before the change so that the server already holds a kept answer, which
      // the change must then overturn. Four changes of five rounds each give 20 such reversals,
      // with no waiting between them.
      ASSERT_EQ(client->get("/api/jobs", bearer(ticket)).status, 200) << change.name << " round " << round;
      change.refuse();
      ASSERT_EQ(client->get("/api/jobs", bearer(ticket)).status, 401) << change.name << " round " << round;
      change.restore();
    }
  }
  // Covers the restore of the very last round, which no later round checks.
  ASSERT_EQ(client->get("/api/jobs", bearer(ticket)).status, 200);
  // Takes the owner's digest, not the ticket. The test changes no meta row here, so this refusal
  // does not depend on the flag, the link or the authorized owner.
  harness.app().local_sessions()->revoke(digest);
  EXPECT_EQ(client->get("/api/jobs", bearer(ticket)).status, 401);
}

// The ticket check keeps its answer until the shared-memory index's header
// changes. Zero-filled by another program, the index is rebuilt by SQLite from
// the log: the server goes on, and a sign-out written by another connection
// after it still decides the next request. (A removed, replaced or cut-short
// index ends the process; the executable's tests cover those.)
TEST(SignIn, AZeroFilledSharedMemoryIndexStillShowsASignOut) {
  AppHarness harness;
  auto client = harness.client();
  const std::string ticket = harness.sign_in(std::string(MEMBER_TOKEN));
  const std::filesystem::path database = harness.app().state_db().path();
  // SQLite names the index by appending the suffix to the full database file name, so the
  // extension is kept rather than replaced.
  const std::filesystem::path shm = database.string() + "-shm";
  SQLite::Database shell(database.string(), SQLite::OPEN_READWRITE);
  const auto shell_signed_out = [&shell](const char* value) {
    SQLite::Statement write(shell, "INSERT OR REPLACE INTO meta(key, value) VALUES ('vexloDesktopSignedOut', ?)");
    write.bind(1, value);
    write.exec();
  };
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(client->get("/api/jobs", bearer(ticket)).status, 200) << "round " << round;
    // Exactly as long as the current file, so every byte is overwritten and the size stays the
    // same.
    const std::string zeros(static_cast<std::size_t>(std::filesystem::file_size(shm)), '\0');
    // Opening for both input and output keeps the existing content and length; output alone would
    // first cut the file to nothing, which is a different case. The stream is a temporary, so it
    // is flushed and closed at the end of this statement, before the next request.
    std::ofstream(shm, std::ios::binary | std::ios::in | std::ios::out)
        .write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    ASSERT_EQ(client->get("/api/jobs", bearer(ticket)).status, 200) << "round " << round;
    // This write comes after the index was rebuilt, so the 401 below shows that the server still
    // notices changes and is not holding on to its earlier answer.
    shell_signed_out("true");
    ASSERT_EQ(client->get("/api/jobs", bearer(ticket)).status, 401) << "round " << round;
    // Checked by the first request of the next round, and after the last round by the request
    // behind the loop.
    shell_signed_out("false");
  }
  ASSERT_EQ(client->get("/api/jobs", bearer(ticket)).status, 200);
}

TEST(SignIn, TicketNeedsTheLinkAndTheAuthorizedOwner) {
  AppHarness harness;
  auto client = harness.client();
  const std::string ticket = harness.sign_in(std::string(MEMBER_TOKEN));
  // Needs any well-formed digest other than the owner's. The condition picks the letter b in the
  // one case where the real digest would be 64 times a, so the stored value differs for every
  // possible token.
  harness.app().state_db().set_meta(std::string(AUTHORIZED_TOKEN_HASH_META_KEY),
                                    auth::token_digest(MEMBER_TOKEN) == std::string(64, 'a') ? std::string(64, 'b')
                                                                                             : std::string(64, 'a'));
  EXPECT_EQ(client->get("/api/jobs", bearer(ticket)).status, 401);
  // The stored text must be the digest itself: in upper case it is not.
  std::string upper = auth::token_digest(MEMBER_TOKEN);
  // The cast to unsigned char is required because toupper is undefined for negative values other
  // than EOF, which a plain char can hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  harness.app().state_db().set_meta(std::string(AUTHORIZED_TOKEN_HASH_META_KEY), upper);
  EXPECT_EQ(client->get("/api/jobs", bearer(ticket)).status, 401);
  // Puts back the right owner, and the ticket works again: the refusals above did not revoke it.
  // It also makes the missing link the only reason for the refusals below.
  harness.app().state_db().set_meta(std::string(AUTHORIZED_TOKEN_HASH_META_KEY), auth::token_digest(MEMBER_TOKEN));
  EXPECT_EQ(client->get("/api/jobs", bearer(ticket)).status, 200);
  // Null, an empty string, an empty object and false all count as not linked, so the mere presence
  // of the key is not enough. Each round overwrites the value of the one before.
  for (const Json& unlinked : {Json(), Json(""), Json::object(), Json(false)}) {
    harness.app().state_db().set_meta(std::string(LINK_META_KEY), unlinked);
    EXPECT_EQ(client->get("/api/jobs", bearer(ticket)).status, 401) << unlinked.dump();
  }
}

TEST(SignIn, WithoutLocalSessionsAValidTokenAnswersValid) {
  // Without the vault there are no local sessions, so the server has no ticket to issue.
  AppHarness harness({.vault = false});
  auto client = harness.client();
  // The exact comparison shows that the answer has no localSession member, not even a null one.
  EXPECT_EQ(validate(*client, std::string(MEMBER_TOKEN)).json(), (Json{{"valid", true}}));
  harness.link().accept_on_activation("other");
  // Activation still decides about unknown tokens in this mode; only the ticket is left out of the
  // answer.
  EXPECT_EQ(validate(*client, "other").json(), (Json{{"valid", true}}));
  EXPECT_EQ(validate(*client, "nobody").json(), (Json{{"valid", false}}));
  // Two tokens were accepted above, and neither led to a store.
  EXPECT_EQ(harness.link().stores.load(), 0);
}

}  // namespace
}  // namespace vexlo::http::testing
