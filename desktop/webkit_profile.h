#pragma once
// Each data root's own persistent web-view identity: a random version-4 UUID
// in "webkit-profile.json", the only link between the profile and its browser
// state. A copied or moved profile, or an existing one without an identity,
// stops the start instead of opening some other store.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "desktop/shell_policy.h"

namespace vexlo::desktop {

inline constexpr std::string_view PROFILE_MARKER = "webkit-profile.json";
inline constexpr std::string_view PROFILE_LOCK = "webkit-profile.lock";
inline constexpr std::string_view PROFILE_PENDING_PREFIX = ".webkit-profile-";
inline constexpr std::string_view PROFILE_PENDING_SUFFIX = ".pending";
inline constexpr std::size_t PROFILE_PENDING_HEX = 32;
inline constexpr std::size_t PROFILE_MAX_BYTES = 4096;
inline constexpr double PROFILE_LOCK_SECONDS = 5;
inline constexpr int PROFILE_SCHEMA = 1;

inline constexpr std::string_view INVALID_IDENTIFIER_MESSAGE =
    "Invalid WebKit profile identifier; original files retained.";
inline constexpr std::string_view PROFILE_LINK_MESSAGE = "WebKit profile metadata cannot be a symbolic link.";
inline constexpr std::string_view PROFILE_INVALID_MESSAGE = "WebKit profile metadata is invalid; original files retained.";
inline constexpr std::string_view PROFILE_MOVED_MESSAGE =
    "This WebKit profile was copied or moved. Explicit profile migration is required; no browser store was opened.";
inline constexpr std::string_view PROFILE_UNMARKED_MESSAGE =
    "Existing profile has no isolated WebKit identity. Explicit migration or a new empty profile with re-sign-in is "
    "required. Existing browser data, credentials, workspaces and results were not changed.";
inline constexpr std::string_view STORE_NOT_PERSISTENT_MESSAGE = "A persistent isolated WebKit datastore is required.";
inline constexpr std::string_view STORE_WRONG_MESSAGE = "WebKit returned the wrong profile datastore; startup stopped.";
inline constexpr std::string_view STORE_UUID_MESSAGE = "WebKit profile UUID could not be constructed.";
inline constexpr std::string_view CONFIGURATION_NOT_APPLIED_MESSAGE = "WebKit profile configuration was not applied.";
inline constexpr std::string_view VIEW_CHANGED_STORE_MESSAGE = "WebKit view changed profile datastore.";

// The parsed identity file.
struct ProfileRecord {
  std::string data_store_identifier;
  std::string profile_path;
  int schema = PROFILE_SCHEMA;

  Json to_json() const;
  friend bool operator==(const ProfileRecord&, const ProfileRecord&) = default;
};

// The identity file's text: sorted keys, ", " and ": ", a line feed.
std::string profile_text(const ProfileRecord& record);

// `value` when it is a canonical, non-zero version-4 UUID text; else
// WebKitProfileError INVALID_IDENTIFIER_MESSAGE.
std::string profile_identifier(const Json& value);

struct ProfileOptions {
  double lock_seconds = PROFILE_LOCK_SECONDS;
  // Runs after the pending file is written and before it is renamed (tests
  // inject a failed write here).
  std::function<void()> before_publish{};
};

// Reads, or for a fresh root creates, the root's identity. WebKitProfileError
// for a refusal (exit status 3), RuntimeFailure when the lock is held past
// lock_seconds (a start failure).
ProfileRecord load_or_create_profile(const std::filesystem::path& root, const ProfileOptions& options = {});

// The same identity for a fresh root, from a start without a window, so that
// a later window opens the profile that start made. Any other root is left
// exactly as it is (a window start decides about it): nothing is read,
// checked or written there. The record when one was written; RuntimeFailure
// when the lock is held past lock_seconds.
std::optional<ProfileRecord> create_profile_if_fresh(const std::filesystem::path& root,
                                                     const ProfileOptions& options = {});

// What validate_store reads of a website data store.
class WebsiteStore {
 public:
  virtual ~WebsiteStore() = default;
  virtual bool persistent() const = 0;
  // The store's own identifier, when it offers one.
  virtual std::optional<std::string> identifier() const = 0;
};

// `store` when it is persistent and carries `identifier` (compared in lower
// case); WebKitProfileError otherwise.
const WebsiteStore& validate_store(const WebsiteStore* store, std::string_view identifier);

// Where the web view keeps the store of one identifier: per user, outside
// every data root (so a root's freshness check never meets it), under
// XDG_DATA_HOME and XDG_CACHE_HOME (defaults ~/.local/share and ~/.cache).
struct StoreDirectories {
  std::filesystem::path data;
  std::filesystem::path cache;
};
StoreDirectories store_directories(std::string_view identifier);

}  // namespace vexlo::desktop
