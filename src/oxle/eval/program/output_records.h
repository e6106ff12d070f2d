#pragma once
// What the evaluation of a program produces: one order instruction per firing
// order rule and bar (OxleOrderEvent), and the whole outcome of a run
// (OxleEvalResult). Both are immutable records of oxle/core/record.h: built by
// position or by field name, equal over all fields in declaration order, with
// field enumeration and copy with replacement (with_member / with_field).
//
// The records do not validate their contents: order values are checked by the
// language layer and by the backtest, which refuse unusable ones.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/function_ref.h"
#include "oxle/core/nodes.h"
#include "oxle/core/record.h"
#include "oxle/core/value.h"
#include "oxle/eval/core/column.h"

namespace vexlo::oxle {

// Record text of a column: its entries as a list.
inline std::string record_value_text(const Column& column) { return column.text(); }

// One order instruction an order rule issued at one bar. "Copied" fields come
// unchanged from the firing rule; "evaluated" ones are the rule's expression at
// the event's bar through _to_number (nothing without an expression or when the
// coercion gives nothing). The first fourteen fields are the required ones.
struct OxleOrderEvent {
  std::int64_t index = 0;                  // bar of the firing, 0-based
  std::int64_t rule_id = 0;                // the rule's position in the program's execute list
  std::string action{};                    // copied: "enter", "exit" or "protect"
  std::string side{};                      // copied: "long" or "short"
  std::optional<std::string> order_type{};  // copied: "market", "limit", "stop" or nothing
  std::optional<double> price_value{};     // evaluated price_expr
  ExprPtr cancel_when_expr{};              // copied unevaluated; re-evaluated while pending
  std::optional<std::int64_t> expire_after{};  // see expire_after_from()
  std::optional<std::string> tag_value{};
  std::optional<std::string> target_value{};
  std::optional<std::string> size_type{};  // copied
  std::optional<double> size_value{};
  std::optional<double> stoploss{};
  std::optional<double> takeprofit{};
  // Optional fields.
  std::optional<std::string> risk_type{};  // copied
  std::optional<double> risk_value{};
  std::optional<std::string> max_notional_type{};  // copied
  std::optional<double> max_notional_value{};
  std::optional<double> min_rr_value{};
  std::optional<double> min_stop_pct_value{};
  std::optional<double> max_stop_pct_value{};
  // Copied unevaluated so the position book can re-evaluate them on later bars.
  ExprPtr stoploss_expr{};
  ExprPtr takeprofit_expr{};

  static constexpr std::string_view record_name = "OxleOrderEvent";
  static constexpr auto record_fields() {
    using E = OxleOrderEvent;
    return std::make_tuple(
        field("index", &E::index), field("rule_id", &E::rule_id), field("action", &E::action),
        field("side", &E::side), field("order_type", &E::order_type), field("price_value", &E::price_value),
        field("cancel_when_expr", &E::cancel_when_expr), field("expire_after", &E::expire_after),
        field("tag_value", &E::tag_value), field("target_value", &E::target_value),
        field("size_type", &E::size_type), field("size_value", &E::size_value), field("stoploss", &E::stoploss),
        field("takeprofit", &E::takeprofit), field("risk_type", &E::risk_type),
        field("risk_value", &E::risk_value), field("max_notional_type", &E::max_notional_type),
        field("max_notional_value", &E::max_notional_value), field("min_rr_value", &E::min_rr_value),
        field("min_stop_pct_value", &E::min_stop_pct_value),
        field("max_stop_pct_value", &E::max_stop_pct_value), field("stoploss_expr", &E::stoploss_expr),
        field("takeprofit_expr", &E::takeprofit_expr));
  }
};

// `expire_after` of an event from the evaluated expression value: the number
// coercion, then truncation toward zero (3.9 -> 3, -2.5 -> -2); nothing for a
// missing or non-finite value. A finite value past the int64 range saturates
// (a practically endless or an immediate expiry) instead of being cast.
std::optional<std::int64_t> expire_after_from(const Value& evaluated) noexcept;
std::optional<std::int64_t> expire_after_from(std::optional<double> number) noexcept;

// One named per-bar column of a result: one element per bar, in bar order. The
// column is the run's own (shared with the series table of its context).
struct SeriesColumn {
  std::string name{};
  Column values{};  // missing where the series has no value

  static constexpr std::string_view record_name = "SeriesColumn";
  static constexpr auto record_fields() {
    return std::make_tuple(field("name", &SeriesColumn::name), field("values", &SeriesColumn::values));
  }
};

// A signal or alert: one boolean per bar, shared with the run's series table.
struct FlagColumn {
  std::string name{};
  Column values{};

