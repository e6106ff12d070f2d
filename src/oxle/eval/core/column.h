#pragma once
// The series of one run: a column is a shared handle to one entry per bar, bar 0
// the oldest. Every holder of a handle sees the same entries (the series table,
// the caches and the results share columns, never copy them); `same_column`
// tells two handles to one column apart from two equal columns.
//
// Numeric columns (numbers, whole numbers or booleans) hold a double per bar and
// a missing mask: missing is its own state, because a script can compute NaN and
// null and NaN differ under ==. Only a column that holds something else (text,
// colours, tuple values) keeps a Value per bar, and beside it the numeric
// reading of every cell, so that view() is a pair of spans for every kind and
// the kernels never convert.
//
// Writing: the owner of a column may set entries (bar-by-bar callers fill their
// runtime columns one bar at a time). A write that does not fit the column's
// kind turns it into a Value column once. Views and cell references stay valid
// until the next write to that column.
//
// Deferred columns (Column::deferred) know only their length at once and are
// built when something first asks for their kind or reads or writes an entry,
// so a run pays nothing for a candle-derived column its script never reads.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "oxle/core/value.h"
#include "oxle/eval/kernels/column_view.h"

namespace vexlo::oxle {

// What a column holds. Empty: no entry has been set to a value yet.
enum class ColumnKind : std::uint8_t { Empty, Number, Integer, Boolean, Values };

// Whole numbers above this magnitude do not fit a double exactly; a column that
// receives one keeps Value cells instead.
inline constexpr std::int64_t COLUMN_EXACT_INTEGER_LIMIT = std::int64_t{1} << 53;

class ColumnData;

class Column {
 public:
  // The empty column (no entries).
  Column() = default;

  // `n` missing entries.
  static Column missing(std::size_t n);
  // Numbers without a missing entry (NaN stays a value).
  static Column numbers(std::vector<double> values);
  // Numbers with a missing mask of the same length (non-zero: missing).
  static Column numbers(std::vector<double> values, std::vector<std::uint8_t> missing);
  // A whole-number or Boolean column (or numbers) built at once from finished
  // vectors: `kind` Integer wants integral values within
  // COLUMN_EXACT_INTEGER_LIMIT (a column with any other value stays a number
  // column), Boolean wants 0 or 1. `missing` is empty or of the same length.
  static Column numbers_of_kind(ColumnKind kind, std::vector<double> values, std::vector<std::uint8_t> missing);
  // Numbers as a whole-column loop or a kernel writes them: NaN at every entry
  // marked missing already, so no pass over the entries is needed. `kind`
  // Number, Boolean (0 or 1) or Integer (whole numbers within
  // COLUMN_EXACT_INTEGER_LIMIT, as the caller ensures); `missing` empty or of
  // the same length.
  static Column written(ColumnKind kind, std::vector<double> values, std::vector<std::uint8_t> missing);
  // Entries as the evaluator yields them; the kind follows the values.
  static Column from_values(std::span<const Value> values);
  static Column from_values(std::initializer_list<Value> values) {
    return from_values(std::span<const Value>(values.begin(), values.size()));
  }
  // A number column of `n` missing entries for a kernel to fill through out().
  static Column for_output(std::size_t n);

  // Builds the column a deferred one becomes: a column of its own with `n`
  // entries, over `storage` (n doubles taken up front, their entries
  // unspecified) or, where it cannot serve, other storage. Runs at most once,
  // from whichever thread first touches the column.
  using Build = std::function<Column(std::vector<double>&& storage)>;
  // A column of `n` entries whose kind and entries `build` gives on the first
  // call of any member but size(). The storage is taken now, so a build that
  // writes into it needs no memory for entries; a build that runs out of
  // memory (a rare fallback that allocates cells) ends the process from a
  // noexcept member, where the eager build would have failed the run anyway.
  // `head`, where given, holds the first min(n, head.size()) entries exactly
  // as the build will give them (kind included), for readers of those alone.
  static Column deferred(std::size_t n, Build build, Column head = {});
  // Whether a deferred column is not yet built (diagnostics and tests); false
  // for every other column.
  bool is_pending() const noexcept;
  // For a reader of the first min(k, size()) entries alone: where the column
  // is not yet built and its head holds them, the head (nothing is built);
  // otherwise the column itself.
  Column leading(std::size_t k) const;

  // Marks the entries as read by several runs at once, on any threads (the
  // candle series of prepared candles): from then on a write through any
  // handle throws RuntimeFailure instead of reaching the other readers, and
  // number_cells() gives nothing. A deferred one is still built on first use.
  void make_read_only() noexcept;
  bool is_read_only() const noexcept;

  std::size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  // A column of its own (no shared entries) with the same kind and the first
  // min(n, size()) entries; entries past this column's end are missing.
  Column copy_extended(std::size_t n) const;
  // Gives this column `n` entries in place: new entries are missing, entries
  // past `n` are dropped. Growth is amortised (an append of one bar does not
  // copy the column). Every holder of the column sees the change.
  void resize(std::size_t n);
  ColumnKind kind() const noexcept;

  // The entry at `i` as a runtime value (null where missing); a position past
  // the end reads as missing.
  Value at(std::size_t i) const;
  Value at(std::int64_t i) const { return i < 0 ? Value() : at(static_cast<std::size_t>(i)); }
  bool is_missing(std::size_t i) const noexcept;
  // The entry at `i` read as an operand reads at(i) (present and finite, with
  // whole numbers and booleans as doubles): true with `out` set; false where it
  // is missing, past either end, not a number or not finite. Builds no value.
  bool number_at(std::int64_t i, double& out) const noexcept;

