// The saved node link, against the real Secret Service on a private bus.
#include <gtest/gtest.h>

#include "uplink_fixtures.h"

namespace vexlo::uplink::testing {
namespace {

// Adds nothing to the fixture. Google Test builds a new object for each test, so every test here
// starts with its own temporary profile and an empty database pointer.
class SavedLink : public LinkFixture {};

// The type check has to come first: get<std::string>() throws on a value that is not a string, and
// with this order a null or a number simply gives false.
bool is_link_reference(const Json& value) {
  return value.is_string() && foundation::is_credential_reference(value.get<std::string>()) &&
         value.get<std::string>().starts_with("link-");
}

TEST_F(SavedLink, SavesAReferenceRecordAndLoadsTheWholeRecordFromTheVault) {
  make_client(true);
  Json record = link_record("node-1", "node-secret-7f3a", "ws://ws.vexlo.test:80/node?v=2");
  record["region"] = "eu-1";  // further members travel with the record
  client->_save_link(record);
  const Json saved = meta("vexloLink");
  // Four members and no more: credentialStorage, credentialRef, nodeId and wsOrigin. The region
  // travels inside the vault item and must not appear here.
  ASSERT_EQ(saved.size(), 4u);
  EXPECT_EQ(saved.begin().key(), "credentialStorage");
  EXPECT_EQ(saved["credentialStorage"], "macos-keychain-1");
  EXPECT_TRUE(is_link_reference(saved["credentialRef"])) << saved.dump();
  EXPECT_EQ(saved["nodeId"], "node-1");
  EXPECT_EQ(saved["wsOrigin"], "wss://ws.vexlo.test");  // normalised, cut to scheme and authority
  EXPECT_EQ(write_json(saved).find("node-secret"), std::string::npos);

  // The record as it was handed in, wsUrl included (the vault keeps it in
  // canonical member order).
  EXPECT_TRUE(same_json_value(*client->_load_link(), record));
  vault_->clear_cache();
  EXPECT_TRUE(same_json_value(*client->_load_link(), record));  // read back from the store itself

  client->_save_link(record);
  EXPECT_EQ(meta("vexloLink")["credentialRef"], saved["credentialRef"]);  // one item for one record
  // The WAL is searched along with the main file, because SQLite can keep a freshly written page
  // there until a checkpoint.
  EXPECT_EQ(database_bytes().find("node-secret-7f3a"), std::string::npos);
}

TEST_F(SavedLink, RefusesAnUnusableRecordBeforeItReachesTheVault) {
  make_client(true);
  // A good link is stored first, so that "unchanged" is compared with a real record and not with
  // null. The put count is read after this save, since the save itself raises it.
  client->_save_link(link_record());
  const Json before = meta("vexloLink");
  const int puts = store->puts;
  struct Case {
    const char* name;
    Json record;
    // Compared with reason() or with what(), whichever exception arrives; a row does not fix the
    // type it expects.
    std::string failure;
  };
  // The last two rows part the address rules: elsewhere.example lacks the trusted suffix
  // .vexlo.test, while port 9000 sits on a trusted host but with plain ws. The first test shows
  // that plain ws with port 80 is accepted.
  const std::vector<Case> cases = {
      {"empty token", link_record("node-1", ""), "invalid-link"},
      {"numeric node id", Json{{"nodeId", 7}, {"nodeToken", "t"}, {"wsUrl", "wss://ws.vexlo.test/"}}, "invalid-link"},
      {"no address", Json{{"nodeId", "n"}, {"nodeToken", "t"}}, "invalid-link"},
      {"not an object", Json::array({1}), "invalid-link"},
      {"untrusted address", link_record("node-2", "t", "wss://elsewhere.example/"), "wsUrl hostname not trusted"},
      {"custom port", link_record("node-2", "t", "ws://ws.vexlo.test:9000/"),
       "Remote wsUrl requires an explicit wss:// endpoint for a custom port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      client->_save_link(c.record);
      // Reached only when the save returned normally. It is not fatal, so the remaining rows still
      // run.
      ADD_FAILURE() << "saved";
    } catch (const foundation::CredentialUnavailable& e) {
      EXPECT_EQ(e.reason(), c.failure);
    } catch (const RuntimeFailure& e) {
      EXPECT_EQ(e.what(), c.failure);
    }
    EXPECT_EQ(meta("vexloLink"), before);
  }
  // puts counts the writes passed on to the store. An equal count shows that the refusal came
  // before a write, not that a write was undone afterwards.
  EXPECT_EQ(store->puts, puts);
}

TEST_F(SavedLink, AVaultFailureLeavesThePreviousLink) {
  make_client(true);
  client->_save_link(link_record("node-1"));
  const Json before = meta("vexloLink");
  // The switch is a text looked for inside the account name, so puts fail for accounts containing
  // "link-" and still go through for others.
  store->fail_put = "link-";
  // The vault item has to be written before the meta value. In the reverse order this failure
  // would leave the database naming an item that was never stored.
  EXPECT_EQ(reason_of([&] { client->_save_link(link_record("node-2", "other-secret")); }), "denied");
  EXPECT_EQ(meta("vexloLink"), before);
  store->fail_put.reset();
  EXPECT_EQ((*client->_load_link())["nodeId"], "node-1");
}

TEST_F(SavedLink, MigratesARecordStoredInTheClearOnTheFirstLoad) {
  make_client(true);
  const Json record = link_record("node-9", "plain-node-secret");
  db->set_meta("vexloLink", record);  // left by a legacy profile
  EXPECT_TRUE(same_json_value(*client->_load_link(), record));
  const Json migrated = meta("vexloLink");
  EXPECT_EQ(migrated["credentialStorage"], "macos-keychain-1");
  EXPECT_FALSE(migrated.contains("nodeToken"));
  // Searching the whole text finds the token under whatever member name it might have been kept,
  // not just under nodeToken.
  EXPECT_EQ(write_json(migrated).find("plain-node-secret"), std::string::npos);
  // Read after the migration, which writes to the store itself; from here on a load must not write
  // again.
  const int puts = store->puts;
  EXPECT_TRUE(same_json_value(*client->_load_link(), record));  // the second load finds the reference record
  EXPECT_EQ(store->puts, puts);
  EXPECT_EQ(meta("vexloLink"), migrated);
}

TEST_F(SavedLink, RefusesAReferenceRecordTheVaultCannotBackUp) {
  make_client(true);
  // A stored value that is not an object counts as no link and gives nullopt. An object that
  // claims vault storage but cannot be honoured is an error instead, as the cases below show.
  for (const Json& nothing : {Json::array({1}), Json("text"), Json(3)}) {
    db->set_meta("vexloLink", nothing);
    EXPECT_EQ(client->_load_link(), std::nullopt) << nothing.dump();
  }
  // An entry that names another node: refused on every call, the record stays.
  const std::string other = vault_->retain("link", link_record("node-2"));
  // The reference does resolve: the vault holds an item under it, for node-2. Only the nodeId
  // disagrees, so the refusal has to come from comparing the record with the item, not from a
  // failed read.
  const Json forged{{"credentialStorage", "macos-keychain-1"}, {"credentialRef", other}, {"nodeId", "node-1"},
                    {"wsOrigin", "wss://ws.vexlo.test"}};
  db->set_meta("vexloLink", forged);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(reason_of([&] { client->_load_link(); }), "invalid-link");
  EXPECT_EQ(meta("vexloLink"), forged);

  Json no_ref = forged;
  no_ref.erase("credentialRef");
  db->set_meta("vexloLink", no_ref);
  EXPECT_THROW(client->_load_link(), RuntimeFailure);

  client->_save_link(link_record("node-3"));
  // With a filled cache the load could be answered from memory and never reach the failing get.
  vault_->clear_cache();
  store->fail_get = "link-";
  EXPECT_EQ(reason_of([&] { client->_load_link(); }), "denied");
}

TEST_F(SavedLink, ClearingRemovesTheMetaValueFirstAndKeepsAnInaccessibleCopyQuiet) {
  make_client(true);
  client->_save_link(link_record());
  db->set_meta("vexloAuthorizedTokenHash", std::string(64, 'a'));
  const std::string reference = meta("vexloLink")["credentialRef"];
  store->fail_remove = "link-";
  // Gives the status a state and an error beforehand, so the checks below can tell that clearing
  // replaces lastError but leaves the state at "revoked".
  client->_set_status("revoked", {.error = "close 4403", .close_code = 4403, .disconnected = true});
  // The denied removal must not surface as an exception. The meta value is gone all the same, so
  // the client is unlinked, and lastError is where the leftover item is reported.
  EXPECT_NO_THROW(client->_clear_link());
  EXPECT_TRUE(meta("vexloLink").is_null());
  EXPECT_EQ(client->public_status()["lastError"],
            "The node link was removed; an inaccessible Keychain copy remains protected.");
  EXPECT_EQ(client->public_status()["state"], "revoked");
  EXPECT_EQ(meta("vexloAuthorizedTokenHash"), std::string(64, 'a'));  // the credentials stay

  store->fail_remove.reset();
  // The item of the first save is still in the store, because its removal was denied. After the
  // same record is saved and cleared with removal allowed, nothing may be left under the first
  // reference either.
  client->_save_link(link_record());
  client->_clear_link();
  vault_->clear_cache();
  EXPECT_EQ(reason_of([&] { vault_->read(reference); }), "missing-item");
  EXPECT_NO_THROW(client->_clear_link());  // no link: only the absent value is deleted
}

TEST_F(SavedLink, LegacyStorageKeepsTheRecordAsItIs) {
  make_client(false);
  // Has no wsUrl, which vault storage refuses as "invalid-link". Without a vault the record is
  // neither checked nor changed.
  const Json partial{{"nodeId", "n"}, {"note", "no token"}};
  client->_save_link(partial);
  EXPECT_EQ(meta("vexloLink"), partial);
  EXPECT_EQ(client->_load_link(), partial);
  // A reference record from a vault process is returned unchanged; the session
  // refuses it for lack of credentials.
  const Json reference{{"credentialStorage", "macos-keychain-1"}, {"credentialRef", "link-x"}, {"nodeId", "n"}};
  db->set_meta("vexloLink", reference);
  EXPECT_EQ(client->_load_link(), reference);
  client->_clear_link();
  EXPECT_TRUE(meta("vexloLink").is_null());
}

}  // namespace
}  // namespace vexlo::uplink::testing
