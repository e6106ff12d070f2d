#pragma once
// Whether the installed build may update itself: the rules its updater
// manifest must meet, and the check that every installed file is the one the
// release signed. The installed build is one version folder of the install
// root (the parent of the executable's "bin/"); its lib/ holds the updater
// library and the manifest the library reads too.
#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/application_files.h"
#include "common/errors.h"
#include "common/json.h"

namespace vexlo::desktop {

inline constexpr std::string_view BUNDLE_MANIFEST_PATH = application_files::UPDATER_MANIFEST;
inline constexpr std::string_view UPDATER_LIBRARY_PATH = application_files::UPDATER_LIBRARY;
// The release's signed list of the installed files: "<sha256 hex>  <path>"
// lines, sorted by path bytes, as sha256sum writes them; the detached Ed25519
// signature over the list's bytes and the signer's public key, both base64.
inline constexpr std::string_view SIGNATURE_FOLDER = "signature";
inline constexpr std::string_view SIGNED_FILE_LIST = application_files::SIGNED_FILE_LIST;
inline constexpr std::string_view FILE_LIST_SIGNATURE = application_files::FILE_LIST_SIGNATURE;
inline constexpr std::string_view SIGNER_KEY = application_files::SIGNER_KEY;

inline constexpr std::size_t FEED_URL_MAX_CHARS = 2048;
inline constexpr std::size_t SIGNING_KEY_BYTES = 32;
inline constexpr std::chrono::seconds SIGNATURE_CHECK_TIMEOUT{10};
// A manifest is a small document; anything larger is not one.
inline constexpr std::size_t BUNDLE_MANIFEST_MAX_BYTES = 65536;

inline constexpr std::string_view INVALID_FEED_MESSAGE = "Invalid update feed";
inline constexpr std::string_view FIXED_FEED_MESSAGE = "Updates require a fixed Vexlo HTTPS feed";
inline constexpr std::string_view KEY_OR_CHANNEL_MESSAGE = "Invalid update signing key or channel";
inline constexpr std::string_view SIGNED_FEED_MESSAGE = "Signed feed and archive validation are required";
inline constexpr std::string_view UNATTENDED_MESSAGE = "Unattended installation is not enabled";
inline constexpr std::string_view SIGNATURE_INVALID_MESSAGE = "Application signature is invalid";
inline constexpr std::string_view RELEASE_SIGNING_MESSAGE = "Developer ID signing is required to enable updates";
inline constexpr std::string_view UPDATER_MISSING_MESSAGE = "Native updater is missing";
inline constexpr std::string_view NOT_PACKAGED_MESSAGE = "The running program is not an installed build";
inline constexpr std::string_view MANIFEST_UNREADABLE_MESSAGE = "The updater manifest cannot be read";

// A feed host and the path its feeds must lie under.
struct FeedHost {
  std::string host;    // lower case
  std::string prefix;  // begins and ends with "/"
};

// What the deployment fixes at build time: the vendor's main web domain and
// its dedicated update host, and the release signing key, the only signer
// whose installations may update themselves.
struct UpdaterDeployment {
  std::array<FeedHost, 2> hosts;
  std::string release_key;  // standard base64 of the Ed25519 public key; empty: none
};
const UpdaterDeployment& build_deployment();

struct UpdaterConfiguration {
  std::string feed;
  std::string key;
  std::string channel;  // "stable" or "beta"
};

// Nothing when VexloUpdaterEnabled is not exactly true; InvalidInputError with
// the rule's message when any other rule fails.
std::optional<UpdaterConfiguration> validate_configuration(const Json& manifest,
                                                           const UpdaterDeployment& deployment = build_deployment());

// The version folder of a packaged executable (".../<version>/bin/vexlo");
// RuntimeFailure for a program that does not lie in a "bin" folder.
std::filesystem::path installed_bundle(const std::filesystem::path& executable);

// The bundle's manifest as a JSON object; InvalidInputError when it is
// missing, too large, not JSON or not an object.
Json read_bundle_manifest(const std::filesystem::path& bundle);

using Deadline = std::chrono::steady_clock::time_point;

// The sha256sum-style list of every regular file of the bundle outside the
// signature folder, sorted by path; InvalidInputError for a file that is
// neither a regular file nor a folder (links included), an unreadable one,
// or the deadline passing.
std::string hash_installed_files(const std::filesystem::path& bundle, Deadline deadline);

// Fails with SIGNATURE_INVALID_MESSAGE when the installation does not match
// its signed list under the signer key it carries, and with
// RELEASE_SIGNING_MESSAGE when the list is not signed by the deployment's
// release key. Each check has its own SIGNATURE_CHECK_TIMEOUT.
void verify_application(const std::filesystem::path& bundle, const UpdaterDeployment& deployment = build_deployment());

}  // namespace vexlo::desktop
