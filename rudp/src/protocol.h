#pragma once
// The wire format: constants, command sizes and the big-endian reader and
// writer every command goes through.

#include <cstddef>
#include <cstdint>

namespace rudp_wire {

  // Protocol header: 16-bit peer id field, then (with the sent-time flag) the
  // low 16 bits of the sender's clock.
  constexpr std::uint16_t peer_id_mask = 0x0FFF;
  constexpr std::uint16_t session_mask = 0x3000;
  constexpr int session_shift = 12;
  constexpr std::uint16_t header_flag_compressed = 0x4000;
  constexpr std::uint16_t header_flag_sent_time = 0x8000;
  constexpr std::uint16_t maximum_peer_id = 0x0FFF;

  // Command header: command byte, channel id, reliable sequence number.
  constexpr std::uint8_t command_mask = 0x0F;
  constexpr std::uint8_t flag_acknowledge = 0x80;
  constexpr std::uint8_t flag_unsequenced = 0x40;
  constexpr std::uint8_t connection_channel = 0xFF;

  enum command : std::uint8_t {
    acknowledge = 1,
    connect = 2,
    verify_connect = 3,
    disconnect = 4,
    ping = 5,
    send_reliable = 6,
    send_unreliable = 7,
    send_fragment = 8,
    send_unsequenced = 9,
    bandwidth_limit = 10,
    throttle_configure = 11,
    send_unreliable_fragment = 12,
    command_count = 13,
  };

  // Fixed size of each command including its 4-byte header; data follows.
  constexpr std::size_t command_sizes[command_count] = {0, 8, 48, 44, 8, 4, 6, 8, 24, 8, 12, 16, 24};
  constexpr std::size_t largest_command = 48;

  constexpr std::size_t header_size_with_time = 4;
  constexpr std::size_t header_size_without_time = 2;

  constexpr std::uint32_t minimum_mtu = 576;
  constexpr std::uint32_t maximum_mtu = 4096;
  constexpr std::size_t maximum_packet_commands = 32;
  constexpr std::uint32_t minimum_window_size = 4096;
  constexpr std::uint32_t maximum_window_size = 65536;
  constexpr std::uint32_t window_size_scale = 65536;
  constexpr std::size_t minimum_channel_count = 1;
  constexpr std::size_t maximum_channel_count = 255;
  constexpr std::uint32_t maximum_fragment_count = 1024 * 1024;

  constexpr std::uint32_t reliable_window_size = 4096;
  constexpr std::uint32_t reliable_windows = 16;
  constexpr std::uint32_t free_reliable_windows = 8;
  constexpr std::uint32_t unsequenced_window_size = 1024;
  constexpr std::uint32_t free_unsequenced_windows = 32;

  // Fragment data length = MTU - 28: the 4-byte protocol header and the
  // 24-byte fragment command.
  constexpr std::uint32_t fragment_overhead = header_size_with_time + 24;

  class writer {
  public:
    writer(std::uint8_t *data, std::size_t size): data_(data), size_(size) {}

    void u8(std::uint8_t v) { put(v); }
    void u16(std::uint16_t v) {
      put(static_cast<std::uint8_t>(v >> 8));
      put(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v) {
      u16(static_cast<std::uint16_t>(v >> 16));
      u16(static_cast<std::uint16_t>(v));
    }
    std::size_t written() const { return position_; }

  private:
    void put(std::uint8_t v) {
      if (position_ < size_) {
        data_[position_] = v;
      }
      ++position_;
    }

    std::uint8_t *data_;
    std::size_t size_;
    std::size_t position_ = 0;
  };

  class reader {
  public:
    reader(const std::uint8_t *data, std::size_t size): data_(data), size_(size) {}

    std::uint8_t u8() { return take(); }
    std::uint16_t u16() {
      const std::uint16_t high = take();
      return static_cast<std::uint16_t>((high << 8) | take());
    }
    std::uint32_t u32() {
      const std::uint32_t high = u16();
      return (high << 16) | u16();
    }
    // False once a read ran past the end; the values read then are 0.
    bool ok() const { return position_ <= size_; }

  private:
    std::uint8_t take() {
      const std::uint8_t v = position_ < size_ ? data_[position_] : 0;
      ++position_;
      return v;
    }

    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t position_ = 0;
  };

  inline std::uint16_t load16(const std::uint8_t *p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
  }

  inline void store16(std::uint8_t *p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
  }

}  // namespace rudp_wire
