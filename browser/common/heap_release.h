#pragma once
// Gives freed heap memory back to the system once many objects have gone.
// The C library keeps what a thread's arena freed for that thread's next
// allocations and returns only the free end of each heap; after a crowd of
// connections went, the process would otherwise keep its peak for good.

#include <cstddef>
#include <cstdint>

namespace quillmere {

  class heap_release {
  public:
    // Releases once `worth` objects went since the last time.
    explicit heap_release(std::size_t worth): worth_(worth) {}
    // Once per pass of a loop: `freed` objects went in it; now in
    // nanoseconds on a monotonic clock.
    void pass(std::size_t freed, std::uint64_t now);

  private:
    std::size_t worth_;
    std::size_t freed_ = 0;
    std::uint64_t released_ = 0;
  };

}  // namespace quillmere
