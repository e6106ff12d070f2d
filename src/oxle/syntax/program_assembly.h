#pragma once
// The parse state of one program parse, its block finalisers and name guards,
// and the assembly of the finished OxleProgram after the last line.
//
// Used only by the program parser (program_parser.cpp, statement_dispatch.cpp);
// one ParseState lives exactly as long as one parse.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "oxle/core/errors.h"
#include "oxle/core/nodes.h"
#include "oxle/syntax/parse_options.h"
#include "oxle/syntax/program.h"
#include "oxle/core/value.h"

namespace vexlo::oxle {

// An insertion-ordered list of values by key whose set() replaces in place.
class OrderedValues {
 public:
  void set(std::string key, Value value);
  const Value* find(std::string_view key) const noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  ValueMap to_map() const { return ValueMap(entries_); }
  const std::vector<ValueMap::Entry>& entries() const noexcept { return entries_; }

 private:
  std::vector<ValueMap::Entry> entries_;
  std::unordered_set<std::string> keys_;
};

struct OpenCalcBlock {
  std::string name;
  std::vector<std::string> params;
  std::vector<OxleAssignment> body;
  std::vector<ExprPtr> return_exprs;
  std::int64_t indent = 0;
};

struct OpenRuleBlock {
  std::string name;
  std::vector<ExprPtr> requirements;
  std::int64_t indent = 0;
  // Depth of the combined condition of the requirements so far.
  std::int64_t chain_depth = 0;
};

// A risk setting: an expression, a cash/equity amount, or the halt mode.
using RiskValue = std::variant<ExprPtr, OxleBudgetSpec, std::string>;

struct OpenRiskBlock {
  std::vector<std::pair<std::string, RiskValue>> values;  // written order, keys lower-case
  std::int64_t indent = 0;
};

struct OpenPanelBlock {
  std::string name;
  std::optional<std::string> title;
  std::vector<OxlePanelMetric> metrics;
  std::vector<OxlePanelStatus> statuses;
  std::optional<std::int64_t> trade_log_limit;
  bool trade_log_requested = false;
  std::int64_t indent = 0;
};

struct ConditionDef {
  std::string kind;  // "Guard" or "Rule"
  std::string name;
  ExprPtr expr;
};

struct ParseState {
  std::string name = "Oxle Script";
  std::string version = "1";
  std::string kind = "indicator";
  bool overlay = true;
  OrderedValues settings;
  OrderedValues inputs;
  OrderedValues input_meta;
  std::optional<OxleRiskBlock> risk;
  std::vector<OxleAssignment> derive;
  std::vector<OxleNamedExpr> guards;
  std::vector<OxleRuleBlock> rules;
  std::vector<OxleNamedExpr> signals;
  std::vector<OxleAlertDef> alerts;
  std::vector<OxleOrderRule> execute;
  // Where the first trade or protect line starts, so that an indicator's
  // refusal of order rules, made after the last line, can point at it.
  std::optional<OxleErrorFields> first_order_rule_at;
  ValueList render;
  std::vector<std::int64_t> render_lines;
  std::vector<OxlePanel> panels;
  std::vector<OxleStreamRecord> streams;
  std::vector<OxleAssignment> keeps;
  std::unordered_set<std::string> keep_names_seen;
  std::vector<std::string> keep_names_order;
  std::unordered_set<std::string> derive_names_seen;
  std::unordered_set<std::string> condition_names_seen;
  std::vector<ConditionDef> condition_defs;
  OxleFunctionMap functions;
  std::unordered_set<std::string> function_names;
  bool declaration_seen = false;
  bool in_bar = false;
  std::optional<OpenCalcBlock> in_calc_block;
  std::optional<OpenRuleBlock> in_rule_block;
  std::optional<OpenPanelBlock> in_panel_block;
  std::optional<OpenRiskBlock> in_risk_block;
  std::int64_t line_no = 0;
  // What the parse was handed, the text it reads, and the script's words that
  // draw lowering must avoid (gathered at the first version-2 draw).
  ProgramParseOptions options;
  std::string_view source;
  std::optional<NamesInUse> names_in_use;

  // Block filing. Each does nothing when its block is not open; a failure
  // leaves the block open and files nothing.
  void finalize_rule_block();
  void finalize_panel_block();
  void finalize_risk_block();
  void finalize_calc_block();

  void add_keep(const OxleAssignment& assignment);
  void note_derive_names(const OxleAssignment& assignment);
  // Appends to derive and records the names.
  void file_calculation(OxleAssignment assignment);

  // OxleError "<label> name '<n>' conflicts with param|stream|keep|an earlier calculation '<n>'".
  void ensure_condition_name_available(const std::string& name, std::string_view kind_label) const;
  // OxleError "<label> name '<n>' conflicts with guard/rule '<n>'" for the first such target.
  void ensure_assignment_does_not_override_conditions(const OxleAssignment& assignment,
                                                      std::string_view label) const;

  bool stream_name_conflicts(std::string_view name) const;
  bool is_duplicate_stream(std::string_view name) const;
  bool all_targets_kept(const OxleAssignment& assignment) const;
  bool has_keep_update(std::string_view name) const;
};

// Each return part parsed on the current line.
std::vector<ExprPtr> parse_return_list(const std::vector<std::string>& parts, std::int64_t line_no);

// Closes what is still open, runs the whole-script checks and builds the
// program. Raises OxleError without a line, except the refusal of order rules
// in an indicator, which is placed at the first rule.
OxleProgram assemble_program(ParseState& state);

}  // namespace vexlo::oxle
