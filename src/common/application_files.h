#pragma once
// The paths below the application root that the workbench opens, each a
// constant of the one list in common/application_files.def.
#include <string_view>

namespace vexlo::application_files {

#define VEXLO_BUILT(name, path, producer) inline constexpr std::string_view name = path;
#define VEXLO_COPIED(name, path) inline constexpr std::string_view name = path;
#define VEXLO_RELEASE(name, path) inline constexpr std::string_view name = path;
#include "common/application_files.def"
#undef VEXLO_BUILT
#undef VEXLO_COPIED
#undef VEXLO_RELEASE

}  // namespace vexlo::application_files
