#pragma once
// Readers that turn one raw setting into a typed field. Each takes its entry
// out of the table (also when it then rejects the value); a rejected or
// absent value leaves the field as it was.

#include "foundation/config.h"
#include "foundation/config_text.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace config {

  // Removes the entry and answers its raw text.
  std::optional<std::string> take_setting(setting_table &table, const std::string &name);

  // Trailing spaces, tabs and line ends removed: what a comment after a value leaves behind.
  std::string_view without_trailing_blanks(std::string_view text);

  // "true", "yes", "enable", "enabled", "on", or any text containing "1".
  bool is_true_text(std::string_view text);

  // A decimal integer with an optional "-", or "0x" and up to eight hex
  // digits, optionally in double quotes, with trailing blanks ignored.
  // Anything else, or a decimal value outside 32 bits, is no number.
  std::optional<std::int32_t> integer_from_text(std::string_view text);

  void read_string(setting_table &table, const std::string &name, std::string &target);
  // Stored only when the text is one of the words exactly.
  void read_choice(setting_table &table, const std::string &name, std::string &target,
                   std::initializer_list<std::string_view> words);
  void read_choice(setting_table &table, const std::string &name, std::string &target,
                   const std::vector<std::string> &words);
  // The same, but a value that is none of the words stores `refused_as`
  // (for a setting whose default is not the safe reading of a misspelling).
  void read_choice_or(setting_table &table, const std::string &name, std::string &target,
                      std::initializer_list<std::string_view> words, std::string_view refused_as);
  // Relative paths lie in the configuration directory; the containing
  // directory is created (throws std::filesystem::filesystem_error).
  void read_path(setting_table &table, const std::string &name, std::string &target);
  void read_flag(setting_table &table, const std::string &name, bool &target);
  void read_integer(setting_table &table, const std::string &name, int &target);
  void read_integer_in_range(setting_table &table, const std::string &name, int &target, int lower, int upper);
  // Durations in milliseconds, stored only when at least `lower`.
  void read_milliseconds(setting_table &table, const std::string &name, std::chrono::milliseconds &target,
                         std::int64_t lower);
  void read_real(setting_table &table, const std::string &name, double &target);
  void read_real_in_range(setting_table &table, const std::string &name, double &target, double lower, double upper);
  void read_mapped(setting_table &table, const std::string &name, int &target,
                   const std::function<int(std::string_view)> &map);

  // "[a, b, ...]" lists of integers; a list with a value that is no number is
  // ignored as a whole, an empty element reads 0.
  void read_integer_list(setting_table &table, const std::string &name, std::vector<int> &target);
  // Pairs (key, value) added unless the key is mapped already.
  void read_integer_pairs(setting_table &table, const std::string &name, std::map<int, int> &target);
  // The elements of a list text as written (see read_integer_list).
  std::vector<std::string> split_list_text(std::string_view text);

  // JSON-valued settings; malformed JSON throws the JSON library's error.
  void read_prep_commands(setting_table &table, const std::string &name, std::vector<prep_command> &target);
  void read_mode_remapping(setting_table &table, const std::string &name, mode_remapping &target);

  // Trims the device name; empty, "auto_null", "auto_null.monitor" and "none" clear it.
  void clean_audio_device(const std::string &name, std::string &field);

  // The user's download directory from the XDG user-dirs file, else
  // ~/Downloads or ~/Download; empty without HOME.
  std::filesystem::path default_download_directory();

  // veltrane_users.db under $XDG_CONFIG_HOME/veltrane, else ~/.config/veltrane,
  // else in the working directory.
  std::string default_users_db_path();

}  // namespace config
