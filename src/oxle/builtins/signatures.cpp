#include "oxle/builtins/signatures.h"

#include <initializer_list>
#include <utility>
#include <vector>

#include "oxle/core/builtin_ids.h"
#include "oxle/builtins/indicators.h"
#include "oxle/builtins/iteration.h"
#include "oxle/values/color.h"
#include "oxle/values/composition.h"
#include "oxle/values/label_text.h"

namespace vexlo::oxle {

namespace {

template <class Params>
std::shared_ptr<const SignatureRow> make_row(const Params& params, int required) {
  SignatureRow row;
  row.params.reserve(params.size());
  for (std::string_view p : params) row.params.emplace_back(p);
  row.required = required;
  return std::make_shared<const SignatureRow>(std::move(row));
}

// Adds `name` unless an earlier step already did: no step replaces a row.
void add(SignatureTable& table, std::string_view name, std::shared_ptr<const SignatureRow> row) {
  table.try_emplace(std::string(name), std::move(row));
}

// The marker of a builtins.def row whose signature is its family table's.
constexpr int FAMILY_ROW = -1;

void add_literal(SignatureTable& table, std::string_view name, int required,
                 std::initializer_list<std::string_view> params) {
  if (required != FAMILY_ROW) add(table, name, make_row(params, required));
}

SignatureTable build_table() {
  SignatureTable table;
  // 1. the rows written in the builtin table, each its own row object
#define OXLE_BUILTIN(id, name, family, doc, required, ...) add_literal(table, name, required, {__VA_ARGS__});
#include "oxle/core/builtins.def"
  // 2. the family tables: their argument contract only
  for (const IndicatorSpec& ind : INDICATORS) add(table, ind.name, make_row(ind.params, ind.required));
  for (const BuiltinRow& row : text_functions_table()) add(table, row.name, make_row(row.params, row.required));
  for (const BuiltinRow& row : colors_table()) add(table, row.name, make_row(row.params, row.required));
  for (const CompositionDef& def : composition_defs()) add(table, def.name, make_row(def.params, def.required));
  for (const IterationDef& def : iteration_defs()) add(table, def.name, make_row(def.params, def.required));
  // 3. aliases, so the very same row
#define OXLE_BUILTIN_ALIAS(name, id, doc) add(table, name, table.at(std::string(builtin_name(BuiltinId::id))));
#include "oxle/core/builtins.def"
  return table;
}

}  // namespace

const SignatureTable& signature_table() {
  static const SignatureTable table = build_table();
  return table;
}

const SignatureRow* find_signature(std::string_view lower_name) noexcept {
  const SignatureTable& table = signature_table();
  const auto it = table.find(lower_name);
  return it == table.end() ? nullptr : it->second.get();
}

}  // namespace vexlo::oxle
