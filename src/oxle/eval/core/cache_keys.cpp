/*
 * Turns values and expressions into structural cache keys, and decides whether an expression
 * counts as stable. A builder appends self-delimiting atoms and child keys, then freezes them into
 * an immutable, shared node that carries its own hash. Expression keys are made bottom-up,
 * children before parents, and a key table also interns them so that equal expressions share one
 * node. The stability walk follows operands, call arguments and the bodies of user functions, and
 * it memoises answers under these expression keys whenever no parameter bindings are in play.
 * Chains may nest very deeply, so freeing, comparing, printing and keying all use explicit stacks
 * instead of recursion.
 */
#include "oxle/eval/core/cache_keys.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/errors.h"
#include "common/numbers.h"
#include "common/text.h"
#include "oxle/builtins/call_binding.h"
#include "oxle/core/errors.h"
#include "oxle/eval/core/eval_context.h"

namespace vexlo::oxle {

// Atoms: 'T' + 4-byte length + bytes, 'D' + 8 bytes, 'I' + 8 bytes, 'B' + '0'/'1',
// 'N', '(' and ')' around a nested sequence, 'K' for the next child key, and 'V'
// + one byte for the kind of a language value (see Builder::value). Each
// atom is self-delimiting, so equal atom texts and equal children mean equal keys.
struct CacheKey::Node {
  std::string atoms;
  std::vector<CacheKey> children;
  // Set once in the constructor from the atoms and the children's stored hashes. Equality uses it
  // as a quick reject, so atoms and children must stay unchanged while any key refers to the node.
  std::size_t hash = 0;

