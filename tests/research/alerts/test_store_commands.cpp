// The alert store's definition side: opening, identifiers and owners,
// idempotent commands, the owner's bounds, control, edit and update.
#include <fstream>
#include <iterator>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "alert_fixtures.h"
#include "common/canonical.h"
#include "common/sha256.h"

namespace vexlo::research::alert_testing {
namespace {

using vexlo::testing::refusal;

// Rewrites a stored document through `change`, with a matching digest.
void rewrite(AlertStore& store, const std::string& sql_select, const std::string& sql_update, const std::string& key,
             const std::function<void(Json&)>& change) {
  store.connection([&](SQLite::Database& db) {
    SQLite::Statement q(db, sql_select);
    q.bind(1, key);
    ASSERT_TRUE(q.executeStep());
    Json doc = parse_json(q.getColumn(0).getString());
    change(doc);
    SQLite::Statement w(db, sql_update);
    w.bind(1, encoded(doc));
    w.bind(2, digest(doc));
    w.bind(3, key);
    w.exec();
  });
}

void rewrite_state(AlertStore& store, const std::string& id, const std::function<void(Json&)>& change) {
  rewrite(store, "SELECT document FROM alerts WHERE id = ?", "UPDATE alerts SET document = ?, sha = ? WHERE id = ?", id,
          change);
}

void rewrite_revision(AlertStore& store, const std::string& id, const std::function<void(Json&)>& change) {
  rewrite(store, "SELECT document FROM alert_revisions WHERE alert = ? AND revision = 1",
          "UPDATE alert_revisions SET document = ?, sha = ? WHERE alert = ? AND revision = 1", id, change);
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class AlertCommands : public ::testing::Test, public StoreFixture {
 protected:
  Json create(int n, bool enabled = false, const Json& raw = spec(), const Json& owner = OWNER) {
    return store->create(owner, uuid(n), uuid(1000 + n), raw, enabled);
  }
};

TEST_F(AlertCommands, CreateReadAndReceipt) {
  const Json receipt = create(1, true);
  EXPECT_EQ(receipt["id"], uuid(1));
  EXPECT_EQ(receipt["revision"], 1);
  EXPECT_EQ(receipt["epoch"], 0);
  EXPECT_EQ(receipt["status"], "awaiting-monitor");
  EXPECT_EQ(receipt["market"], (Json{{"exchange", "bybit"}, {"symbol", "BTCUSDT"}, {"market", "futures"}, {"bar", "1H"}}));
  EXPECT_EQ(receipt["timing"], "candle_close");
  EXPECT_EQ(receipt["frequency"], "once_per_candle");
  EXPECT_EQ(receipt["createdAtMs"], *clock);
  EXPECT_FALSE(receipt.contains("owner"));
  const Json read = store->read(OWNER, uuid(1));
  EXPECT_EQ(read["requestedRevision"], 1);
  EXPECT_EQ(read["definition"]["definitionSha256"], receipt["definitionSha256"]);
  EXPECT_EQ(create(2, false, spec(Json{{"triggerMode", "false_to_true"}}))["frequency"], "each_crossing");
  EXPECT_EQ(store->read(OWNER, uuid(2))["status"], "disabled");
  EXPECT_EQ(refusal([&] { store->read(OWNER, uuid(1), 2); }), "Alert revision unavailable.");
  EXPECT_EQ(refusal([&] { store->create(OWNER, uuid(1), uuid(77), spec()); }), "Alert ID already exists.");
  EXPECT_EQ(refusal([&] { store->create(OWNER, uuid(3), uuid(78), spec(), "true"); }), "enabled must be a boolean.");
}

TEST_F(AlertCommands, RepeatedCommandsReturnTheirFirstReceipt) {
  const Json first = create(1);
  const Json paused = store->control(OWNER, uuid(1), uuid(2001), "pause", 1);
  EXPECT_EQ(paused["epoch"], 1);
  const Json edited = store->edit(OWNER, uuid(1), uuid(2002), spec(Json{{"name", "Edited"}}), 1);
  const Json updated = store->update(OWNER, uuid(1), uuid(2003), Json{{"name", "Updated"}}, 2);
  *clock += 5000;
  store->control(OWNER, uuid(1), uuid(2004), "enable", 3);
  // Each repeat answers its own first receipt, whatever happened since.
  // Stored receipts come back with their keys sorted: compare them whole.
  EXPECT_EQ(digest(create(1)), digest(first));
  EXPECT_EQ(digest(store->control(OWNER, uuid(1), uuid(2001), "pause", 1)), digest(paused));
  EXPECT_EQ(digest(store->edit(OWNER, uuid(1), uuid(2002), spec(Json{{"name", "Edited"}}), 1)), digest(edited));
  EXPECT_EQ(digest(store->update(OWNER, uuid(1), uuid(2003), Json{{"name", "Updated"}}, 2)), digest(updated));
  const char* reused = "Alert operation ID reused with different input.";
  EXPECT_EQ(refusal([&] { create(1, true); }), reused);
  EXPECT_EQ(refusal([&] { store->control(OWNER, uuid(1), uuid(2001), "pause", 3); }), reused);
  EXPECT_EQ(refusal([&] { store->edit(OWNER, uuid(1), uuid(2002), spec(), 1); }), reused);
  EXPECT_EQ(refusal([&] { store->update(OWNER, uuid(1), uuid(2003), Json{{"name", "Other"}}, 2); }), reused);
  // Another owner's operation ids are its own.
  EXPECT_EQ(store->create(OTHER, uuid(9), uuid(1001), spec())["id"], uuid(9));
}

TEST_F(AlertCommands, RefusedCommandStoresNothing) {
  create(1);
  const char* stale = "Alert revision changed; inspect the current definition before editing.";
  EXPECT_EQ(refusal([&] { store->control(OWNER, uuid(1), uuid(3000), "pause", 2); }), stale);
  EXPECT_EQ(refusal([&] { store->control(OWNER, uuid(1), uuid(3000), "pause", true); }), stale);
  EXPECT_EQ(refusal([&] { store->update(OWNER, uuid(1), uuid(3000), Json{{"bar", "0m"}}, 1); }),
            "Alert interval must be explicit, such as 5m, 4H or 1D.");
  EXPECT_EQ(store->control(OWNER, uuid(1), uuid(3000), "pause", 1)["status"], "paused");
  EXPECT_EQ(store->read(OWNER, uuid(1))["revision"], 1);
}

TEST_F(AlertCommands, IdentifiersAndOwners) {
  const char* uuid_message = "A canonical UUID is required.";
  std::string upper = uuid(1000 + 1);
  upper[0] = 'A';
  upper[35] = 'F';
  for (const Json& bad : {Json(upper), Json("0000000000004000800000000001"), Json("{" + uuid(1) + "}"), Json(5),
                          Json(std::string("00000000-0000-4000-8000-00000000000g"))}) {
    EXPECT_EQ(refusal([&] { store->create(OWNER, uuid(1), bad, spec()); }), uuid_message) << bad.dump();
    EXPECT_EQ(refusal([&] { store->create(OWNER, bad, uuid(1), spec()); }), uuid_message) << bad.dump();
  }
  const char* owner_message = "An authenticated alert owner is required.";
  for (const Json& bad : {Json(std::string(257, 'o')), Json("   "), Json(""), Json(nullptr), Json(7)}) {
    EXPECT_EQ(refusal([&] { store->create(bad, uuid(1), uuid(2), spec()); }), owner_message) << bad.dump();
    EXPECT_EQ(refusal([&] { store->listing(bad); }), owner_message);
  }
  // The owner is checked before the operation id.
  EXPECT_EQ(refusal([&] { store->create("  ", uuid(1), "bad", spec()); }), owner_message);
  EXPECT_EQ(store->create(std::string(256, 'o'), uuid(1), uuid(2), spec())["id"], uuid(1));
}

TEST_F(AlertCommands, AnotherOwnersAlertIsUnavailable) {
  create(1, true);
  const char* unavailable = "Alert unavailable.";
  const Json& o = OTHER;
  EXPECT_EQ(refusal([&] { store->read(o, uuid(1)); }), unavailable);
  EXPECT_EQ(refusal([&] { store->read(o, uuid(99)); }), unavailable);
  EXPECT_EQ(refusal([&] { store->control(o, uuid(1), uuid(5), "pause", 1); }), unavailable);
  EXPECT_EQ(refusal([&] { store->edit(o, uuid(1), uuid(5), spec(), 1); }), unavailable);
  EXPECT_EQ(refusal([&] { store->update(o, uuid(1), uuid(5), Json{{"name", "x"}}, 1); }), unavailable);
  EXPECT_EQ(refusal([&] { store->events(o, uuid(1)); }), unavailable);
  EXPECT_EQ(refusal([&] { store->test_delivery(o, uuid(1), uuid(5)); }), unavailable);
  EXPECT_EQ(refusal([&] { store->claim_evaluator(o, uuid(1)); }), unavailable);
  EXPECT_EQ(refusal([&] { store->monitor_history(o, uuid(1)); }), unavailable);
  EXPECT_EQ(refusal([&] { store->history_rows(o, uuid(1), 1); }), unavailable);
  EXPECT_EQ(store->listing(o)["total"], 0);
}

TEST_F(AlertCommands, DefinitionBoundCountsDeletedAlerts) {
  for (int n = 1; n <= 128; ++n) {
    create(n);
    store->control(OWNER, uuid(n), uuid(5000 + n), "delete", 1);
  }
  EXPECT_EQ(store->listing(OWNER)["total"], 0);
  EXPECT_EQ(refusal([&] { create(129); }), "Alert definition retention bound reached; no history was deleted.");
  EXPECT_EQ(store->read(OWNER, uuid(7))["status"], "deleted");
  EXPECT_EQ(store->create(OTHER, uuid(129), uuid(1129), spec())["id"], uuid(129));
}

TEST_F(AlertCommands, EnabledAlertBounds) {
  for (int n = 1; n <= 32; ++n) create(n, true);
  EXPECT_EQ(refusal([&] { create(33, true); }), "Enabled alert bound reached; pause another alert first.");
  EXPECT_EQ(create(34, false)["status"], "disabled");
  EXPECT_EQ(refusal([&] { store->control(OWNER, uuid(34), uuid(6000), "enable", 1); }),
            "Enabled alert bound reached; pause another alert first.");
  Json listing = store->listing(OWNER, 100);
  EXPECT_EQ(listing["enabledCount"], 32);
  EXPECT_EQ(listing["total"], 33);
  // The refused create stored nothing: once there is room, the same operation id succeeds.
  store->control(OWNER, uuid(1), uuid(6001), "pause", 1);
  EXPECT_EQ(create(33, true)["status"], "awaiting-monitor");
  EXPECT_EQ(refusal([&] { store->control(OWNER, uuid(34), uuid(6000), "enable", 1); }),
            "Enabled alert bound reached; pause another alert first.");
}

TEST_F(AlertCommands, FeedContextsAndLiveScriptBounds) {
  for (int n = 1; n <= 8; ++n) create(n, true, spec(Json{{"symbol", "SYM" + std::to_string(n)}}));
  EXPECT_EQ(refusal([&] { create(9, true, spec(Json{{"symbol", "SYM9"}})); }),
            "Distinct alert feed-context bound reached; pause another context first.");
  EXPECT_EQ(refusal([&] { create(9, true, spec(Json{{"symbol", "SYM1"}, {"market", "spot"}})); }),
            "Distinct alert feed-context bound reached; pause another context first.");
  EXPECT_EQ(create(9, true, spec(Json{{"symbol", "SYM3"}}))["status"], "awaiting-monitor");

  const Json live = spec(Json{{"schemaVersion", 2}, {"timing", "live"}, {"symbol", "SYM1"}});
  create(20, true, live, OTHER);
  create(21, true, live, OTHER);
  EXPECT_EQ(refusal([&] { create(22, true, live, OTHER); }),
            "This reference profile supports two enabled live Oxle alerts; pause one before enabling another. Existing "
            "alerts are retained.");
  EXPECT_EQ(create(22, true, spec(Json{{"symbol", "SYM1"}}), OTHER)["profile"], PROFILE);
}

TEST_F(AlertCommands, ControlTransitions) {
  create(1, true);
  Json r = store->control(OWNER, uuid(1), uuid(7001), "pause", 1);
  EXPECT_EQ(r["status"], "paused");
  EXPECT_EQ(r["epoch"], 1);
  EXPECT_FALSE(r["desiredEnabled"].get<bool>());
  // Pause on a paused alert changes nothing but takes the operation id.
  r = store->control(OWNER, uuid(1), uuid(7002), "pause", 1);
  EXPECT_EQ(r["epoch"], 1);
  EXPECT_EQ(refusal([&] { store->control(OWNER, uuid(1), uuid(7002), "enable", 1); }),
            "Alert operation ID reused with different input.");
  EXPECT_EQ(store->control(OWNER, uuid(1), uuid(7003), "enable", 1)["status"], "awaiting-monitor");
  EXPECT_EQ(store->control(OWNER, uuid(1), uuid(7004), "enable", 1)["epoch"], 2);  // already enabled
  r = store->control(OWNER, uuid(1), uuid(7005), "delete", 1);
  EXPECT_EQ(r["status"], "deleted");
  EXPECT_EQ(r["epoch"], 3);
  EXPECT_EQ(store->control(OWNER, uuid(1), uuid(7006), "delete", 1)["epoch"], 3);
  const char* deleted = "Deleted alerts retain their history and cannot be enabled again.";
  EXPECT_EQ(refusal([&] { store->control(OWNER, uuid(1), uuid(7007), "enable", 1); }), deleted);
  EXPECT_EQ(refusal([&] { store->control(OWNER, uuid(1), uuid(7007), "pause", 1); }), deleted);
  EXPECT_EQ(refusal([&] { store->edit(OWNER, uuid(1), uuid(7007), spec(), 1); }),
            "Deleted alerts retain their history and cannot be edited.");
  EXPECT_EQ(refusal([&] { store->control(OWNER, uuid(1), uuid(7007), "stop", 1); }),
            "Use pause, enable or delete for alert control.");
  EXPECT_EQ(store->listing(OWNER)["total"], 0);
  EXPECT_EQ(store->read(OWNER, uuid(1))["status"], "deleted");
  // A disabled alert becomes paused.
  create(2);
  EXPECT_EQ(store->control(OWNER, uuid(2), uuid(7008), "pause", 1)["status"], "paused");
}

TEST_F(AlertCommands, EngineChangeRefusesEnableOnly) {
  create(1, true);
  rewrite_revision(*store, uuid(1), [](Json& d) { d["engine"]["engineSha256"] = std::string(64, '0'); });
  const char* changed = "Alert engine changed; history remains readable. Review and create a new revision.";
  EXPECT_EQ(refusal([&] { store->control(OWNER, uuid(1), uuid(8001), "enable", 1); }), changed);
  EXPECT_EQ(store->control(OWNER, uuid(1), uuid(8002), "pause", 1)["status"], "paused");
  EXPECT_EQ(refusal([&] { store->control(OWNER, uuid(1), uuid(8003), "enable", 1); }), changed);
  EXPECT_EQ(store->edit(OWNER, uuid(1), uuid(8004), spec(), 1)["revision"], 2);
  EXPECT_EQ(store->control(OWNER, uuid(1), uuid(8005), "enable", 2)["status"], "awaiting-monitor");
}

TEST_F(AlertCommands, EditAndUpdate) {
  const Json cooldown = spec(Json{{"schemaVersion", 2}, {"timing", "live"}, {"frequency", "cooldown"},
                                  {"cooldownMs", 60000}});
  create(1, true, cooldown);
  Json r = store->update(OWNER, uuid(1), uuid(9001), Json{{"frequency", "each_crossing"}}, 1);
  EXPECT_EQ(r["revision"], 2);
  EXPECT_EQ(r["epoch"], 1);
  EXPECT_EQ(r["frequency"], "each_crossing");
  EXPECT_TRUE(r["cooldownMs"].is_null());
  EXPECT_EQ(r["status"], "awaiting-monitor");

  create(2);
  r = store->update(OWNER, uuid(2), uuid(9002), Json{{"timing", "live"}, {"frequency", "cooldown"},
                                                      {"cooldownMs", 5000}}, 1);
  EXPECT_EQ(r["schemaVersion"], 2);
  EXPECT_EQ(r["cooldownMs"], 5000);
  EXPECT_EQ(r["status"], "paused");
  r = store->update(OWNER, uuid(2), uuid(9003), Json{{"inputs", Json{{"unused", 4}}}, {"delivery", {{"sound", true}}}}, 2);
  const Json definition = store->read(OWNER, uuid(2))["definition"];
  EXPECT_EQ(definition["spec"]["strategy"]["inputs"], (Json{{"level", 100.0}, {"unused", 4}}));
  EXPECT_EQ(definition["spec"]["delivery"], (Json{{"native", false}, {"sound", true}}));
  EXPECT_EQ(store->read(OWNER, uuid(2), 1)["definition"]["spec"]["strategy"]["inputs"]["unused"], 3);
  EXPECT_EQ(refusal([&] { store->update(OWNER, uuid(1), uuid(9004), Json{{"frequency", "cooldown"}}, 2); }),
            "Set cooldownMs only for cooldown frequency (1000–86400000 ms).");

  // The revision bound, reached by a state at revision 128.
  rewrite_state(*store, uuid(2), [](Json& s) { s["revision"] = 128; });
  store->connection([&](SQLite::Database& db) {
    db.exec("INSERT INTO alert_revisions SELECT alert, 128, document, sha FROM alert_revisions WHERE alert = '" +
            uuid(2) + "' AND revision = 3");
  });
  const char* bound = "Alert revision retention bound reached; prior definitions were retained.";
  EXPECT_EQ(refusal([&] { store->edit(OWNER, uuid(2), uuid(9005), spec(), 128); }), bound);
  EXPECT_EQ(refusal([&] { store->update(OWNER, uuid(2), uuid(9005), Json{{"name", "x"}}, 128); }), bound);
}

TEST_F(AlertCommands, Paging) {
  for (int n = 1; n <= 3; ++n) create(n);
  const char* message = "Invalid alert pagination; use limit 1–100 and a bounded nonnegative offset.";
  for (const auto& [limit, offset] : std::vector<std::pair<Json, Json>>{
           {0, 0}, {101, 0}, {16, 100001}, {true, 0}, {16, -1}, {2.0, 0}, {16, false}}) {
    EXPECT_EQ(refusal([&] { store->listing(OWNER, limit, offset); }), message) << limit << " " << offset;
  }
  Json page = store->listing(OWNER, 2, 0);
  EXPECT_EQ(page["items"][0]["id"], uuid(3));  // newest first
  EXPECT_EQ(page["nextOffset"], 2);
  page = store->listing(OWNER, 2, 2);
  EXPECT_EQ(page["items"].size(), 1u);
  EXPECT_TRUE(page["nextOffset"].is_null());
  EXPECT_EQ(store->listing(OWNER, 100, 100000)["items"].size(), 0u);
}

TEST_F(AlertCommands, DamagedDocumentsRefuseEveryRead) {
  create(1);
  store->connection([&](SQLite::Database& db) {
    db.exec("UPDATE alerts SET document = replace(document, 'disabled', 'paused') WHERE id = '" + uuid(1) + "'");
  });
  EXPECT_EQ(refusal([&] { store->read(OWNER, uuid(1)); }), CHECKSUM_FAILED);
  EXPECT_EQ(refusal([&] { store->listing(OWNER); }), CHECKSUM_FAILED);
  EXPECT_EQ(refusal([&] { store->control(OWNER, uuid(1), uuid(2), "pause", 1); }), CHECKSUM_FAILED);
}

// A state or definition whose digest matches but which another writer left
// without a member the store reads, or with one of another kind, is refused
// like a damaged one.
TEST_F(AlertCommands, MalformedRecordsWithMatchingDigestsRefuseEveryRead) {
  using Rewrite = void (*)(AlertStore&, const std::string&, const std::function<void(Json&)>&);
  create(1);
  // The record `rewrite` reaches, with `key` removed (null) or set to `value`.
  const auto damage = [&](Rewrite rewrite, const Json& original, const char* key, const Json& value) {
    rewrite(*store, uuid(1), [&](Json& record) {
      record = original;
      if (value.is_null()) {
        record.erase(key);
      } else {
        record[key] = value;
      }
    });
  };
  Json state;
  rewrite_state(*store, uuid(1), [&](Json& record) { state = record; });
  const std::pair<const char*, Json> state_cases[] = {
      {"id", nullptr},       {"id", 7},       {"revision", nullptr},    {"revision", "1"},
      {"revision", 0},       {"epoch", -1},   {"generation", 1.5},      {"status", nullptr},
      {"desiredEnabled", 1}, {"updatedAtMs", nullptr}, {"cursor", nullptr},
  };
  for (const auto& [key, value] : state_cases) {
    damage(rewrite_state, state, key, value);
    const std::string what = std::string(key) + "=" + value.dump();
    EXPECT_EQ(refusal([&] { store->read(OWNER, uuid(1)); }), MALFORMED_RECORD) << what;
    EXPECT_EQ(refusal([&] { store->listing(OWNER); }), MALFORMED_RECORD) << what;
    EXPECT_EQ(refusal([&] { store->control(OWNER, uuid(1), uuid(2), "pause", 1); }), MALFORMED_RECORD) << what;
  }
  rewrite_state(*store, uuid(1), [&](Json& record) { record = state; });
  EXPECT_EQ(store->read(OWNER, uuid(1))["revision"], 1);

  Json definition;
  rewrite_revision(*store, uuid(1), [&](Json& record) { definition = record; });
  Json without_exchange = definition;
  without_exchange["spec"].erase("exchange");
  const std::pair<const char*, Json> definition_cases[] = {
      {"spec", nullptr}, {"spec", 3}, {"spec", without_exchange["spec"]}, {"timeframeMs", "1"},
      {"sourceSha256", nullptr},
  };
  for (const auto& [key, value] : definition_cases) {
    damage(rewrite_revision, definition, key, value);
    EXPECT_EQ(refusal([&] { store->read(OWNER, uuid(1)); }), MALFORMED_RECORD) << key << "=" << value.dump();
  }
}

TEST(AlertStoreOpening, RefusesOtherSchemasAndLinks) {
  TempFolder folder;
  const auto root = folder.path() / "oxle-alerts";
  std::filesystem::create_directories(root);
  {
    SQLite::Database db((root / "alerts.sqlite3").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("PRAGMA user_version = 2");
  }
  const std::string bytes = file_bytes(root / "alerts.sqlite3");
  EXPECT_EQ(refusal([&] { AlertStore store(root); }), "Unsupported alert database version; no records were changed.");
  EXPECT_EQ(file_bytes(root / "alerts.sqlite3"), bytes);
  EXPECT_FALSE(std::filesystem::exists(root / "alerts.sqlite3-wal"));

  const auto real = folder.path() / "real";
  std::filesystem::create_directories(real);
  std::filesystem::create_directory_symlink(real, folder.path() / "linked");
  EXPECT_EQ(refusal([&] { AlertStore store(folder.path() / "linked"); }), "Alert storage must not be a symbolic link.");
  const auto other = folder.path() / "other";
  std::filesystem::create_directories(other);
  std::filesystem::create_symlink(real / "x.sqlite3", other / "alerts.sqlite3");
  EXPECT_EQ(refusal([&] { AlertStore store(other); }), "Alert database must not be a symbolic link.");
  EXPECT_FALSE(std::filesystem::exists(real / "x.sqlite3"));

  AlertStore fresh(folder.path() / "new" / "oxle-alerts");
  EXPECT_EQ(std::filesystem::status(folder.path() / "new" / "oxle-alerts").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  SQLite::Database db(fresh.database().string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("PRAGMA user_version").getInt(), 1);
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM sqlite_master WHERE type = 'table'").getInt(), 12);
  EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
}

}  // namespace
}  // namespace vexlo::research::alert_testing
