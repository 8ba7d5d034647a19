#pragma once
// The control stream's host: up to 128 peers, every channel the transport
// allows, unlimited bandwidth and the control socket's traffic class. The
// foundation's network helpers create it with their address-family setting.

#include "rudp/rudp.h"

#include <memory>

void destroy_rudp_host(rudp_host *host);

struct rudp_host_deleter {
  void operator()(rudp_host *host) const { destroy_rudp_host(host); }
};

using rudp_host_ptr = std::unique_ptr<rudp_host, rudp_host_deleter>;

// Binds "::" (dual stack) or "0.0.0.0" (IPv4 only) with the port into
// `address`, which the caller keeps. Empty when the host cannot be created,
// typically because another socket holds the port.
rudp_host_ptr create_rudp_host(bool dual_stack, rudp_address &address, std::uint16_t port);
