#pragma once
// The system calls the datagram senders make, replaceable so that tests can
// see what is sent per call and make a call fail.

#include <poll.h>
#include <sys/socket.h>

namespace platf::detail {

  struct datagram_calls {
    ssize_t (*sendmsg)(int socket, const msghdr *message, int flags);
    int (*sendmmsg)(int socket, mmsghdr *messages, unsigned int count, int flags);
    int (*poll)(pollfd *descriptors, nfds_t count, int timeout);
  };

  const datagram_calls &system_datagram_calls();
  // Null restores the system calls.
  void set_datagram_calls(const datagram_calls *calls);
  const datagram_calls &current_datagram_calls();

}  // namespace platf::detail
