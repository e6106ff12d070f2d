#pragma once
// A script's source with its header moved to another language version: the
// migration preview's proposed code and the way the built-in templates are
// served as version-2 scripts. Only the header line changes; every other line,
// and the header's own line ending, stays as it was.
#include <string>
#include <string_view>

namespace vexlo::oxle {

// OxleError "Migration target must be version 1 or 2." for another target,
// before parsing; the whole source must then parse (parse_oxle's errors pass
// through). The first line that is not blank or a whole-line comment is the
// header when it starts with "script" in any case: it must read as a call
// (label "Script") and becomes «script(version = V, <other arguments>)», every
// argument named version, ver or semantics left out. Without a header the line
// «script(version = V)» and a line feed go in front of the source.
std::string versioned_copy(std::string_view code, std::string_view version = "2");

}  // namespace vexlo::oxle
