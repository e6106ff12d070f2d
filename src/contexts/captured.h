#pragma once
// An awaitable's outcome as a value. Asio's `||` on awaitables waits for the
// first branch to succeed, so a branch that fails would leave it waiting for
// the other (a time-out, or a cancel that never comes); racing the captured
// outcome instead ends the race at the first branch to finish either way.
#include <boost/asio/awaitable.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace vexlo::contexts {

template <class T>
struct Captured {
  std::optional<T> value;
  std::exception_ptr failure;

  // The value, or the failure rethrown.
  T take() {
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
  }
};

template <class T>
boost::asio::awaitable<Captured<T>> captured(boost::asio::awaitable<T> body) {
  Captured<T> out;
  try {
    out.value.emplace(co_await std::move(body));
  } catch (...) {
    out.failure = std::current_exception();
  }
  co_return out;
}

}  // namespace vexlo::contexts
