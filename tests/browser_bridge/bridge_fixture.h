#pragma once
// What the bridge's tests share: a users database with accounts of a cheap
// bcrypt cost, an applications file with a desktop entry and an entry that
// runs, an encoder probe that reports H.264, the capture reservation wired
// into the session count as the host wires it, and a free reservation
// before and after every test.

#include "browser/capture_reservation.h"
#include "foundation/auth_database.h"
#include "foundation/config.h"
#include "services/app_runner.h"
#include "stream/neighbours.h"
#include "support/temp_directory.h"
#include "support/test_encoder_probe.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace bridge_test {

  inline constexpr int cheap_cost = 4;

  class bridge_fixture: public ::testing::Test {
  protected:
    void SetUp() override {
      saved_auth_ = config::auth;
      saved_video_ = config::video;
      saved_audio_ = config::audio;
      config::auth.auth_db_path = (directory_ / "users.db").string();
      add_user("alice", "alice-password");
      add_user("bob", "bob-password");

      const auto apps = directory_ / "apps.json";
      std::ofstream(apps) << R"({"env": {}, "apps": [{"name": "Desktop"}, {"name": "Sleeper", "cmd": "sleep 60"}]})";
      reload_apps(apps.string());
      for (const auto &entry : proc::app_entries()) {
        (entry.name == "Desktop" ? desktop_id_ : sleeper_id_) = std::stoi(entry.id);
      }

      test_support::set_h264_encoder();
      stream::neighbours().browser_capture_held = browser::capture_held;
      browser::mark_capture_released();
    }

    void TearDown() override {
      stop_app();
      browser::mark_capture_released();
      stream::reset_neighbours();
      config::auth = saved_auth_;
      config::video = saved_video_;
      config::audio = saved_audio_;
    }

    void add_user(const std::string &name, const std::string &password) {
      AuthDatabase database;
      ASSERT_TRUE(database.open(config::auth.auth_db_path));
      ASSERT_TRUE(database.ensure_schema());
      ASSERT_TRUE(database.add_user(name, password, cheap_cost));
    }

    void delete_user(const std::string &name) {
      AuthDatabase database;
      ASSERT_TRUE(database.open(config::auth.auth_db_path));
      ASSERT_TRUE(database.delete_user(name));
    }

    test_support::temp_directory directory_ {"browser-bridge"};
    int desktop_id_ = 0;
    int sleeper_id_ = 0;

  private:
    config::auth_settings saved_auth_;
    config::video_t saved_video_;
    config::audio_settings saved_audio_;
  };

}  // namespace bridge_test
