#include "backtest/oxle/plain_candles.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <string_view>
#include <system_error>

#include "backtest/oxle/slices.h"
#include "common/errors.h"
#include "common/numbers.h"
#include "common/sha256.h"
#include "common/side_threads.h"
#include "common/thread_kept.h"
#include "oxle/eval/core/column.h"
#include "oxle/eval/program/candle_input.h"

namespace vexlo::backtest::oxle_driver {

namespace {

constexpr std::size_t CANDLE_KEYS = 6;

// How far ahead the reading of rows asks for the memory of a row: its map, then
// its members (six key and value pairs, a few cache lines).
constexpr std::size_t MAP_PREFETCH_ROWS = 16;
constexpr std::size_t MEMBER_PREFETCH_ROWS = 8;
constexpr std::size_t MEMBER_PREFETCH_BYTES = 512;
constexpr std::size_t CACHE_LINE_BYTES = 64;
// Rows per slice when the rows are read side by side (slices.h).
constexpr std::size_t READ_SLICE_ROWS = 32'768;
// How many candles a reader or the background digest goes through between
// looks at its stop flag.
constexpr std::size_t STOP_CHECK_CANDLES = 4096;
// The background digest of a list this long writes its text in blocks on up
// to DIGEST_FORMATTERS threads beside the one that hashes them in order, each
// into one of DIGEST_SLOTS_PER_FORMATTER slots per thread made before they start.
// The writers keep ahead of the hashing, which takes the blocks in order and
// is what a cold run waits for at its end.
constexpr std::size_t SIDE_BY_SIDE_DIGEST_CANDLES = 65'536;
constexpr std::size_t DIGEST_FORMATTERS = MAX_SLICES + 1;
constexpr std::size_t DIGEST_SLOTS_PER_FORMATTER = 2;
// The most text one candle writes: its keys and punctuation, five floats and a time.
constexpr std::size_t CANDLE_TEXT_CAPACITY = 64 + 5 * FLOAT_TEXT_CAPACITY + INTEGER_TEXT_CAPACITY;

// The float field a key names, or -1 for "time", or -2 for any other key.
enum Field : int { OTHER = -2, TIME = -1, OPEN, HIGH, LOW, CLOSE, VOLUME };

Field field_of(std::string_view key) noexcept {
  switch (key.size()) {
    case 3:
      return key == "low" ? LOW : OTHER;
    case 4:
      if (key == "time") return TIME;
      if (key == "open") return OPEN;
      if (key == "high") return HIGH;
      return OTHER;
    case 5:
      return key == "close" ? CLOSE : OTHER;
    case 6:
      return key == "volume" ? VOLUME : OTHER;
    default:
      return OTHER;
  }
}

// The bit tests of checked_candle_columns: words whose sign bit is set where a
// bar may fail a check, ORed over the bars with no branch. For finite x and y,
// x - y has its sign set exactly where x < y (or for -0 - +0, a pass read as a
// failure); an all-ones exponent carries into the sign; times are held inside
// [-2^62, 2^62), where differences cannot overflow.
constexpr std::uint64_t SIGN_BIT = std::uint64_t{1} << 63;
constexpr std::uint64_t FAR_TIME_BIAS = std::uint64_t{1} << 62;
inline std::uint64_t double_bits(double v) noexcept { return std::bit_cast<std::uint64_t>(v); }
inline std::uint64_t non_finite_bits(double v) noexcept {
  return (double_bits(v) & 0x7ff0000000000000ULL) + 0x0010000000000000ULL;
}

bool read_plain(const Json& row, Candle& out) {
  if (!row.is_object()) return false;
  // The members themselves: items() would build a key text per member.
  const Json::object_t& members = row.get_ref<const Json::object_t&>();
  if (members.size() != CANDLE_KEYS) return false;
  unsigned seen = 0;
  double* const prices[] = {&out.open, &out.high, &out.low, &out.close, &out.volume};
  for (const auto& [key, value] : members) {
    const Field field = field_of(key);
    if (field == OTHER) return false;
    const unsigned bit = 1U << static_cast<unsigned>(field + 1);
    if ((seen & bit) != 0) return false;
    seen |= bit;
    if (field == TIME) {
      if (value.is_number_unsigned()) {
        const auto whole = value.get<std::uint64_t>();
        if (whole > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        out.time = static_cast<std::int64_t>(whole);
      } else if (value.is_number_integer()) {
        out.time = value.get<std::int64_t>();
      } else {
        return false;
      }
      continue;
    }
    const double* price = value.get_ptr<const double*>();
    if (price == nullptr) return false;
    *prices[field] = *price;
  }
  return true;
}

// Each row's members sit in a block of their own: ask for the blocks of the
// rows ahead, the map first and its members a few rows later.
inline void prefetch_rows(const Json::array_t& list, std::size_t i, std::size_t end) noexcept {
  if (i + MAP_PREFETCH_ROWS < end) {
    if (const auto* ahead = list[i + MAP_PREFETCH_ROWS].get_ptr<const Json::object_t*>()) __builtin_prefetch(ahead);
  }
  if (i + MEMBER_PREFETCH_ROWS < end) {
    if (const auto* ahead = list[i + MEMBER_PREFETCH_ROWS].get_ptr<const Json::object_t*>()) {
      const char* first = reinterpret_cast<const char*>(ahead->data());
      const std::size_t bytes = ahead->size() * sizeof(Json::object_t::value_type);
      for (std::size_t at = 0; at < bytes && at < MEMBER_PREFETCH_BYTES; at += CACHE_LINE_BYTES) {
        __builtin_prefetch(first + at);
      }
    }
  }
}

// Storage this thread's dropped columns gave back where it fits (a warm run
// takes the last run's pages, the times included): every entry is written,
// so no zero fill.
void take_column_storage(CandleColumns& columns, std::size_t n) {
  for (auto* column : {&columns.open, &columns.high, &columns.low, &columns.close, &columns.volume}) {
    *column = oxle::column_values_buffer(n);
  }
  columns.time = oxle::column_times_buffer(n);
}

// The columns of checked_candle_columns and its bit tests, filled slice by
// slice (each slice on one thread) and summed up once every slice has ended.
class ColumnChecks {
 public:
  ColumnChecks(CandleColumns& columns, std::size_t n) : columns_(columns) {
    take_column_storage(columns, n);
    n_ = n;
  }

  // The causal clock's step; a step that is not positive fails it.
  void set_step(std::int64_t first, std::int64_t second) noexcept {
    step_ = static_cast<std::uint64_t>(second) - static_cast<std::uint64_t>(first);
  }

  class Slice {
   public:
    Slice(ColumnChecks& checks, std::int64_t before) : checks_(checks), prev_(static_cast<std::uint64_t>(before)) {}
    ~Slice() {
      checks_.entry_bad_.fetch_or(entry_, std::memory_order_relaxed);
      checks_.causal_bad_.fetch_or(causal_, std::memory_order_relaxed);
      checks_.step_bad_.fetch_or(steps_, std::memory_order_relaxed);
    }
    Slice(const Slice&) = delete;
    Slice& operator=(const Slice&) = delete;

    void add(std::size_t i, const Candle& c) noexcept {
      CandleColumns& columns = checks_.columns_;
      const auto t = static_cast<std::uint64_t>(c.time);
      columns.time[i] = c.time;
      columns.open[i] = c.open;
      columns.high[i] = c.high;
      columns.low[i] = c.low;
      columns.close[i] = c.close;
      columns.volume[i] = c.volume;
      // Both checks: finite values, a volume not below zero, low not above
      // high, a time not far out.
      const std::uint64_t shared = non_finite_bits(c.open) | non_finite_bits(c.high) | non_finite_bits(c.low) |
                                   non_finite_bits(c.close) | non_finite_bits(c.volume) | double_bits(c.volume) |
                                   double_bits(c.high - c.low) | (t + FAR_TIME_BIAS);
      const std::uint64_t delta = t - prev_;
      entry_ |= shared | delta;  // a time before the one ahead of it
      // Open and close inside the range.
      causal_ |= shared | double_bits(c.high - c.open) | double_bits(c.high - c.close) |
                 double_bits(c.open - c.low) | double_bits(c.close - c.low);
      // Every step the first one (the first bar's own is none).
      steps_ |= i == 0 ? 0 : delta ^ checks_.step_;
      prev_ = t;
    }

   private:
    ColumnChecks& checks_;
    std::uint64_t prev_;
    std::uint64_t entry_ = 0;
    std::uint64_t causal_ = 0;
    std::uint64_t steps_ = 0;
  };

  // Only once every slice has ended.
  void finish(CheckedColumns& out) const noexcept {
    out.plain = (entry_bad_.load() & SIGN_BIT) == 0;
    out.causal = n_ >= 2 && (causal_bad_.load() & SIGN_BIT) == 0 && step_bad_.load() == 0 &&
                 (step_ & SIGN_BIT) == 0 && step_ != 0;
  }

 private:
  CandleColumns& columns_;
  std::size_t n_ = 0;
  std::uint64_t step_ = 0;
  std::atomic<std::uint64_t> entry_bad_{0};
  std::atomic<std::uint64_t> causal_bad_{0};
  std::atomic<std::uint64_t> step_bad_{0};
};

[[noreturn, gnu::cold, gnu::noinline]] void refuse_non_finite() {
  throw InvalidInputError("Out of range float values are not JSON compliant");
}

// Inline in the writers' loops, the refusal out of their way.
inline void check_digest_float(double value) {
  // The digest form has no text for these (the writer of rows refuses them too).
  if (!std::isfinite(value)) [[unlikely]] refuse_non_finite();
}

// The canonical text of the candle list: keys in code-point order, compact
// separators, floats by the number text rule. Sent to the hash in blocks.
class DigestWriter {
 public:
  void put(std::string_view text) {
    if (used_ + text.size() > BLOCK_BYTES) flush();
    if (text.size() > BLOCK_BYTES) {
      hash_.update(text);
      return;
    }
    std::memcpy(buffer_ + used_, text.data(), text.size());
    used_ += text.size();
  }
  void put_float(double value) {
    check_digest_float(value);
    if (used_ + FLOAT_TEXT_CAPACITY > BLOCK_BYTES) flush();
    used_ += format_float_to(value, buffer_ + used_);
  }
  void put_int(std::int64_t value) {
    if (used_ + INTEGER_TEXT_CAPACITY > BLOCK_BYTES) flush();
    used_ += format_integer_to(value, buffer_ + used_);
  }
  Sha256Digest finish() {
    flush();
    return hash_.finish();
  }

 private:
  static constexpr std::size_t BLOCK_BYTES = 16 * 1024;

  void flush() {
    hash_.update(std::string_view(buffer_, used_));
    used_ = 0;
  }

  Sha256 hash_;
  char buffer_[BLOCK_BYTES];
  std::size_t used_ = 0;
};

// The same text into a buffer of CANDLE_TEXT_CAPACITY bytes per candle written.
class TextBlock {
 public:
  explicit TextBlock(char* data) : data_(data) {}
  void put(std::string_view text) {
    std::memcpy(data_ + used_, text.data(), text.size());
    used_ += text.size();
  }
  void put_float(double value) {
    check_digest_float(value);
    used_ += format_float_to(value, data_ + used_);
  }
  void put_int(std::int64_t value) { used_ += format_integer_to(value, data_ + used_); }
  std::string_view text() const noexcept { return {data_, used_}; }

 private:
  char* data_;
  std::size_t used_ = 0;
};

// Writes the text of candles [begin, end) of the list into `out`, as the
// whole list's text holds them; returns false as soon as `stop` is seen set.
template <class Out>
bool write_range(std::span<const Candle> candles, std::size_t begin, std::size_t end, Out& out,
                 const std::atomic<bool>* stop) {
  for (std::size_t i = begin; i < end; ++i) {
    if (stop != nullptr && i % STOP_CHECK_CANDLES == 0 && stop->load(std::memory_order_relaxed)) return false;
    const Candle& c = candles[i];
    out.put(i == 0 ? "{\"close\":" : ",{\"close\":");
    out.put_float(c.close);
    out.put(",\"high\":");
    out.put_float(c.high);
    out.put(",\"low\":");
    out.put_float(c.low);
    out.put(",\"open\":");
    out.put_float(c.open);
    out.put(",\"time\":");
    out.put_int(c.time);
    out.put(",\"volume\":");
    out.put_float(c.volume);
    out.put("}");
  }
  return true;
}

std::string hex(const Sha256Digest& digest) { return to_hex(digest.data(), digest.size()); }

// Below this many candles fresh storage costs little.
constexpr std::size_t CANDLE_SHELF_MIN_ENTRIES = 4096;

// The typed candles this thread dropped last.
struct CandleShelf {
  std::vector<Candle> kept;
};

}  // namespace

std::vector<Candle> typed_candles_storage(std::size_t n) {
  std::vector<Candle> out;
  if (CandleShelf* shelf = n >= CANDLE_SHELF_MIN_ENTRIES ? thread_kept<CandleShelf>() : nullptr) {
    if (shelf->kept.capacity() >= n) out = std::move(shelf->kept);
    shelf->kept = std::vector<Candle>();
  }
  out.resize(n);
  return out;
}

void give_back_typed_candles(std::vector<Candle>&& candles) noexcept {
  const std::size_t capacity = candles.capacity();
  if (capacity < CANDLE_SHELF_MIN_ENTRIES || capacity > CANDLE_SHELF_MAX_BYTES / sizeof(Candle)) return;
  CandleShelf* shelf = thread_kept<CandleShelf>();
  if (shelf == nullptr) return;
  // Freeing the list it held may cost more than keeping the newer one gains.
  shelf->kept = std::move(candles);
}

namespace {

// The candles shared, still to be written; the last holder to drop them gives
// their storage back to its thread's shelf.
std::shared_ptr<std::vector<Candle>> shared_candle_storage(std::vector<Candle>&& candles) {
  auto owned = std::make_unique<std::vector<Candle>>(std::move(candles));
  std::shared_ptr<std::vector<Candle>> out(owned.get(), [](std::vector<Candle>* list) {
    const std::unique_ptr<std::vector<Candle>> dropped(list);
    give_back_typed_candles(std::move(*dropped));
  });
  owned.release();
  return out;
}

}  // namespace

std::shared_ptr<const std::vector<Candle>> shared_typed_candles(std::vector<Candle>&& candles) {
  return shared_candle_storage(std::move(candles));
}

std::optional<std::vector<Candle>> plain_candles(const Json& rows) {
  if (!rows.is_array()) return std::nullopt;
  const Json::array_t& list = rows.get_ref<const Json::array_t&>();
  std::vector<Candle> out = typed_candles_storage(list.size());
  std::atomic<bool> untyped{false};
  const auto each = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      prefetch_rows(list, i, end);
      if (i % STOP_CHECK_CANDLES == 0 && untyped.load(std::memory_order_relaxed)) return;
      if (!read_plain(list[i], out[i])) {
        untyped.store(true, std::memory_order_relaxed);
        return;
      }
    }
  };
  run_in_slices(list.size(), READ_SLICE_ROWS, each);
  if (untyped.load()) {
    give_back_typed_candles(std::move(out));
    return std::nullopt;
  }
  return out;
}

