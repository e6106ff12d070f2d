#include "uplink/async_kit.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

namespace vexlo::uplink {

namespace asio = boost::asio;

namespace {

class SystemLinkClock final : public LinkClock {
 public:
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
  asio::awaitable<void> sleep(duration span) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, span);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

[[noreturn]] void throw_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

}  // namespace

std::shared_ptr<LinkClock> system_link_clock() { return std::make_shared<SystemLinkClock>(); }

double wall_seconds(const LinkClock& clock) {
  return std::chrono::duration<double>(clock.wall_now().time_since_epoch()).count();
}

AsyncEvent::AsyncEvent(asio::any_io_executor executor)
    : timer_(std::move(executor), asio::steady_timer::time_point::max()) {}

void AsyncEvent::set() {
  set_ = true;
  timer_.cancel();
}

asio::awaitable<void> AsyncEvent::wait() {
  if (set_) co_return;
  boost::system::error_code ec;
  // Every wake of the timer is a cancellation: by set(), or by the waiter's own
  // slot, which the flag tells apart.
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!set_) throw_aborted();
}

asio::awaitable<bool> AsyncEvent::wait_for(LinkClock::duration span, LinkClock& clock) {
  using namespace asio::experimental::awaitable_operators;
  if (set_) co_return true;
  // A cancellation ends both branches, and the pair then reports them as one
  // multiple_exceptions; the caller must see the cancellation itself.
  try {
    const auto first = co_await (wait() || clock.sleep(span));
    co_return first.index() == 0 || set_;
  } catch (const asio::multiple_exceptions& e) {
    std::rethrow_exception(e.first_exception());
  }
}

asio::awaitable<AsyncLockGuard> AsyncMutex::lock() {
  if (!locked_) {
    locked_ = true;
    co_return AsyncLockGuard(*this);
  }
  auto waiter = std::make_shared<Waiter>(executor_);
  waiters_.push_back(waiter);
  boost::system::error_code ec;
  co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Granted: unlock() handed the lock over directly and left it marked locked.
  if (waiter->granted) co_return AsyncLockGuard(*this);
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), waiter), waiters_.end());
  throw_aborted();
}

void AsyncMutex::unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  next->granted = true;
  next->timer.cancel();
}

LinkTask::LinkTask(asio::any_io_executor executor, std::string name, asio::awaitable<void> body)
    : name_(std::move(name)), state_(std::make_shared<State>(executor)) {
  asio::co_spawn(executor, std::move(body),
                 asio::bind_cancellation_slot(state_->signal.slot(), [state = state_](std::exception_ptr failure) {
                   state->done = true;
                   state->failure = std::move(failure);
                   state->finished.set();
                   auto callbacks = std::move(state->callbacks);
                   for (auto& callback : callbacks) callback();
                 }));
}

void LinkTask::cancel() {
  if (!state_->done) state_->signal.emit(asio::cancellation_type::terminal);
}

bool LinkTask::cancelled() const noexcept { return state_->done && is_cancellation(state_->failure); }

void LinkTask::on_done(std::function<void()> callback) {
  if (state_->done) {
    asio::post(state_->executor, std::move(callback));
    return;
  }
  state_->callbacks.push_back(std::move(callback));
}

bool is_cancellation(const std::exception_ptr& failure) noexcept {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

asio::awaitable<void> LinkTask::join() {
  auto state = state_;  // the task object may go while its joiner waits
  co_await state->finished.wait();
}

}  // namespace vexlo::uplink
