#pragma once
// The VM maintenance thread: guest leases expire every 5 s, running VMs are
// probed for guests from the second round on.

#include <stop_token>
#include <thread>

void guest_discovery_loop(std::stop_token stop);

// Stops and joins the thread, then shuts the guest stream proxy down; runs on
// every way out once supervision has begun, with VM hosting on or off.
void stop_vm_maintenance(std::jthread &guest_discovery_thread);
