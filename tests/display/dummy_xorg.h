#pragma once
// A private Xorg with the dummy video driver: real XRandR mode switching on
// DUMMY0 (the configured modes plus the driver's built-in ones), DUMMY1 to
// DUMMY15 disconnected until a test gives one a mode. Xorg needs root; tests
// skip without it.

#include "support/temp_directory.h"
#include "support/x_server_process.h"

#include "foundation/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>

namespace test_support {

  // The server's configuration (tests/support/dummy_xorg.conf) is shared with the end-to-end tests.
  class dummy_xorg {
  public:
    static bool usable() {
      return ::geteuid() == 0 && std::filesystem::exists("/usr/lib/xorg/modules/drivers/dummy_drv.so") &&
             std::system("command -v Xorg >/dev/null 2>&1") == 0;
    }

    dummy_xorg() {
      server_ = std::make_unique<x_server_process>(std::vector<std::string> {
        "Xorg", "-config", VELTRANE_SOURCE_DIR "/tests/support/dummy_xorg.conf", "-noreset", "-nolisten", "tcp",
        "-novtswitch", "-sharevts", "-logfile", (directory_ / "Xorg.log").string()});
    }

    bool running() const { return server_->running(); }
    const std::string &display() const { return server_->display(); }

  private:
    temp_directory directory_ {"dummy-xorg"};
    std::unique_ptr<x_server_process> server_;
  };

  // A fresh dummy server per test, with the capture settings that decide
  // which output is controlled back at their defaults around it.
  class dummy_xorg_test: public ::testing::Test {
  protected:
    void SetUp() override {
      if (!dummy_xorg::usable()) {
        GTEST_SKIP() << "Xorg with the dummy driver needs root and xserver-xorg-video-dummy";
      }
      server_ = std::make_unique<dummy_xorg>();
      ASSERT_TRUE(server_->running()) << "Xorg did not start";
      reset_capture_settings();
    }

    void TearDown() override { reset_capture_settings(); }

    static void reset_capture_settings() {
      config::video.capture = "";
      config::video.output_name = "";
    }

    std::unique_ptr<dummy_xorg> server_;
  };

  // Runs an X client command line (xrandr and the like) against DISPLAY; its output.
  inline std::string x_client_output(const std::string &command_line) {
    std::string output;
    if (FILE *pipe = ::popen((command_line + " 2>&1").c_str(), "r")) {
      char buffer[4096];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.append(buffer, n);
      }
      ::pclose(pipe);
    }
    return output;
  }

  // Whether xrandr's listing comes to match `pattern`. A client's one-way
  // requests (adding a mode, sizing the screen) may still wait in the server
  // after the client has gone, so a change is awaited, not assumed.
  inline bool xrandr_shows(const std::string &pattern) {
    const std::regex wanted(pattern);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
      if (std::regex_search(x_client_output("xrandr"), wanted)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  // What xrandr itself reads: the screen size and DUMMY0's geometry.
  struct xrandr_view {
    std::string screen;  // "1920 x 1080"
    std::string output;  // "1920x1080+0+0"
  };

  inline xrandr_view read_xrandr() {
    const auto text = x_client_output("xrandr");
    std::smatch screen, output;
    xrandr_view view;
    if (std::regex_search(text, screen, std::regex(R"(current (\d+ x \d+))"))) {
      view.screen = screen[1];
    }
    if (std::regex_search(text, output, std::regex(R"(DUMMY0 connected (?:primary )?(\d+x\d+\+\d+\+\d+))"))) {
      view.output = output[1];
    }
    return view;
  }

  // Widens the screen and places the active output's CRTC at (x, 0); xrandr
  // would move a lone output back to the origin.
  bool move_active_crtc_to(int x);

  // DUMMY1 active beside DUMMY0: two active outputs.
  inline bool add_second_output() {
    x_client_output("xrandr --addmode DUMMY1 1280x720");
    if (!xrandr_shows(R"(DUMMY1 disconnected[^\n]*\n\s+1280x720)")) {
      return false;
    }
    x_client_output("xrandr --output DUMMY1 --mode 1280x720 --right-of DUMMY0");
    return xrandr_shows(R"(current 3200 x 1080[\s\S]*DUMMY1 connected 1280x720\+1920\+0)");
  }

}  // namespace test_support
