#include "oxle/eval/program/output_records.h"

#include <algorithm>
#include <cmath>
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

namespace {

const EventsByIndex::List& no_events() noexcept {
  static const EventsByIndex::List none;
  return none;
}

bool before_bar(const EventsByIndex::Fired& f, std::size_t bar) noexcept { return f.first < bar; }

}  // namespace

EventsByIndex::EventsByIndex(const std::vector<List>& lists) : bars_(lists.size()) {
  for (std::size_t i = 0; i < lists.size(); ++i) {
    if (!lists[i].empty()) fired_.emplace_back(i, lists[i]);
  }
}

const EventsByIndex::List& EventsByIndex::operator[](std::size_t bar) const noexcept {
  const auto it = std::lower_bound(fired_.begin(), fired_.end(), bar, before_bar);
  return it != fired_.end() && it->first == bar ? it->second : no_events();
}

EventsByIndex::List& EventsByIndex::operator[](std::size_t bar) {
  if (bar >= bars_) {
    throw RuntimeFailure("event list of bar " + std::to_string(bar) + " past " + std::to_string(bars_) + " bars");
  }
  const auto it = std::lower_bound(fired_.begin(), fired_.end(), bar, before_bar);
  if (it != fired_.end() && it->first == bar) return it->second;
  return fired_.emplace(it, bar, List{})->second;
}

EventsByIndex::operator std::vector<List>() const {
  std::vector<List> dense(bars_);
  for (const Fired& f : fired_) dense[f.first] = f.second;
  return dense;
}

const EventsByIndex::List& EventsByIndex::at(std::size_t bar) const {
  if (bar >= bars_) {
    throw std::out_of_range("event list of bar " + std::to_string(bar) + " past " + std::to_string(bars_) + " bars");
  }
  return (*this)[bar];
}

void EventsByIndex::append(std::size_t bar, OxleOrderEvent event) {
  if (bar >= bars_ || (!fired_.empty() && fired_.back().first > bar)) {
    throw RuntimeFailure("event appended at bar " + std::to_string(bar) + " out of order");
  }
  if (fired_.empty() || fired_.back().first != bar) fired_.emplace_back(bar, List{});
  fired_.back().second.push_back(std::move(event));
}

bool operator==(const EventsByIndex& a, const EventsByIndex& b) {
  if (a.bars_ != b.bars_) return false;
  // Bars whose list is empty count as bars without one.
  const auto skip = [](auto it, auto end) {
    while (it != end && it->second.empty()) ++it;
    return it;
  };
  auto x = skip(a.fired_.begin(), a.fired_.end());
  auto y = skip(b.fired_.begin(), b.fired_.end());
  while (x != a.fired_.end() && y != b.fired_.end()) {
    if (x->first != y->first || !(x->second == y->second)) return false;
    x = skip(std::next(x), a.fired_.end());
    y = skip(std::next(y), b.fired_.end());
  }
  return x == a.fired_.end() && y == b.fired_.end();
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
