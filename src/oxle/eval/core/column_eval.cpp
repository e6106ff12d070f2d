#include "oxle/eval/core/column_eval.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/side_threads.h"
#include "common/thread_kept.h"
#include "oxle/core/builtin_ids.h"
#include "oxle/core/coercions.h"
#include "oxle/core/errors.h"
#include "oxle/eval/core/builtin_call.h"
#include "oxle/eval/core/evaluator.h"
#include "oxle/eval/core/expr_entry.h"
#include "oxle/eval/core/plan.h"
#include "oxle/eval/kernels/double_bits.h"
#include "oxle/eval/kernels/series_support.h"

namespace vexlo::oxle {

namespace {

PlannedNode plan_ref(const ExprPtr& node, EvalContext& ctx) { return plan_node(node, ctx); }

// A per-bar argument that reads the same at every bar and charges one step.
bool constant_argument(const PlanNode& n, const EvalContext& ctx) {
  if (n.op == PlanOp::Number || n.op == PlanOp::Bool || n.op == PlanOp::Null || n.op == PlanOp::String) return true;
  if (n.op != PlanOp::Ident) return false;
  const std::string& name = n.source->as<ExprIdent>().name;
  return ctx.bindings.find(name) == nullptr && ctx.inputs->contains(name);
}

// Whether a column may stand for the per-bar values in this context.
bool columns_can_stand(const ExprPtr& node, const EvalContext& ctx) {
  if (!node || ctx.evaluator != &evaluate_expression || ctx.append || ctx.publication_mask) return false;
  return ctx.budget->condition_tracer() == nullptr && ctx.budget->profiler() == nullptr;
}

// One operand over every bar: a column's spans, or one constant entry.
struct Operand {
  std::span<const double> values;
  std::span<const std::uint8_t> missing;  // empty: nothing missing
  bool constant = false;
  double c = 0.0;
  bool c_missing = false;
  std::vector<double> own_values;
  std::vector<std::uint8_t> own_missing;

  double at(std::size_t i) const noexcept { return constant ? c : values[i]; }
  bool is_missing(std::size_t i) const noexcept { return constant ? c_missing : (!missing.empty() && missing[i] != 0); }
  // As the per-bar operators read an operand as a number: present and finite.
  bool number(std::size_t i, double& out) const noexcept {
    if (is_missing(i)) return false;
    out = at(i);
    return std::isfinite(out);
  }
  bool truth(std::size_t i) const noexcept {
    double v = 0.0;
    return number(i, v) && v != 0.0;
  }
};

using OperandPtr = std::unique_ptr<Operand>;

// An operand's storage in locals, so the loops that write other vectors do not
// read the spans again at every entry.
struct Reader {
  const double* values;
  const std::uint8_t* missing;  // null: nothing missing
  bool constant;
  double c;
  bool c_missing;

  // A column's entries from `v` on (`m`: their mask, null when none is missing).
  Reader(const double* v, const std::uint8_t* m) noexcept
      : values(v), missing(m), constant(false), c(0.0), c_missing(false) {}

  explicit Reader(const Operand& o) noexcept
      : values(o.values.data()),
        missing(o.missing.empty() ? nullptr : o.missing.data()),
        constant(o.constant),
        c(o.c),
        c_missing(o.c_missing) {}

