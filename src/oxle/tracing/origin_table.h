#pragma once
// The origin side table of one inspected compilation: for every record the
// parser and the lowering passes produce, where in which source document it
// came from. The table lives beside the program, never in it, so an inspected
// parse yields exactly the program an ordinary one does.
//
//   OriginTrace trace(source, control);
//   OxleProgram p = parse_oxle(source, {.inspection = &trace});
//   trace.annotate_program(p);              // statements, declarations, the program
//   const Json* o = trace.origin(p.derive[0].expr.get());
//
// Expression nodes are keyed by identity and held by the table, so an address
// is never reused while it lives; other records (statements, functions, the
// program) are keyed by their address inside the program the caller keeps
// unmoved for as long as it reads the table. Origins are maps {sourceId, start
// {line, column}, end {line, column}, precision, ...}: 1-based lines, 1-based
// code-point columns, exclusive end.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "oxle/core/nodes.h"
#include "oxle/syntax/parse_options.h"
#include "oxle/syntax/program.h"

namespace vexlo::oxle {

// Units of inspection work one compilation may spend (origins recorded or
// filled, manifest nodes, encodings and summary steps).
inline constexpr std::int64_t MAX_INSPECTION_WORK = 2000000;
// The control callback runs each time the work count crosses a multiple of this.
inline constexpr std::int64_t INSPECTION_POLL_UNITS = 128;

inline constexpr std::string_view SCRIPT_IDENTITY = "script";

using InspectionControl = std::function<void()>;

struct SourceDocument {
  std::string id;        // identity ":" sha256
  std::string identity;  // "script" or "library:" + module identity
  std::string sha256;    // of the text's UTF-8 bytes, lower-case hex
  std::vector<std::u32string> lines;
};

class OriginTrace final : public ParseInspection {
 public:
  // `root_source` is the main script; `control` (may be empty) is polled by
  // the work budget.
  explicit OriginTrace(std::string_view root_source, InspectionControl control = {});
  ~OriginTrace() override;
  OriginTrace(const OriginTrace&) = delete;
  OriginTrace& operator=(const OriginTrace&) = delete;

  // The parse hooks.
  void note_source_line(std::int64_t line) const override;
  ExprPtr parse_expression(ExprParser& parser, std::string_view text) const override;
  void copied(const ExprPtr& node, const ExprPtr& copy) const override;
  ExprPtr lowered_binding(const ExprPtr& value, const ExprPtr& usage) const override;
  void generated(const ExprPtr& node, std::int64_t line, std::string_view transform) const override;
  void enter_source(std::string_view identity, std::string_view source, std::int64_t line_offset) const override;
  void leave_source() const noexcept override;

  // Completes the origins of a finished program read from the root document:
  // functions and their statements by their declarations, every top-level
  // item by its first line, the program itself as the whole document.
  void annotate_program(const OxleProgram& program) const;

  // Adds `units` of work; OxleLimitError "Compiler inspection work budget
  // exceeded." past MAX_INSPECTION_WORK.
  void charge(std::int64_t units = 1) const;
  std::int64_t work() const noexcept;

  // Registers a document once per identity and text; returns its id.
  std::string document(std::string_view identity, std::string_view source) const;
  // An origin on one line of a document from 0-based code-point offsets; a
  // place outside the document is clamped into it and marked "unavailable".
  Json span(const std::string& document_id, std::int64_t line, std::int64_t start = 0,
            std::optional<std::int64_t> end = std::nullopt, std::string_view precision = "statement") const;
  // The statement origin of a parser line number in the current document.
  Json statement(std::optional<std::int64_t> line) const;

  // Stores an origin; an existing one is kept unless `overwrite`.
  void remember(const ExprPtr& node, Json origin, bool overwrite = false) const;
  void remember(const void* record, Json origin, bool overwrite = false) const;
  // The origin of that very record, or nullptr.
  const Json* origin(const void* record) const noexcept;
  // Gives every node of the tree an origin where it lacks one; a node with one
  // passes its own down instead.
  void fill(const ExprPtr& node, const Json& origin) const;

  const std::string& root() const noexcept;
  const SourceDocument& root_document() const;
  const SourceDocument* find_document(std::string_view id) const noexcept;
  // Every document touched, sorted by id.
  std::vector<const SourceDocument*> documents() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Line boundaries of the side table (and the parser): LF, CR, CR LF, VT, FF,
// 0x1C to 0x1E, U+0085, U+2028, U+2029; no line keeps its terminator.
std::vector<std::u32string> document_lines(std::string_view text);

}  // namespace vexlo::oxle