CandleColumns candle_columns_of(std::span<const Candle> candles) {
  CandleColumns out;
  const std::size_t n = candles.size();
  take_column_storage(out, n);
  if (n == 0) return out;
  const auto each = [&](std::size_t begin, std::size_t end) {
    std::int64_t* const time = out.time.data();
    double* const open = out.open.data();
    double* const high = out.high.data();
    double* const low = out.low.data();
    double* const close = out.close.data();
    double* const volume = out.volume.data();
    for (std::size_t i = begin; i < end; ++i) {
      const Candle& c = candles[i];
      time[i] = c.time;
      open[i] = c.open;
      high[i] = c.high;
      low[i] = c.low;
      close[i] = c.close;
      volume[i] = c.volume;
    }
  };
  run_in_slices(n, READ_SLICE_ROWS, each);
  return out;
}

CheckedColumns checked_candle_columns(std::span<const Candle> candles) {
  CheckedColumns out;
  const std::size_t n = candles.size();
  ColumnChecks checks(out.columns, n);
  if (n == 0) {
    out.plain = true;
    return out;
  }
  checks.set_step(candles[0].time, candles[n >= 2 ? 1 : 0].time);
  const auto each = [&](std::size_t begin, std::size_t end) {
    ColumnChecks::Slice slice(checks, candles[begin == 0 ? 0 : begin - 1].time);
    for (std::size_t i = begin; i < end; ++i) slice.add(i, candles[i]);
  };
  run_in_slices(n, READ_SLICE_ROWS, each);
  checks.finish(out);
  return out;
}

