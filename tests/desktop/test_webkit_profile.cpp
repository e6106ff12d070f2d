// The data root's web-view identity: created once for a fresh root, read back
// byte for byte, refused (with every file left as it was) when unmarked,
// moved, damaged or a link; and the store check before and after the view.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/webkit_profile.h"
#include "desktop_test_support.h"

namespace vexlo::desktop {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Turns the outcome of a call into text that can be compared: the message of the exception, or
// "(no error)" when the call returns. A check against a refusal message therefore also fails when
// nothing was refused. An exception not derived from std::exception is not caught here and fails
// the test on its own.
template <class F>
std::string error_of(F&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// The root as the supervisor leaves it before the profile check.
fs::path supervisor_root(const TempDir& dir) {
  // The root sits one level below the temporary folder, so tests can rename it or put link targets
  // beside it without adding anything to the root itself.
  const fs::path root = dir.path() / "root";
  for (const char* folder : {"data", "results", "state"}) fs::create_directories(root / folder);
  // The empty folders and this empty file must not count as signs of earlier use: a root in this
  // state still has to get a new identity.
  write_text(root / "desktop.lock", "");
  return root;
}

// Looks at direct children and at their names alone, so a folder with this ending is listed too.
// The order is whatever the file system gives, which is enough for callers that check for none or
// for a single name.
std::vector<std::string> pending_files(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".pending")) out.push_back(name);
  }
  return out;
}

TEST(ProfileIdentifier, OnlyTheCanonicalVersion4Text) {
  const std::string good = "3f2c6a1e-9b7d-4c5e-8f10-2a3b4c5d6e7f";
  EXPECT_EQ(profile_identifier(good), good);
  // The values are JSON because the function takes whatever a parsed file holds: a number or null
  // has to end in the same refusal as bad text, not in a type error from the JSON library. In
  // canonical version 4 text the third group starts with 4 and the fourth with 8, 9, a or b, which
  // is why "1c5e" and "cf10" are refused.
  const std::vector<Json> bad = {
      Json(42),
      Json(nullptr),
      "3F2C6A1E-9B7D-4C5E-8F10-2A3B4C5D6E7F",    // upper case
      "{3f2c6a1e-9b7d-4c5e-8f10-2a3b4c5d6e7f}",  // braces
      "urn:uuid:3f2c6a1e-9b7d-4c5e-8f10-2a3b4c5d6e7f",
      "3f2c6a1e9b7d4c5e8f102a3b4c5d6e7f",         // no hyphens
      "00000000-0000-0000-0000-000000000000",
      "3f2c6a1e-9b7d-1c5e-8f10-2a3b4c5d6e7f",     // version 1
      "3f2c6a1e-9b7d-4c5e-cf10-2a3b4c5d6e7f",     // another variant
      "3f2c6a1e-9b7d-4c5e-8f10-2a3b4c5d6e7g",
  };
  for (const Json& value : bad) {
    EXPECT_EQ(error_of([&] { profile_identifier(value); }), INVALID_IDENTIFIER_MESSAGE) << value.dump();
  }
}

TEST(Profile, FreshRootGetsAnIdentityReadBackUnchanged) {
  TempDir dir;
  const fs::path root = supervisor_root(dir);
  const ProfileRecord first = load_or_create_profile(root);
  // The recorded path is the canonical one, so a temporary folder that is itself reached through a
  // link still compares equal.
  EXPECT_EQ(first.profile_path, fs::canonical(root).string());
  EXPECT_EQ(profile_identifier(first.data_store_identifier), first.data_store_identifier);
  const fs::path marker = root / PROFILE_MARKER;
  const std::string text = read_text(marker);
  // The comparison is on bytes: key order, the space after each colon and comma, and the final
  // newline are all part of the format.
  EXPECT_EQ(text, "{\"dataStoreIdentifier\": \"" + first.data_store_identifier + "\", \"profilePath\": \"" +
                      first.profile_path + "\", \"schema\": 1}\n");
  // The mask keeps the nine read, write and execute bits, so this asks for exactly 0600.
  EXPECT_EQ(fs::status(marker).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const auto written = fs::last_write_time(marker);
  // The inode is remembered besides the text and the time, because replacing the file by renaming
  // a new one over it could leave both of those equal but would bring a different inode.
  const ino_t inode = [&] {
    struct stat info {};
    ::stat(marker.c_str(), &info);
    return info.st_ino;
  }();

  const ProfileRecord second = load_or_create_profile(root);
  EXPECT_EQ(second, first);
  EXPECT_EQ(read_text(marker), text);
  EXPECT_EQ(fs::last_write_time(marker), written);
  struct stat info {};
  ::stat(marker.c_str(), &info);
  EXPECT_EQ(info.st_ino, inode) << "the identity file was rewritten";
  EXPECT_TRUE(pending_files(root).empty());
}

TEST(Profile, MissingRootIsCreatedOwnerOnly) {
  TempDir dir;
  // Neither "a" nor "b" exists yet, so the call has to create the parent as well; the mode is
  // checked on the last folder.
  const fs::path root = dir.path() / "a" / "b";
  load_or_create_profile(root);
  EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::is_regular_file(root / PROFILE_MARKER));
}

