// Without a display the tray is not created and nothing depends on it.

#include "services/system_tray.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

  TEST(SystemTrayWithoutDisplay, WarnsOnceAndEveryTrayCallDoesNothing) {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");

    // Before any creation, as with "system_tray" off.
    EXPECT_EQ(pump_system_tray(), 1);
    notify_pairing_request();

    log_capture log;
    EXPECT_EQ(create_system_tray(), 1);
    auto text = log.text();
    EXPECT_NE(text.find("Warning: Failed to create system tray"), std::string::npos) << text;
    EXPECT_EQ(text.find("Failed to create system tray"), text.rfind("Failed to create system tray"));

    EXPECT_EQ(pump_system_tray(), 1);
    notify_stream_started("Steam");
    notify_stream_paused("Steam");
    notify_app_stopped("Steam");
    EXPECT_EQ(shutdown_system_tray(), 0);
    EXPECT_EQ(log.text(), text);
  }

}  // namespace
