#pragma once
// SIGINT and SIGTERM reach their handlers on a thread of their own: the
// signal handler only writes the number into a pipe, so the handlers may log,
// allocate and lock without ever locking against the interrupted thread.

#include <functional>
#include <map>

// Signal number -> what to do when it arrives. Filled before
// start_signal_dispatch and not changed afterwards.
extern std::map<int, std::function<void()>> signal_handlers;

// Calls the entry of signal_handlers for the number (on the dispatch thread).
void dispatch_signal(int signal_number);

// Installs the forwarding handler for every number in signal_handlers and
// starts the dispatch thread.
void start_signal_dispatch();

// Stops and joins the dispatch thread; signals that arrive later are dropped.
void stop_signal_dispatch();
