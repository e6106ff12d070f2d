#pragma once
// The host side of the native updater library: decides once per process
// whether the installed build may update itself, then loads
// libvexlo-updater.so by its full path and binds four of its C functions.
// The library's functions are called on the main thread only; its callback
// may arrive on any thread and only dispatches.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "desktop/updater_policy.h"

namespace vexlo::desktop {

inline constexpr std::string_view UPDATES_UNVERIFIED_REASON =
    "Updates could not be enabled for this build. Install a verified Vexlo release to use automatic updates.";
inline constexpr std::string_view UPDATES_START_FAILED_REASON =
    "Updates could not start. Your installed version remains available.";
inline constexpr std::size_t UPDATER_ERROR_BUFFER_BYTES = 1024;
inline constexpr std::size_t UPDATER_STATUS_BUFFER_BYTES = 2048;
inline constexpr std::size_t LATEST_VERSION_MAX_CHARS = 128;

struct NativeUpdaterOptions {
  // Runs the operation on the main thread soon; callable from any thread.
  std::function<void(std::function<void()> operation)> dispatch;
  // The library asks to install (kind 1).
  std::function<void()> request_install{};
  // The library reports an aborted installation (kind 2).
  std::function<void()> installation_aborted{};
  // The installed version folder instead of the running program's.
  std::optional<std::filesystem::path> app_path{};
  // Off the main thread; default a detached thread of its own.
  std::function<void(std::function<void()> operation)> background{};
  UpdaterDeployment deployment = build_deployment();
};

class NativeUpdater {
 public:
  explicit NativeUpdater(NativeUpdaterOptions options);
  ~NativeUpdater();
  NativeUpdater(const NativeUpdater&) = delete;
  NativeUpdater& operator=(const NativeUpdater&) = delete;

  // The one verification per process; later calls do nothing.
  void start();
  // On the main thread: loads and starts the library.
  void load(const std::filesystem::path& library, const UpdaterConfiguration& configuration);
  // {enabled, reason, updateAvailable, latestVersion, canCheck}.
  Json status() const;
  // {queued: false, ...status} while not enabled; else {queued, enabled: true}.
  Json check();
  void install();

  bool enabled() const;
  bool starting() const;
  const std::string& reason() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vexlo::desktop
