/*
 * Builds protocol commands byte by byte, sends them over a plain UDP socket and parses what comes
 * back, without calling the transport under test. The builders return single commands, which
 * client::send() joins behind one datagram header. In the other direction client::receive() drains
 * the socket and passes each datagram to parse(), which splits it using the sizes from
 * command_size(). The client keeps a peer id and a session that go into each header, so a test
 * must set them from the host's verify command before it sends as a connected peer.
 */
#include "wire_client.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace wire {

  // Gives the fixed length of a command, including its 4-byte common header but not the data
  // behind it. 0 means that there is no such command, for number 0 as well as for 13 and above.
  std::size_t command_size(std::uint8_t number) {
    static const std::size_t sizes[13] = {0, 8, 48, 44, 8, 4, 6, 8, 24, 8, 12, 16, 24};
    return number < 13 ? sizes[number] : 0;
  }

  // Writes the high byte first, the network order used throughout: 0xCAFE becomes CA FE.
  void put16(bytes &b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v & 0xFF));
  }

  void put32(bytes &b, std::uint32_t v) {
    put16(b, static_cast<std::uint16_t>(v >> 16));
    put16(b, static_cast<std::uint16_t>(v & 0xFFFF));
  }

  std::uint16_t get16(const std::uint8_t *p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
  }

  // The cast comes before the shift because a 16-bit value would be promoted to a signed int, and
  // a high half of 0x8000 or more would shift into its sign bit.
  std::uint32_t get32(const std::uint8_t *p) {
    return static_cast<std::uint32_t>(get16(p)) << 16 | get16(p + 2);
  }

  namespace {

    // The common start of each command: the number with its flags, the channel and the reliable
    // number, 4 bytes in all.
    bytes head(std::uint8_t byte, std::uint8_t channel, std::uint16_t reliable) {
      bytes b {byte, channel};
      put16(b, reliable);
      return b;
    }

    void append(bytes &b, const bytes &tail) {
      b.insert(b.end(), tail.begin(), tail.end());
    }

  }  // namespace

  // The field order is the wire layout. The result must come to 48 bytes: 4 of common header, 4
  // for id and sessions, and ten 32-bit fields.
  bytes connect(std::uint16_t outgoing_peer_id, std::uint32_t mtu, std::uint32_t window, std::uint32_t channels,
                std::uint32_t connect_id, std::uint32_t data) {
    bytes b = head(CONNECT | FLAG_ACK, 0xFF, 1);
    put16(b, outgoing_peer_id);
    b.push_back(0xFF);  // incoming session: let the host choose
    b.push_back(0xFF);  // outgoing session
    put32(b, mtu);
    put32(b, window);
    put32(b, channels);
    put32(b, 0);  // incoming bandwidth
    put32(b, 0);  // outgoing bandwidth
    put32(b, 5000);
    put32(b, 2);
    put32(b, 2);
    put32(b, connect_id);
    put32(b, data);
    return b;
  }

  // The reliable number appears twice, in the common header and again in the body. The sent time
  // is the one from the datagram being acknowledged, not the client's own.
  bytes acknowledge(std::uint8_t channel, std::uint16_t reliable, std::uint16_t sent_time) {
    bytes b = head(ACKNOWLEDGE, channel, reliable);
    put16(b, reliable);
    put16(b, sent_time);
    return b;
  }

  // The length field has 16 bits, so data must stay below 65536 bytes or the announced length
  // would no longer match.
  bytes send_reliable(std::uint8_t channel, std::uint16_t reliable, const bytes &data) {
    bytes b = head(SEND_RELIABLE | FLAG_ACK, channel, reliable);
    put16(b, static_cast<std::uint16_t>(data.size()));
    append(b, data);
    return b;
  }

  bytes send_unreliable(std::uint8_t channel, std::uint16_t reliable, std::uint16_t unreliable, const bytes &data) {
    bytes b = head(SEND_UNRELIABLE, channel, reliable);
    put16(b, unreliable);
    put16(b, static_cast<std::uint16_t>(data.size()));
    append(b, data);
    return b;
  }

  // The reliable number is 0 because these messages stand outside any order. Only the group number
  // identifies them.
  bytes send_unsequenced(std::uint8_t channel, std::uint16_t group, const bytes &data) {
    bytes b = head(SEND_UNSEQUENCED | FLAG_UNSEQUENCED, channel, 0);
    put16(b, group);
    put16(b, static_cast<std::uint16_t>(data.size()));
    append(b, data);
    return b;
  }

  // The caller keeps the numbers consistent: start is the reliable number of the first piece,
  // number counts from 0, and total and offset refer to the whole message. Nothing is checked
  // here, so a test can also build contradictory fragments.
  bytes send_fragment(std::uint8_t channel, std::uint16_t reliable, std::uint16_t start, std::uint32_t count,
                      std::uint32_t number, std::uint32_t total, std::uint32_t offset, const bytes &data) {
    bytes b = head(SEND_FRAGMENT | FLAG_ACK, channel, reliable);
    put16(b, start);
    put16(b, static_cast<std::uint16_t>(data.size()));
    put32(b, count);
    put32(b, number);
    put32(b, total);
    put32(b, offset);
    append(b, data);
    return b;
  }

  bytes send_unreliable_fragment(std::uint8_t channel, std::uint16_t reliable, std::uint16_t start, std::uint32_t count,
                                 std::uint32_t number, std::uint32_t total, std::uint32_t offset, const bytes &data) {
    // Both fragment kinds share one layout, so only the first byte is replaced. That also removes
    // the acknowledge flag.
    bytes b = send_fragment(channel, reliable, start, count, number, total, offset, data);
    b[0] = SEND_UNRELIABLE_FRAGMENT;
    return b;
  }

  bytes disconnect(bool acknowledged, std::uint16_t reliable, std::uint32_t data) {
    // Exactly one flag is set: the command either asks for an acknowledgement or goes out
    // unsequenced, with no answer expected.
    bytes b = head(DISCONNECT | (acknowledged ? FLAG_ACK : FLAG_UNSEQUENCED), 0xFF, reliable);
    put32(b, data);
    return b;
  }

  bytes ping(std::uint16_t reliable) {
    return head(PING | FLAG_ACK, 0xFF, reliable);
  }

  // Returns the commands read up to the first one that does not fit. The rest is dropped without
  // an error, so a test notices bad output by missing commands, while size still tells the full
  // length.
  datagram parse(const std::uint8_t *p, std::size_t n) {
    datagram d;
    d.size = n;
    if (n < 2) {
      return d;
    }
    const std::uint16_t field = get16(p);
    d.peer_id = field & 0x0FFF;
    d.session = (field >> 12) & 3;
    d.has_time = (field & 0x8000) != 0;
    std::size_t at = 2;
    if (d.has_time) {
      d.sent_time = get16(p + 2);
      at = 4;
    }
    // A command needs at least its 4-byte common header before its number can be looked up.
    while (at + 4 <= n) {
      command c;
      c.byte = p[at];
      c.channel = p[at + 1];
      c.reliable = get16(p + at + 2);
      const std::size_t size = command_size(c.number());
      // Without a known size the start of the next command cannot be found, so parsing has to stop
      // here.
      if (size == 0 || at + size > n) {
        break;
      }
      // The copy includes the common header, so offsets given to u16() and u32() count from the
      // first byte of the command.
      c.fixed.assign(p + at, p + at + size);
      at += size;
      std::size_t data_length = 0;
      // The data length sits at offset 4 for reliable messages. In the other kinds a 16-bit number
      // comes first and moves it to 6.
      switch (c.number()) {
        case SEND_RELIABLE:
          data_length = c.u16(4);
          break;
        case SEND_UNRELIABLE:
        case SEND_UNSEQUENCED:
          data_length = c.u16(6);
          break;
        case SEND_FRAGMENT:
        case SEND_UNRELIABLE_FRAGMENT:
          data_length = c.u16(6);
          break;
        default:
          break;
      }
      // A command whose data is cut short is left out altogether, since it is added to the list
      // only after this check.
      if (at + data_length > n) {
        break;
      }
      c.data.assign(p + at, p + at + data_length);
      at += data_length;
      d.commands.push_back(std::move(c));
    }
    return d;
  }

  // Keeps the order of arrival but loses the datagram headers. A test that needs the sent time for
  // an acknowledgement must keep the datagrams.
  std::vector<command> commands_of(const std::vector<datagram> &datagrams) {
    std::vector<command> all;
    for (const auto &d : datagrams) {
      all.insert(all.end(), d.commands.begin(), d.commands.end());
    }
    return all;
  }

  client::client(std::uint16_t host_port, const char *host_ip, const char *local_ip) {
    // Non-blocking, because receive() reads until nothing is left and would otherwise hang on the
    // last call.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      throw std::runtime_error("socket");
    }
    // The port stays 0, so the kernel picks a free one, and clients on the same IP become distinct
    // senders.
    sockaddr_in local {};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, local_ip, &local.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof(local)) < 0) {
      throw std::runtime_error("bind");
    }
    host_.sin_family = AF_INET;
    host_.sin_port = htons(host_port);
    inet_pton(AF_INET, host_ip, &host_.sin_addr);
  }

  client::~client() {
    ::close(fd_);
  }

  // The port was chosen by the kernel at bind time, so it has to be asked for.
  std::uint16_t client::local_port() const {
    sockaddr_in a {};
    socklen_t length = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &length);
    return ntohs(a.sin_port);
  }

  void client::send(const std::vector<bytes> &commands, bool with_time, std::uint16_t time) {
    bytes d;
    std::uint16_t field = peer_id;
    // 0x0FFF means that no peer is assigned yet, so the session bits are left out. Otherwise they
    // go to bits 12 and 13, so the session must stay within 0 to 3 or it would reach the flags
    // above.
    if (peer_id != 0x0FFF) {
      field |= static_cast<std::uint16_t>(session << 12);
    }
    if (with_time) {
      field |= 0x8000;
    }
    put16(d, field);
    // The time may be written only together with the 0x8000 flag, since the reader decides by that
    // flag whether commands start at byte 2 or 4.
    if (with_time) {
      put16(d, time);
    }
    for (const auto &c : commands) {
      append(d, c);
    }
    send_raw(d);
  }

  void client::send_raw(const bytes &datagram) {
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr *>(&host_), sizeof(host_));
  }

  // wait_ms covers only the wait for the first datagram; after that, whatever is queued is read
  // without waiting. A test that expects silence therefore takes the full time, and 0 just looks.
  std::vector<datagram> client::receive(int wait_ms) {
    std::vector<datagram> out;
    pollfd p {fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) {
      return out;
    }
    // Larger than any UDP payload, so no datagram is cut and the size seen by the tests is the
    // real one.
    std::uint8_t buffer[65536];
    for (;;) {
      sockaddr_in from {};
      socklen_t length = sizeof(from);
      const ssize_t n = ::recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr *>(&from), &length);
      // A negative result ends the loop, normally because the socket is empty. A datagram of
      // length 0 is not an error and is kept, with no commands.
      if (n < 0) {
        break;
      }
      out.push_back(parse(buffer, static_cast<std::size_t>(n)));
      out.back().from = from;
    }
    return out;
  }

}  // namespace wire