  // The numeric reading: per entry the value `_to_number` gives (NaN where it
  // gives none) and missing where the entry holds no number. Cheap: two spans.
  ColumnView view() const noexcept;
  // Writable spans over a number column (for_output or numbers); a kernel writes
  // every entry. Any other kind is first turned into a number column, dropping
  // what is not a number.
  ColumnOut out();

  // Reads a number column a kernel filled with whole numbers or with 1.0/0.0 as
  // an Integer or Boolean column (`kind` one of those two); no other change.
  void retag(ColumnKind kind);

  void set(std::size_t i, const Value& value);
  // set(i, source.at(i)) for every i from `first` to the end (this column's
  // length; entries past the source's end read as missing), copying the
  // numbers at once where the kinds allow.
  void set_from(const Column& source, std::size_t first);
  void set_number(std::size_t i, double value);
  void set_missing(std::size_t i);

  // The raw entries of an Empty or Number column with a mask, for a writer
  // that stores bar by bar exactly as set_number and set_missing do (a number
  // makes an Empty column a Number one): valid until the column is resized,
  // while `*kind` stays Empty or Number. All null for any other column.
  struct NumberCells {
    double* values = nullptr;
    std::uint8_t* missing = nullptr;
    ColumnKind* kind = nullptr;
    std::size_t size = 0;
  };
  NumberCells number_cells() noexcept;

  // Same column object (not merely equal entries).
  friend bool same_column(const Column& a, const Column& b) noexcept { return a.data_ == b.data_; }
  // Equal entries, kinds compared as Value equality does (1, 1.0 and true differ).
  friend bool operator==(const Column& a, const Column& b);

  // Debug text: the entries as a JSON-like list.
  std::string text() const;

 private:
  friend class ColumnData;  // a deferred column takes over what its build made
  explicit Column(std::shared_ptr<ColumnData> data) : data_(std::move(data)) {}
  ColumnData& writable();
  // The entries for reading (null for the empty column), filled first where
  // they are deferred.
  const ColumnData* readable() const noexcept;

  std::shared_ptr<ColumnData> data_;
};

// Storage of `n` entries for a caller that writes every one of them: where
// this thread dropped a column whose storage fits, that storage (its entries
// are left as they were), else new storage. Reusing it spares the page faults
// and the zero fill of fresh memory; storage goes back only once no column
// holds it, so no two columns ever share entries.
// The pool of a thread holds at most 32 buffers of each kind and 96 MB in all.
std::vector<double> column_values_buffer(std::size_t n);
std::vector<std::uint8_t> column_mask_buffer(std::size_t n);
// The same for whole numbers (the bar times candles are read into).
std::vector<std::int64_t> column_times_buffer(std::size_t n);
// Storage no longer needed, kept for the next caller (or freed).
void give_back_buffer(std::vector<double>&& values) noexcept;
void give_back_buffer(std::vector<std::uint8_t>&& mask) noexcept;
void give_back_buffer(std::vector<std::int64_t>&& times) noexcept;

// A buffer a closure holds until it runs or is dropped (the source of a
// deferred column), given back to the pool of the thread that drops it.
template <class T>
class HeldBuffer {
 public:
  explicit HeldBuffer(std::vector<T>&& buffer) noexcept : buffer_(std::move(buffer)) {}
  HeldBuffer(const HeldBuffer&) = default;  // a std::function target is copyable
  HeldBuffer(HeldBuffer&&) noexcept = default;
  HeldBuffer& operator=(const HeldBuffer&) = delete;
  HeldBuffer& operator=(HeldBuffer&&) = delete;
  ~HeldBuffer() { give_back_buffer(std::move(buffer_)); }
  const std::vector<T>& get() const noexcept { return buffer_; }

 private:
  std::vector<T> buffer_;
};

// A fixed group of columns produced together (Heikin-Ashi open, high, low,
// close; higher-timeframe open, high, low, close; a band triple).
struct ColumnGroup {
  std::vector<Column> columns;

  const Column& operator[](std::size_t i) const { return columns.at(i); }
  std::size_t size() const noexcept { return columns.size(); }
};

// Hash of names that also takes a string_view, so lookups build no string.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// A map from names to entries that keeps insertion order and looks names up by
// hash, without building a string per lookup.
template <class T>
class NameTable {
 public:
  using Entry = std::pair<std::string, T>;

  NameTable() = default;
  NameTable(std::initializer_list<Entry> entries) {
    for (const Entry& e : entries) set(e.first, e.second);
  }

  // Replaces the entry in place when the name is present, else appends.
  void set(std::string_view name, T value) {
    if (const auto it = index_.find(name); it != index_.end()) {
      entries_[it->second].second = std::move(value);
      return;
    }
    index_.emplace(std::string(name), entries_.size());
    entries_.emplace_back(std::string(name), std::move(value));
  }
  const T* find(std::string_view name) const noexcept {
    const auto it = index_.find(name);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  // The entry's position in insertion order, or NO_POSITION. Positions stay
  // valid for the table's life (entries are replaced in place, never removed).
  static constexpr std::size_t NO_POSITION = static_cast<std::size_t>(-1);
  std::size_t position_of(std::string_view name) const noexcept {
    const auto it = index_.find(name);
    return it == index_.end() ? NO_POSITION : it->second;
  }
  bool contains(std::string_view name) const noexcept { return index_.find(name) != index_.end(); }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const std::vector<Entry>& entries() const noexcept { return entries_; }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> index_;
};

// The named columns of one candle set: candle fields, stream fields
// ("<stream>.<field>"), derived series and signals.
using SeriesTable = NameTable<Column>;

}  // namespace vexlo::oxle
