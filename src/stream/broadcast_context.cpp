#include "stream/broadcast_context.h"

#include "fec/fec.h"
#include "foundation/config.h"
#include "foundation/logging.h"
#include "foundation/process_objects.h"
#include "stream/session_peers.h"

#include <boost/asio/ip/v6_only.hpp>

#include <mutex>
#include <system_error>

namespace stream {

  namespace {

    namespace asio = boost::asio;
    using udp = asio::ip::udp;

    constexpr int video_send_buffer = 1048576;

    // The erasure codec's kernels are chosen once, before the first sender uses them.
    void select_fec_kernels_once() {
      static std::once_flag once;
      std::call_once(once, fec_select_kernels);
    }

    bool open_media_socket(udp::socket &socket, net::address_family_kind family, std::uint16_t port, const char *name,
                           bool large_send_buffer) {
      const udp protocol = family == net::address_family_kind::BOTH ? udp::v6() : udp::v4();
      boost::system::error_code ec;
      socket.open(protocol, ec);
      if (ec) {
        BOOST_LOG(fatal_log) << "Couldn't open socket for " << name << " server: " << ec.message();
        return false;
      }
      if (family == net::address_family_kind::BOTH) {
        socket.set_option(asio::ip::v6_only {false}, ec);
      }
      if (large_send_buffer) {
        socket.set_option(asio::socket_base::send_buffer_size {video_send_buffer}, ec);
        if (ec) {
          BOOST_LOG(error_log) << "Failed to set video socket send buffer size (SO_SENDBUF)";
        }
      }
      socket.bind(udp::endpoint {protocol, port}, ec);
      if (ec) {
        BOOST_LOG(fatal_log) << "Couldn't bind " << name << " server to port [" << port << "]: " << ec.message();
        return false;
      }
      return true;
    }

    safe::refcounted_t<broadcast_ctx_t> &broadcast() {
      static safe::refcounted_t<broadcast_ctx_t> instance {broadcast_open, broadcast_close};
      return instance;
    }

  }  // namespace

  broadcast_handle_t acquire_broadcast() {
    return broadcast().ref();
  }

  int broadcast_open(broadcast_ctx_t &ctx) {
    const auto family = net::address_family_from_text(config::host.address_family);
    const auto control_port = net::offset_port(10);
    const auto video_port = net::offset_port(9);
    const auto audio_port = net::offset_port(11);

    ctx.control_server.host = net::create_rudp_host(family, ctx.control_server.address, control_port);
    if (!ctx.control_server.host) {
      BOOST_LOG(error_log) << "Couldn't bind Control server to port [" << control_port
                           << "], likely another process already bound to the port";
      return -1;
    }
    install_control_hooks(ctx.control_server);
    if (!open_media_socket(ctx.video_socket, family, video_port, "Video", true) ||
        !open_media_socket(ctx.audio_socket, family, audio_port, "Audio", false)) {
      return -1;
    }
    ctx.ping_registrations = std::make_shared<safe::queue_t<ping_registration_t>>(ping_queue_capacity);
    ctx.video_queue = video_packets(process_mail_hub);
    ctx.audio_queue = audio_packets(process_mail_hub);
    ctx.shutdown_event = process_mail_hub->get_or_create_event<bool>("broadcast_shutdown");
    select_fec_kernels_once();

    try {
      ctx.video_thread = std::thread {video_send_thread, static_cast<int>(ctx.video_socket.native_handle())};
      ctx.audio_thread = std::thread {audio_send_thread, static_cast<int>(ctx.audio_socket.native_handle())};
      ctx.control_thread = std::thread {controlBroadcastThread, std::ref(ctx.control_server)};
      ctx.recv_thread = std::thread {recvThread, std::ref(ctx)};
    }
    catch (const std::system_error &e) {
      // The threads that did start are stopped again; the session that
      // needed the transport fails, the host goes on.
      BOOST_LOG(error_log) << "Couldn't start the stream transport's threads: " << e.what();
      broadcast_close(ctx);
      return -1;
    }
    return 0;
  }

  void broadcast_close(broadcast_ctx_t &ctx) {
    ctx.shutdown_event->set(true);
    ctx.video_queue->close();
    ctx.audio_queue->close();
    ctx.ping_registrations->close();
    ctx.io_context.stop();

    // A start that failed part way has only some of them.
    const auto join = [](std::thread &thread, const char *log_line) {
      BOOST_LOG(debug_log) << log_line;
      if (thread.joinable()) {
        thread.join();
      }
    };
    join(ctx.recv_thread, "Waiting for main listening thread to end...");
    join(ctx.video_thread, "Waiting for main video thread to end...");
    join(ctx.audio_thread, "Waiting for main audio thread to end...");
    join(ctx.control_thread, "Waiting for main control thread to end...");
    BOOST_LOG(debug_log) << "All broadcasting threads ended";

    // Only now: a datagram handler still running when the context stopped
    // re-arms its socket, and the send threads send on the descriptors. An
    // already closed socket is fine.
    boost::system::error_code ignored;
    ctx.video_socket.close(ignored);
    ctx.audio_socket.close(ignored);
    ctx.shutdown_event->clear();
  }

}  // namespace stream
