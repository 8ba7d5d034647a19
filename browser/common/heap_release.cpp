#include "common/heap_release.h"

#include <malloc.h>

namespace quillmere {

  namespace {
    // The walk takes the arenas' locks in turn: not more often than this.
    constexpr std::uint64_t release_interval = 1'000'000'000;
  }  // namespace

  void heap_release::pass(std::size_t freed, std::uint64_t now) {
    freed_ += freed;
    if (freed_ < worth_ || (released_ != 0 && now - released_ < release_interval)) {
      return;
    }
    ::malloc_trim(0);
    freed_ = 0;
    released_ = now;
  }

}  // namespace quillmere