  Node(std::string a, std::vector<CacheKey> c) : atoms(std::move(a)), children(std::move(c)) {
    std::size_t h = std::hash<std::string_view>{}(atoms);
    // Each child contributes its stored hash, so the cost is one step per direct child however
    // deep the key is. Mixing in shifts of the running hash makes the result depend on child
    // order.
    for (const CacheKey& child : children) h ^= child.hash_ + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
    hash = h;
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Keys of long "and" chains nest as deep as the chain: free them without
  // recursion. Nodes are always created non-const (make_shared<Node>), so the
  // children of one we alone own may be taken before it goes.
  ~Node() {
    std::vector<std::shared_ptr<const Node>> pending;
    // Takes the children that nobody else holds and that have children of their own. Shared
    // children and leaves can go in clear(), because releasing them starts no further descent.
    auto take = [&pending](std::vector<CacheKey>& from) {
      for (CacheKey& child : from) {
        if (child.node_ && child.node_.use_count() == 1 && !child.node_->children.empty()) {
          pending.push_back(std::move(child.node_));
        }
      }
      from.clear();
    };
    take(children);
    while (!pending.empty()) {
      // The pointer is moved out before take() runs, since take() may grow the vector. Once its
      // children are taken, this node's own destructor has nothing left to walk, so the depth of
      // destruction stays constant.
      std::shared_ptr<const Node> last = std::move(pending.back());
      pending.pop_back();
      take(const_cast<Node&>(*last).children);
    }
  }
};

namespace {

using Node = CacheKey::Node;

// Low byte first whatever the host's byte order; get_u32 reads it back the same way.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
std::uint32_t get_u32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  // The cast through unsigned char matters: a byte such as 0xFF in a signed char would sign-extend
  // and set every higher bit. The caller must ensure that four bytes exist from `at`.
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}
std::uint64_t get_u64(std::string_view s, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

// The letters must match those Builder::value passes to tag(); another letter prints as the
// general word.
std::string_view value_tag_name(char tag) {
  switch (tag) {
    case 'c': return "color";
    case 'a': return "array";
    case 't': return "typed_array";
    case 'o': return "object";
    case 'r': return "record";
    case 'h': return "reference";
    case 'l': return "link";
    default: return "value";
  }
}

}  // namespace

namespace {
// Default keys share this one node, so they compare equal by pointer.
const std::shared_ptr<const Node>& empty_node() {
  static const std::shared_ptr<const Node> node = std::make_shared<Node>(std::string(), std::vector<CacheKey>());
  return node;
}
}  // namespace

CacheKey::CacheKey() : node_(empty_node()), hash_(node_->hash) {}
// The hash is read through node_, because the parameter has already been moved from; node_ must
// therefore be declared before hash_, and the pointer must not be null.
CacheKey::CacheKey(std::shared_ptr<const Node> node) : node_(std::move(node)), hash_(node_->hash) {}

bool operator==(const CacheKey& a, const CacheKey& b) noexcept {
  // One key object (a key and its copies, interned keys): no walk, no allocation.
  if (a.node_ == b.node_) return true;
  if (a.hash_ != b.hash_) return false;
  // Pairs still to compare, kept on the heap so that a long chain cannot exhaust the call stack.
  std::vector<std::pair<const Node*, const Node*>> pending{{a.node_.get(), b.node_.get()}};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (x == y) continue;
    // Equal hashes prove nothing by themselves, so atoms are compared too. The size check comes
    // before the loop below, which indexes both child lists with one counter.
    if (x->hash != y->hash || x->atoms != y->atoms || x->children.size() != y->children.size()) return false;
    for (std::size_t i = 0; i < x->children.size(); ++i) {
      pending.emplace_back(x->children[i].node_.get(), y->children[i].node_.get());
    }
  }
  return true;
}

std::string CacheKey::text() const {
  // Python-like tuple text, built without recursion.
  struct Frame {
    const Node* node;
    std::size_t pos = 0;
    std::size_t child = 0;
    std::vector<int> counts;  // elements written per open sequence
  };
  std::string out;
  std::vector<Frame> frames;
  auto begin_element = [&out](Frame& f) {
    if (f.counts.back() > 0) out += ", ";
    ++f.counts.back();
  };
  // A sequence of one element gets a trailing comma: a key holding just null() prints (None,),
  // while null() followed by boolean(true) prints (None, True).
  auto close_sequence = [&out](Frame& f) {
    if (f.counts.back() == 1) out += ',';
    out += ')';
    f.counts.pop_back();
  };
  // The single 0 counts the elements of the key's own outer parentheses; each '(' atom pushes
  // another counter and each ')' pops one.
  frames.push_back(Frame{node_.get(), 0, 0, {0}});
  out += '(';
  while (!frames.empty()) {
    Frame& f = frames.back();
    const std::string& a = f.node->atoms;
    if (f.pos >= a.size()) {
      close_sequence(f);
      frames.pop_back();
      continue;
    }
    const char tag = a[f.pos++];
    // Handled before begin_element because a closing mark is no element: counting it would write a
    // stray separator.
    if (tag == ')') {
      close_sequence(f);
      continue;
    }
    begin_element(f);
    switch (tag) {
      case 'T': {
        const std::uint32_t len = get_u32(a, f.pos);
        out += text::quote_repr(std::string_view(a).substr(f.pos + 4, len));
        // Skips the length and the bytes. For the text "num" the tag is followed by 3, 0, 0, 0 and
        // three letters, so the position moves on by 7.
        f.pos += 4 + len;
        break;
      }
      case 'D':
        out += format_float_lower(std::bit_cast<double>(get_u64(a, f.pos)));
        f.pos += 8;
        break;
      case 'I':
        out += std::to_string(static_cast<std::int64_t>(get_u64(a, f.pos)));
        f.pos += 8;
        break;
      case 'B':
        out += a[f.pos++] == '1' ? "True" : "False";
        break;
      case 'N':
        out += "None";
        break;
      case 'V':
        out += '<';
        out += value_tag_name(a[f.pos++]);
        out += '>';
        break;
      case '(':
        out += '(';
        f.counts.push_back(0);
        break;
      case 'K': {
        // Children are consumed in the order of the 'K' atoms, one for each. The parent's position
        // is already past this atom, so it resumes behind it when the child's frame is popped.
        const Node* child = f.node->children[f.child++].node_.get();
        out += '(';
        frames.push_back(Frame{child, 0, 0, {0}});  // invalidates f
        break;
      }
      default:
        break;
    }
  }
  return out;
}

CacheKey::Builder::Builder() = default;

CacheKey::Builder& CacheKey::Builder::text(std::string_view value) {
  if (value.size() > std::numeric_limits<std::uint32_t>::max()) throw InvalidInputError("Cache key text is too long.");
  atoms_.push_back('T');
  // The length prefix keeps a text that contains atom letters or parentheses from being read as
  // structure: "ab" becomes T, 2, 0, 0, 0, a, b.
  put_u32(atoms_, static_cast<std::uint32_t>(value.size()));
  atoms_.append(value);
  return *this;
}

CacheKey::Builder& CacheKey::Builder::number(double value) {
  // Equal numbers give equal atoms: -0.0 is 0.0, and every NaN is one NaN.
  if (value == 0.0) value = 0.0;
  if (std::isnan(value)) value = std::numeric_limits<double>::quiet_NaN();
  atoms_.push_back('D');
  put_u64(atoms_, std::bit_cast<std::uint64_t>(value));
  return *this;
}

CacheKey::Builder& CacheKey::Builder::integer(std::int64_t value) {
  // A whole number equals the double of the same value, so it takes that form
  // whenever the double is exact.
  const double d = static_cast<double>(value);
  // So integer(3) and number(3.0) give the same atom. 9007199254740993 rounds to 9007199254740992
  // as a double, fails the comparison and keeps the separate integer form.
  if (checked_int64(d) == value && is_exact_int64(d)) return number(d);
  atoms_.push_back('I');
  put_u64(atoms_, static_cast<std::uint64_t>(value));
  return *this;
}

CacheKey::Builder& CacheKey::Builder::boolean(bool value) {
  // A separate atom from numbers, so true and 1 have different keys.
  atoms_.push_back('B');
  atoms_.push_back(value ? '1' : '0');
  return *this;
}

CacheKey::Builder& CacheKey::Builder::null() {
  atoms_.push_back('N');
  return *this;
}

CacheKey::Builder& CacheKey::Builder::key(const CacheKey& nested) {
  // The nested key is shared, not copied into the atoms: one byte marks its place and the child
  // list holds it. Both must be appended together, or text() would pair marks with the wrong
  // children.
  atoms_.push_back('K');
  children_.push_back(nested);
  return *this;
}

CacheKey::Builder& CacheKey::Builder::value(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null:
      return null();
    case ValueKind::Bool:
      return boolean(*v.if_bool());
    case ValueKind::Int:
      return integer(*v.if_int());
    case ValueKind::Double:
      return number(*v.if_double());
    case ValueKind::Text:
      return text(*v.if_text());
    case ValueKind::List:
      open();
      for (const Value& item : *v.if_list()) value(item);
      return close();
    case ValueKind::Map:
      // A map inside a list also ends here, after the opening mark and earlier items were
      // appended, so the builder should be dropped when this throws.
      throw TypeMismatchError("unhashable type: 'map'");
    // Language values: a tagged sequence each, so no two kinds (nor a list of
    // the same parts) share a key. Equality follows the values' own: a
    // reference by context and cell only.
    case ValueKind::Color:
      return open().tag('c').text(v.if_color()->dark()).text(v.if_color()->light()).close();
    case ValueKind::Array:
      open().tag('a');
      for (const Value& item : v.if_array()->items()) value(item);
      return close();
    case ValueKind::TypedArray:
      open().tag('t').text(v.if_typed_array()->element_type());
      for (const Value& item : v.if_typed_array()->items()) value(item);
      return close();
    case ValueKind::Object:
      open().tag('o');
      // Names and values enter in the order fields() yields them, so the key depends on that
      // order.
      for (const auto& [name, item] : v.if_object()->fields()) text(name).value(item);
      return close();
    case ValueKind::TypedObject:
      open().tag('r').text(v.if_typed_object()->type_id()).text(v.if_typed_object()->type_name());
      for (const auto& [name, item] : v.if_typed_object()->fields()) text(name).value(item);
      return close();
    case ValueKind::Reference:
      return open().tag('h').text(v.if_reference()->context).text(v.if_reference()->cell).close();
    case ValueKind::Link:
      return open().tag('l').text(v.if_link()->cell).close();
  }
  throw TypeMismatchError("unhashable value");
}

