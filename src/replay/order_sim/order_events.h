#pragma once
// The supplied-execution order simulator: hedged legs, orders, fees, funding
// and a maintenance-margin liquidation in exact rationals, driven only by
// events the client supplies. It never fills an order by itself: observations
// make orders eligible, executions (with their own price) fill them.
//
//   OxleOrderEvents session(config);
//   Json receipt = session.push(submit, 0);
//   Json saved = session.checkpoint();
//   OxleOrderEvents again = OxleOrderEvents::restore(saved);
//
// Every refusal is an OxleError with its message alone, and leaves the session
// exactly as it was; the same sequence may then be tried with another event.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/rational.h"
#include "replay/order_sim/order_validators.h"
#include "replay/replay_session.h"

namespace vexlo::replay::order_sim {

class RunningListDigest;

// SHA-256 of the simulator's own sources, fixed when the library is built.
std::string_view engine_source_sha256() noexcept;

struct Order {
  std::string id;
  std::int64_t revision = 1;
  std::string action;  // "entry" or "exit"
  std::string side;    // "long" or "short"
  Rational quantity;
  Rational filled;
  Rational remaining;
  std::string order_type;
  std::optional<Rational> limit_price;
  std::optional<Rational> stop_price;
  std::optional<std::string> target_leg_id;
  std::string oca_mode = "none";
  std::optional<std::string> oca_group;
  std::optional<std::int64_t> expire_at;
  std::string status = "active";
  std::int64_t submitted_sequence = 0;
  std::optional<std::int64_t> trigger_sequence;
  bool eligible = false;
  std::optional<std::string> tag;
  std::string exit_reason = "exit";

  // Buys when a long entry or a short exit.
  bool buy() const noexcept { return (action == "entry") == (side == "long"); }
  DualRecord record() const;
};

struct Leg {
  std::string id;
  std::string side;
  Rational quantity;
  Rational basis;
  std::optional<std::string> tag;

  DualRecord record() const;
};

// The bounds a session enforces. Under the 16 MiB receipt bound a session
// holds about two hundred orders before its receipts run out, and its trace
// stays far below its own bound; tests lower these to reach them.
struct OrderSimBounds {
  std::size_t orders = MAX_ORDERS;
  std::size_t trace = MAX_TRACE;
};

class OxleOrderEvents final : public ReplaySession {
 public:
  explicit OxleOrderEvents(const Json& config, const OrderSimBounds& bounds = {});
  ~OxleOrderEvents() override;
  OxleOrderEvents(OxleOrderEvents&&) noexcept;
  OxleOrderEvents& operator=(OxleOrderEvents&&) noexcept;
  OxleOrderEvents(const OxleOrderEvents&) = delete;
  OxleOrderEvents& operator=(const OxleOrderEvents&) = delete;

  // Applies one event at `sequence` atomically and returns its receipt, or
  // answers an exact retry of an accepted sequence with that receipt.
  Json push(const Json& event, const Json& sequence, const ReplayControl& control = {});
  Json snapshot() const;
  Json checkpoint() const override;
  static OxleOrderEvents restore(const Json& checkpoint, const ReplayControl& control = {});
  // A copy of the latest receipt; null before the first event.
  Json last_receipt() const;

