#include "confighttp/startup_settings_check.h"

#include "foundation/auth_database.h"
#include "foundation/config_readers.h"
#include "foundation/users_database_open.h"
#include "platform/linux/config_directory.h"

#include <unistd.h>

#include <array>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace confighttp {

  namespace {
    using nlohmann::json;

    // The text the file will hold for the member: what the readers see.
    std::optional<std::string> setting_text(const json &object, const char *name) {
      auto member = object.find(name);
      if (member == object.end() || member->is_null()) {
        return std::nullopt;
      }
      auto text = member->is_string() ? member->get<std::string>() : member->dump();
      if (text.empty()) {
        return std::nullopt;
      }
      return text;
    }

    void refuse(const std::string &message) {
      throw std::invalid_argument(message);
    }

    // The base port must read back whole, inside the range that leaves room
    // for every listener offset.
    void check_port(const json &object) {
      auto text = setting_text(object, "port");
      if (!text) {
        return;
      }
      auto port = config::integer_from_text(*text);
      if (!port || *port < 1019 || *port > 65514) {
        refuse("port must be an integer from 1019 to 65514");
      }
    }

    json parsed_setting(const std::string &name, const std::string &text, const char *what) {
      try {
        return json::parse(text);
      }
      catch (const json::parse_error &error) {
        refuse(name + " must be " + what + " written as JSON: " + error.what());
      }
      return {};
    }

    void check_json_settings(const json &object) {
      if (auto text = setting_text(object, "global_prep_cmd")) {
        parsed_setting("global_prep_cmd", *text, "a list of commands");
      }
      if (auto text = setting_text(object, "dd_mode_remapping")) {
        auto remapping = parsed_setting("dd_mode_remapping", *text, "an object");
        for (const char *list : {"mixed", "resolution_only", "refresh_rate_only"}) {
          if (!remapping.is_object() || !remapping.contains(list)) {
            refuse("dd_mode_remapping must be an object with the lists mixed, resolution_only and refresh_rate_only");
          }
        }
      }
    }

    // The readers create the directory that holds the file; the start-up
    // ends when that fails.
    void check_paths(const json &object) {
      static constexpr std::array<const char *, 8> names {"pkey", "cert", "log_path", "file_state", "auth_db_path",
                                                          "credentials_file", "file_apps", "sonobus_path"};
      for (const char *name : names) {
        auto text = setting_text(object, name);
        if (!text) {
          continue;
        }
        fs::path path {*text};
        if (!path.has_root_directory()) {
          path = platf::config_directory() / path;
        }
        std::error_code error;
        auto directory = path.parent_path();
        if (directory.empty() || fs::exists(directory, error)) {
          continue;
        }
        auto existing = directory.parent_path();
        while (!existing.empty() && !fs::exists(existing, error)) {
          existing = existing.parent_path();
        }
        if (existing.empty() || !fs::is_directory(existing, error) || ::access(existing.c_str(), W_OK) != 0) {
          refuse(std::string(name) + " must name a file in a directory that exists or can be created");
        }
      }
    }

    // Sign-in by account only needs an account at start-up.
    void check_accounts(const json &object) {
      if (setting_text(object, "auth_method").value_or("") != "password") {
        return;
      }
      fs::path database_path = config::default_users_db_path();
      if (auto text = setting_text(object, "auth_db_path")) {
        database_path = fs::path(*text).has_root_directory() ? fs::path(*text) : platf::config_directory() / *text;
      }
      std::error_code error;
      AuthDatabase database;
      if (!fs::exists(database_path, error) || !config::open_users_database(database, database_path.string()) ||
          database.list_usernames().empty()) {
        refuse("auth_method password needs at least one account on the Users page first");
      }
    }
  }  // namespace

  void check_startup_settings(const json &object) {
    check_port(object);
    check_json_settings(object);
    check_paths(object);
    check_accounts(object);
  }

}  // namespace confighttp
