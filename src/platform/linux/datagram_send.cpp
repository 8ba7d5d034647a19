#include "platform/datagram.h"

#include "datagram_calls.h"
#include "foundation/logging.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstring>
#include <vector>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace platf {

  namespace detail {

    namespace {

      const datagram_calls system_calls {::sendmsg, ::sendmmsg, ::poll};
      const datagram_calls *current = &system_calls;

    }  // namespace

    const datagram_calls &system_datagram_calls() {
      return system_calls;
    }

    void set_datagram_calls(const datagram_calls *calls) {
      current = calls != nullptr ? calls : &system_calls;
    }

    const datagram_calls &current_datagram_calls() {
      return *current;
    }

  }  // namespace detail

  namespace {

    // Blocks handed to the kernel in one offload send.
    constexpr std::uint64_t max_segments = 43;

    struct destination_t {
      sockaddr_storage storage {};
      socklen_t length = 0;
    };

    destination_t destination_of(const boost::asio::ip::address &address, std::uint16_t port) {
      destination_t d;
      if (address.is_v4()) {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&d.storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        const auto bytes = address.to_v4().to_bytes();
        std::memcpy(&v4->sin_addr, bytes.data(), bytes.size());
        d.length = sizeof(sockaddr_in);
      } else {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&d.storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        const auto bytes = address.to_v6().to_bytes();
        std::memcpy(&v6->sin6_addr, bytes.data(), bytes.size());
        v6->sin6_scope_id = address.to_v6().scope_id();
        d.length = sizeof(sockaddr_in6);
      }
      return d;
    }

    // Room for the source address and the segment size.
    struct control_t {
      alignas(cmsghdr) std::uint8_t bytes[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(std::uint16_t))] {};
      std::size_t length = 0;
    };

    // The message that pins the source address; IPv4 and IPv6 are told apart
    // by the source value itself, independently of the target.
    control_t source_control(const boost::asio::ip::address &source) {
      control_t c;
      auto *header = reinterpret_cast<cmsghdr *>(c.bytes);
      if (source.is_v4()) {
        header->cmsg_level = IPPROTO_IP;
        header->cmsg_type = IP_PKTINFO;
        header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info {};
        const auto bytes = source.to_v4().to_bytes();
        std::memcpy(&info.ipi_spec_dst, bytes.data(), bytes.size());
        std::memcpy(CMSG_DATA(header), &info, sizeof(info));
        c.length = CMSG_SPACE(sizeof(in_pktinfo));
      } else {
        header->cmsg_level = IPPROTO_IPV6;
        header->cmsg_type = IPV6_PKTINFO;
        header->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
        in6_pktinfo info {};
        const auto bytes = source.to_v6().to_bytes();
        std::memcpy(&info.ipi6_addr, bytes.data(), bytes.size());
        std::memcpy(CMSG_DATA(header), &info, sizeof(info));
        c.length = CMSG_SPACE(sizeof(in6_pktinfo));
      }
      return c;
    }

    void add_segment_size(control_t &c, std::uint16_t segment) {
      auto *header = reinterpret_cast<cmsghdr *>(c.bytes + c.length);
      header->cmsg_level = SOL_UDP;
      header->cmsg_type = UDP_SEGMENT;
      header->cmsg_len = CMSG_LEN(sizeof(segment));
      std::memcpy(CMSG_DATA(header), &segment, sizeof(segment));
      c.length += CMSG_SPACE(sizeof(segment));
    }

    // Waits without limit for room in the send buffer; false (logged) when poll fails.
    bool wait_writable(int socket) {
      pollfd descriptor {socket, POLLOUT, 0};
      if (detail::current_datagram_calls().poll(&descriptor, 1, -1) == 1) {
        return true;
      }
      BOOST_LOG(warning_log) << "poll() failed: " << errno;
      return false;
    }

    // Locates a block's payload in the concatenated buffers.
    const std::uint8_t *payload_of(const datagram_batch_request &r, std::uint64_t block) {
      std::uint64_t position = block * r.payload_size;
      for (const auto &buffer : r.payload_buffers) {
        if (position < buffer.size) {
          return buffer.data + position;
        }
        position -= buffer.size;
      }
      return nullptr;
    }

    // The gather list of blocks [first, first + count): header and payload
    // per block, or without headers the byte range cut at buffer boundaries.
    void gather(const datagram_batch_request &r, std::uint64_t first, std::uint64_t count, std::vector<iovec> &out) {
      out.clear();
      if (r.headers != nullptr) {
        for (std::uint64_t b = first; b < first + count; ++b) {
          out.push_back({const_cast<std::uint8_t *>(r.headers + b * r.header_size), r.header_size});
          out.push_back({const_cast<std::uint8_t *>(payload_of(r, b)), r.payload_size});
        }
        return;
      }
      std::uint64_t position = first * r.payload_size;
      std::uint64_t remaining = count * r.payload_size;
      for (const auto &buffer : r.payload_buffers) {
        if (remaining == 0) {
          break;
        }
        if (position >= buffer.size) {
          position -= buffer.size;
          continue;
        }
        const std::uint64_t take = std::min(buffer.size - position, remaining);
        out.push_back({const_cast<std::uint8_t *>(buffer.data + position), take});
        remaining -= take;
        position = 0;
      }
    }

    // Scratch reused by every batch of a thread, so steady sending allocates nothing.
    struct scratch_t {
      std::vector<iovec> group;
      std::vector<iovec> entries;
      std::vector<mmsghdr> messages;
    };

    scratch_t &scratch() {
      thread_local scratch_t s;
      return s;
    }

    // Offload: whole groups handed over as one super-datagram each. Returns
    // the blocks sent; `failed` tells whether an error ended the stage.
    std::uint64_t send_with_offload(const datagram_batch_request &r, destination_t &destination, bool &failed) {
      const std::uint64_t segment = r.header_size + r.payload_size;
      auto &iov = scratch().group;
      std::uint64_t sent = 0;
      failed = false;
      while (sent < r.block_count) {
        const std::uint64_t group = std::min(r.block_count - sent, max_segments);
        gather(r, r.block_offset + sent, group, iov);
        control_t control = source_control(r.source_address);
        if (r.block_count - sent > 1) {
          add_segment_size(control, static_cast<std::uint16_t>(segment));
        }
        msghdr message {};
        message.msg_name = &destination.storage;
        message.msg_namelen = destination.length;
        message.msg_iov = iov.data();
        message.msg_iovlen = iov.size();
        message.msg_control = control.bytes;
        message.msg_controllen = control.length;

        const ssize_t bytes = detail::current_datagram_calls().sendmsg(r.socket, &message, 0);
        if (bytes >= 0) {
          sent += static_cast<std::uint64_t>(bytes) / segment;
          continue;
        }
        if (errno == EAGAIN) {
          if (wait_writable(r.socket)) {
            continue;
          }
        } else {
          BOOST_LOG(verbose_log) << "sendmsg() failed: " << errno;
        }
        failed = true;
        break;
      }
      return sent;
    }

    // One message per block through sendmmsg.
    std::uint64_t send_each(const datagram_batch_request &r, destination_t &destination) {
      const control_t control = source_control(r.source_address);
      auto &entries = scratch().entries;
      auto &messages = scratch().messages;
      const std::size_t per_block = r.headers != nullptr ? 2 : 1;
      entries.resize(r.block_count * per_block);
      messages.assign(r.block_count, mmsghdr {});
      for (std::uint64_t i = 0; i < r.block_count; ++i) {
        const std::uint64_t block = r.block_offset + i;
        iovec *iov = entries.data() + i * per_block;
        if (r.headers != nullptr) {
          iov[0] = {const_cast<std::uint8_t *>(r.headers + block * r.header_size), r.header_size};
        }
        iov[per_block - 1] = {const_cast<std::uint8_t *>(payload_of(r, block)), r.payload_size};
        msghdr &m = messages[i].msg_hdr;
        m.msg_name = &destination.storage;
        m.msg_namelen = destination.length;
        m.msg_iov = iov;
        m.msg_iovlen = per_block;
        m.msg_control = const_cast<std::uint8_t *>(control.bytes);
        m.msg_controllen = control.length;
      }

      std::uint64_t sent = 0;
      while (sent < r.block_count) {
        const int n = detail::current_datagram_calls().sendmmsg(r.socket, messages.data() + sent,
                                                                static_cast<unsigned>(r.block_count - sent), 0);
        if (n >= 0) {
          sent += static_cast<std::uint64_t>(n);
          continue;
        }
        if (errno == EAGAIN) {
          if (wait_writable(r.socket)) {
            continue;
          }
          return sent;
        }
        BOOST_LOG(warning_log) << "sendmmsg() failed: " << errno;
        return sent;
      }
      return sent;
    }

  }  // namespace

  bool send_datagram(const datagram_request &request) {
    destination_t destination = destination_of(request.target_address, request.target_port);
    control_t control = source_control(request.source_address);
    iovec iov[2];
    std::size_t count = 0;
    if (request.header != nullptr) {
      iov[count++] = {const_cast<std::uint8_t *>(request.header), request.header_size};
    }
    iov[count++] = {const_cast<std::uint8_t *>(request.payload), request.payload_size};
    msghdr message {};
    message.msg_name = &destination.storage;
    message.msg_namelen = destination.length;
    message.msg_iov = iov;
    message.msg_iovlen = count;
    message.msg_control = control.bytes;
    message.msg_controllen = control.length;

    const auto &calls = detail::current_datagram_calls();
    if (calls.sendmsg(request.socket, &message, 0) >= 0) {
      return true;
    }
    while (errno == EAGAIN) {
      pollfd descriptor {request.socket, POLLOUT, 0};
      if (calls.poll(&descriptor, 1, -1) != 1) {
        BOOST_LOG(warning_log) << "poll() failed: " << errno;
        break;
      }
      if (calls.sendmsg(request.socket, &message, 0) >= 0) {
        return true;
      }
    }
    BOOST_LOG(warning_log) << "sendmsg() failed: " << errno;
    return false;
  }

  batch_result send_datagram_batch(const datagram_batch_request &request) {
    destination_t destination = destination_of(request.target_address, request.target_port);
    bool failed = false;
    const std::uint64_t sent = send_with_offload(request, destination, failed);
    // Without offload support the very first send fails: the whole run goes
    // through sendmmsg. A failure after some groups went out is reported as
    // such, so that nothing already sent is sent again.
    if (!failed || sent > 0) {
      return {sent, request.block_count};
    }
    return {send_each(request, destination), request.block_count};
  }

}  // namespace platf
