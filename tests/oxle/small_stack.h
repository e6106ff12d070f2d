#pragma once
// Test helper: deep-structure tests run on a small stack, so any recursion
// that a walker should not do shows up as a crash.
#include <pthread.h>

#include <exception>
#include <functional>

#include <gtest/gtest.h>

namespace vexlo::oxle {

// Runs `f` on a thread with a 256 KiB stack; rethrows what it throws.
inline void run_on_small_stack(const std::function<void()>& f) {
  struct Job {
    const std::function<void()>* f;
    std::exception_ptr error;
  } job{&f, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
          (*j->f)();
        } catch (...) {
          j->error = std::current_exception();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(rc, 0);
  pthread_join(thread, nullptr);
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace vexlo::oxle
