/*
 * Keeps order events in one contiguous array and an index that maps bars to ranges of it, so a run
 * with few firing bars needs no list per bar. The index holds pairs of a bar and the end of its
 * events, in ascending bar order, and a range starts where the previous pair ends. Events arrive
 * either one by one in bar order or through a layout that fixes all ranges first and then writes
 * the events in parts. Storage of dropped indexes goes to a small shelf per thread, from which
 * later reserves and layouts draw. The end of the code turns numbers into expiry counts and looks
 * up result columns by name.
 */
#include "oxle/eval/program/output_records.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "common/errors.h"
#include "common/numbers.h"
#include "common/side_threads.h"
#include "common/thread_kept.h"
#include "oxle/core/coercions.h"

namespace vexlo::oxle {

namespace {

// A linear search that returns the first column with the name, or null. The pointer refers into
// the vector, so it lasts only until the vector reallocates or is destroyed.
template <class Column>
const Column* find_column(const std::vector<Column>& columns, std::string_view name) noexcept {
  auto it = std::find_if(columns.begin(), columns.end(), [name](const Column& c) { return c.name == name; });
  return it == columns.end() ? nullptr : &*it;
}

// The event storage of dropped lists, per thread: a run's events fill a few
// megabytes, and fresh memory costs a page fault per page before it is
// written; the storage of the last runs' events is reused instead.
constexpr std::size_t EVENT_SHELF_LISTS = 4;
constexpr std::size_t EVENT_SHELF_MIN_EVENTS = 256;  // smaller storage costs little afresh
// Limits both a single storage and the sum of all kept ones: 32 << 20 is 33,554,432 bytes.
constexpr std::size_t EVENT_SHELF_BYTES = std::size_t{32} << 20;

// Holds emptied storage, oldest first. bytes_ must stay the sum of the kept capacities in bytes,
// so take and give adjust it with every removal and insertion.
class EventShelf {
 public:
  // Reserving here is what lets give, which is noexcept, push without allocating.
  EventShelf() { kept_.reserve(EVENT_SHELF_LISTS); }
  EventShelf(const EventShelf&) = delete;
  EventShelf& operator=(const EventShelf&) = delete;

  // Empty storage for `n` events or more (the smallest such), else nothing.
  EventStore take(std::size_t n) noexcept {
    std::size_t best = kept_.size();
    for (std::size_t k = 0; k < kept_.size(); ++k) {
      // Best fit: with capacities 300, 1000 and 600 kept, a request for 500 takes 600 and leaves
      // 1000 for a larger one. best equal to the size means none found yet.
      if (kept_[k].capacity() >= n && (best == kept_.size() || kept_[k].capacity() < kept_[best].capacity())) best = k;
    }
    if (best == kept_.size()) return {};
    EventStore out = std::move(kept_[best]);
    kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(best));
    bytes_ -= out.capacity() * sizeof(OxleOrderEvent);
    return out;
  }

  // Emptied and kept; the oldest storage is freed to make room.
  void give(EventStore&& events) noexcept {
    const std::size_t bytes = events.capacity() * sizeof(OxleOrderEvent);
    // Returning before the move leaves the storage with the caller, whose destructor then frees
    // it.
    if (events.capacity() < EVENT_SHELF_MIN_EVENTS || bytes > EVENT_SHELF_BYTES) return;
    events.clear();
    // Ends at the latest with an empty shelf, since the storage by itself was checked to fit. With
    // 20 MiB kept in one piece and 16 MiB coming in, the sum passes 32 MiB and the old piece goes.
    while (!kept_.empty() && (kept_.size() >= EVENT_SHELF_LISTS || bytes_ + bytes > EVENT_SHELF_BYTES)) {
      bytes_ -= kept_.front().capacity() * sizeof(OxleOrderEvent);
      kept_.erase(kept_.begin());
    }
    bytes_ += bytes;
    kept_.push_back(std::move(events));  // within the reserved capacity: no allocation
  }

