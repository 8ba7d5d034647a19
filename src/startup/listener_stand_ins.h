#pragma once
// Server functions of the pairing and web administration listener threads,
// standing in for their servers until those are part of the build. Each binds its real port, reports "bound" and "listening" with the
// heartbeat, serves the routes that exist so far and returns once the process
// "shutdown" event is set. A failure to start is thrown out of the function.

void run_pairing_listeners();
void run_web_ui_listener();
