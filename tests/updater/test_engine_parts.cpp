// The engine's parts without a window: signatures, the feed, HTTPS, unpacking.
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "feed.h"
#include "net/tls_stub.h"
#include "signing.h"
#include "signing_support.h"
#include "transfer.h"
#include "unpack.h"

namespace vexlo::updater {
namespace {

using market::net::testing::TempDir;
using market::net::testing::TestAuthority;
using market::net::testing::TlsStub;
using market::net::testing::StubReply;
using market::net::testing::StubRequest;
using testing::TarEntry;
using testing::TestKey;
namespace fs = std::filesystem;

// Parameters are taken by value and moved into the reply, so handlers can pass temporaries without
// a further copy.
StubReply reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  StubReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// An empty optional means refused, which differs from the empty string that "" decodes to. Zg==
// and Zh== both start with the eight bits of "f", but g (32) leaves four zero bits over and h (33)
// leaves 0001, so only the first is canonical.
TEST(UpdaterBase64, AcceptsOnlyCanonicalPaddedText) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", std::string()},
      {"Zg==", std::string("f")},
      {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"Zg", std::nullopt},        // no padding
      {"Zh==", std::nullopt},      // stray bits under the padding
      {"Zm9v\n", std::nullopt},    // whitespace
      {"Z=9v", std::nullopt},      // padding inside
      {"Zm-_", std::nullopt},      // URL-safe alphabet
      {"Zg==Zg==", std::nullopt},  // data after padding
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64(c.text), c.bytes) << c.text;
  // The text decodes without error, but three bytes are not a key.
  EXPECT_FALSE(parse_public_key("Zm9v"));
}

// Each failure is a plain false, not an exception, whether the text, the key, the signature's
// encoding or its size is wrong.
TEST(UpdaterSignature, VerifiesMessagesAndFiles) {
  TestKey key, other;
  auto sig = key.sign("payload");
  EXPECT_TRUE(verify_signature(key.public_key(), "payload", sig));
  EXPECT_FALSE(verify_signature(key.public_key(), "payloaD", sig));
  EXPECT_FALSE(verify_signature(other.public_key(), "payload", sig));
  EXPECT_FALSE(verify_signature(key.public_key(), "payload", "not base64"));
  // Proper base64 for only five bytes, so this one gets past the decoding and fails on the
  // signature's size.
  EXPECT_FALSE(verify_signature(key.public_key(), "payload", testing::encode_base64("short")));

  TempDir dir;
  fs::path file = dir.path() / "a.bin";
  std::ofstream(file, std::ios::binary) << std::string(100000, 'x') << "tail";
  auto file_sig = key.sign_file(file);
  EXPECT_TRUE(verify_file_signature(key.public_key(), file, file_sig));
  {
    // Opening for both reading and writing keeps the contents, so one byte at offset 5000 changes
    // and the length stays 100004. The block closes the stream, which puts the change in the file
    // before it is verified again.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(5000);
    f.put('y');
  }
  EXPECT_FALSE(verify_file_signature(key.public_key(), file, file_sig));
  EXPECT_FALSE(verify_file_signature(key.public_key(), dir.path() / "missing", file_sig));
  // A folder can be named but not read as a file, and must give false as the missing file does.
  EXPECT_FALSE(verify_file_signature(key.public_key(), dir.path(), file_sig));
}

// The result is an optional holding 1, 0 or -1, and is empty when either version is malformed.
TEST(UpdaterVersions, CompareNumerically) {
  EXPECT_EQ(compare_versions("10", "9"), 1);
  // Parts are compared as numbers: 2 is less than 10, though as text "2" sorts after "1".
  EXPECT_EQ(compare_versions("1.2", "1.10"), -1);
  // A missing part counts as zero, so 1 and 1.0 are the same version.
  EXPECT_EQ(compare_versions("1.0", "1"), 0);
  EXPECT_EQ(compare_versions("007", "7"), 0);
  // These have 30 digits, far more than a 64-bit integer holds, and differ in the last one only.
  // Converting the parts to integers would overflow.
  EXPECT_EQ(compare_versions("123456789012345678901234567890", "123456789012345678901234567889"), 1);
  // EXPECT_FALSE tests that the optional is empty. An optional holding 0 counts as true, so an
  // "equal" result would fail here.
  EXPECT_FALSE(compare_versions("1.a", "1"));
  EXPECT_FALSE(compare_versions("1..2", "1"));
  EXPECT_FALSE(compare_versions("", "1"));
  // A version also names the folder it is unpacked into, so text that could work as a path must
  // not pass as a version.
  EXPECT_FALSE(compare_versions("../1", "1"));
}

