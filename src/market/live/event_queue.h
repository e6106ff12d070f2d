#pragma once
// A bounded queue of JSON events on one event loop. Producers never wait: they
// look at `full` and decide what to drop; consumers may wait for the next event.
// Events are held shared, so one published view can sit in many watchers'
// queues without a copy each; a consumer that takes a plain value gets the
// event moved out when no other queue holds it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>

#include "common/json.h"

namespace vexlo::market::live {

class EventQueue {
 public:
  EventQueue(boost::asio::any_io_executor executor, std::size_t capacity);

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  bool full() const noexcept { return items_.size() >= capacity_; }
  void clear() noexcept { items_.clear(); }
  // Adds at the back; on a full queue the oldest event goes first, so the bound holds.
  void put(Json event);
  void put_shared(std::shared_ptr<Json> event);
  std::optional<Json> try_get();
  // The next event, waiting on the loop while the queue is empty (cancellable).
  boost::asio::awaitable<Json> get();
  boost::asio::awaitable<std::shared_ptr<const Json>> get_shared();

 private:
  boost::asio::awaitable<void> wait_ready();
  std::shared_ptr<Json> take();

  std::size_t capacity_;
  std::deque<std::shared_ptr<Json>> items_;
  boost::asio::steady_timer ready_;
};

}  // namespace vexlo::market::live
