// The engine in process, against a loopback HTTPS feed, with a fake window and
// scripted dialogs: probes, channels, refusals and the quit hand-over.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "engine.h"
#include "fake_surface.h"
#include "net/tls_stub.h"
#include "signing_support.h"

namespace vexlo::updater {
namespace {

namespace fs = std::filesystem;
using market::net::testing::StubReply;
using market::net::testing::StubRequest;
using market::net::testing::TempDir;
using market::net::testing::TestAuthority;
using market::net::testing::TlsStub;

// Plays the user. With an answer set, the reply is given from inside update_found, before that
// call returns; without one no reply comes and the session stays open. The version is recorded
// first, so found is already up to date when the reply sets off further work.
class ScriptedDialogs : public UpdateDialogs {
 public:
  std::optional<UserChoice> answer;
  std::vector<std::string> found;
  int no_updates = 0;
  void update_found(const FeedItem& item, std::function<void(UserChoice)> reply) override {
    found.push_back(item.version);
    if (answer) reply(*answer);
  }
  void no_update() override { ++no_updates; }
};

// A test publishes a feed, calls start(), asks for a check and then pumps the main context until
// the expected state shows. publish() and item() need the server and the archive that SetUp makes.
class EngineFlow : public ::testing::Test {
 protected:
  TempDir dir;
  testing::TestKey key;
  TestAuthority authority{"Updater Flow CA"};
  std::string ca_file = authority.write_certificate(dir.path());
  fs::path root = dir.path() / "install";
  std::string feed_body, archive_body;
  std::unique_ptr<TlsStub> stub;
  std::shared_ptr<testing::FakeSurface> surface = std::make_shared<testing::FakeSurface>();
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  // The real driver runs on a fake surface, so tests read stages from the driver and count errors
  // and hides on the surface.
  EngineContext context{std::make_shared<UpdaterDelegate>(), std::make_shared<ProgressDriver>(surface)};
  std::unique_ptr<UpdateEngine> engine;
  // With hold_archive, the archive's answer waits until release(): its
  // transfer is then surely under way.
  bool hold_archive = false;
  // Guards archive_asked and archive_released, which the server's handler and the test's thread
  // both use.
  std::mutex held_lock;
  std::condition_variable held_change;
  bool archive_asked = false, archive_released = false;

