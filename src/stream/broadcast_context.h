#pragma once
// The transport all native sessions share: the control stream's reliable-UDP
// host on base port + 10, the video and audio UDP sockets on base port + 9
// and + 11, and the four threads that serve every session (video send,
// audio send, control, receive). Started by the first session that needs it
// and stopped when the last one lets go.

#include "foundation/network.h"
#include "foundation/queue.h"
#include "foundation/refcounted.h"
#include "foundation/rudp_host.h"
#include "stream/mail_instances.h"

#include <rudp/rudp.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

namespace stream {

  struct session_t;

  enum class socket_e : int {
    video = 0,
    audio = 1,
  };

  // An IP address for clients that identify by their address, or the ping
  // payload for those that identify by it.
  using ping_key_t = std::variant<boost::asio::ip::address, std::string>;

  // Adds the key with its queue, or withdraws it when the queue is empty.
  struct ping_registration_t {
    socket_e type;
    ping_key_t key;
    ping_queue_t queue;
  };

  using control_handler_t = std::function<void(session_t &session, std::span<const std::uint8_t> payload)>;

  struct control_server_t {
    rudp_address address {};
    net::rudp_host_t host;
    std::unordered_map<std::uint16_t, control_handler_t> handlers;

    // Lock order: sessions_mutex, then peers_mutex.
    std::mutex sessions_mutex;
    std::vector<session_t *> sessions;
    // Set when the control thread has ended: nothing would serve a session any more.
    bool closed = false;

    std::mutex peers_mutex;
    std::map<rudp_peer *, session_t *> peer_sessions;
  };

  // Where received pings go, per socket type; only the receive thread touches it.
  struct ping_routes_t {
    std::map<ping_key_t, ping_queue_t> video;
    std::map<ping_key_t, ping_queue_t> audio;
  };

  struct broadcast_ctx_t {
    std::shared_ptr<safe::queue_t<ping_registration_t>> ping_registrations;
    ping_routes_t ping_routes;
    boost::asio::io_context io_context;
    boost::asio::ip::udp::socket video_socket {io_context};
    boost::asio::ip::udp::socket audio_socket {io_context};
    control_server_t control_server;
    // Held from the start: a thread that starts late finds the very queue
    // that the stop closes and the very "broadcast_shutdown" event that it
    // raises, not fresh ones nobody would close or raise.
    video_packet_queue_t video_queue;
    audio::packet_queue_t audio_queue;
    safe::mail_event_t<bool> shutdown_event;

    std::thread recv_thread;
    std::thread video_thread;
    std::thread audio_thread;
    std::thread control_thread;
  };

  using broadcast_handle_t = safe::refcounted_t<broadcast_ctx_t>::handle_t;

  // A handle on the process-wide context; empty when it cannot be started.
  // Never released on one of the context's own threads.
  broadcast_handle_t acquire_broadcast();

  // 0 when the sockets, the control host and the threads run; -1 otherwise.
  int broadcast_open(broadcast_ctx_t &ctx);
  void broadcast_close(broadcast_ctx_t &ctx);

  // Queues a registration and has the receive thread take it in at once.
  void register_ping(broadcast_ctx_t &ctx, ping_registration_t registration);

  // Bodies of the context's threads.
  void recvThread(broadcast_ctx_t &ctx);
  void video_send_thread(int socket);
  void audio_send_thread(int socket);
  void controlBroadcastThread(control_server_t &server);

}  // namespace stream
