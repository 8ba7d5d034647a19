#include "foundation/host_supervision.h"
#include "foundation/json_text.h"
#include "foundation/process_objects.h"
#include "foundation/supervision_state.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace host_supervision {

  namespace detail {
    supervision_state &state() {
      static supervision_state the_state;
      return the_state;
    }

    void raise_process_shutdown() {
      if (auto hub = process_mail_hub) {
        hub->get_or_create_event<bool>("shutdown")->set(true);
      }
    }
  }  // namespace detail

  using detail::state;
  using clock = std::chrono::steady_clock;

  bool is_supervised() {
    return state().supervised;
  }

  bool is_application_ready() {
    return state().application_ready;
  }

  bool supervision_guard_enabled() {
    return true;
  }

  bool shutdown_requested() {
    if (state().supervised && state().channel_lost) {
      return true;
    }
    auto hub = process_mail_hub;
    return hub && hub->get_or_create_event<bool>("shutdown")->peek();
  }

  void mark_channel_lost() {
    state().channel_lost = true;
  }

  bool send_supervisor_message(const nlohmann::json &message, int deadline_ms) {
    auto &s = state();
    if (!s.supervised || s.channel_lost) {
      return false;
    }
    auto start = clock::now();
    auto text = json_text(message);
    if (text.size() > max_message_size) {
      return false;
    }
    auto deadline = start + std::chrono::milliseconds {deadline_ms};
    std::unique_lock lock {s.send_mutex, deadline};
    if (!lock.owns_lock()) {
      return false;
    }
    int fd = s.supervisor_fd;
    if (fd < 0) {
      return false;
    }
    for (;;) {
      auto sent = ::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent == static_cast<ssize_t>(text.size())) {
        return true;
      }
      if (sent >= 0 || (errno != EAGAIN && errno != EINTR)) {
        s.channel_lost = true;
        return false;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
      if (left < std::chrono::milliseconds {1}) {
        return false;
      }
      pollfd writable {fd, POLLOUT, 0};
      ::poll(&writable, 1, static_cast<int>(left.count() < 51 ? left.count() : 50));
      if (clock::now() >= deadline) {
        return false;
      }
    }
  }

  int receive_supervisor_message(nlohmann::json &message) {
    int fd = state().supervisor_fd;
    if (fd < 0) {
      return -1;
    }
    char buffer[max_message_size];
    iovec part {buffer, sizeof(buffer)};
    msghdr header {};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    auto received = ::recvmsg(fd, &header, MSG_DONTWAIT);
    if (received < 0) {
      return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
    }
    // Empty: the peer closed. Truncated or with descriptors: nothing we accept.
    if (received == 0 || (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
      return -1;
    }
    auto parsed = nlohmann::json::parse(buffer, buffer + received, nullptr, false, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      return -1;
    }
    message = std::move(parsed);
    return 1;
  }

}  // namespace host_supervision
