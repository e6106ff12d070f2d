/*
 * Reads the whole file into memory, parses it as JSON and picks out one path, throwing
 * RuntimeFailure for a file it cannot open, parse or treat as an object.
 */
#include "desktop/build_info.h"

#include <fstream>
#include <sstream>

#include "common/errors.h"
#include "common/json.h"
#include "desktop/launcher.h"

namespace vexlo::desktop {

std::optional<std::filesystem::path> read_agent_data_root(const std::filesystem::path& build_info) {
  std::ifstream in(build_info, std::ios::binary);
  if (!in) throw RuntimeFailure("The build information cannot be read: " + build_info.string());
  std::ostringstream text;
  text << in.rdbuf();
  Json value;
  try {
    value = parse_json(text.str());
  } catch (const std::exception& error) {
    throw RuntimeFailure("The build information is not valid JSON: " + build_info.string());
  }
  if (!value.is_object()) throw RuntimeFailure("The build information is not a JSON object: " + build_info.string());
  const auto found = value.find("agentDataRoot");
  // A value of another type, such as a number, counts as absent rather than as an error, so the
  // caller cannot tell the two apart.
  if (found == value.end() || !found->is_string() || found->get<std::string>().empty()) return std::nullopt;
  return expand_home(found->get<std::string>());
}

}  // namespace vexlo::desktop
