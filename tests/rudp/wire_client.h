#pragma once
// A reliable-UDP client written from the wire format alone, sharing no code
// with the transport: it builds and parses datagrams byte by byte, so a fault
// in the library's encoder cannot hide a matching fault in the test.

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

namespace wire {

  using bytes = std::vector<std::uint8_t>;

  // Command numbers and their sizes including the 4-byte command header.
  enum : std::uint8_t {
    ACKNOWLEDGE = 1,
    CONNECT = 2,
    VERIFY_CONNECT = 3,
    DISCONNECT = 4,
    PING = 5,
    SEND_RELIABLE = 6,
    SEND_UNRELIABLE = 7,
    SEND_FRAGMENT = 8,
    SEND_UNSEQUENCED = 9,
    BANDWIDTH_LIMIT = 10,
    THROTTLE_CONFIGURE = 11,
    SEND_UNRELIABLE_FRAGMENT = 12,
  };
  constexpr std::uint8_t FLAG_ACK = 0x80;
  constexpr std::uint8_t FLAG_UNSEQUENCED = 0x40;
  std::size_t command_size(std::uint8_t number);

  void put16(bytes &b, std::uint16_t v);
  void put32(bytes &b, std::uint32_t v);
  std::uint16_t get16(const std::uint8_t *p);
  std::uint32_t get32(const std::uint8_t *p);

  struct command {
    std::uint8_t byte = 0;  // number with flags
    std::uint8_t channel = 0;
    std::uint16_t reliable = 0;
    bytes fixed;  // the whole fixed part, header included
    bytes data;

    std::uint8_t number() const { return byte & 0x0F; }
    std::uint16_t u16(std::size_t offset) const { return get16(fixed.data() + offset); }
    std::uint32_t u32(std::size_t offset) const { return get32(fixed.data() + offset); }
  };

  struct datagram {
    std::size_t size = 0;
    std::uint16_t peer_id = 0;
    std::uint8_t session = 0;
    bool has_time = false;
    std::uint16_t sent_time = 0;
    std::vector<command> commands;
    sockaddr_in from {};
  };

  // Builders of single commands (header included).
  bytes connect(std::uint16_t outgoing_peer_id, std::uint32_t mtu, std::uint32_t window, std::uint32_t channels,
                std::uint32_t connect_id, std::uint32_t data);
  bytes acknowledge(std::uint8_t channel, std::uint16_t reliable, std::uint16_t sent_time);
  bytes send_reliable(std::uint8_t channel, std::uint16_t reliable, const bytes &data);
  bytes send_unreliable(std::uint8_t channel, std::uint16_t reliable, std::uint16_t unreliable, const bytes &data);
  bytes send_unsequenced(std::uint8_t channel, std::uint16_t group, const bytes &data);
  bytes send_fragment(std::uint8_t channel, std::uint16_t reliable, std::uint16_t start, std::uint32_t count,
                      std::uint32_t number, std::uint32_t total, std::uint32_t offset, const bytes &data);
  bytes send_unreliable_fragment(std::uint8_t channel, std::uint16_t reliable, std::uint16_t start, std::uint32_t count,
                                 std::uint32_t number, std::uint32_t total, std::uint32_t offset, const bytes &data);
  bytes disconnect(bool acknowledged, std::uint16_t reliable, std::uint32_t data);
  bytes ping(std::uint16_t reliable);

  class client {
  public:
    // Bound to `local_ip` (any loopback address: 127.0.0.2 is another machine to the host).
    explicit client(std::uint16_t host_port, const char *host_ip = "127.0.0.1", const char *local_ip = "127.0.0.1");
    ~client();
    client(const client &) = delete;
    client &operator=(const client &) = delete;

    // The peer id and session the host assigned (from its verify connect).
    std::uint16_t peer_id = 0x0FFF;
    std::uint8_t session = 0;

    // Sends a datagram of the given commands; with_time adds the sent-time field.
    void send(const std::vector<bytes> &commands, bool with_time = true, std::uint16_t time = 0);
    void send_raw(const bytes &datagram);
    // Everything that arrived, waiting up to `wait_ms` for the first datagram.
    std::vector<datagram> receive(int wait_ms = 200);

    std::uint16_t local_port() const;

  private:
    int fd_ = -1;
    sockaddr_in host_ {};
  };

  // Parses one datagram exactly as a peer would; commands it cannot parse end the list.
  datagram parse(const std::uint8_t *p, std::size_t n);

  // All commands of a run of datagrams.
  std::vector<command> commands_of(const std::vector<datagram> &datagrams);

}  // namespace wire
