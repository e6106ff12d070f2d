// The updater's host side: the manifest rules, the installed files' signature
// check (also against sha256sum over the same files), and the loaded library
// (the stand-in with the real library's six C functions) on a queued main
// thread.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <string>

#include "desktop/native_updater.h"
#include "desktop/script_bridge.h"
#include "desktop/updater_policy.h"
#include "desktop_test_support.h"
#include "release_bundle.h"

namespace vexlo::desktop {
namespace {

namespace fs = std::filesystem;
using testing::feed_key;
using testing::release_manifest;
using testing::ScopedEnv;
using testing::sign_bundle;
using testing::SigningKey;
using testing::TempDir;
using testing::write_bundle;
using testing::write_text;

// Two feed hosts, each tied to its own path prefix; a feed must match a host together with that
// host's prefix. The release key does not matter to the manifest rules, so those tests leave it
// empty, but verify_application needs it.
UpdaterDeployment deployment_with(const std::string& release_key) {
  return UpdaterDeployment{{FeedHost{"vexlo.example", "/updates/"}, FeedHost{"updates.vexlo.example", "/linux/"}},
                           release_key};
}

// Folds three outcomes into one text: the channel of an accepted manifest, "off" when updates are
// simply not enabled, or the message of a broken rule. Other exception types pass through and fail
// the test.
std::string message_of(const Json& manifest, const UpdaterDeployment& deployment) {
  try {
    const auto configuration = validate_configuration(manifest, deployment);
    return configuration ? "ok:" + configuration->channel : "off";
  } catch (const InvalidInputError& error) {
    return error.what();
  }
}

// The rows start from a valid manifest and change one entry, so the outcome belongs to that
// change. Enabling takes the boolean true; anything else means off without an error, even where
// other entries are broken or not.
TEST(UpdaterManifest, EachRuleTurnsUpdatesOffWithItsMessage) {
  const UpdaterDeployment deployment = deployment_with("");
  const std::string long_path = "https://updates.vexlo.example/linux/" + std::string(2048 - 36, 'a');
  ASSERT_EQ(long_path.size(), 2048u);
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    std::string expected;
  };
  // Given for a well-formed URL that points elsewhere. Host case and an explicit 443 are
  // tolerated, as neither changes the target, while a bare question mark already counts as a
  // query. Paths with dot segments, plain or percent-encoded, fail although their text begins with
  // the right prefix.
  const std::string feed = std::string(FIXED_FEED_MESSAGE);
  // Shared by key and channel. Keys of 31 and 33 bytes both fail, which leaves 32. The row with 43
  // asterisks and one equals sign has the 44-character length of an encoded 32-byte key, so it
  // fails on its alphabet and not on its length.
  const std::string key = std::string(KEY_OR_CHANNEL_MESSAGE);
  // Covers two switches that must both be the boolean true; absent, false, 1 or the text "true"
  // are all refused.
  const std::string signed_feed = std::string(SIGNED_FEED_MESSAGE);
  const std::vector<Case> cases = {
      {"valid", [](Json&) {}, "ok:stable"},
      {"enabled absent", [](Json& m) { m.erase("VexloUpdaterEnabled"); }, "off"},
      {"enabled false", [](Json& m) { m["VexloUpdaterEnabled"] = false; }, "off"},
      {"enabled as text", [](Json& m) { m["VexloUpdaterEnabled"] = "true"; }, "off"},
      {"enabled as 1", [](Json& m) { m["VexloUpdaterEnabled"] = 1; }, "off"},
      {"feed missing", [](Json& m) { m.erase("SUFeedURL"); }, std::string(INVALID_FEED_MESSAGE)},
      {"feed not text", [](Json& m) { m["SUFeedURL"] = 7; }, std::string(INVALID_FEED_MESSAGE)},
      {"2,048 characters", [&](Json& m) { m["SUFeedURL"] = long_path; }, "ok:stable"},
      {"2,049 characters", [&](Json& m) { m["SUFeedURL"] = long_path + "a"; }, std::string(INVALID_FEED_MESSAGE)},
      {"http", [](Json& m) { m["SUFeedURL"] = "http://updates.vexlo.example/linux/a.json"; }, feed},
      {"another host", [](Json& m) { m["SUFeedURL"] = "https://updates.vexlo.example.net/linux/a.json"; }, feed},
      {"port 444", [](Json& m) { m["SUFeedURL"] = "https://updates.vexlo.example:444/linux/a.json"; }, feed},
      {"port 443", [](Json& m) { m["SUFeedURL"] = "https://updates.vexlo.example:443/linux/a.json"; }, "ok:stable"},
      {"host in capitals", [](Json& m) { m["SUFeedURL"] = "https://UPDATES.Vexlo.example/linux/a.json"; }, "ok:stable"},
      {"query", [](Json& m) { m["SUFeedURL"] = "https://updates.vexlo.example/linux/a.json?x=1"; }, feed},
      {"empty query", [](Json& m) { m["SUFeedURL"] = "https://updates.vexlo.example/linux/a.json?"; }, feed},
      {"fragment", [](Json& m) { m["SUFeedURL"] = "https://updates.vexlo.example/linux/a.json#top"; }, feed},
      {"user name", [](Json& m) { m["SUFeedURL"] = "https://me@updates.vexlo.example/linux/a.json"; }, feed},
      {"outside the host's prefix", [](Json& m) { m["SUFeedURL"] = "https://updates.vexlo.example/updates/a.json"; },
       feed},
      {"the other host's prefix", [](Json& m) { m["SUFeedURL"] = "https://vexlo.example/updates/a.json"; },
       "ok:stable"},
      {"prefix without its slash", [](Json& m) { m["SUFeedURL"] = "https://vexlo.example/updatesx/a.json"; }, feed},
      {"dot segment out of the prefix", [](Json& m) { m["SUFeedURL"] = "https://vexlo.example/updates/../a.json"; },
       feed},
      {"encoded dot segment", [](Json& m) { m["SUFeedURL"] = "https://vexlo.example/updates/%2E%2E/a.json"; }, feed},
      {"key of 31 bytes", [](Json& m) { m["SUPublicEDKey"] = foundation::base64_encode(std::string(31, 'k')); }, key},
      {"key of 33 bytes", [](Json& m) { m["SUPublicEDKey"] = foundation::base64_encode(std::string(33, 'k')); }, key},
      {"key not base64", [](Json& m) { m["SUPublicEDKey"] = std::string(43, '*') + "="; }, key},
      {"key missing", [](Json& m) { m.erase("SUPublicEDKey"); }, key},
      {"channel beta", [](Json& m) { m["VexloUpdateChannel"] = "beta"; }, "ok:beta"},
      {"channel absent", [](Json& m) { m.erase("VexloUpdateChannel"); }, "ok:stable"},
      {"channel Beta", [](Json& m) { m["VexloUpdateChannel"] = "Beta"; }, key},
      {"channel nightly", [](Json& m) { m["VexloUpdateChannel"] = "nightly"; }, key},
      {"channel not text", [](Json& m) { m["VexloUpdateChannel"] = true; }, key},
      {"archive check absent", [](Json& m) { m.erase("SUVerifyUpdateBeforeExtraction"); }, signed_feed},
      {"archive check as text", [](Json& m) { m["SUVerifyUpdateBeforeExtraction"] = "true"; }, signed_feed},
      {"signed feed false", [](Json& m) { m["SURequireSignedFeed"] = false; }, signed_feed},
      {"signed feed as 1", [](Json& m) { m["SURequireSignedFeed"] = 1; }, signed_feed},
      {"automatic updates true", [](Json& m) { m["SUAllowsAutomaticUpdates"] = true; },
       std::string(UNATTENDED_MESSAGE)},
      {"automatic updates absent", [](Json& m) { m.erase("SUAllowsAutomaticUpdates"); },
       std::string(UNATTENDED_MESSAGE)},
  };
  for (const Case& c : cases) {
    // Fetched anew for each row, so one row's change cannot leak into the next.
    Json manifest = release_manifest();
    c.change(manifest);
    EXPECT_EQ(message_of(manifest, deployment), c.expected) << c.what;
  }
  // The accepted values are handed on unchanged; the library will be started from this result.
  const auto configuration = validate_configuration(release_manifest(), deployment);
  ASSERT_TRUE(configuration.has_value());
  EXPECT_EQ(configuration->feed, "https://updates.vexlo.example/linux/appcast.json");
  EXPECT_EQ(configuration->key, feed_key());
}

// The executable must sit in a bin folder, and the bundle is the folder above it:
// /opt/vexlo/1.4.3/bin/vexlo gives /opt/vexlo/1.4.3. A program in a build tree has no such parent
// and is refused.
TEST(UpdaterManifest, TheBundleIsTheExecutablesVersionFolder) {
  EXPECT_EQ(installed_bundle("/opt/vexlo/1.4.3/bin/vexlo"), fs::path("/opt/vexlo/1.4.3"));
  EXPECT_THROW(installed_bundle("/work/build/src/main/vexlo"), RuntimeFailure);
  TempDir dir;
  // The folder is still empty here, so a missing manifest is an input error and not the same as
  // updates being off.
  EXPECT_THROW(read_bundle_manifest(dir.path()), InvalidInputError);
  fs::create_directories(dir.path() / "lib");
  // Valid JSON, but a list where a map is required.
  write_text(dir.path() / BUNDLE_MANIFEST_PATH, "[true]");
  EXPECT_THROW(read_bundle_manifest(dir.path()), InvalidInputError);
  // The trailing comma makes this invalid JSON; the reader does not forgive it.
  write_text(dir.path() / BUNDLE_MANIFEST_PATH, "{\"VexloUpdaterEnabled\": true,}");
  EXPECT_THROW(read_bundle_manifest(dir.path()), InvalidInputError);
  write_text(dir.path() / BUNDLE_MANIFEST_PATH, "{\"VexloUpdaterEnabled\": false}");
  // Reading checks the form alone. A manifest that switches updates off is returned as it stands,
  // and validate_configuration judges its content.
  EXPECT_EQ(read_bundle_manifest(dir.path()), Json({{"VexloUpdaterEnabled", false}}));
}

// Starts from an unsigned bundle without an updater library. The tests sign it themselves, with
// the release key the deployment expects or with another one.
class SignedInstallation : public ::testing::Test {
 protected:
  // Verifies against a build whose release key is this fixture's, and returns the refusal's
  // message or "valid".
  std::string verify() {
    try {
      verify_application(bundle, deployment_with(release.public_base64()));
      return "valid";
    } catch (const InvalidInputError& error) {
      return error.what();
    }
  }

