#pragma once
// The six shipped version-2 templates: example scripts outside the program, in
// the examples/ directory of the application root, listed for creating new
// scripts explicitly (never to migrate saved ones). Files are read on every
// call; a missing or unreadable file fails the call.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/application_files.h"
#include "common/json.h"

namespace vexlo::oxle {

struct TemplateDefinition {
  std::string_view key;
  std::string_view name;
  std::string_view tag;
  std::string_view description;
  bool gallery;
};
// DEFINITIONS, in catalogue order.
std::span<const TemplateDefinition> template_definitions();

inline constexpr std::string_view TEMPLATE_DIRECTORY = application_files::TEMPLATE_DIRECTORY;
inline constexpr std::string_view TEMPLATE_EXTENSION = ".oxle";
// Template files are small; a larger one is refused before it is read.
inline constexpr std::uintmax_t TEMPLATE_MAX_BYTES = 200000;

// {id: "vexlo.builtin.<key>.v2", name, tag, desc, version: 2, presetVersion: 2,
// code, gallery} of every template under `root`, in table order.
Json builtin_templates(const std::filesystem::path& root);
Json builtin_templates();

// {version: 2, revision: SHA-256 of every item's id and code in order,
// editorTemplates: all items, strategyTemplates: the gallery items}.
Json browser_catalog(const std::filesystem::path& root);
Json browser_catalog();

// The new_indicator or new_strategy template text for kind "indicator" or
// "strategy": InvalidInputError "New script mode must be indicator or strategy."
// for another kind; new_script refuses with the OxleError of the same text.
std::string new_template(std::string_view kind, const std::filesystem::path& root);
std::string new_template(std::string_view kind);
std::string new_script(std::string_view kind = "indicator");

}  // namespace vexlo::oxle
