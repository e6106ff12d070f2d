#pragma once
// Secrets handed to the process through its environment (MEMBER_TOKEN, the
// supervisor's update token VEXLO_NATIVE_UPDATE_TOKEN). Each is
// read once, when the common library loads, and removed from the process
// environment at once, so that no child process inherits it; the bytes of
// the starting environment that held it are cleared too, since the kernel
// shows that block as /proc/<pid>/environ for the process's whole life.
// Afterwards the value lives only in this module.
#include <optional>
#include <string>
#include <string_view>

namespace vexlo {

inline constexpr std::string_view MEMBER_TOKEN_VARIABLE = "MEMBER_TOKEN";

// The environment variables treated this way.
inline constexpr std::string_view ENV_SECRET_NAMES[] = {MEMBER_TOKEN_VARIABLE, "VEXLO_NATIVE_UPDATE_TOKEN"};

// The captured value of one of ENV_SECRET_NAMES (nullopt when it was unset);
// InvalidInputError for any other name.
std::optional<std::string> env_secret(std::string_view name);

// Replaces the captured value of one of ENV_SECRET_NAMES with one handed over
// another way (the server child's parent pipe); InvalidInputError for any
// other name. Only before any other thread reads the secrets.
void set_env_secret(std::string_view name, std::optional<std::string> value);

}  // namespace vexlo
