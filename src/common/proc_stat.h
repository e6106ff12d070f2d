#pragma once
// A process's /proc/<pid>/stat, split into its fields.
#include <optional>
#include <string>
#include <vector>

namespace vexlo {

// The fields after the command name, field 3 (the state) first: the name may
// hold spaces and parentheses, so they follow its last ')'. `file` is
// "/proc/<pid>/stat" or "/proc/self/stat". None when the file cannot be read
// (errno tells why) or holds no name.
std::optional<std::vector<std::string>> proc_stat_fields(const std::string& file);

}  // namespace vexlo
