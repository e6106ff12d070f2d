#pragma once
// The packaged alert-management authoring skill and the checked price-alert
// rule, both read afresh on every reference call.
#include <filesystem>
#include <string_view>

#include "agent/reference/packaged.h"
#include "common/application_files.h"

namespace vexlo::agent {

inline constexpr std::string_view ALERT_SKILL_PATH = application_files::ALERT_SKILL;
inline constexpr std::string_view ALERT_SKILL_NAME = "vexlo-alerts";

// ALERT_AUTHORING_CONTEXT: the prompt paragraph on alert requests.
extern const std::string_view ALERT_AUTHORING_CONTEXT;

// The two entries ("alert-management", "alert-price-rule") and the alert
// identity: the SHA-256 of the skill file's text followed by the price-alert
// script's text.
SkillReference alert_reference(const std::filesystem::path& root);
SkillReference alert_reference();

}  // namespace vexlo::agent
