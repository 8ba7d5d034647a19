#pragma once
// The password checks of browser sign-ins, beside the accept loop: bcrypt
// takes a good part of a second, and the accept loop must never wait for it.

#include "browser/bridge_worker.h"
#include "browser/control_operations.h"
#include "browser/side_worker.h"

#include <cstddef>
#include <optional>
#include <string>

namespace browser {

  inline constexpr std::size_t password_check_capacity = 2;

  struct password_check_job {
    bridge_socket socket;  // the gateway's connection, answered once the check is done
    password_check check;
  };

  struct finished_password_check {
    bridge_socket socket;
    std::string account;
    std::optional<std::string> hash;  // the stored hash when the password matched it
    bool failed = false;  // the users database did not open
  };

  class password_checks: public side_worker<password_check_job, finished_password_check> {
  public:
    explicit password_checks(std::size_t capacity = password_check_capacity);
  };

}  // namespace browser
