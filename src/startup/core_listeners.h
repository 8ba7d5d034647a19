#pragma once
// The three core listener threads: pairing servers, web administration
// server, RTSP server. Each runs its server function until the server sees
// the "shutdown" event.

#include "foundation/mail.h"

#include <thread>

struct core_listener_threads {
  std::thread pairing;
  std::thread web_ui;
  std::thread rtsp;

  // Joins, in the order of start, each thread that is joinable.
  void join_all();
};

// Starts the three threads. Assigning over a running thread ends the process.
void start_core_listeners(core_listener_threads &threads, const safe::mail_event_t<bool> &shutdown_event);

// Runs one server function; a standard exception out of it (unless shutdown
// was requested already) reports the listener as failed and raises "shutdown".
void core_thread_wrapper(void (*server)(), int port_offset, safe::mail_event_t<bool> shutdown_event);
