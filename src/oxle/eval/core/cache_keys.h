#pragma once
// Evaluator cache keys and expression stability.
//
// A CacheKey is an immutable, hashable, structural key: a sequence of elements
// (texts, numbers, booleans, nulls, nested sequences and nested keys). Keys
// compare element by element: numbers by numeric value (0.0 equals -0.0; an
// integer equals the double of the same value), texts exactly. Copying a key is
// a reference-count bump; hash and equality never rebuild it.
//
// The expression key of a node is ("num", value), ("bool", value), ("null"),
// ("string", value), ("ident", name as written), ("unary", op, key),
// ("binary", op, left key, right key), ("call", lower-cased name, args) with
// args a sequence of (lower-cased key or null, expression key) pairs, and
// ("unknown") for anything else, a null node included. Positions never enter.
//
// Keys are interned per node by an ExprKeyTable: a side table keyed by node
// identity that holds a reference to each node it keyed, so an address cannot
// be reused by another node while the table lives. Within one table equal
// subtrees share one key object, so comparing two keys from the same table is
// a pointer comparison; keys from different tables compare structurally.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "oxle/core/nodes.h"
#include "oxle/core/value.h"
#include "oxle/syntax/program.h"

namespace vexlo::oxle {

class CacheKey {
 public:
  class Builder;
  struct Node;  // opaque

  // The empty sequence.
  CacheKey();

  std::size_t hash() const noexcept { return hash_; }
  friend bool operator==(const CacheKey& a, const CacheKey& b) noexcept;

  // Readable form for diagnostics and tests, e.g. ('call', 'sma', ((None, ('ident', 'close')),)).
  std::string text() const;

 private:
  struct ShallowHash;
  struct ShallowEqual;
  friend class ExprKeyTable;

  explicit CacheKey(std::shared_ptr<const Node> node);

  std::shared_ptr<const Node> node_;
  std::size_t hash_ = 0;
};

// Appends elements to a key's top-level sequence; open()/close() nest a
// sequence. build() closes any sequences left open.
class CacheKey::Builder {
 public:
  Builder();
  Builder& text(std::string_view value);
  Builder& number(double value);
  Builder& integer(std::int64_t value);
  Builder& boolean(bool value);
  Builder& null();
  Builder& key(const CacheKey& nested);
  // null, bool, int, double and text as above, lists as sequences; a map has no
  // key form (TypeMismatchError "unhashable type: 'map'"). Colours, arrays,
  // typed arrays, objects, typed records, references and links are sequences
  // led by a kind tag.
  Builder& value(const Value& value);
  Builder& open();
  Builder& close();
  CacheKey build();

 private:
  Builder& tag(char kind);  // the kind tag of a language value

  std::string atoms_;
  std::vector<CacheKey> children_;
  int depth_ = 0;
};

struct CacheKeyHash {
  std::size_t operator()(const CacheKey& k) const noexcept { return k.hash(); }
};

// Memoises expression keys per node. Not thread-safe: one per evaluation (a
// context and the child contexts it makes may share one). It keeps every tree
// it keyed alive until it goes, so nodes built afresh per bar should be keyed
// with _expr_key instead.
class ExprKeyTable {
 public:
  ExprKeyTable();
  ~ExprKeyTable();
  ExprKeyTable(const ExprKeyTable&) = delete;
  ExprKeyTable& operator=(const ExprKeyTable&) = delete;

  // The key of `node`, built once per node (children included) and kept with
  // a reference to the node. A null node gives ("unknown").
  const CacheKey& key_of(const ExprPtr& node);
  std::size_t size() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The key of a tree, built afresh (no table).
CacheKey _expr_key(const ExprNode* node);
inline CacheKey _expr_key(const ExprPtr& node) { return _expr_key(node.get()); }
inline CacheKey _expr_key(const ExprNode& node) { return _expr_key(&node); }

class EvalContext;

// The stability memo and the expression-key table of one evaluation context.
struct EvalCaches {
  std::unordered_map<CacheKey, bool, CacheKeyHash> expr_stability_cache;
  // Interned expression keys; child contexts may share their parent's table.
  std::shared_ptr<ExprKeyTable> expr_keys = std::make_shared<ExprKeyTable>();
};

// Calc-parameter bindings: parameter name -> bound argument expression, null
// when the call gave none.
using Bindings = std::map<std::string, ExprPtr, std::less<>>;

// Whether the node's series is independent of the runtime state. Questions
// without bindings (null or empty) are memoised in the context's
// expr_stability_cache under the node's expression key.
bool _expr_is_stable(const ExprPtr& node, EvalContext& ctx, const Bindings* bindings = nullptr);

}  // namespace vexlo::oxle

template <>
struct std::hash<vexlo::oxle::CacheKey> {
  std::size_t operator()(const vexlo::oxle::CacheKey& k) const noexcept { return k.hash(); }
};