  bool number(std::size_t i, double& out) const noexcept {
    const bool gone = constant ? c_missing : (missing != nullptr && missing[i] != 0);
    out = constant ? c : values[i];
    return !gone && std::isfinite(out);
  }
};

// How an operand's entries are read, fixed per loop so the loops carry no
// per-entry choice: a constant, a column without a mask, a column with one.
enum class Side : std::uint8_t { Constant, Plain, Masked };

Side side_of(const Reader& r) noexcept {
  if (r.constant) return Side::Constant;
  return r.missing == nullptr ? Side::Plain : Side::Masked;
}

// Finite, as one ordered comparison (false for NaN and the infinities), so
// the loops below vectorise.
inline bool finite_entry(double v) noexcept { return std::fabs(v) <= std::numeric_limits<double>::max(); }

template <Side S>
inline bool side_number(const Reader& r, std::size_t i, double& out) noexcept {
  if constexpr (S == Side::Constant) {
    out = r.c;
    return !r.c_missing && finite_entry(out);
  } else if constexpr (S == Side::Plain) {
    out = r.values[i];
    return finite_entry(out);
  } else {
    out = r.values[i];
    return (r.missing[i] == 0) & finite_entry(out);
  }
}

// `body` called with the side of `r` as a compile-time constant.
template <class Body>
void with_side(const Reader& r, Body&& body) {
  switch (side_of(r)) {
    case Side::Constant: body(std::integral_constant<Side, Side::Constant>{}); return;
    case Side::Plain: body(std::integral_constant<Side, Side::Plain>{}); return;
    case Side::Masked: body(std::integral_constant<Side, Side::Masked>{}); return;
  }
}

// ---- Arithmetic over every entry ----------------------------------------------
// The loops work on the bits: all ones where an entry is kept, zero where
// not. Floating-point comparisons may trap, so the compiler keeps them under
// branches and will not vectorise a loop that selects on them; integer tests
// on the bits vectorise (with AVX2, chosen once by the CPU, as the window
// kernels are).

// Entries a fused tree works at a time: its inner results stay in the cache.
constexpr std::size_t FUSED_BLOCK = 2048;
// Leaves of a fused tree that hold a column of their own (a call, an if, a
// negation ...): all of them live until the tree is worked, where node by
// node each is dropped once read, so a tree with more is not fused whole.
constexpr std::size_t FUSED_LEAF_COLUMNS = 4;
// A truth for a sink is worked side by side in stretches of at least this
// many blocks.
constexpr std::size_t STRETCH_BLOCKS = 4;

enum class Arith : std::uint8_t { Add, Sub, Mul, Div };
// Which operand's values the result overwrites, if any.
enum class InPlace : std::uint8_t { None, Left, Right };

// An operand as the entry loops read it: its values (through the result's
// own buffer where the result overwrites them, `through_out`), its mask, its
// constant and the constant's keep bits.
struct EntrySource {
  const double* values;
  const std::uint8_t* missing;
  double c;
  std::uint64_t c_keep;
};
inline EntrySource entry_source(const Reader& r, const double* out, bool through_out) noexcept {
  return {through_out ? out : r.values, r.missing, r.c, all_bits(!r.c_missing) & finite_bits(r.c)};
}

// One operand's entry as the operators read it (present and finite): its
// keep bits, the value into `out`.
template <Side S>
inline std::uint64_t entry_keep(const EntrySource& src, std::size_t i, double& out) noexcept {
  if constexpr (S == Side::Constant) {
    out = src.c;
    return src.c_keep;
  } else if constexpr (S == Side::Plain) {
    out = src.values[i];
    return finite_bits(out);
  } else {
    out = src.values[i];
    return finite_bits(out) & all_bits(src.missing[i] == 0);
  }
}

// `body` called with both operands' sides and with which operand's values the
// result overwrites (entry i is read before it is written), all as
// compile-time constants: those values are read through the result, so the
// loop is versioned only against the other operand.
template <class Body>
void with_sides(const Reader& x, const Reader& y, const double* out, Body&& body) {
  with_side(x, [&](auto sx) {
    with_side(y, [&](auto sy) {
      if (decltype(sx)::value != Side::Constant && x.values == out) {
        body(sx, sy, std::integral_constant<InPlace, InPlace::Left>{});
      } else if (decltype(sy)::value != Side::Constant && y.values == out) {
        body(sx, sy, std::integral_constant<InPlace, InPlace::Right>{});
      } else {
        body(sx, sy, std::integral_constant<InPlace, InPlace::None>{});
      }
    });
  });
}

// One arithmetic node over every entry: the operation runs on every entry and
// its result is kept only where both operands are numbers (and, dividing,
// the divisor is not zero of either sign). Where the result takes an
// operand's own values they are read through `out` itself (`InPlace`), so
// the loop is versioned only against the other operand. The mask's byte
// stores could alias anything: restricted. Whether any entry is missing.
template <Arith Op, Side SX, Side SY, InPlace Into>
inline bool arithmetic_entries(const Reader& x, const Reader& y, double* out, std::uint8_t* __restrict gone,
                               std::size_t n) noexcept {
  const EntrySource xs = entry_source(x, out, Into == InPlace::Left);
  const EntrySource ys = entry_source(y, out, Into == InPlace::Right);
  const std::uint64_t missing_bits = bits_of(static_cast<double>(NAN));
  std::uint64_t any_missing = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double u = 0.0;
    double v = 0.0;
    std::uint64_t keep = entry_keep<SX>(xs, i, u) & entry_keep<SY>(ys, i, v);
    double r = 0.0;
    if constexpr (Op == Arith::Add) {
      r = u + v;
    } else if constexpr (Op == Arith::Sub) {
      r = u - v;
    } else if constexpr (Op == Arith::Mul) {
      r = u * v;
    } else {
      r = u / v;
      keep &= all_bits((bits_of(v) << 1) != 0);
    }
    out[i] = std::bit_cast<double>((bits_of(r) & keep) | (missing_bits & ~keep));
    const std::uint64_t lost = ~keep & 1;
    gone[i] = static_cast<std::uint8_t>(lost);
    any_missing |= lost;
  }
  return any_missing != 0;
}

template <Arith Op, Side SX, Side SY, InPlace Into>
bool arithmetic_baseline(const Reader& x, const Reader& y, double* out, std::uint8_t* gone, std::size_t n) noexcept {
  return arithmetic_entries<Op, SX, SY, Into>(x, y, out, gone, n);
}

template <Arith Op, Side SX, Side SY, InPlace Into>
VEXLO_WINDOW_AVX2 bool arithmetic_avx2(const Reader& x, const Reader& y, double* out, std::uint8_t* gone,
                                       std::size_t n) noexcept {
  return arithmetic_entries<Op, SX, SY, Into>(x, y, out, gone, n);
}

template <Arith Op>
bool arithmetic_column(const Reader& x, const Reader& y, double* out, std::uint8_t* gone, std::size_t n) {
  bool any = false;
  const bool avx2 = window_avx2();
  with_sides(x, y, out, [&](auto sx, auto sy, auto into) {
    constexpr Side SX = decltype(sx)::value;
    constexpr Side SY = decltype(sy)::value;
    constexpr InPlace I = decltype(into)::value;
    any = avx2 ? arithmetic_avx2<Op, SX, SY, I>(x, y, out, gone, n) : arithmetic_baseline<Op, SX, SY, I>(x, y, out, gone, n);
  });
  return any;
}

OperandPtr constant_of(const Value& v) {
  auto out = std::make_unique<Operand>();
  out->constant = true;
  if (v.is_null()) {
    out->c_missing = true;
    out->c = NAN;
  } else if (const double* d = v.if_double()) {
    out->c = *d;
  } else if (const std::int64_t* w = v.if_int()) {
    out->c = static_cast<double>(*w);
  } else if (const bool* b = v.if_bool()) {
    out->c = *b ? 1.0 : 0.0;
  } else {
    return nullptr;
  }
  return out;
}

OperandPtr owned(std::vector<double>&& values, std::vector<std::uint8_t>&& missing) {
  auto out = std::make_unique<Operand>();
  out->own_values = std::move(values);
  out->own_missing = std::move(missing);
  out->values = out->own_values;
  out->missing = out->own_missing;
  return out;
}

// evaluate_for_column on a planned node.
Value serve_call(const PlannedNode& ref, std::int64_t idx, EvalContext& ctx, Column& served) {
  served = Column();
  const Plan& plan = *ref.plan;
  const PlanNode& n = plan.nodes[ref.index];
  // As the evaluator runs a builtin call (no mask and no precheck here).
  ctx.budget->charge(1, n.source.get());
  const PlanCall& call = plan.calls[n.call];
  if (call.static_error) throw OxleError(*call.static_error);
  const CallFrame frame(plan, call, *ref.state, idx, ctx, CallFrame::WHOLE_COLUMN);
  const Value value = call.rule->fn(frame);
  if (!frame.item_served()) return value;
  const Column& column = frame.served_column();
  // A column worked window by window (scalars that changed) fills one entry
  // per bar: only a whole series stands for every bar.
  if (frame.slot().window_entry || frame.slot().append_entry != nullptr) return column.at(idx);
  for (std::size_t k = 0; k < call.args.size(); ++k) {
    if (call.args[k] == NO_PLAN_NODE || frame.served_as_series(k)) continue;
    if (!constant_argument(plan.nodes[call.args[k]], ctx)) return column.at(idx);
  }
  served = column;
  return column.at(idx);
}

// The number of arguments of a value-math builtin with a whole-column form,
// or 0.
std::size_t value_math_arity(BuiltinId id) noexcept {
  switch (id) {
    case BuiltinId::Abs:
    case BuiltinId::Round:
    case BuiltinId::Floor:
    case BuiltinId::Ceil:
    case BuiltinId::Log:
    case BuiltinId::Ln:
    case BuiltinId::Exp:
    case BuiltinId::Sqrt:
      return 1;
    case BuiltinId::Pow:
      return 2;
    case BuiltinId::Clamp:
      return 3;
    default:
      return 0;
  }
}

// ---- Truth over every entry -----------------------------------------------
// As arithmetic, on the bits: each rule gets both operands' keep bits (all
// ones where the entry is a number) and values, and gives all ones where the
// result is true; the entry is then 1.0 or 0.0.


enum class Order : std::uint8_t { Lt, Le, Gt, Ge };

// A comparison: true only where both are numbers.
template <Order O>
struct Ordered {
  std::uint64_t operator()(std::uint64_t kx, double u, std::uint64_t ky, double v) const noexcept {
    bool r = false;
    if constexpr (O == Order::Lt) {
      r = u < v;
    } else if constexpr (O == Order::Le) {
      r = u <= v;
    } else if constexpr (O == Order::Gt) {
      r = u > v;
    } else {
      r = u >= v;
    }
    return kx & ky & all_bits(r);
  }
};

// Truth is a number that is not zero.
struct BothTrue {
  std::uint64_t operator()(std::uint64_t kx, double u, std::uint64_t ky, double v) const noexcept {
    return kx & ky & nonzero_bits(u) & nonzero_bits(v);
  }
};
struct EitherTrue {
  std::uint64_t operator()(std::uint64_t kx, double u, std::uint64_t ky, double v) const noexcept {
    return (kx & nonzero_bits(u)) | (ky & nonzero_bits(v));
  }
};
// not: the first operand is not true (the second is not read).
struct NotTrue {
  std::uint64_t operator()(std::uint64_t kx, double u, std::uint64_t, double) const noexcept {
    return ~(kx & nonzero_bits(u));
  }
};

template <class Test, Side SX, Side SY, InPlace Into>
inline void truth_entries(const Reader& x, const Reader& y, double* out, std::size_t n, Test test) noexcept {
  const EntrySource xs = entry_source(x, out, Into == InPlace::Left);
  const EntrySource ys = entry_source(y, out, Into == InPlace::Right);
  const std::uint64_t one_bits = bits_of(1.0);
  for (std::size_t i = 0; i < n; ++i) {
    double u = 0.0;
    double v = 0.0;
    const std::uint64_t kx = entry_keep<SX>(xs, i, u);
    const std::uint64_t ky = entry_keep<SY>(ys, i, v);
    out[i] = std::bit_cast<double>(one_bits & test(kx, u, ky, v));
  }
}

template <class Test, Side SX, Side SY, InPlace Into>
void truth_baseline(const Reader& x, const Reader& y, double* out, std::size_t n, Test test) noexcept {
  truth_entries<Test, SX, SY, Into>(x, y, out, n, test);
}

template <class Test, Side SX, Side SY, InPlace Into>
VEXLO_WINDOW_AVX2 void truth_avx2(const Reader& x, const Reader& y, double* out, std::size_t n, Test test) noexcept {
  truth_entries<Test, SX, SY, Into>(x, y, out, n, test);
}

// The result may overwrite an operand's values (see with_sides).
template <class Test>
void truth_column_of(const Reader& x, const Reader& y, double* out, std::size_t n, Test test) {
  const bool avx2 = window_avx2();
  with_sides(x, y, out, [&](auto sx, auto sy, auto into) {
    constexpr Side SX = decltype(sx)::value;
    constexpr Side SY = decltype(sy)::value;
    constexpr InPlace I = decltype(into)::value;
    if (avx2) {
      truth_avx2<Test, SX, SY, I>(x, y, out, n, test);
    } else {
      truth_baseline<Test, SX, SY, I>(x, y, out, n, test);
    }
  });
}

// and, or and not over truth results (1.0 or 0.0, never missing), as the
// rules above give them: the bits of 1.0 kept where the rule holds, which
// for such entries is the and, or and exclusive or of their bits.
enum class Logic : std::uint8_t { And, Or, Not };

template <Logic L>
inline void logic_entries(const double* x, const double* y, double* out, std::size_t n) noexcept {
  const std::uint64_t one_bits = bits_of(1.0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t u = bits_of(x[i]);
    std::uint64_t r = 0;
    if constexpr (L == Logic::And) {
      r = u & bits_of(y[i]);
    } else if constexpr (L == Logic::Or) {
      r = u | bits_of(y[i]);
    } else {
      r = u ^ one_bits;
    }
    out[i] = std::bit_cast<double>(r);
  }
}

template <Logic L>
void logic_baseline(const double* x, const double* y, double* out, std::size_t n) noexcept {
  logic_entries<L>(x, y, out, n);
}

template <Logic L>
VEXLO_WINDOW_AVX2 void logic_avx2(const double* x, const double* y, double* out, std::size_t n) noexcept {
  logic_entries<L>(x, y, out, n);
}

template <Logic L>
void logic_column(const double* x, const double* y, double* out, std::size_t n) {
  if (window_avx2()) {
    logic_avx2<L>(x, y, out, n);
  } else {
    logic_baseline<L>(x, y, out, n);
  }
}

// The scratch of fused trees: each tree's inner results block by block, and
// the root's blocks for a sink. Every step writes a block's entries (and its
// mask where it reports one) before any step reads them, so storage left as
// an earlier tree wrote it serves as it is.
struct FusedScratch {
  std::vector<double> values;
  std::vector<std::uint8_t> mask;
  std::vector<double> sink;
};

// The scratch this thread's builders used last, taken by the next builder and
// handed back by it: one expression after another reuses one set of blocks,
// without a zero fill and fresh pages per expression. A builder that starts
// while another holds the set (a nested evaluation) makes its own.
FusedScratch take_fused_scratch() noexcept {
  FusedScratch* kept = thread_kept<FusedScratch>();
  return kept != nullptr ? std::move(*kept) : FusedScratch();
}

void keep_fused_scratch(FusedScratch&& scratch) noexcept {
  FusedScratch* kept = thread_kept<FusedScratch>();
  if (kept == nullptr) return;
  // The larger of two sets is kept, part by part.
  const auto keep = [](auto& into, auto& used) {
    if (used.capacity() > into.capacity()) into = std::move(used);
  };
  keep(kept->values, scratch.values);
  keep(kept->mask, scratch.mask);
  keep(kept->sink, scratch.sink);
}

// At least `n` entries; new entries are zero, the others left as they were.
template <class T>
void room_for(std::vector<T>& buffer, std::size_t n) {
  if (buffer.size() < n) buffer.resize(n);
}

class WholeColumnBuilder {
 public:
  WholeColumnBuilder(const Plan& plan, PlanRunState& state, EvalContext& ctx,
                     const std::function<bool(const std::string&)>& unfilled, bool data_steps)
      : plan_(plan),
        state_(state),
        ctx_(ctx),
        unfilled_(unfilled),
        n_(static_cast<std::size_t>(std::max<std::int64_t>(0, ctx.length))),
        data_steps_(data_steps),
        scratch_(take_fused_scratch()) {}
  ~WholeColumnBuilder() {
    for (std::vector<double>& v : free_values_) give_back_buffer(std::move(v));
    for (std::vector<std::uint8_t>& m : free_masks_) give_back_buffer(std::move(m));
    keep_fused_scratch(std::move(scratch_));
  }
  WholeColumnBuilder(const WholeColumnBuilder&) = delete;
  WholeColumnBuilder& operator=(const WholeColumnBuilder&) = delete;

