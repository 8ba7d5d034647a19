#include "rudp/rudp.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

  int set_int(int socket, int level, int name, int value) {
    return setsockopt(socket, level, name, &value, sizeof(value));
  }

  int set_timeout(int socket, int name, int milliseconds) {
    timeval tv {milliseconds / 1000, (milliseconds % 1000) * 1000};
    return setsockopt(socket, SOL_SOCKET, name, &tv, sizeof(tv));
  }

  int set_nonblocking(int socket, bool on) {
    const int flags = fcntl(socket, F_GETFL);
    if (flags < 0) {
      return -1;
    }
    return fcntl(socket, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) < 0 ? -1 : 0;
  }

  // Traffic class 0xB9 on both families; which of the two applies depends on
  // the peer, so neither result counts.
  int set_traffic_class(int socket, int value) {
    const int tos = value != 0 ? 0xB9 : 0;
    set_int(socket, IPPROTO_IP, IP_TOS, tos);
    set_int(socket, IPPROTO_IPV6, IPV6_TCLASS, tos);
    return set_int(socket, SOL_SOCKET, SO_PRIORITY, value != 0 ? 6 : 0);
  }

  bool transient_send_error(int error) {
    switch (error) {
      case EAGAIN:
      case EADDRNOTAVAIL:
      case ENETDOWN:
      case ENETUNREACH:
      case EHOSTDOWN:
      case EHOSTUNREACH:
        return true;
      default:
        return false;
    }
  }

  constexpr std::size_t max_buffers = 64;

  bool to_iovecs(const rudp_buffer *buffers, std::size_t count, iovec (&vectors)[max_buffers]) {
    if (count > max_buffers) {
      return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
      vectors[i] = {buffers[i].data, buffers[i].length};
    }
    return true;
  }

}  // namespace

rudp_socket rudp_socket_create(int family, rudp_socket_kind kind) {
  // Close-on-exec: applications the host launches must not inherit the control socket.
  const int fd = socket(family, (kind == rudp_socket_kind::datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (fd < 0 || kind != rudp_socket_kind::datagram) {
    return fd;
  }
  if (family == AF_INET6) {
    set_int(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
    set_int(fd, IPPROTO_IP, IP_PKTINFO, 1);
    set_int(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
  } else {
    set_int(fd, IPPROTO_IP, IP_PKTINFO, 1);
  }
  return fd;
}

int rudp_socket_bind(rudp_socket socket, const rudp_address *address) {
  return bind(socket, reinterpret_cast<const sockaddr *>(&address->storage), address->length) < 0 ? -1 : 0;
}

int rudp_socket_get_address(rudp_socket socket, rudp_address *address) {
  socklen_t length = sizeof(address->storage);
  if (getsockname(socket, reinterpret_cast<sockaddr *>(&address->storage), &length) < 0) {
    return -1;
  }
  address->length = length;
  return 0;
}

void rudp_socket_destroy(rudp_socket socket) {
  if (socket != -1) {
    close(socket);
  }
}

int rudp_socket_set_option(rudp_socket socket, int option, int value) {
  int result = -1;
  switch (option) {
    case RUDP_SOCKOPT_NONBLOCK:
      result = set_nonblocking(socket, value != 0);
      break;
    case RUDP_SOCKOPT_RCVBUF:
      result = set_int(socket, SOL_SOCKET, SO_RCVBUF, value);
      break;
    case RUDP_SOCKOPT_SNDBUF:
      result = set_int(socket, SOL_SOCKET, SO_SNDBUF, value);
      break;
    case RUDP_SOCKOPT_REUSEADDR:
      result = set_int(socket, SOL_SOCKET, SO_REUSEADDR, value);
      break;
    case RUDP_SOCKOPT_RCVTIMEO:
      result = set_timeout(socket, SO_RCVTIMEO, value);
      break;
    case RUDP_SOCKOPT_SNDTIMEO:
      result = set_timeout(socket, SO_SNDTIMEO, value);
      break;
    case RUDP_SOCKOPT_NODELAY:
      result = set_int(socket, IPPROTO_TCP, TCP_NODELAY, value);
      break;
    case RUDP_SOCKOPT_TTL:
      result = set_int(socket, IPPROTO_IP, IP_TTL, value);
      break;
    case RUDP_SOCKOPT_QOS:
      result = set_traffic_class(socket, value);
      break;
    default:
      return -1;
  }
  return result < 0 ? -1 : 0;
}

int rudp_socket_send(rudp_socket socket, const rudp_address *destination, const rudp_address *source,
                     const rudp_buffer *buffers, std::size_t buffer_count) {
  iovec vectors[max_buffers];
  if (!to_iovecs(buffers, buffer_count, vectors)) {
    return -1;
  }

  msghdr message {};
  message.msg_name = const_cast<sockaddr_storage *>(&destination->storage);
  message.msg_namelen = destination->length;
  message.msg_iov = vectors;
  message.msg_iovlen = buffer_count;

  // The reply must leave from the address the peer sent to.
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(in6_pktinfo))] {};
  const int family = source != nullptr ? source->storage.ss_family : AF_UNSPEC;
  if (family == AF_INET) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info {};
    info.ipi_spec_dst = reinterpret_cast<const sockaddr_in *>(&source->storage)->sin_addr;
    std::memcpy(CMSG_DATA(header), &info, sizeof(info));
  } else if (family == AF_INET6) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IPV6;
    header->cmsg_type = IPV6_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    in6_pktinfo info {};
    info.ipi6_addr = reinterpret_cast<const sockaddr_in6 *>(&source->storage)->sin6_addr;
    std::memcpy(CMSG_DATA(header), &info, sizeof(info));
  }

  const ssize_t sent = sendmsg(socket, &message, MSG_NOSIGNAL);
  if (sent < 0) {
    return transient_send_error(errno) ? 0 : -1;
  }
  return static_cast<int>(sent);
}

