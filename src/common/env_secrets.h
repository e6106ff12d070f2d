#pragma once
// Secrets handed to the process through its environment (MEMBER_TOKEN, the
// supervisor's update token VEXLO_NATIVE_UPDATE_TOKEN). Each is
// read once, when the common library loads, and removed from the process
// environment at once, so that no child process inherits it; afterwards the
// value lives only in this module.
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

}  // namespace vexlo
