#include "oxle/eval/core/column.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <sstream>
#include <type_traits>

#include "common/errors.h"
#include "common/thread_kept.h"
#include "oxle/core/coercions.h"

namespace vexlo::oxle {

namespace {

// Storage below this many entries costs little to make afresh.
constexpr std::size_t POOL_MIN_ENTRIES = 4096;
// At most this many buffers of each kind are kept per thread ...
constexpr std::size_t POOL_BUFFERS = 32;
// ... holding at most this many bytes together, every kind counted.
constexpr std::size_t POOL_MAX_BYTES = std::size_t{96} << 20;

// The storage of dropped columns and of the bar times a run reads its candles
// into, per thread. Buffers are matched by length first (no growth), then by
// capacity.
class BufferPool {
 public:
  BufferPool() {
    values_.reserve(POOL_BUFFERS);
    masks_.reserve(POOL_BUFFERS);
    times_.reserve(POOL_BUFFERS);
  }
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // The most recently kept buffer of length n, else of capacity n or more;
  // empty (and no allocation) where none is kept.
  template <class T>
  std::vector<T> take(std::size_t n) noexcept {
    std::vector<std::vector<T>>& shelf = shelf_of<T>();
    std::size_t found = shelf.size();
    for (std::size_t k = shelf.size(); k-- > 0;) {
      if (shelf[k].size() == n) {
        found = k;
        break;
      }
      if (found == shelf.size() && shelf[k].capacity() >= n) found = k;
    }
    if (found == shelf.size()) return {};
    std::vector<T> out = std::move(shelf[found]);
    shelf.erase(shelf.begin() + static_cast<std::ptrdiff_t>(found));
    bytes_ -= out.capacity() * sizeof(T);
    return out;
  }

  // Kept; the oldest buffers are freed to make room, of this kind first.
  template <class T>
  void give(std::vector<T>&& buffer) noexcept {
    std::vector<std::vector<T>>& shelf = shelf_of<T>();
    const std::size_t bytes = buffer.capacity() * sizeof(T);
    if (buffer.capacity() < POOL_MIN_ENTRIES || bytes > POOL_MAX_BYTES) return;
    while (!shelf.empty() && (shelf.size() >= POOL_BUFFERS || bytes_ + bytes > POOL_MAX_BYTES)) drop_oldest(shelf);
    while (bytes_ + bytes > POOL_MAX_BYTES) {
      if (!values_.empty()) {
        drop_oldest(values_);
      } else if (!masks_.empty()) {
        drop_oldest(masks_);
      } else {
        drop_oldest(times_);
      }
    }
    bytes_ += bytes;
    shelf.push_back(std::move(buffer));  // within the reserved capacity: no allocation
  }

 private:
  template <class T>
  std::vector<std::vector<T>>& shelf_of() noexcept {
    if constexpr (std::is_same_v<T, double>) {
      return values_;
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
      return masks_;
    } else {
      static_assert(std::is_same_v<T, std::int64_t>);
      return times_;
    }
  }

  template <class T>
  void drop_oldest(std::vector<std::vector<T>>& shelf) noexcept {
    bytes_ -= shelf.front().capacity() * sizeof(T);
    shelf.erase(shelf.begin());
  }

  std::vector<std::vector<double>> values_;
  std::vector<std::vector<std::uint8_t>> masks_;
  std::vector<std::vector<std::int64_t>> times_;
  std::size_t bytes_ = 0;
};

// A kept buffer of `n` entries, its entries as they were (a longer one cut,
// a shorter one grown, the new entries zero), else new zeroed storage.
template <class T>
std::vector<T> pooled(std::size_t n) {
  BufferPool* pool = n >= POOL_MIN_ENTRIES ? thread_kept<BufferPool>() : nullptr;
  std::vector<T> out = pool != nullptr ? pool->take<T>(n) : std::vector<T>();
  out.resize(n);
  return out;
}

template <class T>
void given_back(std::vector<T>&& buffer) noexcept {
  if (buffer.capacity() < POOL_MIN_ENTRIES) return;
  if (BufferPool* pool = thread_kept<BufferPool>()) pool->give(std::move(buffer));
}

}  // namespace

std::vector<double> column_values_buffer(std::size_t n) { return pooled<double>(n); }
std::vector<std::uint8_t> column_mask_buffer(std::size_t n) { return pooled<std::uint8_t>(n); }
std::vector<std::int64_t> column_times_buffer(std::size_t n) { return pooled<std::int64_t>(n); }

void give_back_buffer(std::vector<double>&& values) noexcept { given_back(std::move(values)); }
void give_back_buffer(std::vector<std::uint8_t>&& mask) noexcept { given_back(std::move(mask)); }
void give_back_buffer(std::vector<std::int64_t>&& times) noexcept { given_back(std::move(times)); }

class ColumnData {
 public:
  ColumnData() = default;
  ColumnData(const ColumnData&) = delete;
  ColumnData& operator=(const ColumnData&) = delete;
  ~ColumnData() {
    give_back_buffer(std::move(values));
    give_back_buffer(std::move(missing));
  }

