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

}  // namespace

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

std::string record_value_text(const EventList& events) {
  std::string out = "[";
  for (std::size_t k = 0; k < events.size(); ++k) {
    if (k) out += ", ";
    out += record_value_text(events[k]);
  }
  out += ']';
  return out;
}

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

std::string record_value_text(const EventsByIndex& events) {
  std::string out = "[";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i) out += ", ";
    out += record_value_text(events[i]);
  }
  out += ']';
  return out;
}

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
