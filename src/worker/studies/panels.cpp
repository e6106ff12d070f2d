/*
 * Turns a program's panels into draw records made of parallel columns, with one value and one
 * error per row and candle. Rendering checks the size limits first, then settles for each row
 * whether it can be shown at all, and only then evaluates the remaining expressions candle by
 * candle. Two graph walks support this: one finds whether an expression depends on account state,
 * the other refuses reference-cell calls. The same account walk lets callers pick out the
 * chart-only expressions or ask whether a backtest is needed.
 */
#include "worker/studies/panels.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <string>
#include <variant>

#include "common/canonical.h"
#include "oxle/check/runtime_state.h"
#include "oxle/core/errors.h"
#include "oxle/eval/core/eval_context.h"
#include "oxle/eval/core/series_eval.h"

namespace vexlo::worker {
namespace {

using oxle::ExprPtr;
using oxle::OxleError;
using oxle::Value;

constexpr std::string_view NO_ACCOUNT = "Run a backtest for account history";
constexpr std::string_view CELL_MESSAGE = "Panel cells require finite numbers, booleans or text of at most 256 characters.";

// Common shape for both row kinds: metrics may carry a format, statuses a tone.
struct Row {
  std::string key;
  ExprPtr expr;
  std::optional<std::string> format;
  std::optional<std::string> tone;
  bool metric = true;
};

// Metrics come before statuses, and that position becomes the column number: with two metrics and
// one status, the status is written to panelValue2.
std::vector<Row> rows_of(const oxle::OxlePanel& panel) {
  std::vector<Row> rows;
  for (const auto& m : panel.metrics) rows.push_back({m.key, m.expr, m.format, std::nullopt, true});
  for (const auto& s : panel.statuses) rows.push_back({s.key, s.expr, std::nullopt, s.tone, false});
  return rows;
}

// An exact match wins over the lowercased one. A function stored with capitals is therefore found
// only by its exact spelling, while a call to "Foo" can still reach a stored "foo".
const oxle::OxleFunction* find_function(const oxle::OxleFunctionMap& functions, const std::string& name) {
  for (const auto& [n, fn] : functions) {
    if (n == name) return &fn;
  }
  std::string lower = name;
  // The unsigned char parameter matters, since std::tolower is undefined for negative char values.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [n, fn] : functions) {
    if (n == lower) return &fn;
  }
  return nullptr;
}

void push_function(std::vector<ExprPtr>& stack, const oxle::OxleFunction& fn) {
  for (const auto& a : fn.body) stack.push_back(a.expr);
  for (const auto& r : fn.return_exprs) stack.push_back(r);
}

// Identifiers read by `node` (user functions' bodies included).
void names_read(const ExprPtr& root, std::set<std::string>& names) {
  // An explicit stack keeps deeply nested expressions from using up the call stack.
  std::vector<ExprPtr> stack{root};
  while (!stack.empty()) {
    ExprPtr node = stack.back();
    stack.pop_back();
    if (!node) continue;
    if (const auto* ident = std::get_if<oxle::ExprIdent>(&node->node)) {
      names.insert(ident->name);
    } else if (const auto* call = std::get_if<oxle::ExprCall>(&node->node)) {
      for (const auto& a : call->args) stack.push_back(a.expr);
    } else if (const auto* unary = std::get_if<oxle::ExprUnary>(&node->node)) {
      stack.push_back(unary->operand);
    } else if (const auto* binary = std::get_if<oxle::ExprBinary>(&node->node)) {
      stack.push_back(binary->left);
      stack.push_back(binary->right);
    }
  }
}

// Null is accepted and gives an empty cell without an error, while NaN and infinities are refused.
// The text limit counts bytes, so non-ASCII text reaches it with fewer characters.
bool valid_cell(const Value& v) {
  if (v.is_null() || v.is_bool() || v.is_int()) return true;
  if (v.is_double()) return std::isfinite(*v.if_double());
  if (v.is_text()) return v.as_text().size() <= MAX_CELL_TEXT;
  return false;
}

// Expects a value that valid_cell accepted; null falls through to the last return.
Json cell_json(const Value& v) {
  if (v.is_bool()) return *v.if_bool();
  if (v.is_int()) return *v.if_int();
  if (v.is_double()) return *v.if_double();
  if (v.is_text()) return v.as_text();
  return nullptr;
}

std::string cut(std::string_view text, std::size_t n) { return std::string(text.substr(0, n)); }

}  // namespace