  // Steps per bar beyond steps() and later_steps() (empty: none).
  std::vector<std::int64_t>& chosen() noexcept { return chosen_; }

  std::int64_t steps() const noexcept { return steps_; }
  const std::vector<std::pair<std::int64_t, std::int64_t>>& later_steps() const noexcept { return later_; }

  // The truth of the node at `root` handed block by block to `sink` instead
  // of kept as a column, where it is worked as a fused tree; sunk() says
  // whether it was.
  void sink_root(std::uint32_t root, TruthSink* sink) noexcept {
    sink_index_ = root;
    sink_ = sink;
  }
  bool sunk() const noexcept { return sunk_; }

  OperandPtr build(std::uint32_t index) {
    const PlanNode& node = plan_.nodes[index];
    ++steps_;
    if (sink_ != nullptr && index == sink_index_ && fused_of(node.op) && truth_step(*fused_of(node.op))) {
      std::size_t columns = 0;
      if (leaf_columns(node, columns)) return fused(node);
    }
    switch (node.op) {
      case PlanOp::Number:
      case PlanOp::Bool:
      case PlanOp::Null:
        return constant_of(node.literal);
      case PlanOp::Ident:
        return ident(node);
      case PlanOp::Add:
      case PlanOp::Sub:
      case PlanOp::Mul:
      case PlanOp::Div:
        return arithmetic(node);
      case PlanOp::Neg:
        return negation(node);
      case PlanOp::Lt:
      case PlanOp::Le:
      case PlanOp::Gt:
      case PlanOp::Ge:
        return ordering(node);
      case PlanOp::Eq:
      case PlanOp::Ne:
        return equality(node);
      case PlanOp::And:
      case PlanOp::Or:
        return logical(node);
      case PlanOp::Not:
        return negated_truth(node);
      case PlanOp::Builtin:
        if (plan_.calls[node.call].id == BuiltinId::Nz) return zero_filled(node);
        if (plan_.calls[node.call].id == BuiltinId::If) return selected(node);
        if (plan_.calls[node.call].id == BuiltinId::Coalesce) return first_present(node);
        if (plan_.calls[node.call].id == BuiltinId::Min || plan_.calls[node.call].id == BuiltinId::Max) {
          return extreme(node);
        }
        if (const std::size_t arity = value_math_arity(plan_.calls[node.call].id); arity > 0) {
          return value_math(node, arity);
        }
        if (plan_.calls[node.call].rule != nullptr && plan_.calls[node.call].rule->column_form) {
          return served_call(index);
        }
        return shifted(node);
      case PlanOp::String:
      case PlanOp::UnaryUnsupported:
      case PlanOp::BinaryUnsupported:
      case PlanOp::Lowered:
      case PlanOp::Calc:
      case PlanOp::Unsupported:
        return nullptr;
    }
    return nullptr;
  }

 private:
  OperandPtr ident(const PlanNode& node) {
    const std::string& name = node.source->as<ExprIdent>().name;
    if (ctx_.bindings.find(name) != nullptr) return nullptr;
    if (const Value* input = ctx_.inputs->find(name)) return constant_of(*input);
    // Before the table is read: a condition's own name is not yet entered.
    if (unfilled_(name)) return nullptr;
    const Column* column = ctx_.series->find(name);
    if (column == nullptr) return constant_of(Value());
    const ColumnKind kind = column->kind();
    if (kind == ColumnKind::Values || column->size() < n_) return nullptr;
    auto out = std::make_unique<Operand>();
    const ColumnView view = column->view();
    out->values = view.values.first(n_);
    out->missing = view.missing.empty() ? view.missing : view.missing.first(n_);
    return out;
  }