CacheKey::Builder& CacheKey::Builder::tag(char kind) {
  atoms_.push_back('V');
  atoms_.push_back(kind);
  return *this;
}

CacheKey::Builder& CacheKey::Builder::open() {
  atoms_.push_back('(');
  ++depth_;
  return *this;
}

CacheKey::Builder& CacheKey::Builder::close() {
  // A close without an open is ignored. text() relies on this balance: a surplus ')' would pop the
  // counter of the key's own outer sequence.
  if (depth_ > 0) {
    atoms_.push_back(')');
    --depth_;
  }
  return *this;
}

CacheKey CacheKey::Builder::build() {
  while (depth_ > 0) close();
  // Moves the contents out, so a builder gives one key and is finished afterwards.
  return CacheKey(std::make_shared<Node>(std::move(atoms_), std::move(children_)));
}

// --- expression keys -----------------------------------------------------

struct CacheKey::ShallowHash {
  std::size_t operator()(const CacheKey& k) const noexcept { return k.hash(); }
};

// Children interned in the same table are canonical, so comparing them by
// identity is comparing them structurally.
struct CacheKey::ShallowEqual {
  bool operator()(const CacheKey& a, const CacheKey& b) const noexcept {
    const Node& x = *a.node_;
    const Node& y = *b.node_;
    if (&x == &y) return true;
    if (x.hash != y.hash || x.atoms != y.atoms || x.children.size() != y.children.size()) return false;
    for (std::size_t i = 0; i < x.children.size(); ++i) {
      // Holds for interned children alone: two equal but separate child nodes would be reported as
      // different here.
      if (x.children[i].node_ != y.children[i].node_) return false;
    }
    return true;
  }
};

