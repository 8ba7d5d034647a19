#pragma once
// The password checks of browser sign-ins, on a thread of their own: bcrypt
// takes a good part of a second, and the accept loop, which answers the
// gateway's health checks and every signed-in request, must never wait for
// it. At most `capacity` checks are waiting, running or unanswered at once;
// the accept loop refuses more and answers the finished ones on its passes.

#include "browser/bridge_worker.h"
#include "browser/control_operations.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace browser {

  inline constexpr std::size_t password_check_capacity = 2;

  class password_checks {
  public:
    struct finished {
      bridge_socket socket;  // the gateway's connection, still to be answered
      std::string account;
      std::optional<std::string> hash;  // the stored hash when the password matched it
      bool failed = false;  // the users database did not open
    };

    explicit password_checks(std::size_t capacity = password_check_capacity);
    ~password_checks();
    password_checks(const password_checks &) = delete;
    password_checks &operator=(const password_checks &) = delete;

    bool has_room();
    // Takes the connection over; call only when has_room() said so.
    void submit(bridge_socket socket, password_check check);
    std::vector<finished> take_finished();
    // Ends the thread; connections not answered yet are closed unanswered.
    void stop();

  private:
    struct waiting {
      bridge_socket socket;
      password_check check;
    };

    void run();

    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<waiting> queue_;
    std::vector<finished> finished_;
    std::size_t outstanding_ = 0;  // submitted and not taken back yet
    bool stopping_ = false;
    std::thread thread_;
  };

}  // namespace browser
