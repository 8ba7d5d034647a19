#pragma once
// A base port whose four core listener ports (base - 5, base, base + 1,
// base + 21) are free right now and that no other test process holds. Tests
// run in parallel and their hosts bind late: each test process claims its
// base with an abstract socket name it keeps until it ends.

#include <cstdint>

namespace test_support {

  std::uint16_t free_base_port();

  // True when a TCP socket can bind and listen on the port of 0.0.0.0.
  bool tcp_port_free(std::uint16_t port);

}  // namespace test_support
