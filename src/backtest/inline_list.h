#pragma once
// A vector with room for its first `Inline` elements inside itself: a trade
// record of one entry leg and one exit leg (every signal-list trade, most book
// trades) holds its legs without a heap block. It behaves like std::vector for
// the operations the records' users need (size, iteration, indexing, front and
// back, push_back and emplace_back, assign, clear, reserve, contiguous data, so
// a std::span takes it) and compares equal to a vector of the same elements.
// Growing past the inline room moves every element to the heap, as a vector
// would; the list never moves back.
#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace vexlo::backtest {

template <class T, std::size_t Inline = 1>
class InlineList {
  static_assert(Inline > 0, "an inline list holds at least one element in place");

 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = T*;
  using const_iterator = const T*;

  InlineList() noexcept = default;
  InlineList(std::initializer_list<T> items) { assign(items.begin(), items.end()); }
  template <std::input_iterator It>
  InlineList(It first, It last) {
    assign(first, last);
  }
  InlineList(const InlineList& other) { assign(other.begin(), other.end()); }
  InlineList(InlineList&& other) noexcept(std::is_nothrow_move_constructible_v<T>) { take(std::move(other)); }
  ~InlineList() { release(); }

  InlineList& operator=(const InlineList& other) {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }
  InlineList& operator=(InlineList&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
    if (this != &other) {
      release();
      take(std::move(other));
    }
    return *this;
  }

  size_type size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  size_type capacity() const noexcept { return capacity_; }
  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  iterator begin() noexcept { return data_; }
  iterator end() noexcept { return data_ + size_; }
  const_iterator begin() const noexcept { return data_; }
  const_iterator end() const noexcept { return data_ + size_; }
  const_iterator cbegin() const noexcept { return data_; }
  const_iterator cend() const noexcept { return data_ + size_; }

  T& operator[](size_type i) noexcept { return data_[i]; }
  const T& operator[](size_type i) const noexcept { return data_[i]; }
  T& at(size_type i) {
    if (i >= size_) throw std::out_of_range("InlineList::at");
    return data_[i];
  }
  const T& at(size_type i) const {
    if (i >= size_) throw std::out_of_range("InlineList::at");
    return data_[i];
  }
  T& front() noexcept { return data_[0]; }
  const T& front() const noexcept { return data_[0]; }
  T& back() noexcept { return data_[size_ - 1]; }
  const T& back() const noexcept { return data_[size_ - 1]; }

  void reserve(size_type wanted) {
    if (wanted > capacity_) grow(wanted);
  }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity_) {
      // The new element may refer into the list: build it before moving the rest.
      T made(std::forward<Args>(args)...);
      grow(capacity_ * 2);
      ::new (static_cast<void*>(data_ + size_)) T(std::move(made));
    } else {
      ::new (static_cast<void*>(data_ + size_)) T(std::forward<Args>(args)...);
    }
    return data_[size_++];
  }
  void push_back(const T& item) { emplace_back(item); }
  void push_back(T&& item) { emplace_back(std::move(item)); }
  void pop_back() noexcept { std::destroy_at(data_ + --size_); }

  void clear() noexcept {
    std::destroy(data_, data_ + size_);
    size_ = 0;
  }

  template <std::input_iterator It>
  void assign(It first, It last) {
    clear();
    if constexpr (std::forward_iterator<It>) reserve(static_cast<size_type>(std::distance(first, last)));
    for (; first != last; ++first) emplace_back(*first);
  }

  friend bool operator==(const InlineList& a, const InlineList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  // Against a vector or any other contiguous list of the same elements.
  friend bool operator==(const InlineList& a, std::span<const T> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  T* inline_data() noexcept { return std::launder(reinterpret_cast<T*>(room_)); }
  bool on_heap() const noexcept { return capacity_ > Inline; }

  void grow(size_type wanted) {
    const size_type capacity = std::max(wanted, Inline * 2);
    T* fresh = std::allocator<T>().allocate(capacity);
    try {
      std::uninitialized_move(data_, data_ + size_, fresh);
    } catch (...) {
      std::allocator<T>().deallocate(fresh, capacity);
      throw;
    }
    std::destroy(data_, data_ + size_);
    if (on_heap()) std::allocator<T>().deallocate(data_, capacity_);
    data_ = fresh;
    capacity_ = capacity;
  }

  // Frees everything and leaves the list empty on its inline room.
  void release() noexcept {
    std::destroy(data_, data_ + size_);
    if (on_heap()) std::allocator<T>().deallocate(data_, capacity_);
    data_ = inline_data();
    size_ = 0;
    capacity_ = Inline;
  }

  // Into an empty list on its inline room: a heap block changes hands, inline
  // elements move one by one; `other` is left empty.
  void take(InlineList&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
    if (other.on_heap()) {
      data_ = other.data_;
      size_ = other.size_;
      capacity_ = other.capacity_;
      other.data_ = other.inline_data();
      other.size_ = 0;
      other.capacity_ = Inline;
      return;
    }
    std::uninitialized_move(other.data_, other.data_ + other.size_, data_);
    size_ = other.size_;
    other.clear();
  }

  alignas(T) unsigned char room_[sizeof(T) * Inline];
  T* data_ = inline_data();
  size_type size_ = 0;
  size_type capacity_ = Inline;
};

}  // namespace vexlo::backtest
