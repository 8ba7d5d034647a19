#pragma once
// Server function of the web administration listener thread, standing in for
// confighttp::start until that is part of the build. It runs the real web UI
// HTTPS server with the supervision wrapper and route guard, serving the
// routes that exist so far, until the process "shutdown" event is set. A
// server that fails to start is logged and reported; the start-up wait then
// misses its listener.

void run_web_ui_listener();
