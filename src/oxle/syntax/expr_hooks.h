#pragma once
// The inspection hooks as the parser and the lowering passes call them.
//
// A parse entry publishes the ParseInspection it was given for its own extent
// (ScopedParseInspection); the expression entry and the lowering passes reach
// that per-parse object through the functions below. With none published each
// hook is one null check and the plain operation, and nothing is recorded.
#include <cstdint>
#include <string_view>

#include "oxle/core/nodes.h"
#include "oxle/syntax/parse_options.h"

namespace vexlo::oxle {

class ExprParser;

// The inspection of the parse running on this thread, or nullptr.
const ParseInspection* active_parse_inspection() noexcept;

// Publishes `inspection` (may be nullptr) for this scope and restores the
// previous one on every exit, exceptions included.
class ScopedParseInspection {
 public:
  explicit ScopedParseInspection(const ParseInspection* inspection) noexcept;
  ~ScopedParseInspection();
  ScopedParseInspection(const ScopedParseInspection&) = delete;
  ScopedParseInspection& operator=(const ScopedParseInspection&) = delete;

 private:
  const ParseInspection* previous_;
};

// parser.parse(), or the inspection's observed parse of it.
ExprPtr parse_expression(ExprParser& parser, std::string_view text);

// `copy`, a lowering pass's copy of `node` with some fields replaced; the
// inspection carries the origin of `node` over to it.
ExprPtr mapped_replace(const ExprPtr& node, ExprPtr copy);

// The bound expression `value` put in place of the identifier `usage` that
// names a loop-local binding: `value` itself, or a fresh equal copy carrying
// the usage's origin when an inspection records.
ExprPtr lowered_binding(const ExprPtr& value, const ExprPtr& usage);

// `node`, created by the compiler without source text at script line `line`.
ExprPtr generated(ExprPtr node, std::int64_t line, std::string_view transform);

// Origins of the parses inside this scope refer to another document: the
// source of `identity`, whose line n the parser sees as line n - line_offset.
class SourceScope {
 public:
  SourceScope(std::string_view identity, std::string_view source, std::int64_t line_offset = 0);
  ~SourceScope();
  SourceScope(const SourceScope&) = delete;
  SourceScope& operator=(const SourceScope&) = delete;

 private:
  const ParseInspection* inspection_;
};

}  // namespace vexlo::oxle
