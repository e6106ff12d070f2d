#include "backtest/oxle/slices.h"

#include <algorithm>
#include <array>
#include <exception>
#include <system_error>
#include <thread>

#include "common/side_threads.h"

namespace vexlo::backtest::oxle_driver {

void run_in_slices(std::size_t n, std::size_t min_slice, FunctionRef<void(std::size_t, std::size_t)> each) {
  const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  const std::size_t slices = std::min({MAX_SLICES, cores, min_slice == 0 ? MAX_SLICES : n / min_slice});
  // Where the process's side threads stand down (a worker child, one of
  // several running evaluations, a machine without idle cores), so do these.
  if (slices < 2 || side_by_side_width() < 2) {
    each(0, n);
    return;
  }
  std::array<std::size_t, MAX_SLICES + 1> bounds{};
  for (std::size_t k = 0; k <= slices; ++k) bounds[k] = n / slices * k + std::min(k, n % slices);
  std::array<std::exception_ptr, MAX_SLICES> errors{};
  std::array<std::thread, MAX_SLICES> threads{};
  const auto slice = [&](std::size_t k) noexcept {
    try {
      each(bounds[k], bounds[k + 1]);
    } catch (...) {
      errors[k] = std::current_exception();
    }
  };
  for (std::size_t k = 1; k < slices; ++k) {
    try {
      threads[k] = std::thread(slice, k);
    } catch (const std::system_error&) {
      slice(k);  // no thread to spare: this slice runs here
    }
  }
  slice(0);
  for (std::size_t k = 1; k < slices; ++k) {
    if (threads[k].joinable()) threads[k].join();
  }
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

}  // namespace vexlo::backtest::oxle_driver