// Builds one item as raw text. The archive signature is a single byte, which the feed parser lets
// through: it checks the feed's own signature, not those of the items.
std::string item(const std::string& version, const std::string& channel = "") {
  std::string c = channel.empty() ? "" : R"(,"channel":")" + channel + "\"";
  return R"({"version":")" + version + R"(","displayVersion":"v)" + version +
         R"(","url":"https://x/a.tar.gz","length":10,"signature":"AA==")" + c + "}";
}

// The signature must be settled before the text is parsed. Bodies with a wrong signature or none
// at all are refused for that reason, and only correctly signed ones can fail over their JSON, a
// wrong type, a lacking field or a negative length.
TEST(UpdaterFeed, VerifiesBeforeParsing) {
  TestKey key, other;
  std::string json = R"({"items":[)" + item("2") + "]}";
  auto items = parse_signed_feed(testing::signed_feed(key, json), key.public_key());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].display_version, "v2");
  EXPECT_EQ(items[0].length, 10u);

  // A wrong signature is refused as such, even over text that is not JSON.
  for (std::string body : {testing::signed_feed(other, json), testing::signed_feed(other, "{not json"), json,
                           std::string("no newline")}) {
    try {
      parse_signed_feed(body, key.public_key());
      ADD_FAILURE() << body;
    } catch (const std::runtime_error& e) {
      // The message tells the two refusals apart: an error about the JSON would mean that
      // unverified text had reached the parser.
      EXPECT_TRUE(std::string(e.what()).find("sign") != std::string::npos) << e.what();
    }
  }
  // Signed but malformed.
  for (std::string bad : {"{not json", R"({"items":{}})", R"({"items":[{"version":"2"}]})",
                          R"({"items":[{"version":"2","url":"u","length":-1,"signature":"s"}]})"})
    EXPECT_THROW(parse_signed_feed(testing::signed_feed(key, bad), key.public_key()), std::runtime_error) << bad;
}

TEST(UpdaterFeed, OffersTheNewestItemOfTheAllowedChannels) {
  TestKey key;
  std::string json = R"({"items":[)" + item("1.9") + "," + item("1.10") + "," + item("1.20", "beta") + "," +
                     item("1.30", "nightly") + "," + item("x.1") + "]}";
  auto items = parse_signed_feed(testing::signed_feed(key, json), key.public_key());
  // One unusable version drops that item, not the whole feed. Beta and nightly items are kept at
  // this point, since channels are sorted out later by select_update.
  EXPECT_EQ(items.size(), 4u);  // the non-numeric version is not offered
  // The set names extra channels only, so items without a channel qualify even when it is empty.
  // 1.10 beats 1.9 by number.
  EXPECT_EQ(select_update(items, "1.2", {})->version, "1.10");
  EXPECT_EQ(select_update(items, "1.2", {"beta"})->version, "1.20");
  // The newest allowed item equals the running version, and equal is not newer.
  EXPECT_FALSE(select_update(items, "1.10", {}));
  EXPECT_FALSE(select_update(items, "2", {"beta", "nightly"}));
}

// The certificate file is written into dir by authority, so both must be declared before ca_file.
class UpdaterTransfer : public ::testing::Test {
 protected:
  TempDir dir;
  TestAuthority authority{"Updater Test CA"};
  std::string ca_file = authority.write_certificate(dir.path());
};

