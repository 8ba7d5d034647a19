#include "foundation/config_apply.h"

#include "foundation/config.h"
#include "foundation/config_apply_groups.h"
#include "foundation/config_directory.h"
#include "foundation/logging.h"

#include <filesystem>
#include <iostream>

namespace fs = std::filesystem;

namespace config {

  setting_table raw_config_map;
  std::vector<std::string> unrecognized_settings;

  namespace {
    // The default applications file comes from the installed data files; a
    // configured file_apps elsewhere does not change that.
    void provide_default_apps_file() {
      auto default_apps = config::config_directory() / "apps.json";
      if (!fs::exists(default_apps)) {
        fs::copy_file(fs::path {VELTRANE_SHARE_DIR} / "apps.json", default_apps);
      }
    }

    void report_unrecognized(const setting_table &table) {
      unrecognized_settings.clear();
      if (host.min_log_level >= 4) {
        return;
      }
      for (auto &[name, value] : table) {
        unrecognized_settings.push_back(name);
        std::cout << "Warning: Unrecognized configurable option [" << name << "]" << std::endl;
      }
    }
  }  // namespace

  void consume_settings(setting_table &table, std::initializer_list<const char *> names) {
    for (auto name : names) {
      table.erase(name);
    }
  }

  void apply_settings(setting_table &table) {
    provide_default_apps_file();

    for (auto &[name, value] : table) {
      BOOST_LOG(info_log) << "config: '" << name << "' = " << value;
    }
    raw_config_map = table;

    apply_video_settings(table);
    apply_pairing_and_account_settings(table);
    apply_browser_settings(table);
    apply_transfer_settings(table);
    apply_audio_settings(table);
    apply_voice_settings(table);
    apply_stream_settings(table);
    apply_input_settings(table);
    apply_vm_settings(table);
    apply_host_network_and_logging_settings(table);

    report_unrecognized(table);
  }

}  // namespace config