  // lag(x, k) with a literal offset k >= 0, or prev(x): x's entry k bars
  // back (k = 1 for prev), missing before bar k; x charges from bar k on.
  // prev(x, y) takes y's entry (and charges y) where that entry is missing.
  OperandPtr shifted(const PlanNode& node) {
    const PlanCall& call = plan_.calls[node.call];
    if (call.static_error || call.rule == nullptr || call.rule->precheck != nullptr) return nullptr;
    std::size_t k = 1;
    std::uint32_t fallback = NO_PLAN_NODE;
    if (call.id == BuiltinId::Lag) {
      if (call.args.size() != 2 || call.args[0] == NO_PLAN_NODE || call.args[1] == NO_PLAN_NODE) return nullptr;
      const PlanNode& offset = plan_.nodes[call.args[1]];
      if (offset.op != PlanOp::Number) return nullptr;
      double by = 0.0;
      if (const double* d = offset.literal.if_double()) {
        by = *d;
      } else if (const std::int64_t* w = offset.literal.if_int()) {
        by = static_cast<double>(*w);
      } else {
        return nullptr;
      }
      // A negative offset raises its error on the per-bar path.
      if (!std::isfinite(by) || by < 0.0) return nullptr;
      const double whole = std::trunc(by);
      k = whole >= static_cast<double>(n_) ? n_ : static_cast<std::size_t>(whole);
      ++steps_;  // the offset literal, at every bar
    } else if (call.id == BuiltinId::Prev) {
      if (call.args.empty() || call.args[0] == NO_PLAN_NODE || call.args.size() > 2) return nullptr;
      if (call.args.size() == 2 && call.args[1] != NO_PLAN_NODE) {
        // The fallback is evaluated only where the previous entry is missing.
        if (!data_steps_) return nullptr;
        fallback = call.args[1];
      }
    } else {
      return nullptr;
    }
    const std::int64_t base_before = steps_;
    const std::size_t later_before = later_.size();
    const std::size_t chosen_before = chosen_nodes_;
    ++conditional_;
    OperandPtr x = build(call.args[0]);
    --conditional_;
    // Chosen steps under a lag would be charged bars later: per bar then.
    if (!x || chosen_nodes_ != chosen_before) return nullptr;
    const auto shift = static_cast<std::int64_t>(k);
    for (std::size_t j = later_before; j < later_.size(); ++j) later_[j].first += shift;
    if (steps_ > base_before) later_.emplace_back(shift, steps_ - base_before);
    steps_ = base_before;
    const Reader r(*x);
    std::vector<double> values = take_values();
    std::vector<std::uint8_t> missing = take_mask();
    for (std::size_t i = 0; i < n_; ++i) {
      const bool back = i >= k;
      const std::size_t from = back ? i - k : 0;
      const bool gone = !back || (r.constant ? r.c_missing : (r.missing != nullptr && r.missing[from] != 0));
      values[i] = gone ? NAN : (r.constant ? r.c : r.values[from]);
      missing[i] = gone ? 1 : 0;
    }
    release(x);
    if (fallback != NO_PLAN_NODE) {
      std::vector<std::int64_t> fallback_steps;
      OperandPtr f = branch(fallback, fallback_steps);
      if (!f) return nullptr;
      if (chosen_.empty()) chosen_.assign(n_, 0);
      ++chosen_nodes_;
      const Reader y(*f);
      for (std::size_t i = 0; i < n_; ++i) {
        if (missing[i] == 0) continue;
        chosen_[i] += fallback_steps[i];
        const bool gone = y.constant ? y.c_missing : (y.missing != nullptr && y.missing[i] != 0);
        values[i] = gone ? NAN : (y.constant ? y.c : y.values[i]);
        missing[i] = gone ? 1 : 0;
      }
      release(f);
    }
    return owned(std::move(values), std::move(missing));
  }

  // nz(x) with one argument: x, and where x is missing, 0.0 in causal scripts
  // (missing in the others). Later arguments would be evaluated only where
  // the earlier ones are missing, so the steps of one bar would follow the
  // data: those calls keep the per-bar path.
  OperandPtr zero_filled(const PlanNode& node) {
    const PlanCall& call = plan_.calls[node.call];
    if (call.static_error || call.rule == nullptr || call.rule->precheck != nullptr) return nullptr;
    if (call.args.size() > 1) return first_present(node);
    if (call.args.size() != 1 || call.args[0] == NO_PLAN_NODE) return nullptr;
    OperandPtr x = build(call.args[0]);
    if (!x) return nullptr;
    if (ctx_.semantics != Semantics::Causal) return x;
    const Reader r(*x);
    Target t = target(x.get(), nullptr, true);
    double* out = t.values.data();
    std::uint8_t* gone = t.missing.data();
    for (std::size_t i = 0; i < n_; ++i) {
      const bool missing = r.constant ? r.c_missing : (r.missing != nullptr && r.missing[i] != 0);
      const double v = r.constant ? r.c : r.values[i];
      out[i] = missing ? 0.0 : v;
      gone[i] = 0;
    }
    OperandPtr none;
    return finish(std::move(t), x, none);
  }

  // if(c, a, b): c's truth picks a's entry or b's (missing without b), and
  // only the picked branch charges its steps at that bar.
  OperandPtr selected(const PlanNode& node) {
    if (!data_steps_) return nullptr;
    const PlanCall& call = plan_.calls[node.call];
    if (call.static_error || call.rule == nullptr || call.rule->precheck != nullptr) return nullptr;
    if (call.args.size() < 2 || call.args.size() > 3 || call.args[0] == NO_PLAN_NODE || call.args[1] == NO_PLAN_NODE) {
      return nullptr;
    }
    const bool has_else = call.args.size() == 3 && call.args[2] != NO_PLAN_NODE;
    OperandPtr c = build(call.args[0]);
    if (!c) return nullptr;
    std::vector<std::int64_t> then_steps;
    std::vector<std::int64_t> else_steps;
    OperandPtr a = branch(call.args[1], then_steps);
    if (!a) return nullptr;
    OperandPtr b = has_else ? branch(call.args[2], else_steps) : constant_of(Value());
    if (!b) return nullptr;
    if (chosen_.empty()) chosen_.assign(n_, 0);
    ++chosen_nodes_;
    const Reader x(*a);
    const Reader y(*b);
    std::vector<double> values = take_values();
    std::vector<std::uint8_t> missing = take_mask();
    for (std::size_t i = 0; i < n_; ++i) {
      const bool pick = c->truth(i);
      const Reader& r = pick ? x : y;
      const bool gone = r.constant ? r.c_missing : (r.missing != nullptr && r.missing[i] != 0);
      values[i] = gone ? NAN : (r.constant ? r.c : r.values[i]);
      missing[i] = gone ? 1 : 0;
      chosen_[i] += pick ? then_steps[i] : (has_else ? else_steps[i] : 0);
    }
    release(c);
    release(a);
    release(b);
    return owned(std::move(values), std::move(missing));
  }

  // coalesce(x, y, ...) and nz with more than one argument: the first entry
  // present in written order (NaN is present), missing when none is. Each
  // argument after the first charges only at the bars that reach it.
  OperandPtr first_present(const PlanNode& node) {
    const PlanCall& call = plan_.calls[node.call];
    if (call.static_error || call.rule == nullptr || call.rule->precheck != nullptr || call.args.empty()) {
      return nullptr;
    }
    for (const std::uint32_t arg : call.args) {
      if (arg == NO_PLAN_NODE) return nullptr;
    }
    if (call.args.size() > 1 && !data_steps_) return nullptr;
    OperandPtr first = build(call.args[0]);
    if (!first) return nullptr;
    if (call.args.size() == 1) return first;
    std::vector<OperandPtr> rest;
    std::vector<std::vector<std::int64_t>> rest_steps(call.args.size() - 1);
    for (std::size_t j = 1; j < call.args.size(); ++j) {
      rest.push_back(branch(call.args[j], rest_steps[j - 1]));
      if (!rest.back()) return nullptr;
    }
    if (chosen_.empty()) chosen_.assign(n_, 0);
    ++chosen_nodes_;
    std::vector<Reader> readers{Reader(*first)};
    for (const OperandPtr& o : rest) readers.emplace_back(*o);
    std::vector<double> values = take_values();
    std::vector<std::uint8_t> missing = take_mask();
    for (std::size_t i = 0; i < n_; ++i) {
      values[i] = NAN;
      missing[i] = 1;
      for (std::size_t j = 0; j < readers.size(); ++j) {
        if (j > 0) chosen_[i] += rest_steps[j - 1][i];
        const Reader& r = readers[j];
        const bool gone = r.constant ? r.c_missing : (r.missing != nullptr && r.missing[i] != 0);
        if (gone) continue;
        values[i] = r.constant ? r.c : r.values[i];
        missing[i] = 0;
        break;
      }
    }
    release(first);
    for (OperandPtr& o : rest) release(o);
    return owned(std::move(values), std::move(missing));
  }