  static constexpr std::string_view record_name = "FlagColumn";
  static constexpr auto record_fields() {
    return std::make_tuple(field("name", &FlagColumn::name), field("values", &FlagColumn::values));
  }
};

// The events of one bar, read in place: a view of consecutive events held by
// an EventsByIndex (or by a vector), valid while that holder is unchanged.
class EventList {
 public:
  using value_type = OxleOrderEvent;
  using const_iterator = const OxleOrderEvent*;
  using iterator = const_iterator;

  EventList() = default;
  EventList(const OxleOrderEvent* first, const OxleOrderEvent* last) noexcept : first_(first), last_(last) {}
  // NOLINTNEXTLINE(google-explicit-constructor): a vector reads as its list
  EventList(const std::vector<OxleOrderEvent>& events) noexcept
      : first_(events.data()), last_(events.data() + events.size()) {}

  const_iterator begin() const noexcept { return first_; }
  const_iterator end() const noexcept { return last_; }
  std::size_t size() const noexcept { return static_cast<std::size_t>(last_ - first_); }
  bool empty() const noexcept { return first_ == last_; }
  const OxleOrderEvent& operator[](std::size_t k) const noexcept { return first_[k]; }
  // Throws std::out_of_range past the end.
  const OxleOrderEvent& at(std::size_t k) const;
  const OxleOrderEvent& front() const noexcept { return *first_; }
  const OxleOrderEvent& back() const noexcept { return *(last_ - 1); }
  // A copy of the events.
  explicit operator std::vector<OxleOrderEvent>() const { return {first_, last_}; }

  friend bool operator==(const EventList& a, const EventList& b);

 private:
  const OxleOrderEvent* first_ = nullptr;
  const OxleOrderEvent* last_ = nullptr;
};

// As a list of events: "[OxleOrderEvent(...), ...]".
std::string record_value_text(const EventList& events);

// The events of an EventsByIndex, in one block: as a vector of events, but
// a long list is made and dropped side by side on a few threads (each event
// is over half a kilobyte, so making or dropping a few thousand is bound by
// the cache's bandwidth, which each core adds to).
class EventStore {
 public:
  EventStore() noexcept = default;
  EventStore(const EventStore& other);
  EventStore(EventStore&& other) noexcept;
  EventStore& operator=(const EventStore& other);
  EventStore& operator=(EventStore&& other) noexcept;
  ~EventStore();

  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  const OxleOrderEvent* data() const noexcept { return data_; }
  OxleOrderEvent& operator[](std::size_t k) noexcept { return data_[k]; }
  const OxleOrderEvent& operator[](std::size_t k) const noexcept { return data_[k]; }

  // Room for `n` events in all (the events held move there).
  void reserve(std::size_t n);
  // A default event at the end.
  OxleOrderEvent& emplace_back();
  void clear() noexcept;
  // Holds `n` fresh default events in place of what it held, event k then
  // written by write(k, event): side by side in parts where there are many.
  // Every event is made even when a write throws (the first part's
  // exception in order is rethrown). `apart`: the writes give the events of
  // each part handles of their own (no reference count shared with another
  // part's events), so they are dropped side by side too.
  void make(std::size_t n, FunctionRef<void(std::size_t, OxleOrderEvent&)> write, bool apart);
  // The parts make() cuts `n` events into: even stretches in order.
  static std::size_t parts_for(std::size_t n) noexcept;

  friend bool operator==(const EventStore& a, const EventStore& b);

 private:
  OxleOrderEvent* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  // Made side by side and not added to since: each part's events hold their
  // own handles (order_events), so they are dropped side by side too; other
  // events share their handles' counts, which parts would contend for.
  bool parted_ = false;
};

// The order events of a run by bar: one list per bar, empty where nothing
// fired, read as a dense list of lists (size, [bar], iteration over every bar)
// but stored flat: every event in bar order (the rules' order within a bar)
// with the end of each fired bar's events, so a run of n bars with few events
// costs nothing per bar and nothing per fired bar beyond its events. Equal
// when every bar's list is equal.
class EventsByIndex {
 public:
  using List = EventList;
  // A bar with events and the end of its events in events(); the bar's events
  // begin where the previous fired bar's end.
  using Fired = std::pair<std::size_t, std::size_t>;

  EventsByIndex() = default;
  // `bars` empty lists.
  explicit EventsByIndex(std::size_t bars) noexcept : bars_(bars) {}
  EventsByIndex(const EventsByIndex&) = default;
  EventsByIndex(EventsByIndex&&) noexcept = default;
  EventsByIndex& operator=(const EventsByIndex&) = default;
  EventsByIndex& operator=(EventsByIndex&&) noexcept = default;
  // Large event storage is kept for the next lists this thread lays out.
  ~EventsByIndex();
  // The dense form: one list per bar.
  // NOLINTNEXTLINE(google-explicit-constructor): reads as the list of lists
  EventsByIndex(const std::vector<std::vector<OxleOrderEvent>>& lists);

