#pragma once
// The control stream's host: up to 128 peers, every channel the transport
// allows, unlimited bandwidth and the control socket's traffic class. The
// foundation's net::create_rudp_host (target rudp_net) wraps these.

#include "rudp/rudp.h"

// Binds "::" (dual stack) or "0.0.0.0" (IPv4 only) with the port into
// `address`, which the caller keeps. Null when the host cannot be created,
// typically because another socket holds the port.
rudp_host *rudp_control_host_create(bool dual_stack, rudp_address &address, std::uint16_t port);

// Disconnects every peer at once (no acknowledgements awaited), then destroys the host.
void rudp_control_host_destroy(rudp_host *host);
