// The builtins with a column form: each returns, at every bar, the entry of
// the one column its series helper (series_call_value, source_series_value,
// CallFrame::column_result) serves, with nothing done to it after, so the
// whole-column caller may take that column instead of the per-bar values. A
// builtin joins the list only when its handler returns the helper's value
// unchanged on every path that reaches the helper.
#include "oxle/eval/core/builtin_call.h"

namespace vexlo::oxle {

void mark_column_forms(BuiltinRegistry& r) {
  r.mark_column_form({BuiltinId::Sma,   BuiltinId::Ma,     BuiltinId::Wma,    BuiltinId::Vwma,  BuiltinId::Swma,
                      BuiltinId::Alma,  BuiltinId::Hma,    BuiltinId::Zlema,  BuiltinId::Ema,   BuiltinId::Rma,
                      BuiltinId::Wilder, BuiltinId::Stdev, BuiltinId::Dev,    BuiltinId::Atr,   BuiltinId::Rsi,
                      BuiltinId::Sum,   BuiltinId::Change, BuiltinId::Roc,    BuiltinId::Count, BuiltinId::Any,
                      BuiltinId::All,   BuiltinId::Barssince, BuiltinId::Cum});
}

}  // namespace vexlo::oxle
