#include "foundation/config_readers.h"

#include "foundation/file_utils.h"

#include <cstdlib>
#include <sstream>

namespace fs = std::filesystem;

namespace config {

  namespace {
    std::string env_text(const char *name) {
      const char *value = std::getenv(name);
      return value ? value : "";
    }

    std::string_view trimmed(std::string_view text) {
      auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
      while (!text.empty() && blank(text.front())) text.remove_prefix(1);
      while (!text.empty() && blank(text.back())) text.remove_suffix(1);
      return text;
    }

    void replace_all(std::string &text, std::string_view from, const std::string &to) {
      for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
      }
    }

    // The XDG_DOWNLOAD_DIR value of a user-dirs file, as written.
    std::optional<std::string> download_dir_entry(const fs::path &file) {
      std::istringstream in {read_regular_file(file.string()).text.value_or(std::string {})};
      constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
      for (std::string line; std::getline(in, line);) {
        auto text = trimmed(line);
        if (text.empty() || text.front() == '#') {
          continue;
        }
        if (text.substr(0, key.size()) == key) {
          auto rest = trimmed(text.substr(key.size()));
          if (rest.empty()) {
            return std::nullopt;
          }
          return std::string {rest};
        }
      }
      return std::nullopt;
    }

    std::string unescaped(std::string_view text) {
      std::string out;
      for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
          ++i;
        }
        out += text[i];
      }
      return out;
    }

    fs::path expand_download_dir(std::string candidate, const std::string &home) {
      if (candidate.size() > 1 && candidate.front() == '"' && candidate.back() == '"') {
        candidate = candidate.substr(1, candidate.size() - 2);
      }
      candidate = unescaped(candidate);
      replace_all(candidate, "${HOME}", home);
      replace_all(candidate, "$HOME", home);
      if (candidate == "~") {
        candidate = home;
      }
      else if (candidate.rfind("~/", 0) == 0) {
        candidate = home + candidate.substr(1);
      }
      fs::path path {candidate};
      return path.has_root_directory() ? path : fs::path {home} / path;
    }
  }  // namespace

  fs::path default_download_directory() {
    auto home = env_text("HOME");
    if (home.empty()) {
      return {};
    }
    auto config_home = env_text("XDG_CONFIG_HOME");
    fs::path user_config = config_home.empty() ? fs::path {home} / ".config" : fs::path {config_home};
    if (auto entry = download_dir_entry(user_config / "user-dirs.dirs")) {
      auto expanded = expand_download_dir(*entry, home);
      if (!expanded.empty()) {
        return expanded;
      }
    }
    std::error_code ignored;
    for (auto name : {"Downloads", "Download"}) {
      if (fs::is_directory(fs::path {home} / name, ignored)) {
        return fs::path {home} / name;
      }
    }
    return fs::path {home} / "Downloads";
  }

  std::string default_users_db_path() {
    constexpr const char *file = "veltrane_users.db";
    if (auto config_home = env_text("XDG_CONFIG_HOME"); !config_home.empty()) {
      return (fs::path {config_home} / "veltrane" / file).string();
    }
    if (auto home = env_text("HOME"); !home.empty()) {
      return (fs::path {home} / ".config" / "veltrane" / file).string();
    }
    return file;
  }

}  // namespace config