std::vector<ExprPtr> panel_expressions(const oxle::OxleProgram& program) {
  std::vector<ExprPtr> out;
  for (const auto& panel : program.panels) {
    for (const auto& row : rows_of(panel)) out.push_back(row.expr);
  }
  return out;
}

// Follows names through derive and keep assignments and function bodies until something uses
// runtime state. For example, a row reading x, with x derived from y and y kept from an account
// value, needs the account although the row itself shows no sign of it.
bool account_needed(const oxle::OxleProgram& program, const ExprPtr& node) {
  std::vector<ExprPtr> pending{node};
  std::set<std::string> seen;
  while (!pending.empty()) {
    ExprPtr expr = pending.back();
    pending.pop_back();
    if (oxle::expr_uses_runtime_state(expr.get())) return true;
    std::set<std::string> names;
    names_read(expr, names);
    for (const auto& name : names) {
      // Each name is expanded once, so a keep that reads its own earlier value cannot loop
      // forever.
      if (!seen.insert(name).second) continue;
      for (const auto* list : {&program.derive, &program.keeps}) {
        for (const auto& assignment : *list) {
          // No break follows a match: if a name is assigned more than once, every assignment is
          // followed and a single account-dependent one is enough.
          if (std::find(assignment.names.begin(), assignment.names.end(), name) != assignment.names.end()) {
            pending.push_back(assignment.expr);
          }
        }
      }
      if (const auto* fn = find_function(program.functions, name)) {
        for (const auto& a : fn->body) pending.push_back(a.expr);
        for (const auto& r : fn->return_exprs) pending.push_back(r);
      }
    }
  }
  return false;
}

std::vector<ExprPtr> chart_expressions(const oxle::OxleProgram& program) {
  std::vector<ExprPtr> out;
  for (const auto& expr : panel_expressions(program)) {
    if (!account_needed(program, expr)) out.push_back(expr);
  }
  return out;
}

bool requires_history(const oxle::OxleProgram& program) {
  for (const auto& panel : program.panels) {
    // Only the presence of a limit is tested, so a limit of 0 still counts as asking for the trade
    // log.
    if (panel.trade_log_requested || panel.trade_log_limit) return true;
  }
  for (const auto& expr : panel_expressions(program)) {
    if (account_needed(program, expr)) return true;
  }
  return false;
}

// Throws on the first call whose name starts with ref_, in any letter case, including calls inside
// the user functions it reaches. Derive and keep assignments are not followed, so a row may still
// display a name that was calculated from a reference cell elsewhere.
void safe_expression(const ExprPtr& root, const oxle::OxleFunctionMap& functions) {
  std::vector<ExprPtr> stack{root};
  std::set<const oxle::OxleFunction*> visited;
  std::int64_t steps = 0;
  while (!stack.empty()) {
    ExprPtr node = stack.back();
    stack.pop_back();
    // Every popped node counts, null ones too. Functions are entered once each, so recursion ends
    // by itself and this limit bounds the total size of the walk.
    if (++steps > MAX_SAFETY_STEPS) throw OxleError("Panel calculation dependency budget exceeded.");
    if (!node) continue;
    if (const auto* call = std::get_if<oxle::ExprCall>(&node->node)) {
      std::string lower = call->name;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (lower.starts_with("ref_")) {
        throw OxleError("Panels cannot allocate or access reference cells; display an already calculated scalar alias.");
      }
      for (const auto& a : call->args) stack.push_back(a.expr);
      if (const auto* fn = find_function(functions, call->name); fn && visited.insert(fn).second) push_function(stack, *fn);
    } else if (const auto* ident = std::get_if<oxle::ExprIdent>(&node->node)) {
      // A bare name equal to a function's name also brings in that function's body, not only a
      // direct call.
      for (const auto& [n, fn] : functions) {
        if (n == ident->name && visited.insert(&fn).second) push_function(stack, fn);
      }
    } else if (const auto* unary = std::get_if<oxle::ExprUnary>(&node->node)) {
      stack.push_back(unary->operand);
    } else if (const auto* binary = std::get_if<oxle::ExprBinary>(&node->node)) {
      stack.push_back(binary->left);
      stack.push_back(binary->right);
    }
  }
}