// Roots with something of an earlier start in them, and what it is.
std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> unmarked_roots() {
  // Each function takes a root from supervisor_root and makes one change that stops it from
  // counting as fresh. The last one uses a name of the same shape as a real leftover, so the kind
  // of the entry has to decide, not its name.
  return {
      {"a file in data", [](const fs::path& r) { write_text(r / "data" / "candles.parquet", "x"); }},
      {"an earlier log", [](const fs::path& r) { write_text(r / "desktop.log", "x"); }},
      {"an earlier runtime record", [](const fs::path& r) { write_text(r / "desktop-runtime.json", "{}"); }},
      {"a linked folder", [](const fs::path& r) {
         // This removal works because supervisor_root left the folder empty. The link then leads
         // to the equally empty data folder, so nothing but the link itself marks the root as
         // used.
         fs::remove(r / "results");
         fs::create_directory_symlink(r / "data", r / "results");
       }},
      {"a file named like a folder", [](const fs::path& r) {
         fs::remove(r / "state");
         write_text(r / "state", "");
       }},
      {"a pending-like name that is a folder",
       [](const fs::path& r) { fs::create_directory(r / ".webkit-profile-0123456789abcdef0123456789abcdef.pending"); }},
  };
}

// Every entry below `root` with its kind and, for a file, its text.
std::vector<std::string> listing(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // The status is that of the entry itself, not of what a link leads to. A link is thus listed
    // as a link, and replacing it with its target would show up as a change.
    const fs::file_status status = entry.symlink_status();
    // The number of the file type is only ever compared with another listing from the same run, so
    // its value does not matter.
    std::string line = entry.path().lexically_relative(root).string() + " " +
                       std::to_string(static_cast<int>(status.type()));
    if (status.type() == fs::file_type::regular) line += " " + read_text(entry.path());
    out.push_back(line);
  }
  // Directory order is unspecified; without sorting, two listings of an unchanged root could
  // differ.
  std::sort(out.begin(), out.end());
  return out;
}

// The leftover of a killed identity write, as it looks to a start.
constexpr std::string_view LEFTOVER_PENDING = ".webkit-profile-fedcba9876543210fedcba9876543210.pending";
// Cut off in the middle of a key, so it cannot be parsed as an identity.
constexpr std::string_view LEFTOVER_TEXT = "{\"partial";

