// The value math builtins: coalesce, nz, abs, min, max, round, floor, ceil, log,
// ln, exp, sqrt, pow, clamp. They work on the arguments' values at the current
// bar and keep nothing; a missing or out-of-domain number gives null, never an
// error.
#include <cmath>
#include <cstddef>
#include <optional>

#include "oxle/core/coercions.h"
#include "oxle/eval/core/builtin_call.h"

namespace vexlo::oxle {

namespace {

// 2^63: the first double past the int64 range.
constexpr double INT64_LIMIT = 9223372036854775808.0;

bool fits_int64(double w) noexcept { return w >= -INT64_LIMIT && w < INT64_LIMIT; }

// A whole double as the language's integer; past the int64 range it stays an
// exact whole double (numeric readers take both alike).
Value whole_number(double w) { return fits_int64(w) ? Value(static_cast<std::int64_t>(w)) : Value(w); }

// The first non-null argument in written order; later ones are not evaluated.
template <bool ZeroFallback>
Value first_present(const CallFrame& f) {
  for (std::size_t i = 0; i < f.count(); ++i) {
    Value v = f.arg(i);
    if (!v.is_null()) {
      f.branch(i);
      return v;
    }
  }
  f.branch(std::string_view("no-nonnull-argument"));
  // Only the one-argument nz of version-2 scripts falls back to zero.
  if constexpr (ZeroFallback) {
    if (f.count() == 1 && f.ctx().semantics == Semantics::Causal) return Value(0.0);
  }
  return Value();
}

// Every argument is evaluated; the first of equal numbers wins (0.0 against -0.0).
template <bool Largest>
Value extreme(const CallFrame& f) {
  std::optional<double> best;
  for (std::size_t i = 0; i < f.count(); ++i) {
    const std::optional<double> v = f.number(i);
    if (!v) continue;
    if (!best || (Largest ? *v > *best : *v < *best)) best = v;
  }
  return best ? Value(*best) : Value();
}

Value abs_builtin(const CallFrame& f) {
  const std::optional<double> v = f.number(0);
  return v ? Value(std::fabs(*v)) : Value();
}

Value round_builtin(const CallFrame& f) {
  const std::optional<double> v = f.number(0);
  if (!v) return Value();
  // _round_half_up is floor(v + 0.5); past the int64 range that sum is kept whole.
  const double w = std::floor(*v + 0.5);
  return fits_int64(w) ? Value(_round_half_up(*v)) : Value(w);
}

Value floor_builtin(const CallFrame& f) {
  const std::optional<double> v = f.number(0);
  return v ? whole_number(std::floor(*v)) : Value();
}

Value ceil_builtin(const CallFrame& f) {
  const std::optional<double> v = f.number(0);
  return v ? whole_number(std::ceil(*v)) : Value();
}

Value log_builtin(const CallFrame& f) {
  const std::optional<double> v = f.number(0);
  if (!v || *v <= 0.0) return Value();
  return Value(std::log(*v));
}

// Domain errors and overflows of the library show as NaN or an infinity.
Value finite_or_null(double r) { return std::isfinite(r) ? Value(r) : Value(); }

Value exp_builtin(const CallFrame& f) {
  const std::optional<double> v = f.number(0);
  return v ? finite_or_null(std::exp(*v)) : Value();
}

Value sqrt_builtin(const CallFrame& f) {
  const std::optional<double> v = f.number(0);
  return v ? finite_or_null(std::sqrt(*v)) : Value();
}

Value pow_builtin(const CallFrame& f) {
  // Both are evaluated before either is tested.
  const std::optional<double> base = f.number(0);
  const std::optional<double> exponent = f.number(1);
  if (!base || !exponent) return Value();
  return finite_or_null(std::pow(*base, *exponent));
}

Value clamp_builtin(const CallFrame& f) {
  const std::optional<double> v = f.number(0);
  const std::optional<double> lo = f.number(1);
  const std::optional<double> hi = f.number(2);
  if (!v || !lo || !hi) return Value();
  return Value(_clamp(*v, *lo, *hi));
}

BuiltinRule variadic(BuiltinFn fn) {
  return {.fn = fn, .form = ArgForm::Positional, .min_args = 1, .arity_suffix = " requires at least 1 argument"};
}

}  // namespace

void register_value_math_builtins(BuiltinRegistry& r) {
  r.add(BuiltinId::Coalesce, variadic(&first_present<false>));
  r.add(BuiltinId::Nz, variadic(&first_present<true>));
  r.add(BuiltinId::Abs, {.fn = &abs_builtin, .params = {"value"}, .min_args = 1, .arity_label = "abs",
                         .arity_suffix = " requires 1 argument", .bind_label = "abs"});
  r.add(BuiltinId::Min, variadic(&extreme<false>));
  r.add(BuiltinId::Max, variadic(&extreme<true>));
  const auto one_value = [](BuiltinFn fn) {
    return BuiltinRule{.fn = fn, .params = {"value"}, .min_args = 1, .arity_suffix = " requires 1 argument"};
  };
  r.add(BuiltinId::Round, one_value(&round_builtin));
  r.add(BuiltinId::Floor, one_value(&floor_builtin));
  r.add(BuiltinId::Ceil, one_value(&ceil_builtin));
  // ln reports itself as log, in the count message and in binding messages.
  r.add({BuiltinId::Log, BuiltinId::Ln}, {.fn = &log_builtin, .params = {"value"}, .min_args = 1,
                                          .arity_label = "log", .arity_suffix = " requires 1 argument",
                                          .bind_label = "log"});
  // No count check: a left-out argument is evaluated as an absent node.
  r.add(BuiltinId::Exp, {.fn = &exp_builtin, .params = {"value"}});
  r.add(BuiltinId::Sqrt, {.fn = &sqrt_builtin, .params = {"value"}});
  r.add(BuiltinId::Pow, {.fn = &pow_builtin, .params = {"base", "exponent"}, .bind_label = "pow"});
  r.add(BuiltinId::Clamp, {.fn = &clamp_builtin, .params = {"value", "min", "max"}, .min_args = 3,
                           .arity_label = "clamp", .arity_suffix = " requires 3 arguments", .bind_label = "clamp"});
  // Each reads its arguments at the bar alone.
  r.mark_resumable({BuiltinId::Coalesce, BuiltinId::Nz, BuiltinId::Abs, BuiltinId::Min, BuiltinId::Max,
                    BuiltinId::Round, BuiltinId::Floor, BuiltinId::Ceil, BuiltinId::Log, BuiltinId::Ln,
                    BuiltinId::Exp, BuiltinId::Sqrt, BuiltinId::Pow, BuiltinId::Clamp});
}

}  // namespace vexlo::oxle
