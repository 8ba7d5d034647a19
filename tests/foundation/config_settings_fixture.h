#pragma once
// Settings groups back at their defaults and a configuration directory that
// holds an applications file, so apply passes run without installed data files.

#include "foundation/config.h"
#include "foundation/config_apply.h"
#include "support/log_capture.h"
#include "support/private_config_directory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

class SettingsTest: public ::testing::Test {
protected:
  void SetUp() override {
    config::video = {};
    config::stream = {};
    config::audio = {};
    config::input = {};
    config::host = {};
    config::pairing = {};
    config::auth = {};
    config::transfer = {};
    config::browser = {};
    config::voice = {};
    config::vm = {};
    config::raw_config_map.clear();
    std::filesystem::create_directories(test_support::private_config_directory());
    std::ofstream {test_support::private_config_directory() / "apps.json"} << R"({"env":{},"apps":[]})";
  }

  // Without VM hosting, so no system directory is made.
  void apply(config::setting_table table) {
    table.try_emplace("vm_enabled", "false");
    config::apply_settings(table);
  }

  // A sink of its own keeps the logging library's default console sink quiet.
  log_capture quiet_log_;
};
