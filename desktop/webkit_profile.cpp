/*
 * Gives a root folder one lasting WebKit identity: a version 4 UUID stored with the root's
 * resolved path in a marker file, from which the data and cache directories are derived. Both
 * entry points resolve the root, take an exclusive file lock, look at the marker under it and
 * write a new identity only when the root is still fresh. They differ in what an unsuitable root
 * means: load_or_create_profile returns a valid existing record and throws for the rest, while
 * create_profile_if_fresh answers nullopt for a root that is already in use. validate_store then
 * checks that an opened store carries that same identifier.
 */
#include "desktop/webkit_profile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/durable_file.h"
#include "common/errors.h"
#include "desktop/launcher.h"

namespace vexlo::desktop {

namespace fs = std::filesystem;

namespace {

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_link(const fs::path& path) {
  std::error_code error;
  return fs::is_symlink(fs::symlink_status(path, error));
}

// A real entry of the given type, never a link.
bool real(const fs::directory_entry& entry, fs::file_type type) {
  std::error_code error;
  return entry.symlink_status(error).type() == type;
}

// Matches only names that create_profile's write can leave behind, since fresh deletes what
// matches. The length is compared first, so the prefix and suffix cannot overlap and the digit
// loop stays inside the string.
bool pending_name(const std::string& name) {
  if (name.size() != PROFILE_PENDING_PREFIX.size() + PROFILE_PENDING_HEX + PROFILE_PENDING_SUFFIX.size()) return false;
  if (!name.starts_with(PROFILE_PENDING_PREFIX) || !name.ends_with(PROFILE_PENDING_SUFFIX)) return false;
  for (std::size_t i = 0; i < PROFILE_PENDING_HEX; ++i) {
    if (!lower_hex(name[PROFILE_PENDING_PREFIX.size() + i])) return false;
  }
  return true;
}

// Strips the hyphens from as many UUIDs as it takes; one gives 32 digits, so a count of 40 uses a
// second. The digits include the UUID's fixed version digit, so not every position is random.
std::string random_hex(std::size_t count) {
  std::string out;
  while (out.size() < count) {
    for (char c : random_uuid()) {
      if (c != '-' && out.size() < count) out += c;
    }
  }
  return out;
}

// The exclusive advisory lock on the profile lock file, held for its life.
class ProfileLock {
 public:
  ProfileLock(const fs::path& path, double seconds) {
    // O_NOFOLLOW makes a link fail with ELOOP, which gets its own message. O_CLOEXEC keeps a
    // started program from inheriting the descriptor, which would hold the lock after this process
    // closed its own.
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      if (errno == ELOOP) throw WebKitProfileError(std::string(PROFILE_LINK_MESSAGE));
      throw RuntimeFailure("WebKit profile lock could not be opened: " + path.string());
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The lock is tried before the deadline is looked at, so a wait of zero seconds still makes
    // one attempt.
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::close(fd_);
        throw RuntimeFailure("The WebKit profile is locked by another process; startup stopped.");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Closing the descriptor releases the lock. The file stays on disk: if it were removed, a
  // waiting process could lock the old file while another locked a new one of the same name.
  ~ProfileLock() { ::close(fd_); }
  ProfileLock(const ProfileLock&) = delete;
  ProfileLock& operator=(const ProfileLock&) = delete;

 private:
  int fd_ = -1;
};

[[noreturn]] void invalid() { throw WebKitProfileError(std::string(PROFILE_INVALID_MESSAGE)); }

// The identity file's bytes: a regular file of at most PROFILE_MAX_BYTES.
std::string read_marker(const fs::path& path) {
  // Non-blocking: a FIFO in its place must not stall the start.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) invalid();
  struct stat info {};
  std::string text;
  // The type and size are checked on the open descriptor, so the answer concerns the very file
  // that is read and not whatever the path names later.
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
            static_cast<std::size_t>(info.st_size) <= PROFILE_MAX_BYTES;
  if (ok) {
    char buffer[PROFILE_MAX_BYTES + 1];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) ok = false;
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
      // The file may have grown since fstat. The buffer is one byte larger than the limit, so a
      // single read is enough to notice an oversized text.
      if (text.size() > PROFILE_MAX_BYTES) {
        ok = false;
        break;
      }
    }
  }
  ::close(fd);
  if (!ok) invalid();
  return text;
}

ProfileRecord parse_marker(const std::string& text) {
  Json value;
  try {
    JsonReadOptions options;
    options.duplicate_keys_message = std::string(PROFILE_INVALID_MESSAGE);
    value = parse_json(text, options);
  } catch (const std::exception&) {
    invalid();
  }
  // Exactly these three members: with the size fixed at 3, an unknown extra member is refused just
  // like a missing one.
  if (!value.is_object() || value.size() != 3 || !value.contains("schema") || !value.contains("profilePath") ||
      !value.contains("dataStoreIdentifier")) {
    invalid();
  }
  const Json& schema = value["schema"];
  if (!schema.is_number_integer() || schema.get<std::int64_t>() != PROFILE_SCHEMA) invalid();
  if (!value["profilePath"].is_string()) invalid();
  ProfileRecord record;
  // The identifier's type and form are checked in profile_identifier, so a bad one throws the
  // identifier message and not the invalid profile message.
  record.data_store_identifier = profile_identifier(value["dataStoreIdentifier"]);
  record.profile_path = value["profilePath"].get<std::string>();
  return record;
}

// A fresh root holds only the locks and the supervisor's empty folders. The
// leftover of a failed or killed identity write is not counted; it is removed
// when `remove_leftovers`, and only once the whole root is found fresh: any
// other root keeps it as it keeps everything else.
bool fresh(const fs::path& root, bool remove_leftovers) {
  std::error_code error;
  std::vector<fs::path> leftovers;
  for (const fs::directory_entry& entry : fs::directory_iterator(root, error)) {
    const std::string name = entry.path().filename().string();
    if (pending_name(name) && real(entry, fs::file_type::regular)) {
      leftovers.push_back(entry.path());
      continue;
    }
    // The lock file has to be tolerated because callers holding the lock have just created it. A
    // link or folder under that name fails the type check and falls through to the refusal.
    if (name == PROFILE_LOCK || name == LOCK_FILE) {
      if (real(entry, fs::file_type::regular)) continue;
    } else if (name == "data" || name == "state" || name == "browser" || name == "results") {
      std::error_code empty_error;
      if (real(entry, fs::file_type::directory) && fs::is_empty(entry.path(), empty_error) && !empty_error) continue;
    }
    return false;
  }
  // A root that cannot be opened gives an empty loop; without this check it would pass as fresh.
  if (error) return false;
  if (remove_leftovers) {
    for (const fs::path& leftover : leftovers) {
      if (fs::remove(leftover, error); error) return false;
    }
  }
  return true;
}

// The root, made owner-only when missing, resolved.
fs::path profile_root(const fs::path& root_in) {
  fs::path root = fs::absolute(expand_home(root_in.string()));
  if (!fs::exists(root)) {
    fs::create_directories(root);
    // Only a root created here gets its mode set; an existing folder keeps its permissions.
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
  }
  // Links are resolved so that the same folder reached by different paths yields the same text,
  // which is what the stored profilePath is compared with.
  return fs::canonical(root);
}

// Writes a fresh root's new identity; the caller holds the profile lock.
ProfileRecord create_profile(const fs::path& root, const ProfileOptions& options) {
  ProfileRecord record;
  record.profile_path = root.string();
  record.data_store_identifier = profile_identifier(random_uuid());
  const std::string text = profile_text(record);
  // The helper adds 16 random hex digits of its own after this prefix.
  const std::string prefix = std::string(PROFILE_PENDING_PREFIX) + random_hex(PROFILE_PENDING_HEX - 16);
  AtomicWriteOptions write;
  write.temp_name = TempName{prefix, PROFILE_PENDING_SUFFIX};
  write.mode = 0600;
  write_file_atomic(root / PROFILE_MARKER, write, [&](const std::function<void(std::string_view)>& sink) {
    sink(text);
    // The hook runs after the text is handed over but still inside the write callback.
    if (options.before_publish) options.before_publish();
  });
  return record;
}

fs::path xdg_base(const char* variable, const char* fallback) {
  // An empty or relative value is ignored in favour of the fallback under the home folder, as the
  // XDG base directory rules ask.
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') return value;
  return expand_home(std::string("~/") + fallback);
}

}  // namespace