// by_node answers by address and canonical by structure. Two separate nodes for the same
// identifier have two by_node entries that share one canonical node, so comparing their keys ends
// at the pointer check.
struct ExprKeyTable::Impl {
  std::unordered_map<const ExprNode*, CacheKey> by_node;
  std::vector<ExprPtr> pins;
  std::unordered_set<CacheKey, CacheKey::ShallowHash, CacheKey::ShallowEqual> canonical;
  CacheKey unknown;
};

namespace {

const CacheKey& unknown_key() {
  // No expression key can equal it, since each kind in node_key starts with a different word.
  static const CacheKey key = CacheKey::Builder().text("unknown").build();
  return key;
}


using KeyMemo = std::unordered_map<const ExprNode*, CacheKey>;

const CacheKey& memo_key(const KeyMemo& memo, const ExprNode* n) {
  if (n == nullptr) return unknown_key();
  // at() throws for a child without a key, so the children must be keyed before their parent.
  return memo.at(n);
}

CacheKey node_key(const ExprNode& n, const KeyMemo& memo) {
  // The kind comes first, so the identifier x and the string "x" get different keys although both
  // carry the text x.
  CacheKey::Builder b;
  switch (n.kind()) {
    case ExprKind::Number:
      b.text("num").number(n.as<ExprNumber>().value);
      break;
    case ExprKind::Bool:
      b.text("bool").boolean(n.as<ExprBool>().value);
      break;
    case ExprKind::Null:
      b.text("null");
      break;
    case ExprKind::String:
      b.text("string").text(n.as<ExprString>().value);
      break;
    case ExprKind::Ident:
      b.text("ident").text(n.as<ExprIdent>().name);
      break;
    case ExprKind::Unary: {
      const auto& u = n.as<ExprUnary>();
      b.text("unary").text(u.op).key(memo_key(memo, u.operand.get()));
      break;
    }
    case ExprKind::Binary: {
      const auto& bin = n.as<ExprBinary>();
      b.text("binary").text(bin.op).key(memo_key(memo, bin.left.get())).key(memo_key(memo, bin.right.get()));
      break;
    }
    case ExprKind::Call: {
      const auto& call = n.as<ExprCall>();
      // The name is lower-cased, so spellings that differ in case share a key. Each argument
      // becomes its own pair of name (or null) and expression key; written order counts, so
      // swapping two named arguments gives another key.
      b.text("call").text(lower_call_name(call.name)).open();
      for (const ExprCallArg& arg : call.args) {
        b.open();
        if (arg.key && !arg.key->empty()) {
          b.text(lower_call_name(*arg.key));
        } else {
          b.null();
        }
        b.key(memo_key(memo, arg.expr.get())).close();
      }
      b.close();
      break;
    }
  }
  return b.build();
}

// Keys every node under `root` that `memo` lacks, children first, without
// recursion. `intern` maps each new key to its canonical instance.
template <class Intern>
void build_keys(const ExprNode* root, KeyMemo& memo, Intern&& intern) {
  if (root == nullptr || memo.contains(root)) return;
  struct Frame {
    const ExprNode* node;
    bool expanded;
  };
  std::vector<Frame> stack{{root, false}};
  std::vector<const ExprNode*> kids;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (memo.contains(top.node)) {  // shared subtree finished meanwhile
      stack.pop_back();
      continue;
    }
    // A node is met twice: first to push its unkeyed children, then, with all of them in the memo,
    // to be keyed. For a + b the stack holds +, then +, a, b; b and a are keyed before +.
    if (!top.expanded) {
      top.expanded = true;
      expr_children(*top.node, kids);
      for (const ExprNode* k : kids) {
        if (k != nullptr && !memo.contains(k)) stack.push_back({k, false});  // invalidates top
      }
      continue;
    }
    // Copied out because pop_back destroys the frame that `top` refers to.
    const ExprNode* n = top.node;
    stack.pop_back();
    memo.emplace(n, intern(node_key(*n, memo)));
  }
}

}  // namespace

