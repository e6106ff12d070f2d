#pragma once
// The packaged data files of the language reference, read from the
// application root (the folder holding `desktop` and `examples`). They are
// part of the application package: any one of them missing, oversized, not
// UTF-8 or not in its expected form gives one fixed refusal, PACKAGE_DAMAGED.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.h"

namespace vexlo::agent {

inline constexpr const char* PACKAGE_DAMAGED =
    "The packaged Oxle reference files are missing or damaged; reinstall Vexlo to restore them.";
// A skill or script larger than this is no packaged file of ours.
inline constexpr std::uintmax_t PACKAGED_TEXT_MAX_BYTES = 1048576;

// ActionError(PACKAGE_DAMAGED).
[[noreturn]] void package_damaged();

// The bytes of `relative` under `root`, at most `max_bytes`, valid UTF-8.
std::string read_packaged(const std::filesystem::path& root, std::string_view relative,
                          std::uintmax_t max_bytes = PACKAGED_TEXT_MAX_BYTES);

// The body of a skill file: the text after the line "---" that closes the
// front matter opened by the file's first line "---", with surrounding white
// space removed. The front matter must name the skill ("name: <name>") and the
// body must not be empty.
std::string skill_body(std::string_view document, std::string_view name);

// One verified script or recipe as a reference entry's `code`.
struct SkillReference {
  Json entries = Json::array();
  std::string identity;  // 64 lower-case hexadecimal digits
};

}  // namespace vexlo::agent