  ColumnKind kind = ColumnKind::Empty;
  std::vector<double> values;
  std::vector<std::uint8_t> missing;  // empty: nothing is missing
  std::vector<Value> cells;           // Values kind only

  // A deferred column: until `ready`, `values` is the storage handed to the
  // build, `kind` is Empty and the length is `pending->size`. The lock only
  // orders the first readers; once ready, a read costs one acquire load.
  struct Pending {
    std::mutex lock;
    Column::Build build;
    std::size_t size = 0;
    Column head;  // never changed once made, so read without the lock
  };
  std::atomic<bool> ready{true};
  std::unique_ptr<Pending> pending;
  // Set before the column is shared between runs, never cleared.
  bool read_only = false;

  void materialise() noexcept {
    if (ready.load(std::memory_order_acquire)) [[likely]] return;
    build_pending();
  }

  // The length without a build: readers of size() may race the build, which
  // replaces `values`, so they read it only once ready.
  std::size_t length() const noexcept {
    return ready.load(std::memory_order_acquire) ? values.size() : pending->size;
  }

  void build_pending() noexcept;

  std::size_t size() const noexcept { return values.size(); }
  bool is_missing(std::size_t i) const noexcept {
    if (kind == ColumnKind::Values) return cells[i].is_null();
    return !missing.empty() && missing[i] != 0;
  }

  Value at(std::size_t i) const {
    if (i >= size()) return Value();
    switch (kind) {
      case ColumnKind::Empty:
        return Value();
      case ColumnKind::Number:
        return is_missing(i) ? Value() : Value(values[i]);
      case ColumnKind::Integer:
        return is_missing(i) ? Value() : Value(static_cast<std::int64_t>(values[i]));
      case ColumnKind::Boolean:
        return is_missing(i) ? Value() : Value(values[i] != 0.0);
      case ColumnKind::Values:
        return cells[i];
    }
    return Value();
  }

  void ensure_mask() {
    if (missing.empty()) missing.assign(values.size(), 0);
  }

  void store_number(std::size_t i, double v) {
    values[i] = v;
    if (!missing.empty()) missing[i] = 0;
  }

  void store_missing(std::size_t i) {
    ensure_mask();
    values[i] = NAN;
    missing[i] = 1;
  }

  // A cell of a Values column and its numeric reading.
  void store_cell(std::size_t i, const Value& v) {
    cells[i] = v;
    const bool numeric = v.is_double() || v.is_int() || v.is_bool();
    if (numeric) {
      values[i] = raw_number(v);
      if (!missing.empty()) missing[i] = 0;
    } else {
      store_missing(i);
    }
  }