ExprKeyTable::ExprKeyTable() : impl_(std::make_unique<Impl>()) { impl_->unknown = unknown_key(); }
ExprKeyTable::~ExprKeyTable() = default;

const CacheKey& ExprKeyTable::key_of(const ExprPtr& node) {
  if (!node) return impl_->unknown;
  // The returned reference stays valid while the table lives: unordered_map does not move its
  // elements on a rehash, and no entry is erased.
  if (const auto found = impl_->by_node.find(node.get()); found != impl_->by_node.end()) return found->second;
  // Pinning the root keeps every node below it alive, so no keyed address
  // can be reused by another node while the table lives.
  impl_->pins.push_back(node);
  // insert() gives back the existing instance when an equal key is present, and the new one is
  // dropped. Keying children first means that they are already canonical when their parent is
  // looked up, as ShallowEqual requires.
  build_keys(node.get(), impl_->by_node, [this](CacheKey k) { return *impl_->canonical.insert(std::move(k)).first; });
  return impl_->by_node.at(node.get());
}

// Counts keyed nodes, not distinct keys.
std::size_t ExprKeyTable::size() const noexcept { return impl_->by_node.size(); }

CacheKey _expr_key(const ExprNode* node) {
  if (node == nullptr) return unknown_key();
  // The memo lasts for this call and nothing is interned, so equal expressions keyed separately
  // compare by a full walk. The returned key shares ownership of its nodes and outlives the memo.
  KeyMemo memo;
  build_keys(node, memo, [](CacheKey k) { return k; });
  return memo.at(node);
}

// --- argument binding ------------------------------------------------------

// --- stability -------------------------------------------------------------

namespace {

class StabilityQuestion {
 public:
  explicit StabilityQuestion(EvalContext& ctx) : ctx_(ctx), caches_(ctx.caches()) {}

  bool ask(const ExprPtr& node, const Bindings* bindings) {
    if (!node) return true;
    // An answer under bindings depends on what the names are bound to, which the key does not
    // record, so it is not memoised. Empty bindings count as none and are passed on as null.
    const bool memo = bindings == nullptr || bindings->empty();
    std::optional<CacheKey> key;
    if (memo) {
      key = key_of(node);
      if (const auto it = caches_.expr_stability_cache.find(*key); it != caches_.expr_stability_cache.end()) {
        return it->second;
      }
    }
    const bool answer = decide(node, memo ? nullptr : bindings);
    if (key) caches_.expr_stability_cache.insert_or_assign(std::move(*key), answer);
    return answer;
  }

 private:
  CacheKey key_of(const ExprPtr& node) {
    if (caches_.expr_keys) return caches_.expr_keys->key_of(node);
    return _expr_key(node);
  }

  // `bindings` is null or non-empty here.
  bool decide(const ExprPtr& node, const Bindings* bindings) {
    switch (node->kind()) {
      case ExprKind::Number:
      case ExprKind::Bool:
      case ExprKind::Null:
      case ExprKind::String:
        return true;
      case ExprKind::Ident:
        return ident(node->as<ExprIdent>().name, bindings);
      case ExprKind::Unary:
        return ask(node->as<ExprUnary>().operand, bindings);
      case ExprKind::Binary:
        return binary(node, bindings);
      case ExprKind::Call:
        return call(node->as<ExprCall>(), bindings);
    }
    return false;
  }

