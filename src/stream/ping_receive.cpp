// The receive thread of the media sockets: it recognises the clients' first
// pings and hands them to the session waiting for them.
#include "stream/broadcast_context.h"

#include "foundation/logging.h"
#include "foundation/network.h"
#include "foundation/process_objects.h"

#include <boost/asio/post.hpp>

#include <array>
#include <cerrno>

namespace stream {

  namespace {

    using namespace std::chrono_literals;
    using udp = boost::asio::ip::udp;

    constexpr std::size_t receive_buffer_size = 2048;
    constexpr std::size_t v1_ping_size = 4;
    constexpr std::size_t v2_ping_minimum = 20;
    constexpr std::size_t ping_payload_size = 16;

    std::map<ping_key_t, ping_queue_t> &routes_of(broadcast_ctx_t &ctx, socket_e type) {
      return type == socket_e::video ? ctx.ping_routes.video : ctx.ping_routes.audio;
    }

    void drain_registrations(broadcast_ctx_t &ctx) {
      while (auto registration = ctx.ping_registrations->take(0ms)) {
        auto &routes = routes_of(ctx, registration->type);
        if (registration->queue) {
          routes.emplace(registration->key, registration->queue);
        } else {
          routes.erase(registration->key);
        }
      }
    }

    class media_receiver {
    public:
      media_receiver(broadcast_ctx_t &ctx, socket_e type, udp::socket &socket):
          ctx_(ctx), type_(type), socket_(socket) {}

      void arm() {
        socket_.async_receive_from(boost::asio::buffer(buffer_), sender_,
                                   [this](const boost::system::error_code &ec, std::size_t bytes) { receive_datagram(ec, bytes); });
      }

    private:
      const char *name() const { return type_ == socket_e::video ? "VIDEO" : "AUDIO"; }

      std::string sender_text() const {
        return net::address_to_text(sender_.address()) + ":" + std::to_string(sender_.port());
      }

      void receive_datagram(const boost::system::error_code &ec, std::size_t bytes) {
        if (ec == boost::asio::error::operation_aborted) {
          return;  // the socket is closing with the context
        }
        BOOST_LOG(verbose_log) << "Recv: " << sender_text() << " :: " << name();
        drain_registrations(ctx_);

        if (ec.value() == ECONNREFUSED || ec.value() == ECONNRESET) {
          // Left over from an earlier ICMP error; nothing to tell.
        } else if (ec || bytes == 0) {
          BOOST_LOG(error_log) << "Couldn't receive data from udp socket: " << ec.message();
        } else {
          deliver(bytes);
        }
        arm();
      }

      void deliver(std::size_t bytes) {
        auto &routes = routes_of(ctx_, type_);
        std::map<ping_key_t, ping_queue_t>::iterator found = routes.end();
        if (bytes == v1_ping_size) {
          // Registered as the launch named the client: an IPv4 client reaching
          // a dual-stack socket is seen there as ::ffff:a.b.c.d.
          found = routes.find(ping_key_t {net::unwrap_v4_mapped(sender_.address())});
        } else if (bytes >= v2_ping_minimum) {
          found = routes.find(ping_key_t {std::string(reinterpret_cast<const char *>(buffer_.data()), ping_payload_size)});
        }
        if (found == routes.end()) {
          return;
        }
        BOOST_LOG(debug_log) << "RAISE: " << sender_text() << " :: " << name();
        found->second->push(sender_, std::string(reinterpret_cast<const char *>(buffer_.data()), bytes));
      }

      broadcast_ctx_t &ctx_;
      socket_e type_;
      udp::socket &socket_;
      std::array<std::uint8_t, receive_buffer_size> buffer_ {};
      udp::endpoint sender_;
    };

  }  // namespace

  void register_ping(broadcast_ctx_t &ctx, ping_registration_t registration) {
    ctx.ping_registrations->push(std::move(registration));
    // Taken in by the receive thread at once, so the bounded queue never fills up.
    boost::asio::post(ctx.io_context, [&ctx] { drain_registrations(ctx); });
  }

  void recvThread(broadcast_ctx_t &ctx) {
    auto broadcast_shutdown = process_mail_hub->get_or_create_event<bool>("broadcast_shutdown");
    media_receiver video {ctx, socket_e::video, ctx.video_socket};
    media_receiver audio {ctx, socket_e::audio, ctx.audio_socket};
    video.arm();
    audio.arm();
    try {
      while (!broadcast_shutdown->is_set() && !ctx.io_context.stopped()) {
        ctx.io_context.run_for(200ms);
      }
    } catch (const std::exception &e) {
      BOOST_LOG(error_log) << "Receive thread failed: " << e.what();
    }
    ctx.ping_routes = {};
  }

}  // namespace stream