// A start without a window gives a fresh root the identity that a window
// start reads back; it leaves every other root exactly as it was (no lock
// file either, and the leftover of an identity write stays: only a fresh
// root's is removed), and a window start still refuses an unmarked one.
TEST(Profile, AStartWithoutAWindowMarksOnlyAFreshRoot) {
  TempDir dir;
  const fs::path root = supervisor_root(dir);
  const std::optional<ProfileRecord> made = create_profile_if_fresh(root);
  // An assertion that stops the test, since the lines below dereference the result.
  ASSERT_TRUE(made);
  EXPECT_EQ(made->profile_path, fs::canonical(root).string());
  EXPECT_EQ(read_text(root / PROFILE_MARKER), profile_text(*made));
  EXPECT_EQ(fs::status(root / PROFILE_MARKER).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(load_or_create_profile(root), *made);
  EXPECT_TRUE(pending_files(root).empty());
  // Marked already, even moved or damaged: nothing is read or written.
  const fs::path moved = dir.path() / "moved";
  // The marker still names the old folder, so a window start would refuse this root as moved. The
  // start without a window just returns nothing.
  fs::rename(root, moved);
  // The list is built once, before the first round: its first text is the intact marker that names
  // the old path, its second the damaged one.
  for (const std::string& text : {read_text(moved / PROFILE_MARKER), std::string("{not json")}) {
    write_text(moved / PROFILE_MARKER, text);
    write_text(moved / LEFTOVER_PENDING, std::string(LEFTOVER_TEXT));
    // Taken after both writes, so any difference below comes from the call alone.
    const auto before = listing(moved);
    EXPECT_FALSE(create_profile_if_fresh(moved));
    EXPECT_EQ(listing(moved), before);
  }

  for (const auto& [label, damage] : unmarked_roots()) {
    TempDir other;
    const fs::path unmarked = supervisor_root(other);
    damage(unmarked);
    write_text(unmarked / LEFTOVER_PENDING, std::string(LEFTOVER_TEXT));
    const auto before = listing(unmarked);
    EXPECT_FALSE(create_profile_if_fresh(unmarked)) << label;
    EXPECT_EQ(listing(unmarked), before) << label;
    // This comes after the listing is compared, so that nothing a window start does can be
    // mistaken for a change made by create_profile_if_fresh.
    EXPECT_EQ(error_of([&] { load_or_create_profile(unmarked); }), PROFILE_UNMARKED_MESSAGE) << label;
  }
}

// A window start refuses them too, and keeps a leftover identity write in
// them: only a fresh root's is removed.
TEST(Profile, UnmarkedRootsAreRefusedUntouched) {
  for (const auto& [label, damage] : unmarked_roots()) {
    TempDir dir;
    const fs::path root = supervisor_root(dir);
    damage(root);
    write_text(root / LEFTOVER_PENDING, std::string(LEFTOVER_TEXT));
    // With the lock file already there when the listing is taken, a start that creates or opens it
    // for locking does not show up as a change.
    write_text(root / PROFILE_LOCK, "");
    const auto before = listing(root);
    EXPECT_EQ(error_of([&] { load_or_create_profile(root); }), PROFILE_UNMARKED_MESSAGE) << label;
    EXPECT_EQ(listing(root), before) << label;
  }
}

TEST(Profile, RenamedRootIsCopiedOrMoved) {
  TempDir dir;
  const fs::path root = supervisor_root(dir);
  load_or_create_profile(root);
  const std::string text = read_text(root / PROFILE_MARKER);
  const fs::path moved = dir.path() / "moved";
  fs::rename(root, moved);
  // The marker says "root" while the folder is now "moved". The mismatch is refused, and the check
  // below shows that the path is not quietly updated to the new place.
  EXPECT_EQ(error_of([&] { load_or_create_profile(moved); }), PROFILE_MOVED_MESSAGE);
  EXPECT_EQ(read_text(moved / PROFILE_MARKER), text);
}

TEST(Profile, DamagedIdentityFilesAreRefusedUnchanged) {
  TempDir dir;
  const fs::path root = supervisor_root(dir);
  const ProfileRecord record = load_or_create_profile(root);
  const std::string id = record.data_store_identifier;
  const std::string path = record.profile_path;
  // Adds the same braces and final newline as a real marker, so a case differs from a good file
  // only in its body.
  const auto doc = [&](const std::string& body) { return "{" + body + "}\n"; };
  const std::string base = "\"dataStoreIdentifier\": \"" + id + "\", \"profilePath\": \"" + path + "\"";
  std::string upper = id;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The schema has to be the integer 1: 1.0 and true are refused although a loose comparison might
  // accept them, and so is a key given twice. The padded case is 4097 bytes long; trailing spaces
  // are legal JSON, so its size is the one thing wrong with it. A bad identifier in an otherwise
  // good file gets the identifier's own message.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {doc(base + ", \"schema\": 1, \"extra\": true"), std::string(PROFILE_INVALID_MESSAGE)},
      {doc(base + ", \"schema\": 2"), std::string(PROFILE_INVALID_MESSAGE)},
      {doc(base + ", \"schema\": 1.0"), std::string(PROFILE_INVALID_MESSAGE)},
      {doc(base + ", \"schema\": true"), std::string(PROFILE_INVALID_MESSAGE)},
      {doc(base), std::string(PROFILE_INVALID_MESSAGE)},
      {doc(base + ", \"schema\": 1, \"schema\": 1"), std::string(PROFILE_INVALID_MESSAGE)},
      {doc(base + ", \"schema\": 1") + std::string(4097 - doc(base + ", \"schema\": 1").size(), ' '),
       std::string(PROFILE_INVALID_MESSAGE)},
      {"[1, 2, 3]\n", std::string(PROFILE_INVALID_MESSAGE)},
      {"{not json", std::string(PROFILE_INVALID_MESSAGE)},
      {doc("\"dataStoreIdentifier\": \"" + upper + "\", \"profilePath\": \"" + path + "\", \"schema\": 1"),
       std::string(INVALID_IDENTIFIER_MESSAGE)},
      {doc("\"dataStoreIdentifier\": 7, \"profilePath\": \"" + path + "\", \"schema\": 1"),
       std::string(INVALID_IDENTIFIER_MESSAGE)},
  };
  for (const auto& [text, message] : cases) {
    write_text(root / PROFILE_MARKER, text);
    EXPECT_EQ(error_of([&] { load_or_create_profile(root); }), message) << text.substr(0, 120);
    EXPECT_EQ(read_text(root / PROFILE_MARKER), text);
  }
  // Something other than a regular file in its place.
  fs::remove(root / PROFILE_MARKER);
  // A plain read-only open of a FIFO waits for a writer, so a loader that opened it that way would
  // hang here instead of failing.
  ASSERT_EQ(::mkfifo((root / PROFILE_MARKER).c_str(), 0600), 0);
  EXPECT_EQ(error_of([&] { load_or_create_profile(root); }), PROFILE_INVALID_MESSAGE);
  fs::remove(root / PROFILE_MARKER);
  fs::create_directory(root / PROFILE_MARKER);
  EXPECT_EQ(error_of([&] { load_or_create_profile(root); }), PROFILE_INVALID_MESSAGE);
  fs::remove(root / PROFILE_MARKER);
  // Exactly 4096 bytes is still read.
  const std::string exact = doc(base + ", \"schema\": 1");
  // The spaces go in before the final newline. With a 200-byte document that makes 199 + 3896 + 1
  // = 4096 bytes, and the record read back must still be equal.
  write_text(root / PROFILE_MARKER, exact.substr(0, exact.size() - 1) + std::string(4096 - exact.size(), ' ') + "\n");
  EXPECT_EQ(load_or_create_profile(root), record);
}