  // min(x, y, ...) and max: every argument at every bar; the least (greatest)
  // of those that are numbers, the first of equal ones; missing when none is.
  OperandPtr extreme(const PlanNode& node) {
    const PlanCall& call = plan_.calls[node.call];
    if (call.static_error || call.rule == nullptr || call.rule->precheck != nullptr || call.args.empty()) {
      return nullptr;
    }
    const bool largest = call.id == BuiltinId::Max;
    std::vector<OperandPtr> args;
    for (const std::uint32_t arg : call.args) {
      if (arg == NO_PLAN_NODE) return nullptr;
      args.push_back(build(arg));
      if (!args.back()) return nullptr;
    }
    std::vector<Reader> readers;
    for (const OperandPtr& o : args) readers.emplace_back(*o);
    std::vector<double> values = take_values();
    std::vector<std::uint8_t> missing = take_mask();
    for (std::size_t i = 0; i < n_; ++i) {
      bool found = false;
      double best = NAN;
      for (const Reader& r : readers) {
        double v = 0.0;
        if (!r.number(i, v)) continue;
        if (!found || (largest ? v > best : v < best)) best = v;
        found = true;
      }
      values[i] = found ? best : NAN;
      missing[i] = found ? 0 : 1;
    }
    for (OperandPtr& o : args) release(o);
    return owned(std::move(values), std::move(missing));
  }

  // abs, sqrt, log/ln, exp, pow, round, floor, ceil and clamp: every argument
  // at every bar, read as a number; missing where one is not a number or the
  // result is out of the function's domain (as the per-bar builtins give
  // null). round, floor and ceil give whole numbers, read here as the doubles
  // they are equal to.
  OperandPtr value_math(const PlanNode& node, std::size_t arity) {
    const PlanCall& call = plan_.calls[node.call];
    if (call.static_error || call.rule == nullptr || call.rule->precheck != nullptr || call.args.size() != arity) {
      return nullptr;
    }
    std::vector<OperandPtr> args;
    for (const std::uint32_t arg : call.args) {
      if (arg == NO_PLAN_NODE) return nullptr;
      args.push_back(build(arg));
      if (!args.back()) return nullptr;
    }
    const Reader x(*args[0]);
    const Reader y(arity > 1 ? *args[1] : *args[0]);
    const Reader z(arity > 2 ? *args[2] : *args[0]);
    Target t = target(args[0].get(), arity > 1 ? args[1].get() : nullptr, true);
    double* out = t.values.data();
    std::uint8_t* gone = t.missing.data();
    const auto loop = [&](auto fn) {
      for (std::size_t i = 0; i < n_; ++i) {
        double u = 0.0;
        double v = 0.0;
        double w = 0.0;
        double r = 0.0;
        bool ok = x.number(i, u);
        if (arity > 1) ok = y.number(i, v) & ok;
        if (arity > 2) ok = z.number(i, w) & ok;
        ok = ok && fn(u, v, w, r);
        out[i] = ok ? r : NAN;
        gone[i] = ok ? 0 : 1;
      }
    };
    switch (call.id) {
      case BuiltinId::Abs: loop([](double u, double, double, double& r) { r = std::fabs(u); return true; }); break;
      case BuiltinId::Round:
        loop([](double u, double, double, double& r) { r = std::floor(u + 0.5); return true; });
        break;
      case BuiltinId::Floor: loop([](double u, double, double, double& r) { r = std::floor(u); return true; }); break;
      case BuiltinId::Ceil: loop([](double u, double, double, double& r) { r = std::ceil(u); return true; }); break;
      case BuiltinId::Log:
      case BuiltinId::Ln:
        loop([](double u, double, double, double& r) {
          r = std::log(u);
          return u > 0.0;
        });
        break;
      case BuiltinId::Exp:
        loop([](double u, double, double, double& r) {
          r = std::exp(u);
          return std::isfinite(r);
        });
        break;
      case BuiltinId::Sqrt:
        loop([](double u, double, double, double& r) {
          r = std::sqrt(u);
          return std::isfinite(r);
        });
        break;
      case BuiltinId::Pow:
        loop([](double u, double v, double, double& r) {
          r = std::pow(u, v);
          return std::isfinite(r);
        });
        break;
      default:
        loop([](double u, double v, double w, double& r) {
          r = _clamp(u, v, w);
          return true;
        });
    }
    for (OperandPtr& o : args) release(o);
    return owned(std::move(t.values), std::move(t.missing));
  }

  // A call of a builtin with a column form, where the call reads the same at
  // every bar (scalar arguments literals or inputs, series arguments complete
  // columns): the very column its per-bar path indexes. It is worked out here
  // on a budget of its own, with the run's counters carried over and back;
  // the steps of the call's first evaluation and of a later one are measured
  // there, and every bar charges them when they agree. A budget with a hook
  // (progress, cancellation) is left to the per-bar path, so that the kernel
  // keeps polling it.
  OperandPtr served_call(std::uint32_t index) {
    const PlanNode& node = plan_.nodes[index];
    const PlanCall& call = plan_.calls[node.call];
    // Under a lag or a branch the per-bar path may never evaluate the call
    // (nor raise what it raises).
    if (call.static_error || call.rule->precheck != nullptr || n_ < 2 || ctx_.budget->has_check() ||
        conditional_ > 0) {
      return nullptr;
    }
    for (const std::uint32_t arg : call.args) {
      if (arg == NO_PLAN_NODE) continue;
      const PlanNode& a = plan_.nodes[arg];
      if (constant_argument(a, ctx_)) continue;
      if (a.op != PlanOp::Ident) return nullptr;
      const std::string& name = a.source->as<ExprIdent>().name;
      if (ctx_.bindings.find(name) != nullptr || unfilled_(name)) return nullptr;
    }
    std::shared_ptr<EvalBudget> run_budget = ctx_.budget;
    auto own = std::make_shared<EvalBudget>(run_budget->candle_count());
    own->set_series_cells(run_budget->series_cells());
    own->set_kernel_work(run_budget->kernel_work());
    own->set_composition_nodes(run_budget->composition_nodes());
    // The run's budget comes back whatever happens; the counters only when
    // the call was worked out (a failed one is worked again, and raises, on
    // the per-bar path).
    struct Restore {
      EvalContext& ctx;
      std::shared_ptr<EvalBudget> run;
      bool carry = false;
      ~Restore() {
        if (carry) {
          const EvalBudget& used = *ctx.budget;
          run->set_series_cells(used.series_cells());
          run->set_kernel_work(used.kernel_work());
          run->set_composition_nodes(used.composition_nodes());
        }
        ctx.budget = std::move(run);
      }
    } restore{ctx_, run_budget};
    ctx_.budget = own;
    const PlannedNode ref{&plan_, index, &state_};
    Column first;
    Column again;
    std::int64_t first_steps = 0;
    std::int64_t later_steps = 0;
    try {
      std::int64_t before = own->remaining();
      (void)serve_call(ref, 0, ctx_, first);
      first_steps = before - own->remaining();
      before = own->remaining();
      (void)serve_call(ref, 1, ctx_, again);
      later_steps = before - own->remaining();
    } catch (const std::exception&) {
      return nullptr;
    }
    restore.carry = true;
    if (first.size() != n_ || !same_column(first, again) || first_steps != later_steps) return nullptr;
    const ColumnKind kind = first.kind();
    if (kind != ColumnKind::Number && kind != ColumnKind::Integer && kind != ColumnKind::Boolean) return nullptr;
    steps_ += later_steps - 1;  // the call's own step is counted already
    auto out = std::make_unique<Operand>();
    const ColumnView view = first.view();
    out->values = view.values.first(n_);
    out->missing = view.missing.empty() ? view.missing : view.missing.first(n_);
    held_.push_back(std::move(first));
    return out;
  }

  // A branch built aside: its node's steps at each bar into `per_bar`, none
  // of them counted as this expression's own.
  OperandPtr branch(std::uint32_t index, std::vector<std::int64_t>& per_bar) {
    const std::int64_t steps_before = steps_;
    std::vector<std::pair<std::int64_t, std::int64_t>> later_before = std::move(later_);
    std::vector<std::int64_t> chosen_before = std::move(chosen_);
    steps_ = 0;
    later_.clear();
    chosen_.clear();
    ++conditional_;
    OperandPtr out = build(index);
    --conditional_;
    per_bar.assign(n_, steps_);
    for (const auto& [from, s] : later_) {
      for (std::size_t i = static_cast<std::size_t>(std::max<std::int64_t>(0, from)); i < n_; ++i) per_bar[i] += s;
    }
    for (std::size_t i = 0; i < chosen_.size(); ++i) per_bar[i] += chosen_[i];
    steps_ = steps_before;
    later_ = std::move(later_before);
    chosen_ = std::move(chosen_before);
    return out;
  }

