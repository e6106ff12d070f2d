/*
 * Decides whether an installation may update itself: its manifest must name an allowed feed and
 * carry the required settings, and its files must match a signed list. read_bundle_manifest
 * supplies the JSON that validate_configuration judges, while verify_application rebuilds the list
 * with hash_installed_files and checks the signature over it. Both judgements are made against a
 * deployment, which build_deployment fills from build-time macros. A refusal is an
 * InvalidInputError with a fixed message, except that installed_bundle throws RuntimeFailure and a
 * manifest that does not enable updates gives an empty result.
 */
#include "desktop/updater_policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "common/sha256.h"
#include "common/text.h"
#include "desktop/url_parts.h"
#include "foundation/server/base64.h"
#include "http/update_check.h"

// The deployment's settings, fixed when the build is configured.
#ifndef VEXLO_UPDATE_WEB_HOST
#define VEXLO_UPDATE_WEB_HOST "vexlo.example"
#endif
#ifndef VEXLO_UPDATE_FEED_HOST
#define VEXLO_UPDATE_FEED_HOST "updates.vexlo.example"
#endif
#ifndef VEXLO_UPDATE_FEED_PREFIX
#define VEXLO_UPDATE_FEED_PREFIX "/linux/"
#endif
#ifndef VEXLO_RELEASE_PUBLIC_KEY
#define VEXLO_RELEASE_PUBLIC_KEY ""
#endif

namespace vexlo::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t SIGNATURE_BYTES = 64;
// 16 MiB, or 16,777,216 bytes; for a longer list read_small returns nothing and verification
// fails.
constexpr std::size_t FILE_LIST_MAX_BYTES = 16u << 20;
// 1 MiB, which is also the most that is hashed between two looks at the deadline.
constexpr std::size_t HASH_BLOCK_BYTES = 1u << 20;

// A missing key matches neither true nor false, so a setting that has to be false must be written
// out as false, not left out.
bool exactly(const Json& manifest, std::string_view key, bool value) {
  const auto it = manifest.find(std::string(key));
  return it != manifest.end() && it->is_boolean() && it->get<bool>() == value;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values other than EOF, and bytes above 0x7f are
  // negative where char is signed, hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A path the feed host could read as another folder: dot segments, encoded
// dots or slashes, back-slashes.
bool ambiguous_path(std::string_view path) {
  // Folding the case first lets one search find both "%2E" and "%2e".
  const std::string folded = lower(path);
  if (folded.find('\\') != std::string::npos || folded.find("%2e") != std::string::npos ||
      folded.find("%2f") != std::string::npos || folded.find("%5c") != std::string::npos) {
    return true;
  }
  std::size_t start = 0;
  // For "/a/b" the segments are "", "a" and "b". After the last one find gives npos, min turns it
  // into the size 4, and start becomes 5, which ends the loop.
  while (start <= folded.size()) {
    const std::size_t end = std::min(folded.find('/', start), folded.size());
    const std::string_view segment(folded.data() + start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

bool feed_allowed(const std::string& feed, const UpdaterDeployment& deployment) {
  // The advisory check's address rules first: https, port 443 or none, no user.
  if (!http::valid_update_url(feed)) return false;
  const auto parts = split_url(feed);
  if (!parts || parts->scheme != "https" || parts->userinfo || parts->query || parts->fragment) return false;
  if (parts->port && *parts->port != 443) return false;
  if (ambiguous_path(parts->path)) return false;
  return std::any_of(deployment.hosts.begin(), deployment.hosts.end(), [&](const FeedHost& allowed) {
    // The host must match as a whole, so a subdomain of an allowed host is refused. The prefix is
    // compared as plain text and needs its closing slash: "/updates/" admits "/updates/a.xml" but
    // not "/updates-old/a.xml".
    return !allowed.host.empty() && parts->host == lower(allowed.host) && parts->path.starts_with(allowed.prefix);
  });
}

std::optional<std::string> read_small(const fs::path& path, std::size_t limit) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  // Type and size come from the open descriptor, not from the path, so they describe the very file
  // that is read below.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= limit) {
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    // read may return fewer bytes than asked for. An error or a file that shrank leaves got short,
    // and the caller gets nothing rather than a partial text.
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == text.size()) out = std::move(text);
  }
  ::close(fd);
  return out;
}

// Removes the line ending a text file usually carries, before the base64 decoding; other white
// space stays.
std::string trim_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

bool ed25519_verify(std::string_view key, std::string_view message, std::string_view signature) {
  if (key.size() != SIGNING_KEY_BYTES || signature.size() != SIGNATURE_BYTES) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so the digest argument has to be null and the whole message goes
  // into a single EVP_DigestVerify call.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Besides 1 for a match and 0 for a mismatch, OpenSSL can return a negative value on an error;
  // comparing with 1 keeps that from counting as success.
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

[[noreturn]] void invalid(std::string_view message) { throw InvalidInputError(std::string(message)); }

void check_deadline(Deadline deadline) {
  if (std::chrono::steady_clock::now() > deadline) invalid(SIGNATURE_INVALID_MESSAGE);
}

// The buffer must not be empty: a read of 0 bytes returns 0, which looks like the end of the file
// and would yield the hash of no data.
std::string hash_file(const fs::path& path, std::vector<char>& buffer, Deadline deadline) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) invalid(SIGNATURE_INVALID_MESSAGE);
  Sha256 hash;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A signal interrupted the read before any data arrived, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      invalid(SIGNATURE_INVALID_MESSAGE);
    }
    if (n == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    // Looked at after each block, so that one large file cannot run far past the deadline. Nothing
    // else owns the descriptor, hence the close before the throw.
    if (std::chrono::steady_clock::now() > deadline) {
      ::close(fd);
      invalid(SIGNATURE_INVALID_MESSAGE);
    }
  }
  ::close(fd);
  return hash.finish_hex();
}

}  // namespace