  TempDir dir;
  SigningKey release;
  SigningKey other;
  // Initialised from dir, so it has to stay declared after it.
  fs::path bundle = write_bundle(dir.path() / "1.4.3", release_manifest(), {});
};

TEST_F(SignedInstallation, OnlyTheUntouchedReleaseVerifies) {
  sign_bundle(bundle, release);
  EXPECT_EQ(verify(), "valid");
  const std::string invalid(SIGNATURE_INVALID_MESSAGE);
  // A tampered file, an added one, a removed one.
  write_text(bundle / "share" / "web" / "index.html", "<!doctype html><title>Other</title>");
  EXPECT_EQ(verify(), invalid);
  // Signing again makes the altered page part of the new baseline, so the next failure is due to
  // the added file alone.
  sign_bundle(bundle, release);
  write_text(bundle / "lib" / "extra.so", "x");
  EXPECT_EQ(verify(), invalid);
  fs::remove(bundle / "lib" / "extra.so");
  // Taking the extra file away is enough: the verdict follows the present files, not what happened
  // to them before.
  EXPECT_EQ(verify(), "valid");
  fs::remove(bundle / "bin" / "vexlo");
  EXPECT_EQ(verify(), invalid);
}

TEST_F(SignedInstallation, TheSignerMustBeTheReleaseKeyOfTheBuild) {
  // Consistent under the key the installation carries, but not the release's.
  sign_bundle(bundle, other);
  // The signature holds under the key the installation carries, but that key is not the build's,
  // which gets its own message.
  EXPECT_EQ(verify(), std::string(RELEASE_SIGNING_MESSAGE));
  // Claiming the release key while signed by another does not verify at all.
  sign_bundle(bundle, other, &release);
  EXPECT_EQ(verify(), std::string(SIGNATURE_INVALID_MESSAGE));
  // A build without a release key lets no installation update itself.
  sign_bundle(bundle, release);
  // The very bundle that verifies elsewhere is refused here: an empty release key matches nothing
  // instead of matching everything.
  EXPECT_THROW(verify_application(bundle, deployment_with("")), InvalidInputError);
}

// Each refusal is caused by one change to a freshly signed bundle: a link added after signing,
// then a missing signature file.
TEST_F(SignedInstallation, LinksAndMissingSignaturesAreRefused) {
  sign_bundle(bundle, release);
  fs::create_symlink("/etc/hostname", bundle / "share" / "link");
  EXPECT_EQ(verify(), std::string(SIGNATURE_INVALID_MESSAGE));
  // Deletes the link itself and not its target, which brings back the signed state for the next
  // step.
  fs::remove(bundle / "share" / "link");
  fs::remove(bundle / FILE_LIST_SIGNATURE);
  EXPECT_EQ(verify(), std::string(SIGNATURE_INVALID_MESSAGE));
}

// Compares the updater's own hashing with an independent tool, byte for byte, so order, separators
// and file names have to agree as well as the digests.
TEST_F(SignedInstallation, TheListIsWhatSha256sumWritesForTheSameFiles) {
  fs::create_directories(bundle / "share" / "deep folder");
  // Blanks in folder and file name test the quoting of names, and 3 MiB of content tests hashing
  // over a large file; the next file covers the empty case.
  write_text(bundle / "share" / "deep folder" / "b b.txt", std::string(3 << 20, 'z'));
  write_text(bundle / "share" / "A.txt", "");
  // Leaves out the signature folder, since a list cannot contain its own signature, and strips the
  // leading ./ from the names. LC_ALL=C sorts by byte value whatever the machine's locale is, and
  // the NUL separators keep names with blanks in one piece for xargs.
  const std::string command = "cd '" + bundle.string() +
                              "' && find . -type f ! -path './signature/*' | sed 's|^\\./||' | LC_ALL=C sort | "
                              "tr '\\n' '\\0' | xargs -0 sha256sum";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string expected;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) expected.append(buffer, n);
  // The pipeline's status is that of its last command, so this confirms that sha256sum ran without
  // an error.
  ASSERT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(hash_installed_files(bundle, std::chrono::steady_clock::now() + std::chrono::seconds(30)), expected);
  // A deadline that has passed stops the hashing.
  EXPECT_THROW(hash_installed_files(bundle, std::chrono::steady_clock::now() - std::chrono::seconds(1)),
               InvalidInputError);
}

