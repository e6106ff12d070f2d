#pragma once
// The fixed paragraphs of the reference's own entries and prompt texts.
#include <array>
#include <string_view>

namespace vexlo::agent::texts {

extern const std::array<std::string_view, 6> PINE_GUIDE;
extern const std::string_view CAPABILITY_GUIDE;
extern const std::string_view RECIPE_NOTE;
extern const std::string_view PRICE_RULE;
extern const std::array<std::string_view, 2> SUPERTREND_NOTES;
extern const std::string_view RISK_PILOT_NOTE;
extern const std::string_view STYLE_CONTEXT;
extern const std::string_view COMPACT_REFERENCE;

}  // namespace vexlo::agent::texts