Json render_panels(const PanelRender& request) {
  const auto& program = request.program;
  Json draws = Json::array();
  if (program.panels.empty()) return draws;
  if (program.panels.size() > MAX_PANELS) throw oxle::OxleLimitError("At most four chart panels per script.");
  std::int64_t row_total = 0;
  for (const auto& panel : program.panels) {
    const std::size_t rows = panel.metrics.size() + panel.statuses.size();
    if (rows > MAX_PANEL_ROWS) throw oxle::OxleLimitError("At most 16 metric/status rows per chart panel.");
    row_total += static_cast<std::int64_t>(rows);
  }
  const auto n = static_cast<std::int64_t>(request.rows.size());
  // Each row needs a value and an error column, and each panel one time column. With 1,000 candles
  // and two panels holding 5 rows in total, that is 1,000 * (2 * 5 + 2) = 12,000 cells.
  if (n * (2 * row_total + static_cast<std::int64_t>(program.panels.size())) > oxle::OXLE_MAX_SERIES_CELLS) {
    throw oxle::OxleLimitError("Panel columns exceed the series-cell budget; narrow the range or reduce panel rows.");
  }
  oxle::EvalContext ctx = oxle::EvalContext::panel_copy(request.context, request.runtime_frames);
  if (request.control && ctx.budget) {
    // The check captures its own copy of the control, and passes an empty stage with zero counts,
    // unlike the progress report in the candle loop.
    Control control = request.control;
    ctx.budget->set_check([control] { control({}, 0, 0); });
  }
  const bool legacy = program.version != "2" && !program.settings.contains("references");
  std::set<std::string> names;
  for (const auto& panel : program.panels) {
    // The name forms the draw's id, so a repeated name would give two draws the same id.
    if (!names.insert(panel.name).second) throw OxleError("Chart panel identities must be unique: " + panel.name);
    const std::string title = panel.title && !panel.title->empty() ? *panel.title : panel.name;
    if (panel.name.size() > MAX_PANEL_NAME || title.size() > MAX_PANEL_TITLE) {
      throw OxleError("Chart panel names/titles exceed 80/128 characters.");
    }
    Json draw = Json::object();
    draw["type"] = "panel";
    draw["id"] = "panel:" + panel.name;
    draw["title"] = title;
    draw["pane"] = "price";
    draw["scale"] = "price";
    draw["panelName"] = panel.name;
    draw["panelPhase"] = request.account ? "broker-decision-before-orders" : "chart-observation";
    Json times = Json::array();
    for (const Json& row : request.rows) times.push_back(row.at("time"));
    draw["panelTime"] = std::move(times);
    const std::vector<Row> rows = rows_of(panel);
    Json descriptions = Json::object();
    // A reason here rules out the row for every candle. Later tests overwrite earlier ones, so a
    // refused expression hides a missing-account message.
    std::vector<std::optional<std::string>> whole_reason(rows.size());
    std::vector<bool> needs_account(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
      const Row& row = rows[k];
      if (row.key.size() > MAX_ROW_KEY) throw OxleError("Panel row keys are limited to 80 characters.");
      needs_account[k] = account_needed(program, row.expr);
      Json d = Json::object();
      d["key"] = row.key;
      d["field"] = "panelValue" + std::to_string(k);
      d["errorField"] = "panelError" + std::to_string(k);
      d["format"] = row.format ? Json(*row.format) : Json();
      d["tone"] = row.tone ? Json(*row.tone) : Json();
      d["kind"] = row.metric ? "metric" : "status";
      d["requiresAccount"] = needs_account[k];
      if (!request.account && needs_account[k]) whole_reason[k] = std::string(NO_ACCOUNT);
      if (request.account && legacy) {
        for (const auto& alert : program.alerts) {
          std::set<std::string> read;
          names_read(row.expr, read);
          if (read.count(alert.name) && account_needed(program, alert.expr)) {
            whole_reason[k] =
                "Legacy account-dependent alerts are not recorded in the broker decision phase; use a V2 guard or "
                "show a recorded position metric.";
          }
        }
      }
      // A refusal is stored as this row's reason, leaving the other rows and panels to render.
      try {
        safe_expression(row.expr, program.functions);
      } catch (const OxleError& e) {
        whole_reason[k] = e.message();
      }
      if (whole_reason[k]) d["unavailable"] = *whole_reason[k];
      descriptions[std::to_string(k)] = std::move(d);
    }
    draw["panelRows"] = std::move(descriptions);
    draw["trackPrice"] = false;
    draw["showLastValue"] = false;
    std::vector<Json> values(rows.size(), Json::array()), errors(rows.size(), Json::array());
    for (std::int64_t i = 0; i < n; ++i) {
      if (request.control && i % PROGRESS_EVERY_ROWS == 0) {
        request.control("Calculating panels", static_cast<double>(i), static_cast<double>(n));
      }
      for (std::size_t k = 0; k < rows.size(); ++k) {
        std::optional<std::string> reason = whole_reason[k];
        // Even with an account, a candle without a runtime frame cannot feed an account row, so
        // only that cell is marked.
        if (!reason && needs_account[k] && (!request.account || !request.runtime_frames.count(i))) {
          reason = std::string(NO_ACCOUNT);
        }
        Value value;
        if (!reason) {
          try {
            value = oxle::eval_expr_at(rows[k].expr, i, ctx);
          } catch (const oxle::OxleLimitError&) {
            // This handler must stay ahead of the general one, so that an exceeded limit ends the
            // whole render and does not become one cell's error text.
            throw;
          } catch (const OxleError& e) {
            reason = cut(e.text(), MAX_PANEL_ERROR);
          }
          if (!reason && !valid_cell(value)) {
            value = Value();
            reason = std::string(CELL_MESSAGE);
          }
        }
        // Both columns grow on every candle and so stay aligned with panelTime. A good cell stores
        // 5 and null, a failed one null and its reason. A row ruled out as a whole stores null in
        // both, because its reason is already in the description.
        values[k].push_back(reason ? Json() : cell_json(value));
        errors[k].push_back(whole_reason[k] || !reason ? Json() : Json(*reason));
      }
    }
    // These names must match the field and errorField entries written in the row descriptions
    // above.
    for (std::size_t k = 0; k < rows.size(); ++k) {
      draw["panelValue" + std::to_string(k)] = std::move(values[k]);
      draw["panelError" + std::to_string(k)] = std::move(errors[k]);
    }
    if (panel.trade_log_requested || panel.trade_log_limit) {
      // A missing, zero or negative limit falls back to the default; one that is too large is
      // reported below, not clamped.
      const std::int64_t limit = panel.trade_log_limit && *panel.trade_log_limit > 0 ? *panel.trade_log_limit
                                                                                       : DEFAULT_TRADE_ROWS;
      draw["panelTradeLimit"] = limit;
      const std::size_t trade_count = request.trades && request.trades->is_array() ? request.trades->size() : 0;
      if (!request.account) {
        draw["panelTradeUnavailable"] = "Run a backtest for realized trades";
      } else if (limit > MAX_TRADE_ROWS) {
        draw["panelTradeUnavailable"] = "At most 20 displayed trade rows; reduce trade_log limit.";
      } else if (trade_count > MAX_PANEL_TRADES) {
        draw["panelTradeUnavailable"] =
            "Trade replay exceeds 4,096 events; the complete financial trade list remains available.";
      } else {
        Json trades = Json::object();
        // Keys count from 0 but the displayed number from 1, so the first trade is stored under
        // "0" with number 1.
        for (std::size_t t = 0; t < trade_count; ++t) {
          const Json& trade = (*request.trades)[t];
          // An absent member becomes null, so every trade record has the same keys.
          auto member = [&](const char* key) { return trade.contains(key) ? trade[key] : Json(); };
          trades[std::to_string(t)] = Json{{"number", static_cast<std::int64_t>(t) + 1}, {"exitTime", member("exitTime")},
                                           {"side", member("dir")}, {"netPnl", member("netPnl")},
                                           {"reason", member("reason")}};
        }
        // The digest has to be taken before the next statement moves the trades away.
        draw["panelTradeIdentity"] = digest(trades);
        draw["panelTrades"] = std::move(trades);
      }
    }
    draws.push_back(std::move(draw));
  }
  return draws;
}

}  // namespace vexlo::worker