  // Storage for a node's result: the buffers of an operand this node alone
  // consumes (its entry i is read before entry i is written), else a buffer
  // given back by an earlier node, else a new one. Every entry is written, so
  // nothing is pre-filled.
  struct Target {
    std::vector<double> values;
    std::vector<std::uint8_t> missing;
  };
  Target target(Operand* a, Operand* b, bool with_mask) {
    Target t;
    for (Operand* o : {a, b}) {
      if (o == nullptr || o->own_values.size() != n_) continue;
      t.values = std::move(o->own_values);
      break;
    }
    for (Operand* o : {a, b}) {
      if (!with_mask || o == nullptr || o->own_missing.size() != n_) continue;
      t.missing = std::move(o->own_missing);
      break;
    }
    if (t.values.size() != n_) t.values = take_values();
    if (with_mask && t.missing.size() != n_) t.missing = take_mask();
    return t;
  }
  std::vector<double> take_values() {
    if (free_values_.empty()) return column_values_buffer(n_);
    std::vector<double> v = std::move(free_values_.back());
    free_values_.pop_back();
    return v;
  }
  std::vector<std::uint8_t> take_mask() {
    if (free_masks_.empty()) return column_mask_buffer(n_);
    std::vector<std::uint8_t> m = std::move(free_masks_.back());
    free_masks_.pop_back();
    return m;
  }
  // An operand's buffers back to the pool once its node has been worked.
  void release(OperandPtr& o) {
    if (!o) return;
    if (o->own_values.size() == n_) free_values_.push_back(std::move(o->own_values));
    if (o->own_missing.size() == n_) free_masks_.push_back(std::move(o->own_missing));
    o.reset();
  }
  OperandPtr finish(Target&& t, OperandPtr& a, OperandPtr& b) {
    release(a);
    release(b);
    return owned(std::move(t.values), std::move(t.missing));
  }

  // The operations a fused tree works block by block; any other node is a
  // leaf of the tree, built as it is alone.
  enum class Fused : std::uint8_t { Add, Sub, Mul, Div, Lt, Le, Gt, Ge, And, Or, Not };
  static std::optional<Fused> fused_of(PlanOp op) noexcept {
    switch (op) {
      case PlanOp::Add: return Fused::Add;
      case PlanOp::Sub: return Fused::Sub;
      case PlanOp::Mul: return Fused::Mul;
      case PlanOp::Div: return Fused::Div;
      case PlanOp::Lt: return Fused::Lt;
      case PlanOp::Le: return Fused::Le;
      case PlanOp::Gt: return Fused::Gt;
      case PlanOp::Ge: return Fused::Ge;
      case PlanOp::And: return Fused::And;
      case PlanOp::Or: return Fused::Or;
      case PlanOp::Not: return Fused::Not;
      default: return std::nullopt;
    }
  }
  static bool truth_step(Fused op) noexcept { return op >= Fused::Lt; }
  // An operation of a fused tree over at least one other: worth fusing,
  // unless its leaves would hold too many columns at once.
  bool fusable_tree(const PlanNode& node) const noexcept {
    const bool nested = fused_of(plan_.nodes[node.a].op).has_value() ||
                        (node.op != PlanOp::Not && fused_of(plan_.nodes[node.b].op).has_value());
    std::size_t columns = 0;
    return nested && leaf_columns(node, columns);
  }
  // Counts into `columns` the leaves under `node` that hold a column of their
  // own (names, literals and served calls hold none); false past the limit.
  bool leaf_columns(const PlanNode& node, std::size_t& columns) const noexcept {
    for (const std::uint32_t child : {node.a, node.b}) {
      if (child == node.b && node.op == PlanOp::Not) break;
      const PlanNode& c = plan_.nodes[child];
      if (fused_of(c.op)) {
        if (!leaf_columns(c, columns)) return false;
        continue;
      }
      const bool own = c.op != PlanOp::Ident && c.op != PlanOp::Number && c.op != PlanOp::Bool &&
                       c.op != PlanOp::Null &&
                       !(c.op == PlanOp::Builtin && plan_.calls[c.call].rule != nullptr &&
                         plan_.calls[c.call].rule->column_form);
      if (own && ++columns > FUSED_LEAF_COLUMNS) return false;
    }
    return true;
  }

