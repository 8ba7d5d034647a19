#include "foundation/config_load.h"

#include "foundation/config.h"
#include "foundation/config_apply.h"
#include "foundation/config_directory.h"
#include "foundation/config_text.h"
#include "foundation/config_warnings.h"
#include "foundation/file_utils.h"
#include "foundation/logging.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unordered_map>

namespace fs = std::filesystem;

namespace config {

  namespace {
    constexpr std::pair<char, std::uint64_t> flag_letters[] {
      {'0', flag::pin_stdin},
      {'1', flag::fresh_state},
      {'2', flag::force_video_header_replace},
      {'p', flag::upnp},
    };

    enum class scan_result { go_on, usage, error };

    // Arguments after the program name; a command word ends the scan.
    scan_result scan_command_line(int argc, char *argv[], setting_table &overrides) {
      for (int i = 1; i < argc; ++i) {
        std::string_view argument {argv[i]};
        if (argument == "--help") {
          return scan_result::usage;
        }
        if (argument.empty() || argument.front() != '-') {
          if (argument.find('=') == std::string_view::npos) {
            host.config_file = argument;
            continue;
          }
          auto [next, entry] = parse_setting_entry(argument.data(), argument.data() + argument.size());
          if (!entry) {
            return scan_result::error;
          }
          overrides.insert_or_assign(std::move(entry->first), std::move(entry->second));
          continue;
        }
        if (argument.substr(0, 2) == "--") {
          host.command_name = argument.substr(2);
          host.command_argc = argc - i - 1;
          host.command_argv = argv + i + 1;
          break;
        }
        if (toggle_flag_bits(argument.substr(1)) != 0) {
          return scan_result::error;
        }
      }
      return scan_result::go_on;
    }

    // The first entry of a name counts; a later one is most likely an edit
    // meant to win, so its line is named.
    void warn_of_repeated_settings(const std::vector<located_entry> &entries) {
      std::unordered_map<std::string, int> counting_line;
      for (const auto &entry : entries) {
        auto [first, fresh] = counting_line.try_emplace(entry.name, entry.line);
        if (!fresh) {
          warn_of_setting("config: [" + entry.name + "] is set again on line [" + std::to_string(entry.line) +
                          "]; line [" + std::to_string(first->second) + "] counts");
        }
      }
    }

    // False after a fatal line.
    bool read_configuration_file(setting_table &overrides) {
      ensure_directory_exists(config::config_directory().string());
      if (!fs::exists(host.config_file)) {
        // Created empty so the user finds where to write settings.
        std::ofstream {host.config_file};
      }
      std::string text;
      try {
        text = configuration_file_text();
      }
      catch (const std::runtime_error &error) {
        BOOST_LOG(fatal_log) << error.what();
        return false;
      }
      auto entries = locate_settings(text);
      warn_of_repeated_settings(entries);
      auto table = first_occurrences(entries);
      for (auto &[name, value] : overrides) {
        table.insert_or_assign(name, std::move(value));
        table.lines.erase(name);
      }
      apply_settings(table);
      return true;
    }
  }  // namespace

  int toggle_flag_bits(std::string_view letters) {
    int result = 0;
    for (char letter : letters) {
      auto known = std::find_if(std::begin(flag_letters), std::end(flag_letters),
                                [letter](auto &entry) { return entry.first == letter; });
      if (known == std::end(flag_letters)) {
        BOOST_LOG(warning_log) << "config: Unrecognized flag: [" << letter << "]" << std::endl;
        result = -1;
        continue;
      }
      host.flags ^= known->second;
    }
    return result;
  }

  std::string configuration_file_text() {
    auto file = read_regular_file(host.config_file);
    if (!file.text && !file.missing) {
      throw std::runtime_error("Couldn't read the configuration file " + logging::wrap_in_brackets(host.config_file) +
                               ": " + file.failure);
    }
    return file.text.value_or(std::string {});
  }

  int load_configuration(int argc, char *argv[]) {
    file_warnings.clear();
    setting_table overrides;
    switch (scan_command_line(argc, argv, overrides)) {
      case scan_result::usage:
        logging::print_usage(argv[0]);
        return 1;
      case scan_result::error:
        logging::print_usage(argv[0]);
        return -1;
      case scan_result::go_on:
        break;
    }

    try {
      if (!read_configuration_file(overrides)) {
        return -1;
      }
    } catch (const fs::filesystem_error &error) {
      BOOST_LOG(fatal_log) << "Failed to apply config: " << error.what();
      return -1;
    }
    return check_users_database();
  }

}  // namespace config
