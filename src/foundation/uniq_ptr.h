#pragma once
// Owning handle whose deleter names the library's release function:
//   util::uniq_ptr<AVFrame, util::Destroy<AVFrame *, void, &free_frame>>

#include <memory>

namespace util {

  template <class Pointer, class ReturnType, ReturnType (*release)(Pointer)>
  struct Destroy {
    using pointer = Pointer;
    void operator()(Pointer p) const { release(p); }
  };

  template <class T, class Deleter>
  using uniq_ptr = std::unique_ptr<T, Deleter>;

  // Shorthand for the common case of a release function taking T *.
  template <class T, auto release>
  using safe_ptr = std::unique_ptr<T, Destroy<T *, decltype(release(static_cast<T *>(nullptr))), release>>;

}  // namespace util
