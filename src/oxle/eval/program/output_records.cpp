#include "oxle/eval/program/output_records.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <stdexcept>
#include <string>

#include "common/errors.h"
#include "common/numbers.h"
#include "oxle/core/coercions.h"

namespace vexlo::oxle {

namespace {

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
constexpr std::size_t EVENT_SHELF_BYTES = std::size_t{32} << 20;

class EventShelf {
 public:
  EventShelf() { kept_.reserve(EVENT_SHELF_LISTS); }
  ~EventShelf();
  EventShelf(const EventShelf&) = delete;
  EventShelf& operator=(const EventShelf&) = delete;

  // Empty storage for `n` events or more (the smallest such), else nothing.
  std::vector<OxleOrderEvent> take(std::size_t n) noexcept {
    std::size_t best = kept_.size();
    for (std::size_t k = 0; k < kept_.size(); ++k) {
      if (kept_[k].capacity() >= n && (best == kept_.size() || kept_[k].capacity() < kept_[best].capacity())) best = k;
    }
    if (best == kept_.size()) return {};
    std::vector<OxleOrderEvent> out = std::move(kept_[best]);
    kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(best));
    bytes_ -= out.capacity() * sizeof(OxleOrderEvent);
    return out;
  }

  // Emptied and kept; the oldest storage is freed to make room.
  void give(std::vector<OxleOrderEvent>&& events) noexcept {
    const std::size_t bytes = events.capacity() * sizeof(OxleOrderEvent);
    if (events.capacity() < EVENT_SHELF_MIN_EVENTS || bytes > EVENT_SHELF_BYTES) return;
    events.clear();
    while (!kept_.empty() && (kept_.size() >= EVENT_SHELF_LISTS || bytes_ + bytes > EVENT_SHELF_BYTES)) {
      bytes_ -= kept_.front().capacity() * sizeof(OxleOrderEvent);
      kept_.erase(kept_.begin());
    }
    bytes_ += bytes;
    kept_.push_back(std::move(events));  // within the reserved capacity: no allocation
  }

 private:
  std::vector<std::vector<OxleOrderEvent>> kept_;
  std::size_t bytes_ = 0;
};

// Set once this thread's shelf is destroyed: lists dropped later during the
// thread's exit free their storage.
thread_local bool event_shelf_gone = false;

EventShelf::~EventShelf() { event_shelf_gone = true; }

EventShelf* event_shelf() noexcept {
  if (event_shelf_gone) return nullptr;
  thread_local EventShelf shelf;
  return &shelf;
}

// Kept storage for `n` events in place of `events`' own, where it has less.
void storage_for(std::vector<OxleOrderEvent>& events, std::size_t n) noexcept {
  if (events.capacity() >= n || !events.empty() || n < EVENT_SHELF_MIN_EVENTS) return;
  if (EventShelf* shelf = event_shelf()) {
    std::vector<OxleOrderEvent> kept = shelf->take(n);
    if (kept.capacity() >= n) events = std::move(kept);
  }
}

}  // namespace

EventsByIndex::~EventsByIndex() {
  if (events_.capacity() < EVENT_SHELF_MIN_EVENTS) return;
  if (EventShelf* shelf = event_shelf()) shelf->give(std::move(events_));
}

std::optional<std::int64_t> expire_after_from(std::optional<double> number) noexcept {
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

EventsByIndex::EventsByIndex(const std::vector<std::vector<OxleOrderEvent>>& lists) : bars_(lists.size()) {
  for (std::size_t i = 0; i < lists.size(); ++i) {
    for (const OxleOrderEvent& e : lists[i]) append(i, e);
  }
}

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
    dense[f.first].assign(events_.begin() + static_cast<std::ptrdiff_t>(first),
                          events_.begin() + static_cast<std::ptrdiff_t>(f.second));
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

void EventsByIndex::reserve(std::size_t events, std::size_t bars) {
  storage_for(events_, events);
  events_.reserve(events);
  fired_.reserve(bars);
}

void EventsByIndex::lay_out(const std::vector<std::size_t>& bars) {
  for (std::size_t k = 0; k < bars.size(); ++k) {
    if (bars[k] >= bars_ || (k > 0 && bars[k] < bars[k - 1])) {
      throw RuntimeFailure("event laid out at bar " + std::to_string(bars[k]) + " out of order");
    }
  }
  std::size_t distinct = 0;
  for (std::size_t k = 0; k < bars.size(); ++k) distinct += k == 0 || bars[k] != bars[k - 1] ? 1 : 0;
  events_.clear();
  fired_.clear();
  fired_.reserve(distinct);
  storage_for(events_, bars.size());
  events_.resize(bars.size());
  for (std::size_t k = 0; k < bars.size(); ++k) {
    if (fired_.empty() || fired_.back().first != bars[k]) {
      fired_.emplace_back(bars[k], k + 1);
    } else {
      fired_.back().second = k + 1;
    }
  }
}

void EventsByIndex::append(std::size_t bar, OxleOrderEvent event) { append_fresh(bar) = std::move(event); }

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
