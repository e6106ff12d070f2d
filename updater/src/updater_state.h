#pragma once
// The process-wide updater state behind the C interface: the delegate that keeps
// the found update and the install handshake, and the engine that checks,
// downloads and installs.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "progress_driver.h"
#include "vexlo_updater.h"

namespace vexlo::updater {

enum class UserChoice { skip = 0, install = 1, dismiss = 2 };

// Runs a task on the main thread's GLib default context.
void post_to_main(std::function<void()> task);
bool on_main_thread();

class UpdaterDelegate : public std::enable_shared_from_this<UpdaterDelegate> {
 public:
  static constexpr std::size_t MAX_VERSION_CODE_POINTS = 128;

  std::function<void()> install_handler;
  std::optional<std::string> channel;  // nullopt: the channel text was not UTF-8
  std::string feed_url;
  vexlo_updater_callback request = nullptr;
  bool install_requested = false;
  bool update_available = false;
  std::optional<std::string> latest_version;

  std::set<std::string> allowed_channels() const;
  void did_find_valid_update(const std::string& version, const std::string& display_version);
  void did_not_find_update();
  void user_did_make_choice(UserChoice choice);
  // Always true: the relaunch waits for the host.
  bool should_postpone_relaunch(std::function<void()> continuation);
  void did_abort();
};

// The first `limit` code points of UTF-8 text, never cut inside a sequence.
std::string cut_code_points(const std::string& text, std::size_t limit);

// The updater proper: check, download, install.
class UpdateEngine {
 public:
  virtual ~UpdateEngine() = default;
  // False with a description (possibly empty) when the updater cannot start. May throw.
  virtual bool start(std::string& error) = 0;
  virtual bool automatically_checks_for_updates() const = 0;
  virtual bool can_check_for_updates() const = 0;
  virtual void check_for_update_information() = 0;  // silent probe
  virtual void check_for_updates() = 0;             // user-initiated, with dialogs
};

struct EngineContext {
  std::shared_ptr<UpdaterDelegate> delegate;
  std::shared_ptr<ProgressDriver> driver;
};

using EngineFactory = std::function<std::unique_ptr<UpdateEngine>(const EngineContext&)>;
using DriverFactory = std::function<std::shared_ptr<ProgressDriver>()>;

// The library's own factories are installed by its entry file; tests install scripted ones.
void set_factories(EngineFactory engine, DriverFactory driver);
// Defined by the shared library's entry file (the GTK window and the real
// engine); absent in programs that install their own factories.
__attribute__((weak)) void install_default_factories();
// Forgets the started state (tests only: nothing stops the updater in a host).
void reset_for_tests();
std::string status_json();

}  // namespace vexlo::updater