Json ProfileRecord::to_json() const {
  Json out = Json::object();
  out["dataStoreIdentifier"] = data_store_identifier;
  out["profilePath"] = profile_path;
  out["schema"] = schema;
  return out;
}

std::string profile_text(const ProfileRecord& record) {
  JsonWriteOptions options;
  options.sort_keys = true;
  options.spaced = true;
  options.ensure_ascii = true;
  return write_json(record.to_json(), options) + "\n";
}

// Accepts only the lowercase 8-4-4-4-12 form and returns it unchanged. An uppercase UUID is
// refused, not converted, so equal identifiers are always equal strings.
std::string profile_identifier(const Json& value) {
  const auto refuse = [] { throw WebKitProfileError(std::string(INVALID_IDENTIFIER_MESSAGE)); };
  if (!value.is_string()) refuse();
  const std::string& text = value.get_ref<const std::string&>();
  if (text.size() != 36) refuse();
  bool zero = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !lower_hex(text[i])) refuse();
    if (!hyphen && text[i] != '0') zero = false;
  }
  // Version 4 of the RFC 4122 variant.
  if (zero || text[14] != '4' || (text[19] != '8' && text[19] != '9' && text[19] != 'a' && text[19] != 'b')) refuse();
  return text;
}

ProfileRecord load_or_create_profile(const fs::path& root_in, const ProfileOptions& options) {
  const fs::path root = profile_root(root_in);
  const fs::path marker = root / PROFILE_MARKER;
  if (is_link(marker) || is_link(root / PROFILE_LOCK)) throw WebKitProfileError(std::string(PROFILE_LINK_MESSAGE));
  ProfileLock lock(root / PROFILE_LOCK, options.lock_seconds);
  std::error_code error;
  // The marker is looked at again under the lock, because another process may have written it
  // while this one waited.
  const fs::file_status status = fs::symlink_status(marker, error);
  if (fs::is_symlink(status)) throw WebKitProfileError(std::string(PROFILE_LINK_MESSAGE));
  if (fs::exists(status)) {
    ProfileRecord record = parse_marker(read_marker(marker));
    // A root that was moved or copied no longer matches: a marker written in /a/root and found in
    // /b/root throws, so two folders do not share one store.
    if (record.profile_path != root.string()) throw WebKitProfileError(std::string(PROFILE_MOVED_MESSAGE));
    return record;
  }
  if (!fresh(root, true)) throw WebKitProfileError(std::string(PROFILE_UNMARKED_MESSAGE));
  return create_profile(root, options);
}

