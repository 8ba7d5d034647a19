#pragma once
// The guest registry is one per process, so a case that runs after others
// in the same test program would find their registrations, pending tokens
// and generations: each case empties it first.

#include "vm/guest_registry.h"

#include <mutex>

namespace test_support {

  inline void empty_guest_registry() {
    auto &registry = vm::GuestRegistry::instance();
    std::lock_guard lock {registry.mutex};
    registry.registrations.clear();
    registry.pending_tokens.clear();
    registry.generations.clear();
  }

}  // namespace test_support