const UpdaterDeployment& build_deployment() {
  static const UpdaterDeployment deployment{
      {FeedHost{VEXLO_UPDATE_WEB_HOST, "/updates/"}, FeedHost{VEXLO_UPDATE_FEED_HOST, VEXLO_UPDATE_FEED_PREFIX}},
      VEXLO_RELEASE_PUBLIC_KEY,
  };
  return deployment;
}

std::optional<UpdaterConfiguration> validate_configuration(const Json& manifest, const UpdaterDeployment& deployment) {
  // An empty result means updates are not switched on, and the other settings are then not judged.
  // Once they are on, anything wrong throws.
  if (!manifest.is_object() || !exactly(manifest, "VexloUpdaterEnabled", true)) return std::nullopt;
  const auto feed = manifest.find("SUFeedURL");
  if (feed == manifest.end() || !feed->is_string()) invalid(INVALID_FEED_MESSAGE);
  const std::string& feed_text = feed->get_ref<const std::string&>();
  if (!text::is_valid_utf8(feed_text) || text::length(feed_text) > FEED_URL_MAX_CHARS) invalid(INVALID_FEED_MESSAGE);
  if (!feed_allowed(feed_text, deployment)) invalid(FIXED_FEED_MESSAGE);

  const auto key = manifest.find("SUPublicEDKey");
  const auto channel = manifest.find("VexloUpdateChannel");
  std::optional<std::string> key_bytes;
  if (key != manifest.end() && key->is_string()) key_bytes = foundation::base64_decode(key->get<std::string>());
  std::string channel_text = "stable";
  bool channel_ok = true;
  // A missing channel means stable, but one that is present with another type, such as null or 1,
  // is refused instead of replaced by the default.
  if (channel != manifest.end()) {
    channel_ok = channel->is_string();
    if (channel_ok) channel_text = channel->get<std::string>();
  }
  if (!key_bytes || key_bytes->size() != SIGNING_KEY_BYTES || !channel_ok ||
      (channel_text != "beta" && channel_text != "stable")) {
    invalid(KEY_OR_CHANNEL_MESSAGE);
  }
  if (!exactly(manifest, "SUVerifyUpdateBeforeExtraction", true) || !exactly(manifest, "SURequireSignedFeed", true)) {
    invalid(SIGNED_FEED_MESSAGE);
  }
  if (!exactly(manifest, "SUAllowsAutomaticUpdates", false)) invalid(UNATTENDED_MESSAGE);
  // The key is known to be a string here: otherwise key_bytes would have stayed empty and the
  // check above would have thrown.
  return UpdaterConfiguration{feed_text, key->get<std::string>(), channel_text};
}

// Works on the path text alone: "/opt/app/bin/run" gives "/opt/app", while the relative "bin/run"
// is refused because nothing stands before "bin".
fs::path installed_bundle(const fs::path& executable) {
  const fs::path folder = executable.parent_path();
  if (folder.filename() != "bin" || folder.parent_path().empty()) throw RuntimeFailure(std::string(NOT_PACKAGED_MESSAGE));
  return folder.parent_path();
}