  // A tree of arithmetic, comparisons, and, or and not, fused: worked block
  // by block, its inner nodes into small buffers that stay in the cache, the
  // root straight into the result. Entry by entry the same operations as
  // node by node; its leaves are built in the same order.
  struct FusedStep {
    Fused op;
    int left;       // >= 0: a leaf; < 0: the result of step -left - 1
    int right;      // as left; not: unused
    int slot = -1;  // the scratch block an inner step writes; the root: none
  };
  // `index`'s reference in the tree (`ref`): a step, or a leaf. False where
  // a leaf cannot be built: as node by node, nothing after it is built.
  bool flatten(std::uint32_t index, std::vector<OperandPtr>& leaves, std::vector<FusedStep>& steps, int& ref) {
    const PlanNode& n = plan_.nodes[index];
    const std::optional<Fused> op = fused_of(n.op);
    if (!op) {
      OperandPtr leaf = build(index);
      if (!leaf) return false;
      leaves.push_back(std::move(leaf));
      ref = static_cast<int>(leaves.size()) - 1;
      return true;
    }
    ++steps_;
    return add_step(n, *op, leaves, steps, ref);
  }
  bool add_step(const PlanNode& n, Fused op, std::vector<OperandPtr>& leaves, std::vector<FusedStep>& steps, int& ref) {
    int l = 0;
    int r = 0;
    if (!flatten(n.a, leaves, steps, l)) return false;
    if (op != Fused::Not && !flatten(n.b, leaves, steps, r)) return false;
    steps.push_back(FusedStep{op, l, r});
    ref = -static_cast<int>(steps.size());
    return true;
  }
  // Scratch blocks for the inner steps: a step's block is free again once
  // the step reading it has run (each result has one reader, later in
  // order), so a chain needs two however long it is. Their number.
  static std::size_t assign_slots(std::vector<FusedStep>& steps) {
    std::vector<int> free;
    int slots = 0;
    for (std::size_t k = 0; k + 1 < steps.size(); ++k) {
      FusedStep& st = steps[k];
      if (free.empty()) {
        st.slot = slots++;
      } else {
        st.slot = free.back();
        free.pop_back();
      }
      if (st.left < 0) free.push_back(steps[static_cast<std::size_t>(-st.left - 1)].slot);
      if (st.op != Fused::Not && st.right < 0) free.push_back(steps[static_cast<std::size_t>(-st.right - 1)].slot);
    }
    return static_cast<std::size_t>(slots);
  }
  // One step over one block. `truths`: both operands are truth results of
  // inner steps (for not, the first).
  static bool fused_step(Fused op, const Reader& x, const Reader& y, bool truths, double* out, std::uint8_t* gone,
                         std::size_t m) {
    if (truths) {
      switch (op) {
        case Fused::And: logic_column<Logic::And>(x.values, y.values, out, m); return false;
        case Fused::Or: logic_column<Logic::Or>(x.values, y.values, out, m); return false;
        case Fused::Not: logic_column<Logic::Not>(x.values, x.values, out, m); return false;
        default: break;
      }
    }
    switch (op) {
      case Fused::Add: return arithmetic_column<Arith::Add>(x, y, out, gone, m);
      case Fused::Sub: return arithmetic_column<Arith::Sub>(x, y, out, gone, m);
      case Fused::Mul: return arithmetic_column<Arith::Mul>(x, y, out, gone, m);
      case Fused::Div: return arithmetic_column<Arith::Div>(x, y, out, gone, m);
      case Fused::Lt: truth_column_of(x, y, out, m, Ordered<Order::Lt>{}); return false;
      case Fused::Le: truth_column_of(x, y, out, m, Ordered<Order::Le>{}); return false;
      case Fused::Gt: truth_column_of(x, y, out, m, Ordered<Order::Gt>{}); return false;
      case Fused::Ge: truth_column_of(x, y, out, m, Ordered<Order::Ge>{}); return false;
      case Fused::And: truth_column_of(x, y, out, m, BothTrue{}); return false;
      case Fused::Or: truth_column_of(x, y, out, m, EitherTrue{}); return false;
      case Fused::Not: truth_column_of(x, y, out, m, NotTrue{}); return false;
    }
    return false;
  }
  OperandPtr fused(const PlanNode& node) {
    std::vector<OperandPtr> leaves;
    std::vector<FusedStep> steps;
    int root_ref = 0;
    if (!add_step(node, *fused_of(node.op), leaves, steps, root_ref)) {
      for (OperandPtr& o : leaves) release(o);
      return nullptr;
    }
    const std::size_t inner = steps.size() - 1;
    const bool truth_root = truth_step(steps[inner].op);
    const bool to_sink = sink_ != nullptr && &node == &plan_.nodes[sink_index_];
    // The root may write over a leaf's own values: each block's entries are
    // read by every step before the root writes them (see with_sides).
    std::vector<double> values;
    const std::size_t blocks = (n_ + FUSED_BLOCK - 1) / FUSED_BLOCK;
    // A truth for a sink is cut into stretches worked side by side, each
    // with scratch blocks of its own.
    const std::size_t stretches =
        to_sink ? std::min(sink_->most_stretches(), side_by_side_parts(blocks, STRETCH_BLOCKS)) : 1;
    if (to_sink) {
      room_for(scratch_.sink, stretches * FUSED_BLOCK);
    } else {
      for (OperandPtr& o : leaves) {
        if (o->own_values.size() != n_) continue;
        values = std::move(o->own_values);
        break;
      }
      if (values.size() != n_) values = take_values();
    }
    // The mask is written through a restricted pointer: never an operand's.
    std::vector<std::uint8_t> missing = truth_root ? std::vector<std::uint8_t>() : take_mask();
    const std::size_t slots = assign_slots(steps);
    room_for(scratch_.values, stretches * slots * FUSED_BLOCK);
    room_for(scratch_.mask, stretches * slots * FUSED_BLOCK);
    const auto truth_result = [&](int ref) {
      return ref < 0 && truth_step(steps[static_cast<std::size_t>(-ref - 1)].op);
    };
    std::vector<std::uint8_t> truths(steps.size(), 0);
    for (std::size_t k = 0; k < steps.size(); ++k) {
      const FusedStep& st = steps[k];
      truths[k] = truth_result(st.left) && (st.op == Fused::Not || truth_result(st.right)) ? 1 : 0;
    }
    std::vector<Reader> leaf_readers;
    leaf_readers.reserve(leaves.size());
    for (const OperandPtr& o : leaves) leaf_readers.emplace_back(*o);
    // Not's second operand: read, never used.
    Reader unused(nullptr, nullptr);
    unused.constant = true;
    // Whether each inner step's block has a mask, per stretch.
    std::vector<std::uint8_t> missing_steps(stretches * steps.size(), 0);
    // Blocks first_block .. end_block - 1 with stretch t's scratch; whether
    // the root marked anything missing. Reads only what is shared.
    const auto work_blocks = [&](std::size_t t, std::size_t first_block, std::size_t end_block) {
      double* scratch = scratch_.values.data() + t * slots * FUSED_BLOCK;
      std::uint8_t* scratch_mask = scratch_.mask.data() + t * slots * FUSED_BLOCK;
      double* sink_block = to_sink ? scratch_.sink.data() + t * FUSED_BLOCK : nullptr;
      std::uint8_t* step_missing = missing_steps.data() + t * steps.size();
      bool any_missing = false;
      for (std::size_t b = first_block; b < end_block; ++b) {
        const std::size_t s = b * FUSED_BLOCK;
        const std::size_t m = std::min(FUSED_BLOCK, n_ - s);
        const auto reader = [&](int ref) {
          if (ref < 0) {
            const auto k = static_cast<std::size_t>(-ref - 1);
            const auto at = static_cast<std::size_t>(steps[k].slot) * FUSED_BLOCK;
            return Reader(scratch + at, step_missing[k] != 0 ? scratch_mask + at : nullptr);
          }
          Reader leaf = leaf_readers[static_cast<std::size_t>(ref)];
          if (!leaf.constant) {
            leaf.values += s;
            if (leaf.missing != nullptr) leaf.missing += s;
          }
          return leaf;
        };
        for (std::size_t k = 0; k < steps.size(); ++k) {
          const FusedStep& st = steps[k];
          const Reader x = reader(st.left);
          const Reader y = st.op == Fused::Not ? unused : reader(st.right);
          const bool root = k == inner;
          const std::size_t at = root ? 0 : static_cast<std::size_t>(st.slot) * FUSED_BLOCK;
          double* out = root ? (to_sink ? sink_block : values.data() + s) : scratch + at;
          std::uint8_t* gone = root ? (truth_root ? nullptr : missing.data() + s) : scratch_mask + at;
          const bool lost = fused_step(st.op, x, y, truths[k] != 0, out, gone, m);
          if (root) {
            any_missing = any_missing || lost;
          } else {
            step_missing[k] = lost ? 1 : 0;
          }
        }
        if (to_sink) sink_->take(t, s, sink_block, m);
      }
      return any_missing;
    };
    bool any_missing = false;
    if (stretches == 1) {
      if (to_sink) sink_->cut({0, n_});
      any_missing = work_blocks(0, 0, blocks);
    } else {
      std::vector<std::size_t> first_blocks(stretches + 1);
      std::vector<std::size_t> bounds(stretches + 1);
      for (std::size_t t = 0; t <= stretches; ++t) {
        first_blocks[t] = side_by_side_range(blocks, stretches, t).first;
        bounds[t] = std::min(n_, first_blocks[t] * FUSED_BLOCK);
      }
      sink_->cut(bounds);
      auto stretch = [&](std::size_t t) { work_blocks(t, first_blocks[t], first_blocks[t + 1]); };
      run_side_by_side(stretches, stretch);
    }
    for (OperandPtr& o : leaves) release(o);
    if (to_sink) {
      sunk_ = true;
      return owned({}, {});
    }
    // A result with nothing missing needs no mask: later nodes read it plain.
    if (!any_missing && !truth_root) {
      free_masks_.push_back(std::move(missing));
      missing.clear();
    }
    return owned(std::move(values), std::move(missing));
  }

  OperandPtr arithmetic(const PlanNode& node) {
    if (fusable_tree(node)) return fused(node);
    OperandPtr a = build(node.a);
    OperandPtr b = a ? build(node.b) : nullptr;
    if (!b) return nullptr;
    const Reader x(*a);
    const Reader y(*b);
    // The mask is written through a restricted pointer: never an operand's.
    Target t = target(a.get(), b.get(), false);
    t.missing = take_mask();
    double* out = t.values.data();
    std::uint8_t* gone = t.missing.data();
    bool any_missing = false;
    switch (node.op) {
      case PlanOp::Add: any_missing = arithmetic_column<Arith::Add>(x, y, out, gone, n_); break;
      case PlanOp::Sub: any_missing = arithmetic_column<Arith::Sub>(x, y, out, gone, n_); break;
      case PlanOp::Mul: any_missing = arithmetic_column<Arith::Mul>(x, y, out, gone, n_); break;
      default: any_missing = arithmetic_column<Arith::Div>(x, y, out, gone, n_); break;
    }
    // A result with nothing missing needs no mask: later nodes read it plain.
    if (!any_missing) {
      free_masks_.push_back(std::move(t.missing));
      t.missing.clear();
    }
    return finish(std::move(t), a, b);
  }

  OperandPtr negation(const PlanNode& node) {
    OperandPtr a = build(node.a);
    if (!a) return nullptr;
    const Reader x(*a);
    Target t = target(a.get(), nullptr, true);
    double* out = t.values.data();
    std::uint8_t* gone = t.missing.data();
    for (std::size_t i = 0; i < n_; ++i) {
      double v = 0.0;
      const bool ok = x.number(i, v);
      out[i] = ok ? -v : NAN;
      gone[i] = ok ? 0 : 1;
    }
    OperandPtr none;
    return finish(std::move(t), a, none);
  }

  template <class Rule>
  OperandPtr truth_column(OperandPtr a, OperandPtr b, Rule rule) {
    if (!a || !b) return nullptr;
    // The rule reads the operands' spans, which stay put while their buffers
    // are this node's target.
    Target t = target(a.get(), b.get(), false);
    double* out = t.values.data();
    for (std::size_t i = 0; i < n_; ++i) out[i] = rule(*a, *b, i) ? 1.0 : 0.0;
    return finish(std::move(t), a, b);
  }

  // A truth column from a rule over both operands' number readings (their
  // keep bits and values), looped per pair of sides as arithmetic is.
  template <class Test>
  OperandPtr number_truth(OperandPtr a, OperandPtr b, Test test) {
    if (!a || !b) return nullptr;
    const Reader x(*a);
    const Reader y(*b);
    Target t = target(a.get(), b.get(), false);
    truth_column_of(x, y, t.values.data(), n_, test);
    return finish(std::move(t), a, b);
  }