std::optional<ProfileRecord> create_profile_if_fresh(const fs::path& root_in, const ProfileOptions& options) {
  const fs::path root = profile_root(root_in);
  const fs::path marker = root / PROFILE_MARKER;
  // Looked at before the lock, whose file an existing root must not gain.
  if (is_link(root / PROFILE_LOCK) || !fresh(root, false)) return std::nullopt;
  ProfileLock lock(root / PROFILE_LOCK, options.lock_seconds);
  std::error_code error;
  // Anything in its place but a missing file (one that cannot be looked at included).
  if (fs::symlink_status(marker, error).type() != fs::file_type::not_found) return std::nullopt;
  // The earlier look was made without the lock, so freshness is decided again here, and only now
  // are leftovers deleted.
  if (!fresh(root, true)) return std::nullopt;
  return create_profile(root, options);
}

const WebsiteStore& validate_store(const WebsiteStore* store, std::string_view identifier) {
  if (store == nullptr || !store->persistent()) throw WebKitProfileError(std::string(STORE_NOT_PERSISTENT_MESSAGE));
  std::optional<std::string> own = store->identifier();
  if (!own) throw WebKitProfileError(std::string(STORE_WRONG_MESSAGE));
  // Only the store's side is lowered, so the caller must pass a lowercase identifier. The cast
  // matters because tolower is undefined for negative char values.
  for (char& c : *own) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (*own != identifier) throw WebKitProfileError(std::string(STORE_WRONG_MESSAGE));
  return *store;
}

StoreDirectories store_directories(std::string_view identifier) {
  // Validation comes before the text becomes a folder name; a checked identifier has only hex
  // digits and hyphens, so it cannot lead out of the parent folder. The paths are only computed,
  // not created.
  const std::string id = profile_identifier(std::string(identifier));
  return {xdg_base("XDG_DATA_HOME", ".local/share") / "vexlo-webkit-profiles" / id,
          xdg_base("XDG_CACHE_HOME", ".cache") / "vexlo-webkit-profiles" / id};
}

}  // namespace vexlo::desktop
