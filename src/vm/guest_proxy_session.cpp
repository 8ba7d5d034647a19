// Binding a session's six host ports and the life of its relay thread.

#include "vm/guest_proxy_session.h"

#include "foundation/logging.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vm::proxy_detail {

  namespace {

    // Opens six consecutive host ports from the session's base port and runs the relay loop over
    // them on a thread of its own. Index 0 to 5 picks both the host port and the guest port behind
    // it, with UDP in the middle three and TCP around them. Starting first clears away an earlier
    // run; stopping raises the shared flag, waits for the thread, then closes what is left.
    bool is_udp_index(int index) {
      return index >= 1 && index <= 3;
    }

    // Runs at the thread's end and again in stop(); the -1 makes the second call harmless, where
    // closing a number twice could hit an unrelated descriptor.
    void close_sockets(Session &session) {
      for (auto &fd : session.sockets) {
        if (fd != -1) {
          ::close(fd);
          fd = -1;
        }
      }
    }

    int bind_listener(int index, std::int32_t port) {
      const int type = (is_udp_index(index) ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
      const int fd = ::socket(AF_INET, type, 0);
      if (fd < 0) {
        throw std::runtime_error("socket failed");
      }
      // Lets a restarted session bind its TCP ports while old connections linger in TIME_WAIT.
      if (!is_udp_index(index)) {
        int one = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
          ::close(fd);
          throw std::runtime_error("setsockopt failed");
        }
      }
      sockaddr_in address {};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_ANY);
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
          (!is_udp_index(index) && ::listen(fd, 32) != 0)) {
        ::close(fd);
        throw std::runtime_error("bind/listen failed");
      }
      return fd;
    }

  }  // namespace

  Session::~Session() {
    stop(*this);
  }

  std::int32_t guest_port_of(const GuestProxyTarget &target, int index) {
    switch (index) {
      case 0:
        return target.rtsp_port;
      case 1:
        return target.video_port;
      case 2:
        return target.audio_port;
      case 3:
        return target.control_port;
      case 4:
        return target.https_port;
      default:
        return target.http_port;
    }
  }

  // The join comes before the close, so the relay never polls closed descriptors. It must not run
  // on the session's own thread, which cannot join itself. On a session that was never started it
  // only raises the flag.
  void stop(Session &session) {
    session.running = false;
    session.stop_flag->store(true);
    if (session.thread.joinable()) {
      session.thread.join();
    }
    close_sockets(session);
  }

  bool start(Session &session) {
    if (session.running) {
      return true;
    }
    // A relay that failed by itself leaves a finished but still joinable thread; assigning a new
    // one over it would terminate the process.
    stop(session);
    try {
      session.stop_flag = std::make_shared<std::atomic<bool>>(false);
      for (int index = 0; index < socket_count; ++index) {
        const int fd = bind_listener(index, session.base_port + index);
        if (session.sockets[index] != -1) {
          ::close(session.sockets[index]);
        }
        session.sockets[index] = fd;
      }
      // The thread owns its own handle: a restart replaces the session's.
      session.thread = std::thread([&session, flag = session.stop_flag] {
        // Waits until start() has set `running`; otherwise an early failure could set it to false
        // and start() would then overwrite that with true.
        while (!session.running && !flag->load()) {
          std::this_thread::yield();
        }
        if (!flag->load()) {
          try {
            relay_session(session, *flag);
          } catch (const std::exception &) {
            session.running = false;
            flag->store(true);
          }
        }
        close_sockets(session);
      });
      session.running = true;
      return true;
    } catch (const std::exception &error) {
      // Also closes the ports bound before the failure, for instance the first two when the third
      // is taken.
      stop(session);
      BOOST_LOG(error_log) << "Failed to start VM proxy session " << session.id << ": " << error.what();
      return false;
    }
  }

}  // namespace vm::proxy_detail
