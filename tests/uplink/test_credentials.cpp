// The member and bootstrap credentials, against the real Secret Service on a
// private bus, and under an explicitly configured legacy storage.
#include <gtest/gtest.h>

#include <cctype>

#include "auth/auth.h"
#include "uplink_fixtures.h"

namespace vexlo::uplink::testing {
namespace {

class Credentials : public LinkFixture {
 protected:
  // A saved link is the precondition for any token to be authorized, so tests call this at the
  // point where tokens should begin to count.
  void link() { client->_save_link(link_record()); }
  // The four meta values the token state consists of.
  Json token_state() {
    // Tests compare this snapshot before and after a call to show that a check wrote nothing or
    // that a failed change left no half-finished state. An absent value appears as null.
    Json state = Json::object();
    for (const char* key : {"vexloBootstrapToken", "vexloBootstrapCredentialRef", "vexloMemberCredentialRef",
                            "vexloAuthorizedTokenHash"})
      state[key] = meta(key);
    return state;
  }
};

TEST_F(Credentials, AuthorizesOnlyWhileALinkIsSavedAndNeverOpensTheVault) {
  make_client(true, [](foundation::RuntimeSettings& s) { s.member_token = "env-member"; });
  for (const char* blank : {"", "   ", "\t\n"}) EXPECT_FALSE(client->is_authorized_token(blank));
  client->_store_authorized_token("member-tok");
  EXPECT_FALSE(client->is_authorized_token("member-tok"));  // no link saved
  EXPECT_FALSE(client->is_authorized_token("env-member"));
  link();
  EXPECT_TRUE(client->is_authorized_token("  member-tok "));
  EXPECT_FALSE(client->is_authorized_token("member-to"));
  EXPECT_TRUE(client->is_authorized_token("env-member"));  // the setting counts while a link is saved

  // The digest is stored with a leading blank and in capitals, so the comparison has to trim it
  // and ignore case.
  db->set_meta("vexloAuthorizedTokenHash", " " + [] {
    std::string upper = auth::token_digest("member-tok");
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
  }());
  EXPECT_TRUE(client->is_authorized_token("member-tok"));  // an upper-case digest still matches

  // A bootstrap token that lives only in the vault does not count; a plain one
  // left by legacy storage does, before it is migrated.
  db->delete_meta("vexloAuthorizedTokenHash");
  db->replace_meta(Json{{"vexloBootstrapCredentialRef", vault_->retain("bootstrap", "vault-boot")}});
  store->fail_get = "";  // any vault access would fail now
  // With the cache emptied, a vault read could not be answered from memory and would run into the
  // failing store.
  vault_->clear_cache();
  const Json before = token_state();
  EXPECT_FALSE(client->is_authorized_token("vault-boot"));
  db->set_meta("vexloBootstrapToken", " plain-boot ");
  EXPECT_TRUE(client->is_authorized_token("plain-boot"));
  // The snapshot was taken before the plain token was planted, so the test removes its own value
  // first. Any difference left would be a write made by the check.
  db->delete_meta("vexloBootstrapToken");
  EXPECT_EQ(token_state(), before);  // nothing written
}

TEST_F(Credentials, LegacyStorageAuthorizesAMatchOnTheSpot) {
  make_client(false, [](foundation::RuntimeSettings& s) { s.member_token = " env-member "; });
  client->_save_link(link_record());
  db->set_meta("vexloBootstrapToken", "boot-tok");
  // Under legacy storage a match has side effects: the plain token is deleted and its digest takes
  // over, so the next check succeeds by the digest alone.
  EXPECT_TRUE(client->is_authorized_token(" boot-tok"));
  EXPECT_TRUE(meta("vexloBootstrapToken").is_null());
  EXPECT_EQ(meta("vexloAuthorizedTokenHash"), auth::token_digest("boot-tok"));
  EXPECT_TRUE(client->is_authorized_token("boot-tok"));  // now by the digest
  // An unrelated bootstrap token is planted to show that a match on the setting retires it too,
  // and that the new digest replaces the one for boot-tok.
  db->set_meta("vexloBootstrapToken", "another");
  EXPECT_TRUE(client->is_authorized_token("env-member"));
  EXPECT_EQ(meta("vexloAuthorizedTokenHash"), auth::token_digest("env-member"));
  EXPECT_TRUE(meta("vexloBootstrapToken").is_null());
  EXPECT_FALSE(client->is_authorized_token("boot-tok"));  // one digest at a time
  // Legacy storage keeps just the digest, from which the member token cannot be recovered.
  EXPECT_EQ(client->remembered_member_token(), std::nullopt);
}

TEST_F(Credentials, AuthorizingRetiresTheBootstrapTokenAndRemembersTheMember) {
  make_client(true);
  // The token is trimmed before it goes into the vault, and the database receives a reference to
  // it instead of the text.
  client->set_bootstrap_token("  boot-tok ");
  EXPECT_TRUE(meta("vexloBootstrapToken").is_null());
  EXPECT_TRUE(meta("vexloBootstrapCredentialRef").get<std::string>().starts_with("bootstrap-"));
  EXPECT_EQ(client->_load_bootstrap_token(), "boot-tok");
  EXPECT_EQ(client->wakes(), 1u);

  client->_store_authorized_token(" member-tok");
  EXPECT_TRUE(meta("vexloBootstrapCredentialRef").is_null());
  // The digest is taken from the trimmed token, whereas the remembered copy below keeps its
  // leading blank.
  EXPECT_EQ(meta("vexloAuthorizedTokenHash"), auth::token_digest("member-tok"));
  EXPECT_EQ(client->remembered_member_token(), " member-tok");  // exactly as passed
  EXPECT_EQ(client->_load_bootstrap_token(), std::nullopt);

  const Json before = token_state();
  store->fail_put = "member-";
  // The vault refuses the new member token. The digest and the reference must both still belong to
  // the old one, since a change to either alone would leave them describing different tokens.
  EXPECT_EQ(reason_of([&] { client->_store_authorized_token("next-tok"); }), "denied");
  EXPECT_EQ(token_state(), before);
}

TEST_F(Credentials, SettingTheBootstrapTokenFollowsTheSavedLink) {
  make_client(true, [](foundation::RuntimeSettings& s) { s.member_token = " env-member "; });
  link();
  // With a link saved the token takes the path of an authorized member token: a digest is stored
  // and no bootstrap reference is left behind.
  client->set_bootstrap_token("linked-tok");
  EXPECT_TRUE(meta("vexloBootstrapCredentialRef").is_null());  // authorized, not stored for enrolment
  EXPECT_TRUE(client->is_authorized_token("linked-tok"));
  // No bootstrap token is stored, so the lookup falls back to the member token of the settings,
  // trimmed.
  EXPECT_EQ(client->_current_bootstrap_token(), "env-member");
  EXPECT_EQ(client->wakes(), 1u);

  const Json before = token_state();
  store->fail_put = "member-";
  EXPECT_EQ(reason_of([&] { client->set_bootstrap_token("other-tok"); }), "denied");
  EXPECT_EQ(token_state(), before);
  EXPECT_EQ(client->wakes(), 1u);  // not woken on a failure

  store->fail_put.reset();
  client->set_bootstrap_token("   ");  // blanks clear everything, waking once
  EXPECT_EQ(token_state(), (Json{{"vexloBootstrapToken", nullptr}, {"vexloBootstrapCredentialRef", nullptr},
                                 {"vexloMemberCredentialRef", nullptr}, {"vexloAuthorizedTokenHash", nullptr}}));
  EXPECT_EQ(client->wakes(), 2u);
  EXPECT_FALSE(client->is_authorized_token("linked-tok"));
  // The token of the settings is not part of the cleared state, so it goes on counting while the
  // link is saved.
  EXPECT_TRUE(client->is_authorized_token("env-member"));
  EXPECT_FALSE(meta("vexloLink").is_null());  // the link stays
}

TEST_F(Credentials, APlainBootstrapTokenWinsAndMovesIntoTheVault) {
  make_client(true, [](foundation::RuntimeSettings& s) { s.member_token = "  "; });
  db->set_meta("vexloBootstrapToken", "   ");
  EXPECT_EQ(client->_load_bootstrap_token(), std::nullopt);
  EXPECT_EQ(meta("vexloBootstrapToken"), "   ");  // a blank value stays where it is
  EXPECT_EQ(client->_current_bootstrap_token(), std::nullopt);  // a blank setting is no token

  client->set_bootstrap_token("old-ref-tok");
  const Json old_ref = meta("vexloBootstrapCredentialRef");
  // Now a plain token and a vault reference exist side by side. The plain one wins, is trimmed and
  // gets a reference of its own in place of the old one.
  db->set_meta("vexloBootstrapToken", " legacy-tok ");
  EXPECT_EQ(client->_load_bootstrap_token(), "legacy-tok");
  EXPECT_TRUE(meta("vexloBootstrapToken").is_null());
  EXPECT_NE(meta("vexloBootstrapCredentialRef"), old_ref);
  EXPECT_EQ(client->_load_bootstrap_token(), "legacy-tok");  // now from the vault

  db->set_meta("vexloBootstrapToken", "retry-tok");
  store->fail_put = "bootstrap-";
  // The refused vault write surfaces as an error instead of reading as "no token", and the plain
  // value is deleted only after a successful move.
  EXPECT_EQ(reason_of([&] { client->_current_bootstrap_token(); }), "denied");
  EXPECT_EQ(meta("vexloBootstrapToken"), "retry-tok");  // tried again next time
}

TEST_F(Credentials, ClearingWhoseFirstVaultDeletionFailsDoesNotWake) {
  make_client(true);
  client->set_bootstrap_token("boot-tok");
  // The member values are written straight to the database because _store_authorized_token would
  // retire the bootstrap token, and this test needs both references present at once.
  db->replace_meta(Json{{"vexloMemberCredentialRef", vault_->retain("member", "member-tok")},
                        {"vexloAuthorizedTokenHash", auth::token_digest("member-tok")}});
  // Kept aside because clearing removes the reference from the database, and the vault entry is
  // looked up by it at the end.
  const std::string member_ref = meta("vexloMemberCredentialRef");
  const std::uint64_t wakes = client->wakes();
  store->fail_remove = "bootstrap-";
  EXPECT_EQ(reason_of([&] { client->clear_bootstrap_token(); }), "denied");
  // All four values are gone although the vault deletion failed, so the database is cleared first.
  // A failure can leave an entry in the vault without a reference, but no reference to a deleted
  // entry.
  EXPECT_EQ(token_state(), (Json{{"vexloBootstrapToken", nullptr}, {"vexloBootstrapCredentialRef", nullptr},
                                 {"vexloMemberCredentialRef", nullptr}, {"vexloAuthorizedTokenHash", nullptr}}));
  EXPECT_EQ(client->wakes(), wakes);
  vault_->clear_cache();
  EXPECT_EQ(vault_->read(member_ref), "member-tok");  // not reached, now without a reference
}

TEST_F(Credentials, RemembersAMemberOnlyInTheVault) {
  make_client(true);
  EXPECT_EQ(client->remembered_member_token(), std::nullopt);
  // The vault can hold any JSON value; one that is not text counts as no remembered token and
  // raises no error.
  db->replace_meta(Json{{"vexloMemberCredentialRef", vault_->retain("member", Json{{"not", "text"}})}});
  EXPECT_EQ(client->remembered_member_token(), std::nullopt);
  client->_store_authorized_token("member-tok");
  // The token was stored a moment ago and could still be answered from the cache, in which case
  // the failing read would not be reached.
  vault_->clear_cache();
  store->fail_get = "member-";
  EXPECT_EQ(reason_of([&] { client->remembered_member_token(); }), "denied");
}

TEST_F(Credentials, NoTokenReachesTheDatabaseFilesUnderVaultStorage) {
  make_client(true);
  // The order matters: the bootstrap token is set before the link exists, since with a link saved
  // it would be treated as a member token and skip the bootstrap path.
  client->set_bootstrap_token("boot-3c9e1a");
  client->_save_link(link_record("node-1", "node-5d2b77"));
  EXPECT_EQ(client->_load_link()->at("nodeToken"), "node-5d2b77");
  client->_store_authorized_token("member-8a41f0");
  EXPECT_EQ(client->remembered_member_token(), "member-8a41f0");
  EXPECT_TRUE(client->is_authorized_token("member-8a41f0"));
  const std::string bytes = database_bytes();
  // An empty read would let every search below pass without proving anything.
  ASSERT_FALSE(bytes.empty());
  for (const char* token : {"boot-3c9e1a", "node-5d2b77", "member-8a41f0"})
    EXPECT_EQ(bytes.find(token), std::string::npos) << token;
}

}  // namespace
}  // namespace vexlo::uplink::testing
