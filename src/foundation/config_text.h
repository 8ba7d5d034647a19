#pragma once
// The text syntax of the configuration file and of "name=value" arguments:
// one "name = value" entry a line, "#" starts a comment, and a value that
// begins with "[" runs to its matching "]" across lines.

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace config {

  // Setting name -> raw value text, with the line (from 1) of each entry
  // that a file gave; an entry without a line came from the command line.
  struct setting_table: std::unordered_map<std::string, std::string> {
    using unordered_map::unordered_map;
    std::unordered_map<std::string, int> lines;
  };

  struct parsed_entry {
    const char *next;  // where the next entry starts
    std::optional<std::pair<std::string, std::string>> entry;
  };

  // Parses one entry of [begin, end).
  parsed_entry parse_setting_entry(const char *begin, const char *end);

  // One entry where it stands: [begin, end) runs from its name to the end
  // of its value, and `line` (from 1) is the line its name is on.
  struct located_entry {
    std::string name;
    std::string value;
    std::size_t begin;
    std::size_t end;
    int line;
  };

  // 3 when the text begins with the UTF-8 byte-order mark that some editors
  // write, else 0. The mark belongs to no entry; it stays where it is.
  std::size_t byte_order_mark_length(const std::string &text);

  // Every entry of the text in order, names that come again included.
  std::vector<located_entry> locate_settings(const std::string &text);

  // The entries' table with their lines; the first occurrence of a name wins.
  setting_table first_occurrences(const std::vector<located_entry> &entries);

  // The whole text; the first occurrence of a name wins.
  setting_table split_settings_text(const std::string &text);

}  // namespace config
