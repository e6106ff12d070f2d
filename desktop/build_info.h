#pragma once
// The packaged application's build information as the entry point reads it.
#include <filesystem>
#include <optional>

namespace vexlo::desktop {

// `agentDataRoot` of desktop/build-info.json (home expanded), none when absent
// or empty. RuntimeFailure when the file cannot be read or is not a JSON object.
std::optional<std::filesystem::path> read_agent_data_root(const std::filesystem::path& build_info);

}  // namespace vexlo::desktop