namespace {

// The reading of plain_checked_candles into `candles` (list.size() entries),
// the checks into `checked`; false where a row is not plain. `read(from, to)`
// is told of every stretch of candles written, once each and none crossing a
// multiple of DIGEST_BLOCK_CANDLES, as soon as it is written.
template <class Told>
bool read_checked(const Json::array_t& list, Candle* candles, CheckedColumns& checked, const Told& read) {
  const std::size_t n = list.size();
  // Every candle is read before any is used (but by a digest told of the
  // stretches read), and a row that is not plain ends the reading with
  // nothing: stale entries are never read.
  ColumnChecks checks(checked.columns, n);
  if (n == 0) {
    checked.plain = true;
    return true;
  }
  // The step from the first two rows, read here: the slices read their own.
  Candle first;
  Candle second;
  if (!read_plain(list[0], first) || !read_plain(list[n >= 2 ? 1 : 0], second)) return false;
  checks.set_step(first.time, second.time);
  std::atomic<bool> untyped{false};
  const auto each = [&](std::size_t begin, std::size_t end) {
    // The bar before the slice, read again (its own slice may not have reached it).
    Candle before;
    if (!read_plain(list[begin == 0 ? 0 : begin - 1], before)) {
      untyped.store(true, std::memory_order_relaxed);
      return;
    }
    ColumnChecks::Slice slice(checks, before.time);
    for (std::size_t from = begin; from < end;) {
      const std::size_t to = std::min(end, (from / DIGEST_BLOCK_CANDLES + 1) * DIGEST_BLOCK_CANDLES);
      if (untyped.load(std::memory_order_relaxed)) return;
      for (std::size_t i = from; i < to; ++i) {
        prefetch_rows(list, i, end);
        if (!read_plain(list[i], candles[i])) {
          untyped.store(true, std::memory_order_relaxed);
          return;
        }
        slice.add(i, candles[i]);
      }
      read(from, to);
      from = to;
    }
  };
  run_in_slices(n, READ_SLICE_ROWS, each);
  if (untyped.load()) return false;
  checks.finish(checked);
  return true;
}

}  // namespace