  std::size_t size() const noexcept { return bars_; }
  bool empty() const noexcept { return bars_ == 0; }
  // The events of `bar` (an empty list where nothing fired or past the end).
  List operator[](std::size_t bar) const noexcept;
  // Throws std::out_of_range past the end.
  List at(std::size_t bar) const;
  // Room for `events` events in all, on `bars` fired bars.
  void reserve(std::size_t events, std::size_t bars);
  // Holds one default event per entry of `bars` (ascending, with repeats),
  // in place of what it held, each to be written through slot(k).
  void lay_out(const std::vector<std::size_t>& bars);
  // As lay_out, event k then written by write(k, event), side by side on a
  // few threads where there are many (see EventStore::make, `apart`).
  void lay_out(const std::vector<std::size_t>& bars, FunctionRef<void(std::size_t, OxleOrderEvent&)> write,
               bool apart);
  // Event k of events(), for writing; the caller keeps its index at its bar.
  OxleOrderEvent& slot(std::size_t k) noexcept { return events_[k]; }
  // Appends a default event at `bar` (as append does) for the caller to write.
  OxleOrderEvent& append_fresh(std::size_t bar);
  // Appends an event at `bar`, which is not before the last bar appended to;
  // throws past the end or out of order.
  void append(std::size_t bar, OxleOrderEvent event);
  // The bars with events, ascending, each with the end of its events.
  const std::vector<Fired>& fired() const noexcept { return fired_; }
  // Every event, in bar order.
  EventList events() const noexcept { return EventList(events_.data(), events_.data() + events_.size()); }
  // The dense form, one list per bar.
  operator std::vector<std::vector<OxleOrderEvent>>() const;  // NOLINT(google-explicit-constructor)

  class const_iterator {
   public:
    using value_type = List;
    using reference = List;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::input_iterator_tag;
    const_iterator() = default;
    const_iterator(const EventsByIndex* owner, std::size_t bar) noexcept : owner_(owner), bar_(bar) {}
    reference operator*() const noexcept { return (*owner_)[bar_]; }
    const_iterator& operator++() noexcept {
      ++bar_;
      return *this;
    }
    const_iterator operator++(int) noexcept {
      const_iterator before = *this;
      ++bar_;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept { return a.bar_ == b.bar_; }

   private:
    const EventsByIndex* owner_ = nullptr;
    std::size_t bar_ = 0;
  };
  const_iterator begin() const noexcept { return {this, 0}; }
  const_iterator end() const noexcept { return {this, bars_}; }

  friend bool operator==(const EventsByIndex& a, const EventsByIndex& b);

 private:
  std::size_t bars_ = 0;
  EventStore events_;                   // bar order
  std::vector<Fired> fired_;            // ascending bars, none without events
};

// As the list of lists: "[[], [OxleOrderEvent(...)], ...]".
std::string record_value_text(const EventsByIndex& events);

// The whole outcome of evaluating a program over a candle series. The first nine
// fields are required; callers outside the program evaluator pass those nine and
// leave data_contexts and initial_keeps at nothing.
//
// Invariants the builders keep (not checked here): events_by_index has exactly
// one list per bar, empty where nothing fired; every event of list i has index i;
// the events of one bar are in ascending rule_id.
struct OxleEvalResult {
  std::string name{};     // the program's name
  std::string version{};  // the program's version
  std::string kind{};     // the program's kind
  ValueMap inputs{};      // input values of the run (defaults with overrides)
  std::vector<SeriesColumn> series{};  // every evaluated series by name, in evaluation order
  std::vector<FlagColumn> signals{};
  std::vector<FlagColumn> alerts{};
  EventsByIndex events_by_index{};
  std::vector<ValueMap> panels{};  // one map per panel, as the program evaluator renders it
  // Optional fields.
  std::optional<ValueMap> data_contexts{};  // the run's data contexts by name
  std::optional<ValueMap> initial_keeps{};  // keep values a later runtime pass starts from

  static constexpr std::string_view record_name = "OxleEvalResult";
  static constexpr auto record_fields() {
    using R = OxleEvalResult;
    return std::make_tuple(field("name", &R::name), field("version", &R::version), field("kind", &R::kind),
                           field("inputs", &R::inputs), field("series", &R::series),
                           field("signals", &R::signals), field("alerts", &R::alerts),
                           field("events_by_index", &R::events_by_index), field("panels", &R::panels),
                           field("data_contexts", &R::data_contexts),
                           field("initial_keeps", &R::initial_keeps));
  }
};

// One empty event list per bar: the events of a run in which nothing fired, and
// what builders outside the evaluator (incremental appends) start from.
EventsByIndex empty_events_by_index(std::size_t bars);

// The column of that name, or nullptr.
const SeriesColumn* find_series(const OxleEvalResult& result, std::string_view name) noexcept;
const FlagColumn* find_signal(const OxleEvalResult& result, std::string_view name) noexcept;
const FlagColumn* find_alert(const OxleEvalResult& result, std::string_view name) noexcept;

}  // namespace vexlo::oxle
