#pragma once
// The library's own update engine: the signed JSON feed over HTTPS, the verified
// download, unpacking into a versioned folder and the installer hand-over.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "feed.h"
#include "updater_state.h"

namespace vexlo::updater {

// The installed build's manifest (JSON): its feed, key, version and layout.
struct Manifest {
  std::string feed_url;            // "SUFeedURL", https
  PublicKey key{};                 // "SUPublicEDKey"
  bool automatic_checks = false;   // "SUEnableAutomaticChecks", exactly true
  std::string version;             // "VexloVersion", the running build
  std::filesystem::path install_root;  // "VexloInstallRoot": versions and the "current" link
  std::string executable;          // "VexloExecutable", relative to a version folder
  std::string ca_file;             // "VexloFeedCAFile", optional trust roots
};

// Throws std::runtime_error with the user-facing reason.
Manifest read_manifest(const std::filesystem::path& file);

// The standard dialogs the engine shows itself.
class UpdateDialogs {
 public:
  virtual ~UpdateDialogs() = default;
  virtual void update_found(const FeedItem& item, std::function<void(UserChoice)> reply) = 0;
  virtual void no_update() = 0;
};

struct EngineSettings {
  std::filesystem::path manifest;   // the manifest file
  std::filesystem::path installer;  // the installer program
  unsigned quit_grace_ms = 5000;    // the host's time to quit before the retry is offered
};

std::unique_ptr<UpdateEngine> make_engine(const EngineContext& context, std::shared_ptr<UpdateDialogs> dialogs,
                                          EngineSettings settings);

}  // namespace vexlo::updater