std::optional<PlainCheckedCandles> plain_checked_candles(const Json& rows) {
  if (!rows.is_array()) return std::nullopt;
  const Json::array_t& list = rows.get_ref<const Json::array_t&>();
  std::optional<PlainCheckedCandles> out(std::in_place);
  out->candles = typed_candles_storage(list.size());
  if (!read_checked(list, out->candles.data(), out->checked, [](std::size_t, std::size_t) {})) {
    give_back_typed_candles(std::move(out->candles));
    return std::nullopt;
  }
  return out;
}

std::optional<DigestedPlainCandles> plain_checked_candles_digested(const Json& rows) {
  if (!rows.is_array()) return std::nullopt;
  const Json::array_t& list = rows.get_ref<const Json::array_t&>();
  const std::shared_ptr<std::vector<Candle>> candles = shared_candle_storage(typed_candles_storage(list.size()));
  std::optional<DigestedPlainCandles> out(std::in_place);
  out->digest = std::make_unique<BackgroundCandleDigest>(candles, BackgroundCandleDigest::following);
  BackgroundCandleDigest& digest = *out->digest;
  // A row that is not plain drops the digest (stopping it) before the candles.
  if (!read_checked(list, candles->data(), out->checked,
                    [&](std::size_t from, std::size_t to) { digest.candles_read(from, to); })) {
    return std::nullopt;
  }
  out->candles = candles;
  return out;
}

