// The wait for a client's first ping on one of the media sockets.
#include "stream/control_codec.h"
#include "stream/session_peers.h"

#include "foundation/config.h"
#include "foundation/logging.h"
#include "foundation/network.h"

#include <algorithm>

namespace stream {

  namespace {

    using namespace std::chrono_literals;
    using clock = std::chrono::steady_clock;

    // A stopped session ends the wait at once, so that its join never waits out the time-out.
    constexpr auto stop_check_interval = 100ms;

    std::span<const std::uint8_t> bytes_of(const std::string &text) {
      return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
    }

    std::string sender_text(const boost::asio::ip::udp::endpoint &sender) {
      return net::address_to_text(sender.address()) + ":" + std::to_string(sender.port());
    }

    // Registrations stay as long as the wait; every way out withdraws them.
    // The address registration may come later, when the control stream shows
    // that the client identifies by its address after all.
    class ping_registration_scope {
    public:
      ping_registration_scope(broadcast_ctx_t &ctx, socket_e type, std::string payload, ping_queue_t queue):
          ctx_(ctx), type_(type), payload_(std::move(payload)), queue_(std::move(queue)) {
        register_ping(ctx_, {type_, payload_, queue_});
      }

      ~ping_registration_scope() {
        queue_->close();
        if (address_) {
          register_ping(ctx_, {type_, *address_, nullptr});
        }
        register_ping(ctx_, {type_, payload_, nullptr});
      }

      void add_address(const boost::asio::ip::address &address) {
        address_ = net::unwrap_v4_mapped(address);
        register_ping(ctx_, {type_, *address_, queue_});
      }

      bool has_address() const { return address_.has_value(); }

      ping_registration_scope(const ping_registration_scope &) = delete;
      ping_registration_scope &operator=(const ping_registration_scope &) = delete;

    private:
      broadcast_ctx_t &ctx_;
      socket_e type_;
      std::optional<boost::asio::ip::address> address_;
      std::string payload_;
      ping_queue_t queue_;
    };

    bool stopped(const session_t &session) {
      return session.shutdown_event->is_set() || !session.shutdown_event->is_open();
    }

  }  // namespace

  int wait_for_first_ping(session_t &session, broadcast_ctx_t &ctx, socket_e type, const std::string &payload,
                          boost::asio::ip::udp::endpoint &peer) {
    auto queue = make_ping_queue();
    ping_registration_scope registration {ctx, type, payload, queue};
    const auto expected_address = peer.address();

    const auto start = clock::now();
    while (clock::now() - start < config::stream.ping_timeout && !stopped(session)) {
      const bool by_payload_only = identifies_by_connect_data(session);
      if (!by_payload_only && !registration.has_address()) {
        registration.add_address(expected_address);
      }
      const auto left = config::stream.ping_timeout - (clock::now() - start);
      auto ping = queue->take(std::min<clock::duration>(left, stop_check_interval));
      if (!ping) {
        if (!queue->is_open()) {
          break;
        }
        continue;
      }
      const auto &[sender, data] = *ping;
      const auto data_bytes = bytes_of(data);
      if (std::search(data.begin(), data.end(), payload.begin(), payload.end()) != data.end()) {
        BOOST_LOG(debug_log) << "Received ping [v2] from " << sender_text(sender) << " ["
                             << logging::clip_peer_text(control::reversed_hex(data_bytes)) << "]";
        peer = sender;
        return 0;
      }
      if (!by_payload_only && data == "PING") {
        BOOST_LOG(debug_log) << "Received ping [v1] from " << sender_text(sender) << " ["
                             << logging::clip_peer_text(control::reversed_hex(data_bytes)) << "]";
        peer = sender;
        return 0;
      }
      BOOST_LOG(debug_log) << "Received non-ping from " << sender_text(sender) << " ["
                           << logging::clip_peer_text(control::reversed_hex(data_bytes)) << "]";
    }
    if (!stopped(session)) {
      BOOST_LOG(error_log) << "Initial Ping Timeout";
    }
    return -1;
  }

}  // namespace stream
