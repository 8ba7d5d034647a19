#pragma once
// The host's tray icon, its menu and the desktop notifications. The tray is
// created, pumped and shut down on the main thread; the notifications may be
// called from any thread and return once shown (at once without a tray).

#include <string>

// 0 and the tray becomes active, or 1 after the warning "Failed to create
// system tray" (no display, no indicator).
int create_system_tray();

// One non-blocking iteration; 1 when the tray is not active.
int pump_system_tray();

int shutdown_system_tray();

void notify_pairing_request();
void notify_stream_started(const std::string &app_name);
void notify_stream_paused(const std::string &app_name);
void notify_app_stopped(const std::string &app_name);
