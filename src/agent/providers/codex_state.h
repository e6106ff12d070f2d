#pragma once
// Preparing an empty client state folder for saved Codex conversations. A
// new, empty state folder would be filled by the client from the signed-in
// client home on first use; instead the pinned client creates its own empty
// state there once, with its own migrations, from a throwaway home that holds
// no sign-in and no history. Nothing here writes a database or a schema, and
// a state folder that already has content is never touched.
#include <filesystem>

#include "agent/errors.h"

namespace vexlo::agent {

inline constexpr double STATE_INIT_SECONDS = 8;
inline constexpr double STATE_LOCK_RETRY_SECONDS = 0.025;
inline constexpr std::size_t STATE_REPLY_LIMIT = 65537;
inline constexpr const char* STATE_LOCK_SUFFIX = ".initialize.lock";
inline constexpr const char* STATE_HOME_PREFIX = ".codex-state-init-";
inline constexpr const char* STATE_UNAVAILABLE = "Provider state directory is unavailable";
inline constexpr const char* STATE_INIT_FAILED = "Provider state initialization failed; reconnect to retry";

// True when this call initialised `state_folder`, false when the folder
// already had content. ActionError STATE_UNAVAILABLE when the folder is
// missing, a link or not a folder; std::filesystem::filesystem_error, as the
// system gave it, when the lock file beside it cannot be opened (a link in its
// place included); ActionError STATE_INIT_FAILED for every later failure,
// the lock wait of at most `limit_seconds` included. Serialised across
// processes by an advisory lock on the lock file, which stays in place.
bool initialize_empty_state(const std::filesystem::path& executable, const std::filesystem::path& state_folder,
                            double limit_seconds = STATE_INIT_SECONDS);

}  // namespace vexlo::agent
