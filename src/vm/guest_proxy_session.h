#pragma once
// One guest proxy session: its six listening sockets and the relay thread
// that serves them. Shared by the registry and the relay loop only.

#include "vm/guest_proxy.h"

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace vm::proxy_detail {

  constexpr int socket_count = 6;

  struct Session {
    std::int32_t id = 0;
    std::int32_t vm_id = 0;
    std::int32_t base_port = 0;
    GuestProxyTarget target;
    std::atomic<bool> running {false};
    // Every start installs a fresh flag; holders of the old one see it raised.
    std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
    // The IPv4 address (network order) of the client whose launch the
    // session serves; 0 until a launch names one. Only that address reaches
    // the guest's RTSP and media ports, whoever else connects.
    std::atomic<std::uint32_t> client_address {0};
    std::array<int, socket_count> sockets {-1, -1, -1, -1, -1, -1};
    std::thread thread;

    ~Session();
  };

  // The guest port that host port base + index relays to.
  std::int32_t guest_port_of(const GuestProxyTarget &target, int index);
  bool start(Session &session);
  void stop(Session &session);

  // The relay loop of the session's thread; throws on a poll or listener
  // failure and returns once the stop flag is raised.
  void relay_session(Session &session, const std::atomic<bool> &stop_flag);

  // Port numbers the guest announces in an RTSP reply, rewritten to the
  // host ports that relay them.
  std::string rewrite_rtsp_ports(std::string text, const GuestProxyTarget &target, std::int32_t base_port);

}  // namespace vm::proxy_detail