  bool ident(const std::string& name, const Bindings* bindings) {
    if (bindings != nullptr) {
      if (const auto it = bindings->find(name); it != bindings->end()) {
        // The bound expression is read without the binding of its own name.
        Bindings rest = *bindings;
        // Without this, a parameter x bound to x + 1 would find its own binding again inside that
        // expression and recurse without end. Once the last name is gone the bindings are empty,
        // and the memo applies again.
        rest.erase(name);
        return ask(it->second, &rest);
      }
    }
    // Comes before the input check, so a local parameter that shares an input's name is not
    // stable.
    if (ctx_.is_local_param(name)) return false;
    if (ctx_.has_input(name)) return true;
    return ctx_.is_stable_series_name(name);
  }

  // Walks the left spine of a chain iteratively (rule chains nest as deep as
  // they are long), asking and memoising exactly as the recursion would.
  bool binary(const ExprPtr& top, const Bindings* bindings) {
    const bool memo = bindings == nullptr;
    std::vector<const ExprBinary*> spine{&top->as<ExprBinary>()};
    // Runs parallel to the spine: entry i is the key of spine[i]. Entry 0 is a filler that is not
    // read.
    std::vector<CacheKey> spine_keys{CacheKey()};  // the top's memo belongs to ask()
    bool answer = false;
    bool known = false;
    ExprPtr bottom = spine.back()->left;
    while (bottom && bottom->kind() == ExprKind::Binary) {
      if (memo) {
        CacheKey key = key_of(bottom);
        if (const auto it = caches_.expr_stability_cache.find(key); it != caches_.expr_stability_cache.end()) {
          // The cached node is not pushed on the spine; its answer becomes the start value for the
          // nodes above it.
          answer = it->second;
          known = true;
          break;
        }
        spine_keys.push_back(std::move(key));
      } else {
        spine_keys.emplace_back();
      }
      spine.push_back(&bottom->as<ExprBinary>());
      bottom = spine.back()->left;
    }
    if (!known) answer = ask(bottom, bindings);
    // Folds from the deepest node to the top. For (a and b) and c the bottom is a: the first step
    // asks b and stores the answer for a and b, the next asks c and leaves storing to ask(). After
    // a false, the remaining right sides are not asked.
    for (std::size_t i = spine.size(); i-- > 0;) {
      answer = answer && ask(spine[i]->right, bindings);
      if (memo && i > 0) caches_.expr_stability_cache.insert_or_assign(spine_keys[i], answer);
    }
    return answer;
  }

  bool call(const ExprCall& node, const Bindings* bindings) {
    const std::string lower = lower_call_name(node.name);
    // Tested before the function lookup, so a user function with such a name does not change the
    // answer.
    if (is_runtime_only_call(lower) || lower.starts_with("ref_")) return false;
    const OxleFunction* fn = ctx_.find_function(node.name);
    if (fn == nullptr && lower != node.name) fn = ctx_.find_function(lower);
    // With no user function of that name, the call is as stable as its arguments; one without
    // arguments is stable.
    if (fn == nullptr) {
      for (const ExprCallArg& arg : node.args) {
        if (!ask(arg.expr, bindings)) return false;
      }
      return true;
    }
    BoundCallArgs bound;
    try {
      // A call whose arguments do not bind is answered as not stable, and the error goes no
      // further from here.
      bound = _bind_call_args(node, fn->params, node.name, false);
    } catch (const OxleError&) {
      return false;
    }
    // The caller's bindings are kept because argument expressions may name its parameters: when
    // f's x is bound to y, y must still resolve to what the caller bound. On a clash the callee's
    // parameter wins.
    Bindings next = bindings != nullptr ? *bindings : Bindings();
    for (auto& [param, expr] : bound.bound) next.insert_or_assign(param, std::move(expr));
    // Every statement and every return expression must be stable, even a statement whose value no
    // result uses.
    for (const OxleAssignment& statement : fn->body) {
      if (!ask(statement.expr, &next)) return false;
    }
    for (const ExprPtr& result : fn->return_exprs) {
      if (!ask(result, &next)) return false;
    }
    return true;
  }

  EvalContext& ctx_;
  EvalCaches& caches_;
};

}  // namespace

bool _expr_is_stable(const ExprPtr& node, EvalContext& ctx, const Bindings* bindings) {
  // With non-empty bindings the outer expression bypasses the memo, though parts reached after the
  // bindings run out still use it.
  return StabilityQuestion(ctx).ask(node, bindings);
}

}  // namespace vexlo::oxle