std::string plain_candles_digest(std::span<const Candle> candles) {
  const auto out = std::make_unique<DigestWriter>();
  out->put("[");
  write_range(candles, 0, candles.size(), *out, nullptr);
  out->put("]");
  return hex(out->finish());
}

// Everything the digest threads touch. The writer, its hash and the text
// slots are made by the caller, so that the threads themselves allocate nothing
// (a run's loop may be counting allocations while they work).
struct BackgroundCandleDigest::Work {
  std::shared_ptr<const std::vector<Candle>> candles;
  DigestWriter writer;
  std::atomic<bool> stop{false};
  Sha256Digest digest{};
  std::exception_ptr error;
  bool done = false;  // written by the thread before it ends; read after the join

  // Side by side: formatter f writes the text of blocks f, f + F, ... into
  // slot block % slots.size() once the block that held it is hashed; the
  // digest thread hashes the blocks in order. No slots: it writes them itself.
  struct Slot {
    std::unique_ptr<char[]> text;  // DIGEST_BLOCK_CANDLES * CANDLE_TEXT_CAPACITY bytes
    std::size_t size = 0;
    std::size_t block = NO_BLOCK;  // the block whose text the slot holds
    std::exception_ptr error;      // its writing failed
  };
  static constexpr std::size_t NO_BLOCK = std::numeric_limits<std::size_t>::max();
  std::vector<Slot> slots;
  // Set before the first formatter starts: each steps through the blocks by
  // it, while formatters still grows.
  std::size_t formatter_count = 0;
  std::vector<std::thread> formatters;
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t hashed = 0;  // blocks hashed so far, under the mutex

