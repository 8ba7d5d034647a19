// Stand-in for the guest stream proxy: it opens no ports, so no session
// ever runs and stopping one has nothing to do.

#include "vm/guest_proxy.h"

namespace vm {

  GuestProxyRegistry &GuestProxyRegistry::instance() {
    static GuestProxyRegistry registry;
    return registry;
  }

  std::int32_t GuestProxyRegistry::ensure_running_session(std::int32_t, const GuestProxyTarget &) {
    return -1;
  }

  std::int32_t GuestProxyRegistry::running_session_for_vm(std::int32_t) {
    return -1;
  }

  void GuestProxyRegistry::stop_vm_sessions(std::int32_t) {}

}  // namespace vm
