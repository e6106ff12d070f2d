#pragma once
// The packaged indicator-style authoring skill and its three visual style
// recipes. The skill file is read once per process (a prompt text is composed
// from it); the recipes are read afresh on every reference call.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "agent/reference/packaged.h"
#include "common/application_files.h"

namespace vexlo::agent {

inline constexpr std::string_view STYLE_SKILL_PATH = application_files::STYLE_SKILL;
inline constexpr std::string_view STYLE_SKILL_NAME = "vexlo-indicator-style";
inline constexpr std::string_view RECIPE_FOLDER = application_files::RECIPE_FOLDER;

struct Recipe {
  std::string_view id;
  std::string_view title;
  std::string_view file;  // under RECIPE_FOLDER
};
// RECIPES: trend, channel, ribbon. The style identity hashes them in this order.
std::span<const Recipe> recipes();

struct StyleSkill {
  std::string document;           // SKILL_DOCUMENT: the file's text
  std::string body;               // SKILL_BODY
  std::string authoring_context;  // STYLE_AUTHORING_CONTEXT
};
// Reads the skill under `root`; ActionError(PACKAGE_DAMAGED) when it is missing
// or malformed.
StyleSkill load_style_skill(const std::filesystem::path& root);
// The skill under the application root, loaded on first use. A failed load is
// retried by the next call.
const StyleSkill& style_skill();

// The four entries (the skill, then the recipes) and the style identity: the
// SHA-256 over the skill file's text, then per recipe its file name and the
// 32-byte SHA-256 of its text. The recipes are read from `root` now.
SkillReference style_reference(const std::filesystem::path& root, const StyleSkill& skill);
SkillReference style_reference();

}  // namespace vexlo::agent
