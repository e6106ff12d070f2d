#include "oxle/versioned_copy.h"

#include <cctype>
#include <vector>

#include "oxle/core/errors.h"
#include "oxle/parse_oxle.h"
#include "oxle/syntax/calls.h"
#include "oxle/syntax/statements.h"
#include "oxle/syntax/tokenizer.h"

namespace vexlo::oxle {
namespace {

struct SourceLine {
  std::string_view content;
  std::string_view terminator;  // empty on a last line without one
};

// The length of the line boundary starting at `i`, 0 when there is none. Every
// boundary a text editor may break a line at counts: LF, CR LF, CR, VT, FF,
// FS, GS, RS, NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR.
std::size_t boundary_at(std::string_view s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == '\r') return i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
  if (c == '\n' || c == 0x0b || c == 0x0c || c == 0x1c || c == 0x1d || c == 0x1e) return 1;
  if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;
  if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    const unsigned char last = static_cast<unsigned char>(s[i + 2]);
    if (last == 0xa8 || last == 0xa9) return 3;
  }
  return 0;
}

std::vector<SourceLine> lines_with_terminators(std::string_view s) {
  std::vector<SourceLine> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t width = boundary_at(s, i);
    if (width == 0) {
      ++i;
      continue;
    }
    lines.push_back({s.substr(start, i - start), s.substr(i, width)});
    i += width;
    start = i;
  }
  if (start < s.size()) lines.push_back({s.substr(start), {}});
  return lines;
}

std::string trimmed_lower(std::string_view text) {
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool version_argument(std::string_view arg) {
  const std::string name = trimmed_lower(arg.substr(0, arg.find('=')));
  return name == "version" || name == "ver" || name == "semantics";
}

}  // namespace

std::string versioned_copy(std::string_view code, std::string_view version) {
  if (version != "1" && version != "2") throw OxleError("Migration target must be version 1 or 2.");
  parse_oxle(code);
  const std::string opening = "script(version = " + std::string(version);

  const std::vector<SourceLine> lines = lines_with_terminators(code);
  std::size_t first = 0;
  while (first < lines.size() && _strip_line(lines[first].content).empty()) ++first;
  if (first == lines.size() || !trimmed_lower(lines[first].content).starts_with("script")) {
    return opening + ")\n" + std::string(code);
  }

  const std::string_view header = lines[first].content;
  _parse_call_expression(header, "Script");
  const std::size_t open = header.find('(');
  const std::size_t close = header.rfind(')');
  std::string rewritten = opening;
  for (const std::string& arg : _split_args(header.substr(open + 1, close - open - 1))) {
    if (!version_argument(arg)) rewritten += ", " + arg;
  }
  rewritten += ")";

  std::string out;
  out.reserve(code.size() + rewritten.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += i == first ? std::string_view(rewritten) : lines[i].content;
    // The header keeps its own line ending, whatever it was, so that it is
    // never fused with the line after it.
    out += lines[i].terminator;
  }
  return out;
}

}  // namespace vexlo::oxle
