/*
 * Builds made-up installations in a temp folder and checks which client is found, how it is
 * labelled and whether it may be launched. The fixture's places steer the search: a test writes
 * files, asks for a provider's row, and may pass that row on to provider_state with recorded
 * evidence. The later tests cover the checks on file contents, namely pinned digests, the size
 * bound on digest comparison, and the bundle manifest. Files must be written before the call that
 * looks at them, since the tests read results straight from disk.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "../../temp_folder.h"
#include "agent/providers/discovery.h"
#include "agent/tools/catalogue.h"
#include "common/sha256.h"

namespace fs = std::filesystem;
using vexlo::Json;
using namespace vexlo::agent;

namespace {

// Relative, so it can be joined to whatever folder holds the wrapper's bin folder: the tests place
// it beside bin, both in a package and in a node version folder.
constexpr const char* LINUX_NATIVE = "node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex";

// Creates missing parent folders and replaces an existing file. The stream is a temporary that
// closes at the end of its statement, so the text is on disk before the permissions are set.
void write_file(const fs::path& path, const std::string& text, bool executable = true) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, executable ? fs::perms(0755) : fs::perms(0644));
}

// A home of its own in a temp folder, with nothing installed at first.
struct AgentDiscovery : ::testing::Test {
  vexlo::testing::TempFolder folder;
  fs::path root;
  fs::path home;
  DiscoveryPlaces places;

  // Home and the application folders point into the temp folder, so a client installed on the
  // machine running the tests at those places cannot alter a result.
  void SetUp() override {
    root = folder.path();
    home = root / "home";
    fs::create_directories(home);
    places.home = home;
    places.path = "";
    places.application_dirs = std::vector<fs::path>{root / "Applications"};
  }

  // Runs discovery again on each call, so files written since the previous call are taken into
  // account. An id without a row gives null.
  Json row(const char* id) {
    for (const Json& r : discover(places))
      if (r["id"] == id) return r;
    return Json();
  }
};

}  // namespace

// A copy inside the desktop app counts as installed but cannot be launched, and provider_state
// passes on the row's reason unchanged.
TEST_F(AgentDiscovery, OnlyTheDesktopAppIsNotLaunchable) {
  write_file(root / "Applications/Codex.app/Contents/Resources/codex", "app");
  const Json codex = row("codex");
  EXPECT_EQ(codex["installed"], true);
  EXPECT_EQ(codex["source"], "app");
  EXPECT_EQ(codex["launchSupported"], false);
  EXPECT_EQ(codex["reason"], SETUP_MESSAGE);
  EXPECT_EQ(provider_state(codex, Json::object())["reason"], SETUP_MESSAGE);
  const Json claude = row("claude");
  EXPECT_EQ(claude["installed"], false);
  // A provider that was not found has no launchSupported key at all, so a reader must test for the
  // key before relying on a value.
  EXPECT_FALSE(claude.contains("launchSupported"));
  EXPECT_EQ(provider_state(claude, Json::object())["installation"], "not_found");
}

TEST_F(AgentDiscovery, AWrapperWithoutItsNativeExecutableIsFoundButNotChosen) {
  write_file(root / "bin/codex", "wrapper");
  // Splits at the colons into "relative/bin", an empty entry, the temp bin folder and another
  // empty entry. Only the absolute folder is kept, so neither relative nor empty entries are
  // searched.
  places.path = "relative/bin::" + (root / "bin").string() + ":";
  EXPECT_EQ(search_path_folders(*places.path), std::vector<fs::path>{root / "bin"});
  const auto [wrapper, native] = codex_paths(places);
  // With no complete pair on disk, codex_paths still answers with a default location under home,
  // although neither file exists there. The row reports the wrapper that was really found on the
  // search path instead.
  EXPECT_EQ(wrapper, home / ".nvm/versions/node/v20.19.0/bin/codex");
  EXPECT_EQ(native, home / ".nvm/versions/node/v20.19.0/lib/node_modules/@openai/codex" / LINUX_NATIVE);
  const Json codex = row("codex");
  EXPECT_EQ(codex["source"], "PATH");
  EXPECT_EQ(codex["executable"], (root / "bin/codex").string());
  EXPECT_EQ(codex["launchSupported"], false);
}

// The wrapper keeps the path of its link, while the native executable is looked up from the link's
// target: bin/codex.js leads to the package folder above bin. The expected path is canonical
// because the temp folder may itself lie behind a link.
TEST_F(AgentDiscovery, ALinkedWrapperGivesTheNativeInsideItsPackage) {
  const fs::path package = root / "npm/lib/node_modules/@openai/codex";
  write_file(package / "bin/codex.js", "wrapper");
  write_file(package / LINUX_NATIVE, "native");
  fs::create_directories(home / ".local/bin");
  fs::create_symlink(package / "bin/codex.js", home / ".local/bin/codex");
  const auto [wrapper, native] = codex_paths(places);
  EXPECT_EQ(wrapper, home / ".local/bin/codex");
  EXPECT_EQ(native, fs::canonical(package) / LINUX_NATIVE);
  const Json codex = row("codex");
  EXPECT_EQ(codex["source"], "per-user install");
  EXPECT_EQ(codex["launchSupported"], true);
  EXPECT_EQ(codex["reason"], "Client discovery does not establish a Vexlo connection.");
}

// Both versions are complete, so order alone decides. Compared as text, "v9.0.0" comes ahead of
// "v22.1.0" because '9' is greater than '2'.
TEST_F(AgentDiscovery, NodeVersionFoldersAreTriedInTextDescendingOrder) {
  for (const char* version : {"v22.1.0", "v9.0.0"}) {
    const fs::path folder = home / ".nvm/versions/node" / version;
    write_file(folder / "bin/codex", version);
    write_file(folder / LINUX_NATIVE, version);
  }
  EXPECT_EQ(codex_paths(places).first, home / ".nvm/versions/node/v9.0.0/bin/codex");
}

TEST_F(AgentDiscovery, ClaudeAppFoldersAreNewestFirstByNumber) {
  const fs::path apps = home / "Library/Application Support/Claude/claude-code";
  // Text order would put "9.9" before "10.0"; by number 10 beats 9. The "beta" folder has no
  // number to compare and must not win either.
  for (const char* version : {"9.9", "10.0", "beta"}) write_file(apps / version / "claude.app/Contents/MacOS/claude", version);
  EXPECT_EQ(row("claude")["executable"], (apps / "10.0/claude.app/Contents/MacOS/claude").string());
  // The pinned version folder is the per-user install and comes before the app folders.
  write_file(apps / "2.1.309/x/claude.app/Contents/MacOS/claude", "pinned");
  // The name is a leading part of "2.1.309", so a loose match on the version would confuse the
  // two. Folder 10.0 is still there and higher than both, which shows that the pinned version wins
  // by its place in the search, not by its number.
  write_file(apps / "2.1.30/claude.app/Contents/MacOS/claude", "older");
  const Json claude = row("claude");
  EXPECT_EQ(claude["executable"], (apps / "2.1.309/x/claude.app/Contents/MacOS/claude").string());
  EXPECT_EQ(claude["source"], "per-user install");
  // The native file under .local/share is preferred to the pinned app folder, which still exists
  // at this point.
  write_file(home / ".local/share/claude/versions/2.1.309", "native");
  EXPECT_EQ(claude_path(places), home / ".local/share/claude/versions/2.1.309");
}

// HOME belongs to the whole process, so it is put back before the expectations run. The assertion
// on the account comes before HOME is removed, so its early return leaves the environment as it
// was.
TEST(AgentDiscoveryHome, WithoutHomeTheAccountsHomeIsSearched) {
  const passwd* user = ::getpwuid(::getuid());
  ASSERT_NE(user, nullptr);
  // Resolves links in the account's home so the prefix comparison below sees the same spelling,
  // and does not require the folder to exist.
  const fs::path account = fs::weakly_canonical(user->pw_dir);
  std::optional<std::string> saved;
  // Copied into a string because the pointer from getenv may no longer be valid once the
  // environment changes.
  if (const char* home = std::getenv("HOME")) saved = home;
  ::unsetenv("HOME");
  DiscoveryPlaces places;
  places.path = "";  // only the home's candidates
  const fs::path claude = claude_path(places);
  const fs::path codex = codex_paths(places).first;
  if (saved) ::setenv("HOME", saved->c_str(), 1);
  // Searching backwards from position 0 can match only at the start. The added slash keeps a
  // sibling such as /home/anna from passing for /home/ann.
  EXPECT_EQ(claude.string().rfind(account.string() + "/", 0), 0U) << claude;
  EXPECT_EQ(codex.string().rfind(account.string() + "/", 0), 0U) << codex;
}

TEST_F(AgentDiscovery, StateIsMatchedOnlyAgainstTheSameFilesAndDigests) {
  const fs::path package = home / ".nvm/versions/node/v20.19.0";
  write_file(package / "bin/codex", "wrapper");
  write_file(package / LINUX_NATIVE, "native");
  const Json codex = row("codex");
  ASSERT_EQ(codex["launchSupported"], true);
  // Evidence is keyed by provider id and records path and digest for both wrapper and native
  // executable; here all four agree with the files on disk.
  Json evidence{{"codex",
                 {{"executable", (package / "bin/codex").string()},
                  {"nativeExecutable", (package / LINUX_NATIVE).string()},
                  {"sha256", vexlo::sha256_hex("wrapper")},
                  {"nativeSha256", vexlo::sha256_hex("native")},
                  {"version", CODEX_VERSION},
                  {"schemaVerified", true},
                  {"auth", true},
                  {"checkedDate", "2026-12-01"}}}};
  Json state = provider_state(codex, evidence);
  EXPECT_EQ(state["protocolStatus"], "schema_verified");
  EXPECT_EQ(state["version"], CODEX_VERSION);
  EXPECT_EQ(state["authLabel"], "ChatGPT login verified earlier · 2026-12-01");
  EXPECT_EQ(state["verificationStale"], false);
  EXPECT_EQ(state["reason"], "Codex is installed. Vexlo connection awaits a corrected startup check.");

  // Only the recorded wrapper path changes while both digests still match. That is enough to make
  // the evidence stale, and version and login state are then withheld rather than shown as old
  // values.
  evidence["codex"]["executable"] = (root / "other/codex").string();
  state = provider_state(codex, evidence);
  EXPECT_EQ(state["verificationStale"], true);
  EXPECT_EQ(state["version"], nullptr);
  EXPECT_EQ(state["authStatus"], "not_checked");

  // There is no evidence entry for this provider, which counts as not verified, not as stale.
  const Json claude = provider_state(row("claude"), evidence);
  EXPECT_EQ(claude["verificationStale"], false);
  EXPECT_EQ(claude["protocolStatus"], "not_verified");
  EXPECT_EQ(claude["reason"], "No executable was found in the supported locations.");
}

TEST_F(AgentDiscovery, PinsRefuseOtherVersionsMissingFilesAndChangedFiles) {
  write_file(root / "wrapper", "wrapper");
  write_file(root / "native", "native");
  const Pins pins{vexlo::sha256_hex("wrapper"), vexlo::sha256_hex("native"), std::string(64, '0')};
  // Joins message and code with a bar, so a text ending in "|" means the error had no code.
  // Exceptions of other types are not caught and fail the test.
  const auto refusal = [&](const fs::path& w, const fs::path& n, const std::string& version, const Pins& p) {
    try {
      inspect_pin(w, n, version, p);
    } catch (const ActionError& e) {
      return std::string(e.what()) + "|" + e.code().value_or("");
    }
    return std::string("qualified");
  };
  EXPECT_EQ(refusal(root / "wrapper", root / "native", CODEX_VERSION, pins), "qualified");
  EXPECT_EQ(refusal(root / "wrapper", root / "native", "0.153.5", pins),
            "Installed Codex version has not been qualified|");
  EXPECT_EQ(refusal(root / "wrapper", root / "missing", CODEX_VERSION, pins),
            std::string(SETUP_MESSAGE) + "|provider_setup_required");
  // A folder in place of the native executable is refused in the same way as a missing file.
  EXPECT_EQ(refusal(root / "wrapper", root, CODEX_VERSION, pins), std::string(SETUP_MESSAGE) + "|provider_setup_required");
  Pins other = pins;
  other.native_sha256 = std::string(64, 'a');
  EXPECT_EQ(refusal(root / "wrapper", root / "native", CODEX_VERSION, other),
            "Installed Codex changed since offline schema qualification|");

  // A SHA-256 digest in hex has 64 characters, so "abc" cannot be one; reading such a file throws
  // instead of returning unusable pins.
  write_file(root / "pins.json", R"({"codexWrapperSha256": "abc", "codexNativeSha256": "", "claudeSha256": ""})");
  EXPECT_THROW(read_pins(root / "pins.json"), vexlo::InvalidInputError);
  const std::string zeros(64, '0');
  write_file(root / "pins.json",
             R"({"codexWrapperSha256": ")" + zeros + R"(", "codexNativeSha256": ")" + zeros + R"(", "claudeSha256": ")" +
                 zeros + R"("})");
  EXPECT_EQ(read_pins(root / "pins.json").claude_sha256, zeros);
}

TEST_F(AgentDiscovery, SameBinaryRefusesAFileOverItsBoundWhateverItsDigest) {
  const fs::path sparse = root / "sparse";
  {
    // Opening and closing the stream creates an empty file, which has to exist before it can be
    // resized. Growing it by resize avoids writing the contents out.
    std::ofstream out(sparse, std::ios::binary);
  }
  fs::resize_file(sparse, SAME_BINARY_LIMIT + 1);
  // The digest is the file's own, yet the file is one byte too large.
  EXPECT_FALSE(same_binary(sparse, file_digest(sparse)));
  write_file(root / "small", "small");
  EXPECT_TRUE(same_binary(root / "small", vexlo::sha256_hex("small")));
  EXPECT_FALSE(same_binary(root / "small", vexlo::sha256_hex("other")));
  // A folder and an absent path must both answer false, not throw.
  EXPECT_FALSE(same_binary(root, vexlo::sha256_hex("")));
  EXPECT_FALSE(same_binary(root / "absent", vexlo::sha256_hex("")));
}

namespace {

// Without a given file table, the manifest is computed from the members, so it agrees with them at
// first. Tests then alter the folder afterwards, which leaves the manifest describing the earlier
// contents.
void write_bundle(const fs::path& folder, const std::map<std::string, std::string>& members, Json files = Json()) {
  fs::create_directories(folder);
  if (files.is_null()) {
    files = Json::object();
    for (const auto& [name, text] : members)
      files[name] = Json{{"bytes", text.size()}, {"sha256", vexlo::sha256_hex(text)}};
  }
  for (const auto& [name, text] : members) write_file(folder / name, text, false);
  std::ofstream(folder / "manifest.json") << vexlo::write_json(Json{{"kind", BUNDLE_KIND}, {"files", files}, {"tools", 31}});
}

const std::map<std::string, std::string> MEMBERS = {
    {BUNDLE_TOOLS, "[]"}, {BUNDLE_CLIENT, "// client"}, {BUNDLE_HELPER, "helper"}};

}  // namespace

// Each faulty bundle has a folder of its own and differs from the good one in a single respect, so
// the reason returned can be tied to that difference.
TEST_F(AgentDiscovery, BundleCheckAdmitsExactlyTheThreeRecordedMembers) {
  EXPECT_EQ(bundle_check(root / "none")["reason"], "Build the isolated review bundle first");
  write_bundle(root / "good", MEMBERS);
  const Json good = bundle_check(root / "good");
  EXPECT_EQ(good["valid"], true);
  EXPECT_EQ(good["toolCount"], 31);
  EXPECT_EQ(good["helper"], (fs::canonical(root / "good") / BUNDLE_HELPER).string());

  auto fourth = MEMBERS;
  // The extra member is recorded with its correct size and digest, so the refusal comes from the
  // set of names and not from a mismatch.
  fourth["extra.txt"] = "x";
  write_bundle(root / "fourth", fourth);
  EXPECT_EQ(bundle_check(root / "fourth")["reason"], "Unexpected bundle manifest");

  auto two = MEMBERS;
  two.erase(BUNDLE_CLIENT);
  write_bundle(root / "two", two);
  EXPECT_EQ(bundle_check(root / "two")["reason"], "Unexpected bundle manifest");

  write_bundle(root / "missing", MEMBERS);
  // The manifest still lists all three names, so this gives the missing-member reason, unlike the
  // bundle above whose manifest names only two.
  fs::remove(root / "missing" / BUNDLE_HELPER);
  EXPECT_EQ(bundle_check(root / "missing")["reason"], std::string("Missing bundle member: ") + BUNDLE_HELPER);

  write_bundle(root / "size", MEMBERS);
  // Three bytes where the manifest recorded two for "[]". A size difference is reported with the
  // same reason as a digest difference.
  write_file(root / "size" / BUNDLE_TOOLS, "[ ]", false);
  EXPECT_EQ(bundle_check(root / "size")["reason"], std::string("Bundle hash mismatch: ") + BUNDLE_TOOLS);

  write_bundle(root / "digest", MEMBERS);
  write_file(root / "digest" / BUNDLE_TOOLS, "{}", false);  // same size, other bytes
  EXPECT_EQ(bundle_check(root / "digest")["reason"], std::string("Bundle hash mismatch: ") + BUNDLE_TOOLS);

  write_bundle(root / "linked", MEMBERS);
  fs::remove(root / "linked" / BUNDLE_CLIENT);
  // The link leads to identical contents, so size and digest would agree; being a link is the only
  // ground for refusal.
  fs::create_symlink(root / "good" / BUNDLE_CLIENT, root / "linked" / BUNDLE_CLIENT);
  EXPECT_EQ(bundle_check(root / "linked")["reason"], "Bundle members must be ordinary files");
}

TEST(AgentBundle, TheBuiltBundlePassesItsCheckWithTheToolListing) {
  const Json check = bundle_check(VEXLO_AGENT_BUNDLE_DIR);
  // Stops here on failure, printing the whole result with its reason, since the comparisons below
  // mean little for an invalid bundle.
  ASSERT_EQ(check["valid"], true) << check.dump();
  EXPECT_EQ(check["toolCount"], TOOL_COUNT);
  std::ifstream in(fs::path(VEXLO_AGENT_BUNDLE_DIR) / BUNDLE_TOOLS);
  std::stringstream text;
  text << in.rdbuf();
  // Compares parsed values, so spacing in the bundled file does not matter, but a tool changed in
  // the code without rebuilding the bundle makes this fail.
  EXPECT_EQ(vexlo::parse_json(text.str()), tools_list());
}
