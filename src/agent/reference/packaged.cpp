/*
 * Loads packaged text files and cuts the body out of a skill document, turning the failures it
 * detects into the single exception thrown by package_damaged. Size and encoding are checked while
 * loading; the front matter is checked separately, on text already in memory.
 */
#include "agent/reference/packaged.h"

#include <array>
#include <fstream>

#include "agent/errors.h"
#include "common/text.h"

namespace vexlo::agent {

void package_damaged() { throw ActionError(PACKAGE_DAMAGED); }

std::string read_packaged(const std::filesystem::path& root, std::string_view relative, std::uintmax_t max_bytes) {
  std::ifstream in(root / std::filesystem::path(relative), std::ios::binary);
  if (!in) package_damaged();
  // Read in blocks and stop past the bound: the file may grow while it is read.
  std::string bytes;
  std::array<char, 65536> block{};
  while (in) {
    // The last block is usually short: read then sets eof and fail, but gcount still tells how
    // many bytes to keep. Hence only bad() is tested after the loop.
    in.read(block.data(), block.size());
    bytes.append(block.data(), static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > max_bytes) package_damaged();
  }
  if (in.bad() || !text::is_valid_utf8(bytes)) package_damaged();
  return bytes;
}

std::string skill_body(std::string_view document, std::string_view name) {
  std::size_t position = 0;
  // The next line without its line end (a CR before LF belongs to the end).
  auto next_line = [&](std::string_view& line) {
    if (position > document.size()) return false;
    std::size_t end = document.find('\n', position);
    if (end == std::string_view::npos) end = document.size();
    line = document.substr(position, end - position);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // After a last line without LF this is size() + 1, which ends the next call. A trailing LF
    // leaves it at size() and yields one more, empty line.
    position = end + 1;
    return true;
  };
  std::string_view line;
  if (!next_line(line) || line != "---") package_damaged();
  bool named = false;
  while (next_line(line)) {
    if (line == "---") {
      const std::string_view rest = position <= document.size() ? document.substr(position) : std::string_view();
      const std::string_view body = text::trim(rest);
      if (!named || body.empty()) package_damaged();
      return std::string(body);
    }
    if (line.starts_with("name:") && text::trim(line.substr(5)) == name) named = true;
  }
  package_damaged();
}

}  // namespace vexlo::agent
