#pragma once
// A private Xvfb per test, with or without MIT-SHM, and the task pool the
// shared-memory display refreshes its desktop size on.

// GoogleTest first: the Xlib headers define macros such as None and Bool.
#include <gtest/gtest.h>

#include "capture_helpers.h"
#include "xvfb_server.h"

#include "foundation/config.h"
#include "foundation/process_objects.h"
#include "platform/linux/x11_display.h"
#include "platform/process.h"
#include "video/config.h"

namespace test_support {

  // The shared-memory display refreshes the desktop size on the task pool.
  class task_pool_environment: public ::testing::Environment {
  public:
    void SetUp() override { process_task_pool.start_workers(1); }
    void TearDown() override {
      process_task_pool.stop_workers();
      process_task_pool.join_workers();
    }
  };
  inline const auto *task_pool_env = ::testing::AddGlobalTestEnvironment(new task_pool_environment);

  inline const video::config_t sixty_fps {1920, 1080, 60};

  // Runs an X client against the test server and waits for it.
  inline int run_x_client(const std::string &command_line) {
    std::error_code ec;
    auto child = platf::spawn_command(command_line, {}, boost::this_process::environment(), nullptr, ec, nullptr);
    if (ec) {
      return -1;
    }
    child.wait();
    return child.exit_code();
  }

  inline std::shared_ptr<platf::display_t> x11_display(const std::string &output = "") {
    if (platf::probe_capture_backends() != 0) {
      return nullptr;
    }
    return platf::select_display_backend(platf::memory_kind::system, output, sixty_fps);
  }

  // Parameter: whether the server offers MIT-SHM.
  class x11_server_test: public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
      config::video.capture = "";
      server_ = std::make_unique<test_support::xvfb_server>(GetParam());
      ASSERT_TRUE(server_->running()) << "Xvfb did not start";
    }
    void TearDown() override { server_.reset(); }

    bool with_shm() const { return GetParam(); }

    std::unique_ptr<test_support::xvfb_server> server_;
  };

}  // namespace test_support
