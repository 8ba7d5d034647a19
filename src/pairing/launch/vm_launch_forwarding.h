#pragma once
// "/launch" and "/resume" of a VM application, forwarded to the guest's own
// streaming host through the VM's proxy session: the guest always starts its
// Desktop application with clear RTSP, its session URL is pointed at the
// proxy, and a clipboard route passes the client's envelopes on to it.

#include "pairing/launch/launch_protocol.h"

#include <boost/asio/ip/address.hpp>
#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace pairhttp::vm_launch {

  // What the forwarding asks of VM hosting; the host points these at its VM
  // manager, guest registry, guest proxy and clipboard service.
  struct guest_side {
    // Registered, reachable and with a live lease.
    std::function<bool(int vm_id)> guest_ready;
    std::function<bool()> gpu_on_vm_side;
    // Proxy session id, below 0 for none.
    std::function<int(int vm_id)> prepare_proxy;
    // One request to the session's guest: HTTP status (below 1 for a
    // transport failure) and body. A non-null flag must be the session's.
    std::function<std::pair<int, std::string>(int session, const std::string &method, const std::string &target,
                                              const std::string &body, const std::string &headers,
                                              const std::shared_ptr<std::atomic<bool>> &expected_stop_flag)>
      request;
    // Starts the session's relay for the launching client at `client`, the
    // only address whose stream it will carry; false when it cannot.
    std::function<bool(int session, const boost::asio::ip::address &client)> start_proxy;
    std::function<std::string(int session, const std::string &url)> rewrite_url;
    std::function<std::weak_ptr<std::atomic<bool>>(int session)> stop_flag;
    // False when the clipboard service is not running or refuses the route.
    std::function<bool(const std::string &id, int owner, std::function<bool()> alive,
                       std::function<std::pair<int, std::string>(const std::string &)> forward)>
      add_clipboard_route;
    std::function<void(std::chrono::milliseconds)> pause;
  };

  inline constexpr int default_desktop_id = 958645192;

  // Writes the reply into `tree`; every failure carries gamesession 0.
  void forward_launch(const guest_side &guest, int vm_id, const launch_request_t &request, boost::property_tree::ptree &tree);

  // The guest's Desktop application id from its "/applist" body.
  int desktop_id_from_app_list(const std::string &body);
  // The first "appid=" value becomes the Desktop id, the first "corever="
  // value "0"; absent arguments stay absent.
  std::string rewrite_launch_target(std::string target, int desktop_id);
  // The guest's "root" subtree, or nothing (logged).
  std::optional<boost::property_tree::ptree> parse_guest_launch_reply(const std::string &body);
  // 16 bytes for exactly 32 lowercase hexadecimal digits, else empty.
  std::string clipboard_session_id_from_hex(const std::string &text);
  // A client's clipboard envelope for a proxied session, passed to its guest.
  std::pair<int, std::string> guest_clipboard_relay(const guest_side &guest, int session,
                                                    const std::weak_ptr<std::atomic<bool>> &stop_flag,
                                                    const std::string &envelope);

}  // namespace pairhttp::vm_launch
