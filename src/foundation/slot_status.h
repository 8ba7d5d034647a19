#pragma once
// What a take from an event or queue answers. Pointer-like values answer
// themselves (null = nothing); everything else answers an optional.

#include <memory>
#include <optional>
#include <type_traits>

namespace safe {

  template <class T>
  struct is_pointer_like: std::is_pointer<T> {};
  template <class T, class D>
  struct is_pointer_like<std::unique_ptr<T, D>>: std::true_type {};
  template <class T>
  struct is_pointer_like<std::shared_ptr<T>>: std::true_type {};

  template <class T>
  inline constexpr bool is_pointer_like_v = is_pointer_like<T>::value;

  template <class T>
  using taken_t = std::conditional_t<is_pointer_like_v<T>, T, std::optional<T>>;

}  // namespace safe
