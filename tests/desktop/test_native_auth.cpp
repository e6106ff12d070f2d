// Saved sign-in restore and sign-out against a state database in a temporary
// profile, an in-memory secret store behind the real vault, and a loopback
// server of the test's own that plays the native-session route.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <map>
#include <mutex>

#include "common/json.h"
#include "desktop/native_auth.h"
#include "desktop_test_support.h"
#include "foundation/server/credential_vault.h"
#include "foundation/server/session_tickets.h"
#include "stub_http_server.h"

namespace vexlo::desktop {
namespace {

namespace fs = std::filesystem;
using testing::StubHttpServer;
using testing::StubRequest;
using testing::TempDir;

// Both sides key their proofs with this text: the stub passes it to native_proof directly, while
// restore has to get it from the vault.
constexpr std::string_view MEMBER = "member-token-0123456789";
// Handed to restore as its clock, so expiry limits can be tested to the millisecond.
constexpr std::int64_t NOW_MS = 1'800'000'000'000;
// The prefix has 12 characters, so a well-formed ticket is 12 + 43 = 55 characters long.
const std::string TICKET = "vexlo-local-" + std::string(43, 'A');

// Items by account in memory; every access recorded.
class MemoryStore final : public foundation::SecretStore {
 public:
  // The vault takes ownership of the store, so the test keeps this part through a shared pointer
  // to look at reads and plant failures while the vault is in use.
  struct Shared {
    std::mutex lock;
    std::map<std::string, std::string> items;
    // In call order, duplicates included, with entries also for reads that threw or found nothing.
    std::vector<std::string> reads;
    std::map<std::string, std::string> failures;  // account → reason
  };
  explicit MemoryStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // A planted failure wins over a stored item; an account with neither gives nullopt rather than
  // an error.
  std::optional<std::string> get(const std::string& account) override {
    std::lock_guard guard(shared_->lock);
    // Recorded ahead of the failure lookup, because the throw below would otherwise skip it.
    shared_->reads.push_back(account);
    if (auto failure = shared_->failures.find(account); failure != shared_->failures.end()) {
      throw foundation::CredentialUnavailable(failure->second);
    }
    auto it = shared_->items.find(account);
    return it == shared_->items.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  // Writes and removals add nothing to reads, so the lists the tests compare hold get() calls
  // alone.
  void put(const std::string& account, std::string_view bytes) override {
    std::lock_guard guard(shared_->lock);
    shared_->items[account] = std::string(bytes);
  }
  void remove(const std::string& account) override {
    std::lock_guard guard(shared_->lock);
    shared_->items.erase(account);
  }
  void probe() override {}

 private:
  std::shared_ptr<Shared> shared_;
};

// Creates the database and its table on first use, then replaces the row for the key. The
// connection closes on return, so this helper holds nothing open when restore reads the file.
void write_meta(const fs::path& profile, const std::string& key, const std::string& json_text) {
  SQLite::Database db((profile / "vexlo_node.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec("CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  SQLite::Statement insert(db, "INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)");
  insert.bind(1, key);
  // Bound as given, without encoding: a caller passes true for the boolean, and the same word
  // inside its own quotes for a JSON text.
  insert.bind(2, json_text);
  insert.exec();
}

// What the stub server answers; each field replaces one part of a good answer.
struct Script {
  // Once set, nonce_chars, profile and proof_side no longer shape the GET answer; delay still
  // applies.
  std::optional<std::string> challenge_text;  // whole GET answer
  std::size_t nonce_chars = 43;
  std::string profile = "native-proof-1";
  // The side is an input to native_proof, so a proof made for the client must not pass as the
  // server's, even over the same nonce and origin.
  std::string proof_side = "server";
  // Optional around Json, so an empty list can be sent and still be told apart from a field left
  // unset.
  std::optional<Json> session;                 // the localSession map
  std::optional<std::string> completion_text;  // whole POST answer
  std::chrono::milliseconds delay{0};          // before the GET answer
};

// Declaration order matters. The vault needs profile and shared to exist first, and the server's
// handler reaches script and client_proof_ok through this, so both must be built before the server
// and destroyed after it.
struct RestoreFixture {
  TempDir dir;
  fs::path profile = dir.path();
  std::shared_ptr<MemoryStore::Shared> shared = std::make_shared<MemoryStore::Shared>();
  foundation::CredentialVault vault{profile, std::make_unique<MemoryStore>(shared)};
  Script script;
  // Atomic because the handler writes it while the test's own thread is blocked inside restore.
  std::atomic<bool> client_proof_ok{false};
  StubHttpServer server{[this](const StubRequest& request) { return answer(request); }};
  std::string member_ref;

  // Saves the member credential and points the metadata row at it, which is the state a finished
  // sign-in leaves for restore to find.
  RestoreFixture() {
    member_ref = vault.retain("member", std::string(MEMBER));
    write_meta(profile, "vexloMemberCredentialRef", write_json(Json(member_ref)));
    // A value still cached from retain could answer restore without touching the store. With the
    // cache and the list both cleared, reads shows what restore itself asked for.
    vault.clear_cache();
    shared->reads.clear();
  }

  // Built from the script alone, so the GET answer and the later POST check agree without the stub
  // having to remember a challenge.
  std::string nonce() const { return std::string(script.nonce_chars, 'n'); }

  // Plays both legs of the exchange: GET hands out the nonce with the server's proof, and any
  // other method counts as the completion that must carry the client's proof.
  std::string answer(const StubRequest& request) {
    if (request.method == "GET") {
      std::this_thread::sleep_for(script.delay);
      if (script.challenge_text) return *script.challenge_text;
      return StubHttpServer::json_response(write_json(
          Json{{"nonce", nonce()},
               {"proof", foundation::native_proof(MEMBER, script.proof_side, server.origin(), nonce())},
               {"profile", script.profile}}));
    }
    const Json body = parse_json(request.body);
    // Compares the whole body, so an extra entry fails as surely as a wrong proof. The flag is set
    // before a scripted completion is returned, so it is meaningful for refused completions too.
    client_proof_ok = body == Json{{"nonce", nonce()},
                                   {"proof", foundation::native_proof(MEMBER, "client", server.origin(), nonce())}} &&
                      request.head.find("Content-Type: application/json") != std::string::npos;
    if (script.completion_text) return *script.completion_text;
    // The default expiry is 28,800 s, or eight hours, ahead: inside the nine-hour limit that
    // TicketChecks pins down.
    const Json session = script.session.value_or(
        Json{{"token", TICKET}, {"expiresAtMs", NOW_MS + 28800 * 1000LL}, {"profile", "native-local-session-1"}});
    return StubHttpServer::json_response(write_json(Json{{"valid", true}, {"localSession", session}}));
  }

  // Uses the fixture's own vault, so store reads land in shared, and the fixed clock in place of
  // the real one.
  Json run(bool interactive = false) {
    return restore(server.origin(), profile,
                   RestoreOptions{.interactive = interactive, .vault = &vault, .now_ms = [] { return NOW_MS; }});
  }
  // Turns a throw into its message. A restore that wrongly succeeds gives the placeholder text,
  // which then shows up as a plain mismatch. The exception type is lost, so tests that care about
  // it catch for themselves.
  std::string error(bool interactive = false) {
    try {
      run(interactive);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no error)";
  }
};

const std::string RESTORE_ERROR(RESTORE_FAILED_MESSAGE);
const std::string INCOMPATIBLE(INCOMPATIBLE_TICKET_MESSAGE);

// The server sends two entries beyond the three expected ones, an owner and the member token. The
// exact comparison proves that restore picks out token, expiresAtMs and profile instead of passing
// the map through.
TEST(NativeRestore, RoundTripReturnsOnlyTheTicket) {
  RestoreFixture f;
  f.script.session = Json{{"token", TICKET},
                          {"expiresAtMs", NOW_MS + 1000},
                          {"profile", "native-local-session-1"},
                          {"owner", "someone"},
                          {"memberToken", std::string(MEMBER)}};
  const Json result = f.run();
  EXPECT_EQ(result, (Json{{"valid", true},
                          {"localSession",
                           Json{{"token", TICKET}, {"expiresAtMs", NOW_MS + 1000}, {"profile", "native-local-session-1"}}}}));
  EXPECT_TRUE(f.client_proof_ok);
  const auto requests = f.server.requests();
  // One challenge and one completion. This is an ASSERT because the lines below index both
  // entries.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/api/auth/native-session");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[1].method, "POST");
  // The member credential never travels.
  for (const auto& request : requests) EXPECT_EQ(request.body.find(std::string(MEMBER)), std::string::npos);
}

TEST(NativeRestore, OriginMustBeExactlyTheLocalOne) {
  RestoreFixture f;
  // Even a profile that could not be read is never reached.
  fs::remove(f.profile / "vexlo_node.db");
  // A dangling link in place of the database would raise a different error if it were looked at,
  // so getting the origin message shows that the origin is judged first.
  fs::create_symlink("/nonexistent", f.profile / "vexlo_node.db");
  const std::string port = std::to_string(f.server.port());
  for (const std::string& origin :
       std::vector<std::string>{"http://127.0.0.1:" + port + "/", "http://localhost:" + port, "https://127.0.0.1:" + port, std::string("http://127.0.0.1"),
        "http://127.0.0.1:" + port + "?x=1", "http://127.0.0.1:" + port + "#f", "http://u@127.0.0.1:" + port,
        std::string("http://127.0.0.1:0"), "http://127.0.0.1:0" + port, std::string("http://127.0.0.1:65536")}) {
    try {
      restore(origin, f.profile, RestoreOptions{.vault = &f.vault});
      ADD_FAILURE() << origin;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "Exact local desktop origin required.") << origin;
    }
  }
  // Several of those spellings carry the running server's port, so a lax check would have left a
  // request here.
  EXPECT_TRUE(f.server.requests().empty());
}

// The flag is looked at before anything else is used, and an interactive restore does not override
// it.
TEST(NativeRestore, SignedOutAsksNeitherTheVaultNorTheServer) {
  RestoreFixture f;
  write_meta(f.profile, "vexloDesktopSignedOut", "true");
  EXPECT_EQ(f.run(), (Json{{"valid", false}, {"signedOut", true}}));
  EXPECT_EQ(f.run(true), (Json{{"valid", false}, {"signedOut", true}}));
  EXPECT_TRUE(f.shared->reads.empty());
  EXPECT_TRUE(f.server.requests().empty());
  // Only the boolean true counts.
  write_meta(f.profile, "vexloDesktopSignedOut", "\"true\"");
  // The stored value is now the JSON text, not the boolean, so the restore goes through to a full
  // success.
  EXPECT_EQ(f.run()["valid"], true);
}

TEST(NativeRestore, NoSavedMember) {
  RestoreFixture f;
  const Json none = {{"valid", false}, {"reason", "no-saved-member"}};
  // An empty reference and a JSON null are both ordinary answers, not errors, and end the restore
  // before the vault is asked.
  for (const std::string stored : {"\"\"", "null"}) {
    write_meta(f.profile, "vexloMemberCredentialRef", stored);
    EXPECT_EQ(f.run(), none) << stored;
  }
  TempDir empty;
  const fs::path missing = empty.path() / "profile";
  fs::create_directory(missing);
  EXPECT_EQ(restore(f.server.origin(), missing, RestoreOptions{.vault = &f.vault}), none);
  // Without a database there is nothing to sign out of: the call reports success and stores no
  // flag.
  EXPECT_EQ(sign_out(missing), (Json{{"signedOut", true}}));
  EXPECT_TRUE(fs::is_empty(missing));  // neither created a database
  EXPECT_TRUE(f.server.requests().empty());
  EXPECT_TRUE(f.shared->reads.empty());
}

// The pairs 31/32 and 128/129 fix the accepted nonce length at 32 to 128 characters, both ends
// included. The other rows spoil one part of the challenge, and all of them end in the same
// general message.
TEST(NativeRestore, ChallengeChecks) {
  const struct {
    std::string name;
    std::function<void(Script&)> change;
    std::string outcome;  // "ok" or the error text
  } cases[] = {
      {"32-character nonce", [](Script& s) { s.nonce_chars = 32; }, "ok"},
      {"128-character nonce", [](Script& s) { s.nonce_chars = 128; }, "ok"},
      {"31-character nonce", [](Script& s) { s.nonce_chars = 31; }, RESTORE_ERROR},
      {"129-character nonce", [](Script& s) { s.nonce_chars = 129; }, RESTORE_ERROR},
      {"another profile", [](Script& s) { s.profile = "native-proof-2"; }, RESTORE_ERROR},
      {"a client-side proof", [](Script& s) { s.proof_side = "client"; }, RESTORE_ERROR},
      {"no proof", [](Script& s) { s.challenge_text = StubHttpServer::json_response(
                                       R"({"nonce":")" + std::string(43, 'n') + R"(","profile":"native-proof-1"})"); },
       RESTORE_ERROR},
      {"a list", [](Script& s) { s.challenge_text = StubHttpServer::json_response("[]"); }, RESTORE_ERROR},
      {"not JSON", [](Script& s) { s.challenge_text = StubHttpServer::json_response("{nope"); }, RESTORE_ERROR},
      {"status 500", [](Script& s) { s.challenge_text = StubHttpServer::json_response("{}", 500); }, RESTORE_ERROR},
  };
  for (const auto& c : cases) {
    // A new fixture for each row starts with an empty request list, which the count below relies
    // on.
    RestoreFixture f;
    c.change(f.script);
    if (c.outcome == "ok") {
      EXPECT_EQ(f.run()["valid"], true) << c.name;
      EXPECT_TRUE(f.client_proof_ok) << c.name;
    } else {
      EXPECT_EQ(f.error(), c.outcome) << c.name;
      EXPECT_EQ(f.server.requests().size(), 1u) << c.name << ": no completion after a refused challenge";
    }
  }
}

// A refusal comes back as a result, not an exception, from either leg. Just the boolean true
// counts as signedOut, so 1 turns into false, and a completion whose valid is the text "true" is a
// refusal as well.
TEST(NativeRestore, RefusalsOfTheServerAreAnswers) {
  const struct {
    std::string get, post;
    Json expected;
  } cases[] = {
      {R"({"valid":false})", "", Json{{"valid", false}, {"signedOut", false}}},
      {R"({"valid":false,"signedOut":true})", "", Json{{"valid", false}, {"signedOut", true}}},
      {R"({"valid":false,"signedOut":1})", "", Json{{"valid", false}, {"signedOut", false}}},
      {"", R"({"valid":false,"signedOut":true})", Json{{"valid", false}, {"signedOut", true}}},
      {"", R"({"valid":"true","localSession":{}})", Json{{"valid", false}, {"signedOut", false}}},
  };
  for (const auto& c : cases) {
    RestoreFixture f;
    // An empty string means that leg keeps its good answer.
    if (!c.get.empty()) f.script.challenge_text = StubHttpServer::json_response(c.get);
    if (!c.post.empty()) f.script.completion_text = StubHttpServer::json_response(c.post);
    EXPECT_EQ(f.run(), c.expected) << c.get << c.post;
  }
}

TEST(NativeRestore, AnswerSizeLimitTimeOutAndNoRedirect) {
  for (const std::size_t size : {std::size_t{8192}, std::size_t{8193}}) {
    RestoreFixture f;
    std::string body = write_json(Json{{"valid", false}, {"signedOut", true}});
    // Trailing blanks are legal JSON, so both bodies mean the same and size is the sole
    // difference: 8,192 bytes pass, 8,193 fail.
    body.append(size - body.size(), ' ');
    f.script.challenge_text = StubHttpServer::json_response(body);
    if (size == 8192) {
      EXPECT_EQ(f.run(), (Json{{"valid", false}, {"signedOut", true}}));
    } else {
      EXPECT_EQ(f.error(), RESTORE_ERROR);
    }
  }
  {
    // A server that does not answer within the 3-second time-out.
    RestoreFixture f;
    // In time, this answer would be a normal refusal, so the error can come from the delay alone.
    f.script.challenge_text = StubHttpServer::json_response(R"({"valid":false})");
    f.script.delay = std::chrono::milliseconds(3500);
    EXPECT_EQ(f.error(), RESTORE_ERROR);
  }
  RestoreFixture f;
  // The target is this same server, so a client that followed the redirect would leave a second
  // request.
  f.script.challenge_text = StubHttpServer::json_response("{}", 302, "Location: /api/auth/native-session?x\r\n");
  EXPECT_EQ(f.error(), RESTORE_ERROR);
  EXPECT_EQ(f.server.requests().size(), 1u);
}

// An expiry must lie after now and at most nine hours ahead: 1,800,032,400,000 is accepted, one
// more is not, and now itself is already too late. It must also be an integer that fits a signed
// 64-bit count, so a float of the right value and the largest unsigned number are both refused.
TEST(NativeRestore, TicketChecks) {
  const std::int64_t nine_hours = 32400LL * 1000;
  // Builds a good session around one varied part; expires is a Json so that rows can pass a
  // boolean or a text.
  const auto session = [](Json expires, std::string token = TICKET, std::string profile = "native-local-session-1") {
    return Json{{"token", token}, {"expiresAtMs", expires}, {"profile", profile}};
  };
  const struct {
    std::string name;
    Json session;
    bool accepted;
  } cases[] = {
      {"nine hours ahead", session(NOW_MS + nine_hours), true},
      {"nine hours and 1 ms ahead", session(NOW_MS + nine_hours + 1), false},
      {"already past", session(NOW_MS - 1), false},
      {"now", session(NOW_MS), false},
      {"a float", session(static_cast<double>(NOW_MS + 1000)), false},
      {"a boolean", session(true), false},
      {"a text", session(std::to_string(NOW_MS + 1000)), false},
      {"beyond 64 bits", session(Json(std::uint64_t{18446744073709551615ULL})), false},
      {"a short token", session(NOW_MS + 1000, TICKET.substr(1)), false},
      {"a token with '.'", session(NOW_MS + 1000, "vexlo-local-" + std::string(42, 'a') + "."), false},
      {"another prefix", session(NOW_MS + 1000, "vexlo-other-" + std::string(43, 'a')), false},
      {"another profile", session(NOW_MS + 1000, TICKET, "native-local-session-2"), false},
      {"no map", Json::array(), false},
  };
  for (const auto& c : cases) {
    RestoreFixture f;
    f.script.session = c.session;
    if (c.accepted) {
      // The accepted ticket must come back exactly as sent, not clipped to some shorter lifetime.
      EXPECT_EQ(f.run()["localSession"], c.session) << c.name;
    } else {
      EXPECT_EQ(f.error(), INCOMPATIBLE) << c.name;
    }
  }
  RestoreFixture f;
  // A completion that is no map is reported as an incompatible ticket, whereas a challenge that is
  // no map gives the general restore error.
  f.script.completion_text = StubHttpServer::json_response("[true]");
  EXPECT_EQ(f.error(), INCOMPATIBLE);
}

TEST(NativeRestore, InteractiveReadsTheOtherCredentialsFirst) {
  RestoreFixture f;
  const std::string link_ref = f.vault.retain("link", Json{{"nodeId", "n"}});
  const std::string bootstrap_ref = f.vault.retain("bootstrap", std::string("boot"));
  // The two records differ in form: the link keeps its reference inside a map, the bootstrap row
  // is the reference itself.
  write_meta(f.profile, "vexloLink", write_json(Json{{"credentialRef", link_ref}, {"nodeId", "n"}}));
  write_meta(f.profile, "vexloBootstrapCredentialRef", write_json(Json(bootstrap_ref)));
  // The store's account name is the vault's profile, a colon and the reference.
  const auto account = [&](const std::string& reference) { return f.vault.profile() + ":" + reference; };
  f.vault.clear_cache();
  f.shared->reads.clear();
  EXPECT_EQ(f.run(true)["valid"], true);
  // Comparing the whole list checks the order as well as the set: link, bootstrap, member.
  EXPECT_EQ(f.shared->reads, (std::vector<std::string>{account(link_ref), account(bootstrap_ref), account(f.member_ref)}));

  // A silent restore reads the member credential only.
  f.vault.clear_cache();
  f.shared->reads.clear();
  EXPECT_EQ(f.run(false)["valid"], true);
  EXPECT_EQ(f.shared->reads, std::vector<std::string>{account(f.member_ref)});

  // A link record that is no map and a missing bootstrap reference are skipped.
  write_meta(f.profile, "vexloLink", write_json(Json::array({link_ref})));
  write_meta(f.profile, "vexloBootstrapCredentialRef", "null");
  f.vault.clear_cache();
  f.shared->reads.clear();
  EXPECT_EQ(f.run(true)["valid"], true);
  // The list did hold a real link reference, yet it was not looked up.
  EXPECT_EQ(f.shared->reads, std::vector<std::string>{account(f.member_ref)});

  // A failing link read fails the restore with the vault's own message.
  write_meta(f.profile, "vexloLink", write_json(Json{{"credentialRef", link_ref}}));
  f.shared->failures[account(link_ref)] = "denied";
  f.vault.clear_cache();
  EXPECT_EQ(f.error(true), foundation::credential_message("denied"));
  // The planted link failure is still in place; a silent restore passes because it never asks for
  // that credential.
  EXPECT_EQ(f.run(false)["valid"], true);
}

// A failed member read ends the restore before the first request, and the user sees the vault's
// text instead of the general restore message.
TEST(NativeRestore, VaultFailuresPassThroughUnchanged) {
  RestoreFixture f;
  const std::string account = f.vault.profile() + ":" + f.member_ref;
  f.shared->failures[account] = "interaction-required";
  EXPECT_EQ(f.error(), foundation::credential_message("interaction-required"));
  EXPECT_TRUE(f.server.requests().empty());

  // A member credential that is no text.
  RestoreFixture g;
  // The vault stores any JSON under the member kind, so the wrong type comes to light during
  // restore.
  const std::string list_ref = g.vault.retain("member", Json::array({"x"}));
  write_meta(g.profile, "vexloMemberCredentialRef", write_json(Json(list_ref)));
  try {
    g.run();
    ADD_FAILURE() << "restored a list";
  } catch (const foundation::CredentialUnavailable& e) {
    EXPECT_EQ(e.reason(), "invalid-member");
  }
}

TEST(NativeSignOut, WritesTheFlagThatRestoreReads) {
  RestoreFixture f;
  EXPECT_EQ(metadata(f.profile, "vexloDesktopSignedOut"), std::nullopt);
  EXPECT_EQ(sign_out(f.profile), (Json{{"signedOut", true}}));
  EXPECT_EQ(metadata(f.profile, "vexloDesktopSignedOut"), Json(true));
  EXPECT_EQ(f.run(), (Json{{"valid", false}, {"signedOut", true}}));
  // The credentials stay.
  f.vault.clear_cache();
  // With the cache cleared the value has to come from the store, which proves sign-out removed
  // nothing there.
  EXPECT_EQ(f.vault.read(f.member_ref), Json(std::string(MEMBER)));
}

TEST(NativeSignOut, SymbolicLinkDatabaseIsAnInvalidProfile) {
  TempDir dir;
  TempDir elsewhere;
  // The link leads to a sound database, so the refusals below are about the link and not about a
  // file that fails to open.
  write_meta(elsewhere.path(), "vexloMemberCredentialRef", "\"member-x\"");
  fs::create_symlink(elsewhere.path() / "vexlo_node.db", dir.path() / "vexlo_node.db");
  // Other exception types are not caught and fail the test, so a refusal has to arrive as
  // CredentialUnavailable.
  const auto reason_of = [](auto&& call) -> std::string {
    try {
      call();
    } catch (const foundation::CredentialUnavailable& e) {
      return e.reason();
    }
    return "(none)";
  };
  EXPECT_EQ(reason_of([&] { metadata(dir.path(), "vexloMemberCredentialRef"); }), "invalid-profile");
  EXPECT_EQ(reason_of([&] { sign_out(dir.path()); }), "invalid-profile");
  EXPECT_EQ(reason_of([&] { restore("http://127.0.0.1:8123", dir.path()); }), "invalid-profile");
  // Had sign_out followed the link, the flag would now stand in the other profile.
  EXPECT_EQ(metadata(elsewhere.path(), "vexloDesktopSignedOut"), std::nullopt);  // untouched
}

}  // namespace
}  // namespace vexlo::desktop
