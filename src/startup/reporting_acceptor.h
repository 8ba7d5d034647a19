#pragma once
// A bare TCP listener on a core port: it binds, reports, listens and keeps
// its heartbeat going until the process "shutdown" event is set, and accepts
// nothing.

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>

// `on_bind_failure` is called instead of throwing when the bind fails.
void run_reporting_acceptor(std::uint16_t port,
                            const std::function<void(const boost::system::error_code &)> &on_bind_failure);