  void SetUp() override {
    fs::create_directories(root);
    stub = std::make_unique<TlsStub>(authority.issue("DNS:localhost"), [this](const StubRequest& r, int) {
      StubReply reply;
      reply.body = r.target == "/feed.json" ? feed_body : archive_body;
      // Only the archive is held back; the feed is answered at once, as the engine must first
      // learn of the update.
      if (r.target != "/feed.json" && hold_archive) {
        std::unique_lock guard(held_lock);
        archive_asked = true;
        held_change.notify_all();
        // The wait gives up the lock, so archive_requested() can look meanwhile. Testing the flag
        // instead of trusting the wake-up means that a release made before the wait began is not
        // lost.
        held_change.wait(guard, [this] { return archive_released; });
      }
      return reply;
    });
    // The archive has no entry for the bin folder itself, so unpacking must create it for the
    // file.
    testing::write_tar_gz(dir.path() / "a.tar.gz", {{"bin/vexlo", testing::TarEntry::file, "new", 0755}});
    std::ifstream in(dir.path() / "a.tar.gz", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    archive_body = s.str();
  }
  void TearDown() override {
    // A test that failed early may have left the handler waiting for the release, which would
    // otherwise never come.
    release_archive();
    // Callbacks already queued on the main context get a chance to run while the engine and the
    // fixture still exist.
    pump_for(0.05);
  }
  bool archive_requested() {
    std::lock_guard guard(held_lock);
    return archive_asked;
  }
  // The flag stays set, so a second call, such as the one in TearDown, or a call with nobody
  // waiting does no harm.
  void release_archive() {
    std::lock_guard guard(held_lock);
    archive_released = true;
    held_change.notify_all();
  }

  // Returns the item as JSON text with the real archive's length and signature. Versions differ in
  // URL only by name, as the server sends the same archive for each. An empty channel leaves the
  // field out, which makes it an item of the default channel.
  std::string item(const std::string& version, const std::string& channel = "") {
    nlohmann::json j = {{"version", version},
                        {"url", stub->origin() + "/a-" + version + ".tar.gz"},
                        {"length", archive_body.size()},
                        {"signature", key.sign(archive_body)}};
    if (!channel.empty()) j["channel"] = channel;
    return j.dump();
  }
  void publish(const std::vector<std::string>& items) {
    std::string json = R"({"items":[)";
    // Joins the texts with a comma before all but the first, so two items A and B give
    // {"items":[A,B]}. The signature is made over the finished text.
    for (std::size_t i = 0; i < items.size(); ++i) json += (i ? "," : "") + items[i];
    feed_body = testing::signed_feed(key, json + "]}");
  }
  // The running version is 1.5, so 1.6 and 2 count as newer, while 1.5, 1.4 and 1.2 do not.
  bool start(bool automatic = false, const std::string& channel = "stable") {
    nlohmann::json manifest = {{"SUFeedURL", stub->origin() + "/feed.json"},
                               {"SUPublicEDKey", key.public_base64()},
                               {"SUEnableAutomaticChecks", automatic},
                               {"VexloVersion", "1.5"},
                               {"VexloInstallRoot", root.string()},
                               {"VexloExecutable", "bin/vexlo"},
                               {"VexloFeedCAFile", ca_file}};
    std::ofstream(dir.path() / "manifest.json") << manifest.dump();
    context.delegate->channel = channel;
    EngineSettings settings;
    settings.manifest = dir.path() / "manifest.json";
    // This command ends at once with success and switches nothing, so the tests see only the
    // engine's side of the hand-over.
    settings.installer = "/bin/true";
    // A short wait for the host to quit lets the retry test run through it twice without delay.
    settings.quit_grace_ms = 50;
    engine = make_engine(context, dialogs, settings);
    std::string error;
    return engine->start(error);
  }
  // Runs the main context until the condition holds or five seconds pass.
  bool pump_until(const std::function<bool()>& done) {
    // The condition is tested on this thread, between main context callbacks. The iteration does
    // not block: with no event due, a blocking one could sleep past the deadline.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  void pump_for(double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

TEST_F(EngineFlow, ManifestRefusals) {
  const nlohmann::json complete = {{"SUFeedURL", "https://x/feed"},
                                   {"SUPublicEDKey", key.public_base64()},
                                   {"VexloVersion", "1.5"},
                                   {"VexloInstallRoot", root.string()},
                                   {"VexloExecutable", "bin/vexlo"},
                                   {"VexloFeedCAFile", ca_file}};
  const auto read = [&](const nlohmann::json& manifest) {
    std::ofstream(dir.path() / "m.json", std::ios::trunc) << manifest.dump();
    return read_manifest(dir.path() / "m.json");
  };
  // The untouched manifest must be accepted first. Only then does a refusal below prove something
  // about the one field that was changed.
  const Manifest read_back = read(complete);
  EXPECT_EQ(read_back.feed_url, "https://x/feed");
  EXPECT_EQ(read_back.version, "1.5");
  EXPECT_EQ(read_back.executable, "bin/vexlo");

  // Each row is the complete manifest wrong in one field only.
  struct Case {
    const char* what;
    const char* field;
    // The values keep their JSON type, so a number or a boolean can stand where text belongs. In
    // the short key row, Zm9v is valid base64 but holds just three bytes, so it is the size that
    // is wrong.
    nlohmann::json value;  // null: the field is left out
    std::string message;
  } cases[] = {
      {"plain http", "SUFeedURL", "http://x/feed", "The update feed must use HTTPS"},
      {"no feed", "SUFeedURL", nullptr, "The updater manifest lacks SUFeedURL"},
      {"feed not text", "SUFeedURL", 443, "The updater manifest has a malformed SUFeedURL"},
      {"short key", "SUPublicEDKey", "Zm9v", "The update signing key is invalid"},
      {"no key", "SUPublicEDKey", nullptr, "The updater manifest lacks SUPublicEDKey"},
      {"no version", "VexloVersion", nullptr, "The updater manifest lacks VexloVersion"},
      {"version with letters", "VexloVersion", "1.5b", "The running version is malformed"},
      {"no install root", "VexloInstallRoot", nullptr, "The updater manifest lacks VexloInstallRoot"},
      {"absolute executable", "VexloExecutable", "/bin/vexlo", "The updater manifest has a malformed VexloExecutable"},
      {"executable outside", "VexloExecutable", "../vexlo", "The updater manifest has a malformed VexloExecutable"},
      {"CA file not text", "VexloFeedCAFile", true, "The updater manifest has a malformed VexloFeedCAFile"},
  };
  for (const auto& c : cases) {
    nlohmann::json manifest = complete;
    if (c.value.is_null()) {
      // The field is erased, not set to null, because an absent field and one of the wrong type
      // have different messages.
      manifest.erase(c.field);
    } else {
      manifest[c.field] = c.value;
    }
    try {
      (void)read(manifest);
      // Reached only if nothing was thrown. ADD_FAILURE does not end the test, so the remaining
      // rows still run.
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.what;
    }
  }
  // Valid JSON, but an array where an object is needed.
  std::ofstream(dir.path() / "m.json", std::ios::trunc) << "[1, 2]";
  EXPECT_THROW(read_manifest(dir.path() / "m.json"), std::runtime_error);
  EXPECT_THROW(read_manifest(dir.path() / "absent.json"), std::runtime_error);
  EngineSettings settings;
  settings.manifest = dir.path() / "absent.json";
  auto e = make_engine(context, dialogs, settings);
  std::string error;
  // read_manifest throws for a missing file, while start() turns the same failure into false and a
  // message.
  EXPECT_FALSE(e->start(error));
  EXPECT_EQ(error, "The updater manifest is missing");
}

TEST_F(EngineFlow, SilentProbeRecordsTheNewestDefaultItem) {
  // Against 1.5, version 1.4 is too old and 1.7 belongs to a channel that was not chosen, which
  // leaves 1.6.
  publish({item("1.4"), item("1.6"), item("1.7", "beta")});
  ASSERT_TRUE(start(true));
  EXPECT_TRUE(engine->automatically_checks_for_updates());
  engine->check_for_update_information();
  // No main context iteration has run yet, so the session must count as busy from the call itself.
  // Its end is then seen by the same flag turning back.
  EXPECT_FALSE(engine->can_check_for_updates());
  ASSERT_TRUE(pump_until([&] { return engine->can_check_for_updates(); }));
  EXPECT_TRUE(context.delegate->update_available);
  EXPECT_EQ(context.delegate->latest_version, "1.6");
  EXPECT_TRUE(dialogs->found.empty());
  EXPECT_EQ(surface->errors, 0);
}

TEST_F(EngineFlow, BetaChannelAddsBetaItems) {
  publish({item("1.6"), item("1.7", "beta")});
  ASSERT_TRUE(start(false, "beta"));
  EXPECT_FALSE(engine->automatically_checks_for_updates());
  context.delegate->channel = "beta";
  engine->check_for_update_information();
  ASSERT_TRUE(pump_until([&] { return engine->can_check_for_updates(); }));
  EXPECT_EQ(context.delegate->latest_version, "1.7");
}

TEST_F(EngineFlow, UserCheckWithoutANewerItemSaysSo) {
  // An item equal to the running version is not newer, so 1.5 is no update for 1.5.
  publish({item("1.5"), item("1.2")});
  ASSERT_TRUE(start());
  // Set beforehand so that the check has to clear it; the expectation below would otherwise hold
  // even if nothing touched the flag.
  context.delegate->update_available = true;
  engine->check_for_updates();
  ASSERT_TRUE(pump_until([&] { return dialogs->no_updates == 1; }));
  EXPECT_FALSE(context.delegate->update_available);
  EXPECT_TRUE(engine->can_check_for_updates());
}

TEST_F(EngineFlow, BadFeedSignatureIsAnErrorOfAUserCheck) {
  publish({item("2")});
  // Flips one bit after signing, which keeps the length but breaks the match between feed and
  // signature.
  feed_body[feed_body.size() - 3] ^= 1;
  ASSERT_TRUE(start());
  engine->check_for_updates();
  ASSERT_TRUE(pump_until([&] { return surface->errors == 1; }));
  EXPECT_EQ(context.driver->stage_or_idle(), "error");
  EXPECT_TRUE(dialogs->found.empty());
  EXPECT_FALSE(context.delegate->update_available);
}

TEST_F(EngineFlow, SkipAndLaterEndTheSession) {
  publish({item("2")});
  ASSERT_TRUE(start());
  dialogs->answer = UserChoice::skip;
  engine->check_for_updates();
  ASSERT_TRUE(pump_until([&] { return engine->can_check_for_updates(); }));
  EXPECT_FALSE(context.delegate->update_available);
  dialogs->answer = UserChoice::dismiss;
  engine->check_for_updates();
  // The count shows that the dialog came up a second time, so a version once skipped is offered
  // again when the user asks. Skipping clears update_available, while dismissing leaves it set.
  ASSERT_TRUE(pump_until([&] { return dialogs->found.size() == 2 && engine->can_check_for_updates(); }));
  EXPECT_TRUE(context.delegate->update_available);
  EXPECT_EQ(context.driver->stage_or_idle(), "idle");
}

TEST_F(EngineFlow, HostThatDoesNotQuitGetsTheRetry) {
  publish({item("2")});
  ASSERT_TRUE(start());
  dialogs->answer = UserChoice::install;
  engine->check_for_updates();
  // Ready means downloaded and unpacked: the new version's folder is in place before anyone has
  // agreed to install it.
  ASSERT_TRUE(pump_until([&] { return context.driver->stage_or_idle() == "ready"; }));
  EXPECT_TRUE(fs::exists(root / "2/bin/vexlo"));
  context.driver->install_update();
  ASSERT_TRUE(context.delegate->install_handler);
  EXPECT_TRUE(context.delegate->install_requested);
  // Taken out of the delegate first, so the function being run belongs to the test whatever
  // happens to the delegate's member meanwhile.
  auto handler = std::move(context.delegate->install_handler);
  handler();  // the host approved; no application here quits
  ASSERT_TRUE(pump_until([&] { return surface->hides > 0 && context.driver->stage_or_idle() == "installing"; }));
  EXPECT_FALSE(surface->window_visible());
  // Later hides are measured against this count, so the first wait cannot pass for the retry.
  int hides = surface->hides;
  context.driver->show_update_in_focus();  // invokes the retry: a new quit request and a new wait
  ASSERT_TRUE(pump_until([&] { return surface->hides > hides; }));
}

TEST_F(EngineFlow, WrongArchiveLengthIsRefusedBeforeUnpacking) {
  nlohmann::json j = nlohmann::json::parse(item("2"));
  // One byte less than the server sends. The archive's signature still fits and publish() signs
  // the changed feed, so the length is the only thing wrong.
  j["length"] = archive_body.size() - 1;
  publish({j.dump()});
  ASSERT_TRUE(start());
  dialogs->answer = UserChoice::install;
  engine->check_for_updates();
  ASSERT_TRUE(pump_until([&] { return surface->errors == 1; }));
  EXPECT_EQ(context.driver->stage_or_idle(), "error");
  EXPECT_FALSE(fs::exists(root / "2"));
  EXPECT_TRUE(fs::is_empty(root));  // the partial download is gone too
}

TEST_F(EngineFlow, CancelledDownloadLeavesNothing) {
  // A valid archive: a cancel that came too late would install it.
  hold_archive = true;
  publish({item("2")});
  ASSERT_TRUE(start());
  dialogs->answer = UserChoice::install;
  engine->check_for_updates();
  ASSERT_TRUE(pump_until([&] { return archive_requested(); }));
  ASSERT_EQ(context.driver->stage_or_idle(), "downloading");
  // The cancel must come before the release: in the other order the transfer could finish first
  // and the update would be unpacked.
  context.driver->cancel_download();
  release_archive();
  ASSERT_TRUE(pump_until([&] { return engine->can_check_for_updates(); }));
  EXPECT_EQ(context.driver->stage_or_idle(), "cancelled");
  // Cancelling is the user's choice, not a failure, so it must not raise an error window.
  EXPECT_EQ(surface->errors, 0);
  EXPECT_TRUE(fs::is_empty(root));
}

}  // namespace
}  // namespace vexlo::updater
