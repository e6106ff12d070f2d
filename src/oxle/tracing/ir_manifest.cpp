/*
 * Turns a program into one JSON text that lists its records as flat nodes with origins,
 * references, potential effects and cost hints, and carries a digest of the rest. A first pass
 * appends the nodes: encode recurses by value type, encode_record adds a node per record, and a
 * scope passed along turns names into dependencies. A second pass, begun once the node list is
 * complete, merges effects over children and dependencies and writes the result. Node ids are
 * hashes of paths, so a reference can be made before its target has been added. Depth, node count
 * and text size are limited, and exceeding a limit throws.
 */
#include "oxle/tracing/ir_manifest.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/sha256.h"
#include "common/text.h"
#include "oxle/builtins/call_binding.h"
#include "oxle/builtins/iteration.h"
#include "oxle/builtins/signatures.h"
#include "oxle/core/errors.h"
#include "oxle/core/record.h"
#include "oxle/core/value.h"
#include "oxle/values/color.h"
#include "oxle/values/composition.h"

namespace vexlo::oxle {
namespace {

// Ids keep this many leading hex digits of a SHA-256, that is 96 bits. Changing it changes the
// node ids of all manifests.
constexpr std::size_t NODE_ID_HEX = 24;
constexpr std::string_view CANDLE_FIELDS[] = {"open", "high", "low", "close", "volume", "time"};
// Keys of a draw map whose string value is taken as a series name; build() resolves each through
// the scope to a dependency.
constexpr std::string_view RENDER_SERIES_FIELDS[] = {"series", "seriesA", "seriesB", "when", "at",
                                                     "textSeries", "objectIdSeries", "x1", "x2",
                                                     "y1", "y2", "xs", "ys"};
// Nodes whose origin has one of these precisions are listed under fallbackNodes in the manifest's
// originCoverage.
constexpr std::string_view FALLBACK_PRECISIONS[] = {"enclosing-statement", "document", "unavailable"};

// These traits let Manifest::encode choose at compile time how to walk a container.
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};

[[noreturn]] void too_deep() {
  throw OxleLimitError("Compiler inspection dependency depth exceeds the safe limit.");
}

// Null stands both for a null literal and for a non-literal, so a caller that must tell them apart
// checks the kind first, as describe() does.
Json literal_value(const ExprNode& e) {
  if (const auto* n = e.get_if<ExprNumber>()) return n->value;
  if (const auto* b = e.get_if<ExprBool>()) return b->value;
  if (const auto* s = e.get_if<ExprString>()) return s->value;
  return nullptr;
}

// Sums up an argument without evaluating it. A negated number such as -5 is a unary node here, so
// it comes out as a dynamic expression, although literal_number() would accept it.
Json describe(const ExprPtr& value) {
  if (!value) return Json{{"kind", "omitted"}};
  if (value->is<ExprNumber>() || value->is<ExprBool>() || value->is<ExprString>() || value->is<ExprNull>()) {
    return Json{{"kind", "literal"}, {"value", literal_value(*value)}};
  }
  if (const auto* id = value->get_if<ExprIdent>()) return Json{{"kind", "symbol"}, {"name", id->name}};
  return Json{{"kind", "dynamic-expression"}};
}

// A number literal or the negation of one.
std::optional<double> literal_number(const ExprPtr& e) {
  // A missing argument passes through as no value, so callers need not test for it. One level of
  // negation is looked through: -5 gives -5.0, while a doubled negation gives nothing.
  if (!e) return std::nullopt;
  if (const auto* n = e->get_if<ExprNumber>()) return n->value;
  if (const auto* u = e->get_if<ExprUnary>()) {
    if (u->op == "-" && u->operand) {
      if (const auto* n = u->operand->get_if<ExprNumber>()) return -n->value;
    }
  }
  return std::nullopt;
}

// Rejects fractions, infinities, NaN and magnitudes above the limit before the cast, because
// casting a double outside the target's range is undefined. 14.0 gives 14 and 14.5 gives nothing.
// The bound also keeps the range arithmetic in cost() far from overflow.
std::optional<std::int64_t> as_integer(std::optional<double> v) {
  constexpr double LIMIT = 9.0e15;  // integers a double holds exactly
  if (!v || !std::isfinite(*v) || std::floor(*v) != *v || std::fabs(*v) > LIMIT) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

// C++ division truncates toward zero, so the quotient is lowered by one when there is a remainder
// and the signs differ: -7 / 2 truncates to -3 and becomes -4 here. The divisor must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool in(std::string_view name, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Node ids referenced by an encoded value, in order of appearance.
void collect_refs(const Json& value, std::vector<std::string>& out) {
  // A reference is an object whose sole member is a string called node. The walk stops there, so
  // it yields the nearest nodes and not their descendants. Repeated references are kept.
  if (value.is_object()) {
    if (value.size() == 1 && value.contains("node") && value["node"].is_string()) {
      out.push_back(value["node"].get<std::string>());
      return;
    }
    for (const auto& [key, item] : value.items()) collect_refs(item, out);
  } else if (value.is_array()) {
    for (const Json& item : value) collect_refs(item, out);
  }
}

using Scope = std::map<std::string, std::string>;

// A manifest node while it is being built. Children are nodes encoded inside it, while
// dependencies are nodes it refers to by name or call; summary() follows both.
struct Node {
  std::string id;
  std::string path;
  std::string kind;
  // Not owned. It must stay valid until node_json() copies the origin out.
  const Json* origin = nullptr;  // in the trace's table or in the builder's pool
  Json attributes = Json::object();
  std::vector<std::string> children;
  std::set<std::string> dependencies;
  std::set<std::string> effects;
  // Null marks these three members as absent: node_json() leaves out a null request or control
  // flow, and computes a cost only where none was set earlier.
  Json request;       // null unless an htf call
  Json control_flow;  // null unless if, coalesce or nz
  Json cost;          // null until set
  const ExprCall* call = nullptr;
};

// Dependencies and effects of a node together with those of what it reaches, as gathered by
// summary().
struct Summary {
  std::set<std::string> dependencies;
  std::set<std::string> effects;
};

// Counts nesting for the recursive walks.
class DepthGuard {
 public:
  // A constructor that throws never gets its destructor run, so the count is taken back by hand
  // before throwing.
  explicit DepthGuard(std::size_t& depth) : depth_(depth) {
    if (++depth_ > MAX_MANIFEST_DEPTH) {
      --depth_;
      too_deep();
    }
  }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  std::size_t& depth_;
};

// Builds one manifest. It keeps references to the program and the trace, so both must outlive it,
// and build() is meant to run once per object because it moves attributes out of the nodes.
class Manifest {
 public:
  Manifest(const OxleProgram& program, const OriginTrace& trace) : program_(program), trace_(trace) {
    const Json* root = trace_.origin(&program_);
    // After this line root_origin_ is never null, which lets origin_or() and source_declaration()
    // use it as the last resort.
    root_origin_ = root != nullptr ? root : pooled(trace_.span(trace_.root(), 1, 0, std::nullopt, "document"));
    for (const auto& [name, fn] : program_.functions) function_names_.push_back(name);
    // Sorting makes the node order and the case-insensitive search in call_effects() independent
    // of how the program stores its functions.
    std::sort(function_names_.begin(), function_names_.end());
    for (const std::string& name : function_names_) {
      const std::string id = ident("functions/" + name);
      function_ids_[name] = id;
      // Function names are bound before anything is encoded, so functions may call one another, or
      // themselves, whatever their order.
      global_[name] = id;
    }
    for (const OxleStreamRecord& s : program_.streams) stream_names_.insert(s.name);
  }

  std::string build();

 private:
  // The id depends on the root id and the path alone, so it can be computed for a node that is
  // added later.
  std::string ident(std::string_view path) const { return manifest_node_id(trace_.root(), path); }

  // Growing a deque at its end leaves existing elements where they are, so the returned pointer
  // holds for the builder's lifetime. With a vector it could dangle on the next call.
  const Json* pooled(Json origin) { return &pool_.emplace_back(std::move(origin)); }

  // Returns an index and not a reference, because a later add() may move the whole node vector.
  // Callers must look the node up again after encoding anything nested.
  std::size_t add(const std::string& path, std::string_view kind, const Json* origin,
                  Json attributes = Json::object()) {
    trace_.charge();
    if (nodes_.size() >= MAX_MANIFEST_NODES) throw OxleLimitError("Compiler inspection node limit exceeded.");
    Node node;
    node.id = ident(path);
    node.path = path;
    node.kind = std::string(kind);
    node.origin = origin;
    node.attributes = std::move(attributes);
    index_.emplace(node.id, nodes_.size());
    nodes_.push_back(std::move(node));
    return nodes_.size() - 1;
  }

  // The record's own origin wins, then the one passed down from the enclosing record, then that of
  // the whole program. The result is therefore not null.
  const Json* origin_or(const void* record, const Json* inherited) const {
    if (const Json* own = record != nullptr ? trace_.origin(record) : nullptr) return own;
    return inherited != nullptr ? inherited : root_origin_;
  }

  // The declaration line of the main script whose start matches `word`,
  // white space and `name` followed by a word boundary.
  const Json* source_declaration(std::string_view word, std::string_view name) {
    // Takes the first matching line. For the word param and the name len, an indented "param len =
    // 14" matches, "param length" fails because a word character follows the name, and "parameter
    // len" fails because no white space follows the word.
    const SourceDocument& doc = trace_.root_document();
    const std::u32string w = text::decode(word);
    const std::u32string n = text::decode(name);
    for (std::size_t i = 0; i < doc.lines.size(); ++i) {
      std::u32string_view s = doc.lines[i];
      std::size_t at = 0;
      while (at < s.size() && text::is_white_space(s[at])) ++at;
      const std::size_t indent = at;
      if (s.substr(at, w.size()) != w) continue;
      at += w.size();
      const std::size_t blanks = at;
      while (at < s.size() && text::is_white_space(s[at])) ++at;
      if (at == blanks || s.substr(at, n.size()) != n) continue;
      at += n.size();
      if (at < s.size() && text::is_word_char(s[at])) continue;
      // The loop index counts from 0, hence the + 1 for the line; the indent is passed as the
      // offset at which the declaration starts.
      return pooled(trace_.span(trace_.root(), static_cast<std::int64_t>(i) + 1, static_cast<std::int64_t>(indent),
                                std::nullopt, "declaration"));
    }
    return root_origin_;
  }

  template <class T>
  Json encode(const T& value, const std::string& path, Scope& scope, const Json* inherited);
  template <class R>
  Json encode_record(const R& record, const std::string& path, Scope& scope, const Json* origin,
                     const ExprNode* expr = nullptr);
  // Called after a node's own fields are encoded, with the scope as it stands at that point.
  void record_effects(std::size_t index, const ExprNode& node, Scope& scope);
  void call_effects(std::size_t index, const ExprCall& call, Scope& scope);
  void function(const std::string& name, const OxleFunction& fn);
  const Summary& summary(std::size_t index);
  Json cost(const Node& node) const;
  Json node_json(std::size_t index);
  std::string encode_text(const Json& value) const;

  const OxleProgram& program_;
  const OriginTrace& trace_;
  // Origins made here and not held in the trace's table; nodes point into it.
  std::deque<Json> pool_;
  const Json* root_origin_ = nullptr;
  std::vector<Node> nodes_;
  // Maps a node id to its position in nodes_, which is how summary() gets from a reference to a
  // node.
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<std::string> function_names_;
  std::map<std::string, std::string> function_ids_;
  std::set<std::string> stream_names_;
  // Program-wide names and their node ids. It is filled in the order functions, inputs, streams,
  // keeps, derive, and copied wherever a walk adds names of its own.
  Scope global_;
  // Shared by encode_record() and summary(); each guard takes its step back, so it is zero again
  // between the two passes.
  std::size_t depth_ = 0;
  // Results of summary() by node index, empty until computed.
  std::vector<std::optional<Summary>> summaries_;
  // Marks the nodes on the current summary() path, so that a cycle is noticed instead of followed
  // forever.
  std::vector<bool> active_;
};

// Records become nodes and yield a reference; containers and scalars stay inline in the attributes
// of the record that holds them. Expression pointers and call arguments are tested before the
// general record case because their origins are found differently.
template <class T>
Json Manifest::encode(const T& value, const std::string& path, Scope& scope, const Json* inherited) {
  trace_.charge();
  if constexpr (std::is_same_v<T, ExprPtr>) {
    if (!value) return nullptr;
    // The origin is looked up by the address of the expression node, not by that of the
    // alternative inside it, so the key is taken before the visit.
    const ExprNode* key = value.get();
    return std::visit(
        [&](const auto& alternative) { return encode_record(alternative, path, scope, origin_or(key, inherited), key); },
        value->node);
  } else if constexpr (std::is_same_v<T, ExprCallArg>) {
    // Prefers the origin of the argument's expression, then that of the argument itself, then the
    // inherited one. It is copied because a role is written into it, and the original may be
    // shared by other nodes.
    Json origin = *origin_or(value.expr ? value.expr.get() : nullptr, origin_or(&value, inherited));
    origin["role"] = "argument-expression";
    return encode_record(value, path, scope, pooled(std::move(origin)));
  } else if constexpr (Record<T>) {
    return encode_record(value, path, scope, origin_or(&value, inherited));
  } else if constexpr (IsVector<T>::value) {
    Json out = Json::array();
    // The position becomes a path segment, so element 2 of derive has the path derive/2. Inserting
    // an element therefore changes the ids of those after it.
    for (std::size_t i = 0; i < value.size(); ++i) out.push_back(encode(value[i], path + "/" + std::to_string(i), scope, inherited));
    return out;
  } else if constexpr (IsOptional<T>::value) {
    if (!value) return nullptr;
    // An optional adds no path segment, so the value keeps the path of its field.
    return encode(*value, path, scope, inherited);
  } else if constexpr (IsPair<T>::value) {
    Json out = Json::array();
    out.push_back(encode(value.first, path + "/0", scope, inherited));
    out.push_back(encode(value.second, path + "/1", scope, inherited));
    return out;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return Json(value);
  } else {
    // A field of a type not handled above still appears in the attributes, as null.
    return nullptr;
  }
}

template <class R>
Json Manifest::encode_record(const R& record, const std::string& path, Scope& scope, const Json* origin,
                             const ExprNode* expr) {
  const DepthGuard guard(depth_);
  // The node is added before its fields are encoded, so a parent precedes its children in the
  // list. Encoding fields can move nodes_, which is why the code below goes through the index each
  // time.
  const std::size_t index = add(path, R::record_name, origin);
  Json attributes = Json::object();
  for_each_field(record, [&](std::string_view name, const auto& member) {
    // Position is reported by the node's origin, so it is left out of the attributes.
    if (name == "line" || name == "col") return;
    attributes[std::string(name)] = encode(member, path + "/" + std::string(name), scope, origin);
  });
  std::vector<std::string> children;
  // Nested records were already replaced by references, so this finds direct children only.
  collect_refs(attributes, children);
  nodes_[index].attributes = std::move(attributes);
  nodes_[index].children = std::move(children);
  if constexpr (std::is_same_v<R, ExprIdent> || std::is_same_v<R, ExprCall>) {
    // Identifiers and calls are reached through an expression pointer, the one path that passes
    // expr, so it is not null here.
    record_effects(index, *expr, scope);
  } else if constexpr (std::is_same_v<R, OxleOrderRule>) {
    nodes_[index].effects.insert("order-intent");
  } else if constexpr (std::is_same_v<R, OxleAlertDef>) {
    nodes_[index].effects.insert("alert-definition");
  } else if constexpr (std::is_same_v<R, OxleAssignment>) {
    if (record.is_keep_update) nodes_[index].effects.insert("state-write");
    // Names are bound after the right-hand side is encoded, so in a later "x = x + 1" the x on the
    // right still refers to the earlier assignment. The new binding holds for whatever is encoded
    // next in this scope.
    for (const std::string& name : record.names) scope[name] = nodes_[index].id;
  }
  return Json{{"node", nodes_[index].id}};
}

// Resolution runs from the nearest meaning outward: a bound name first, so a user's variable
// called close hides the candle field, then candle fields, the words long and short, which get no
// effect, and stream fields.
void Manifest::record_effects(std::size_t index, const ExprNode& node, Scope& scope) {
  if (const auto* call = node.get_if<ExprCall>()) {
    nodes_[index].call = call;
    call_effects(index, *call, scope);
    return;
  }
  const std::string& name = node.as<ExprIdent>().name;
  // Holding a reference is fine here, since nothing below adds a node.
  Node& n = nodes_[index];
  if (auto it = scope.find(name); it != scope.end()) {
    n.dependencies.insert(it->second);
  } else if (in(name, CANDLE_FIELDS)) {
    n.effects.insert("series-read");
  } else if (name == "long" || name == "short") {
  } else if (const std::size_t dot = name.find('.');
             dot != std::string::npos && stream_names_.contains(name.substr(0, dot))) {
    // The part before the first dot names the stream. For fast.close, with fast as the second
    // stream, the dependency is the id of streams/1.
    const std::string stream = name.substr(0, dot);
    for (std::size_t i = 0; i < program_.streams.size(); ++i) {
      if (program_.streams[i].name == stream) {
        n.dependencies.insert(ident("streams/" + std::to_string(i)));
        break;
      }
    }
    n.effects.insert("context-read");
  } else {
    // effect_class() turns this into unknown, so an unrecognised name is not reported as a plain
    // read.
    n.effects.insert("unresolved-read");
  }
}

void Manifest::call_effects(std::size_t index, const ExprCall& call, Scope&) {
  Node& n = nodes_[index];
  const std::string lower = text::to_lower(call.name);
  auto user = function_ids_.find(call.name);
  // An exact name is preferred; otherwise the first function in sorted order that matches without
  // regard to case is taken.
  if (user == function_ids_.end()) {
    for (const std::string& fname : function_names_) {
      if (text::to_lower(fname) == lower) {
        user = function_ids_.find(fname);
        break;
      }
    }
  }
  if (user != function_ids_.end()) {
    // No effect is recorded for the call itself: the callee's effects arrive through this
    // dependency when summary() merges them. A user function hides a builtin of the same name, and
    // the early return also skips the control-flow mark below.
    n.dependencies.insert(user->second);
    return;
  }
  if (lower == "ref_cell" || lower == "ref_clone") {
    n.effects.insert("reference-allocation");
  } else if (lower == "ref_read") {
    n.effects.insert("reference-read");
  } else if (lower == "ref_write") {
    n.effects.insert("reference-write");
  } else if (is_runtime_only_call(lower)) {
    n.effects.insert("account-read");
  } else if (lower == "htf") {
    n.effects.insert("context-read");
    n.effects.insert("history-read");
    // Parameter names in positional order, as the binder needs them.
    static const std::array<std::string, 4> HTF_PARAMS = {"expression", "timeframe", "smooth", "context"};
    const BoundCallArgs bound = _bind_call_args(call, HTF_PARAMS);
    // A parameter the call does not give is described as omitted, not left out of the request.
    auto arg = [&](std::string_view param) {
      for (const auto& [name, expr] : bound.bound) {
        if (name == param) return describe(expr);
      }
      return describe(nullptr);
    };
    n.request = Json{{"timeframe", arg("timeframe")}, {"context", arg("context")}, {"smooth", arg("smooth")}};
  } else if (find_composition(lower) != nullptr || find_iteration(lower) != nullptr || lower == "$record") {
    // The branches are tried in order, and the calls without any effect come before the signature
    // lookup. If they came after it, one that has a signature row would be marked as reading
    // history.
    n.effects.insert("value-allocation");
  } else if (lower == BOUNDED_RANGE_CALL) {
    n.effects.insert("bounded-local-iteration");
  } else if (is_pure_scalar_call(lower) || lower == "pct" || lower == "risk" || lower == "risk_cash" ||
             lower == "cash") {
  } else if (find_signature(lower) != nullptr) {
    n.effects.insert("history-read");
    n.effects.insert("series-read");
  } else {
    // Makes every node that reaches this call class as unknown in effect_class().
    n.effects.insert("unknown-call-effect");
  }
  // Kept apart from the chain above, so these calls get the mark in addition to whatever effect
  // they received. The effects of all arguments are merged whichever branch would run.
  if (lower == "if" || lower == "coalesce" || lower == "nz") {
    n.control_flow = Json{{"kind", "conditional-or-short-circuit"},
                          {"effects", "potential union, not executed-branch counts"}};
  }
}

void Manifest::function(const std::string& name, const OxleFunction& fn) {
  const std::string path = "functions/" + name;
  const Json* origin = origin_or(&fn, root_origin_);
  Json param_types = Json::array();
  // An untyped parameter keeps its place as null, so the positions still line up with the
  // parameters.
  for (const auto& t : fn.param_types) param_types.push_back(t ? Json(*t) : Json(nullptr));
  const std::size_t index =
      add(path, "OxleFunction", origin,
          Json{{"name", name}, {"paramTypes", param_types},
               {"returnType", fn.return_type ? Json(*fn.return_type) : Json(nullptr)}});
  // A copy, so that parameters and local assignments hide outer names inside the function without
  // leaking out of it.
  Scope scope = global_;
  Json parameters = Json::array();
  std::vector<std::string> children;
  for (std::size_t i = 0; i < fn.params.size(); ++i) {
    const std::string param_path = path + "/parameters/" + std::to_string(i);
    const std::optional<std::string_view> type = fn.param_type(i);
    const std::size_t p = add(param_path, "Parameter", origin,
                              Json{{"name", fn.params[i]}, {"type", type ? Json(std::string(*type)) : Json(nullptr)}});
    scope[fn.params[i]] = nodes_[p].id;
    parameters.push_back(Json{{"node", nodes_[p].id}});
    children.push_back(nodes_[p].id);
  }
  // The body goes before the return expressions because both share the scope, and the returns must
  // see the names the body assigned.
  Json body = encode(fn.body, path + "/body", scope, origin);
  Json returns = encode(fn.return_exprs, path + "/returns", scope, origin);
  collect_refs(body, children);
  collect_refs(returns, children);
  // Taken only now: the encode calls above may have moved the node vector, and an earlier
  // reference would dangle.
  Node& n = nodes_[index];
  n.attributes["parameters"] = std::move(parameters);
  n.attributes["body"] = std::move(body);
  n.attributes["returns"] = std::move(returns);
  n.children = std::move(children);
  std::int64_t loop_assignments = 0;
  for (const OxleAssignment& st : fn.body) {
    if (st.name() && st.name()->starts_with("__loop_")) ++loop_assignments;
  }
  // Set here so that node_json() finds a cost present and does not replace it with the general
  // one.
  n.cost = Json{{"normalizedAssignments", static_cast<std::int64_t>(fn.body.size())},
                {"loweredLoopAssignments", loop_assignments},
                {"runtimeWorkClass", "callee-dependent"},
                {"runtimeStepsUpperBound", nullptr},
                {"reason", "invocations, data, branches and cache state are runtime dependent"}};
}

// Depth-first union over children and dependencies, computed once per node. If a call node has no
// effect of its own but depends on a function whose body reads series, the call's summary holds
// series-read as well as the function's id.
const Summary& Manifest::summary(std::size_t index) {
  // Charged before the cached result is tried, so repeated visits through shared nodes count as
  // work too.
  trace_.charge();
  if (summaries_[index]) return *summaries_[index];
  const DepthGuard guard(depth_);
  Summary out{nodes_[index].dependencies, nodes_[index].effects};
  std::vector<std::string> next = nodes_[index].children;
  next.insert(next.end(), nodes_[index].dependencies.begin(), nodes_[index].dependencies.end());
  active_[index] = true;
  for (const std::string& id : next) {
    auto it = index_.find(id);
    if (it == index_.end()) continue;
    if (active_[it->second]) {
      // The target is still being summarised further up the path. The cycle is recorded as an
      // effect and not entered, which is what ends the recursion for recursive functions and for
      // assignments that refer to themselves.
      out.effects.insert("cyclic-state-dependency");
      continue;
    }
    const Summary& sub = summary(it->second);
    // Merging costs in proportion to the size of the sets, so that size is charged before the
    // copy.
    trace_.charge(static_cast<std::int64_t>(sub.dependencies.size() + sub.effects.size()));
    out.dependencies.insert(sub.dependencies.begin(), sub.dependencies.end());
    out.effects.insert(sub.effects.begin(), sub.effects.end());
  }
  active_[index] = false;
  summaries_[index] = std::move(out);
  return *summaries_[index];
}

// The strongest effect decides, in the order unknown, order, write, read, pure. The set
// series-read and state-write gives write. Effects outside these tests, such as value-allocation
// or alert-definition, leave the class at pure. The unknown test must come first because
// unresolved-read also ends in -read.
std::string effect_class(const std::set<std::string>& effects) {
  if (effects.contains("unresolved-read") || effects.contains("unknown-call-effect") ||
      effects.contains("cyclic-state-dependency")) {
    return "unknown";
  }
  if (effects.contains("order-intent")) return "order";
  if (effects.contains("state-write") || effects.contains("reference-write") ||
      effects.contains("reference-allocation")) {
    return "write";
  }
  for (const std::string& e : effects) {
    if (e.ends_with("-read")) return "read";
  }
  return "pure";
}

// Derived from syntax alone. Null for the step bound means that no bound is claimed, not that it
// is zero. Later tests overwrite the work class set by earlier ones, so their order matters.
Json Manifest::cost(const Node& node) const {
  Json out{{"unit", "normalized syntax node"},
           {"structuralWeight", 1},
           {"runtimeWorkClass", "scalar-or-container"},
           {"runtimeStepsUpperBound", nullptr}};
  if (node.call == nullptr) {
    out["reason"] = "total visits depend on invocation/bar/control flow";
    return out;
  }
  const ExprCall& call = *node.call;
  const std::string lower = text::to_lower(call.name);
  out["runtimeWorkClass"] = "callee-dependent";
  out["reason"] = "callee/data/history/allocation dependent; not a wall-time estimate";
  if (const SignatureRow* row = find_signature(lower);
      row != nullptr && std::find(row->params.begin(), row->params.end(), "period") != row->params.end()) {
    // Binding against the signature finds the period by parameter name instead of assuming its
    // position; a period not given is described as omitted.
    const BoundCallArgs bound = _bind_call_args(call, row->params);
    ExprPtr period;
    for (const auto& [name, expr] : bound.bound) {
      if (name == "period") period = expr;
    }
    out["runtimeWorkClass"] = "history-window";
    out["windowLength"] = describe(period);
  }
  if (lower == "htf") out["runtimeWorkClass"] = "requested-context-and-history";
  if (lower == BOUNDED_RANGE_CALL) {
    out["runtimeWorkClass"] = "bounded-range";
    // Arguments are read by position: start, stop, step, limit. A missing one gives a null
    // expression, which ends up as no value.
    auto arg = [&](std::size_t i) { return i < call.args.size() ? call.args[i].expr : ExprPtr(); };
    if (auto limit = as_integer(literal_number(arg(3)))) out["declaredIterationsUpperBound"] = *limit;
    const auto start = as_integer(literal_number(arg(0)));
    const auto stop = as_integer(literal_number(arg(1)));
    const auto step = as_integer(literal_number(arg(2)));
    if (start && stop && step && *step != 0) {
      // Counts the steps with the stop excluded, rounding up. From 0 to 10 by 3 gives
      // floor_div(12, 3) = 4, for 0, 3, 6, 9; from 10 to 0 by -3 also gives 12 / 3 = 4, for 10, 7,
      // 4, 1. From 5 to 0 by 1 gives -5, which is raised to 0 below.
      const std::int64_t count = *step > 0 ? floor_div(*stop - *start + *step - 1, *step)
                                           : floor_div(*start - *stop - *step - 1, -*step);
      out["literalRangeCount"] = std::max<std::int64_t>(0, count);
      out["admission"] = "requires count <= declared limit when reached";
    } else {
      // Also reached for a literal step of zero, which must not get to the division.
      out["iterationCount"] = "dynamic; checked when reached";
    }
  }
  if (lower == "array") out["constructedItems"] = static_cast<std::int64_t>(call.args.size());
  // Keys and values alternate in the arguments, so four arguments make two items.
  if (lower == "object") out["constructedItems"] = static_cast<std::int64_t>(call.args.size() / 2);
  if (lower.starts_with("array") || lower.starts_with("object") || lower.starts_with("ref_") || lower == "$record") {
    out["runtimeWorkClass"] = "value-or-graph-size";
    out["allocationNodesUpperBound"] = nullptr;
  }
  return out;
}

// Needs the summary tables sized by build(). It moves the attributes out of the node, so a second
// call for the same index would not give them again.
Json Manifest::node_json(std::size_t index) {
  const Summary summary_of = summary(index);
  Node& n = nodes_[index];
  Json out{{"id", n.id},
           {"path", n.path},
           {"kind", n.kind},
           {"origin", *n.origin},
           {"attributes", std::move(n.attributes)},
           {"children", n.children},
           {"directDependencies", n.dependencies},
           {"directEffects", n.effects},
           {"transitiveDependencies", summary_of.dependencies},
           {"effects", summary_of.effects},
           {"effectClass", effect_class(summary_of.effects)}};
  if (n.cost.is_null()) n.cost = cost(n);
  out["cost"] = n.cost;
  if (!n.request.is_null()) out["request"] = n.request;
  if (!n.control_flow.is_null()) out["controlFlow"] = n.control_flow;
  return out;
}

// Canonical JSON text, refused as soon as it outgrows the artifact limit.
class LimitedSink final : public TextSink {
 public:
  void write(std::string_view bytes) override {
    // Tested before appending, so the buffer does not grow past the limit however large the value
    // is.
    if (text_.size() + bytes.size() > MAX_MANIFEST_BYTES) {
      throw OxleError("Compiler inspection exceeds the 16 MB artifact limit.");
    }
    text_.append(bytes);
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

std::string Manifest::encode_text(const Json& value) const {
  LimitedSink sink;
  // Sorted keys give equal values the same text, which the digest relies on. Non-finite numbers
  // are refused because JSON has no form for them.
  write_json(value, sink, JsonWriteOptions{.sort_keys = true, .ensure_ascii = false, .non_finite = NonFinite::Refuse});
  return sink.take();
}

// The stages depend on their order: names are bound first, then function bodies and sections are
// encoded, then the node list is closed and summarised, and the text with its digest comes last.
std::string Manifest::build() {
  Json sections = Json::object();

  // Inputs, by name.
  std::vector<std::string> input_names;
  for (const auto& [name, value] : program_.inputs) input_names.push_back(name);
  // Sorted so that node order does not depend on the order in which the program holds its inputs.
  std::sort(input_names.begin(), input_names.end());
  Json inputs = Json::array();
  for (const std::string& name : input_names) {
    const Value* meta = program_.input_meta.find(name);
    // The default is dereferenced without a test because the name was just read from the same map;
    // metadata may be missing and then becomes an empty object.
    Json attributes{{"name", name},
                    {"default", value_to_json(*program_.inputs.find(name))},
                    {"metadata", meta != nullptr ? value_to_json(*meta) : Json::object()}};
    const std::size_t i = add("inputs/" + name, "Input", source_declaration("param", name), std::move(attributes));
    nodes_[i].effects.insert("input-read");
    global_[name] = nodes_[i].id;
    inputs.push_back(nodes_[i].id);
  }

  // Streams, in declaration order.
  Json streams = Json::array();
  for (std::size_t s = 0; s < program_.streams.size(); ++s) {
    const OxleStreamRecord& stream = program_.streams[s];
    const std::string path = "streams/" + std::to_string(s);
    const Json* origin = source_declaration("stream", stream.name);
    const std::size_t i = add(path, "Stream", origin);
    // Plain assignment, so a stream takes over the name from a function or an input.
    global_[stream.name] = nodes_[i].id;
    nodes_[i].effects.insert("context-read");
    // A copy keeps names bound while the fields are encoded out of the program-wide scope.
    Scope scope = global_;
    Json fields = Json::object();
    for_each_field(stream, [&](std::string_view name, const auto& member) {
      fields[std::string(name)] = encode(member, path + "/fields/" + std::string(name), scope, origin);
    });
    std::vector<std::string> children;
    collect_refs(fields, children);
    nodes_[i].attributes = Json{{"fields", std::move(fields)}};
    nodes_[i].children = std::move(children);
    streams.push_back(nodes_[i].id);
  }

  // Keeps, then derive assignments, bind first-come in the global scope, so
  // later statements may name assignments further down.
  for (const auto& [section, list] : {std::pair<std::string_view, const std::vector<OxleAssignment>*>{"keeps", &program_.keeps},
                                      {"derive", &program_.derive}}) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      for (const std::string& name : (*list)[i].names) {
        // The first binding stays: if keeps/0 and derive/2 both assign x, x means keeps/0 here,
        // and a name already held by an input stays with the input. The path must be built exactly
        // as encode() builds it, or the id would match no node.
        global_.try_emplace(name, ident(std::string(section) + "/" + std::to_string(i)));
      }
    }
  }

  Json functions = Json::array();
  for (const std::string& name : function_names_) {
    // Functions copy the program-wide scope, so they see these first bindings and not the
    // rebindings made while the sections are encoded.
    function(name, *find_function(program_.functions, name));
    functions.push_back(function_ids_.at(name));
  }

  // One scope runs through all sections, so the calls below must keep their order: rules and
  // signals, for example, see a name as the last keep or derive assignment left it.
  Scope scope = global_;
  auto section = [&](std::string_view name, const auto& value) {
    const Json encoded = encode(value, std::string(name), scope, root_origin_);
    std::vector<std::string> ids;
    collect_refs(encoded, ids);
    // A section lists the ids of its top-level nodes only; nested ones are reached through
    // children.
    sections[std::string(name)] = ids;
  };
  section("keeps", program_.keeps);
  section("derive", program_.derive);
  section("guards", program_.guards);
  section("rules", program_.rules);
  section("signals", program_.signals);
  section("alerts", program_.alerts);
  section("execute", program_.execute);
  section("risk", program_.risk);
  section("panels", program_.panels);

  // Draw statements.
  Json render = Json::array();
  for (std::size_t r = 0; r < program_.render.size(); ++r) {
    const std::int64_t line = r < program_.render_lines.size() ? program_.render_lines[r] : 1;
    const Json draw_map = value_to_json(program_.render[r]);
    const std::size_t i = add("render/" + std::to_string(r), "Render", pooled(trace_.statement(line)), draw_map);
    // No node is added in the rest of this iteration, so the reference stays good.
    Node& n = nodes_[i];
    n.effects.insert("render-definition");
    auto bind_name = [&](const std::string& name) {
      if (auto it = scope.find(name); it != scope.end()) {
        n.dependencies.insert(it->second);
        return true;
      }
      return false;
    };
    if (draw_map.is_object()) {
      for (std::string_view field : RENDER_SERIES_FIELDS) {
        auto it = draw_map.find(std::string(field));
        if (it == draw_map.end() || !it->is_string()) continue;
        // A name that nothing in the scope binds is counted as a read of a series, with no
        // dependency.
        if (!bind_name(it->get<std::string>())) n.effects.insert("series-read");
      }
      for (std::string_view field : COLOR_FIELDS) {
        auto it = draw_map.find(std::string(field));
        // A colour field refers to a series only when it is an object whose type is series; other
        // forms are skipped.
        if (it == draw_map.end() || !it->is_object() || it->value("type", Json()) != "series") continue;
        if (auto series = it->find("series"); series != it->end() && series->is_string()) {
          bind_name(series->get<std::string>());
        }
      }
    }
    render.push_back(n.id);
  }

  // Empty inputs, streams and render lists are left out, while functions is written even when
  // empty.
  if (!inputs.empty()) sections["inputs"] = inputs;
  if (!streams.empty()) sections["streams"] = streams;
  if (!render.empty()) sections["render"] = render;
  sections["functions"] = functions;

  // Sized once the last node is in. Adding a node after this point would leave it without an entry
  // in either table, and resizing would break the references summary() returns.
  summaries_.assign(nodes_.size(), std::nullopt);
  active_.assign(nodes_.size(), false);
  Json node_list = Json::array();
  Json by_precision = Json::object();
  Json fallback = Json::array();
  Json generated = Json::array();
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    node_list.push_back(node_json(i));
    const std::string precision = nodes_[i].origin->value("precision", std::string());
    // A precision seen for the first time starts from 0.
    by_precision[precision] = by_precision.value(precision, std::int64_t{0}) + 1;
    if (in(precision, FALLBACK_PRECISIONS)) fallback.push_back(nodes_[i].id);
    if (nodes_[i].origin->contains("transform")) generated.push_back(nodes_[i].id);
  }

  std::set<std::string> entry_effects;
  for (auto it = sections.begin(); it != sections.end(); ++it) {
    // A function counts only if something calls it, and then its effects are already in the
    // caller's summary. Including this section would report effects of functions that are never
    // used.
    if (it.key() == "functions") continue;
    for (const Json& id : it.value()) {
      // Each summary exists by now, because the loop above ran node_json() on every node.
      const Summary& s = *summaries_[index_.at(id.get<std::string>())];
      entry_effects.insert(s.effects.begin(), s.effects.end());
    }
  }

  Json sources = Json::array();
  for (const SourceDocument* doc : trace_.documents()) {
    sources.push_back(Json{{"id", doc->id}, {"identity", doc->identity}, {"sha256", doc->sha256}});
  }
  Json lock = Json::array();
  for (const ValueMap& row : program_.library_lock) lock.push_back(value_to_json(Value(row)));
  const Value* semantics = program_.settings.find("semantics");

  Json manifest{
      {"schema", IR_MANIFEST_SCHEMA},
      {"languageVersion", program_.version},
      {"semantics", semantics != nullptr ? value_to_json(*semantics) : Json(nullptr)},
      {"script",
       {{"name", program_.name},
        {"kind", program_.kind},
        {"overlay", program_.overlay},
        {"settings", value_to_json(Value(program_.settings))},
        {"keepNames", program_.keep_names}}},
      {"sources", std::move(sources)},
      {"libraryLock", std::move(lock)},
      {"typeDefinitions", program_.type_defs ? value_to_json(Value(*program_.type_defs)) : Json::object()},
      {"sections", std::move(sections)},
      {"nodes", std::move(node_list)},
      {"analysis",
       {{"effectsArePotential", true},
        {"entrypointEffects", entry_effects},
        {"unusedDefinitionsRetained", true},
        {"branchExecutionCounts", "unknown"},
        {"wallTimeEstimate", nullptr},
        {"normalizedNodeCount", static_cast<std::int64_t>(nodes_.size())},
        {"runtimeStepsUpperBound", nullptr},
        {"reason", "bar count, histories, values, branches, requested contexts and invocation counts are dynamic"}}},
      {"limits",
       {{"nodes", static_cast<std::int64_t>(MAX_MANIFEST_NODES)},
        {"inspectionWork", MAX_INSPECTION_WORK},
        {"artifactBytes", static_cast<std::int64_t>(MAX_MANIFEST_BYTES)},
        {"evaluationSteps", OXLE_MAX_EVAL_STEPS},
        {"seriesCells", OXLE_MAX_SERIES_CELLS}}},
      {"originCoverage",
       {{"byPrecision", std::move(by_precision)},
        {"fallbackNodes", std::move(fallback)},
        {"exactTokenCoverageClaimed", false},
        {"generatedNodes", std::move(generated)}}},
      {"originContract",
       {{"coordinates", "1-based Unicode code-point columns; exclusive end"},
        {"expression", "original expression range"},
        {"statement", "generated or enclosing statement, not fabricated token location"},
        {"ambiguousFragments", "explicit enclosing-statement fallback"}}},
  };
  // The digest covers the canonical text of every other member. Members are
  // written in sorted order, so the text with the digest is that text with
  // the digest member spliced in at its sorted place: one encoding, not two.
  constexpr std::string_view DIGEST_KEY = "manifestSha256";
  // The keys are compared as text: analysis, languageVersion, libraryLock and limits go before the
  // digest, and nodes, schema, sections and the rest go after it.
  Json before = Json::object();
  Json after = Json::object();
  for (auto it = manifest.begin(); it != manifest.end(); ++it) {
    (it.key() < DIGEST_KEY ? before : after)[it.key()] = std::move(it.value());
  }
  const std::string head = encode_text(before);
  const std::string tail = encode_text(after);
  // Both halves hold members, so each is "{...}" with at least one inside.
  std::string text = head.substr(0, head.size() - 1) + "," + tail.substr(1);
  // Taken before the digest member goes in, so checking it means removing that member and hashing
  // what remains.
  const std::string digest = sha256_hex(text);
  // The position is where the head's closing brace stood and the joining comma now is. With
  // {"a":1} and {"z":2} the joined text is {"a":1,"z":2}, and the member goes in at offset 6, just
  // ahead of that comma.
  text.insert(head.size() - 1, ",\"" + std::string(DIGEST_KEY) + "\":\"" + digest + "\"");
  // Each half was held to the limit on its own, so the joined text can still exceed it.
  if (text.size() > MAX_MANIFEST_BYTES) throw OxleError("Compiler inspection exceeds the 16 MB artifact limit.");
  return text;
}

}  // namespace

// The same root id and path give the same id in every build, whatever the node contains, so ids
// computed elsewhere with this function match those in a manifest.
std::string manifest_node_id(std::string_view root_id, std::string_view path) {
  std::string text(root_id);
  text += ':';
  text += path;
  return "n_" + sha256_hex(text).substr(0, NODE_ID_HEX);
}

// Uses a fresh builder for each call and lets limit errors reach the caller, so there is either a
// whole manifest or an exception.
std::string build_ir_manifest(const OxleProgram& program, const OriginTrace& trace) {
  return Manifest(program, trace).build();
}

}  // namespace vexlo::oxle