TEST_F(UpdaterTransfer, FetchesOverVerifiedTlsAndRefusesRedirects) {
  TlsStub stub(authority.issue("DNS:localhost"), [](const StubRequest& r, int) {
    // The redirect points to a path that this server would answer with 200, so an error shows that
    // it was not followed.
    if (r.target == "/moved") return reply(302, "", {{"Location", "/feed"}});
    if (r.target == "/missing") return reply(404, "nope");
    return reply(200, std::string(3000, 'a'));
  });
  TransferOptions options;
  options.ca_file = ca_file;
  EXPECT_EQ(fetch_text(stub.origin() + "/feed", options, 4096).size(), 3000u);
  // The limit is one byte below the 3000 sent. Too long a body is an error, not a text cut short.
  EXPECT_THROW(fetch_text(stub.origin() + "/feed", options, 2999), std::runtime_error);
  EXPECT_THROW(fetch_text(stub.origin() + "/moved", options, 4096), std::runtime_error);
  EXPECT_THROW(fetch_text(stub.origin() + "/missing", options, 4096), std::runtime_error);
  // Plain HTTP and an untrusted chain are refused.
  EXPECT_THROW(fetch_text("http://localhost:" + std::to_string(stub.port()) + "/feed", options, 4096),
               std::runtime_error);
  // Without ca_file the test authority is unknown, so the same URL that worked above must fail on
  // the certificate chain.
  TransferOptions system_roots;
  EXPECT_THROW(fetch_text(stub.origin() + "/feed", system_roots, 4096), std::runtime_error);
}

TEST_F(UpdaterTransfer, RefusesAWrongHostName) {
  TlsStub stub(authority.issue("DNS:elsewhere.test"), [](const StubRequest&, int) { return reply(200, "x"); });
  TransferOptions options;
  // The authority is trusted here, which leaves the name in the certificate as the only reason to
  // refuse.
  options.ca_file = ca_file;
  EXPECT_THROW(fetch_text(stub.origin() + "/feed", options, 4096), std::runtime_error);
}

TEST_F(UpdaterTransfer, ReportsLengthAndChunksAndStopsOnCancel) {
  TlsStub stub(authority.issue("DNS:localhost"),
               [](const StubRequest&, int) { return reply(200, std::string(200000, 'b')); });
  TransferOptions options;
  options.ca_file = ca_file;
  std::uint64_t expected = 0, received = 0;
  TransferObserver observer;
  observer.expected_length = [&](std::uint64_t n) { expected = n; };
  // The callback gets the size of each chunk, not a running total, so the sum must come to exactly
  // the body's length.
  observer.received = [&](std::uint64_t n) { received += n; };
  // The limit equals the body's size, so a file of exactly the limit is still accepted.
  fetch_file(stub.origin() + "/a", options, dir.path() / "a", 200000, observer);
  EXPECT_EQ(expected, 200000u);
  EXPECT_EQ(received, 200000u);
  EXPECT_EQ(fs::file_size(dir.path() / "a"), 200000u);

  // The flag is already set when the transfer begins. URL and limit are those that just worked, so
  // only the flag can stop it. The observer keeps a pointer, so the flag must outlive the call.
  std::atomic<bool> cancelled{true};
  observer.cancelled = &cancelled;
  EXPECT_THROW(fetch_file(stub.origin() + "/a", options, dir.path() / "b", 200000, observer), std::runtime_error);
}

