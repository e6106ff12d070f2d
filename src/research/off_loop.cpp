/*
 * Runs a blocking call on a thread pool and brings its answer back to an event loop. launch posts
 * the call to the pool, then posts the answer to the loop, where the state is filled in and the
 * timer cancelled; wait_for sleeps on that timer until then.
 */
#include "research/off_loop.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vexlo::research {

namespace asio = boost::asio;

OffLoop::OffLoop(asio::any_io_executor loop) : wake(std::move(loop)) {
  wake.expires_at(asio::steady_timer::time_point::max());
}

std::shared_ptr<OffLoop> launch(asio::thread_pool& pool, const asio::any_io_executor& loop,
                                const std::shared_ptr<int>& busy, std::function<Json()> call) {
  auto state = std::make_shared<OffLoop>(loop);
  ++*busy;
  asio::post(pool, [state, busy, call = std::move(call)]() mutable {
    Json value;
    std::exception_ptr error;
    try {
      value = call();
    } catch (...) {
      error = std::current_exception();
    }
    call = nullptr;
    asio::post(state->wake.get_executor(), [state, busy, value = std::move(value), error]() mutable {
      state->value = std::move(value);
      state->error = error;
      state->done = true;
      --*busy;
      state->wake.cancel();
    });
  });
  return state;
}

asio::awaitable<bool> wait_for(OffLoop& state, const std::function<bool(bool cancelled)>* give_up) {
  bool cancelled = false;
  while (!state.done) {
    boost::system::error_code ec;
    // The timer has no real deadline, so the wait ends by cancellation: by the answer or of the
    // waiting task. An early wake finds done still false and sleeps again.
    state.wake.expires_at(asio::steady_timer::time_point::max());
    co_await state.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) cancelled = true;
    if (give_up != nullptr && (*give_up)(cancelled)) break;
  }
  co_return cancelled;
}

}  // namespace vexlo::research
