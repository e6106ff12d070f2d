/*
 * Takes an update from the manifest to the installer hand-over. start() loads the manifest and
 * publishes its feed URL, check() fetches and verifies the feed, download() fetches, verifies and
 * unpacks the archive, and install() spawns the installer and asks the host to quit. Network and
 * archive work runs on detached threads, which send their results back through post_to_main before
 * the delegate, driver or dialogs hear of them. The busy flag spans the whole sequence and stays
 * set once an installer is running. start() must succeed before a check, since the feed's key and
 * the running version come from the manifest.
 */
#include "engine.h"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include "transfer.h"
#include "unpack.h"

// POSIX leaves this declaration to the program; posix_spawn needs it to give the installer the
// host's environment.
extern char** environ;

namespace vexlo::updater {
namespace fs = std::filesystem;
namespace {

// 1 MiB, the limit handed to the feed fetch.
constexpr std::size_t MAX_FEED_BYTES = 1 << 20;
// 4 GiB. The cast comes before the shift because 4 << 30 does not fit a 32-bit int.
constexpr std::uint64_t MAX_ARCHIVE_BYTES = std::uint64_t(4) << 30;

// An absent optional key gives an empty string. A key that is present must hold a string, so an
// explicit null counts as malformed rather than absent.
std::string text_key(const nlohmann::json& j, const char* key, bool required) {
  auto it = j.find(key);
  if (it == j.end()) {
    if (required) throw std::runtime_error(std::string("The updater manifest lacks ") + key);
    return {};
  }
  if (!it->is_string()) throw std::runtime_error(std::string("The updater manifest has a malformed ") + key);
  return it->get<std::string>();
}

// The members are read on the calling thread only. Detached work gets copies of them, so it does
// not depend on the engine still existing when it finishes.
class Engine final : public UpdateEngine, public std::enable_shared_from_this<Engine> {
 public:
  Engine(const EngineContext& context, std::shared_ptr<UpdateDialogs> dialogs, EngineSettings settings)
      : context_(context), dialogs_(std::move(dialogs)), settings_(std::move(settings)) {}

  bool start(std::string& error) override {
    try {
      manifest_ = read_manifest(settings_.manifest);
    } catch (const std::exception& e) {
      error = e.what();
      return false;
    }
    // Later checks read the URL back from the delegate, so a value changed there takes effect at
    // the next check.
    context_.delegate->feed_url = manifest_.feed_url;
    return true;
  }
  bool automatically_checks_for_updates() const override { return manifest_.automatic_checks; }
  bool can_check_for_updates() const override { return !*busy_; }
  void check_for_update_information() override { check(false); }
  void check_for_updates() override { check(true); }

