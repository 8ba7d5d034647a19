#pragma once
// A value or an error code.
//   util::Either<socket_t> s = open();   if (!s) log(s.error());

#include <utility>
#include <variant>

namespace util {

  template <class T, class E = int>
  class Either {
  public:
    Either(T value): v_(std::in_place_index<0>, std::move(value)) {}
    static Either failure(E error) { return Either(std::in_place_index<1>, std::move(error)); }

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T &value() { return std::get<0>(v_); }
    const T &value() const { return std::get<0>(v_); }
    T *operator->() { return &value(); }
    T &operator*() { return value(); }
    const E &error() const { return std::get<1>(v_); }

  private:
    template <std::size_t I, class V>
    Either(std::in_place_index_t<I> index, V &&v): v_(index, std::forward<V>(v)) {}
    std::variant<T, E> v_;
  };

}  // namespace util
