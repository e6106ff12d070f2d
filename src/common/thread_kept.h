#pragma once

#include <type_traits>

namespace vexlo {

// A per-thread keeper of storage that dropped values hand back for the next
// user on the same thread. Once the thread's keeper is destroyed (its exit),
// `thread_kept` answers null, so values dropped later in that exit free their
// own storage instead of reaching a keeper that is gone.
template <class T>
class ThreadKept {
 public:
  static T* get() noexcept(std::is_nothrow_default_constructible_v<T>) {
    if (gone_) return nullptr;
    thread_local Holder holder;
    return &holder.value;
  }

 private:
  struct Holder {
    T value;
    ~Holder() { gone_ = true; }
  };
  static thread_local bool gone_;
};

template <class T>
thread_local bool ThreadKept<T>::gone_ = false;

template <class T>
T* thread_kept() noexcept(noexcept(ThreadKept<T>::get())) {
  return ThreadKept<T>::get();
}

}  // namespace vexlo
