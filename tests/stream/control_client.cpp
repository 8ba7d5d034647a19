/*
 * Speaks the client side of a reliable-UDP connection on top of a wire-level client. Connecting
 * comes first, because it stores the peer id and session from the host's reply. After that,
 * sending and receiving both go through pump, which acknowledges the host's commands and sorts
 * them into acknowledged numbers and an inbox.
 */
#include "control_client.h"

#include <utility>

namespace test_support {

  bool control_client::connect(std::uint32_t connect_data) {
    client_.send({wire::connect(1, 1400, 32768, 1, 0x5EED, connect_data)}, true, 1);
    // Waits at most about 20 times 250 ms, or 5 seconds, for the host's answer.
    for (int attempt = 0; attempt < 20; ++attempt) {
      for (const auto &datagram : client_.receive(250)) {
        for (const auto &command : datagram.commands) {
          if (command.number() == wire::VERIFY_CONNECT) {
            client_.peer_id = command.u16(4);
            client_.session = command.fixed[7];
            client_.send({wire::acknowledge(0xFF, command.reliable, datagram.sent_time)}, false);
            return true;
          }
          if (command.number() == wire::DISCONNECT) {
            disconnected = true;
            return false;
          }
        }
      }
    }
    return false;
  }

  bool control_client::send(const std::vector<std::uint8_t> &message) {
    // The number is taken once, before the loop, so every repeat is recognisable as the same
    // message.
    const std::uint16_t number = next_reliable_++;
    for (int attempt = 0; attempt < 20 && !disconnected; ++attempt) {
      client_.send({wire::send_reliable(0, number, message)}, true, static_cast<std::uint16_t>(attempt + 2));
      // Messages that arrive while waiting here stay in the inbox for the next receive call.
      pump(100);
      if (acknowledged_.count(number) != 0) {
        return true;
      }
    }
    return false;
  }

  std::vector<std::vector<std::uint8_t>> control_client::receive(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline && !disconnected) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Less than a millisecond left would round down to 0, so the wait is at least 1.
      pump(static_cast<int>(std::max<long>(left.count(), 1)));
    }
    return std::exchange(inbox_, {});
  }

  void control_client::pump(int wait_ms) {
    for (const auto &datagram : client_.receive(wait_ms)) {
      std::vector<wire::bytes> acks;
      for (const auto &command : datagram.commands) {
        switch (command.number()) {
          case wire::DISCONNECT:
            disconnected = true;
            break;
          case wire::ACKNOWLEDGE:
            if (command.channel == 0) acknowledged_.insert(command.u16(4));
            break;
          case wire::SEND_RELIABLE:
            // A retransmission of a message already taken is acknowledged again, not delivered twice.
            if (command.channel == 0 && static_cast<std::uint16_t>(command.reliable - last_delivered_) == 1) {
              // The check above uses 16-bit arithmetic, so 0 correctly follows 65535.
              last_delivered_ = command.reliable;
              inbox_.push_back(command.data);
            }
            break;
          default:
            break;
        }
        // Acknowledgements are gathered per datagram because each one returns that datagram's sent
        // time.
        if ((command.byte & wire::FLAG_ACK) != 0) {
          acks.push_back(wire::acknowledge(command.channel, command.reliable, datagram.sent_time));
        }
      }
      if (!acks.empty()) {
        client_.send(acks, false);
      }
    }
  }

}  // namespace test_support
