#pragma once
// The read-only language reference tool: a paged search over the packaged
// editor reference, fixed guides, the two packaged authoring skills and the
// verified example scripts; and the standing prompt text that owner chats put
// into their first prompt. Every call re-reads the packaged files, so an edit
// is seen at once; only the indicator-style skill is read once per process.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/application_files.h"
#include "common/json.h"
#include "oxle/capabilities.h"

namespace vexlo::agent {

inline constexpr std::string_view CATALOGUE_PATH = application_files::DOCUMENTATION_REFERENCE;
inline constexpr std::string_view SUPERTREND_PATH = application_files::SUPERTREND_SCRIPT;
inline constexpr std::string_view RISK_PILOT_PATH = application_files::RISK_PILOT_SCRIPT;

// EMA_EXAMPLE: the verified version-2 strategy shown in the compact reference.
extern const std::string_view EMA_EXAMPLE;
// OXLE_AUTHORING_RULES: the reply's `guidance`.
extern const std::string_view OXLE_AUTHORING_RULES;

struct StyleSkill;

// What one call reads: the application root, the indicator-style skill loaded
// from it, and the alert capability document of the version-2 catalogue.
struct ReferenceSources {
  std::filesystem::path root;
  const StyleSkill* style = nullptr;
  oxle::AlertCapabilities alerts{};
};

// The reply of the reference tool for validated arguments {query, offset,
// limit, version} (absent members take the model's defaults). A missing or
// malformed packaged file: ActionError(PACKAGE_DAMAGED).
Json oxle_reference(const Json& arguments, const ReferenceSources& sources);
// The same over the application root, its skill and the alert service.
Json oxle_reference(const Json& arguments);

// OXLE_REFERENCE: the alert and style authoring contexts, the authoring rules
// and the compact reference with EMA_EXAMPLE.
std::string compose_oxle_reference(const StyleSkill& style);
// The text above for the application root's skill, composed on first use.
const std::string& oxle_reference_prompt();

}  // namespace vexlo::agent
