#pragma once
// Server functions of the pairing and web administration listener threads,
// standing in for pairhttp::start and confighttp::start until those are part
// of the build. They run the real servers of those listeners (pairing HTTP,
// pairing HTTPS, web UI HTTPS) with the supervision wrapper and route guard,
// serving the routes that exist so far, until the process "shutdown" event
// is set. A server that fails to start is logged and reported; the start-up
// wait then misses its listener.

void run_pairing_listeners();
void run_web_ui_listener();