 private:
  std::vector<EventStore> kept_;
  std::size_t bytes_ = 0;
};

// Kept storage for `n` events in place of `events`' own, where it has less.
void storage_for(EventStore& events, std::size_t n) noexcept {
  // A store that holds events is left alone, because replacing its storage would drop them.
  if (events.capacity() >= n || !events.empty() || n < EVENT_SHELF_MIN_EVENTS) return;
  if (EventShelf* shelf = thread_kept<EventShelf>()) {
    EventStore kept = shelf->take(n);
    if (kept.capacity() >= n) events = std::move(kept);
  }
}

// Events per part of a side-by-side make or drop, at least: fewer are not
// worth a thread's wake.
constexpr std::size_t EVENTS_PER_PART = 512;

// Returns raw memory: no event exists in it until one is constructed in place.
OxleOrderEvent* allocate_events(std::size_t n) { return std::allocator<OxleOrderEvent>().allocate(n); }

// capacity must be the count the memory was allocated with, as the allocator requires.
void free_events(OxleOrderEvent* data, std::size_t capacity) noexcept {
  if (data != nullptr) std::allocator<OxleOrderEvent>().deallocate(data, capacity);
}

}  // namespace

// Allocates exactly the size, not the other's capacity. A constructor that throws gets no
// destructor call, so the memory is freed here when copying an event fails.
EventStore::EventStore(const EventStore& other) {
  if (other.size_ == 0) return;
  data_ = allocate_events(other.size_);
  try {
    std::uninitialized_copy(other.data_, other.data_ + other.size_, data_);
  } catch (...) {
    free_events(data_, other.size_);
    data_ = nullptr;
    throw;
  }
  size_ = capacity_ = other.size_;
}

