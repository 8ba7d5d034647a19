#include "foundation/signal_dispatch.h"

#include "foundation/logging.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

std::map<int, std::function<void()>> signal_handlers;

namespace {
  int pipe_read = -1;
  int pipe_write = -1;
  std::thread dispatch_thread;

  constexpr unsigned char stop_byte = 0;

  extern "C" void forward_signal(int signal_number) {
    int saved = errno;
    auto byte = static_cast<unsigned char>(signal_number);
    // A full pipe drops the signal: enough of the same are queued already.
    [[maybe_unused]] auto written = ::write(pipe_write, &byte, 1);
    errno = saved;
  }

  void dispatch_loop() {
    for (;;) {
      unsigned char byte = 0;
      auto n = ::read(pipe_read, &byte, 1);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0 || byte == stop_byte) {
        return;
      }
      dispatch_signal(byte);
    }
  }
}  // namespace

void dispatch_signal(int signal_number) {
  auto handler = signal_handlers.find(signal_number);
  if (handler != signal_handlers.end()) {
    handler->second();
  }
}

void start_signal_dispatch() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    BOOST_LOG(error_log) << "Signal handling unavailable: " << std::strerror(errno);
    return;
  }
  pipe_read = fds[0];
  pipe_write = fds[1];
  ::fcntl(pipe_write, F_SETFL, ::fcntl(pipe_write, F_GETFL) | O_NONBLOCK);
  dispatch_thread = std::thread {dispatch_loop};

  struct sigaction action {};
  action.sa_handler = forward_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (auto &[number, handler] : signal_handlers) {
    ::sigaction(number, &action, nullptr);
  }
}

void stop_signal_dispatch() {
  if (!dispatch_thread.joinable()) {
    return;
  }
  // Blocking: the stop byte must not be lost to a full pipe.
  ::fcntl(pipe_write, F_SETFL, ::fcntl(pipe_write, F_GETFL) & ~O_NONBLOCK);
  [[maybe_unused]] auto written = ::write(pipe_write, &stop_byte, 1);
  dispatch_thread.join();
}