  OperandPtr ordering(const PlanNode& node) {
    if (fusable_tree(node)) return fused(node);
    OperandPtr a = build(node.a);
    OperandPtr b = a ? build(node.b) : nullptr;
    switch (node.op) {
      case PlanOp::Lt: return number_truth(std::move(a), std::move(b), Ordered<Order::Lt>{});
      case PlanOp::Le: return number_truth(std::move(a), std::move(b), Ordered<Order::Le>{});
      case PlanOp::Gt: return number_truth(std::move(a), std::move(b), Ordered<Order::Gt>{});
      default: return number_truth(std::move(a), std::move(b), Ordered<Order::Ge>{});
    }
  }

  OperandPtr equality(const PlanNode& node) {
    OperandPtr a = build(node.a);
    OperandPtr b = a ? build(node.b) : nullptr;
    const bool want = node.op == PlanOp::Eq;
    return truth_column(std::move(a), std::move(b), [want](const Operand& x, const Operand& y, std::size_t i) {
      double u = 0.0;
      double v = 0.0;
      const bool nu = x.number(i, u);
      const bool nv = y.number(i, v);
      bool equal = false;
      if (nu && nv) {
        equal = u == v;
      } else {
        const bool mx = x.is_missing(i);
        const bool my = y.is_missing(i);
        const bool nan = (!mx && std::isnan(x.at(i))) || (!my && std::isnan(y.at(i)));
        // What is left: missing or an infinity, compared as values (only a
        // float column holds an infinity, so both are floats when present).
        equal = !nan && mx == my && (mx || x.at(i) == y.at(i));
      }
      return equal == want;
    });
  }

  OperandPtr logical(const PlanNode& node) {
    if (fusable_tree(node)) return fused(node);
    OperandPtr a = build(node.a);
    OperandPtr b = a ? build(node.b) : nullptr;
    // Truth is a number that is not zero.
    if (node.op == PlanOp::And) return number_truth(std::move(a), std::move(b), BothTrue{});
    return number_truth(std::move(a), std::move(b), EitherTrue{});
  }

  OperandPtr negated_truth(const PlanNode& node) {
    if (fusable_tree(node)) return fused(node);
    OperandPtr a = build(node.a);
    if (!a) return nullptr;
    Target t = target(a.get(), nullptr, false);
    double* out = t.values.data();
    for (std::size_t i = 0; i < n_; ++i) out[i] = a->truth(i) ? 0.0 : 1.0;
    OperandPtr none;
    return finish(std::move(t), a, none);
  }

  const Plan& plan_;
  PlanRunState& state_;
  EvalContext& ctx_;
  const std::function<bool(const std::string&)>& unfilled_;
  std::size_t n_;
  bool data_steps_;
  std::int64_t steps_ = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> later_;
  std::vector<std::int64_t> chosen_;
  std::size_t chosen_nodes_ = 0;  // if nodes built so far
  std::vector<std::vector<double>> free_values_;
  std::vector<std::vector<std::uint8_t>> free_masks_;
  std::vector<Column> held_;  // served columns the operands read
  // A fused tree's inner results and the root's blocks for the sink (trees in
  // its leaves are worked before it, so one set serves them all).
  FusedScratch scratch_;
  TruthSink* sink_ = nullptr;
  std::uint32_t sink_index_ = 0;
  bool sunk_ = false;
  int conditional_ = 0;       // depth of lags and branches around the node being built
};

bool whole_root(PlanOp op) noexcept {
  return op == PlanOp::Add || op == PlanOp::Sub || op == PlanOp::Mul || op == PlanOp::Div || op == PlanOp::Neg ||
         op == PlanOp::Lt || op == PlanOp::Le || op == PlanOp::Gt || op == PlanOp::Ge || op == PlanOp::Eq ||
         op == PlanOp::Ne || op == PlanOp::And || op == PlanOp::Or || op == PlanOp::Not;
}

bool number_root(PlanOp op) noexcept {
  return op == PlanOp::Add || op == PlanOp::Sub || op == PlanOp::Mul || op == PlanOp::Div || op == PlanOp::Neg;
}

}  // namespace

namespace {

std::optional<WholeColumn> whole_column_for(const ExprPtr& node, EvalContext& ctx,
                                            const std::function<bool(const std::string&)>& unfilled, bool data_steps,
                                            TruthSink* sink) {
  if (!columns_can_stand(node, ctx)) return std::nullopt;
  const PlannedNode ref = plan_ref(node, ctx);
  const PlanOp op = ref.plan->nodes[ref.index].op;
  if (!whole_root(op)) return std::nullopt;
  WholeColumnBuilder builder(*ref.plan, *ref.state, ctx, unfilled, data_steps);
  if (sink != nullptr) builder.sink_root(ref.index, sink);
  OperandPtr out = builder.build(ref.index);
  if (!out) return std::nullopt;
  WholeColumn result;
  result.steps = builder.steps();
  result.later_steps = builder.later_steps();
  if (const std::vector<std::int64_t>& chosen = builder.chosen(); !chosen.empty()) {
    result.chosen_steps.assign(chosen.size() + 1, 0);
    for (std::size_t i = 0; i < chosen.size(); ++i) result.chosen_steps[i + 1] = result.chosen_steps[i] + chosen[i];
  }
  if (builder.sunk()) return result;
  // Every loop writes NaN where it marks an entry missing.
  if (number_root(op)) {
    result.column = Column::written(ColumnKind::Number, std::move(out->own_values), std::move(out->own_missing));
  } else {
    give_back_buffer(std::move(out->own_missing));
    result.column = Column::written(ColumnKind::Boolean, std::move(out->own_values), {});
  }
  return result;
}

}  // namespace

std::optional<WholeColumn> whole_column_of(const ExprPtr& node, EvalContext& ctx,
                                           const std::function<bool(const std::string&)>& unfilled,
                                           bool data_steps) {
  return whole_column_for(node, ctx, unfilled, data_steps, nullptr);
}

std::optional<WholeColumn> whole_truth_of(const ExprPtr& node, EvalContext& ctx,
                                          const std::function<bool(const std::string&)>& unfilled, bool data_steps,
                                          TruthSink& sink) {
  return whole_column_for(node, ctx, unfilled, data_steps, &sink);
}

namespace {

std::int64_t saturated_sum(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::int64_t>::max() : out;
}

}  // namespace

namespace {

// Bars first .. end - 1's share of the running sums (clamped to their bars).
std::int64_t chosen_over(const std::vector<std::int64_t>& sums, std::int64_t first, std::int64_t end) noexcept {
  if (sums.empty()) return 0;
  const auto last = static_cast<std::int64_t>(sums.size()) - 1;
  const std::int64_t a = std::clamp<std::int64_t>(first, 0, last);
  const std::int64_t b = std::clamp<std::int64_t>(end, 0, last);
  return b > a ? sums[static_cast<std::size_t>(b)] - sums[static_cast<std::size_t>(a)] : 0;
}

}  // namespace

std::int64_t WholeColumn::steps_at(std::int64_t i) const noexcept {
  std::int64_t total = saturated_sum(steps, chosen_over(chosen_steps, i, i + 1));
  for (const auto& [from, s] : later_steps) {
    if (i >= from) total = saturated_sum(total, s);
  }
  return total;
}

std::int64_t WholeColumn::steps_over(std::int64_t first, std::int64_t end) const noexcept {
  if (end <= first) return 0;
  std::int64_t total = saturated_sum(saturated_product(steps, end - first), chosen_over(chosen_steps, first, end));
  for (const auto& [from, s] : later_steps) {
    const std::int64_t start = std::max(first, from);
    if (end > start) total = saturated_sum(total, saturated_product(s, end - start));
  }
  return total;
}

bool column_candidate(const ExprPtr& node, EvalContext& ctx) {
  if (!columns_can_stand(node, ctx)) return false;
  const PlannedNode ref = plan_ref(node, ctx);
  const PlanNode& n = ref.plan->nodes[ref.index];
  if (n.op != PlanOp::Builtin) return false;
  const PlanCall& call = ref.plan->calls[n.call];
  return call.rule != nullptr && call.rule->column_form && call.rule->precheck == nullptr;
}

Value evaluate_for_column(const ExprPtr& node, std::int64_t idx, EvalContext& ctx, Column& served) {
  const PlannedNode ref = plan_ref(node, ctx);
  return serve_call(ref, idx, ctx, served);
}

}  // namespace vexlo::oxle