  std::int64_t sequence() const noexcept override { return book_.sequence; }
  std::int64_t time() const noexcept { return book_.time; }
  bool finished() const noexcept { return book_.finished; }
  const std::vector<Order>& orders() const noexcept { return book_.orders; }
  const Order* order(std::string_view id) const;
  const std::vector<Leg>& legs() const noexcept { return book_.legs; }
  const Leg* leg(std::string_view id) const;
  // Each entry {"values": display form, "exact": exact form}.
  const std::vector<Json>& trace() const noexcept { return trace_; }
  const std::vector<Json>& history() const noexcept { return history_; }
  const Rational& cash() const noexcept { return book_.cash; }
  const Rational& fees() const noexcept { return book_.fees; }
  const Rational& funding() const noexcept { return book_.funding; }
  const Rational& realized() const noexcept { return book_.realized; }
  const std::optional<Rational>& mark() const noexcept { return book_.mark; }
  const Rational& step() const noexcept { return step_; }
  const Rational& minimum() const noexcept { return minimum_; }
  const Rational& fee_rate() const noexcept { return fee_rate_; }
  const Rational& maintenance() const noexcept { return maintenance_; }
  const std::optional<Rational>& leverage() const noexcept { return leverage_; }
  std::int64_t max_events() const noexcept { return max_events_; }
  const Json& config() const noexcept { return config_; }
  const std::string& engine_sha() const noexcept { return engine_sha_; }
  std::size_t receipt_bytes() const noexcept { return receipt_bytes_; }

  // An order quantity on the grid, and at least the minimum with the flag.
  Rational _quantity(const Json& value, bool minimum) const;
  DualRecord _account() const;
  // Exit quantity reserved against a leg by active exit orders.
  Rational _reserved(std::string_view leg_id) const;

 private:
  // Everything a handler may change except the append-only parts; push keeps
  // a copy of it and puts the copy back when the event is refused.
  struct Book {
    std::vector<Order> orders;
    std::unordered_map<std::string, std::size_t> order_index;
    std::vector<Leg> legs;
    std::unordered_map<std::string, std::size_t> leg_index;
    Rational cash;
    Rational fees;
    Rational funding;
    Rational realized;
    std::optional<Rational> mark;
    std::int64_t sequence = -1;
    std::int64_t time = -1;
    std::int64_t observation_sequence = -1;
    bool finished = false;
  };
  // push; without `hand_out` the receipt is kept but not read back (restore).
  Json apply(const Json& event, const Json& sequence, const ReplayControl& control, bool hand_out);
  Order* find_order(std::string_view id);
  Leg* find_leg(std::string_view id);
  Rational unrealized() const;
  // Reservations of every leg, by leg position.
  std::vector<Rational> reservations() const;
  void _emit(std::string_view kind, const DualRecord& details);
  void _validate_reservations() const;
  void _validate_group(const Order& order) const;
  Order& _lookup(const Json& order_id, const Json& expected_revision);
  static bool _limit_ok(const Order& order, const Rational& price);
  void _expire_due();
  void _order(const Json& event);
  void _cancel(const Json& event);
  void _rejection(const Json& event);
  void _replace(const Json& event);
  void _clock(const Json& event);
  void _observation(const Json& event);
  void _execution(const Json& event);
  void _exit(Leg& leg, const Rational& quantity, const Rational& price, const std::string& reason,
             const std::string& execution_id, const Json& order_id);
  void _fund(const Json& event);
  void _margin();
  void _close_all(const std::string& reason, const std::string& event_id);
  void _finish(const Json& event);
  std::string trace_hash() const;
  Json build_snapshot() const;

  OrderSimBounds bounds_;
  Rational step_;
  Rational minimum_;
  Rational fee_rate_;
  Rational maintenance_;
  std::optional<Rational> leverage_;
  std::int64_t max_events_ = MAX_EVENTS;
  Json config_;
  std::string currency_;
  std::string engine_sha_;

  Book book_;
  std::vector<Json> history_;
  std::size_t history_bytes_ = 2;  // canonical bytes of the history list, "[" and "]" included
  std::vector<Json> trace_;
  std::unique_ptr<RunningListDigest> trace_digest_;  // running SHA-256 over the trace's canonical text
  std::vector<std::string> receipts_;           // canonical texts
  std::size_t receipt_bytes_ = 0;
  std::set<std::pair<std::string, std::string>> ids_;
  std::unordered_set<std::string> periods_;
  std::optional<std::string> new_period_;  // applied by the event under way
};

}  // namespace vexlo::replay::order_sim
