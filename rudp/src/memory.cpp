#include "rudp/rudp.h"

#include <cstdlib>

namespace {

  rudp_allocator current {std::malloc, std::free};

}  // namespace

void rudp_set_allocator(const rudp_allocator *allocator) {
  current = allocator != nullptr ? *allocator : rudp_allocator {std::malloc, std::free};
}

void *rudp_malloc(std::size_t size) {
  return current.allocate(size);
}

void rudp_free(void *memory) {
  if (memory != nullptr) {
    current.release(memory);
  }
}