// The updater on a main thread the test runs by hand; its background work
// runs at once, counted.
class LoadedUpdater : public ::testing::Test {
 protected:
  // Builds the updater with hooks that record into this fixture. A second call replaces the first
  // updater, so a reference from an earlier call no longer names the object it was taken for.
  NativeUpdater& make(const fs::path& app) {
    NativeUpdaterOptions options;
    // Queues instead of calling, which lets a test look at the state between start() and the main
    // thread's turn.
    options.dispatch = [this](std::function<void()> operation) { main.push_back(std::move(operation)); };
    options.request_install = [this] { events.push_back("install"); };
    options.installation_aborted = [this] { events.push_back("aborted"); };
    options.app_path = app;
    // Running inline means verification is already over when start() returns; what remains is the
    // work queued for the main thread.
    options.background = [this](std::function<void()> operation) {
      ++verifications;
      operation();
    };
    // Matches the key signed_bundle signs with, so those bundles verify unless a test changes
    // them.
    options.deployment = deployment_with(release.public_base64());
    updater.emplace(std::move(options));
    return *updater;
  }
  // The operation is moved out and popped before it runs, because it may queue more work itself;
  // the loop goes on until that is done too.
  void run() {
    while (!main.empty()) {
      auto next = std::move(main.front());
      main.pop_front();
      next();
    }
  }
  // Versions get separate folders, so bundles and the libraries loaded from them do not mix within
  // a test.
  fs::path signed_bundle(const std::string& version, const Json& manifest = release_manifest()) {
    const fs::path folder = write_bundle(dir.path() / version, manifest, VEXLO_FAKE_UPDATER);
    sign_bundle(folder, release);
    return folder;
  }
  // The stand-in as this bundle loaded it.
  template <class Fn>
  Fn control(const fs::path& folder, const char* name) {
    // RTLD_NOLOAD loads nothing: it gives a handle just when the library is already in the
    // process. A result therefore proves the updater loaded this bundle's copy, and the symbols
    // belong to that same instance with its counters.
    void* handle = ::dlopen((folder / UPDATER_LIBRARY_PATH).c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(handle, nullptr);
    return reinterpret_cast<Fn>(::dlsym(handle, name));
  }
  // Runs one start to its end, including the queued part, and gives the final reason.
  std::string reason_after_start(const fs::path& folder) {
    NativeUpdater& u = make(folder);
    u.start();
    run();
    return u.reason();
  }

  TempDir dir;
  SigningKey release;
  std::deque<std::function<void()>> main;
  std::vector<std::string> events;
  // Counts the background jobs, which is how a test sees whether verification ran again.
  int verifications = 0;
  // Declared last so that it is destroyed first, while the queue and lists its hooks write to
  // still exist.
  std::optional<NativeUpdater> updater;
};

TEST_F(LoadedUpdater, AVerifiedReleaseLoadsTheLibraryAndBindsItsFunctions) {
  // The stage entry is there to be dropped: the status compared below has no such key.
  const ScopedEnv status("FAKE_UPDATER_STATUS",
                         R"({"updateAvailable":true,"latestVersion":"1.5.0","canCheck":true,"stage":"idle"})");
  Json manifest = release_manifest();
  manifest["VexloUpdateChannel"] = "beta";
  const fs::path folder = signed_bundle("1.4.3", manifest);
  NativeUpdater& u = make(folder);
  // Before start() the reason is the disabled one, so a status asked for early still has an
  // explanation.
  EXPECT_EQ(u.status()["reason"], std::string(UPDATES_DISABLED_REASON));
  u.start();
  // Verification has already run inline by now, yet starting stays true until the queued load is
  // done.
  EXPECT_TRUE(u.starting());
  EXPECT_FALSE(u.enabled());  // loading waits for the main thread
  run();
  ASSERT_TRUE(u.enabled());
  EXPECT_EQ(u.reason(), "");
  EXPECT_STREQ(std::getenv("FAKE_UPDATER_CHANNEL"), "beta");
  EXPECT_EQ(u.status(), Json({{"enabled", true},
                              {"reason", ""},
                              {"updateAvailable", true},
                              {"latestVersion", "1.5.0"},
                              {"canCheck", true}}));
  EXPECT_EQ(u.check(), Json({{"queued", true}, {"enabled", true}}));
  {
    const ScopedEnv refused("FAKE_UPDATER_CHECK", "0");
    // A check the library declines gives queued false but does not switch the updater off.
    EXPECT_EQ(u.check(), Json({{"queued", false}, {"enabled", true}}));
  }
  u.install();
  // install() reaches the library as one continue call.
  EXPECT_EQ(control<int (*)(const char*)>(folder, "fake_updater_calls")("continue"), 1);
  // The callback only dispatches: kind 1 and 2 reach the shell on the main thread, others nothing.
  const auto fire = control<void (*)(int)>(folder, "fake_updater_fire");
  fire(1);
  fire(2);
  fire(3);
  // Nothing may reach the shell's hooks from inside the callback; they have to wait for run().
  EXPECT_TRUE(events.empty());
  run();
  EXPECT_EQ(events, (std::vector<std::string>{"install", "aborted"}));
}

TEST_F(LoadedUpdater, ADevelopmentBuildKeepsItsReasonWithoutASignatureCheck) {
  // The null Json stands for an absent entry, the other for an explicit false.
  for (const Json& enabled : {Json(), Json(false)}) {
    Json manifest = release_manifest();
    if (enabled.is_null()) {
      manifest.erase("VexloUpdaterEnabled");
    } else {
      manifest["VexloUpdaterEnabled"] = enabled;
    }
    // Not signed at all: a signature check would fail it.
    const fs::path folder = write_bundle(dir.path() / ("dev-" + enabled.dump()), manifest, VEXLO_FAKE_UPDATER);
    // The disabled reason, not the unverified one, shows that the manifest settles the matter
    // before any signature is looked at. The folder names come from the dump: dev-null and
    // dev-false.
    EXPECT_EQ(reason_after_start(folder), std::string(UPDATES_DISABLED_REASON)) << enabled.dump();
    EXPECT_FALSE(updater->enabled());
  }
}

// Whatever the cause, the user sees one and the same reason; the detailed messages of the manifest
// rules do not come through here.
TEST_F(LoadedUpdater, EveryRefusalGivesTheGenericReason) {
  const std::string generic(UPDATES_UNVERIFIED_REASON);
  const std::vector<std::pair<const char*, std::function<void(Json&)>>> rules = {
      {"http feed", [](Json& m) { m["SUFeedURL"] = "http://updates.vexlo.example/linux/a.json"; }},
      {"key of 33 bytes", [](Json& m) { m["SUPublicEDKey"] = foundation::base64_encode(std::string(33, 'k')); }},
      {"channel", [](Json& m) { m["VexloUpdateChannel"] = "nightly"; }},
      {"signed feed", [](Json& m) { m["SURequireSignedFeed"] = "true"; }},
      {"automatic updates", [](Json& m) { m["SUAllowsAutomaticUpdates"] = true; }},
  };
  int n = 0;
  for (const auto& [what, change] : rules) {
    Json manifest = release_manifest();
    change(manifest);
    // These bundles are signed after the change, so the signature is in order and the broken rule
    // is what refuses them. The counter gives them folders rule-1 to rule-5.
    EXPECT_EQ(reason_after_start(signed_bundle("rule-" + std::to_string(++n), manifest)), generic) << what;
  }
  // A tampered file, another signer, no library.
  fs::path tampered = signed_bundle("tampered");
  // Written after signing, so the file no longer matches the signed list.
  write_text(tampered / "bin" / "vexlo", "#!/bin/sh\nexit 1\n");
  EXPECT_EQ(reason_after_start(tampered), generic);
  const fs::path foreign = write_bundle(dir.path() / "foreign", release_manifest(), VEXLO_FAKE_UPDATER);
  SigningKey other;
  sign_bundle(foreign, other);
  EXPECT_EQ(reason_after_start(foreign), generic);
  const fs::path bare = write_bundle(dir.path() / "bare", release_manifest(), {});
  // Properly signed by the release key, so the missing library is the one thing wrong.
  sign_bundle(bare, release);
  EXPECT_EQ(reason_after_start(bare), generic);
  // Not an installed build at all (the test program lies in no bin/ folder).
  NativeUpdaterOptions options;
  options.dispatch = [this](std::function<void()> operation) { main.push_back(std::move(operation)); };
  options.background = [](std::function<void()> operation) { operation(); };
  // No app_path is given, which leaves the updater to work from the running program's own
  // location.
  NativeUpdater unpackaged(std::move(options));
  unpackaged.start();
  run();
  EXPECT_EQ(unpackaged.reason(), generic);
}

// Verification succeeds here and the library itself declines, which has its own reason, apart from
// the generic one. Updates stay off and a check is not queued.
TEST_F(LoadedUpdater, ALibraryThatDoesNotStartLeavesUpdatesOff) {
  const ScopedEnv refuse("FAKE_UPDATER_START", "0");
  EXPECT_EQ(reason_after_start(signed_bundle("1.4.3")), std::string(UPDATES_START_FAILED_REASON));
  EXPECT_FALSE(updater->enabled());
  EXPECT_EQ(updater->check()["queued"], false);
}

TEST_F(LoadedUpdater, VerificationRunsOncePerProcessEvenAfterAFailure) {
  NativeUpdater& ok = make(signed_bundle("1.4.3"));
  ok.start();
  // Repeated starts are covered at both moments: while the load is still queued, and after it has
  // finished.
  ok.start();
  run();
  ok.start();
  EXPECT_EQ(verifications, 1);
  EXPECT_TRUE(ok.enabled());

  // Reset because the count belongs to the fixture, while the second updater is a new object that
  // verifies for itself.
  verifications = 0;
  fs::path tampered = signed_bundle("1.4.4");
  // The trailing blank leaves the manifest's meaning alone, so the file still reads well and just
  // its hash betrays the change.
  write_text(tampered / "lib" / "updater-manifest.json", write_json(release_manifest()) + " ");
  NativeUpdater& failed = make(tampered);
  failed.start();
  run();
  EXPECT_EQ(failed.reason(), std::string(UPDATES_UNVERIFIED_REASON));
  // Mended on disk, it is still not tried again in this process.
  sign_bundle(tampered, release);
  // The bundle would verify now, but the first outcome stands: no new job is counted and the
  // reason does not change.
  failed.start();
  run();
  EXPECT_EQ(verifications, 1);
  EXPECT_EQ(failed.reason(), std::string(UPDATES_UNVERIFIED_REASON));
}

// A report is taken whole or not at all. One entry of the wrong type, a version over 128
// characters, a list, or cut-off JSON brings back the defaults, even if the other entries were
// good.
TEST_F(LoadedUpdater, OnlyAWellFormedStatusReportIsRead) {
  NativeUpdater& u = make(signed_bundle("1.4.3"));
  u.start();
  run();
  ASSERT_TRUE(u.enabled());
  const Json defaults{{"enabled", true}, {"reason", ""}, {"updateAvailable", false}, {"latestVersion", ""},
                      {"canCheck", false}};
  // The longest version text accepted; the row before it has 129 characters and loses its
  // updateAvailable as well.
  const std::string v128(128, '9');
  const std::vector<std::pair<std::string, Json>> reports = {
      {R"({"updateAvailable":true,"latestVersion":")" + std::string(129, '9') + R"(","canCheck":true})", defaults},
      {R"({"updateAvailable":true,"latestVersion":")" + v128 + R"(","canCheck":true})",
       Json({{"enabled", true}, {"reason", ""}, {"updateAvailable", true}, {"latestVersion", v128}, {"canCheck", true}})},
      {R"({"updateAvailable":true,"latestVersion":5,"canCheck":true})", defaults},
      {R"({"updateAvailable":"true","canCheck":1})", defaults},
      {R"(["updateAvailable"])", defaults},
      {R"({"updateAvailable":true)", defaults},
  };
  for (const auto& [report, expected] : reports) {
    // The same running updater is asked again for each report, so a bad one must not affect the
    // answers after it.
    const ScopedEnv status("FAKE_UPDATER_STATUS", report);
    EXPECT_EQ(u.status(), expected) << report;
  }
  const ScopedEnv status("FAKE_UPDATER_STATUS", R"({"updateAvailable":true,"latestVersion":"2.0.0"})");
  // The report set above is well formed and announces an update, so the defaults below result from
  // this switch.
  const ScopedEnv no_copy("FAKE_UPDATER_COPY", "0");
  EXPECT_EQ(u.status(), defaults);
}

// While off, the answer holds the status entries beside queued, so the caller learns why nothing
// happened; while on, it has just queued and enabled.
TEST_F(LoadedUpdater, CheckWhileOffReturnsTheStatusEntries) {
  NativeUpdater& u = make(dir.path() / "nothing-here");
  EXPECT_EQ(u.check(), Json({{"queued", false},
                             {"enabled", false},
                             {"reason", std::string(UPDATES_DISABLED_REASON)},
                             {"updateAvailable", false},
                             {"latestVersion", ""},
                             {"canCheck", false}}));
  // The folder does not exist, so the start fails and the reason moves from disabled to
  // unverified.
  u.start();
  run();
  EXPECT_EQ(u.check()["reason"], std::string(UPDATES_UNVERIFIED_REASON));
  EXPECT_EQ(u.check()["queued"], false);
}

}  // namespace
}  // namespace vexlo::desktop