Json read_bundle_manifest(const fs::path& bundle) {
  const auto text = read_small(bundle / BUNDLE_MANIFEST_PATH, BUNDLE_MANIFEST_MAX_BYTES);
  if (!text) invalid(MANIFEST_UNREADABLE_MESSAGE);
  Json manifest;
  try {
    manifest = parse_json(*text);
  } catch (const std::exception&) {
    invalid(MANIFEST_UNREADABLE_MESSAGE);
  }
  if (!manifest.is_object()) invalid(MANIFEST_UNREADABLE_MESSAGE);
  return manifest;
}

// Builds one line per file, as sha256sum prints it: hash, two spaces, relative name, newline. The
// caller compares the text with the signed list byte for byte, so an added, missing, renamed or
// changed file makes the two differ.
std::string hash_installed_files(const fs::path& bundle, Deadline deadline) {
  std::vector<std::string> names;
  std::error_code error;
  fs::recursive_directory_iterator it(bundle, fs::directory_options::none, error);
  if (error) invalid(SIGNATURE_INVALID_MESSAGE);
  for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
    if (error) invalid(SIGNATURE_INVALID_MESSAGE);
    check_deadline(deadline);
    // symlink_status describes the link itself, so a link to a regular file is refused below
    // instead of being hashed as its target.
    const fs::file_status status = it->symlink_status(error);
    if (error) invalid(SIGNATURE_INVALID_MESSAGE);
    const std::string name = it->path().lexically_relative(bundle).generic_string();
    // Only the top-level entry is left out; the same name deeper down is walked like the rest. It
    // has to be a real directory, since a file or link in its place would otherwise go unnoticed.
    if (it.depth() == 0 && name == SIGNATURE_FOLDER) {
      if (status.type() != fs::file_type::directory) invalid(SIGNATURE_INVALID_MESSAGE);
      it.disable_recursion_pending();
      continue;
    }
    if (status.type() == fs::file_type::directory) continue;
    // A link could point anywhere, and sha256sum escapes these names: neither is ever a release file.
    if (status.type() != fs::file_type::regular || name.find_first_of("\n\r\\") != std::string::npos) {
      invalid(SIGNATURE_INVALID_MESSAGE);
    }
    names.push_back(name);
  }
  // A failed step ends the walk as if it had finished.
  if (error) invalid(SIGNATURE_INVALID_MESSAGE);
  // The walk yields entries in no specified order. Sorting compares bytes, so "B" comes before
  // "a", and the signed list has to use the same order to match.
  std::sort(names.begin(), names.end());
  std::vector<char> buffer(HASH_BLOCK_BYTES);
  std::string list;
  for (const std::string& name : names) {
    list += hash_file(bundle / name, buffer, deadline);
    list += "  ";
    list += name;
    list += '\n';
  }
  return list;
}

void verify_application(const fs::path& bundle, const UpdaterDeployment& deployment) {
  // The installation as a whole, under the key it carries itself.
  const Deadline first = std::chrono::steady_clock::now() + SIGNATURE_CHECK_TIMEOUT;
  const auto list = read_small(bundle / SIGNED_FILE_LIST, FILE_LIST_MAX_BYTES);
  const auto signature_text = read_small(bundle / FILE_LIST_SIGNATURE, 1024);
  const auto signer_text = read_small(bundle / SIGNER_KEY, 1024);
  if (!list || !signature_text || !signer_text) invalid(SIGNATURE_INVALID_MESSAGE);
  const auto signature = foundation::base64_decode(trim_line(*signature_text));
  const auto signer = foundation::base64_decode(trim_line(*signer_text));
  // Checked before the files are hashed, so a bad signature ends the work before the whole
  // installation is read.
  if (!signature || !signer || !ed25519_verify(*signer, *list, *signature)) invalid(SIGNATURE_INVALID_MESSAGE);
  if (hash_installed_files(bundle, first) != *list) invalid(SIGNATURE_INVALID_MESSAGE);

  // The signer: only the release key fixed in this build counts, never one
  // the installation brings along.
  const Deadline second = std::chrono::steady_clock::now() + SIGNATURE_CHECK_TIMEOUT;
  const auto release = foundation::base64_decode(deployment.release_key);
  // Uses the same list and signature as above, so the result covers the files just hashed. The
  // separate message marks a failure that comes after the files matched their list.
  if (deployment.release_key.empty() || !release || !ed25519_verify(*release, *list, *signature) ||
      std::chrono::steady_clock::now() > second) {
    invalid(RELEASE_SIGNING_MESSAGE);
  }
}

}  // namespace vexlo::desktop
