/*
 * Collects the results of one parse and turns them into the finished OxleProgram. The finalize
 * methods empty an open block into the lists of ParseState, and the name guards compare a new name
 * with the names those lists and sets already hold. After the last line assemble_program closes
 * the blocks, runs the checks that need the whole script, and moves the lists out. The checks read
 * what the finalize methods file, so closing has to come first, and a ParseState serves for one
 * assembly.
 */
#include "oxle/syntax/program_assembly.h"

#include <algorithm>

#include "oxle/syntax/assignment_parser.h"
#include "oxle/core/errors.h"
#include "oxle/syntax/expr_parser.h"
#include "oxle/syntax/param_parser.h"

namespace vexlo::oxle {
namespace {

bool is_in(const std::unordered_set<std::string>& set, const std::string& name) { return set.count(name) != 0; }

}  // namespace

// ---- OrderedValues ----

void OrderedValues::set(std::string key, Value value) {
  // The set answers whether the key is known, so the list is scanned only for a replacement. A
  // replaced key keeps its place: setting a=1, b=2, a=3 leaves a=3, b=2.
  if (keys_.count(key) != 0) {
    for (auto& entry : entries_) {
      if (entry.first == key) {
        entry.second = std::move(value);
        return;
      }
    }
  }
  // The set takes its copy first, because the next line moves the key away.
  keys_.insert(key);
  entries_.emplace_back(std::move(key), std::move(value));
}

// The pointer refers into entries_, so a later set() that adds a key can invalidate it.
const Value* OrderedValues::find(std::string_view key) const noexcept {
  if (keys_.count(std::string(key)) == 0) return nullptr;
  for (const auto& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

// ---- block filing ----

void ParseState::finalize_rule_block() {
  if (!in_rule_block) return;
  std::vector<ExprPtr> requirements = in_rule_block->requirements;
  // A missing require line shows only when the block closes, so this is raised while the next
  // statement at the rule's indent or less is handled, or from assemble_program at the end of the
  // script.
  if (requirements.empty()) {
    throw OxleError("Rule '" + in_rule_block->name + "' requires at least one require statement.");
  }
  // The combination reads the list before the push below moves it. Its one result is filed three
  // ways: with the rule, as a boolean series in derive, and as a condition whose references
  // assemble_program checks.
  ExprPtr expr = _combine_rule_requirements(requirements);
  std::string rule_name = in_rule_block->name;
  rules.push_back(OxleRuleBlock{rule_name, std::move(requirements), expr});
  // The name went into derive_names_seen at the header line.
  derive.push_back(_build_assignment({rule_name}, expr, {.bool_series = true}));
  condition_defs.push_back(ConditionDef{"Rule", rule_name, expr});
  in_rule_block.reset();
}

void ParseState::finalize_panel_block() {
  if (!in_panel_block) return;
  // b refers into the optional, so the reset has to wait until its fields are copied.
  OpenPanelBlock& b = *in_panel_block;
  panels.push_back(OxlePanel{b.name, b.title, b.metrics, b.statuses, b.trade_log_limit, b.trade_log_requested});
  in_panel_block.reset();
}

void ParseState::finalize_risk_block() {
  if (!in_risk_block) return;
  OxleRiskBlock block;
  for (const auto& [key, value] : in_risk_block->values) {
    // The stored type picks the group and the key picks the field. An expression under a budget
    // key would match no branch, so risk_body must store each key with the type expected here.
    if (const ExprPtr* expr = std::get_if<ExprPtr>(&value)) {
      if (key == "max_open_positions") block.max_open_positions_expr = *expr;
      else if (key == "max_open_positions_long") block.max_open_positions_long_expr = *expr;
      else if (key == "max_open_positions_short") block.max_open_positions_short_expr = *expr;
      else if (key == "daily_trade_limit") block.daily_trade_limit_expr = *expr;
      else if (key == "reset_tz") block.reset_tz_expr = *expr;
    } else if (const OxleBudgetSpec* spec = std::get_if<OxleBudgetSpec>(&value)) {
      if (key == "max_open_notional") block.max_open_notional = *spec;
      else if (key == "max_open_risk") block.max_open_risk = *spec;
      else if (key == "daily_loss_limit") block.daily_loss_limit = *spec;
    } else if (key == "halt_on_breach") {
      // The other two alternatives are ruled out by now, so the get cannot throw.
      const std::string& mode = std::get<std::string>(value);
      if (!mode.empty()) block.halt_on_breach = mode;
    }
  }
  risk = std::move(block);
  in_risk_block.reset();
}

void ParseState::finalize_calc_block() {
  if (!in_calc_block) return;
  OpenCalcBlock& b = *in_calc_block;
  OxleFunction fn;
  fn.params = b.params;
  fn.body = b.body;
  fn.return_exprs = b.return_exprs;
  // calc_header looks for duplicates in this set, and the name enters it when the block closes,
  // not at the header line.
  function_names.insert(b.name);
  functions.emplace_back(b.name, std::move(fn));
  in_calc_block.reset();
}

// ---- names ----

void ParseState::add_keep(const OxleAssignment& assignment) {
  keeps.push_back(assignment);
  for (const std::string& n : assignment.names) {
    // Every assignment goes into keeps, but a name enters the order list once, at its first
    // appearance: keeps of x and then of x, y give the order x, y.
    if (keep_names_seen.insert(n).second) keep_names_order.push_back(n);
  }
}

void ParseState::note_derive_names(const OxleAssignment& assignment) {
  for (const std::string& n : assignment.names) derive_names_seen.insert(n);
}

void ParseState::file_calculation(OxleAssignment assignment) {
  derive.push_back(std::move(assignment));
  // The parameter has been moved from, so the names are read from the stored copy.
  note_derive_names(derive.back());
}

void ParseState::ensure_condition_name_available(const std::string& n, std::string_view kind_label) const {
  const std::string head = std::string(kind_label) + " name '" + n + "' conflicts with ";
  // The tests run in a fixed order and the first hit is reported, so a name that is both a param
  // and a stream is reported as a param.
  if (inputs.contains(n)) throw OxleError(head + "param '" + n + "'");
  if (stream_name_conflicts(n)) throw OxleError(head + "stream '" + n + "'");
  if (is_in(keep_names_seen, n)) throw OxleError(head + "keep '" + n + "'");
  if (is_in(derive_names_seen, n)) throw OxleError(head + "an earlier calculation '" + n + "'");
}

void ParseState::ensure_assignment_does_not_override_conditions(const OxleAssignment& assignment,
                                                                std::string_view label) const {
  for (const std::string& n : assignment.names) {
    // This covers the opposite order to ensure_condition_name_available: the condition came first
    // and the assignment follows.
    if (is_in(condition_names_seen, n)) {
      throw OxleError(std::string(label) + " name '" + n + "' conflicts with guard/rule '" + n + "'");
    }
  }
}

bool ParseState::stream_name_conflicts(std::string_view n) const {
  return std::any_of(streams.begin(), streams.end(), [&](const OxleStreamRecord& s) { return s.name == n; });
}

bool ParseState::is_duplicate_stream(std::string_view n) const {
  return std::any_of(streams.begin(), streams.end(), [&](const OxleStreamRecord& s) { return s.name == n; });
}

bool ParseState::all_targets_kept(const OxleAssignment& assignment) const {
  // An assignment without names counts as fully kept, since all_of is true for an empty range.
  return std::all_of(assignment.names.begin(), assignment.names.end(),
                     [&](const std::string& n) { return is_in(keep_names_seen, n); });
}

bool ParseState::has_keep_update(std::string_view n) const {
  return std::any_of(derive.begin(), derive.end(), [&](const OxleAssignment& a) {
    // A plain calculation of the same name does not count; the entry must carry the keep-update
    // flag.
    return a.is_keep_update && std::find(a.names.begin(), a.names.end(), n) != a.names.end();
  });
}

std::vector<ExprPtr> parse_return_list(const std::vector<std::string>& parts, std::int64_t line_no) {
  std::vector<ExprPtr> out;
  out.reserve(parts.size());
  for (const std::string& part : parts) out.push_back(_parse_expr(part, line_no));
  return out;
}

// ---- assembly ----

OxleProgram assemble_program(ParseState& s) {
  // Closing a rule adds to condition_defs and derive, which the checks below read, so a rule that
  // ends the script is checked like the others.
  s.finalize_calc_block();
  s.finalize_rule_block();
  s.finalize_panel_block();
  s.finalize_risk_block();

  if (s.kind == "indicator" && !s.execute.empty()) {
    throw OxleError("Indicator scripts cannot contain trade rules", s.first_order_rule_at.value_or(OxleErrorFields{}));
  }
  // header_statement accepts any non-empty version text, so a version such as "3" gets as far as
  // this line.
  if (s.version != "1" && s.version != "2") throw OxleError("Unsupported script version: " + s.version);

  // Guards and rules may use only conditions declared before them.
  std::unordered_set<std::string> condition_names;
  // All names are gathered first so that a forward reference can be told from an ordinary
  // identifier. With A declared before B, B may use A, but A using B finds B here and not yet in
  // available, and is refused.
  for (const ConditionDef& def : s.condition_defs) condition_names.insert(def.name);
  std::unordered_set<std::string> available;
  for (const ConditionDef& def : s.condition_defs) {
    for (const std::string& ident : _collect_ident_names(def.expr)) {
      // The name is not in available yet, so without this test a self-reference would get the
      // "before it is declared" message.
      if (ident == def.name) throw OxleError(def.kind + " '" + def.name + "' cannot reference itself");
      if (is_in(condition_names, ident) && !is_in(available, ident)) {
        throw OxleError(def.kind + " '" + def.name + "' cannot reference '" + ident + "' before it is declared");
      }
    }
    available.insert(def.name);
  }

  std::unordered_set<std::string> stream_names;
  for (const OxleStreamRecord& stream : s.streams) {
    if (!stream.name.empty()) stream_names.insert(stream.name);
  }
  std::unordered_set<std::string> derive_names;
  std::unordered_set<std::string> keep_updated;
  for (const OxleAssignment& a : s.derive) {
    for (const std::string& n : a.names) {
      derive_names.insert(n);
      // A keep update also appears in derive under the keep's name, so these names must be told
      // apart from let and calc names.
      if (a.is_keep_update) keep_updated.insert(n);
    }
  }
  // Running after the last line, this finds a clash whichever of the two names was written first.
  for (const std::string& n : s.keep_names_order) {
    if (s.inputs.contains(n)) throw OxleError("keep name '" + n + "' conflicts with param '" + n + "'");
    if (is_in(stream_names, n)) throw OxleError("keep name '" + n + "' conflicts with stream '" + n + "'");
    if (is_in(derive_names, n) && !is_in(keep_updated, n)) {
      throw OxleError("keep name '" + n + "' conflicts with a let/calc variable of the same name");
    }
  }

  OrderedValues settings = s.settings;
  settings.set("overlay", Value(s.overlay));
  // header_statement stores semantics itself, so this default serves a script without a header.
  if (!settings.contains("semantics")) settings.set("semantics", Value("legacy-1"));

  OxleProgram program;
  program.name = s.name;
  program.version = s.version;
  program.kind = s.kind;
  program.overlay = s.overlay;
  program.settings = settings.to_map();
  program.inputs = s.inputs.to_map();
  program.input_meta = s.input_meta.to_map();
  // From here on the lists are moved out of the state, so any check that reads them belongs above.
  program.risk = std::move(s.risk);
  program.derive = std::move(s.derive);
  program.guards = std::move(s.guards);
  program.rules = std::move(s.rules);
  program.signals = std::move(s.signals);
  program.alerts = std::move(s.alerts);
  program.execute = std::move(s.execute);
  program.render = std::move(s.render);
  program.panels = std::move(s.panels);
  program.streams = std::move(s.streams);
  program.keeps = std::move(s.keeps);
  program.keep_names = std::move(s.keep_names_order);
  program.functions = std::move(s.functions);
  program.render_lines = std::move(s.render_lines);
  return program;
}
}  // namespace vexlo::oxle
