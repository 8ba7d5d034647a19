/*
 * Asks the kernel over a netlink socket which user owns the far end of a local TCP connection.
 * peer_is_own_user() reads the address pair off the connected socket, tcp_socket_owner() sends one
 * query for it and checks the answer against the pair, and the owner is then compared with the
 * effective user. A step that fails makes the peer count as foreign.
 */
#include "browser/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace browser {

  namespace {
    class netlink_socket {
    public:
      netlink_socket(): fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
      ~netlink_socket() {
        if (fd_ >= 0) {
          ::close(fd_);
        }
      }
      netlink_socket(const netlink_socket &) = delete;
      netlink_socket &operator=(const netlink_socket &) = delete;
      int get() const { return fd_; }

    private:
      int fd_;
    };

    struct diag_request {
      nlmsghdr header;
      inet_diag_req_v2 request;
    };
  }  // namespace

  std::optional<uid_t> tcp_socket_owner(const sockaddr_in &peer, const sockaddr_in &local) {
    netlink_socket diag;
    if (diag.get() < 0) {
      return std::nullopt;
    }
    // One exact lookup (no dump) by the peer socket's own view of the pair.
    diag_request message {};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0U;
    // The pair is mirrored: the peer's address is the source here, because the socket looked up is
    // the peer's own, not the one this process holds. Ports and addresses are copied as they are,
    // since both structures keep them in network byte order.
    message.request.id.idiag_sport = peer.sin_port;
    message.request.id.idiag_dport = local.sin_port;
    message.request.id.idiag_src[0] = peer.sin_addr.s_addr;
    message.request.id.idiag_dst[0] = local.sin_addr.s_addr;
    // No cookie is known for this socket, so the lookup goes by addresses and ports alone.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag.get(), &message, sizeof(message), 0, reinterpret_cast<sockaddr *>(&kernel), sizeof(kernel)) < 0) {
      return std::nullopt;
    }
    // Aligned because the bytes are read in place as a netlink header.
    alignas(nlmsghdr) char reply[8192];
    ssize_t length;
    do {
      length = ::recv(diag.get(), reply, sizeof(reply), 0);
    } while (length < 0 && errno == EINTR);
    if (length < 0) {
      return std::nullopt;
    }
    auto remaining = static_cast<int>(length);
    for (auto *header = reinterpret_cast<nlmsghdr *>(reply); NLMSG_OK(header, remaining); header = NLMSG_NEXT(header, remaining)) {
      // The length is checked before the payload is read as a diagnostic message.
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return std::nullopt;  // an error (the socket is gone) or something unexpected
      }
      const auto *found = static_cast<const inet_diag_msg *>(NLMSG_DATA(header));
      // A lookup may also find a listener on the same port, which has no remote end; comparing the
      // pair rejects it.
      if (found->id.idiag_sport != peer.sin_port || found->id.idiag_dport != local.sin_port ||
          found->id.idiag_src[0] != peer.sin_addr.s_addr || found->id.idiag_dst[0] != local.sin_addr.s_addr) {
        return std::nullopt;
      }
      return found->idiag_uid;
    }
    return std::nullopt;
  }

  bool peer_is_own_user(int connected_socket) {
    sockaddr_in peer {};
    sockaddr_in local {};
    socklen_t peer_length = sizeof(peer);
    socklen_t local_length = sizeof(local);
    if (::getpeername(connected_socket, reinterpret_cast<sockaddr *>(&peer), &peer_length) != 0 ||
        ::getsockname(connected_socket, reinterpret_cast<sockaddr *>(&local), &local_length) != 0 ||
        peer.sin_family != AF_INET || local.sin_family != AF_INET) {
      return false;
    }
    const auto owner = tcp_socket_owner(peer, local);
    return owner && *owner == ::geteuid();
  }

}  // namespace browser