 private:
  // With user false the outcome goes to the delegate alone; with user true it is also shown, and a
  // found update goes on to the install choice. A call made while another check or download is
  // under way does nothing.
  void check(bool user) {
    if (*busy_) return;
    *busy_ = true;
    // Local copies for the thread's [=] capture; naming a member inside the lambda would capture
    // this instead.
    auto channels = context_.delegate->allowed_channels();
    std::string url = context_.delegate->feed_url;
    Manifest manifest = manifest_;
    auto ctx = context_;
    auto dialogs = dialogs_;
    auto busy = busy_;
    auto settings = settings_;
    std::thread([=] {
      std::optional<FeedItem> found;
      // Carries an exception's text over to the main thread, since the exception itself cannot
      // leave this one. Empty means the fetch and the selection succeeded.
      std::string failure;
      try {
        TransferOptions options;
        options.ca_file = manifest.ca_file;
        options.timeout_seconds = 60;
        auto items = parse_signed_feed(fetch_text(url, options, MAX_FEED_BYTES), manifest.key);
        found = select_update(items, manifest.version, channels);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      post_to_main([=] {
        if (!failure.empty()) {
          *busy = false;
          ctx.delegate->did_abort();
          if (user) ctx.driver->show_updater_error(failure, [] {});
          return;
        }
        if (!found) {
          *busy = false;
          ctx.delegate->did_not_find_update();
          if (user) dialogs->no_update();
          return;
        }
        ctx.delegate->did_find_valid_update(found->version, found->display_version);
        // A background check ends with the report to the delegate. The flag is cleared here so
        // that the user can start a check that opens the dialog.
        if (!user) {
          *busy = false;
          return;
        }
        FeedItem item = *found;
        dialogs->update_found(item, [=](UserChoice choice) {
          ctx.delegate->user_did_make_choice(choice);
          if (choice != UserChoice::install) {
            *busy = false;
            return;
          }
          download(ctx, manifest, item, busy, settings);
        });
      });
    }).detach();
  }

  // The common ending for failed downloads and installer starts. The flag is cleared first, so a
  // new check is already possible when the delegate and driver are told.
  static void fail(const EngineContext& ctx, const std::shared_ptr<bool>& busy, const std::string& message) {
    *busy = false;
    ctx.delegate->did_abort();
    ctx.driver->show_updater_error(message, [] {});
  }

  static void download(EngineContext ctx, Manifest manifest, FeedItem item, std::shared_ptr<bool> busy,
                       EngineSettings settings) {
    // Shared by the cancel callback and the thread, as either may outlive the other. It is atomic
    // because the two run on different threads.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    ctx.driver->show_download_initiated([cancelled] { cancelled->store(true); });
    std::thread([=] {
      // The version has passed is_numeric_version, so it holds only digits and dots and adds no
      // folder to the path: 1.2.3 gives .download-1.2.3.tar.gz.
      fs::path archive = manifest.install_root / (".download-" + item.version + ".tar.gz");
      std::error_code ec;
      // Clears what an interrupted run may have left under this name. The error_code overload
      // keeps a failed removal from throwing outside the try block.
      fs::remove(archive, ec);
      std::string failure;
      try {
        TransferOptions options;
        options.ca_file = manifest.ca_file;
        TransferObserver observer;
        observer.expected_length = [ctx](std::uint64_t n) {
          post_to_main([ctx, n] { ctx.driver->show_download_expected_length(n); });
        };
        observer.received = [ctx](std::uint64_t n) {
          post_to_main([ctx, n] { ctx.driver->show_download_received(n); });
        };
        observer.cancelled = cancelled.get();
        // The limit is the smaller of the announced length and 4 GiB. An item announcing 5 GiB
        // therefore gets the 4 GiB limit.
        fetch_file(item.url, options, archive, std::min(item.length, MAX_ARCHIVE_BYTES), observer);
        if (fs::file_size(archive) != item.length) throw std::runtime_error("The update archive has the wrong size");
        // Nothing of the archive is read before its signature holds.
        if (!verify_file_signature(manifest.key, archive, item.signature))
          throw std::runtime_error("The update archive's signature is not valid");
        post_to_main([ctx] { ctx.driver->show_extraction_started(); });
        // Unpacks under the install root while the host still runs. Moving the "current" link is
        // left to the installer, after the host has exited.
        unpack_archive(archive, manifest.install_root, item.version);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      // Removed after success and failure alike, as the unpacked folder is what the installer
      // uses.
      fs::remove(archive, ec);
      const bool was_cancelled = cancelled->load();
      post_to_main([=] {
        // Tested before failure, so an error raised after the user cancelled is not shown. A
        // cancel that arrives during unpacking also ends here, without the install offer.
        if (was_cancelled) {
          *busy = false;
          ctx.driver->dismiss_update_installation();
          return;
        }
        if (!failure.empty()) return fail(ctx, busy, failure);
        ctx.driver->show_ready_to_install([=](int choice) {
          if (choice != 1) {
            *busy = false;
            return;
          }
          // The install is passed as a continuation: no installer is spawned until the delegate
          // calls it.
          ctx.delegate->should_postpone_relaunch([=] { install(ctx, manifest, item, busy, settings); });
        });
      });
    }).detach();
  }

  static void install(EngineContext ctx, Manifest manifest, FeedItem item, std::shared_ptr<bool> busy,
                      EngineSettings settings) {
    std::string pid = std::to_string(::getpid());
    std::string root = manifest.install_root.string();
    std::string installer = settings.installer.string();
    // The order is the installer's command line: pid, root, version, executable. posix_spawn wants
    // mutable char pointers, hence the by-value parameters and local strings, which live until the
    // call returns.
    std::vector<char*> argv{installer.data(), pid.data(), root.data(), item.version.data(),
                            manifest.executable.data(), nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A session of its own detaches the installer from the host's terminal and process group,
    // because it has to outlive the host.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t child = 0;
    int rc = posix_spawn(&child, installer.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns its error code instead of setting errno.
    if (rc != 0) return fail(ctx, busy, "The installer could not start");
    ask_to_quit(ctx, settings.quit_grace_ms);
  }

  // Asks the application to quit, then waits grace_ms. If the process is still alive when the
  // timer fires, the driver gets a retry callback that repeats only this request; the installer
  // already waiting is not spawned again.
  static void ask_to_quit(EngineContext ctx, unsigned grace_ms) {
    if (GApplication* app = g_application_get_default()) g_application_quit(app);
    auto* task = new std::function<void()>([ctx, grace_ms] {
      ctx.driver->show_installing(false, [ctx, grace_ms] { ask_to_quit(ctx, grace_ms); });
    });
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, grace_ms,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  EngineContext context_;
  std::shared_ptr<UpdateDialogs> dialogs_;
  EngineSettings settings_;
  Manifest manifest_;
  std::shared_ptr<bool> busy_ = std::make_shared<bool>(false);
};

}  // namespace

Manifest read_manifest(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("The updater manifest is missing");
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, a syntax error yields a discarded value, which the is_object test
  // then rejects.
  auto j = nlohmann::json::parse(text.str(), nullptr, false);
  if (!j.is_object()) throw std::runtime_error("The updater manifest is malformed");
  Manifest m;
  m.feed_url = text_key(j, "SUFeedURL", true);
  if (m.feed_url.rfind("https://", 0) != 0) throw std::runtime_error("The update feed must use HTTPS");
  auto key = parse_public_key(text_key(j, "SUPublicEDKey", true));
  if (!key) throw std::runtime_error("The update signing key is invalid");
  m.key = *key;
  auto automatic = j.find("SUEnableAutomaticChecks");
  // Anything but a literal true, such as 1 or "true", leaves automatic checks off.
  m.automatic_checks = automatic != j.end() && automatic->is_boolean() && automatic->get<bool>();
  m.version = text_key(j, "VexloVersion", true);
  if (!is_numeric_version(m.version)) throw std::runtime_error("The running version is malformed");
  m.install_root = text_key(j, "VexloInstallRoot", true);
  m.executable = text_key(j, "VexloExecutable", true);
  // The installer appends this to the "current" folder, so it must stay relative. The test for
  // ".." is a plain substring search and also refuses a name like app..old.
  if (m.executable.empty() || m.executable.front() == '/' || m.executable.find("..") != std::string::npos)
    throw std::runtime_error("The updater manifest has a malformed VexloExecutable");
  m.ca_file = text_key(j, "VexloFeedCAFile", false);
  return m;
}

std::unique_ptr<UpdateEngine> make_engine(const EngineContext& context, std::shared_ptr<UpdateDialogs> dialogs,
                                          EngineSettings settings) {
  return std::make_unique<Engine>(context, std::move(dialogs), std::move(settings));
}

}  // namespace vexlo::updater