EventStore::EventStore(EventStore&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      parted_(std::exchange(other.parted_, false)) {}

EventStore& EventStore::operator=(const EventStore& other) {
  // The copy is complete before this store is touched, so a failed copy leaves the old events in
  // place.
  if (this != &other) *this = EventStore(other);
  return *this;
}

EventStore& EventStore::operator=(EventStore&& other) noexcept {
  if (this != &other) {
    // clear destroys the events but keeps the memory, so the memory needs its own free before the
    // pointer is overwritten.
    clear();
    free_events(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    parted_ = std::exchange(other.parted_, false);
  }
  return *this;
}

EventStore::~EventStore() {
  clear();
  free_events(data_, capacity_);
}

void EventStore::reserve(std::size_t n) {
  if (n <= capacity_) return;
  OxleOrderEvent* grown = allocate_events(n);
  // Moving an event throws nothing.
  std::uninitialized_move(data_, data_ + size_, grown);
  std::destroy(data_, data_ + size_);
  free_events(data_, capacity_);
  data_ = grown;
  capacity_ = n;
}

OxleOrderEvent& EventStore::emplace_back() {
  // Capacity goes 0, 8, 16, 32 and so on. Growth moves the events, which invalidates references
  // handed out earlier.
  if (size_ == capacity_) reserve(std::max<std::size_t>(8, capacity_ * 2));
  OxleOrderEvent* e = ::new (static_cast<void*>(data_ + size_)) OxleOrderEvent();
  ++size_;
  // An appended event was not part of the divided make, so the next clear destroys everything in
  // one piece.
  parted_ = false;
  return *e;
}

// Destroys the events and keeps the capacity. When the last make was marked apart, the range is
// divided again from the same count by the same functions as in make.
void EventStore::clear() noexcept {
  const std::size_t n = std::exchange(size_, 0);
  const std::size_t parts = std::exchange(parted_, false) ? EventStore::parts_for(n) : 1;
  if (parts == 1) {
    std::destroy(data_, data_ + n);
    return;
  }
  auto drop = [&](std::size_t k) noexcept {
    const auto [first, end] = side_by_side_range(n, parts, k);
    std::destroy(data_ + first, data_ + end);
  };
  try {
    run_side_by_side(parts, drop);
  } catch (...) {
    // Dropping an event throws nothing: every part has run.
  }
}

// Replaces the contents with n events, each constructed and then passed to write with its index.
// Parts may run at the same time, so write must cope with calls for different indexes together.
// apart does not affect the making, only whether a later clear divides its work too.
void EventStore::make(std::size_t n, FunctionRef<void(std::size_t, OxleOrderEvent&)> write, bool apart) {
  clear();
  reserve(n);
  const std::size_t parts = EventStore::parts_for(n);
  // The size is set however the writes end: a part whose write throws
  // makes the rest of its events before it passes the exception on.
  struct Made {
    std::size_t& size;
    std::size_t n;
    ~Made() { size = n; }
  } made{size_, n};
  auto part = [&](std::size_t k) {
    const auto [first, end] = side_by_side_range(n, parts, k);
    // Each event written as it is made, while its lines are in the cache.
    std::size_t i = first;
    try {
      for (; i < end; ++i) write(i, *::new (static_cast<void*>(data_ + i)) OxleOrderEvent());
    } catch (...) {
      // Event i was already constructed when its write threw, so filling resumes at i + 1. Without
      // this, the destructor would later destroy events that were never constructed.
      for (++i; i < end; ++i) ::new (static_cast<void*>(data_ + i)) OxleOrderEvent();
      throw;
    }
  };
  parted_ = apart && parts > 1;
  run_side_by_side(parts, part);
}

std::size_t EventStore::parts_for(std::size_t n) noexcept { return side_by_side_parts(n, EVENTS_PER_PART); }

// Compares lengths and events; capacity and parted_ play no role.
bool operator==(const EventStore& a, const EventStore& b) {
  return std::equal(a.data_, a.data_ + a.size_, b.data_, b.data_ + b.size_);
}

// Hands the storage to the shelf of the thread that runs this destructor. Whatever is not taken
// over is freed with the member.
EventsByIndex::~EventsByIndex() {
  if (events_.capacity() < EVENT_SHELF_MIN_EVENTS) return;
  if (EventShelf* shelf = thread_kept<EventShelf>()) shelf->give(std::move(events_));
}

std::optional<std::int64_t> expire_after_from(std::optional<double> number) noexcept {
  // Missing, NaN and infinite numbers give no expiry, so an infinity is not clamped to a limit. A
  // finite 3.9 gives 3.
  if (!number || !std::isfinite(*number)) return std::nullopt;
  // Range-checked: truncation toward zero, clamped to the int64 range.
  return saturating_int64(*number);
}

std::optional<std::int64_t> expire_after_from(const Value& evaluated) noexcept {
  return expire_after_from(_to_number(evaluated));
}

EventsByIndex empty_events_by_index(std::size_t bars) { return EventsByIndex(bars); }

const OxleOrderEvent& EventList::at(std::size_t k) const {
  if (k >= size()) {
    throw std::out_of_range("event " + std::to_string(k) + " past " + std::to_string(size()) + " events");
  }
  return first_[k];
}

bool operator==(const EventList& a, const EventList& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

std::string record_value_text(const EventList& events) { return record_list_text(events); }

namespace {

bool before_bar(const EventsByIndex::Fired& f, std::size_t bar) noexcept { return f.first < bar; }

}  // namespace

// Empty lists add no index entry, but still count in bars_.
EventsByIndex::EventsByIndex(const std::vector<std::vector<OxleOrderEvent>>& lists) : bars_(lists.size()) {
  for (std::size_t i = 0; i < lists.size(); ++i) {
    for (const OxleOrderEvent& e : lists[i]) append(i, e);
  }
}

// With pairs (2, 3) and (5, 4), bar 2 gets events 0 to 2 and bar 5 gets event 3. Bar 4 lands on
// the pair of bar 5, does not match and gets an empty list.
EventsByIndex::List EventsByIndex::operator[](std::size_t bar) const noexcept {
  const auto it = std::lower_bound(fired_.begin(), fired_.end(), bar, before_bar);
  if (it == fired_.end() || it->first != bar) return {};
  const std::size_t first = it == fired_.begin() ? 0 : std::prev(it)->second;
  return {events_.data() + first, events_.data() + it->second};
}

EventsByIndex::operator std::vector<std::vector<OxleOrderEvent>>() const {
  std::vector<std::vector<OxleOrderEvent>> dense(bars_);
  std::size_t first = 0;
  for (const Fired& f : fired_) {
    dense[f.first].assign(events_.data() + first, events_.data() + f.second);
    first = f.second;
  }
  return dense;
}

EventsByIndex::List EventsByIndex::at(std::size_t bar) const {
  if (bar >= bars_) {
    throw std::out_of_range("event list of bar " + std::to_string(bar) + " past " + std::to_string(bars_) + " bars");
  }
  return (*this)[bar];
}

// bars is the number of bars expected to have events, not the length of the run.
void EventsByIndex::reserve(std::size_t events, std::size_t bars) {
  storage_for(events_, events);
  events_.reserve(events);
  fired_.reserve(bars);
}

void EventsByIndex::lay_out(const std::vector<std::size_t>& bars) {
  auto fresh = [](std::size_t, OxleOrderEvent&) {};
  lay_out(bars, fresh, false);
}

void EventsByIndex::lay_out(const std::vector<std::size_t>& bars,
                            FunctionRef<void(std::size_t, OxleOrderEvent&)> write, bool apart) {
  // Bars may repeat but not descend. Checking before anything is cleared keeps the old contents
  // when the order is refused.
  for (std::size_t k = 0; k < bars.size(); ++k) {
    if (bars[k] >= bars_ || (k > 0 && bars[k] < bars[k - 1])) {
      throw RuntimeFailure("event laid out at bar " + std::to_string(bars[k]) + " out of order");
    }
  }
  std::size_t distinct = 0;
  for (std::size_t k = 0; k < bars.size(); ++k) distinct += k == 0 || bars[k] != bars[k - 1] ? 1 : 0;
  events_.clear();
  fired_.clear();
  storage_for(events_, bars.size());
  events_.reserve(bars.size());
  fired_.reserve(distinct);
  for (std::size_t k = 0; k < bars.size(); ++k) {
    if (fired_.empty() || fired_.back().first != bars[k]) {
      // The end is exclusive: bars 2, 2, 5 give the pairs (2, 2) and (5, 3).
      fired_.emplace_back(bars[k], k + 1);
    } else {
      fired_.back().second = k + 1;
    }
  }
  // The store gets its full size even if a write throws, so it still agrees with the ends recorded
  // above.
  events_.make(bars.size(), write, apart);
}

// Taking the event by value keeps it intact when it comes from this same list and the append moves
// the storage.
void EventsByIndex::append(std::size_t bar, OxleOrderEvent event) { append_fresh(bar) = std::move(event); }

// Accepts the last bar again or a later one, which keeps the index sorted for the binary search.
// The reference holds only until the storage next grows.
OxleOrderEvent& EventsByIndex::append_fresh(std::size_t bar) {
  if (bar >= bars_ || (!fired_.empty() && fired_.back().first > bar)) {
    throw RuntimeFailure("event appended at bar " + std::to_string(bar) + " out of order");
  }
  OxleOrderEvent& event = events_.emplace_back();
  if (fired_.empty() || fired_.back().first != bar) {
    fired_.emplace_back(bar, events_.size());
  } else {
    fired_.back().second = events_.size();
  }
  return event;
}

bool operator==(const EventsByIndex& a, const EventsByIndex& b) {
  // No bar is held without events, so equal lists are equal storage.
  return a.bars_ == b.bars_ && a.fired_ == b.fired_ && a.events_ == b.events_;
}

std::string record_value_text(const EventsByIndex& events) { return record_list_text(events); }

const SeriesColumn* find_series(const OxleEvalResult& result, std::string_view name) noexcept {
  return find_column(result.series, name);
}
const FlagColumn* find_signal(const OxleEvalResult& result, std::string_view name) noexcept {
  return find_column(result.signals, name);
}
const FlagColumn* find_alert(const OxleEvalResult& result, std::string_view name) noexcept {
  return find_column(result.alerts, name);
}

}  // namespace vexlo::oxle