  // Following a reader: the candles it has written of each block. Null where
  // every candle was there from the start, or where no thread follows.
  std::unique_ptr<std::atomic<std::size_t>[]> rows_read;

  std::size_t blocks() const noexcept { return (candles->size() + DIGEST_BLOCK_CANDLES - 1) / DIGEST_BLOCK_CANDLES; }
  // One past block b's last candle.
  std::size_t block_end(std::size_t b) const noexcept {
    return std::min(candles->size(), (b + 1) * DIGEST_BLOCK_CANDLES);
  }
  bool block_read(std::size_t b) const noexcept {
    return !rows_read ||
           rows_read[b].load(std::memory_order_acquire) == block_end(b) - b * DIGEST_BLOCK_CANDLES;
  }
  void read(std::size_t from, std::size_t to) noexcept {
    const std::size_t b = from / DIGEST_BLOCK_CANDLES;
    const std::size_t total = rows_read[b].fetch_add(to - from, std::memory_order_acq_rel) + (to - from);
    if (total != block_end(b) - b * DIGEST_BLOCK_CANDLES) return;
    // Through the mutex, so that a thread about to wait cannot miss it.
    { const std::lock_guard lock(mutex); }
    changed.notify_all();
  }

  void halt() noexcept {
    {
      const std::lock_guard lock(mutex);
      stop.store(true, std::memory_order_relaxed);
    }
    changed.notify_all();
  }

  void join_formatters() noexcept {
    for (std::thread& formatter : formatters) {
      if (formatter.joinable()) formatter.join();
    }
  }

  void format(std::size_t first) noexcept {
    const std::span<const Candle> list(*candles);
    for (std::size_t b = first; b < blocks(); b += formatter_count) {
      Slot& slot = slots[b % slots.size()];
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] {
          return stop.load(std::memory_order_relaxed) || (hashed + slots.size() > b && block_read(b));
        });
        if (stop.load(std::memory_order_relaxed)) return;
      }
      TextBlock out(slot.text.get());
      std::exception_ptr failure;
      try {
        write_range(list, b * DIGEST_BLOCK_CANDLES, block_end(b), out, nullptr);
      } catch (...) {
        failure = std::current_exception();
      }
      {
        const std::lock_guard lock(mutex);
        slot.size = out.text().size();
        slot.error = failure;
        slot.block = b;
      }
      changed.notify_all();
      if (failure) return;  // the digest ends at this block or an earlier one
    }
  }

  void hash_blocks() {
    writer.put("[");
    for (std::size_t b = 0; b < blocks(); ++b) {
      Slot& slot = slots[b % slots.size()];
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stop.load(std::memory_order_relaxed) || slot.block == b; });
        if (stop.load(std::memory_order_relaxed)) return;
      }
      if (slot.error) std::rethrow_exception(slot.error);
      writer.put(std::string_view(slot.text.get(), slot.size));
      {
        const std::lock_guard lock(mutex);
        ++hashed;
      }
      changed.notify_all();
    }
    writer.put("]");
    digest = writer.finish();
    done = true;
  }

  // plain_candles_digest's text on this thread alone, block by block, each
  // (when following a reader) once the reader has written it; false as soon
  // as the digest is stopped, the hash left unfinished.
  bool write_blocks() {
    const std::span<const Candle> list(*candles);
    writer.put("[");
    for (std::size_t b = 0; b < blocks(); ++b) {
      if (rows_read) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stop.load(std::memory_order_relaxed) || block_read(b); });
        if (stop.load(std::memory_order_relaxed)) return false;
      }
      if (!write_range(list, b * DIGEST_BLOCK_CANDLES, block_end(b), writer, &stop)) return false;
    }
    writer.put("]");
    return true;
  }

  void run() noexcept {
    try {
      if (!slots.empty()) {
        hash_blocks();
      } else if (write_blocks()) {
        digest = writer.finish();
        done = true;
      }
    } catch (...) {
      error = std::current_exception();
    }
    if (!slots.empty()) halt();  // a formatter waiting for a slot leaves
  }
};

