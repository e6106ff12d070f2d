#pragma once
// What one script parse is handed from outside the syntax stage: the lowering
// of version-2 draw statements (a later stage, given by parse_oxle) and the
// inspection hooks. Both travel with the parse; nothing is looked up globally.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "oxle/syntax/program.h"

namespace vexlo::oxle {

class ArgMap;
class ExprParser;

// A draw statement with its lowered arguments and the calculations generated
// for them, in argument order.
struct LoweredDraw {
  std::string statement;
  std::vector<OxleAssignment> assignments;
};

// Draw lowering names its calculations with this prefix. The words of a script
// that start with it are the names in use a generated name must avoid; the
// parse gathers them once, at its first version-2 draw.
inline constexpr std::string_view GENERATED_DRAW_PREFIX = "__oxle_draw_";
using NamesInUse = std::unordered_set<std::string>;

using LowerDrawFn = LoweredDraw (*)(std::string_view statement, const NamesInUse& names_in_use, std::int64_t line,
                                    std::int64_t draw_index);

// The inspection layer's hooks into one parse. The defaults note nothing,
// record nothing and read drawing objects with the object draw reader
// (oxle/syntax/drawing_objects.h); the inspection layer overrides them (an
// override that records keeps its record outside the object). One parse calls
// them from one thread; the parser and the lowering passes reach them through
// oxle/syntax/expr_hooks.h.
class ParseInspection {
 public:
  virtual ~ParseInspection() = default;
  // Called once per source line, in order, before the line is read.
  virtual void note_source_line(std::int64_t line) const;
  // The drawing-object map of a version-2 object draw: lower camelCase keys,
  // absent values null. Throws OxleError for a refused object.
  virtual nlohmann::ordered_json parse_object(std::string_view draw_type, const ArgMap& arg_map) const;
  // Must return parser.parse() unchanged (its errors included); `text` is the
  // expression text as the expression entry received it.
  virtual ExprPtr parse_expression(ExprParser& parser, std::string_view text) const;
  // A lowering pass made `copy` from `node` with some fields replaced.
  virtual void copied(const ExprPtr& node, const ExprPtr& copy) const;
  // Must return `value` or a field-for-field equal copy of it.
  virtual ExprPtr lowered_binding(const ExprPtr& value, const ExprPtr& usage) const;
  // `node` and its subtree were made by the compiler for script line `line`.
  virtual void generated(const ExprPtr& node, std::int64_t line, std::string_view transform) const;
  // Brackets the parse of another document; leave_source also runs when
  // that parse fails.
  virtual void enter_source(std::string_view identity, std::string_view source, std::int64_t line_offset) const;
  virtual void leave_source() const noexcept;
};

// The hooks with their defaults, for parses that were given none.
const ParseInspection& default_parse_inspection() noexcept;

struct ProgramParseOptions {
  // Lowers version-2 draws; without it such a draw is a programming error
  // (RuntimeFailure). parse_oxle always gives it.
  LowerDrawFn lower_draw = nullptr;
  // Null means default_parse_inspection().
  const ParseInspection* inspection = nullptr;
};

// The parser library resolution runs once on the rewritten script text.
using OxleParser = std::function<OxleProgram(std::string_view source)>;

}  // namespace vexlo::oxle