int rudp_socket_receive(rudp_socket socket, rudp_address *sender, rudp_address *destination, rudp_buffer *buffers,
                        std::size_t buffer_count) {
  iovec vectors[max_buffers];
  if (!to_iovecs(buffers, buffer_count, vectors)) {
    return -1;
  }
  alignas(cmsghdr) std::uint8_t control[1024];
  msghdr message {};
  message.msg_name = &sender->storage;
  message.msg_namelen = sizeof(sender->storage);
  message.msg_iov = vectors;
  message.msg_iovlen = buffer_count;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);

  const ssize_t received = recvmsg(socket, &message, MSG_NOSIGNAL);
  if (received < 0) {
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
  if (message.msg_flags & MSG_TRUNC) {
    return -2;
  }
  sender->length = message.msg_namelen;

  // A dual-stack socket reports IPv4 datagrams with both kinds of packet
  // info; the IPv4 one wins so that IPv4 clients are answered with IPv4 info.
  bool have_v4 = false, have_v6 = false;
  for (cmsghdr *header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (!have_v4 && header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(header), sizeof(info));
      std::memset(&destination->storage, 0, sizeof(destination->storage));
      auto *v4 = reinterpret_cast<sockaddr_in *>(&destination->storage);
      v4->sin_family = AF_INET;
      v4->sin_addr = info.ipi_addr;
      destination->length = sizeof(sockaddr_in);
      have_v4 = true;
    } else if (!have_v4 && !have_v6 && header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(header), sizeof(info));
      std::memset(&destination->storage, 0, sizeof(destination->storage));
      auto *v6 = reinterpret_cast<sockaddr_in6 *>(&destination->storage);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = info.ipi6_addr;
      destination->length = sizeof(sockaddr_in6);
      have_v6 = true;
    }
  }
  return static_cast<int>(received);
}

int rudp_socket_wait(rudp_socket socket, std::uint32_t *condition, std::uint32_t timeout_ms) {
  pollfd descriptor {socket, 0, 0};
  if (*condition & RUDP_SOCKET_WAIT_SEND) {
    descriptor.events |= POLLOUT;
  }
  if (*condition & RUDP_SOCKET_WAIT_RECEIVE) {
    descriptor.events |= POLLIN;
  }
  const int ready = poll(&descriptor, 1, static_cast<int>(timeout_ms > 0x7FFFFFFF ? 0x7FFFFFFF : timeout_ms));
  if (ready < 0) {
    if (errno == EINTR && (*condition & RUDP_SOCKET_WAIT_INTERRUPT)) {
      *condition = RUDP_SOCKET_WAIT_INTERRUPT;
      return 0;
    }
    return -1;
  }
  *condition = 0;
  if (ready == 0) {
    return 0;
  }
  if (descriptor.revents & POLLOUT) {
    *condition |= RUDP_SOCKET_WAIT_SEND;
  }
  if (descriptor.revents & POLLIN) {
    *condition |= RUDP_SOCKET_WAIT_RECEIVE;
  }
  return 0;
}
