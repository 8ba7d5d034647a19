#include "foundation/config.h"
#include "foundation/config_apply.h"
#include "foundation/config_readers.h"
#include "foundation/host_supervision.h"
#include "foundation/logging.h"
#include "foundation/supervision_state.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace host_supervision {

  using detail::state;

  namespace {
    // The settings reader keeps the default for a port it refuses and the
    // field holds only 16 bits: the raw text must name exactly the base port.
    bool raw_port_matches(int base_port) {
      auto raw = config::raw_config_map.find("port");
      if (raw == config::raw_config_map.end()) {
        return true;
      }
      return config::integer_from_text(raw->second) == base_port;
    }

    std::optional<int> descriptor_number(const char *text) {
      std::string_view digits {text};
      bool negative = !digits.empty() && digits.front() == '-';
      if (negative) {
        digits.remove_prefix(1);
      }
      if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
      }
      int value = std::atoi(std::string {digits}.c_str());
      if (negative && value != 0) {
        return std::nullopt;
      }
      return value;
    }

    bool is_connected_unix_seqpacket(int fd) {
      int type = 0;
      socklen_t length = sizeof(type);
      if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET) {
        return false;
      }
      sockaddr_storage address {};
      length = sizeof(address);
      if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0 || address.ss_family != AF_UNIX) {
        return false;
      }
      length = sizeof(address);
      return ::getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0 && address.ss_family == AF_UNIX;
    }

    bool adopt_channel(const char *variable) {
      auto fd = descriptor_number(variable);
      if (!fd || !is_connected_unix_seqpacket(*fd)) {
        BOOST_LOG(fatal_log) << "QUILLMERE_SUPERVISOR_FD must be a connected Unix SOCK_SEQPACKET socket";
        return false;
      }
      state().supervisor_fd = *fd;
      int flags = ::fcntl(*fd, F_GETFL);
      if (::fcntl(*fd, F_SETFD, FD_CLOEXEC) != 0 || flags < 0 || ::fcntl(*fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        BOOST_LOG(fatal_log) << "Could not secure supervisor descriptor: " << std::strerror(errno);
        return false;
      }
      return true;
    }

    nlohmann::json configuration_message() {
      const int base = config::host.port;
      auto port = [](const char *name, int number) {
        return nlohmann::json {{"name", name}, {"port", number}, {"protocol", "tcp"}};
      };
      return {
        {"event", "configuration"},
        {"schema", 1},
        {"base_port", base},
        {"address_family", config::host.address_family},
        {"ports",
         {port("pairhttp_https", base - 5), port("pairhttp_http", base), port("confighttp_https", base + 1),
          port("rtsp", base + 21)}},
      };
    }

    bool wait_for_start_command() {
      for (;;) {
        if (shutdown_requested()) {
          return false;
        }
        pollfd input {state().supervisor_fd, POLLIN, 0};
        int ready = ::poll(&input, 1, 100);
        if ((ready < 0 && errno != EINTR) || (ready > 0 && (input.revents & (POLLERR | POLLHUP | POLLNVAL)))) {
          BOOST_LOG(error_log) << "Supervisor disconnected before start";
          return false;
        }
        nlohmann::json message;
        int received = receive_supervisor_message(message);
        if (received < 0) {
          BOOST_LOG(error_log) << "Invalid or closed supervisor channel before start";
          return false;
        }
        if (received == 0) {
          continue;
        }
        auto command = message.find("command");
        if (command == message.end() || *command != "start") {
          BOOST_LOG(error_log) << "Expected supervisor start command";
          return false;
        }
        return true;
      }
    }

    // An abstract datagram socket named after the base port: a second host on
    // the same ports cannot bind it while this one lives. -1 with errno set
    // when it cannot be created or bound.
    int bind_singleton(int base_port) {
      int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        return -1;
      }
      sockaddr_un address {};
      address.sun_family = AF_UNIX;
      auto name = "quillmere-host-core:" + std::to_string(base_port);
      std::memcpy(address.sun_path + 1, name.data(), name.size());
      auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      if (::bind(fd, reinterpret_cast<sockaddr *>(&address), length) == 0) {
        return fd;
      }
      int error = errno;
      ::close(fd);
      errno = error;
      return -1;
    }

    void log_singleton_refusal(int base_port) {
      BOOST_LOG(fatal_log) << "Cannot acquire host singleton for base port " << base_port << ": " << std::strerror(errno);
    }

    bool take_singleton(int base_port) {
      int fd = bind_singleton(base_port);
      if (fd < 0) {
        log_singleton_refusal(base_port);
        return false;
      }
      state().singleton_fd = fd;
      return true;
    }

    bool begin_steps() {
      auto &s = state();
      s.application_ready = false;
      s.listener_bits = 0;
      s.listener_failure = false;
      s.intent_exit_status = 0;
      if (!port_configuration_valid()) {
        return false;
      }
      const int base = config::host.port;

      const char *variable = std::getenv("QUILLMERE_SUPERVISOR_FD");
      if (variable) {
        if (!adopt_channel(variable)) {
          return false;
        }
        s.supervised = true;
        s.application_ready = false;
        s.channel_lost = false;
        s.watchdog_stop = false;
        s.listener_bits = 0;
        if (!send_supervisor_message(configuration_message(), 2000)) {
          BOOST_LOG(fatal_log) << "Could not deliver supervisor configuration within 2 seconds";
          return false;
        }
        if (!wait_for_start_command()) {
          return false;
        }
      }

      if (!take_singleton(base)) {
        return false;
      }
      if (s.supervised) {
        detail::start_watchdog();
      }
      return true;
    }
  }  // namespace

  bool port_configuration_valid() {
    const int base = config::host.port;
    const auto &family = config::host.address_family;
    if (!raw_port_matches(base)) {
      BOOST_LOG(fatal_log) << "Invalid base port configuration; refusing a default or truncated port";
      return false;
    }
    if (base < 6 || base > 65514 || (family != "ipv4" && family != "both")) {
      BOOST_LOG(fatal_log) << "Invalid core listener port family or address family";
      return false;
    }
    return true;
  }

  bool begin() {
    if (begin_steps()) {
      return true;
    }
    end_supervision();
    return false;
  }

  bool singleton_held_elsewhere() {
    const int base = config::host.port;
    int fd = bind_singleton(base);
    if (fd >= 0) {
      ::close(fd);
      return false;
    }
    if (errno != EADDRINUSE) {
      return false;
    }
    log_singleton_refusal(base);
    return true;
  }

  void end_supervision() {
    auto &s = state();
    s.watchdog_stop = true;
    if (s.watchdog.joinable() && s.watchdog.get_id() != std::this_thread::get_id()) {
      s.watchdog.join();
    }
    {
      std::lock_guard lock {s.send_mutex};
      for (auto *fd : {&s.supervisor_fd, &s.singleton_fd}) {
        if (int open = fd->exchange(-1); open >= 0) {
          ::close(open);
        }
      }
    }
    s.supervised = false;
    s.application_ready = false;
  }

}  // namespace host_supervision
