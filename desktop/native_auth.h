#pragma once
// Saved sign-in restoration for the trusted native window: the supervisor
// reads the member credential from the vault, proves to its own server that
// both know it (keyed proofs over /api/auth/native-session, the credential is
// never sent) and hands the page only the short-lived local session ticket.
// Sign-out writes one flag into the profile's state database, which the server
// reads. The state database is opened directly (read-only, or read-write for
// the flag) and never created here.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace vexlo::foundation {
class CredentialVault;
}

namespace vexlo::desktop {

inline constexpr std::string_view STATE_DB_FILE = "vexlo_node.db";
inline constexpr std::string_view NATIVE_SESSION_PATH = "/api/auth/native-session";
inline constexpr int STATE_DB_BUSY_TIMEOUT_MS = 2000;
inline constexpr double NATIVE_SESSION_TIMEOUT_SECONDS = 3;
inline constexpr std::size_t NATIVE_SESSION_ANSWER_LIMIT = 8192;
inline constexpr std::size_t NONCE_MIN_CHARS = 32;
inline constexpr std::size_t NONCE_MAX_CHARS = 128;
inline constexpr std::size_t TICKET_RANDOM_CHARS = 43;
// Tickets live 8 hours on the server; an hour more allows for clock skew.
inline constexpr std::int64_t TICKET_MAX_AHEAD_MS = 32400LL * 1000;

inline constexpr std::string_view LOCAL_ORIGIN_MESSAGE = "Exact local desktop origin required.";
inline constexpr std::string_view DAMAGED_INDEX_MESSAGE =
    "The state database's shared-memory index was cut short by another program; nothing was read or written. "
    "Restart the workbench to recover it.";
inline constexpr std::string_view ZEROED_INDEX_MESSAGE =
    "The state database's shared-memory index was overwritten with zeros by another program; nothing was read or "
    "written. Restart the workbench to recover it.";
inline constexpr std::string_view RESTORE_FAILED_MESSAGE =
    "Saved sign-in could not be restored. Retry after the local connection is available; your saved credentials were "
    "retained.";
inline constexpr std::string_view INCOMPATIBLE_TICKET_MESSAGE =
    "Local sign-in response is incompatible; no credential was exposed.";

// One exchange with the server's native-session route: the method ("GET" or
// "POST"), the body for POST; the decoded answer. Any failure throws.
using NativeSessionExchange = std::function<Json(std::string_view method, const std::optional<Json>& body)>;

// The value of a meta key of the profile's state database, decoded; nothing
// when the database file or the key does not exist. CredentialUnavailable
// "invalid-profile" when the database path is a symbolic link.
std::optional<Json> metadata(const std::filesystem::path& profile_dir, std::string_view key);

struct RestoreOptions {
  bool interactive = false;
  // Used instead of a vault over the helper process (interactive as above).
  foundation::CredentialVault* vault = nullptr;
  // Used instead of the loopback HTTP exchange with the origin.
  NativeSessionExchange exchange{};
  // Wall-clock milliseconds since the epoch; default the system clock.
  std::function<std::int64_t()> now_ms{};
};

// {"valid": true, "localSession": {token, expiresAtMs, profile}},
// {"valid": false, "signedOut": bool} or {"valid": false, "reason": "no-saved-member"}.
Json restore(std::string_view origin, const std::filesystem::path& profile_dir, const RestoreOptions& options = {});

// {"signedOut": true}; creates no database.
Json sign_out(const std::filesystem::path& profile_dir);

// The HTTP exchange restore uses by default, on the origin's port.
NativeSessionExchange loopback_native_session(std::uint16_t port);

}  // namespace vexlo::desktop
