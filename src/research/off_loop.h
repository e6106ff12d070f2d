#pragma once
// One blocking call on a worker thread, answered on the event loop that
// launched it: the alert monitor's and the paper sessions' storage and
// calculation steps. The call runs to its end whatever happens to the task
// that waits for it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <exception>
#include <functional>
#include <memory>

#include "common/json.h"

namespace boost::asio {
class thread_pool;
}

namespace vexlo::research {

struct OffLoop {
  explicit OffLoop(boost::asio::any_io_executor loop);
  bool done = false;
  Json value;
  std::exception_ptr error;
  boost::asio::steady_timer wake;
};

// Posts `call` to `pool`; `busy` counts the calls not yet answered on the loop.
std::shared_ptr<OffLoop> launch(boost::asio::thread_pool& pool, const boost::asio::any_io_executor& loop,
                                const std::shared_ptr<int>& busy, std::function<Json()> call);

// Waits for the call on the loop; a cancellation of the waiting task is noted,
// not obeyed, unless `give_up` (told whether one came) says to stop waiting.
// Returns whether a cancellation came.
boost::asio::awaitable<bool> wait_for(OffLoop& state, const std::function<bool(bool cancelled)>* give_up = nullptr);

}  // namespace vexlo::research
