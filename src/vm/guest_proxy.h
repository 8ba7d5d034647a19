#pragma once
// The guest stream proxy as the VM manager's guest side calls it: six host
// ports per VM relaying a client's traffic to the guest. Until the proxy
// itself is part of the build, guest_proxy_stand_ins.cpp answers that no
// session can start, so registration and discovery log their retry warnings.

#include <cstdint>
#include <string>

namespace vm {

  struct GuestProxyTarget {
    std::string guest_address;
    std::int32_t https_port = 0;
    std::int32_t http_port = 0;
    std::int32_t rtsp_port = 0;
    std::int32_t video_port = 0;
    std::int32_t audio_port = 0;
    std::int32_t control_port = 0;
    std::string token;
    std::string domain_uuid;
  };

  class GuestProxyRegistry {
  public:
    static GuestProxyRegistry &instance();

    // The VM's running session id, started when needed; -1 when none runs.
    std::int32_t ensure_running_session(std::int32_t vm_id, const GuestProxyTarget &target);
    std::int32_t running_session_for_vm(std::int32_t vm_id);
    void stop_vm_sessions(std::int32_t vm_id);
  };

}  // namespace vm