TEST(Profile, LinksAreRefusedBeforeTheLock) {
  TempDir dir;
  const fs::path root = supervisor_root(dir);
  const ProfileRecord record = load_or_create_profile(root);
  const fs::path real_marker = dir.path() / "elsewhere.json";
  fs::rename(root / PROFILE_MARKER, real_marker);
  // The link leads to a complete, valid marker. Following it would succeed, so the refusal can
  // only be due to the link.
  fs::create_symlink(real_marker, root / PROFILE_MARKER);
  // Holding the lock shows the refusal comes first: no wait, and not a lock failure.
  const int held = ::open((root / PROFILE_LOCK).c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  EXPECT_EQ(error_of([&] { load_or_create_profile(root); }), PROFILE_LINK_MESSAGE);
  ::close(held);

  TempDir other;
  const fs::path root2 = supervisor_root(other);
  fs::remove(root2 / "desktop.lock");
  // The link dangles on purpose: opening it with O_CREAT would create target.lock outside the
  // root, which the last check rules out.
  fs::create_symlink(other.path() / "target.lock", root2 / PROFILE_LOCK);
  EXPECT_EQ(error_of([&] { load_or_create_profile(root2); }), PROFILE_LINK_MESSAGE);
  EXPECT_FALSE(fs::exists(other.path() / "target.lock"));
}

TEST(Profile, LockHeldElsewhereIsAStartFailureNotARefusal) {
  TempDir dir;
  const fs::path root = supervisor_root(dir);
  const int held = ::open((root / PROFILE_LOCK).c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  // flock belongs to the open file description, not to the process, so this descriptor blocks a
  // second open of the same file even within one test process.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  ProfileOptions options;
  // Keeps the wait for the held lock short.
  options.lock_seconds = 0.3;
  bool refusal = false;
  bool failure = false;
  // The refusal type is caught first, so it is still told apart if it happens to be a kind of
  // RuntimeFailure.
  try {
    load_or_create_profile(root, options);
  } catch (const WebKitProfileError&) {
    refusal = true;
  } catch (const RuntimeFailure&) {
    failure = true;
  }
  EXPECT_FALSE(refusal);
  EXPECT_TRUE(failure);
  EXPECT_FALSE(fs::exists(root / PROFILE_MARKER));
  ::close(held);
  // Closing the descriptor dropped the lock, so the same root and the same short limit now
  // succeed.
  EXPECT_NO_THROW(load_or_create_profile(root, options));
}

TEST(Profile, FailedWriteLeavesNoPendingFileAndALeftoverIsRemovedNextStart) {
  TempDir dir;
  const fs::path root = supervisor_root(dir);
  ProfileOptions failing;
  std::vector<std::string> seen_pending;
  // The hook runs when the pending file exists but the marker does not yet. The names are
  // collected inside it because the file is gone again by the time the error reaches the caller.
  failing.before_publish = [&] {
    seen_pending = pending_files(root);
    throw RuntimeFailure("disk full");
  };
  EXPECT_EQ(error_of([&] { load_or_create_profile(root, failing); }), "disk full");
  ASSERT_EQ(seen_pending.size(), 1u);
  // The fixed parts have 24 characters and the random part 32, so the name is 56 long.
  EXPECT_EQ(seen_pending[0].size(), std::string(".webkit-profile-.pending").size() + 32);
  EXPECT_TRUE(pending_files(root).empty());
  EXPECT_FALSE(fs::exists(root / PROFILE_MARKER));

  // A killed write leaves its pending file; the next start clears it.
  write_text(root / ".webkit-profile-0123456789abcdef0123456789abcdef.pending", "{\"partial");
  // The leftover does not stop the root from counting as fresh, so a new identity is made.
  const ProfileRecord record = load_or_create_profile(root);
  EXPECT_TRUE(pending_files(root).empty());
  EXPECT_EQ(read_text(root / PROFILE_MARKER), profile_text(record));
}

// Gives fixed answers to the two questions that validate_store can ask of a store, so no web view
// is needed.
class FakeStore final : public WebsiteStore {
 public:
  FakeStore(bool persistent, std::optional<std::string> id) : persistent_(persistent), id_(std::move(id)) {}
  bool persistent() const override { return persistent_; }
  std::optional<std::string> identifier() const override { return id_; }

 private:
  bool persistent_;
  std::optional<std::string> id_;
};

TEST(ValidateStore, PersistentWithTheProfilesIdentifierOnly) {
  const std::string id = "3f2c6a1e-9b7d-4c5e-8f10-2a3b4c5d6e7f";
  const FakeStore good(true, id);
  // Addresses are compared because the function hands back the very store it was given.
  EXPECT_EQ(&validate_store(&good, id), &good);
  const FakeStore upper(true, "3F2C6A1E-9B7D-4C5E-8F10-2A3B4C5D6E7F");
  // Letter case is ignored here, unlike in profile_identifier, which refuses the same upper-case
  // text.
  EXPECT_EQ(&validate_store(&upper, id), &upper);
  EXPECT_EQ(error_of([&] { validate_store(nullptr, id); }), STORE_NOT_PERSISTENT_MESSAGE);
  // The identifier matches, so the refusal rests on persistence alone; a null store above gets the
  // same message.
  const FakeStore ephemeral(false, id);
  EXPECT_EQ(error_of([&] { validate_store(&ephemeral, id); }), STORE_NOT_PERSISTENT_MESSAGE);
  const FakeStore other(true, "9f2c6a1e-9b7d-4c5e-8f10-2a3b4c5d6e7f");
  EXPECT_EQ(error_of([&] { validate_store(&other, id); }), STORE_WRONG_MESSAGE);
  // Persistent but without an identifier counts as the wrong store, not as one that is not
  // persistent.
  const FakeStore anonymous(true, std::nullopt);
  EXPECT_EQ(error_of([&] { validate_store(&anonymous, id); }), STORE_WRONG_MESSAGE);
}

TEST(StoreDirectories, KeyedByTheIdentifierOutsideTheDataRoot) {
  testing::ScopedEnv data("XDG_DATA_HOME", "/tmp/xdg-data");
  testing::ScopedEnv cache("XDG_CACHE_HOME", "/tmp/xdg-cache");
  const std::string id = "3f2c6a1e-9b7d-4c5e-8f10-2a3b4c5d6e7f";
  const StoreDirectories dirs = store_directories(id);
  EXPECT_EQ(dirs.data, fs::path("/tmp/xdg-data/vexlo-webkit-profiles") / id);
  EXPECT_EQ(dirs.cache, fs::path("/tmp/xdg-cache/vexlo-webkit-profiles") / id);
  // The identifier becomes a path component, so it is checked first. Joined unchecked, "../escape"
  // would lead to /tmp/xdg-data/escape, outside the profiles folder.
  EXPECT_EQ(error_of([&] { store_directories("../escape"); }), INVALID_IDENTIFIER_MESSAGE);
}

}  // namespace
}  // namespace vexlo::desktop