BackgroundCandleDigest::BackgroundCandleDigest(std::shared_ptr<const std::vector<Candle>> candles)
    : BackgroundCandleDigest(std::move(candles), false) {}

BackgroundCandleDigest::BackgroundCandleDigest(std::shared_ptr<const std::vector<Candle>> candles, Following)
    : BackgroundCandleDigest(std::move(candles), true) {}

BackgroundCandleDigest::BackgroundCandleDigest(std::shared_ptr<const std::vector<Candle>> candles, bool follow)
    : work_(std::make_unique<Work>()) {
  work_->candles = std::move(candles);
  // Where the process's side threads stand down (a worker child, one of
  // several running evaluations, a machine without idle cores), the digest
  // starts no threads either: take() writes it on the caller.
  if (side_by_side_width() < 2) return;
  if (follow) {
    work_->rows_read = std::make_unique<std::atomic<std::size_t>[]>(work_->blocks());  // zeros
  }
  const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  const std::size_t formatters = std::min(DIGEST_FORMATTERS, cores - 1);
  if (work_->candles->size() >= SIDE_BY_SIDE_DIGEST_CANDLES && formatters > 0) {
    work_->slots.resize(formatters * DIGEST_SLOTS_PER_FORMATTER);
    for (Work::Slot& slot : work_->slots) {
      slot.text = std::make_unique_for_overwrite<char[]>(DIGEST_BLOCK_CANDLES * CANDLE_TEXT_CAPACITY);
    }
    work_->formatter_count = formatters;
    work_->formatters.reserve(formatters);
    try {
      for (std::size_t f = 0; f < formatters; ++f) {
        work_->formatters.emplace_back([work = work_.get(), f] { work->format(f); });
      }
    } catch (const std::system_error&) {
      // Too few threads to spare: one thread writes and hashes.
      work_->halt();
      work_->join_formatters();
      work_->formatters.clear();
      work_->formatter_count = 0;
      work_->slots.clear();
      work_->stop.store(false, std::memory_order_relaxed);
    }
  }
  try {
    thread_ = std::thread([work = work_.get()] { work->run(); });
  } catch (const std::system_error&) {
    // No thread to spare: take() digests on the caller's thread.
    work_->halt();
    work_->join_formatters();
  }
}

BackgroundCandleDigest::~BackgroundCandleDigest() {
  if (thread_.joinable()) {
    work_->halt();
    thread_.join();
  }
  work_->join_formatters();
}

void BackgroundCandleDigest::candles_read(std::size_t from, std::size_t to) noexcept {
  if (work_->rows_read && from < to) work_->read(from, to);
}

std::string BackgroundCandleDigest::take() {
  if (!thread_.joinable()) return plain_candles_digest(*work_->candles);
  thread_.join();
  work_->join_formatters();
  if (work_->error) std::rethrow_exception(work_->error);
  if (!work_->done) throw RuntimeFailure("The candle digest was stopped before it finished");
  return hex(work_->digest);
}

PreparedCandles::PreparedCandles(std::shared_ptr<const Json> rows) : rows_(std::move(rows)) {
  if (!rows_) throw RuntimeFailure("Prepared candles need their rows");
  if (std::optional<std::vector<Candle>> plain = plain_candles(*rows_)) {
    typed_ = shared_typed_candles(std::move(*plain));
  }
}

std::optional<std::string> PreparedCandles::known_digest() const {
  const std::lock_guard lock(digest_mutex_);
  return digest_;
}

CheckedColumns PreparedCandles::checked_columns() const {
  if (!typed_) throw RuntimeFailure("Prepared candles without a typed form have no columns");
  {
    const std::lock_guard lock(digest_mutex_);
    if (checked_) return *checked_;
  }
  // Made outside the lock; of two first calls at once, the later drops its own.
  CheckedColumns made = checked_candle_columns(*typed_);
  made.shared = std::make_shared<const oxle::CandleSeries>(oxle::shared_candle_series(std::move(made.columns)));
  made.columns = CandleColumns();
  const std::lock_guard lock(digest_mutex_);
  if (!checked_) checked_ = std::move(made);
  return *checked_;
}

void PreparedCandles::remember_digest(const std::string& digest) const {
  const std::lock_guard lock(digest_mutex_);
  if (!digest_) digest_ = digest;
}

}  // namespace vexlo::backtest::oxle_driver