  void to_values() {
    std::vector<Value> out(size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = at(i);
    cells = std::move(out);
    kind = ColumnKind::Values;
  }

  // A number, whole number or boolean as a double; NaN and the infinities kept.
  static double raw_number(const Value& v) noexcept {
    if (const double* d = v.if_double()) return *d;
    if (const std::int64_t* i = v.if_int()) return static_cast<double>(*i);
    return v.if_bool() != nullptr && *v.if_bool() ? 1.0 : 0.0;
  }

  // The kind a value keeps a numeric column in, or Values when it needs cells.
  static ColumnKind kind_of(const Value& v) noexcept {
    if (v.is_double()) return ColumnKind::Number;
    if (v.is_bool()) return ColumnKind::Boolean;
    if (const std::int64_t* i = v.if_int()) {
      const bool exact = *i <= COLUMN_EXACT_INTEGER_LIMIT && *i >= -COLUMN_EXACT_INTEGER_LIMIT;
      return exact ? ColumnKind::Integer : ColumnKind::Values;
    }
    return ColumnKind::Values;
  }

  void set(std::size_t i, const Value& v) {
    if (v.is_null()) {
      if (kind == ColumnKind::Values) cells[i] = Value();
      store_missing(i);
      return;
    }
    const ColumnKind wanted = kind_of(v);
    if (kind == ColumnKind::Empty && wanted != ColumnKind::Values) kind = wanted;
    if (kind == wanted && wanted != ColumnKind::Values) {
      store_number(i, raw_number(v));
      return;
    }
    if (kind != ColumnKind::Values) to_values();
    store_cell(i, v);
  }
};

void ColumnData::build_pending() noexcept {
  const std::lock_guard<std::mutex> hold(pending->lock);
  if (ready.load(std::memory_order_relaxed)) return;
  // Released with what it captured (the source vectors) once it has run; the
  // Pending itself stays, since later readers may wait on its lock.
  const Column::Build build = std::move(pending->build);
  const std::size_t n = pending->size;
  Column built = build(std::move(values));
  built.resize(n);  // the contract: n entries; a build that gives others is cut or padded
  ColumnData& from = *built.data_;
  kind = from.kind;
  values = std::move(from.values);
  missing = std::move(from.missing);
  cells = std::move(from.cells);
  ready.store(true, std::memory_order_release);
}

namespace {

// Whether every present entry is a whole number within the exact range. The
// range test comes first, so the conversion to int64 is defined; within it the
// round trip equals trunc(v) == v, without a library call per entry.
bool all_exact_integers(const ColumnData& d) noexcept {
  const auto limit = static_cast<double>(COLUMN_EXACT_INTEGER_LIMIT);
  const std::size_t n = d.size();
  const double* v = d.values.data();
  const std::uint8_t* m = d.missing.empty() ? nullptr : d.missing.data();
  bool exact = true;
  for (std::size_t i = 0; i < n; ++i) {
    const bool in_range = std::fabs(v[i]) <= limit;
    const double x = in_range ? v[i] : 0.0;
    const bool whole = in_range & (static_cast<double>(static_cast<std::int64_t>(x)) == x);
    exact &= whole | (m != nullptr && m[i] != 0);
  }
  return exact;
}

[[noreturn, gnu::cold, gnu::noinline]] void refuse_shared_write() {
  throw RuntimeFailure("column write to a column other runs share");
}

void check_index(std::size_t i, std::size_t n) {
  if (i >= n) throw RuntimeFailure("column write at " + std::to_string(i) + " past its end " + std::to_string(n));
}

}  // namespace

Column Column::missing(std::size_t n) {
  auto data = std::make_shared<ColumnData>();
  data->values = column_values_buffer(n);
  data->missing = column_mask_buffer(n);
  std::fill(data->values.begin(), data->values.end(), NAN);
  std::fill(data->missing.begin(), data->missing.end(), std::uint8_t{1});
  return Column(std::move(data));
}

Column Column::numbers(std::vector<double> values) {
  auto data = std::make_shared<ColumnData>();
  data->kind = ColumnKind::Number;
  data->values = std::move(values);
  return Column(std::move(data));
}

Column Column::numbers(std::vector<double> values, std::vector<std::uint8_t> missing) {
  if (missing.size() != values.size()) {
    throw RuntimeFailure("column mask of " + std::to_string(missing.size()) + " entries for " +
                         std::to_string(values.size()) + " values");
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (missing[i] != 0) {
      values[i] = NAN;
      missing[i] = 1;
    }
  }
  auto data = std::make_shared<ColumnData>();
  data->kind = ColumnKind::Number;
  data->values = std::move(values);
  data->missing = std::move(missing);
  return Column(std::move(data));
}

Column Column::numbers_of_kind(ColumnKind kind, std::vector<double> values, std::vector<std::uint8_t> missing) {
  if (kind != ColumnKind::Number && kind != ColumnKind::Integer && kind != ColumnKind::Boolean) {
    throw RuntimeFailure("numbers_of_kind builds number, integer or boolean columns only");
  }
  Column column = missing.empty() ? numbers(std::move(values)) : numbers(std::move(values), std::move(missing));
  ColumnData& d = *column.data_;
  if (kind == ColumnKind::Integer && !all_exact_integers(d)) kind = ColumnKind::Number;
  d.kind = kind;
  return column;
}

Column Column::written(ColumnKind kind, std::vector<double> values, std::vector<std::uint8_t> missing) {
  if (kind != ColumnKind::Number && kind != ColumnKind::Integer && kind != ColumnKind::Boolean) {
    throw RuntimeFailure("Column::written builds number, integer or boolean columns only");
  }
  if (!missing.empty() && missing.size() != values.size()) {
    throw RuntimeFailure("column mask of " + std::to_string(missing.size()) + " entries for " +
                         std::to_string(values.size()) + " values");
  }
  auto data = std::make_shared<ColumnData>();
  data->kind = kind;
  data->values = std::move(values);
  data->missing = std::move(missing);
  return Column(std::move(data));
}

Column Column::from_values(std::span<const Value> values) {
  Column column = missing(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!values[i].is_null()) column.data_->set(i, values[i]);
  }
  return column;
}

Column Column::for_output(std::size_t n) {
  Column column = missing(n);
  column.data_->kind = ColumnKind::Number;
  return column;
}

Column Column::deferred(std::size_t n, Build build, Column head) {
  if (!build) throw RuntimeFailure("Column::deferred needs a build");
  auto data = std::make_shared<ColumnData>();
  data->values = column_values_buffer(n);
  data->pending = std::make_unique<ColumnData::Pending>();
  data->pending->build = std::move(build);
  data->pending->size = n;
  if (head.size() > n) head.resize(n);
  data->pending->head = std::move(head);
  data->ready.store(false, std::memory_order_relaxed);  // published with the handle
  return Column(std::move(data));
}

bool Column::is_pending() const noexcept { return data_ && !data_->ready.load(std::memory_order_acquire); }

Column Column::leading(std::size_t k) const {
  if (!is_pending()) return *this;
  const Column& head = data_->pending->head;
  return head.size() >= std::min(k, data_->pending->size) ? head : *this;
}

void Column::make_read_only() noexcept {
  if (!data_) return;
  data_->read_only = true;
  // The leading entries of a pending column go to the same readers.
  if (data_->pending) data_->pending->head.make_read_only();
}

bool Column::is_read_only() const noexcept { return data_ && data_->read_only; }

const ColumnData* Column::readable() const noexcept {
  if (data_) data_->materialise();
  return data_.get();
}

std::size_t Column::size() const noexcept { return data_ ? data_->length() : 0; }
ColumnKind Column::kind() const noexcept {
  const ColumnData* d = readable();
  return d != nullptr ? d->kind : ColumnKind::Empty;
}

Value Column::at(std::size_t i) const {
  const ColumnData* d = readable();
  return d != nullptr ? d->at(i) : Value();
}

bool Column::is_missing(std::size_t i) const noexcept {
  const ColumnData* d = readable();
  return d == nullptr || i >= d->size() || d->is_missing(i);
}

bool Column::number_at(std::int64_t i, double& out) const noexcept {
  const ColumnData* d = readable();
  if (d == nullptr || i < 0 || static_cast<std::size_t>(i) >= d->size()) return false;
  const auto k = static_cast<std::size_t>(i);
  // Every kind keeps the numeric reading of its cells beside them, and the
  // mask marks each cell that holds no number.
  if (!d->missing.empty() && d->missing[k] != 0) return false;
  out = d->values[k];
  return std::isfinite(out);
}

ColumnView Column::view() const noexcept {
  const ColumnData* d = readable();
  if (d == nullptr) return {};
  return ColumnView{d->values, d->missing};
}

Column Column::copy_extended(std::size_t n) const {
  if (!data_) return missing(n);
  const ColumnData& from = *readable();
  const std::size_t kept = std::min(n, from.size());
  auto copy = std::make_shared<ColumnData>();
  copy->kind = from.kind;
  copy->values.reserve(n);
  copy->values.assign(from.values.begin(), from.values.begin() + static_cast<std::ptrdiff_t>(kept));
  copy->values.resize(n, NAN);
  if (!from.missing.empty() || n > kept) {
    copy->missing.reserve(n);
    if (from.missing.empty()) {
      copy->missing.assign(kept, 0);
    } else {
      copy->missing.assign(from.missing.begin(), from.missing.begin() + static_cast<std::ptrdiff_t>(kept));
    }
    copy->missing.resize(n, 1);
  }
  if (from.kind == ColumnKind::Values) {
    copy->cells.reserve(n);
    copy->cells.assign(from.cells.begin(), from.cells.begin() + static_cast<std::ptrdiff_t>(kept));
    copy->cells.resize(n);
  }
  return Column(std::move(copy));
}

void Column::resize(std::size_t n) {
  ColumnData& d = writable();
  const std::size_t old = d.size();
  if (n > old) d.ensure_mask();
  d.values.resize(n, NAN);
  if (!d.missing.empty()) d.missing.resize(n, 1);
  if (d.kind == ColumnKind::Values) d.cells.resize(n);
}

ColumnData& Column::writable() {
  if (!data_) data_ = std::make_shared<ColumnData>();
  if (data_->read_only) [[unlikely]] refuse_shared_write();
  data_->materialise();
  return *data_;
}

ColumnOut Column::out() {
  ColumnData& d = writable();
  d.ensure_mask();
  d.cells.clear();
  d.kind = ColumnKind::Number;
  return ColumnOut{d.values, d.missing};
}

void Column::retag(ColumnKind kind) {
  ColumnData& d = writable();
  if (d.kind != ColumnKind::Number || (kind != ColumnKind::Integer && kind != ColumnKind::Boolean)) {
    throw RuntimeFailure("Column::retag: only a number column becomes an integer or boolean one");
  }
  d.kind = kind;
}

void Column::set(std::size_t i, const Value& value) {
  ColumnData& d = writable();
  check_index(i, d.size());
  d.set(i, value);
}

void Column::set_from(const Column& source, std::size_t first) {
  ColumnData& d = writable();
  const std::size_t n = d.size();
  const ColumnKind kind = source.kind();
  const bool numeric = kind == ColumnKind::Number || kind == ColumnKind::Integer || kind == ColumnKind::Boolean;
  const bool fits = numeric && source.size() >= n && (d.kind == ColumnKind::Empty || d.kind == kind);
  if (!fits || &d == source.data_.get()) {
    for (std::size_t i = first; i < n; ++i) set(i, source.at(i));
    return;
  }
  const ColumnData& s = *source.readable();
  const auto limit = static_cast<double>(COLUMN_EXACT_INTEGER_LIMIT);
  // A whole number past the exact range would need a Value cell: per entry then.
  for (std::size_t i = first; kind == ColumnKind::Integer && i < n; ++i) {
    if (!s.is_missing(i) && !(std::fabs(s.values[i]) <= limit && std::trunc(s.values[i]) == s.values[i])) {
      for (std::size_t j = first; j < n; ++j) set(j, source.at(j));
      return;
    }
  }
  bool any_present = false;
  bool any_missing = false;
  for (std::size_t i = first; i < n; ++i) {
    const bool missing = s.is_missing(i);
    any_present = any_present || !missing;
    any_missing = any_missing || missing;
  }
  if (any_missing) d.ensure_mask();
  for (std::size_t i = first; i < n; ++i) {
    if (s.is_missing(i)) {
      d.values[i] = NAN;
      d.missing[i] = 1;
    } else {
      d.values[i] = kind == ColumnKind::Boolean ? (s.values[i] != 0.0 ? 1.0 : 0.0) : s.values[i];
      if (!d.missing.empty()) d.missing[i] = 0;
    }
  }
  if (any_present) d.kind = kind;
}

void Column::set_number(std::size_t i, double value) {
  ColumnData& d = writable();
  check_index(i, d.size());
  if (d.kind == ColumnKind::Empty) d.kind = ColumnKind::Number;
  if (d.kind == ColumnKind::Number) {
    d.store_number(i, value);
  } else {
    d.set(i, Value(value));
  }
}

Column::NumberCells Column::number_cells() noexcept {
  if (!data_ || data_->read_only) return {};
  data_->materialise();
  if (data_->missing.size() != data_->values.size()) return {};
  if (data_->kind != ColumnKind::Empty && data_->kind != ColumnKind::Number) return {};
  return NumberCells{data_->values.data(), data_->missing.data(), &data_->kind, data_->values.size()};
}

void Column::set_missing(std::size_t i) {
  ColumnData& d = writable();
  check_index(i, d.size());
  d.set(i, Value());
}

bool operator==(const Column& a, const Column& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a.at(i) == b.at(i))) return false;
  }
  return true;
}

std::string Column::text() const {
  std::ostringstream out;
  out << '[';
  for (std::size_t i = 0; i < size(); ++i) {
    if (i > 0) out << ", ";
    out << at(i);
  }
  out << ']';
  return out.str();
}

}  // namespace vexlo::oxle
