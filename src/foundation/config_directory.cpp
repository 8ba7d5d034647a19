#include "foundation/config_directory.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace config {

  namespace {
    constexpr const char *app_directory = "veltrane";

    const char *non_empty_env(const char *name) {
      const char *value = std::getenv(name);
      return value && *value ? value : nullptr;
    }

    fs::path home_directory() {
      if (auto home = non_empty_env("HOME")) {
        return home;
      }
      std::vector<char> buffer(16384);
      passwd entry {};
      passwd *found = nullptr;
      if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
        return found->pw_dir;
      }
      // No home anywhere: the old location becomes relative to the working directory.
      return {};
    }

    // Paths in messages are quoted, with '"' and '\' escaped.
    std::string quoted(const fs::path &path) {
      std::ostringstream text;
      text << std::quoted(path.string());
      return text.str();
    }

    // True when one path is the other or lies below it, after symbolic links
    // in their existing parts are resolved.
    bool nested(const fs::path &a, const fs::path &b) {
      std::error_code ec;
      auto first = fs::weakly_canonical(a, ec);
      if (ec) {
        first = a.lexically_normal();
      }
      auto second = fs::weakly_canonical(b, ec);
      if (ec) {
        second = b.lexically_normal();
      }
      auto below = [](const fs::path &inner, const fs::path &outer) {
        auto outer_end = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first;
        // A trailing separator leaves an empty last element; it does not count.
        return outer_end == outer.end() || (std::next(outer_end) == outer.end() && outer_end->empty());
      };
      return below(first, second) || below(second, first);
    }

    // Copies into a staging directory first, so an interrupted or failed
    // copy never becomes the configuration directory on a later start.
    void copy_then_rename(const fs::path &from, const fs::path &to) {
      auto staging = to;
      staging += ".migrating";
      if (to.has_parent_path()) {
        fs::create_directories(to.parent_path());
      }
      fs::create_directories(staging);
      fs::copy(from, staging,
               fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing);
      fs::rename(staging, to);
    }

    fs::path migrate(const fs::path &old_dir, const fs::path &new_dir, std::ostream &out, std::ostream &err) {
      std::error_code ec;
      if (old_dir.lexically_normal() == new_dir.lexically_normal()) {
        return new_dir;
      }
      auto old_status = fs::status(old_dir, ec);
      if (ec || !fs::exists(old_status)) {
        return new_dir;
      }

      auto new_status = fs::status(new_dir, ec);
      bool new_exists = !ec && fs::exists(new_status);
      if (new_exists) {
        err << "Config exists in both " << quoted(old_dir) << " and " << quoted(new_dir) << ". Using "
            << quoted(new_dir) << " for config" << std::endl;
        err << "It is recommended to remove " << quoted(old_dir) << std::endl;
        return new_dir;
      }

      out << "Migrating config from " << quoted(old_dir) << " to " << quoted(new_dir) << std::endl;
      if (ec && new_status.type() != fs::file_type::not_found) {
        err << "Migration failed: " << ec.message() << std::endl;
        return old_dir;
      }
      // Copying a directory into itself never ends, and removing the old one
      // afterwards would delete the copy with it.
      if (nested(old_dir, new_dir)) {
        err << "Migration failed: " << quoted(new_dir) << " and " << quoted(old_dir)
            << " lie inside one another" << std::endl;
        return old_dir;
      }
      try {
        copy_then_rename(old_dir, new_dir);
      }
      catch (const fs::filesystem_error &e) {
        err << "Migration failed: " << e.code().message() << std::endl;
        return old_dir;
      }
      fs::remove_all(old_dir, ec);
      if (ec) {
        err << "Failed to clean up old config directory: " << ec.message() << std::endl;
      }
      return new_dir;
    }
  }  // namespace

  fs::path resolve_config_directory(std::ostream &out, std::ostream &err) {
    auto home = home_directory();
    auto old_dir = home / ".config" / app_directory;

    fs::path new_dir;
    if (auto configured = non_empty_env("CONFIGURATION_DIRECTORY")) {
      new_dir = fs::path {configured} / app_directory;
    }
    else if (auto xdg = non_empty_env("XDG_CONFIG_HOME")) {
      new_dir = fs::path {xdg} / app_directory;
    }
    else {
      // The old location itself: nothing to migrate.
      return old_dir;
    }

    auto migrate_flag = std::getenv("VELTRANE_MIGRATE_CONFIG");
    if (!migrate_flag || std::string_view {migrate_flag} != "1") {
      return new_dir;
    }
    return migrate(old_dir, new_dir, out, err);
  }

  fs::path config_directory() {
    static std::once_flag once;
    static fs::path directory;
    std::call_once(once, [] {
      directory = resolve_config_directory(std::cout, std::cerr);
    });
    return directory;
  }

}  // namespace config
