#pragma once
// Owning array with its length. The length may be cut below the allocation
// (an encoder writes into a fixed-size array and reports how much it used).

#include <cstddef>
#include <memory>
#include <span>

namespace util {

  template <class T>
  class buffer_t {
  public:
    buffer_t() = default;
    explicit buffer_t(std::size_t count): data_(count ? new T[count] {} : nullptr), size_(count), capacity_(count) {}

    buffer_t(buffer_t &&) noexcept = default;
    buffer_t &operator=(buffer_t &&) noexcept = default;

    T *data() { return data_.get(); }
    const T *data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }

    T *begin() { return data(); }
    T *end() { return data() + size_; }
    const T *begin() const { return data(); }
    const T *end() const { return data() + size_; }
    T &operator[](std::size_t i) { return data_[i]; }
    const T &operator[](std::size_t i) const { return data_[i]; }

    std::span<T> span() { return {data(), size_}; }
    std::span<const T> span() const { return {data(), size_}; }

    // Shortens (or restores) the visible length; never past the allocation.
    void truncate(std::size_t count) { size_ = count < capacity_ ? count : capacity_; }

  private:
    std::unique_ptr<T[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
  };

}  // namespace util
