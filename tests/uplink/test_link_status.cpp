// The link status object and the link loop's task seam.
#include <gtest/gtest.h>

#include "uplink/wire.h"
#include "uplink_fixtures.h"

namespace vexlo::uplink::testing {
namespace {

class LinkStatus : public LinkFixture {};

// Collects the keys in the object's iteration order, so comparing the result with a vector checks
// the order and the number of keys as well as their names.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The first comparison pins the key order, the second the values. Fields for events that have not
// happened yet are present with a null value; they are not left out.
TEST_F(LinkStatus, HasTwelveKeysInOrderBeforeAnyStart) {
  make_client(false);
  const Json status = client->public_status();
  EXPECT_EQ(keys_of(status),
            (std::vector<std::string>{"state", "lastError", "lastCloseCode", "lastCloseReason", "lastConnectedAt",
                                      "lastDisconnectedAt", "bootstrapTokenStored", "nodeLinked", "nodeId", "wsUrl",
                                      "credentialStorage", "clientRunning"}));
  EXPECT_EQ(status, (Json{{"state", "disconnected"},
                          {"lastError", nullptr},
                          {"lastCloseCode", nullptr},
                          {"lastCloseReason", nullptr},
                          {"lastConnectedAt", nullptr},
                          {"lastDisconnectedAt", nullptr},
                          {"bootstrapTokenStored", false},
                          {"nodeLinked", false},
                          {"nodeId", nullptr},
                          {"wsUrl", nullptr},
                          {"credentialStorage", "legacy"},
                          {"clientRunning", false}}));
}

TEST_F(LinkStatus, ConnectedStampsTheTimeAndClearsTheErrorGivenWithIt) {
  make_client(false);
  clock->set(std::chrono::system_clock::time_point{std::chrono::seconds(1797471903)});
  // The connected flag outranks the details passed in the same call: the error, code and reason
  // given here all read back as null. The clock stands on a whole second, so the stamp has no
  // fraction.
  client->_set_status("linked", {.error = "boom", .close_code = 4000, .close_reason = "bye", .connected = true});
  Json status = client->public_status();
  EXPECT_EQ(status["state"], "linked");
  EXPECT_EQ(status["lastConnectedAt"], "2026-12-17T01:45:03+00:00");
  EXPECT_TRUE(status["lastError"].is_null());
  EXPECT_TRUE(status["lastCloseCode"].is_null());
  EXPECT_TRUE(status["lastCloseReason"].is_null());
  EXPECT_TRUE(status["lastDisconnectedAt"].is_null());

  // 2500 microseconds past the whole second appear as ".002500": a fraction is written with six
  // digits.
  clock->advance(std::chrono::microseconds(2500));
  // The error loses its outer blanks, the user and password, and the query with its token. The
  // close reason loses its outer blanks too.
  client->_set_status("disconnected", {.error = " failed at wss://u:pw@ws.vexlo.test/node?token=abc ",
                                       .close_code = 1006,
                                       .close_reason = "  gone  ",
                                       .disconnected = true});
  status = client->public_status();
  EXPECT_EQ(status["lastError"], "failed at wss://ws.vexlo.test/node");  // trimmed, then redacted
  EXPECT_EQ(status["lastCloseCode"], 1006);
  EXPECT_EQ(status["lastCloseReason"], "gone");
  EXPECT_EQ(status["lastConnectedAt"], "2026-12-17T01:45:03+00:00");  // unchanged without its flag
  EXPECT_EQ(status["lastDisconnectedAt"], "2026-12-17T01:45:03.002500+00:00");

  client->_set_status("connecting", {.error = "   "});  // blanks: no error; the change clears the close data
  status = client->public_status();
  EXPECT_TRUE(status["lastError"].is_null());
  EXPECT_TRUE(status["lastCloseCode"].is_null());
  EXPECT_TRUE(status["lastCloseReason"].is_null());
}

// The link fields come from the saved meta record alone; this test stores no secret under the
// reference "link-x", yet the node counts as linked. Each set_meta replaces the whole record, so
// nothing from an earlier step carries over.
TEST_F(LinkStatus, ShowsTheSavedRecordWithoutOpeningTheVault) {
  make_client(false);
  // Both addresses are present and differ, which shows that wsOrigin is preferred over wsUrl. The
  // blanks around the node id are trimmed.
  db->set_meta("vexloLink", Json{{"credentialStorage", "macos-keychain-1"}, {"credentialRef", "link-x"},
                                 {"nodeId", "  node-7 "}, {"wsOrigin", "wss://ws.vexlo.test:8443"},
                                 {"wsUrl", "wss://other.vexlo.test/x"}});
  Json status = client->public_status();
  EXPECT_EQ(status["nodeLinked"], true);
  EXPECT_EQ(status["nodeId"], "node-7");
  EXPECT_EQ(status["wsUrl"], "wss://ws.vexlo.test:8443");

  // A numeric node id is shown as text. The empty wsOrigin does not count, so the address comes
  // from wsUrl, without its user information and query.
  db->set_meta("vexloLink", Json{{"nodeId", 42}, {"wsOrigin", ""}, {"wsUrl", "wss://u:p@ws.vexlo.test/n?secret=1"}});
  status = client->public_status();
  EXPECT_EQ(status["nodeId"], "42");
  EXPECT_EQ(status["wsUrl"], "wss://ws.vexlo.test/n");  // a legacy record's address, in its public form

  // A record that holds any key counts as linked, even when its only value is an empty id. The id
  // and address then read as null, not as empty text.
  db->set_meta("vexloLink", Json{{"nodeId", ""}});
  status = client->public_status();
  EXPECT_EQ(status["nodeLinked"], true);
  EXPECT_TRUE(status["nodeId"].is_null());
  EXPECT_TRUE(status["wsUrl"].is_null());

  // An empty object, unlike the record above, counts as no link.
  db->set_meta("vexloLink", Json::object());
  EXPECT_EQ(client->public_status()["nodeLinked"], false);
}

// A token counts as stored when its text is not empty, when a credential reference or an
// authorised hash is saved, or when the member token setting is filled. The client is rebuilt each
// round because that setting belongs to its settings, not to the meta table.
TEST_F(LinkStatus, CountsAnyStoredTokenAsBootstrapStored) {
  struct Case {
    const char* key;  // nullptr: only the MEMBER_TOKEN setting
    Json value;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"vexloBootstrapToken", "tok", true},
      {"vexloBootstrapToken", "", false},
      {"vexloBootstrapCredentialRef", "bootstrap-abc", true},
      {"vexloAuthorizedTokenHash", std::string(64, 'a'), true},
      {nullptr, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key ? c.key : "member token");
    make_client(false, [&](foundation::RuntimeSettings& s) {
      if (!c.key) s.member_token = " env-token ";
    });
    // The rows after the second all expect true, so a key left over from an earlier round could
    // make them pass for the wrong reason.
    for (const char* key : {"vexloBootstrapToken", "vexloBootstrapCredentialRef", "vexloAuthorizedTokenHash"})
      db->delete_meta(key);
    if (c.key) db->set_meta(c.key, c.value);
    EXPECT_EQ(client->public_status()["bootstrapTokenStored"], c.stored);
  }
}

TEST_F(LinkStatus, NamesTheStorageOfTheCredentials) {
  make_client(true);
  EXPECT_EQ(client->public_status()["credentialStorage"], "macos-keychain-1");
  make_client(false, [](foundation::RuntimeSettings& s) { s.credential_storage = "keychain"; });
  ASSERT_NE(client->credentials(), nullptr);  // made for the state directory, not opened yet
  EXPECT_EQ(client->public_status()["credentialStorage"], "macos-keychain-1");
  make_client(false, [](foundation::RuntimeSettings& s) { s.credential_storage = "Keychain"; });
  EXPECT_EQ(client->credentials(), nullptr);  // only the exact setting selects the vault
  make_client(false, [](foundation::RuntimeSettings& s) { s.credential_storage = "legacy"; },
              [](NodeLinkOptions& o) {
                o.credentials = std::make_shared<foundation::CredentialVault>(fs::temp_directory_path());
              });
  EXPECT_NE(client->credentials(), nullptr);  // a caller's vault wins over the setting
}

// The flag alone cannot show that a second start adds no task, but one stop after two starts is
// enough to turn it false. The later start shows that a stopped client can be used again.
TEST_F(LinkStatus, StartRunsOneLoopTaskUntilStop) {
  make_client(false);
  run_on(io, client->start());
  EXPECT_EQ(client->public_status()["clientRunning"], true);
  run_on(io, client->start());  // a running task is left alone
  EXPECT_EQ(client->public_status()["clientRunning"], true);
  run_on(io, client->stop());
  EXPECT_EQ(client->public_status()["clientRunning"], false);
  run_on(io, client->start());  // a finished task is replaced
  EXPECT_EQ(client->public_status()["clientRunning"], true);
  run_on(io, client->stop());
  EXPECT_EQ(client->public_status()["clientRunning"], false);
  // There is no check after this call: it passes by returning without an exception.
  run_on(io, client->stop());  // stopping twice is no fault
}

}  // namespace
}  // namespace vexlo::uplink::testing