TEST(UpdaterUnpack, ExtractsIntoAVersionFolder) {
  TempDir dir;
  fs::path archive = dir.path() / "u.tar.gz";
  // The parents of lib/inner/link have no entries of their own and must be created. The link
  // climbs two levels and comes down in bin, which stays inside the version folder, and a leading
  // "./" in a name is allowed.
  testing::write_tar_gz(archive, {{"bin", TarEntry::directory, "", 0755},
                                  {"bin/vexlo", TarEntry::file, "#!/bin/sh\n", 0755},
                                  {"lib/inner/link", TarEntry::symlink, "../../bin/vexlo", 0644},
                                  {"./notes.txt", TarEntry::file, "hi", 0644}});
  fs::path root = dir.path() / "root";
  fs::create_directories(root);
  auto out = unpack_archive(archive, root, "2.1");
  EXPECT_EQ(out, root / "2.1");
  EXPECT_TRUE(fs::exists(out / "bin/vexlo"));
  EXPECT_TRUE((fs::status(out / "bin/vexlo").permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_TRUE(fs::is_symlink(out / "lib/inner/link"));
  EXPECT_EQ(fs::read_symlink(out / "lib/inner/link"), "../../bin/vexlo");
  // Nothing staged is left behind.
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(root)) ++entries;
  EXPECT_EQ(entries, 1);

  // The first call has to create the link; the one for 2.2 below has to replace an existing one.
  switch_current(root, "2.1");
  EXPECT_EQ(fs::read_symlink(root / "current"), "2.1");
  // The running version's folder is never unpacked over; a stale other one is replaced.
  EXPECT_THROW(unpack_archive(archive, root, "2.1"), std::runtime_error);
  EXPECT_TRUE(fs::exists(out / "bin/vexlo"));
  fs::create_directories(root / "2.3/stale");
  unpack_archive(archive, root, "2.3");
  EXPECT_FALSE(fs::exists(root / "2.3/stale"));
  EXPECT_TRUE(fs::exists(root / "2.3/bin/vexlo"));
  fs::remove_all(root / "2.3");
  // An empty folder is enough here: switching does not look for a program inside it.
  fs::create_directories(root / "2.2");
  switch_current(root, "2.2");
  EXPECT_EQ(fs::read_symlink(root / "current"), "2.2");
}

TEST(UpdaterUnpack, RefusesEntriesThatLeaveTheFolder) {
  // The first link row has c pointing to the folder itself, so c/.. is its parent, though as text
  // it seems to stay inside. In the second, x/c leads to the top folder and x/c/.. out of it, but
  // b comes before x/c, so checking b on arrival cannot reveal this.
  struct Case {
    const char* what;
    std::vector<TarEntry> entries;
  } cases[] = {
      {"absolute name", {{"/etc/evil", TarEntry::file, "x", 0644}}},
      {"dot-dot name", {{"a/../../evil", TarEntry::file, "x", 0644}}},
      {"absolute link", {{"a/link", TarEntry::symlink, "/etc/passwd", 0644}}},
      {"escaping link", {{"a/link", TarEntry::symlink, "../../outside", 0644}}},
      // Each link's text stays inside; b resolves through c to the root.
      {"link through a link", {{"c", TarEntry::symlink, ".", 0777}, {"b", TarEntry::symlink, "c/..", 0777}}},
      {"link through a later link", {{"b", TarEntry::symlink, "x/c/..", 0777}, {"x/c", TarEntry::symlink, "..", 0777}}},
      {"hard link", {{"a/hard", TarEntry::hardlink, "ok.txt", 0644}}},
      {"fifo", {{"a/pipe", TarEntry::fifo, "", 0644}}},
      {"device", {{"a/dev", TarEntry::character_device, "", 0644}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::path archive = dir.path() / "bad.tar.gz";
    // A good entry comes first, so a refusal may come after something was already written, and
    // that must be removed as well. It is also the target of the hard link.
    std::vector<TarEntry> entries = {{"ok.txt", TarEntry::file, "fine", 0644}};
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    testing::write_tar_gz(archive, entries);
    fs::path root = dir.path() / "root";
    fs::create_directories(root);
    EXPECT_THROW(unpack_archive(archive, root, "3"), std::runtime_error) << c.what;
    // An escape of one level, as a/../../evil makes from the version folder, would land in root
    // and show up here. The next check looks one level higher still.
    EXPECT_TRUE(fs::is_empty(root)) << c.what;
    EXPECT_FALSE(fs::exists(dir.path() / "evil")) << c.what;
  }
  TempDir dir;
  std::ofstream(dir.path() / "junk.tar.gz") << "not an archive";
  EXPECT_THROW(unpack_archive(dir.path() / "junk.tar.gz", dir.path(), "3"), std::runtime_error);
  EXPECT_THROW(unpack_archive(dir.path() / "junk.tar.gz", dir.path(), "../3"), std::runtime_error);
}

}  // namespace
}  // namespace vexlo::updater
